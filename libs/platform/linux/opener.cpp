#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "base/fsutil.h"

extern char** environ;

namespace zd::platform {

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error_text(EINVAL));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  // Never waited for by the caller; reaped here so it leaves no zombie.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::vector<std::string> system_open_argv(const std::string& target, bool as_text) {
  if (!as_text) return {"xdg-open", target};
  // The desktop's default text editor, found through the MIME database; the path travels as a
  // positional argument, never inside the script text.
  return {"/bin/sh", "-c",
          "app=$(xdg-mime query default text/plain) && [ -n \"$app\" ] && exec gtk-launch \"$app\" \"$1\"",
          "sh", target};
}

}  // namespace zd::platform
