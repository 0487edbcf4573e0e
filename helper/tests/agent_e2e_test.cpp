// The login-screen agent in this process as root, on a private X server standing in for the login
// screen, registered at the fake meeting point with the owner's identity, and reached by a viewer
// of the owner's account: the independent viewer (aiortc) with the password and a code. The owner's
// files are checked afterwards: the access log's lines and who owns each file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "helper/agent.h"
#include "helper/owner_files.h"
#include "remote-host/unattended.h"
#include "remote-proto/control.h"
#include "remote/tests/support.h"
#include "support.h"
#include "viewer.h"

// GLib allocates a buffer in its load-time constructor and keeps it for the life of the process
// (only the slow unwinder sees that it comes from there); OpenSSL keeps per-thread state that
// GStreamer's DTLS threads leave behind when they end.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:CRYPTO_zalloc\n"; }
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zd::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::testing::Device;
using remote::testing::MeetingPoint;
using remote::testing::Viewer;
using remote::testing::b64;
using remote::testing::run_sync;

constexpr const char* PASSWORD = "Correct-horse-9!";

remote::Timings quick() {
  remote::Timings t;
  t.host_wait_secs = 1;
  t.viewer_wait_secs = 1;
  t.answer_deadline = 60s;
  t.telegram_deadline = 30s;
  return t;
}

std::vector<unattended::LogEntry> log_of(const OwnerFolder& f) {
  auto r = as_owner(f.owner(), [&] { return unattended::read_log(f.dir(), 50); });
  return r ? *r : std::vector<unattended::LogEntry>{};
}

// A private X server for the login screen that ends with this process, not before it: the screen
// library keeps an X connection for the life of the process, and a server gone before the process
// ends turns the connection's last words into a fatal I/O error.
std::string start_login_display(const std::string& geometry) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string num;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
  ::close(fds[0]);
  return num.empty() ? std::string() : ":" + num;
}

// logind's stand-in on a bus of its own, named in DBUS_SYSTEM_BUS_ADDRESS for this process; it ends
// when this process does. Who is active at the seat is what `active(...)` last wrote.
class FakeLogind {
 public:
  explicit FakeLogind(fs::path state) : state_(std::move(state)) {
    active("greeter");
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl("/usr/bin/python3", "python3", ZD_FAKE_LOGIND, state_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
    // in[1] stays open for the life of this process.
    if (!address_.empty()) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  bool running() const { return !address_.empty(); }
  void active(const std::string& who) { testing::write_file(state_, who + "\n"); }
  // How many questions were answered with `who`.
  int answered(const std::string& who) const {
    std::ifstream f(state_.string() + ".asked");
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line == who;
    return n;
  }

 private:
  fs::path state_;
  std::string address_;
};

rt::Task<void> agent_task(Paths p, std::shared_ptr<const PreLogin> r, AgentTimings t) {
  (void)co_await run_agent(std::move(p), std::move(r), std::move(t));
}

bool logged(const OwnerFolder& f, const std::string& event, const std::string& who) {
  for (const auto& e : log_of(f))
    if (e.event == event && e.who == who) return true;
  return false;
}

TEST(LoginScreenAgent, ServesAnUnattendedSessionForTheOwnersComputer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent acts as root in a test user's folder";
  remote::testing::clear_proxy_env();
  auto owner = testing::ensure_user("zdh-owner");
  fs::path dir = owner.home / ("zdh-agent-" + std::to_string(::getpid()));
  fs::create_directory(dir);
  ::chown(dir.c_str(), owner.uid, owner.gid);
  OwnerFolder folder(owner.uid, dir);

  std::string display = start_login_display("1280x720x24");
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.c_str(), 1);
  // On the login screen's display the helper may read the screen and send input.
  EXPECT_EQ(testing::run({"/usr/bin/env", "DISPLAY=" + display, ZD_HELPER_PROGRAM, "permissions"}, "").out,
            "{\"input\":true,\"screen\":true}\n");
  MeetingPoint mp;
  Device laptop(mp.url());
  auto host_keys = sync_proto::DeviceKeys::generate();
  ASSERT_TRUE(host_keys);
  auto secret = unattended::new_secret();
  ASSERT_TRUE(secret);
  auto wrote = as_owner(owner.uid, [&]() -> bool {
    unattended::Config c;
    c.enabled = true;
    if (!unattended::set_password(c, PASSWORD) || !unattended::save(dir, c)) return false;
    if (!unattended::save_peers(dir, {{b64(laptop.sign_pk()), b64(laptop.seal_pk()), "Laptop"}})) return false;
    return unattended::write_private(dir / "remote-identity.key", host_keys->stored().reveal()).has_value();
  });
  ASSERT_TRUE(wrote && *wrote);

  fs::path sys = fs::temp_directory_path() / ("zdh-agent-sys-" + std::to_string(::getpid()));
  fs::create_directories(sys);
  FakeLogind logind(sys / "seat");
  ASSERT_TRUE(logind.running());
  testing::write_file(sys / "shutdown", "#!/bin/sh\necho \"$@\" >> " + (sys / "shutdown.args").string() + "\n", 0755);
  Paths paths;
  paths.shutdown = sys / "shutdown";
  auto record = std::make_shared<PreLogin>(
      PreLogin{owner.uid, dir.string(), "Desk", mp.url(), Secret::from(b64_encode(secret->reveal()))});
  AgentTimings t;
  t.host = quick();
  t.peer.ice_servers.clear();
  t.peer.bind = {"127.0.0.1:0"};
  t.seat_poll = 200ms;
  rt::spawn(agent_task(paths, record, t), "agent under test");

  const std::string who = "Laptop (at the login screen)";
  auto ask = [&](std::string sdp, std::optional<remote::UnattendedAuth> creds) {
    return run_sync(remote::exchange(laptop.signal, host_keys->sign_pk(), host_keys->seal_pk(), std::nullopt, "Laptop",
                                     std::move(sdp), std::move(creds), quick()));
  };

  // Nobody at the login screen to accept an attended request: refused, nothing logged.
  auto attended = ask(R"({"type":"offer","sdp":"v=0"})", std::nullopt);
  ASSERT_FALSE(attended);
  EXPECT_EQ(attended.error().code(), "busy");
  EXPECT_EQ(attended.error().text(), std::string(AT_LOGIN_SCREEN_REASON));
  EXPECT_TRUE(log_of(folder).empty());

  auto wrong = ask(R"({"type":"offer","sdp":"v=0"})",
                   remote::UnattendedAuth{Secret::from("wrong password"), Secret::from("000000")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "credentials");
  EXPECT_TRUE(logged(folder, "refused:credentials", who));
  EXPECT_EQ(folder.load().fails, 1u);

  // The first refusal the owner's computer hears within ten seconds.
  auto refusal_to_laptop = [&]() -> std::optional<remote_proto::Refusal> {
    for (int i = 0; i < 100; ++i) {
      auto got = laptop.signal->inbox(0);
      EXPECT_TRUE(got) << got.error().text();
      if (got)
        for (auto& m : *got)
          if (m.kind == "refusal") return remote_proto::read_refusal(m.body);
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };

  // A stranger's unattended offer ahead of the owner's computer's in one inbox reply does not keep
  // it out: the owner's is the one decided (here refused for its password), not turned away as busy.
  {
    Device stranger(mp.url());
    auto sealed = [&](const Device& from, const std::string& session) {
      return remote::testing::sealed_offer(from, host_keys->sign_pk(), host_keys->seal_pk(), session,
                                           remote::UnattendedAuth{Secret::from("wrong password"), Secret::from("000000")});
    };
    mp.admin("inject", {{"to", b64(host_keys->sign_pk())}, {"messages", {sealed(stranger, "theirs"), sealed(laptop, "mine")}}});
    auto refusal = refusal_to_laptop();
    ASSERT_TRUE(refusal) << "the owner's computer heard nothing";
    EXPECT_EQ(refusal->session, "mine");
    EXPECT_EQ(refusal->code, "credentials") << refusal->reason;
    EXPECT_EQ(folder.load().fails, 2u);
  }

  // A stranger's unattended offer whose refusal the meeting point is slow to take does not make the
  // owner's computer's offer busy meanwhile, and signed junk past 1 MiB in the same reply as the
  // owner's offer does not hide it.
  {
    Device stranger(mp.url());
    auto creds = [] {
      return remote::UnattendedAuth{Secret::from("wrong password"), Secret::from("000000")};
    };
    mp.clear_log();
    mp.admin("fault", {{"path", "/v1/rc/send"},
                       {"status", 200},
                       {"body_b64", b64_encode(as_bytes(std::string("{}")))},
                       {"content_type", "application/json"},
                       {"times", 1},
                       {"delay", 4}});
    mp.admin("inject", {{"to", b64(host_keys->sign_pk())},
                        {"messages",
                         {remote::testing::sealed_offer(stranger, host_keys->sign_pk(), host_keys->seal_pk(),
                                                        "theirs", creds())}}});
    auto refusing = [&] {
      for (const auto& e : mp.log())
        if (e["path"] == "/v1/rc/send") return true;
      return false;
    };
    for (int i = 0; i < 200 && !refusing(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(refusing()) << "the stranger was never answered";
    std::vector<std::string> reply;
    for (std::size_t bytes = 0; bytes < (3u << 19); bytes += reply.back().size())
      reply.push_back(remote::testing::sealed_offer(stranger, host_keys->sign_pk(), host_keys->seal_pk(),
                                                    "junk", creds(), std::string(96 * 1024, 'v')));
    reply.push_back(remote::testing::sealed_offer(laptop, host_keys->sign_pk(), host_keys->seal_pk(),
                                                  "mine again", creds()));
    mp.admin("inject", {{"to", b64(host_keys->sign_pk())}, {"messages", reply}});
    auto refusal = refusal_to_laptop();
    ASSERT_TRUE(refusal) << "the owner's computer heard nothing";
    EXPECT_EQ(refusal->session, "mine again");
    EXPECT_EQ(refusal->code, "credentials") << refusal->reason;
    EXPECT_EQ(folder.load().fails, 3u);
  }

  Viewer viewer;
  auto offer = viewer.wait_key("offer", 30s);
  ASSERT_FALSE(offer.is_null());
  char code[8];
  std::snprintf(code, sizeof code, "%06u", unattended::code_at(secret->reveal(), unattended::now() / unattended::STEP_SECS));
  auto answer = ask(offer["offer"].dump(), remote::UnattendedAuth{Secret::from(PASSWORD), Secret::from(code)});
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_GT(answer->trusted_until, unattended::now());
  viewer.command({{"answer", nlohmann::json::parse(answer->sdp)}});
  ASSERT_FALSE(viewer.wait_key("open", 30s).is_null());
  auto first = viewer.wait_key("msg", 30s);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["msg"], R"({"t":"restartable","filevault":false})");
  EXPECT_TRUE(logged(folder, "connected", who));

  // While the session runs, another unattended request is refused at once, and not logged.
  const auto lines_before = log_of(folder).size();
  auto second = ask(R"({"type":"offer","sdp":"v=0"})", remote::UnattendedAuth{Secret::from(PASSWORD), Secret::from("")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "busy");
  EXPECT_EQ(second.error().text(), std::string(remote::BUSY_REASON));
  EXPECT_EQ(log_of(folder).size(), lines_before);

  // The viewer in control asks for a restart: an ordinary one a minute from now.
  viewer.command({{"send", R"({"t":"restart","password":""})"}});
  auto restarting = viewer.wait([](const nlohmann::json& j) {
    return j.contains("msg") && j["msg"].get<std::string>().find("\"restarting\"") != std::string::npos;
  }, 30s);
  EXPECT_EQ(restarting["msg"], R"({"t":"restarting","ok":true,"reason":""})");
  EXPECT_EQ(testing::read_file(sys / "shutdown.args"), "-r +1\n");

  viewer.command({{"close", true}});
  for (int i = 0; i < 300 && !logged(folder, "ended", who); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logged(folder, "ended", who));

  // Someone logs in on the login screen's seat, or logind answers only with an error: the session
  // being served ends and the viewer is told which; while the login screen is not confirmed the
  // agent answers nothing, and it serves again once the login screen is back.
  auto count = [&](const std::string& event) {
    int n = 0;
    for (const auto& e : log_of(folder)) n += e.event == event && e.who == who;
    return n;
  };
  auto wait_count = [&](const std::string& event, int n) {
    for (int i = 0; i < 300 && count(event) < n; ++i) std::this_thread::sleep_for(100ms);
    return count(event);
  };
  auto session = [&](Viewer& v) {
    auto o = v.wait_key("offer", 30s);
    EXPECT_FALSE(o.is_null());
    // Trusted since the code above: the password alone.
    auto a = ask(o["offer"].dump(), remote::UnattendedAuth{Secret::from(PASSWORD), Secret::from("")});
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    if (!a) return false;
    v.command({{"answer", nlohmann::json::parse(a->sdp)}});
    return !v.wait_key("open", 30s).is_null();
  };
  struct Away {
    const char* seat;
    std::string_view reason;
  };
  // Every call of the agent the meeting point has seen (inbox polls among them) is answered, within 30 s.
  const std::string host_key = b64(host_keys->sign_pk());
  auto polls_ended = [&] {
    auto open = [&] {
      for (const auto& e : mp.log()) {
        if (e.contains("status")) continue;
        for (const auto& h : e["headers"])
          if (h[0] == "x-key" && h[1] == host_key) return true;
      }
      return false;
    };
    for (int i = 0; i < 300 && open(); ++i) std::this_thread::sleep_for(100ms);
    return !open();
  };
  int sessions = 1;
  for (const Away& away : {Away{"error", UNCONFIRMED_REASON}, Away{"user", LOGGED_IN_REASON}}) {
    logind.active("greeter");
    Viewer served;
    ASSERT_TRUE(session(served)) << away.seat;
    ++sessions;
    ASSERT_EQ(wait_count("connected", sessions), sessions) << away.seat;
    logind.active(away.seat);
    auto bye = served.wait([](const nlohmann::json& j) {
      return j.contains("msg") && j["msg"].get<std::string>().find("\"bye\"") != std::string::npos;
    }, 15s);
    EXPECT_EQ(bye["msg"], remote_proto::write(remote_proto::HostMsg(remote_proto::host::Bye{std::string(away.reason)})))
        << away.seat;
    EXPECT_EQ(wait_count("ended", sessions), sessions) << away.seat;
  }
  // A poll that was running when the login screen went away has had its answer: what is sent now
  // stays in the inbox.
  ASSERT_TRUE(polls_ended()) << "a poll of the agent is still open";
  remote::Timings brief = quick();
  brief.answer_deadline = 6s;
  auto unanswered = run_sync(remote::exchange(laptop.signal, host_keys->sign_pk(), host_keys->seal_pk(), std::nullopt,
                                              "Laptop", R"({"type":"offer","sdp":"v=0"})", std::nullopt, brief));
  ASSERT_FALSE(unanswered);
  EXPECT_NE(unanswered.error().code(), "busy") << unanswered.error().text();
  logind.active("greeter");
  // Back at the login screen it answers again; once this is answered, the request above has left
  // the inbox too (with it in one batch, this one hears the busy answer instead).
  auto answered = ask(R"({"type":"offer","sdp":"v=0"})", std::nullopt);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().code(), "busy");
  {
    Viewer again;
    ASSERT_TRUE(session(again));
    ++sessions;
    EXPECT_EQ(wait_count("connected", sessions), sessions);
    again.command({{"close", true}});
    EXPECT_EQ(wait_count("ended", sessions), sessions);
  }

  // Every file the agent wrote there is the owner's.
  for (const char* name : {"remote-unattended.json", "remote-log.jsonl"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, owner.uid) << name;
  }
  EXPECT_EQ(folder.load().fails, 0u);
  // The agent never ends by itself: someone logging in stops its polling, and the poll under way
  // (one second long here) runs out, so no call of the agent is in flight when this process exits.
  // A second answer of "user" comes only once the agent took the first in.
  const int users = logind.answered("user");
  logind.active("user");
  for (int i = 0; i < 1200 && logind.answered("user") < users + 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GE(logind.answered("user"), users + 2) << "the agent stopped asking who is at the seat";
  EXPECT_TRUE(polls_ended()) << "a poll of the agent is still open";
  std::error_code ec;
  fs::remove_all(sys, ec);
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace zd::helper
