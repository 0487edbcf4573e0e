#include "platform/system_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fsutil.h"
#include "base/unicode.h"

extern char** environ;

namespace zd::platform {
namespace fs = std::filesystem;

namespace {

// What systemctl says is small; anything past this is not its answer.
constexpr std::size_t OUTPUT_LIMIT_BYTES = 65'536;

std::string program(const char* test_env, const char* installed) {
#ifdef ZD_TEST_HOOKS
  if (const char* v = std::getenv(test_env); v && *v) return v;
#else
  (void)test_env;
#endif
  return installed;
}
std::string systemctl() { return program("ZAVIKTERM_SYSTEMCTL", "/bin/systemctl"); }
std::string pkexec() { return program("ZAVIKTERM_PKEXEC", "/usr/bin/pkexec"); }

}  // namespace

std::expected<Ran, std::string> run_capture(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::milliseconds> limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(os_error_text(rc));
  }
  Ran r;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  bool timed_out = false;
  for (;;) {
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{out[0], POLLIN, 0};
      int p = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
      if (p < 0 && errno == EINTR) continue;
      if (p == 0) {
        timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (r.out.size() < OUTPUT_LIMIT_BYTES) r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // A program can close its output and go on running: the bound holds for its end too.
  while (limit && !timed_out) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!limit || timed_out)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (timed_out) return std::unexpected(std::string("it did not end in time"));
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::int64_t unit_status(const SystemUnit& u) {
  auto r = run_capture({systemctl(), "is-enabled", u.name});
  if (!r) return -1;
  std::string_view state = unicode::trim(r->out);
  if (state == "enabled" || state == "enabled-runtime") return 1;
  std::error_code ec;
  if (!fs::is_regular_file(u.file, ec)) return 3;
  return 0;
}

std::expected<void, std::string> set_unit(const SystemUnit& u, bool on, std::string_view what,
                                          const RootMayRun& root_may_run) {
  std::int64_t before = unit_status(u);
  if ((before == 1) == on) return {};
  std::vector<std::string> argv = {pkexec(), systemctl()};
  if (on) {
    for (const char* a : {"enable", "--now"}) argv.emplace_back(a);
    argv.push_back(u.file.string());
  } else {
    for (const char* a : {"disable", "--now"}) argv.emplace_back(a);
    argv.push_back(u.name);
  }
  // Nothing between this check and the call that has root read the unit.
  if (on) {
    if (auto may = root_may_run(); !may) return may;
  }
  auto ran = run_capture(argv);
  std::int64_t after = unit_status(u);
  if ((after == 1) == on) return {};
  std::string text = std::string(what) + " (status " + std::to_string(after) + ")";
  if (!ran) text += ": " + ran.error();
  else if (ran->status != 0) text += ": pkexec ended with status " + std::to_string(ran->status);
  return std::unexpected(text);
}

}  // namespace zd::platform
