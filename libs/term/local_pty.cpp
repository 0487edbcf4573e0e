#include "term/local_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include "base/unicode.h"
#include "term/fd.h"

extern char** environ;

namespace zd::term {

namespace {

// One read hands at most this much to OnData.
constexpr std::size_t READ_CHUNK_BYTES = 16'384;
// A killed child first gets a hang-up (shells save their history and hang up their jobs); one that
// is still there after this long is killed outright.
constexpr auto KILL_GRACE = std::chrono::milliseconds{1500};

}  // namespace

namespace detail {

struct PtyShared {
  Fd master;   // non-blocking; reads, writes and window sizes all go through it
  Fd kill_fd;  // eventfd, readable once kill() ran; wakes the reader and blocked writers
  Fd pidfd;    // the child, immune to pid reuse
  std::atomic<bool> killed{false};
  std::atomic<bool> ended{false};  // the reader saw the child side go away
  std::mutex write_mu;
};

}  // namespace detail

namespace {

using detail::PtyShared;

TermError pty_sys_error() { return TermError::pty(last_sys_text()); }

// Writers and the reader sleep on the master and the kill eventfd together.
struct Wait {
  bool master_ready = false;
  bool hung_up = false;
  bool killed = false;
};
Wait wait_master(const PtyShared& s, short events, int timeout_ms) {
  pollfd p[2] = {{s.master.get(), events, 0}, {s.kill_fd.get(), POLLIN, 0}};
  Wait w;
  if (::poll(p, 2, timeout_ms) <= 0) return w;
  w.killed = (p[1].revents & POLLIN) != 0;
  w.master_ready = (p[0].revents & events) != 0;
  w.hung_up = (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  return w;
}

void send_signal(const PtyShared& s, int sig) { ::pidfd_send_signal(s.pidfd.get(), sig, nullptr, 0); }

// Waits for the child to end and collects it, so no zombie is left. Without a kill the child side
// has closed and the child is normally on its way out; a kill starts the hang-up grace period.
void reap(PtyShared& s) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    bool killed = s.killed.load();
    int timeout_ms = -1;
    if (killed) {
      auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + KILL_GRACE;
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count()));
    }
    pollfd p[2] = {{s.pidfd.get(), POLLIN, 0}, {s.kill_fd.get(), POLLIN, 0}};
    int r = ::poll(p, killed ? 1 : 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 && killed) send_signal(s, SIGKILL);
    if (r < 0 || r == 0 || (p[0].revents & POLLIN)) break;
  }
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s.pidfd.get()), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
}

void reader_main(std::shared_ptr<PtyShared> s, OnData on_data, OnExit on_exit) {
  name_this_thread("pty reader");
  std::vector<std::uint8_t> buf(READ_CHUNK_BYTES);
  for (;;) {
    Wait w = wait_master(*s, POLLIN, -1);
    if (w.killed) break;
    if (!w.master_ready && !w.hung_up) continue;
    ssize_t n = ::read(s->master.get(), buf.data(), buf.size());
    if (n > 0) {
      on_data(Bytes(buf.begin(), buf.begin() + n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // 0 or EIO: every holder of the child side is gone
  }
  s->ended = true;
  on_exit();
  reap(*s);
}

bool valid_env_name(const std::string& name) { return !name.empty() && name.find('=') == std::string::npos; }

// The child's environment: ours, then the defaults we lack, then the three terminal variables.
std::vector<std::string> child_environment(const SpawnSpec& spec) {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&vars](const std::string& name, const std::string& value) {
    for (auto& [n, v] : vars)
      if (n == name) {
        v = value;
        return;
      }
    vars.emplace_back(name, value);
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  std::vector<std::string> own;
  for (auto& [n, v] : vars) own.push_back(n);
  for (const auto& [name, value] : spec.env) {
    if (!valid_env_name(name)) continue;
    if (std::find(own.begin(), own.end(), name) == own.end()) set(name, value);
  }
  set("TERM", "xterm-256color");
  set("COLORTERM", "truecolor");
  set("TERM_PROGRAM", "Zavik Deck");
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [n, v] : vars) out.push_back(n + "=" + v);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts `argv` as a session leader whose controlling terminal and standard streams are the
// secondary side at `secondary`; our other descriptors stay behind.
int start_child(const std::string& secondary, const std::optional<std::string>& cwd,
                std::vector<std::string> argv, std::vector<std::string> envv, pid_t& pid) {
  SpawnAttrs a;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The child starts with default signal actions (we may ignore SIGPIPE) and nothing blocked.
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (cwd) posix_spawn_file_actions_addchdir_np(&a.actions, cwd->c_str());
  // The first terminal a new session leader opens becomes its controlling terminal.
  posix_spawn_file_actions_addopen(&a.actions, 0, secondary.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&a.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&a.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&a.actions, 3);
  auto cargv = c_strings(argv);
  auto cenv = c_strings(envv);
  return posix_spawnp(&pid, cargv[0], &a.actions, &a.attr, cargv.data(), cenv.data());
}

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

std::string login_shell() {
  if (const char* sh = std::getenv("SHELL"); sh && *sh && unicode::valid_utf8(sh)) return sh;
  for (const char* candidate : {"/bin/zsh", "/bin/bash"})
    if (executable(candidate)) return candidate;
  return "/bin/sh";
}

TermResult<std::shared_ptr<LocalPty>> LocalPty::spawn(const SpawnSpec& spec, OnData on_data, OnExit on_exit) {
  auto s = std::make_shared<PtyShared>();
  s->master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!s->master) return std::unexpected(pty_sys_error());
  char name[128];
  if (::grantpt(s->master.get()) != 0 || ::unlockpt(s->master.get()) != 0 ||
      ::ptsname_r(s->master.get(), name, sizeof name) != 0)
    return std::unexpected(pty_sys_error());
  winsize ws{spec.rows, spec.cols, 0, 0};
  if (::ioctl(s->master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(pty_sys_error());
  int fl = ::fcntl(s->master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(s->master.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return std::unexpected(pty_sys_error());
  s->kill_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->kill_fd) return std::unexpected(pty_sys_error());

  std::vector<std::string> argv;
  if (spec.program) {
    argv.push_back(*spec.program);
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  } else {
    argv = {login_shell(), "-l"};
  }
  std::optional<std::string> cwd = spec.cwd;
  if (!cwd)
    if (const char* home = std::getenv("HOME")) cwd = home;

  pid_t pid = -1;
  if (int err = start_child(name, cwd, std::move(argv), child_environment(spec), pid); err != 0)
    return std::unexpected(TermError::pty(sys_text(err)));
  s->pidfd = Fd(::pidfd_open(pid, 0));
  if (!s->pidfd) {
    auto err = pty_sys_error();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(err);
  }
  if (auto err = start_detached(reader_main, s, std::move(on_data), std::move(on_exit))) {
    send_signal(*s, SIGKILL);
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s->pidfd.get()), &info, WEXITED);
    return std::unexpected(TermError::pty(*err));
  }
  return std::shared_ptr<LocalPty>(new LocalPty(std::move(s)));
}

LocalPty::~LocalPty() { kill(); }

TermResult<> LocalPty::write(ByteView data) {
  PtyShared& s = *shared_;
  std::lock_guard lock(s.write_mu);
  // After the end a pseudo-terminal swallows input until its buffer fills, then blocks for good.
  if (s.killed || s.ended) return std::unexpected(TermError::pty(sys_text(EIO)));
  int err = write_all(s.master.get(), data, [&s] {
    Wait w = wait_master(s, POLLOUT, -1);
    return w.killed || w.hung_up || s.ended ? EIO : 0;
  });
  if (err != 0) return std::unexpected(TermError::pty(sys_text(err)));
  return {};
}

TermResult<> LocalPty::resize(std::uint16_t cols, std::uint16_t rows) {
  winsize ws{rows, cols, 0, 0};
  if (::ioctl(shared_->master.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(pty_sys_error());
  return {};
}

void LocalPty::kill() {
  PtyShared& s = *shared_;
  if (s.killed.exchange(true)) return;
  std::uint64_t one = 1;
  (void)!::write(s.kill_fd.get(), &one, sizeof one);
  send_signal(s, SIGHUP);
  send_signal(s, SIGCONT);  // a stopped child must run to see the hang-up
}

}  // namespace zd::term
