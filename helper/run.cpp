#include "helper/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "base/fsutil.h"

extern char** environ;

namespace zd::helper {

namespace {
constexpr auto WAIT_STEP = std::chrono::milliseconds{50};
}  // namespace

std::expected<int, std::string> run_program(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        ::kill(pid, SIGKILL);
        deadline.reset();  // and wait for it
      } else {
        std::this_thread::sleep_for(WAIT_STEP);
      }
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace zd::helper
