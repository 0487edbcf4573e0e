// The helper daemon as root on a temporary socket and root prefix, asked by test users through a
// copy of socat that stands in for the application program. Every refusal is checked against the
// state on disk, not only the reply.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/sockios.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "base/json.h"
#include "helper/agent_unit.h"
#include "helper/caller.h"
#include "helper/daemon.h"
#include "helper/service.h"
#include "remote-host/daemon.h"
#include "remote-host/helper_install.h"
#include "support.h"
#include "zd_paths.h"

namespace zd::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Output;
using testing::TestUser;
using testing::read_file;
using testing::run;
using testing::write_file;

constexpr const char* NOT_OWNER = "another user of this computer turned this on; only they can change it";
constexpr const char* NOT_YOURS = "that is not your Zavik Deck data folder";

std::string enable_line(const std::string& dir, const std::string& server = "https://mp.example",
                        const std::string& name = "Desk") {
  Json j = {{"op", "enable"}, {"user_dir", dir}, {"name", name}, {"server", server}, {"totp", "QUJDREVGR0hJSktMTU5PUFFSU1Q="}};
  return j.dump() + "\n";
}

// Root's alone, wherever the clone lives: the helper runs only from files no user can replace.
fs::path make_temp_root() { return testing::make_root_only_dir(); }

// The helper as root runs it: from a root-only copy of the one built here.
std::string helper_program() { return testing::root_only_copy(ZD_HELPER_PROGRAM).string(); }

// Starts `program` in `mode` with this process's environment and `env`, its standard error into
// `log`; answers its process id, or -1.
pid_t start_helper(const std::string& program, const char* mode, const std::map<std::string, std::string>& env,
                   const fs::path& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const char* argv[] = {program.c_str(), mode, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts `args` as user `u` with the file actions `fa`; answers its process id, or -1.
pid_t spawn_as(const TestUser& u, std::vector<std::string> args, const posix_spawn_file_actions_t* fa) {
  args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                             "--regid=" + std::to_string(u.gid), "--init-groups"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], fa, nullptr, argv.data(), environ) != 0) pid = -1;
  return pid;
}

// A child whose standard input and output are pipes to the test: it reads lines from `lines`, and
// closing `in` tells it to let go. Going out of scope closes both and waits for it.
struct PipedChild {
  int in = -1;
  FILE* lines = nullptr;
  pid_t pid = -1;
  PipedChild() = default;
  PipedChild(PipedChild&& o) noexcept
      : in(std::exchange(o.in, -1)), lines(std::exchange(o.lines, nullptr)), pid(std::exchange(o.pid, -1)) {}
  PipedChild& operator=(PipedChild&&) = delete;
  ~PipedChild() {
    if (in >= 0) ::close(in);
    if (lines) std::fclose(lines);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Starts a child through `start` (given the file actions that put the pipes on its descriptors 0
// and 1); its pid is -1 when it could not start.
PipedChild start_piped(const std::function<pid_t(const posix_spawn_file_actions_t*)>& start) {
  PipedChild c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  c.pid = start(&fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.lines = ::fdopen(out[0], "r");
  return c;
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the daemon runs as root and its callers as test users";
    owner_ = testing::ensure_user("zdh-owner");
    other_ = testing::ensure_user("zdh-other");
    root_ = make_temp_root();
    app_ = root_ / "bundle/Contents/MacOS/zavikterm";
    fs::create_directories(app_.parent_path());
    fs::copy_file("/usr/bin/socat", app_);
    ::chmod(app_.c_str(), 0755);
    // Each fake writes down its arguments; "<prog>.rc" sets its status, "<prog>.fail.<last argument>"
    // makes that one call fail. While "<prog>.hold" exists a call waits, saying so with "<prog>.held".
    for (const char* prog : {"shutdown", "systemctl"}) {
      const std::string at = (root_ / prog).string();
      write_file(root_ / "bin" / prog,
                 "#!/bin/sh\necho \"$@\" >> " + at + ".args\n[ -e " + at + ".hold ] && : > " + at + ".held\nwhile [ -e " +
                     at + ".hold ]; do sleep 0.05; done\nfor a in \"$@\"; do last=\"$a\"; done\n[ -e \"" + at +
                     ".fail.$last\" ] && exit 1\nexit $(cat " + at + ".rc 2>/dev/null || echo 0)\n",
                 0755);
    }
    // polkit's stand-in: the subject must be the asking process (its id, start time and user), and
    // only the users listed in pkcheck.allow are authorised. While "pkcheck.hold.<uid>" exists it
    // waits, having checked its subject, and says so with "pkcheck.held.<uid>".
    write_file(root_ / "bin/pkcheck", R"SH(#!/bin/sh
echo "$@" >> )SH" + (root_ / "pkcheck.args").string() + R"SH(
[ "$1 $2 $3 $5" = "--action-id io.zavikworks.zavikterm.login-screen --process --allow-user-interaction" ] || exit 4
pid=${4%%,*}; rest=${4#*,}; start=${rest%%,*}; uid=${rest#*,}
stat=$(cat /proc/$pid/stat) || exit 4
[ "$(stat -c %u /proc/$pid)" = "$uid" ] || exit 4
set -- ${stat##*) }
shift 19
[ "$1" = "$start" ] || exit 4
[ -e )SH" + (root_ / "pkcheck.hold.").string() + R"SH($uid ] && : > )SH" + (root_ / "pkcheck.held.").string() + R"SH($uid
while [ -e )SH" + (root_ / "pkcheck.hold.").string() + R"SH($uid ]; do sleep 0.05; done
grep -qx "$uid" )SH" + (root_ / "pkcheck.allow").string() + R"SH( || exit 1
)SH", 0755);
    write_file(root_ / "pkcheck.allow", std::to_string(owner_.uid) + "\n");
    write_file(root_ / "daemon.service", *daemon::daemon_unit_text(helper_program()));
    fs::create_directories(root_ / "run");
    socket_ = (root_ / "run/helper.sock").string();
    // Both homes traversable, so that only the resolution as the caller keeps one user out of the
    // other's folder.
    for (auto* u : {&owner_, &other_}) ::chmod(u->home.c_str(), 0755);
    owner_dir_ = make_data_dir(owner_);
    other_dir_ = make_data_dir(other_);
    start_daemon();
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    for (const auto& d : cleanup_) fs::remove_all(d, ec);
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  fs::path make_data_dir(const TestUser& u) {
    static std::atomic<int> n{0};
    fs::path d = u.home / ("zdh-data-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(d);
    write_file(d / "remote-identity.key", std::string(64, 'k'), 0600);
    give(d, u);
    give(d / "remote-identity.key", u);
    cleanup_.push_back(d);
    return d;
  }
  static void give(const fs::path& p, const TestUser& u) { ::lchown(p.c_str(), u.uid, u.gid); }

  void start_daemon() {
    std::map<std::string, std::string> env = {
        {"ZAVIKTERM_HELPER_ROOT", root_.string()},
        {"ZAVIKTERM_HELPER_SOCKET", socket_},
        {"ZAVIKTERM_HELPER_APP", app_.string()},
        {"ZAVIKTERM_HELPER_UNIT", (root_ / "daemon.service").string()},
        {"ZAVIKTERM_HELPER_SHUTDOWN", (root_ / "bin/shutdown").string()},
        {"ZAVIKTERM_HELPER_SYSTEMCTL", (root_ / "bin/systemctl").string()},
        {"ZAVIKTERM_HELPER_PKCHECK", (root_ / "bin/pkcheck").string()},
        {"ZAVIKTERM_HELPER_LOGIN_DISPLAY", ":99"},
        {"ZAVIKTERM_HELPER_LOGIN_XAUTHORITY", "/run/dm/root/:99"},
    };
    const fs::path log = root_ / "daemon.log";
    pid_ = start_helper(helper_program(), "daemon", env, log);
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 100 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(socket_)) << read_file(log);
    EXPECT_EQ(fs::status(socket_).permissions(), fs::perms(0666));
  }

  // Idle connections (they say nothing) of ids of their own, each waiting in a thread until the
  // daemon answers or cuts it.
  struct IdleHolders {
    std::vector<TestUser> users;
    std::vector<Output> idle;
    std::atomic<int> ended{0};
    std::vector<std::thread> clients;
    // Waits for every connection's end; answers how many were cut (closed unanswered).
    int cut() {
      for (auto& c : clients) c.join();
      clients.clear();
      int n = 0;
      for (const auto& o : idle) n += o.out.empty();
      return n;
    }
    ~IdleHolders() {
      for (auto& c : clients) c.join();
    }
  };
  // `connections` of them, spread over `users` ids from `first` on.
  void hold_idle(IdleHolders& h, uid_t first, int users, int connections) {
    for (int i = 0; i < users; ++i) h.users.push_back(TestUser{"", first + i, first + i, "/"});
    h.idle.resize(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i)
      h.clients.emplace_back([this, &h, i, users] {
        h.idle[static_cast<std::size_t>(i)] = raw(&h.users[static_cast<std::size_t>(i % users)], "", true);
        ++h.ended;
      });
  }

  // One exchange through `program` (the application's stand-in unless said), as `who` (root when null).
  Output raw(const TestUser* who, const std::string& input, bool keep_open = false, std::string program = {}) {
    if (program.empty()) program = app_.string();
    std::vector<std::string> argv;
    if (who)
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(who->uid), "--regid=" + std::to_string(who->gid),
              who->name.empty() ? "--clear-groups" : "--init-groups"};
    for (const auto& a : {program, std::string("-t"), std::string("2"), std::string("-"), "UNIX-CONNECT:" + socket_})
      argv.push_back(a);
    return run(argv, input, keep_open);
  }
  daemon::Reply ask(const TestUser* who, const std::string& input) {
    // socat gives up 2 s after its input ends; a whole enable may wait longer for a consent check on a
    // loaded machine, so its input stays open until the daemon answers.
    const bool enable = input.ends_with('\n') && input.find("\"op\":\"enable\"") != std::string::npos;
    Output o = raw(who, input, enable);
    auto r = daemon::read_reply(std::string_view(o.out).substr(0, o.out.find('\n')));
    EXPECT_TRUE(r) << "unreadable reply: " << o.out;
    return r ? *r : daemon::failure("<unreadable>");
  }
  std::string error_of(const TestUser* who, const std::string& input) {
    auto r = ask(who, input);
    EXPECT_FALSE(r.ok);
    return r.error;
  }

  fs::path record() const { return root_ / "var/lib/zavikterm/prelogin.json"; }
  // The connections the daemon holds now, its listening socket aside.
  int held() const {
    int sockets = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
      sockets += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    return sockets - 1;
  }
  // Until `done` holds, however slowly the clients start on a busy machine. Seen once is enough:
  // rotating clients may hold a count only for a moment.
  template <class F>
  static void wait_until(F done) {
    bool seen = false;
    for (int i = 0; i < 600 && !(seen = done()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(seen);
  }
  // The daemon stops its own unit after it has answered a turn-off.
  void wait_for_stop() const {
    for (int i = 0; i < 100 && read_file(root_ / "systemctl.args").find("stop") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
  }
  fs::path unit() const { return root_ / "etc/systemd/system/io.zavikworks.zavikterm.loginwindow.service"; }

  TestUser owner_, other_;
  fs::path root_, app_, owner_dir_, other_dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::vector<fs::path> cleanup_;
};

TEST_F(Daemon, OnlyTheInstalledApplicationProgramIsServed) {
  // Another program (the system's socat, a different file) is refused before its line is read.
  EXPECT_EQ(raw(&owner_, enable_line(owner_dir_.string()), false, "/usr/bin/socat").out,
            daemon::reply_line(daemon::failure("only Zavik Deck may ask")));
  EXPECT_FALSE(fs::exists(record()));

  // An application program that someone besides root could replace vouches for nothing.
  const std::string unsafe(daemon::NOT_INSTALLED_SAFELY);
  ::chmod(app_.c_str(), 0775);
  EXPECT_EQ(error_of(&owner_, enable_line(owner_dir_.string())), unsafe);
  ::chmod(app_.c_str(), 0755);
  ::chown(app_.parent_path().c_str(), owner_.uid, owner_.gid);
  EXPECT_EQ(error_of(&owner_, enable_line(owner_dir_.string())), unsafe);
  ::chown(app_.parent_path().c_str(), 0, 0);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(ask(&owner_, "{\"op\":\"status\"}\n").ok);
}

// A refusal given before the request is read still reaches a client that sends its line only after
// the daemon has answered (a slow or busy one): its write must not break on a closed connection.
TEST_F(Daemon, ARefusalReachesAClientThatWritesLate) {
  const std::string late = R"(
import select, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
select.select([s], [], [], 5)
time.sleep(0.3)
try:
    s.sendall(b'{"op":"status"}\n')
    s.shutdown(socket.SHUT_WR)
except OSError as e:
    print("write failed:", e.strerror)
out = b""
while True:
    b = s.recv(4096)
    if not b:
        break
    out += b
sys.stdout.write(out.decode())
)";
  struct Case {
    const char* name;
    mode_t app_mode;
    std::string sentence;
  };
  const Case cases[] = {
      {"another program", 0755, "only Zavik Deck may ask"},
      {"the application program writable by others", 0775, std::string(daemon::NOT_INSTALLED_SAFELY)},
  };
  for (const auto& c : cases) {
    ::chmod(app_.c_str(), c.app_mode);
    auto o = run({"/usr/bin/setpriv", "--reuid=" + std::to_string(owner_.uid), "--regid=" + std::to_string(owner_.gid),
                  "--init-groups", "/usr/bin/python3", "-c", late, socket_},
                 "");
    EXPECT_EQ(o.out, daemon::reply_line(daemon::failure(c.sentence))) << c.name;
  }
  ::chmod(app_.c_str(), 0755);
}

// Raw lines: how the request is framed and what the strict reader refuses.
TEST_F(Daemon, RawLines) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"status with a line feed", "{\"op\":\"status\"}\n", true},
      {"no line feed, then the sending side closed", "{\"op\":\"status\"}", true},
      {"unknown keys ignored", "{\"x\":[1],\"op\":\"status\"}\n", true},
      {"repeated key", "{\"op\":\"status\",\"op\":\"status\"}\n", false},
      {"repeated key in an ignored member", "{\"op\":\"status\",\"x\":{\"a\":1,\"a\":2}}\n", false},
      {"not UTF-8", "{\"op\":\"status\",\"x\":\"\xff\xfe\"}\n", false},
      {"unknown op", "{\"op\":\"reboot\"}\n", false},
      {"missing op", "{\"password\":\"\"}\n", false},
      {"two requests", "{\"op\":\"status\"}{\"op\":\"disable\"}\n", false},
      {"closed without a word", "", false},
      {"a line past the limit", "{\"op\":\"status\",\"x\":\"" + std::string(70'000, 'a') + "\"}\n", false},
  };
  for (const auto& c : cases) {
    auto r = ask(&owner_, c.input);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error, "malformed request") << c.name;
    }
  }
}

// A peer that says nothing, or sends a request without its line feed and waits, is answered
// "malformed request" at the 10-second time-out; both run at once.
TEST_F(Daemon, SilenceEndsAtTheReadTimeOut) {
  Output silent, unfinished;
  std::thread a([&] { silent = raw(&owner_, "", true); });
  std::thread b([&] { unfinished = raw(&owner_, "{\"op\":\"status\"}", true); });
  a.join();
  b.join();
  for (const Output* o : {&silent, &unfinished}) {
    EXPECT_EQ(o->out, daemon::reply_line(daemon::failure("malformed request")));
    EXPECT_GE(o->took, 9500ms);
    EXPECT_LT(o->took, 14s);
  }
}

// Idle connections hold at most MAX_CONNECTIONS threads: one user at most MAX_CONNECTIONS_PER_USER
// of them, and the users other than root and the record's owner at most MAX_CONNECTIONS_OF_OTHERS
// between them. Past a bound a connection is closed unanswered at once, or, for a user holding
// fewer, one of the user holding most is; however many users hold connections, the owner and root
// are served. Users without an account (made-up ids) count like any other, and the daemon serves
// all again once the idle ones have timed out.
TEST_F(Daemon, IdleConnectionsLeaveRoomForTheOwnerAndRoot) {
  ASSERT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
  constexpr int USERS = MAX_CONNECTIONS / MAX_CONNECTIONS_PER_USER;
  constexpr int EXTRA = 3;
  std::vector<TestUser> fillers;
  for (uid_t i = 0; i < USERS; ++i) fillers.push_back(TestUser{"", 64'100 + i, 64'100 + i, "/"});
  struct Knock {
    const TestUser* who;
    bool idle;
    Output out;
  };
  std::vector<Knock> knocks;
  knocks.reserve(3 * MAX_CONNECTIONS);
  std::vector<std::thread> clients;
  std::atomic<int> ended{0};
  auto knock = [&](const TestUser* who, bool idle, int n) {
    for (int i = 0; i < n; ++i) {
      Knock& k = knocks.emplace_back(Knock{who, idle, {}});
      clients.emplace_back([this, &k, &ended] {
        k.out = raw(k.who, k.idle ? "" : "{\"op\":\"status\"}\n", k.idle);
        ++ended;
      });
    }
  };
  auto turned_away = [](const Output& o) { return o.out.empty() && o.took < 5s; };
  // Four users each at their own bound, as many as the daemon serves in all; wait until each of
  // their connections is held or turned away.
  for (const auto& f : fillers) knock(&f, true, MAX_CONNECTIONS_PER_USER);
  wait_until([&] { return held() + ended >= USERS * MAX_CONNECTIONS_PER_USER; });
  EXPECT_EQ(held(), MAX_CONNECTIONS_OF_OTHERS);
  // Another user still gets in, in place of a waiting connection of whoever holds most.
  auto another = ask(&other_, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(another.ok) << "another user: " << another.error;
  for (const TestUser* who : std::initializer_list<const TestUser*>{&owner_, nullptr}) {
    auto served = ask(who, "{\"op\":\"status\"}\n");
    EXPECT_TRUE(served.ok) << (who ? "the owner: " : "root: ") << served.error;
  }
  // The owner at their own bound too: their next one is turned away, root is still served.
  knock(&owner_, true, MAX_CONNECTIONS_PER_USER);
  // One of the others' places went to the other user, whose connection has ended since.
  wait_until([&] { return held() >= MAX_CONNECTIONS_OF_OTHERS - 1 + MAX_CONNECTIONS_PER_USER; });
  const std::size_t owner_extra = knocks.size();
  knock(&owner_, false, EXTRA);
  auto by_root = ask(nullptr, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(by_root.ok) << by_root.error;
  for (auto& c : clients) c.join();

  int answered_idle = 0;
  for (std::size_t i = 0; i < knocks.size(); ++i) {
    const Knock& k = knocks[i];
    if (k.idle) answered_idle += k.out.out == daemon::reply_line(daemon::failure("malformed request"));
    else EXPECT_TRUE(turned_away(k.out)) << i - owner_extra << ": " << k.out.out;
  }
  EXPECT_EQ(answered_idle, MAX_CONNECTIONS_OF_OTHERS - 1 + MAX_CONNECTIONS_PER_USER);
  for (const TestUser* who : {&owner_, &other_, &fillers[0]}) EXPECT_TRUE(ask(who, "{\"op\":\"status\"}\n").ok);
}

// Before anyone owns the feature the would-be owner is one of the others: two accounts holding
// their full share of idle connections between them do not keep its turning-on from being answered.
TEST_F(Daemon, BeforeAnyoneOwnsItTheWouldBeOwnerIsAnswered) {
  ASSERT_FALSE(fs::exists(record()));
  IdleHolders h;
  hold_idle(h, 64'200, MAX_CONNECTIONS_OF_OTHERS / MAX_CONNECTIONS_PER_USER, MAX_CONNECTIONS_OF_OTHERS);
  wait_until([&] { return held() + h.ended >= MAX_CONNECTIONS_OF_OTHERS; });
  ASSERT_EQ(held(), MAX_CONNECTIONS_OF_OTHERS);
  ASSERT_EQ(h.ended, 0);

  auto on = ask(&owner_, enable_line(owner_dir_.string()));
  EXPECT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(fs::exists(record()));
  // One of the holders lost a waiting connection to it, and only one. Every other one is answered
  // once its read times out, however long the holders took to start on a loaded machine.
  EXPECT_EQ(h.cut(), 1);
}

// As many users as share the others' places, each holding one connection that says nothing: the
// would-be owner is answered in place of one of them, within seconds, however young they are.
TEST_F(Daemon, UsersHoldingOneIdleConnectionEachDoNotKeepTheWouldBeOwnerOut) {
  ASSERT_FALSE(fs::exists(record()));
  IdleHolders h;
  hold_idle(h, 64'300, MAX_CONNECTIONS_OF_OTHERS, MAX_CONNECTIONS_OF_OTHERS);
  wait_until([&] { return held() + h.ended >= MAX_CONNECTIONS_OF_OTHERS; });
  ASSERT_EQ(held(), MAX_CONNECTIONS_OF_OTHERS);
  ASSERT_EQ(h.ended, 0);

  Output o = raw(&owner_, "{\"op\":\"status\"}\n");
  auto r = daemon::read_reply(std::string_view(o.out).substr(0, o.out.find('\n')));
  EXPECT_TRUE(r && r->ok) << o.out;
  EXPECT_LT(o.took, 5s);
  EXPECT_EQ(h.cut(), 1);
}

// Many user ids (one account's subordinate ids will do) each holding one connection that says
// nothing, every one dropped and replaced by a fresh one well within a second, so that all the
// others' places are always taken and always young: the would-be owner is answered every time.
TEST_F(Daemon, ManyIdsRotatingFreshIdleConnectionsDoNotKeepTheWouldBeOwnerOut) {
  ASSERT_FALSE(fs::exists(record()));
  // Each child, as an id of its own, runs the application's stand-in with an input that never ends,
  // so that it connects and says nothing; it is killed 0.6 s after it started.
  const std::string rotate = R"(
import os, sys, time
sock, app, stop = sys.argv[1], sys.argv[2], sys.argv[3]
live, n, spawned = {}, int(sys.argv[4]), 0
end = time.monotonic() + 60
while time.monotonic() < end and not os.path.exists(stop):
    now = time.monotonic()
    for pid, until in list(live.items()):
        if until <= now:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        elif os.waitpid(pid, os.WNOHANG)[0] == 0:
            continue
        del live[pid]
    while len(live) < n:
        uid = 64400 + spawned % 400
        spawned += 1
        pid = os.fork()
        if pid == 0:
            try:
                r, w = os.pipe()
                os.set_inheritable(w, True)
                os.dup2(r, 0)
                os.dup2(os.open("/dev/null", os.O_WRONLY), 1)
                os.setgroups([])
                os.setresgid(uid, uid, uid)
                os.setresuid(uid, uid, uid)
                os.execv(app, [app, "-", "UNIX-CONNECT:" + sock])
            finally:
                os._exit(127)
        live[pid] = now + 0.6
    time.sleep(0.002)
for pid in live:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(spawned)
)";
  const fs::path stop = root_ / "rotate.stop";
  Output rotated;
  std::thread rotator([&] {
    rotated = run({"/usr/bin/python3", "-c", rotate, socket_, app_.string(), stop.string(),
                   std::to_string(MAX_CONNECTIONS_OF_OTHERS + MAX_CONNECTIONS_PER_USER)},
                  "");
  });
  struct Stop {
    fs::path at;
    std::thread& t;
    ~Stop() {
      write_file(at, "");
      t.join();
    }
  } stopper{stop, rotator};
  wait_until([&] { return held() >= MAX_CONNECTIONS_OF_OTHERS; });
  for (int i = 0; i < 10; ++i) {
    Output o = raw(&owner_, "{\"op\":\"status\"}\n");
    auto r = daemon::read_reply(std::string_view(o.out).substr(0, o.out.find('\n')));
    EXPECT_TRUE(r && r->ok) << "try " << i << ": " << o.out;
    std::this_thread::sleep_for(100ms);
  }
  auto on = ask(&owner_, enable_line(owner_dir_.string()));
  EXPECT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(fs::exists(record()));
}

// The would-be owner's turning-on waits for an administrator while its own application holds a second
// connection that is being carried out (a turning-off stuck in systemctl here), and every other place
// is held by idle connections of other ids. A newcomer takes the place of one of those idle ones,
// never of a request that has been heard: the turning-on completes and is answered. The owner's third
// connection while the places are full is told why at once instead of being closed unanswered.
TEST_F(Daemon, AHeardRequestIsNeverCutForANewcomer) {
  ASSERT_FALSE(fs::exists(record()));
  write_file(root_ / ("pkcheck.hold." + std::to_string(owner_.uid)), "");
  write_file(root_ / "systemctl.hold", "");
  // an agent unit left behind makes the turning-off call systemctl
  write_file(unit(), "[Unit]\n", 0644);
  Output enabling, disabling;
  std::thread enabler([&] { enabling = raw(&owner_, enable_line(owner_dir_.string()), true); });
  wait_until([&] { return fs::exists(root_ / ("pkcheck.held." + std::to_string(owner_.uid))); });
  std::thread disabler([&] { disabling = raw(&owner_, "{\"op\":\"disable\"}\n", true); });
  wait_until([&] { return fs::exists(root_ / "systemctl.held"); });

  IdleHolders h;
  hold_idle(h, 64'500, MAX_CONNECTIONS_OF_OTHERS - 2, MAX_CONNECTIONS_OF_OTHERS - 2);
  wait_until([&] { return held() + h.ended >= MAX_CONNECTIONS_OF_OTHERS; });
  EXPECT_EQ(held(), MAX_CONNECTIONS_OF_OTHERS);
  EXPECT_EQ(h.ended, 0);
  // A newcomer holding none gets in and stays, in place of one idle connection.
  const TestUser newcomer{"", 64'499, 64'499, "/"};
  Output newcomers;
  std::thread late([&] { newcomers = raw(&newcomer, "", true); });
  wait_until([&] { return h.ended >= 1; });
  // Full again: the owner's third is told so at once, before it says anything (what it would write
  // then can meet the closed connection: the application reads the answer all the same).
  Output third = raw(&owner_, "");
  auto told = daemon::read_reply(std::string_view(third.out).substr(0, third.out.find('\n')));
  ASSERT_TRUE(told) << third.out;
  EXPECT_FALSE(told->ok);
  EXPECT_EQ(told->error, HELPER_BUSY);

  fs::remove(root_ / "systemctl.hold");
  fs::remove(root_ / ("pkcheck.hold." + std::to_string(owner_.uid)));
  disabler.join();
  enabler.join();
  late.join();
  const int cut = h.cut();
  auto off = daemon::read_reply(std::string_view(disabling.out).substr(0, disabling.out.find('\n')));
  EXPECT_TRUE(off && off->ok) << "the turning-off was cut or failed: " << disabling.out;
  auto on = daemon::read_reply(std::string_view(enabling.out).substr(0, enabling.out.find('\n')));
  EXPECT_TRUE(on && on->ok) << "the turning-on was cut or failed: " << enabling.out;
  EXPECT_TRUE(on && on->owner == owner_.uid);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(cut, 1);
}

// Two users whose turning-on each waits in polkit's consent check: each has one check under way at
// a time and is told so for the rest at once, and the would-be owner is answered within seconds
// meanwhile. A check that ends after someone else became the owner does not replace them.
TEST_F(Daemon, PendingConsentChecksDoNotKeepTheWouldBeOwnerOut) {
  const std::string asking = "an administrator is already being asked to agree to your earlier request: answer that one first";
  TestUser third = testing::ensure_user("zdh-third");
  ::chmod(third.home.c_str(), 0755);
  const fs::path third_dir = make_data_dir(third);
  const std::pair<const TestUser*, fs::path> askers[] = {{&other_, other_dir_}, {&third, third_dir}};
  for (const auto& [who, dir] : askers) write_file(root_ / ("pkcheck.hold." + std::to_string(who->uid)), "");
  std::vector<std::thread> clients;
  std::vector<Output> asked(2 * MAX_CONNECTIONS_PER_USER);
  std::atomic<int> ended{0};
  for (int i = 0; i < 2 * MAX_CONNECTIONS_PER_USER; ++i)
    clients.emplace_back([&, i] {
      const auto& [who, dir] = askers[i % 2];
      asked[i] = raw(who, enable_line(dir.string()), true);
      ++ended;
    });
  auto checks = [&] {
    std::string args = read_file(root_ / "pkcheck.args");
    return std::count(args.begin(), args.end(), '\n');
  };
  wait_until([&] { return checks() + ended >= 2 * MAX_CONNECTIONS_PER_USER; });
  EXPECT_EQ(checks(), 2);

  auto t0 = std::chrono::steady_clock::now();
  auto on = ask(&owner_, enable_line(owner_dir_.string()));
  EXPECT_TRUE(on.ok) << on.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(on.owner, owner_.uid);
  // polkit would say yes to both now; their checks were asked for before there was an owner.
  write_file(root_ / "pkcheck.allow",
             std::to_string(owner_.uid) + "\n" + std::to_string(other_.uid) + "\n" + std::to_string(third.uid) + "\n");
  for (const auto& [who, dir] : askers) fs::remove(root_ / ("pkcheck.hold." + std::to_string(who->uid)));
  for (auto& c : clients) c.join();
  int told = 0, not_owner = 0;
  for (const auto& o : asked) {
    auto r = daemon::read_reply(std::string_view(o.out).substr(0, o.out.find('\n')));
    ASSERT_TRUE(r) << o.out;
    told += r->error == asking;
    not_owner += r->error == NOT_OWNER;
  }
  EXPECT_EQ(told, 2 * MAX_CONNECTIONS_PER_USER - 2);
  EXPECT_EQ(not_owner, 2);
  auto rec = parse_strict(read_file(record()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["owner_uid"], owner_.uid);
}

// A connection's place is free again as soon as it is answered, though its client keeps it open: what
// the client may still send is drained apart from the places of those being served, and so many are
// drained at once at most. A user who keeps each refused connection open is answered every time, the
// owner is still served meanwhile, and the daemon's threads stay bounded.
TEST_F(Daemon, AnAnsweredConnectionFreesItsPlaceAtOnce) {
  const std::string holder = R"(
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX)
    s.connect(sys.argv[1])
    out = b""
    while True:
        b = s.recv(4096)
        if not b:
            break
        out += b
    held.append(s)
    print(out.decode().strip(), flush=True)
print("ready", flush=True)
sys.stdin.read()
)";
  const int n = 3 * MAX_CONNECTIONS;
  // Its standard input closed, the holder lets its connections go and ends, whatever was checked.
  PipedChild holding = start_piped([&](const posix_spawn_file_actions_t* fa) {
    return spawn_as(other_, {"/usr/bin/python3", "-c", holder, socket_, std::to_string(n)}, fa);
  });
  ASSERT_GT(holding.pid, 0);
  ASSERT_TRUE(holding.lines);
  FILE* lines = holding.lines;
  const std::string refused = daemon::reply_line(daemon::failure("only Zavik Deck may ask"));
  int answered = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, lines) && std::string_view(buf) != "ready\n") answered += buf == refused;
  EXPECT_EQ(answered, n);
  std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
  auto at = status.find("\nThreads:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(std::stoi(status.substr(at + 9)), 1 + MAX_CONNECTIONS + MAX_DRAINING);
  auto served = ask(&owner_, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(served.ok) << served.error;
}

// Callers whose check never ends: each runs the application's stand-in from a file system it serves
// (FUSE here), which never answers root's look at the program, so the daemon's thread for it is stuck
// before its request is read, cut or not. However many fresh ids do so, the daemon holds a bounded
// number of threads, refuses the rest at once, and still answers root and the owner. Out of
// descriptors, it waits for one instead of spinning on the queued connection, and serves it once one
// is free.
TEST_F(Daemon, CallersStuckInTheirCheckHoldABoundedNumberOfThreads) {
  ASSERT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
  // Mounts a file system holding "prog" (the stand-in's bytes) that answers everyone but root's
  // stat of it, starts one caller per id from it, and says how many of root's stats it holds back
  // and how many callers were answered, once every caller is one or the other. Its input closed, it
  // lets everything go: its end ends the file system and every wait on it.
  const std::string stall = R"(
import ctypes, errno, os, select, struct, subprocess, sys, threading, time
mnt, src, sock, first, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
data = open(src, "rb").read()
libc = ctypes.CDLL(None, use_errno=True)
try:
    fd = os.open("/dev/fuse", os.O_RDWR)
except OSError as e:
    print("no FUSE:", e.strerror, flush=True)
    sys.exit(0)
opts = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % fd
if libc.mount(b"zdh-stall", mnt.encode(), b"fuse", 0, opts.encode()) != 0:
    print("no FUSE:", os.strerror(ctypes.get_errno()), flush=True)
    sys.exit(0)
held = 0
lock = threading.Lock()
def attr(ino):
    mode, size = (0o040755, 0) if ino == 1 else (0o100755, len(data))
    return struct.pack("<QQQQQQIIIIIIIIII", ino, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)
def reply(unique, err=0, body=b""):
    os.write(fd, struct.pack("<IiQ", 16 + len(body), -err, unique) + body)
def serve():
    global held
    while True:
        try:
            buf = os.read(fd, 1 << 20)
        except OSError as e:
            if e.errno == errno.ENODEV:
                return
            continue
        _, op, unique, node, uid = struct.unpack_from("<IIQQI", buf)
        arg = buf[40:]
        if op in (2, 36, 42):  # forget, interrupt, batch forget: no answer
            continue
        if op == 3 and node == 2 and uid == 0:
            with lock:
                held += 1
            continue
        if op == 26:  # init
            major, minor = struct.unpack_from("<II", arg)
            reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), 0, 0, 16, 12, 65536, 1, 0, 0, 0, *[0] * 7))
        elif op == 1:  # lookup
            if node == 1 and arg.split(b"\0")[0] == b"prog":
                reply(unique, 0, struct.pack("<QQQQII", 2, 0, 0, 0, 0, 0) + attr(2))
            else:
                reply(unique, errno.ENOENT)
        elif op == 3:  # getattr
            reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr(node))
        elif op in (14, 27):  # open, opendir; the program's pages stay cached between callers
            reply(unique, 0, struct.pack("<QII", 0, 2, 0))
        elif op == 15:  # read
            _, off, size = struct.unpack_from("<QQI", arg)
            reply(unique, 0, data[off:off + size])
        elif op in (18, 25, 29, 34):  # release, flush, releasedir, access
            reply(unique, 0)
        else:
            reply(unique, errno.ENOSYS)
threading.Thread(target=serve, daemon=True).start()
kids = [subprocess.Popen([os.path.join(mnt, "prog"), "-", "UNIX-CONNECT:" + sock], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, user=first + i, group=first + i,
                         extra_groups=[]) for i in range(n)]
outs = {k.stdout.fileno() for k in kids}
answered = 0
end = time.monotonic() + 60
while time.monotonic() < end:
    with lock:
        if held + answered >= n:
            break
    ready, _, _ = select.select(list(outs), [], [], 0.05)
    for f in ready:
        answered += len(os.read(f, 4096)) > 0
        outs.discard(f)
with lock:
    print(held, answered, flush=True)
sys.stdin.read()
for k in kids:
    k.kill()
    k.wait()
libc.umount2(mnt.encode(), 2)
os._exit(0)
)";
  const fs::path mnt = root_ / "stall";
  fs::create_directory(mnt);
  const int n = 2 * MAX_CONNECTIONS;
  const std::string first_id = "65000";
  const std::string count = std::to_string(n);
  PipedChild stalling = start_piped([&](const posix_spawn_file_actions_t* fa) {
    const char* argv[] = {"/usr/bin/python3", "-c", stall.c_str(), mnt.c_str(), app_.c_str(), socket_.c_str(),
                          first_id.c_str(), count.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    return pid;
  });
  ASSERT_GT(stalling.pid, 0);
  ASSERT_TRUE(stalling.lines);
  FILE* lines = stalling.lines;
  char buf[256] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, lines));
  if (std::string_view(buf).starts_with("no FUSE")) GTEST_SKIP() << buf;
  int stuck = -1, answered = -1;
  ASSERT_EQ(std::sscanf(buf, "%d %d", &stuck, &answered), 2) << buf;
  EXPECT_EQ(stuck + answered, n);
  EXPECT_EQ(stuck, MAX_CONNECTIONS_OF_OTHERS + MAX_CUT_RUNNING);
  const std::string proc = "/proc/" + std::to_string(pid_);
  auto threads = [&] {
    std::string status = read_file(proc + "/status");
    auto at = status.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stoi(status.substr(at + 9));
  };
  EXPECT_LE(threads(), 1 + MAX_CONNECTIONS + MAX_CUT_RUNNING);
  for (const TestUser* who : std::initializer_list<const TestUser*>{&owner_, nullptr}) {
    auto served = ask(who, "{\"op\":\"status\"}\n");
    EXPECT_TRUE(served.ok) << (who ? "the owner: " : "root: ") << served.error;
  }

  // No descriptor left: the next one the daemon would get is past its limit.
  std::set<int> open_fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec))
    open_fds.insert(std::stoi(e.path().filename().string()));
  int lowest_free = 0;
  while (open_fds.contains(lowest_free)) ++lowest_free;
  rlimit was{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &was), 0);
  rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);
  struct Restore {
    pid_t pid;
    rlimit was;
    ~Restore() { ::prlimit(pid, RLIMIT_NOFILE, &was, nullptr); }
  } restore{pid_, was};
  // Queued once connect returns; this test program is no application, so it is told so once accepted.
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto cpu_ticks = [&] {
    std::string stat = read_file(proc + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(1s);  // the window measured, not a wait for anything
  const long spent = cpu_ticks() - before;
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4) << "the daemon spun on a connection it had no descriptor for";
  ::prlimit(pid_, RLIMIT_NOFILE, &was, nullptr);
  pollfd pfd{s, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "the queued connection was never served";
  char got[512] = {};
  ssize_t k = ::recv(s, got, sizeof got - 1, 0);
  ::close(s);
  EXPECT_EQ(std::string(got, k > 0 ? static_cast<std::size_t>(k) : 0),
            daemon::reply_line(daemon::failure("only Zavik Deck may ask")));
  auto by_root = ask(nullptr, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(by_root.ok) << by_root.error;
}

TEST_F(Daemon, EnableStatusDisable) {
  // The folder is named through a link inside the owner's home: the record keeps the real path.
  fs::create_directory_symlink(owner_dir_, owner_.home / ("zdh-link-" + std::to_string(::getpid())));
  fs::path via_link = owner_.home / ("zdh-link-" + std::to_string(::getpid()));
  cleanup_.push_back(via_link);
  std::string name75;
  for (int i = 0; i < 75; ++i) name75 += "é";
  auto on = ask(&owner_, enable_line(via_link.string(), "http://127.0.0.1:8080/mp", name75));
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.owner, owner_.uid);

  auto rec = parse_strict(read_file(record()));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["owner_uid"], owner_.uid);
  EXPECT_EQ((*rec)["user_dir"], owner_dir_.string());
  EXPECT_EQ((*rec)["name"].get<std::string>().size(), 120u);  // 60 characters of two bytes
  EXPECT_EQ(fs::status(record()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(record().parent_path()).permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::exists(unit()));
  EXPECT_EQ(read_file(root_ / "etc/zavikterm/loginwindow.env"), "DISPLAY=\":99\"\nXAUTHORITY=\"/run/dm/root/:99\"\n");
  EXPECT_EQ(read_file(root_ / "systemctl.args"),
            "daemon-reload\nenable io.zavikworks.zavikterm.loginwindow.service\n");

  // Another user sees who set it up but can neither replace nor remove it.
  auto seen = ask(&other_, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(seen.ok && seen.enabled);
  EXPECT_EQ(seen.owner, owner_.uid);
  const std::string before = read_file(record());
  EXPECT_EQ(error_of(&other_, enable_line(other_dir_.string())), NOT_OWNER);
  EXPECT_EQ(error_of(&other_, "{\"op\":\"disable\"}\n"), NOT_OWNER);
  EXPECT_EQ(read_file(record()), before);
  EXPECT_TRUE(fs::exists(unit()));

  // While systemd cannot stop the agent, disabling fails and changes nothing: it may still serve.
  write_file(root_ / "systemctl.rc", "1\n");
  EXPECT_EQ(error_of(&owner_, "{\"op\":\"disable\"}\n"), "systemd refused to disable the login-screen agent (status 1)");
  EXPECT_EQ(read_file(record()), before);
  EXPECT_TRUE(ask(&owner_, "{\"op\":\"status\"}\n").enabled);

  fs::remove(root_ / "systemctl.rc");
  // The daemon unregisters itself before it forgets the owner: while it cannot, the record stays and
  // the owner is still the only one who may change anything.
  write_file(root_ / "systemctl.fail.io.zavikworks.zavikterm.daemon.service", "");
  EXPECT_EQ(error_of(&owner_, "{\"op\":\"disable\"}\n"), "systemd refused to disable the helper (status 1)");
  EXPECT_EQ(read_file(record()), before);
  EXPECT_EQ(error_of(&other_, enable_line(other_dir_.string())), NOT_OWNER);
  fs::remove(root_ / "systemctl.fail.io.zavikworks.zavikterm.daemon.service");
  ASSERT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
  fs::remove(root_ / "systemctl.args");
  auto off = ask(&owner_, "{\"op\":\"disable\"}\n");
  EXPECT_TRUE(off.ok);
  EXPECT_FALSE(off.enabled);
  EXPECT_FALSE(off.owner);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(unit()));
  wait_for_stop();
  EXPECT_EQ(read_file(root_ / "systemctl.args"),
            "disable --now io.zavikworks.zavikterm.loginwindow.service\n"
            "daemon-reload\n"
            "disable io.zavikworks.zavikterm.daemon.service\n"
            "stop --no-block io.zavikworks.zavikterm.daemon.service\n");
  auto after = ask(&other_, "{\"op\":\"status\"}\n");
  EXPECT_TRUE(after.ok && !after.enabled && !after.owner);

  // Root may remove what another user set up; disabling with no record succeeds and leaves the
  // daemon alone.
  ASSERT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
  fs::remove(root_ / "systemctl.args");
  EXPECT_TRUE(ask(nullptr, "{\"op\":\"disable\"}\n").ok);
  EXPECT_FALSE(fs::exists(record()));
  wait_for_stop();
  fs::remove(root_ / "systemctl.args");
  EXPECT_TRUE(ask(&other_, "{\"op\":\"disable\"}\n").ok);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(root_ / "systemctl.args"));
}

// Nobody has turned access at the login screen on: only root, or a user polkit authorises (by
// default an administrator's password) for our action, may become its owner. The action is
// installed where polkit reads it.
TEST_F(Daemon, TheFirstOwnerNeedsAnAdministratorsConsent) {
  const std::string not_allowed = "turning this on needs an administrator of this computer to agree, and none did";
  EXPECT_NE(read_file(root_ / "usr/share/polkit-1/actions/io.zavikworks.zavikterm.policy")
                .find("<action id=\"io.zavikworks.zavikterm.login-screen\">"),
            std::string::npos);
  EXPECT_EQ(error_of(&other_, enable_line(other_dir_.string())), not_allowed);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(fs::exists(unit()));
  // polkit was asked about the very process that asked, as its user.
  std::string asked = read_file(root_ / "pkcheck.args");
  EXPECT_NE(asked.find("," + std::to_string(other_.uid) + " --allow-user-interaction\n"), std::string::npos) << asked;

  // Without polkit nobody but root gets in.
  fs::rename(root_ / "bin/pkcheck", root_ / "bin/pkcheck.away");
  EXPECT_EQ(error_of(&owner_, enable_line(owner_dir_.string())), not_allowed);
  fs::rename(root_ / "bin/pkcheck.away", root_ / "bin/pkcheck");

  auto on = ask(&owner_, enable_line(owner_dir_.string()));
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_EQ(on.owner, owner_.uid);
  // Once there is an owner, polkit's word does not make someone else one.
  write_file(root_ / "pkcheck.allow", std::to_string(owner_.uid) + "\n" + std::to_string(other_.uid) + "\n");
  EXPECT_EQ(error_of(&other_, enable_line(other_dir_.string())), NOT_OWNER);
  EXPECT_TRUE(ask(&owner_, "{\"op\":\"disable\"}\n").ok);

  // Root needs nobody's word.
  fs::remove(root_ / "pkcheck.args");
  fs::path root_dir = fs::path("/root") / ("zdh-data-" + std::to_string(::getpid()));
  fs::create_directories(root_dir);
  write_file(root_dir / "remote-identity.key", std::string(64, 'k'), 0600);
  cleanup_.push_back(root_dir);
  auto by_root = ask(nullptr, enable_line(root_dir.string()));
  EXPECT_TRUE(by_root.ok) << by_root.error;
  EXPECT_EQ(by_root.owner, 0u);
  EXPECT_FALSE(fs::exists(root_ / "pkcheck.args"));
}

// polkit is asked about the process that connected, named by its id and the start time read when
// its program was checked, and the turning-on is carried out only while that process is still
// there: one that has ended before its request is complete, or while polkit asks (its socket kept
// open elsewhere), is refused though polkit agrees, and nothing is written.
TEST_F(Daemon, TheConsentIsForTheProcessThatConnected) {
  const std::string gone = "the program that asked has ended; nothing was changed";
  for (bool during_check : {false, true}) {
    SCOPED_TRACE(during_check ? "ended while polkit asks" : "ended before its request was complete");
    fs::remove(root_ / "pkcheck.args");
    // The application's stand-in as the would-be owner, connected and saying nothing.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn_as(owner_, {app_.string(), "-", "UNIX-CONNECT:" + socket_}, &fa);
    ASSERT_GT(pid, 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // Its connection, taken over so that it outlives the process.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    int sock = -1;
    wait_until([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string().starts_with("socket:"))
          sock = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(e.path().filename()), 0));
      return sock >= 0;
    });
    ::close(pidfd);
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string start;
    for (int field = 3; field <= 22; ++field) fields >> start;
    // Part of the request; once the daemon has taken it, the program was checked.
    std::string line = enable_line(owner_dir_.string());
    ASSERT_EQ(::write(sock, line.data(), line.size() - 1), static_cast<ssize_t>(line.size() - 1));
    wait_until([&] {
      int queued = -1;
      return ::ioctl(sock, SIOCOUTQ, &queued) == 0 && queued == 0;
    });
    const fs::path hold = root_ / ("pkcheck.hold." + std::to_string(owner_.uid));
    const fs::path held = root_ / ("pkcheck.held." + std::to_string(owner_.uid));
    auto end_it = [&] {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    };
    if (during_check) write_file(hold, "");
    else end_it();
    ASSERT_EQ(::write(sock, "\n", 1), 1);
    if (during_check) {
      wait_until([&] { return fs::exists(held); });
      end_it();
      fs::remove(hold);
    }
    std::string reply;
    char buf[4096];
    pollfd pfd{sock, POLLIN, 0};
    while (reply.find('\n') == std::string::npos && ::poll(&pfd, 1, 30'000) == 1) {
      ssize_t n = ::read(sock, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(sock);
    ::close(in[1]);
    fs::remove(held);
    EXPECT_EQ(reply, daemon::reply_line(daemon::failure(gone)));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(read_file(root_ / "pkcheck.args"),
              "--action-id io.zavikworks.zavikterm.login-screen --process " + std::to_string(pid) + "," + start + "," +
                  std::to_string(owner_.uid) + " --allow-user-interaction\n");
  }
  // The same program, still running, is let in.
  auto on = ask(&owner_, enable_line(owner_dir_.string()));
  EXPECT_TRUE(on.ok) << on.error;
}

// The data folder is looked up with the caller's own rights before it is compared with their home.
TEST_F(Daemon, DataFolderMustBeTheCallersOwn) {
  const std::string tag = std::to_string(::getpid());
  fs::path link = owner_.home / ("zdh-to-other-" + tag);
  fs::create_directory_symlink(other_dir_, link);
  cleanup_.push_back(link);
  fs::path no_key = owner_dir_ / "empty";
  fs::create_directory(no_key);
  give(no_key, owner_);
  fs::path key_link = owner_dir_ / "keylink";
  fs::create_directory(key_link);
  fs::create_symlink(owner_dir_ / "remote-identity.key", key_link / "remote-identity.key");
  give(key_link, owner_);
  give(key_link / "remote-identity.key", owner_);
  // A sibling whose name starts with the home's name is not inside the home.
  fs::path sibling = owner_.home.string() + "x-" + tag;
  fs::create_directories(sibling);
  write_file(sibling / "remote-identity.key", std::string(64, 'k'));
  cleanup_.push_back(sibling);

  struct Case {
    const char* name;
    std::string dir;
  };
  const Case cases[] = {
      {"a link in the caller's home to another user's folder", link.string()},
      {"another user's folder", other_dir_.string()},
      {"dot-dot", (owner_.home / ".." / other_.home.filename() / other_dir_.filename()).string()},
      {"relative", owner_dir_.filename().string()},
      {"no identity file", no_key.string()},
      {"identity file is a link", key_link.string()},
      {"sibling of the home", sibling.string()},
      {"outside every home", root_.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(&owner_, enable_line(c.dir)), NOT_YOURS) << c.name;
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
}

TEST_F(Daemon, MeetingPointAddressIsParsed) {
  for (const char* bad : {"http://127.0.0.1.example.com", "http://127.0.0.1@example.com", "http://localhost:8080",
                          "ftp://127.0.0.1"})
    EXPECT_EQ(error_of(&owner_, enable_line(owner_dir_.string(), bad)), "bad meeting point address") << bad;
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(ask(&owner_, enable_line(owner_dir_.string(), "http://127.0.0.1:9/")).ok);
}

// A restart is an ordinary one a minute from now, for the record's owner or root only: with no
// record nobody but root may ask.
TEST_F(Daemon, RestartOnlyForTheOwnerOrRoot) {
  const std::string not_owner = "only the user who set this computer up may restart it this way";
  const std::string restart = "{\"op\":\"restart\",\"password\":\"x\"}\n";
  struct Case {
    const char* name;
    const TestUser* who;
    bool with_record;
    bool shutdown_fails;
    std::string error;  // empty: restarts
  };
  const Case cases[] = {
      {"another user, nothing set up", &other_, false, false, not_owner},
      {"the later owner, nothing set up yet", &owner_, false, false, not_owner},
      {"root, nothing set up", nullptr, false, false, ""},
      {"another user", &other_, true, false, not_owner},
      {"the owner", &owner_, true, false, ""},
      {"the owner, shutdown fails", &owner_, true, true, "the restart could not be started"},
      {"root", nullptr, true, false, ""},
  };
  for (const auto& c : cases) {
    if (c.with_record && !fs::exists(record())) {
      ASSERT_TRUE(ask(&owner_, enable_line(owner_dir_.string())).ok);
    }
    if (c.shutdown_fails) write_file(root_ / "shutdown.rc", "1\n");
    fs::remove(root_ / "shutdown.args");
    auto r = ask(c.who, restart);
    EXPECT_EQ(r.ok, c.error.empty()) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_FALSE(r.filevault || r.authrestart) << c.name;
    EXPECT_EQ(read_file(root_ / "shutdown.args"), c.error == not_owner ? "" : "-r +1\n") << c.name;
    fs::remove(root_ / "shutdown.rc");
  }
}

TEST(HelperModes, UsageAndPermissionReports) {
  for (const char* arg : {"Daemon", "--daemon", "", "loginWindow"}) {
    auto o = run({"/bin/sh", "-c", std::string(ZD_HELPER_PROGRAM) + " '" + arg + "' 2>&1"}, "");
    EXPECT_EQ(o.status, 2) << arg;
    EXPECT_EQ(o.out,
              "Zavik Deck Helper: started by Zavik Deck and systemd, not by hand (daemon | loginwindow | "
              "request-permissions | permissions <file>)\n")
        << arg;
  }
  auto none = run({ZD_HELPER_PROGRAM}, "", false, {{"DISPLAY", ":0.no-such"}});
  EXPECT_EQ(none.status, 2);
  auto printed = run({"/usr/bin/env", "DISPLAY=:0.no-such", ZD_HELPER_PROGRAM, "permissions"}, "");
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.out, "{\"input\":false,\"screen\":false}\n");
  fs::path dir = make_temp_root();
  auto to_file = run({"/usr/bin/env", "DISPLAY=:0.no-such", ZD_HELPER_PROGRAM, "permissions",
                      (dir / "p.json").string(), "extra"},
                     "");
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(read_file(dir / "p.json"), "{\"input\":false,\"screen\":false}");
  EXPECT_EQ(run({ZD_HELPER_PROGRAM, "request-permissions"}, "").status, 0);
  fs::remove_all(dir);
}

// Root runs the helper only from files nobody else can change. Installed as a user's, or with one
// file or folder others may write, the daemon and the agent refuse to start: they say why, end with
// the status their units do not restart on, and do nothing as root first (the daemon installs no
// polkit action, the agent reads no record). So do units that are not the ones written for them,
// and an install under a sticky folder anyone may write (/tmp is emptied at boot). Installed as
// root's, both run.
TEST(HelperModes, RefuseToStartFromFilesAUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root can install the helper safely";
  auto user = testing::ensure_user("zdh-owner");
  fs::path t = make_temp_root();
  struct Remove {
    fs::path t;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(t, ec);
    }
  } remove{t};
  fs::path bundle = t / "Zavik Deck.app";
  fs::path helper = bundle / "Contents/Helpers/Zavik Deck Helper.app/Contents/MacOS/zavikterm-helper";
  fs::path daemon_unit = bundle / "Contents/Resources/io.zavikworks.zavikterm.daemon.service";
  fs::path root = t / "root";
  fs::path agent_unit = root / "etc/systemd/system/io.zavikworks.zavikterm.loginwindow.service";
  fs::path agent_env = root / "etc/zavikterm/loginwindow.env";
  fs::create_directories(helper.parent_path());
  fs::copy_file(ZD_HELPER_PROGRAM, helper);
  write_file(bundle / "Contents/MacOS/zavikterm", "", 0755);
  write_file(agent_env, "DISPLAY=\":99\"\n");
  // The units as the installer and the daemon write them.
  Paths at;
  at.root = root;
  at.self = helper;
  const std::string daemon_text = *daemon::daemon_unit_text(helper);
  const std::string agent_text = *agent_unit_text(at);
  const fs::path socket = t / "helper.sock";
  const fs::path polkit = root / "usr/share/polkit-1/actions/io.zavikworks.zavikterm.policy";
  auto own = [](const fs::path& p, uid_t uid) { ::lchown(p.c_str(), uid, uid ? uid : 0); };

  struct Case {
    const char* name;
    const char* mode;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"the daemon, root's", "daemon", [] {}},
      {"the agent, root's", "loginwindow", [] {}},
      {"the daemon, installed as the user's", "daemon",
       [&] { testing::run({"/bin/chown", "-R", std::to_string(user.uid) + ":" + std::to_string(user.gid), bundle}, ""); }},
      {"the daemon, its program the user's", "daemon", [&] { own(helper, user.uid); }},
      {"the daemon, a folder above its program the user's", "daemon",
       [&] { own(helper.parent_path().parent_path(), user.uid); }},
      {"the daemon, its unit writable by its group", "daemon", [&] { ::chmod(daemon_unit.c_str(), 0664); }},
      {"the agent, its program the user's", "loginwindow", [&] { own(helper, user.uid); }},
      {"the agent, its unit the user's", "loginwindow", [&] { own(agent_unit, user.uid); }},
      {"the agent, its environment's folder writable by all", "loginwindow",
       [&] { ::chmod(agent_env.parent_path().c_str(), 0777); }},
      {"the daemon, under a sticky folder writable by all", "daemon", [&] { ::chmod(t.c_str(), 01777); }},
      {"the daemon, its unit with a program to run before it", "daemon",
       [&] { write_file(daemon_unit, daemon_text + "[Service]\nExecStartPre=/bin/true\n"); }},
      {"the agent, its unit not the one the daemon writes", "loginwindow",
       [&] { write_file(agent_unit, agent_text + "ExecStartPost=/bin/true\n"); }},
  };
  for (const auto& c : cases) {
    write_file(daemon_unit, daemon_text);
    write_file(agent_unit, agent_text);
    testing::run({"/bin/chown", "-R", "0:0", t}, "");
    testing::run({"/bin/chmod", "-R", "u=rwX,go=rX", t}, "");
    ::chmod(t.c_str(), 0755);
    fs::remove(socket);
    fs::remove(polkit);
    c.spoil();
    const bool safe = std::string_view(c.name).ends_with("root's");
    const fs::path log = t / "log";
    pid_t pid = start_helper(helper.string(), c.mode,
                             {{"ZAVIKTERM_HELPER_ROOT", root.string()},
                              {"ZAVIKTERM_HELPER_SOCKET", socket.string()},
                              {"ZAVIKTERM_HELPER_SYSTEMCTL", "/bin/false"}},
                             log);
    ASSERT_GT(pid, 0) << c.name;
    // Running: the daemon listens, the agent says it has no record to serve.
    auto running = [&] {
      return std::string_view(c.mode) == "daemon" ? fs::exists(socket)
                                                  : read_file(log).find("not set up") != std::string::npos;
    };
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !running() && !(ended = ::waitpid(pid, &status, WNOHANG) == pid); ++i)
      std::this_thread::sleep_for(50ms);
    if (!ended) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    const std::string said = read_file(log);
    if (safe) {
      EXPECT_FALSE(ended) << c.name << ": " << said;
      EXPECT_TRUE(running()) << c.name << ": " << said;
      continue;
    }
    ASSERT_TRUE(ended) << c.name << " runs: " << said;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, NOT_INSTALLED_SAFELY_EXIT) << c.name;
    const std::string why = std::string(std::string_view(c.mode) == "daemon" ? "daemon: " : " loginwindow: ") +
                            std::string(daemon::NOT_INSTALLED_SAFELY) + "\n";
    EXPECT_TRUE(said.ends_with(why) && said.find('\n') == said.size() - 1) << c.name << ": " << said;
    EXPECT_FALSE(fs::exists(socket)) << c.name;
    EXPECT_FALSE(fs::exists(polkit)) << c.name;
  }
}

// A record without its secret is no record: the agent says so once and waits, never exiting (systemd
// would only start it again).
TEST(HelperModes, LoginScreenWithoutAUsableRecordWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the agent starts only from root's files";
  fs::path root = make_temp_root();
  Paths at;
  at.root = root;
  at.self = helper_program();
  write_file(root / "etc/systemd/system/io.zavikworks.zavikterm.loginwindow.service", *agent_unit_text(at));
  write_file(root / "etc/zavikterm/loginwindow.env", "");
  write_file(root / "var/lib/zavikterm/prelogin.json",
             R"({"owner_uid":1000,"user_dir":"/home/x/d","name":"n","server":"https://s"})", 0600);
  const fs::path log = root / "agent.log";
  pid_t pid = start_helper(helper_program(), "loginwindow", {{"ZAVIKTERM_HELPER_ROOT", root.string()}}, log);
  ASSERT_GT(pid, 0);
  // However slowly it starts on a busy machine: said once, and still waiting a while after.
  const std::string said = " loginwindow: not set up (no prelogin.json): nothing to do\n";
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 600 && read_file(log).find(said) == std::string::npos && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!ended) std::this_thread::sleep_for(1s);
  EXPECT_TRUE(!ended && ::waitpid(pid, &status, WNOHANG) == 0) << "the agent ended";
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  std::string text = read_file(log);
  EXPECT_NE(text.find(said), std::string::npos) << text;
  EXPECT_EQ(text.find(said), text.rfind(said)) << text;
  fs::remove_all(root);
}

}  // namespace
}  // namespace zd::helper
