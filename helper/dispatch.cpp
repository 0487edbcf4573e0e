#include "helper/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string_view>
#include <thread>

#include "helper/agent.h"
#include "helper/agent_unit.h"
#include "helper/caller.h"
#include "helper/daemon.h"
#include "helper/paths.h"
#include "helper/permissions.h"
#include "helper/record.h"
#include "helper/service.h"

namespace zd::helper {
namespace {

constexpr std::string_view USAGE =
    "Zavik Deck Helper: started by Zavik Deck and systemd, not by hand (daemon | loginwindow | "
    "request-permissions | permissions <file>)\n";
// Without a record the agent has nothing to do until systemd starts it again after a change.
constexpr auto IDLE_STEP = std::chrono::seconds{3600};

int permissions(int argc, char** argv) {
  std::string report = permissions_json(read_permissions());
  if (argc < 3) {
    report += '\n';
    (void)!::write(1, report.data(), report.size());
    return 0;
  }
  // Run as the user, into the file the application named; a failure is only a missing report.
  int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, report.data(), report.size());
    ::close(fd);
  }
  return 0;
}

rt::Task<void> agent_main(Paths p, std::shared_ptr<const PreLogin> record, std::promise<int> ended) {
  ended.set_value(co_await run_agent(std::move(p), std::move(record)));
}

int loginwindow() {
  Paths p = installed_paths();
  if (auto safe = daemon::unit_installed_safely(p.agent_unit(), agent_unit_text(p), {p.self, p.agent_env()}); !safe) {
    log_line(safe.error());
    return NOT_INSTALLED_SAFELY_EXIT;
  }
  auto record = load_prelogin(p.record());
  if (!record) {
    log_line("not set up (no prelogin.json): nothing to do");
    for (;;) std::this_thread::sleep_for(IDLE_STEP);
  }
  std::promise<int> ended;
  auto result = ended.get_future();
  rt::spawn(agent_main(std::move(p), std::make_shared<const PreLogin>(std::move(*record)), std::move(ended)),
            "login-screen agent");
  return result.get();
}

}  // namespace

int dispatch(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "daemon") return run_daemon(installed_paths());
  if (mode == "loginwindow") return loginwindow();
  // X11 has no per-program permission to ask for: whoever may open the display has both.
  if (mode == "request-permissions") return 0;
  if (mode == "permissions") return permissions(argc, argv);
  (void)!::write(2, USAGE.data(), USAGE.size());
  return 2;
}

}  // namespace zd::helper
