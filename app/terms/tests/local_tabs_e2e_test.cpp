// Local, mosh, Telnet and serial tabs through the dispatcher, on real pseudo-terminals, a real
// telnetd behind the transport tests' one-service inetd, and socat's linked terminals as a serial
// line. Closing a tab must leave no child, reader thread or registration behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "app/core/tests/tabs_support.h"
#include "term/tests/support.h"

using namespace zd;
using namespace zd::testing;
namespace tt = zd::term::test;
using shell::headless::MemoryChannel;

namespace {

class LocalTabsTest : public ::testing::Test {
 protected:
  LocalTabsTest()
      : home_("HOME", home_dir_.path().string()), shell_("SHELL", "/bin/sh"), t_(vault_dir_.path() / "vault.json") {
    give_vault(t_, vault_dir_.path() / "vault.json");
    // The runtime's threads start with the first task; start them before anyone counts threads.
    t_.call("term_resize", {{"id", 0}, {"cols", 1}, {"rows", 1}});
  }

  std::string save(const Json& session) {
    auto r = t_.call("session_save", {{"session", session}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }

  Json channel(const std::shared_ptr<MemoryChannel>& ch) { return HeadlessApp::channel_arg(*ch); }

  std::uint32_t uses(const std::string& session_id) {
    auto list = t_.call("session_list");
    for (const auto& s : *list)
      if (s.at("id") == session_id) return s.at("uses");
    return 0;
  }

  TempDir home_dir_, vault_dir_;
  ScopedEnv home_, shell_;
  TabsApp t_;
};

// The shell's own process id, as it reports it on the tab. The command's echo holds "$((0))"
// where the answer holds "0", so only the answer matches.
std::optional<pid_t> shell_pid(const std::shared_ptr<MemoryChannel>& ch, std::uint32_t id, TabsApp& t) {
  t.call("term_write", {{"id", id}, {"data", "echo P$((0))id=$$=\n"}});
  std::optional<pid_t> pid;
  eventually([&] {
    std::string out(as_chars(ch->all_bytes()));
    auto at = out.find("P0id=");
    auto end = at == std::string::npos ? at : out.find('=', at + 5);
    if (end != std::string::npos) pid = static_cast<pid_t>(std::stol(out.substr(at + 5, end - at - 5)));
    return pid.has_value();
  });
  return pid;
}

// A local shell tab on `ch`: its id, and the shell's process id once it has answered.
std::pair<std::uint32_t, std::optional<pid_t>> open_local(TabsApp& t, const std::shared_ptr<MemoryChannel>& ch) {
  auto opened = t.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
  EXPECT_TRUE(opened) << opened.error();
  if (!opened) return {0, std::nullopt};
  auto id = opened->get<std::uint32_t>();
  return {id, shell_pid(ch, id, t)};
}

TEST_F(LocalTabsTest, LocalShellRunsResizesAndDiesWithItsTab) {
  std::size_t threads_before = tt::threads();
  auto ch = t_.app().new_channel();
  auto [tab, shell_proc] = open_local(t_, ch);
  std::uint32_t id = tab;
  std::optional<pid_t> pid = shell_proc;
  ASSERT_TRUE(pid) << as_chars(ch->all_bytes());

  ASSERT_EQ(t_.call("term_resize", {{"id", id}, {"cols", 132}, {"rows", 43}}).value(), nullptr);
  t_.call("term_write", {{"id", id}, {"data", "stty size; echo TERM=$TERM\n"}});
  ASSERT_TRUE(ch->wait_for("43 132", 10s)) << as_chars(ch->all_bytes());
  ASSERT_TRUE(ch->wait_for("TERM=xterm-256color", 10s));

  t_.close_tab(id);
  EXPECT_EQ(t_.term_exit(id), (Json{{"id", id}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return tt::process_gone(*pid); }));
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before; }));
  EXPECT_TRUE(tt::zombie_children().empty());
  EXPECT_TRUE(t_.state().outputs.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(t_.state().terms.with([](auto& m) { return m.empty(); }));
  // Unknown ids: writing fails, resizing does nothing.
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "x"}}).error(), "no such terminal");
  EXPECT_EQ(t_.call("term_resize", {{"id", id}, {"cols", 1}, {"rows", 1}}).value(), nullptr);
}

// Input for a program that reads none waits on the tab's own writer: the runtime goes on answering
// (closing the tab included), and the close ends the waiting writes and the writer with them.
TEST_F(LocalTabsTest, WritesToAProgramThatReadsNothingHoldNoWorker) {
  std::size_t threads_before = tt::threads();
  auto ch = t_.app().new_channel();
  auto [tab, shell_proc] = open_local(t_, ch);
  std::uint32_t id = tab;
  std::optional<pid_t> pid = shell_proc;
  ASSERT_TRUE(pid) << as_chars(ch->all_bytes());
  t_.call("term_write", {{"id", id}, {"data", "stty raw -echo; echo READ''Y; exec sleep 600\n"}});
  ASSERT_TRUE(ch->wait_for("READY", 10s)) << as_chars(ch->all_bytes());
  // Far more writes than the runtime has workers, together far more than the terminal holds.
  constexpr int WRITES = 32;
  std::vector<std::future<HeadlessApp::Answer>> writes;
  for (int i = 0; i < WRITES; ++i)
    writes.push_back(t_.app().invoke("term_write", {{"id", id}, {"data", std::string(64 * 1024, 'x')}}));
  EXPECT_EQ(writes.back().wait_for(500ms), std::future_status::timeout);  // they do wait
  EXPECT_EQ(t_.call("term_resize", {{"id", 0}, {"cols", 1}, {"rows", 1}}, 10s).value(), nullptr);
  ASSERT_EQ(t_.call("term_close", {{"id", id}}, 10s).value(), nullptr);
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto r = w.get();
    if (!r) {
      EXPECT_TRUE(r.error().starts_with("pty error: ")) << r.error();
    }
  }
  EXPECT_TRUE(t_.term_exit(id));
  EXPECT_TRUE(eventually([&] { return tt::process_gone(*pid); }));
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before; })) << tt::threads() << "/" << threads_before;
}

TEST_F(LocalTabsTest, ShellThatExitsAtOnceStillGetsAnIdAndOneTermExit) {
  ScopedEnv quick("SHELL", "/bin/false");
  auto opened = t_.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", channel(t_.app().new_channel())}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  EXPECT_EQ(t_.term_exit(id), (Json{{"id", id}, {"code", nullptr}}));
  // The ended tab stays until it is closed; its input is refused by the terminal, not lost silently.
  EXPECT_TRUE(t_.state().terms.with([&](auto& m) { return m.contains(id); }));
  t_.close_tab(id);
  std::size_t exits = 0;
  for (const auto& e : t_.app().events()) exits += e.name == "term-exit";
  EXPECT_EQ(exits, 1u);
}

TEST_F(LocalTabsTest, MoshTabRunsTheMoshProgramWithTheSavedChain) {
  // A stand-in for mosh that shows what it was started with.
  fs::path fake = home_dir_.path() / "mosh";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf 'arg[%s]\\n' \"$a\"; done\necho \"lang[$LANG]\"\n";
  fs::permissions(fake, fs::perms(0755));
  ScopedEnv mosh("ZAVIKTERM_MOSH", fake.string());
  ScopedEnv lang("LANG", std::nullopt);

  auto hop = [](const char* name, const char* host, int port) {
    return Json{{"name", name}, {"host", host}, {"port", port}, {"user", "ops"}};
  };
  std::string j1 = save(hop("j1", "bastion.example", 22));
  std::string j2 = save(hop("j2", "inner.example", 2200));
  std::string target = save({{"name", "m"},
                             {"kind", "mosh"},
                             {"host", "db.example"},
                             {"port", 2222},
                             {"user", "dba"},
                             {"jump", {j1, j2}},
                             {"auth", {{"type", "key_file"}, {"path", "~/.ssh/id_test"}, {"passphrase", nullptr}}}});
  auto ch = t_.app().new_channel();
  auto opened = t_.call("term_open_mosh", {{"sessionId", target}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  ASSERT_TRUE(t_.term_exit(id));
  std::string out(as_chars(ch->all_bytes()));
  std::string key = (home_dir_.path() / ".ssh/id_test").string();
  EXPECT_NE(out.find("arg[--ssh=ssh -p 2222 -i " + key + " -J ops@bastion.example,ops@inner.example:2200]\r\n"
                     "arg[--]\r\narg[dba@db.example]\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("lang[]"), std::string::npos) << out;  // a UTF-8 locale is supplied
  EXPECT_EQ(uses(target), 1u);
  t_.close_tab(id);

  // Refusals come before anything starts.
  std::string bad_host = save({{"name", "b"}, {"kind", "mosh"}, {"host", "-oProxyCommand=x"}, {"user", "u"}});
  EXPECT_EQ(t_.call("term_open_mosh", {{"sessionId", bad_host}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}})
                .error(),
            "invalid host name");
  std::string gone = save({{"name", "g"}, {"kind", "mosh"}, {"host", "h"}, {"user", "u"}, {"jump", {"dddddddddddddddddddddddd"}}});
  EXPECT_EQ(t_.call("term_open_mosh", {{"sessionId", gone}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}}).error(),
            "a configured jump host no longer exists");
  ScopedEnv missing("ZAVIKTERM_MOSH", (home_dir_.path() / "no-mosh").string());
  auto none = t_.call("term_open_mosh", {{"sessionId", target}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}});
  EXPECT_TRUE(none.error().starts_with("Mosh is not installed")) << none.error();
}

TEST_F(LocalTabsTest, TelnetTabTalksToTelnetdAndClosingEndsIt) {
  tt::Process inetd({"/usr/bin/python3", tt::fixture("inetd.py"), "/usr/sbin/telnetd", "-h", "-E", "/bin/sh"},
                    {.pipe_stdout = true});
  std::string line;
  ASSERT_TRUE(inetd.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 10s, &line));
  int port = std::stoi(line.substr(5));
  std::string id_saved = save({{"name", "t"}, {"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", port}, {"user", ""}});

  std::size_t threads_before = tt::threads();
  auto ch = t_.app().new_channel();
  auto opened =
      t_.call("term_open_telnet", {{"sessionId", id_saved}, {"cols", 100}, {"rows", 30}, {"onData", channel(ch)}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  ASSERT_TRUE(t_.call("term_write", {{"id", id}, {"data", "echo zd-$((6*7)); stty size\r"}}));
  ASSERT_TRUE(ch->wait_for("zd-42", 20s)) << as_chars(ch->all_bytes());
  ASSERT_TRUE(ch->wait_for("30 100", 20s)) << as_chars(ch->all_bytes());
  EXPECT_EQ(uses(id_saved), 1u);
  EXPECT_FALSE(t_.state().tab_sessions.with([&](auto& m) { return m.contains(id); }));

  t_.close_tab(id);
  EXPECT_EQ(t_.term_exit(id), (Json{{"id", id}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before; }));

  // A failed connect answers the transport's sentence and uses up its id.
  std::uint32_t next = t_.state().next_tab_id.load();
  std::string closed = save({{"name", "c"}, {"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", tt::free_port()}, {"user", ""}});
  auto refused = t_.call("term_open_telnet", {{"sessionId", closed}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not connect to 127.0.0.1:")) << refused.error();
  EXPECT_EQ(t_.state().next_tab_id.load(), next + 1);
  EXPECT_EQ(t_.call("term_open_telnet", {{"sessionId", "eeeeeeeeeeeeeeeeeeeeeeee"}, {"cols", 80}, {"rows", 24}, {"onData", channel(ch)}})
                .error(),
            "session not found");
}

// Closing a tab whose Telnet connect is still in flight cancels the open: when the connection
// comes about after all, it is closed again and the open answers "cancelled", leaving no tab.
TEST_F(LocalTabsTest, ClosingATelnetTabWhileItConnectsLeavesNoConnection) {
  // A listener whose one-place queue is taken: further connects wait until it is accepted.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string saved = save({{"name", "t"}, {"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", ntohs(addr.sin_port)}, {"user", ""}});

  std::uint32_t id = t_.state().next_tab_id.load();
  auto answer = t_.app().invoke("term_open_telnet",
                                {{"sessionId", saved}, {"cols", 80}, {"rows", 24}, {"onData", channel(t_.app().new_channel())}});
  ASSERT_TRUE(eventually([&] { return t_.state().opening.with([](auto& m) { return !m.empty(); }); }));
  ASSERT_EQ(t_.call("term_close", {{"id", id}}).value(), nullptr);
  // Room in the queue: the waiting connect completes.
  int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto r = answer.get();
  EXPECT_EQ(r ? "opened tab " + r->dump() : r.error(), "cancelled");
  EXPECT_TRUE(t_.state().terms.with([](auto& m) { return m.empty(); }));
  // The server side sees the connection end.
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  pollfd p{conn, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(::recv(conn, &c, 1, 0), 0);
  // Its reader reports the end too; the application must still be there when it does.
  EXPECT_TRUE(t_.term_exit(id));
  for (int fd : {conn, first, filler, listener}) ::close(fd);
}

TEST_F(LocalTabsTest, SerialTabOnALinkedTerminalPair) {
  tt::TempDir dir;
  tt::Process socat({"socat", "PTY,raw,echo=0,link=" + (dir / "near").string(),
                     "PTY,raw,echo=0,link=" + (dir / "far").string()},
                    {.quiet_stderr = true});
  ASSERT_TRUE(tt::wait_until([&] { return fs::exists(dir / "near") && fs::exists(dir / "far"); }));
  int far = ::open((dir / "far").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(far, 0);
  // Saved without line settings: the defaults apply.
  std::string saved = save({{"name", "console"}, {"kind", "serial"}, {"host", (dir / "near").string()}, {"user", ""}});

  std::size_t threads_before = tt::threads();
  auto ch = t_.app().new_channel();
  auto opened = t_.call("term_open_serial", {{"sessionId", saved}, {"onData", channel(ch)}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  ASSERT_EQ(::write(far, "login: ", 7), 7);
  ASSERT_TRUE(ch->wait_for("login: ", 10s));
  ASSERT_TRUE(t_.call("term_write", {{"id", id}, {"data", "root\r"}}));
  std::string got;
  ASSERT_TRUE(eventually([&] {
    char buf[64];
    pollfd p{far, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(far, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got == "root\r";
  }));
  // A serial line has no size: resizing succeeds and does nothing.
  EXPECT_EQ(t_.call("term_resize", {{"id", id}, {"cols", 132}, {"rows", 43}}).value(), nullptr);
  EXPECT_EQ(uses(saved), 1u);

  t_.close_tab(id);
  EXPECT_EQ(t_.term_exit(id, 5s), (Json{{"id", id}, {"code", nullptr}}));
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before; }));
  ::close(far);

  std::string missing = save({{"name", "x"}, {"kind", "serial"}, {"host", (dir / "nothing").string()}, {"user", ""}});
  auto refused = t_.call("term_open_serial", {{"sessionId", missing}, {"onData", channel(ch)}});
  EXPECT_TRUE(!refused && refused.error().starts_with("could not open " + (dir / "nothing").string() + ": "))
      << (refused ? std::string("opened") : refused.error());
  auto ports = t_.call("serial_ports");
  ASSERT_TRUE(ports && ports->is_array());
  for (const auto& p : *ports) EXPECT_EQ(p.size(), 2u);
}

}  // namespace
