#include "platform/owner_auth.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace zd::platform {

namespace {

// The program asked: pkcheck from PATH. Test builds take a stand-in that answers with pkcheck's exit
// codes, since no polkit agent runs under a headless display; said aloud, as it replaces the check.
std::string pkcheck_program() {
#ifdef ZD_TEST_HOOKS
  if (const char* forced = std::getenv("ZAVIKTERM_TEST_PKCHECK"); forced && *forced) {
    static std::once_flag said;
    std::call_once(said, [] { std::fprintf(stderr, "owner check: test build: ZAVIKTERM_TEST_PKCHECK replaces pkcheck\n"); });
    return forced;
  }
#endif
  return "pkcheck";
}

// pkcheck's exit status, or -1 when it could not be started.
int run_pkcheck(const std::string& action, bool interactive) {
  std::string pid = std::to_string(getpid());
  std::string program = pkcheck_program();
  std::vector<std::string> args = {program, "--action-id", action, "--process", pid};
  if (interactive) args.emplace_back("--allow-user-interaction");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int rc = posix_spawnp(&child, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Polkit final : public OwnerAuth {
 public:
  explicit Polkit(std::string action) : action_(std::move(action)) {}

  // Agents belong to graphical sessions; without one, or without a polkit daemon that answers,
  // nobody could be asked.
  bool available() override {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) return false;
    int rc = run_pkcheck(action_, false);
    return rc == 0 || rc == 1 || rc == 2;
  }

  Answer authenticate(std::string_view) override {
    // polkit shows the action's own message; the reason has no place in its dialog.
    switch (run_pkcheck(action_, true)) {
      case 0: return {Outcome::Granted, {}};
      case 3: return {Outcome::Cancelled, {}};
      case 2: return {Outcome::Failed, "no authentication agent is running"};
      case -1: return {Outcome::Failed, "the polkit check could not be started"};
      default: return {Outcome::Failed, "authentication failed"};
    }
  }

 private:
  std::string action_;
};

}  // namespace

std::shared_ptr<OwnerAuth> polkit_owner_auth(std::string action) { return std::make_shared<Polkit>(std::move(action)); }

}  // namespace zd::platform
