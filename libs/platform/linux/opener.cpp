#include "platform/opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <cerrno>
#include <sys/wait.h>

#include <string_view>
#include <thread>

#include "base/fsutil.h"
#include "platform/system_unit.h"

extern char** environ;

namespace zd::platform {

namespace {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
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
  return pid;
}

// Never waited for by the caller; reaped here so it leaves no zombie.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  reap_later(*pid);
  return {};
}

std::expected<std::optional<int>, std::string> spawn_watched(const std::vector<std::string>& argv,
                                                            std::chrono::milliseconds wait) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  constexpr auto STEP = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int status = 0;
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? std::nullopt : std::optional<int>(WEXITSTATUS(status));
      return std::optional<int>(128 + WTERMSIG(status));
    }
    if (r < 0 && errno != EINTR) return std::nullopt;  // reaped elsewhere: nothing to say
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(STEP);
  }
  reap_later(*pid);
  return std::nullopt;
}

std::optional<bool> scheme_handled(std::string_view scheme) {
  auto r = run_capture({"xdg-mime", "query", "default", "x-scheme-handler/" + std::string(scheme)}, SCHEME_QUERY_WAIT);
  if (!r || r->status != 0) return std::nullopt;
  return r->out.find_first_not_of(" \t\r\n") != std::string::npos;
}

std::string opener_failure(std::string_view scheme, int status) {
  // xdg-open: 3, no program for it; 4, the program it found failed
  if (status == 3 || status == 4) {
    std::string out = "no program on this computer opens " + std::string(scheme) + ":// addresses";
    if (scheme == "vnc") out += ": install a VNC viewer";
    else if (scheme == "rdp") out += ": install a remote desktop client such as Remmina";
    else if (scheme == "http" || scheme == "https") out += ": install a web browser";
    return out;
  }
  return "the program that opens " + std::string(scheme) + ":// addresses failed (exit status " + std::to_string(status) + ")";
}

std::expected<void, std::string> open_watched(const std::vector<std::string>& argv, std::string_view scheme) {
  auto ended = spawn_watched(argv, OPENER_WATCH);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return std::unexpected(opener_failure(scheme, **ended));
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
