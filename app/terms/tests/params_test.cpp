// One saved connection becomes one hop: copied fields, "~/" key paths under $HOME, and keep-alive
// intervals held between 5 seconds and an hour.
#include <gtest/gtest.h>

#include "app/core/tests/tabs_support.h"
#include "app/terms/ssh_tabs.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;

namespace {

SessionRec rec_with(Json extra) {
  Json j{{"name", "n"}, {"host", "Server.Example"}, {"port", 2222}, {"user", "ops"}};
  if (extra.is_object()) j.update(extra);
  auto r = SessionRec::from_json(j);
  EXPECT_TRUE(r) << r.error();
  return *r;
}

TEST(ParamsFor, CopiesTheHopAndClampsTheKeepAlive) {
  auto p = params_for(rec_with({{"otp", true}, {"compress", true}, {"auth", {{"type", "password"}, {"password", "pw"}}}}));
  EXPECT_EQ(p.host, "Server.Example");
  EXPECT_EQ(p.port, 2222);
  EXPECT_EQ(p.user, "ops");
  EXPECT_TRUE(p.otp);
  EXPECT_TRUE(p.compress);
  ASSERT_TRUE(p.auth.as_password());
  EXPECT_EQ(p.auth.as_password()->password.reveal_text(), "pw");
  EXPECT_FALSE(p.keepalive);
  EXPECT_TRUE(params_for(rec_with({})).auth.is_agent());

  struct Case {
    std::uint32_t saved;
    std::optional<std::chrono::seconds> hop;
  } cases[] = {{0, std::nullopt}, {1, 5s}, {3, 5s}, {5, 5s}, {60, 60s}, {3600, 3600s}, {86400, 3600s}};
  for (const auto& c : cases) {
    auto k = params_for(rec_with({{"keepalive", c.saved}})).keepalive;
    EXPECT_EQ(k.has_value(), c.hop.has_value()) << c.saved;
    if (k && c.hop) {
      EXPECT_EQ(*k, *c.hop) << c.saved;
    }
  }
}

TEST(ParamsFor, KeyPathsStartingWithTildeSlashUseHome) {
  auto key = [](const char* path) {
    auto p = params_for(rec_with({{"auth", {{"type", "key_file"}, {"path", path}, {"passphrase", "secret"}}}}));
    EXPECT_EQ(p.auth.as_key_file()->passphrase->reveal_text(), "secret");
    return p.auth.as_key_file()->path;
  };
  {
    ScopedEnv home("HOME", "/Users/x");
    EXPECT_EQ(key("~/.ssh/id_ed25519"), "/Users/x/.ssh/id_ed25519");
    EXPECT_EQ(key("~user/key"), "~user/key");
    EXPECT_EQ(key("~"), "~");
    EXPECT_EQ(key("/etc/key"), "/etc/key");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(key("~/.ssh/id_ed25519"), "~/.ssh/id_ed25519");
}

}  // namespace
