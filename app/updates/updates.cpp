#include "app/updates/updates.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace zd::updates {

namespace fs = std::filesystem;

std::string relaunch_script(pid_t pid) {
  return "p=$1; shift; while /bin/kill -0 " + std::to_string(pid) +
         " 2>/dev/null; do /bin/sleep 0.1; done; exec \"$0/Contents/MacOS/$p\" \"$@\"";
}

bool spawn_detached_shell(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/bin/sh", "-c", script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = 0;
  int rc = posix_spawn(&child, "/bin/sh", &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

std::string running_program_name() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).filename().string();
}

bool relaunch_after_exit(const fs::path& app, const std::vector<std::string>& extra, const std::string& program) {
  if (program.empty()) return false;
  std::vector<std::string> args = {app.string(), program};
  args.insert(args.end(), extra.begin(), extra.end());
  return spawn_detached_shell(relaunch_script(getpid()), args);
}

bool restart_after_exit(const fs::path& app, const std::string& program) {
  if (program.empty()) return false;
  // Everything the child uses is made before the fork: after it only async-signal-safe calls run.
  std::string exe = (app / "Contents" / "MacOS" / program).string();
  char* argv[] = {exe.data(), nullptr};
  const pid_t parent = getpid();
  const timespec step{0, 100'000'000};
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();  // the quit of this process's group does not reach it
    int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    while (::kill(parent, 0) == 0) nanosleep(&step, nullptr);
    execve(exe.c_str(), argv, environ);
    _exit(127);
  }
  // Not waited for: it lives on after this process, and init reaps it then.
  return true;
}

}  // namespace zd::updates
