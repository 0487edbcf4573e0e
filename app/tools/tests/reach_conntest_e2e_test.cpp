// Reachability of saved connections and the editor's connection test, through the dispatcher,
// against peers on loopback: listeners that accept, a closed port, a listener whose queue is full
// and never accepts, OpenSSH sshd (direct and as a jump host), pyftpdlib, socat's linked
// terminals and a stand-in mosh program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "app/core/tests/tabs_support.h"
#include "app/tools/conntest.h"
#include "app/tools/hostinfo.h"
#include "libs/ftp/tests/servers.h"
#include "ssh/tests/fixtures/sshd.h"
#include "term/tests/support.h"

using namespace zd;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;
namespace tt = zd::term::test;
namespace ft = zd::ftp::test;

namespace {

// A loopback listener. `full`: its one-place queue is taken and nothing is ever accepted, so
// further connects wait until they time out.
class Listener {
 public:
  explicit Listener(bool full = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, full ? 0 : 64);
    if (full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~Listener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Connections made so far (each taken off the queue).
  std::size_t accepted() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++count_;
    }
    return count_;
  }

 private:
  int fd_ = -1, filler_ = -1;
  std::uint16_t port_ = 0;
  std::size_t count_ = 0;
};

// A port nothing listens on.
std::uint16_t closed_port() {
  Listener l;
  return l.port();
}

class ReachTest : public ::testing::Test {
 protected:
  ReachTest() : home_("HOME", home_dir_.path().string()), mosh_("ZAVIKTERM_MOSH", std::nullopt), t_(vault_dir_.path() / "vault.json") {
    key_ = sshfx::make_key(home_dir_.path(), "id_ed25519");
    give_vault(t_, vault_dir_.path() / "vault.json");
  }

  std::string save(Json session) {
    if (!session.contains("user")) session["user"] = "";
    auto r = t_.call("session_save", {{"session", session}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }
  Json tcp(const std::string& name, std::uint16_t port, std::vector<std::string> jump = {}) {
    return Json{{"name", name}, {"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", port}, {"jump", jump}};
  }
  Json ssh(const std::string& name, std::uint16_t port, std::vector<std::string> jump = {}) {
    return Json{{"name", name},
                {"kind", "ssh"},
                {"host", "127.0.0.1"},
                {"port", port},
                {"user", sshfx::current_user()},
                {"jump", jump},
                {"auth", {{"type", "key_file"}, {"path", key_.private_key.string()}, {"passphrase", nullptr}}}};
  }

  // session_test, accepting every host-key prompt that comes while it runs.
  std::expected<std::string, std::string> test(Json session) {
    if (!session.contains("user")) session["user"] = "";
    std::size_t seen = count("hostkey-prompt");
    auto answer = t_.app().invoke("session_test", {{"session", session}});
    while (answer.wait_for(50ms) != std::future_status::ready) {
      if (count("hostkey-prompt") > seen) {
        auto ev = t_.app().wait_event("hostkey-prompt", 1s, seen++);
        t_.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", true}});
      }
    }
    auto r = answer.get();
    if (!r) return std::unexpected(r.error());
    return r->get<std::string>();
  }
  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : t_.app().events()) n += e.name == name;
    return n;
  }
  std::size_t saved_count() { return t_.call("session_list")->size(); }

  TempDir home_dir_, vault_dir_;
  ScopedEnv home_, mosh_;
  TabsApp t_;
  sshfx::KeyPair key_;
};

// "(12 ms)" or "(1.4 s)" at the end of a sentence, replaced by "(T)".
std::string untimed(const std::string& s) {
  auto open = s.rfind('(');
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return s;
  std::string inner = s.substr(open + 1, close - open - 1);
  bool digits = !inner.empty() && std::isdigit(static_cast<unsigned char>(inner[0]));
  bool unit = inner.ends_with(" ms") || inner.ends_with(" s");
  if (!digits || !unit) return s;
  return s.substr(0, open) + "(T)" + s.substr(close + 1);
}

TEST(ConnTest, TookText) {
  using namespace std::chrono;
  for (auto [ms, text] : std::vector<std::pair<int, std::string>>{
           {0, "0 ms"}, {245, "245 ms"}, {999, "999 ms"}, {1000, "1.0 s"}, {1400, "1.4 s"}, {12000, "12.0 s"}})
    EXPECT_EQ(conntest::took(milliseconds(ms)), text) << ms;
}

TEST_F(ReachTest, StatusAnswersUpDownAndNaInTheOrderAsked) {
  Listener up, jump_host;
  std::uint16_t closed = closed_port();
  std::string a = save(tcp("a", up.port()));
  std::string down = save(tcp("down", closed));
  std::string serial = save({{"name", "console"}, {"kind", "serial"}, {"host", "/dev/ttyS0"}});
  std::string jump = save(tcp("bastion", jump_host.port()));
  // Behind a reachable jump host: the jump host is what is probed, and named.
  std::string behind = save(ssh("behind", closed, {jump}));
  // A jump id that names nothing: the server itself.
  std::string dangling = save(ssh("dangling", closed, {"ffffffffffffffffffffffff"}));
  std::vector<std::string> same;
  for (int i = 0; i < 10; ++i) same.push_back(save(tcp("same " + std::to_string(i), up.port())));
  up.accepted();  // nothing yet

  std::vector<std::string> ids = {a, "eeeeeeeeeeeeeeeeeeeeeeee", down, serial, behind, dangling, a};
  ids.insert(ids.end(), same.begin(), same.end());
  auto r = t_.call("sessions_status", {{"ids", ids}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 16u);  // the unknown id is left out, the repeated one answered twice
  auto is_up = [](const Json& j) { return j.at("state") == "up" && j.at("ms").is_number_unsigned(); };
  EXPECT_EQ((*r)[0].at("id"), a);
  EXPECT_TRUE(is_up((*r)[0])) << (*r)[0].dump();
  EXPECT_EQ((*r)[0].at("via"), nullptr);
  EXPECT_EQ((*r)[1], (Json{{"id", down}, {"state", "down"}, {"ms", nullptr}, {"via", nullptr}}));
  EXPECT_EQ((*r)[2], (Json{{"id", serial}, {"state", "na"}, {"ms", nullptr}, {"via", nullptr}}));
  EXPECT_EQ((*r)[3].at("id"), behind);
  EXPECT_TRUE(is_up((*r)[3]));
  EXPECT_EQ((*r)[3].at("via"), "bastion");
  EXPECT_EQ((*r)[4], (Json{{"id", dangling}, {"state", "down"}, {"ms", nullptr}, {"via", nullptr}}));
  EXPECT_EQ((*r)[5].at("id"), a);
  for (std::size_t i = 6; i < 16; ++i) {
    EXPECT_EQ((*r)[i].at("id"), same[i - 6]);
    EXPECT_EQ((*r)[i].at("ms"), (*r)[0].at("ms"));
  }
  // Eleven connections share one address: one connection was made to it.
  EXPECT_EQ(up.accepted(), 1u);
  EXPECT_EQ(jump_host.accepted(), 1u);

  EXPECT_EQ(t_.call("sessions_status", {{"ids", Json::array()}}).value(), Json::array());
}

TEST_F(ReachTest, StatusOfAServerThatNeverAnswersIsDownAfterTheLimit) {
  Listener full(true);
  std::string id = save(tcp("silent", full.port()));
  auto started = std::chrono::steady_clock::now();
  auto r = t_.call("sessions_status", {{"ids", {id}}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].at("state"), "down");
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 20s);
}

TEST_F(ReachTest, StatusWithoutAVaultFails) {
  TabsApp bare;
  EXPECT_EQ(bare.call("sessions_status", {{"ids", Json::array()}}).error(), "vault not created");
}

TEST_F(ReachTest, TestOfTcpKindsSerialAndMosh) {
  Listener up;
  std::uint16_t closed = closed_port();
  std::size_t before = saved_count();
  // A new record with no id and no name is tested as "test"; nothing is saved.
  Json fresh = tcp("", up.port());
  EXPECT_EQ(untimed(test(fresh).value_or("?")), "127.0.0.1:" + std::to_string(up.port()) + " answers (T).");
  auto refused = test(tcp("x", closed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "127.0.0.1:" + std::to_string(closed) + " cannot be reached: Connection refused");
  Json vnc{{"name", "screen"}, {"kind", "vnc"}, {"host", "127.0.0.1"}, {"port", up.port()}};
  EXPECT_EQ(untimed(test(vnc).value_or("?")),
            "127.0.0.1:" + std::to_string(up.port()) + " answers (T). The viewer asks for the password when you connect.");
  EXPECT_EQ(saved_count(), before);

  tt::TempDir dir;
  tt::Process socat({"socat", "PTY,raw,echo=0,link=" + (dir / "near").string(),
                     "PTY,raw,echo=0,link=" + (dir / "far").string()},
                    {.quiet_stderr = true});
  ASSERT_TRUE(tt::wait_until([&] { return fs::exists(dir / "near"); }));
  Json serial{{"name", "console"}, {"kind", "serial"}, {"host", (dir / "near").string()}};
  EXPECT_EQ(test(serial).value_or("?"), (dir / "near").string() + " is there. It is opened when you connect.");
  serial["host"] = (dir / "gone").string();
  EXPECT_EQ(test(serial).error(), (dir / "gone").string() + " is not there: is the cable or adapter plugged in?");

  // Mosh: the program must be there before anything goes over the network.
  ScopedEnv no_mosh("ZAVIKTERM_MOSH", (dir / "no-such-mosh").string());
  Json mosh{{"name", "m"}, {"kind", "mosh"}, {"host", "127.0.0.1"}, {"port", closed}, {"user", "u"}};
  EXPECT_EQ(test(mosh).error(), std::string(conntest::NO_MOSH));
  tt::write_file(dir / "mosh", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir / "mosh", fs::perms(0755));
  ScopedEnv fake_mosh("ZAVIKTERM_MOSH", (dir / "mosh").string());
  std::string bastion = save(tcp("bastion", up.port()));
  mosh["jump"] = {bastion};
  EXPECT_EQ(untimed(test(mosh).value_or("?")), "127.0.0.1:" + std::to_string(up.port()) +
                                                   " answers (T). Mosh logs in with your own ssh when you connect.");
  mosh["jump"] = {"ffffffffffffffffffffffff"};
  EXPECT_EQ(test(mosh).error(), std::string(conntest::NO_JUMP_HOST));
}

TEST_F(ReachTest, TestOfAServerThatNeverAnswersGivesUpAfterEightSeconds) {
  Listener full(true);
  auto r = test(tcp("silent", full.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "127.0.0.1:" + std::to_string(full.port()) + " did not answer within 8 seconds");
}

TEST_F(ReachTest, TestOfSshDirectThroughAJumpHostAndOfADesktopBehindSsh) {
  sshfx::Sshd jump, target;
  jump.authorize(key_);
  target.authorize(key_);
  std::string user = sshfx::current_user();
  EXPECT_EQ(untimed(test(ssh("", target.port())).value_or("?")), "Logged in as " + user + "@127.0.0.1 (T).");
  std::string jump_id = save(ssh("bastion", jump.port()));
  EXPECT_EQ(untimed(test(ssh("t", target.port(), {jump_id})).value_or("?")),
            "Logged in as " + user + "@127.0.0.1 through 1 jump host (T).");
  EXPECT_EQ(untimed(test(ssh("t", target.port(), {jump_id, jump_id})).value_or("?")),
            "Logged in as " + user + "@127.0.0.1 through 2 jump hosts (T).");
  EXPECT_EQ(test(ssh("t", target.port(), {"ffffffffffffffffffffffff"})).error(), std::string(conntest::NO_JUMP_HOST));
  Json self = ssh("self", target.port());
  self["id"] = save(self);
  self["jump"] = {self["id"]};
  EXPECT_EQ(test(self).error(), "a session cannot jump through itself");
  std::uint16_t closed = closed_port();
  auto refused = test(ssh("t", closed));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();

  // A desktop behind the SSH connection: a channel from the server to the desktop's address.
  Listener desk;
  Json vnc{{"name", "screen"}, {"kind", "vnc"}, {"host", "127.0.0.1"}, {"port", desk.port()}, {"jump", {jump_id}}};
  EXPECT_EQ(untimed(test(vnc).value_or("?")), "127.0.0.1:" + std::to_string(desk.port()) + " answers through bastion (T).");
  EXPECT_EQ(desk.accepted(), 1u);
  vnc["port"] = closed;
  auto unreachable = test(vnc);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("bastion logged in, but 127.0.0.1:" + std::to_string(closed) +
                                              " cannot be reached from there: "))
      << unreachable.error();
  // Every connection the tests made was closed again.
  EXPECT_TRUE(tt::wait_until([&] { return jump.shells() == 0 && target.shells() == 0; }));
}

TEST_F(ReachTest, TestOfAnFtpLogin) {
  tt::TempDir tmp;
  fs::create_directories(tmp / "root");
  ft::Server s = ft::start_pyftpd(tmp / "root", nullptr);
  ASSERT_NE(s.port, 0);
  Json ftp{{"name", "files"}, {"kind", "ftp"}, {"host", "127.0.0.1"}, {"port", s.port}, {"user", s.user},
           {"auth", {{"type", "password"}, {"password", s.password}}}, {"ftp_tls", "none"}};
  EXPECT_EQ(untimed(test(ftp).value_or("?")), "Logged in to 127.0.0.1 as " + s.user + " (T).");
  ftp["auth"]["password"] = "wrong";
  auto refused = test(ftp);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

TEST_F(ReachTest, IdentifyingTheServerOfAnSshTab) {
  sshfx::Sshd sshd;
  sshd.authorize(key_);
  std::string id = save(ssh("debian box", sshd.port()));
  std::size_t seen = count("hostkey-prompt");
  auto ch = t_.app().new_channel();
  auto answer = t_.app().invoke("term_open_ssh", {{"sessionId", id}, {"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
  auto ev = t_.app().wait_event("hostkey-prompt", 30s, seen);
  ASSERT_TRUE(ev);
  t_.call("hostkey_decide", {{"requestId", ev->payload.at("request_id")}, {"accept", true}});
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  auto opened = answer.get();
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();

  auto first = t_.call("session_identify", {{"termId", tab}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("os"), "debian");
  EXPECT_EQ(first->at("name"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_TRUE(first->at("kernel").get<std::string>().starts_with("Linux ")) << first->dump();
  EXPECT_GT(first->at("cpus").get<std::uint32_t>(), 0u);
  EXPECT_GT(first->at("mem_mb").get<std::uint64_t>(), 0u);
  EXPECT_TRUE(first->at("banner").get<std::string>().starts_with("OpenSSH_")) << first->dump();
  EXPECT_GT(first->at("at").get<std::uint64_t>(), 0u);
  // Stored in the saved connection, and not written again when nothing changed.
  auto stored = [&] {
    auto list = t_.call("session_list");
    for (const auto& s : *list)
      if (s.at("id") == id) return s.value("info", Json());
    return Json();
  };
  EXPECT_EQ(stored(), *first);
  std::this_thread::sleep_for(1100ms);
  auto again = t_.call("session_identify", {{"termId", tab}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  auto local = t_.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*t_.app().new_channel())}});
  ASSERT_TRUE(local);
  EXPECT_EQ(t_.call("session_identify", {{"termId", *local}}).error(), "identifying a server needs an open SSH tab");
  EXPECT_EQ(t_.call("session_identify", {{"termId", 999}}).error(), "identifying a server needs an open SSH tab");
  t_.state().tab_sessions.with([&](auto& m) { m.erase(tab); });
  EXPECT_EQ(t_.call("session_identify", {{"termId", tab}}).error(), "this tab does not belong to a saved connection");
  t_.call("term_close", {{"id", *local}});
  t_.call("term_close", {{"id", tab}});
}

}  // namespace
