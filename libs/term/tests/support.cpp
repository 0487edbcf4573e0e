#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zd_paths.h"

extern char** environ;

namespace zd::term::test {

OnData Recorder::on_data() {
  return [s = s_](Bytes b) {
    std::lock_guard lock(s->mu);
    s->text.append(b.begin(), b.end());
    s->events += 'd';
    s->cv.notify_all();
  };
}

OnExit Recorder::on_exit() {
  return [s = s_] {
    std::lock_guard lock(s->mu);
    ++s->exits;
    s->events += 'x';
    s->cv.notify_all();
  };
}

std::string Recorder::text() const {
  std::lock_guard lock(s_->mu);
  return s_->text;
}
int Recorder::exits() const {
  std::lock_guard lock(s_->mu);
  return s_->exits;
}
std::string Recorder::events() const {
  std::lock_guard lock(s_->mu);
  return s_->events;
}
bool Recorder::wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->text.find(needle) != std::string::npos; });
}
bool Recorder::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->exits > 0; });
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Process::Process(std::vector<std::string> argv, Options opts) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (opts.pipe_stdin) {
    if (::pipe2(in, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  }
  if (opts.pipe_stdout) {
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  if (opts.quiet_stderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (opts.pipe_stdin) {
    ::close(in[0]);
    in_ = in[1];
  }
  if (opts.pipe_stdout) {
    ::close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] {
      std::string partial;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
    });
  }
}

Process::~Process() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGTERM);
    if (wait(5s) == -1 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void Process::send_line(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Process::wait_for_line(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout, std::string* found) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (pred(l)) {
        if (found) *found = l;
        return true;
      }
    return false;
  });
}

void Process::kill(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  int status = 0;
  bool done = wait_until(
      [&] {
        if (reaped_) return true;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      timeout);
  return done ? status : -1;
}

bool Process::running() { return pid_ > 0 && !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zd-term-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

static std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path)) ++n;
  return n;
}
std::size_t open_fds() { return count_dir("/proc/self/fd"); }
std::size_t threads() { return count_dir("/proc/self/task"); }
std::size_t reader_threads() {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    if (read_file(e.path() / "comm").ends_with("reader\n")) ++n;
  return n;
}

// Field 3 (state) and 4 (parent) of /proc/<pid>/stat, after the parenthesised command name.
static bool stat_of(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return false;
  auto close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(s.substr(close + 2));
  rest >> state >> parent;
  return true;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  pid_t me = ::getpid();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    pid_t pid = std::stoi(name);
    if (stat_of(pid, state, parent) && parent == me && state == 'Z') out.push_back(pid);
  }
  return out;
}

bool process_gone(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return !stat_of(pid, state, parent) || state == 'Z' || state == 'X';
}

void write_file(const std::filesystem::path& p, const std::string& text, int mode) {
  {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) {
  return std::string(ZD_SOURCE_DIR) + "/libs/term/tests/" + name;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace zd::term::test
