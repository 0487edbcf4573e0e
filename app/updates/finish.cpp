#include "app/updates/finish.h"

#include <unistd.h>

#include <vector>

#include "app/updates/updates.h"

namespace zd::updates {

namespace fs = std::filesystem;

std::string kick_step(const std::optional<std::string>& target) {
  if (!target || target->empty()) return {};
  for (char c : *target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return {};
  }
  return "/bin/launchctl kickstart -k " + *target + " >/dev/null 2>&1; ";
}

std::string swap_script(pid_t pid, std::string_view kick, std::string_view program_name) {
  std::string s = "i=0; while /bin/kill -0 " + std::to_string(pid) +
                  " 2>/dev/null; do i=$((i+1)); if [ $i -gt 1200 ]; then /bin/rm -rf \"$2\"; exit 1; fi; /bin/sleep 0.1; "
                  "done; if /bin/mv \"$0/Contents\" \"$2/previous-Contents\"; then /bin/mv \"$1\" \"$0/Contents\" || "
                  "/bin/mv \"$2/previous-Contents\" \"$0/Contents\"; fi; /usr/bin/touch \"$0\"; ";
  s += kick;
  s += "if [ -d \"$0/Contents\" ]; then /bin/rm -rf \"$2\"; fi; exec \"$0/Contents/MacOS/";
  s += program_name;
  s += "\"";
  return s;
}

std::string running_program_name() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).filename().string();
}

bool finish_after_exit(const fs::path& bundle, const Staged& staged, const std::optional<std::string>& target,
                       const std::string& program) {
  if (program.empty()) return false;
  return spawn_detached_shell(swap_script(getpid(), kick_step(target), program),
                              {bundle.string(), staged.contents.string(), staged.folder.string()});
}

std::optional<std::string> background_host_target() { return std::nullopt; }

}  // namespace zd::updates
