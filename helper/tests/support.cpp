#include "support.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "base/fsutil.h"

extern char** environ;

namespace zd::helper::testing {
namespace fs = std::filesystem;

TestUser ensure_user(const std::string& name) {
  int lock = ::open("/tmp/zdh-useradd.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  if (!::getpwnam(name.c_str())) {
    auto r = run({"/usr/sbin/useradd", "-m", "-U", "-s", "/usr/sbin/nologin", name}, "");
    if (r.status != 0) throw std::runtime_error("useradd " + name + " failed");
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) throw std::runtime_error("no user " + name);
  return {name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

Output run(const std::vector<std::string>& argv, const std::string& input, bool keep_open,
           const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (!keep_open) ::close(in[1]);
  Output o;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<std::size_t>(n));
  if (keep_open) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return o;
}

fs::path make_root_only_dir() {
  // Under /var/lib: root's on every Debian system, on the root file system, never mounted nosuid.
  const fs::path base = "/var/lib/zavikdeck-tests";
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + base.string());
  std::string tmpl = (base / "XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp under " + base.string());
  ::chmod(tmpl.c_str(), 0755);
  // The same check the daemon makes, on a file that is surely root's, so a base folder that is not
  // fails here and not in the middle of a test.
  write_file(fs::path(tmpl) / ".probe", "", 0644);
  const bool ok = root_only(fs::path(tmpl) / ".probe");
  fs::remove(fs::path(tmpl) / ".probe");
  if (!ok) {
    fs::remove_all(tmpl);
    throw std::runtime_error(base.string() + " or a folder above it is not root's alone");
  }
  return tmpl;
}

namespace {

struct Copies {
  std::mutex m;
  std::map<fs::path, fs::path> made;
  std::vector<fs::path> dirs;
  pid_t owner = ::getpid();
  void remove() {
    // A child that never exec'd must not take its parent's copies along.
    if (::getpid() != owner) return;
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(d, ec);
    dirs.clear();
  }
  ~Copies() { remove(); }
};

Copies& copies() {
  static Copies c;
  return c;
}

}  // namespace

const fs::path& root_only_copy(const fs::path& program) {
  auto& c = copies();
  std::lock_guard lock(c.m);
  auto it = c.made.find(program);
  if (it != c.made.end()) return it->second;
  fs::path dir = make_root_only_dir();
  c.dirs.push_back(dir);
  fs::path to = dir / program.filename();
  fs::copy_file(program, to);
  ::chmod(to.c_str(), 0755);
  return c.made.emplace(program, to).first->second;
}

void rerun_from_root_only_copy() {
  if (::geteuid() != 0) return;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || root_only(self)) return;
  std::string cmdline = read_file("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < cmdline.size();) {
    auto end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  const fs::path copy = root_only_copy(self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Ends with this process, so a test timed out here does not leave the run going.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::execv(copy.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  copies().remove();
  std::fflush(nullptr);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text, int mode) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

}  // namespace zd::helper::testing
