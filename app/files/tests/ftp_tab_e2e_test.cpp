// FTP tabs through the dispatcher and the FTP arm of the tab's file handle, against pyftpdlib with
// explicit FTPS and the scripted fake FTP server.
#include <gtest/gtest.h>

#include "app/files/files.h"
#include "app/tests/tabs_support.h"
#include "ftp/client.h"
#include "libs/ftp/tests/servers.h"

using namespace zd;
using namespace zd::testing;
namespace ft = zd::ftp::test;
namespace tt = zd::term::test;

namespace {

class FtpTabs : public ::testing::Test {
 protected:
  FtpTabs() : home_("HOME", home_dir_.path().string()), t_(vault_dir_.path() / "vault.json") {
    give_vault(t_, vault_dir_.path() / "vault.json");
  }

  std::string save(const ft::Server& s, const std::string& tls, Json auth = Json{{"type", "password"}, {"password", "secret"}}) {
    Json rec{{"name", "files " + tls}, {"kind", "ftp"},       {"host", "127.0.0.1"}, {"port", s.port},
             {"user", s.user},        {"auth", std::move(auth)}, {"ftp_tls", tls},   {"ftp_verify", false}};
    auto r = t_.call("session_save", {{"session", rec}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }

  std::shared_ptr<ftp::FtpClient> client_of(std::uint32_t id) {
    return t_.state().terms.with([&](auto& m) -> std::shared_ptr<ftp::FtpClient> {
      auto it = m.find(id);
      if (it == m.end()) return nullptr;
      auto* c = std::get_if<std::shared_ptr<ftp::FtpClient>>(&it->second);
      return c ? *c : nullptr;
    });
  }

  std::vector<std::string> commands(const ft::Server& s) {
    static int marks = 0;
    std::string mark = std::to_string(++marks);
    s.proc->send_line("mark " + mark);
    EXPECT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "MARK " + mark; }));
    std::vector<std::string> out;
    for (const auto& l : s.proc->lines())
      if (l.starts_with("CMD ")) out.push_back(l.substr(4));
    return out;
  }

  TempDir home_dir_, vault_dir_;
  ScopedEnv home_;
  TabsApp t_;
};

TEST_F(FtpTabs, OpenUseAndCloseAnFtpsTab) {
  tt::TempDir tmp;
  ft::Cert cert = ft::make_cert(tmp.path());
  std::filesystem::create_directories(tmp / "root");
  ft::Server s = ft::start_pyftpd(tmp / "root", &cert);
  ASSERT_NE(s.port, 0);
  std::string saved = save(s, "explicit");
  auto opened = t_.call("ftp_open", {{"sessionId", saved}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  EXPECT_EQ(t_.state().tab_sessions.with([&](auto& m) { return m.at(id); }), saved);
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "ls\n"}}).error(), "an FTP tab has no terminal");
  EXPECT_TRUE(t_.call("term_resize", {{"id", id}, {"cols", 80}, {"rows", 24}}));

  auto client = client_of(id);
  ASSERT_TRUE(client);
  Files files(client);
  EXPECT_EQ(run_task(files.home()).get().value_or("?"), "/");
  ASSERT_TRUE(run_task(files.mkdir("/dir")).get());
  tt::write_file(tmp / "up.txt", "hello over FTPS");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto up = run_task(files.upload_opts(tmp / "up.txt", "/dir/up.txt",
                                       [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); }, cancel,
                                       true, true, false))
                .get();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(*up, 15u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t{15}, std::uint64_t{15}));

  auto list = run_task(files.list("/")).get();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "dir");
  EXPECT_EQ((*list)[0].kind, "dir");
  auto st = run_task(files.stat("/dir/up.txt")).get();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 15u);
  EXPECT_TRUE(st->mtime);

  // A download asked to resume still starts at byte 0: a stale .part is overwritten.
  tt::write_file(tmp / "down.txt.part", "stale stale stale stale");
  auto down = run_task(files.download_opts("/dir/up.txt", tmp / "down.txt", nullptr, cancel, true, true, false)).get();
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(tt::read_file(tmp / "down.txt"), "hello over FTPS");
  auto tree = run_task(files.download_opts("/", tmp / "tree", nullptr, cancel, false, false, true)).get();
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(tt::read_file(tmp / "tree" / "dir" / "up.txt"), "hello over FTPS");

  auto missing = run_task(files.remove("/nope", false)).get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("server replied: ")) << missing.error().text();
  EXPECT_TRUE(run_task(files.rename("/dir/up.txt", "/dir/moved.txt")).get());
  EXPECT_TRUE(run_task(files.chmod("/dir/moved.txt", 0100600)).get());
  EXPECT_TRUE(run_task(files.remove("/dir", true)).get());
  EXPECT_EQ(run_task(files.canonicalize("/")).get().value_or("?"), "/");

  EXPECT_TRUE(t_.call("term_close", {{"id", id}}));
  EXPECT_FALSE(client_of(id));
  EXPECT_EQ(t_.state().tab_sessions.with([&](auto& m) { return m.count(id); }), 0u);
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "x"}}).error(), "no such terminal");
}

TEST_F(FtpTabs, SavedSettingsReachTheServerAndCloseSendsQuit) {
  ft::Server s = ft::start_fake({});
  // Only the exact lower-case words select TLS: the fake would refuse AUTH TLS.
  std::string plain = save(s, "Explicit", Json{{"type", "key_file"}, {"path", "~/.ssh/id_ed25519"}, {"passphrase", nullptr}});
  auto opened = t_.call("ftp_open", {{"sessionId", plain}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  auto cmds = commands(s);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "USER tester");
  EXPECT_EQ(cmds[1], "PASS ");  // a key file gives no password
  EXPECT_TRUE(std::find(cmds.begin(), cmds.end(), "AUTH TLS") == cmds.end());

  // A failed open takes no tab id.
  std::string tls = save(s, "explicit");
  auto refused = t_.call("ftp_open", {{"sessionId", tls}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("TLS handshake with 127.0.0.1 failed: server replied: ")) << refused.error();
  EXPECT_EQ(t_.call("ftp_open", {{"sessionId", "ffffffffffffffffffffffff"}}).error(), "session not found");
  auto next = t_.call("ftp_open", {{"sessionId", plain}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->get<std::uint32_t>(), id + 1);

  EXPECT_TRUE(t_.call("term_close", {{"id", id}}));
  cmds = commands(s);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "QUIT"), 1);
  EXPECT_TRUE(t_.call("term_close", {{"id", id + 1}}));
  cmds = commands(s);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "QUIT"), 2);
}

TEST(FErrFromFtp, CancelStaysACancel) {
  EXPECT_EQ(FErr::from(ftp::FtpErr::cancelled()), FErr::cancelled());
  EXPECT_EQ(FErr::from(ftp::FtpErr::message("server replied: no")).text(), "server replied: no");
  EXPECT_FALSE(FErr::from(ftp::FtpErr::message("cancelled")).is_cancelled());
}

}  // namespace
