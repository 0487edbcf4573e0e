#include "ssh/tests/e2e_util.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

TEST(Smoke, KeyFileShellEcho) {
  Sshd sshd;
  TempDir keys;
  auto key = make_key(keys.path(), "id");
  sshd.authorize(key);
  auto r = connect({hop(sshd.port(), AuthMethod::key_file(key.private_key.string()))});
  ASSERT_TRUE(r) << error_text(r) << sshd.log();
  auto conn = *r;
  EXPECT_EQ(conn->jump_count(), 0u);
  EXPECT_TRUE(conn->server_banner().starts_with("SSH-2.0-OpenSSH")) << conn->server_banner();
  auto out = run_sync(conn->exec("echo hello; echo err >&2; exit 3", 8s));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->text, "hello\nerr\n");
  EXPECT_EQ(out->status, 3u);
}

