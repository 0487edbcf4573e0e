// A system service the application ships as a systemd unit file and registers, with an
// administrator's consent, through pkexec (polkit asks for the password). The counterpart of a
// daemon registered with the system's service manager.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

struct SystemUnit {
  std::string name;                 // e.g. "io.zavikworks.zavikterm.daemon.service"
  std::filesystem::path file;       // the unit file inside the application
};

// -1 not available (no systemctl), 0 not registered, 1 enabled, 3 the unit file is missing.
// There is no "waiting for approval": pkexec asks while registering.
std::int64_t unit_status(const SystemUnit& u);
// Whether root may run what the unit names; its failure text is the refusal.
using RootMayRun = std::function<std::expected<void, std::string>()>;
// Registers (enable and start) or unregisters (stop and disable) the unit as root through pkexec,
// then reads the status again. Registering asks `root_may_run` immediately before pkexec, whatever
// the status said. When the unit is still not where it should be, fails with `what`,
// " (status <n>)", and pkexec's own status when it failed (126: the password prompt was dismissed).
std::expected<void, std::string> set_unit(const SystemUnit& u, bool on, std::string_view what,
                                          const RootMayRun& root_may_run);

// The program's output (standard output only) and exit status; the system's text when it cannot start.
// A program named without a folder is looked up on PATH. With `limit`, one still running (or whose
// output is still open) then is killed and that is the failure.
struct Ran {
  int status = -1;
  std::string out;
};
std::expected<Ran, std::string> run_capture(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace zd::platform
