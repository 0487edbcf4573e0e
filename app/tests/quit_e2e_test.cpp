// Quitting with tabs of every kind still open, through the program's own run-event handler: the
// tabs are closed in order while the shell still stands, and nothing of theirs (reader thread,
// output pump, writer, child process, descriptor) outlives it or reaches it once it is gone.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "app/core/tests/tabs_support.h"
#include "app/lib.h"
#include "ssh/tests/fixtures/loopback.h"
#include "ssh/tests/fixtures/sshd.h"
#include "term/tests/support.h"

using namespace zd;
using namespace zd::testing;
namespace sshfx = zd::ssh::testing;
namespace tt = zd::term::test;

namespace {

TEST(Quit, TabsOfEveryKindStillOpenEndInOrderWithTheApplication) {
  TempDir home_dir, vault_dir;
  ScopedEnv home("HOME", home_dir.path().string()), login_shell("SHELL", "/bin/sh"), state_home("XDG_STATE_HOME", std::nullopt);
  auto key = sshfx::make_key(home_dir.path(), "id_ed25519");
  sshfx::Sshd sshd;
  sshd.authorize(key);
  tt::Process inetd({"/usr/bin/python3", tt::fixture("inetd.py"), "/usr/sbin/telnetd", "-h", "-E", "/bin/sh"},
                    {.pipe_stdout = true});
  std::string line;
  ASSERT_TRUE(inetd.wait_for_line([](const std::string& l) { return l.starts_with("port "); }, 10s, &line));
  int telnet_port = std::stoi(line.substr(5));
  tt::TempDir line_dir;
  tt::Process socat({"socat", "PTY,raw,echo=0,link=" + (line_dir / "near").string(),
                     "PTY,raw,echo=0,link=" + (line_dir / "far").string()},
                    {.quiet_stderr = true});
  ASSERT_TRUE(tt::wait_until([&] { return fs::exists(line_dir / "near") && fs::exists(line_dir / "far"); }));

  // The runtime's threads and timer descriptors come with its first task; have them before counting.
  run_task([]() -> rt::Task<int> {
    co_await rt::sleep_for(1ms);
    co_return 0;
  }()).get();
  std::size_t threads_before = tt::threads(), fds_before = tt::open_fds();

  std::optional<TabsApp> t(std::in_place, vault_dir.path() / "vault.json", run_event_handler);
  give_vault(*t, vault_dir.path() / "vault.json");
  auto save = [&](const Json& session) { return t->call("session_save", {{"session", session}})->get<std::string>(); };
  auto channel = [&] { return HeadlessApp::channel_arg(*t->app().new_channel()); };
  std::string ssh_id = save({{"name", "ssh"}, {"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshfx::current_user()},
                             {"auth", {{"type", "key_file"}, {"path", key.private_key.string()}, {"passphrase", nullptr}}}});
  std::string telnet_id = save({{"name", "t"}, {"kind", "telnet"}, {"host", "127.0.0.1"}, {"port", telnet_port}, {"user", ""}});
  std::string serial_id = save({{"name", "s"}, {"kind", "serial"}, {"host", (line_dir / "near").string()}, {"user", ""}});

  std::vector<std::uint32_t> ids;
  auto opened = [&](const HeadlessApp::Answer& r) {
    EXPECT_TRUE(r) << r.error();
    if (r) ids.push_back(r->get<std::uint32_t>());
  };
  auto local_ch = t->app().new_channel();
  opened(t->call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*local_ch)}}));
  opened(t->call("term_open_telnet", {{"sessionId", telnet_id}, {"cols", 80}, {"rows", 24}, {"onData", channel()}}));
  opened(t->call("term_open_serial", {{"sessionId", serial_id}, {"onData", channel()}}));
  auto ssh_open = t->app().invoke("term_open_ssh", {{"sessionId", ssh_id}, {"cols", 80}, {"rows", 24}, {"onData", channel()}});
  auto prompt = t->app().wait_event("hostkey-prompt", 30s);
  ASSERT_TRUE(prompt);
  t->call("hostkey_decide", {{"requestId", prompt->payload.at("request_id")}, {"accept", true}});
  ASSERT_EQ(ssh_open.wait_for(60s), std::future_status::ready);
  opened(ssh_open.get());
  ASSERT_EQ(ids.size(), 4u);
  // A running tunnel too: its supervisor would otherwise reconnect into the application after quit.
  Json tunnel = {{"name", "fwd"}, {"session_id", ssh_id}, {"kind", "local"}, {"bind_port", 0},
                 {"dest_host", "127.0.0.1"}, {"dest_port", sshd.port()}};
  auto tunnel_id = t->call("tunnel_save", {{"tunnel", tunnel}});
  ASSERT_TRUE(tunnel_id) << tunnel_id.error();
  auto tunnel_port = t->call("tunnel_start", {{"id", *tunnel_id}});
  ASSERT_TRUE(tunnel_port) << tunnel_port.error();
  std::uint16_t listen_port = tunnel_port->get<std::uint16_t>();
  // Every tab has written once, so each has its writer; the local shell shows its process.
  for (auto id : ids) t->call("term_write", {{"id", id}, {"data", "echo P$((0))id=$$=\n"}});
  ASSERT_TRUE(local_ch->wait_for("P0id=", 10s));
  std::string out(as_chars(local_ch->all_bytes()));
  auto at = out.find("P0id=") + 5;
  pid_t local_shell = static_cast<pid_t>(std::stol(out.substr(at, out.find('=', at) - at)));

  t->quit();
  t.reset();

  EXPECT_TRUE(eventually([&] { return tt::process_gone(local_shell); }));
  EXPECT_TRUE(tt::zombie_children().empty());
  EXPECT_TRUE(eventually([&] { return sshd.shells() == 0; }));
  EXPECT_TRUE(eventually([&] { return tt::threads() <= threads_before && tt::open_fds() <= fds_before; }))
      << tt::threads() << "/" << threads_before << " threads, " << tt::open_fds() << "/" << fds_before << " descriptors";
  EXPECT_LT(sshfx::tcp_dial(listen_port), 0) << "the tunnel still listens";
}

}  // namespace
