#include "app/updates/finish.h"

#include <unistd.h>

#include <vector>

#include "app/updates/updates.h"

namespace zd::updates {

namespace fs = std::filesystem;

// Checks, 0.1 s apart, that the old background host gets to end before it is killed.
constexpr int HOST_EXIT_STEPS = 100;

std::string kick_step(bool wake, std::string_view program_name) {
  if (!wake || program_name.empty()) return {};
  std::string s =
      "p=; read -r p 2>/dev/null < \"$3\"; case \"$p\" in ''|*[!0-9]*) ;; *) "
      "if /usr/bin/tr '\\0' '\\n' < \"/proc/$p/cmdline\" 2>/dev/null | /bin/grep -qx -- --background-host; "
      "then "
      "kill -TERM \"$p\" 2>/dev/null; j=0; while kill -0 \"$p\" 2>/dev/null && [ $j -lt " +
      std::to_string(HOST_EXIT_STEPS) +
      " ]; do j=$((j+1)); /bin/sleep 0.1; done; kill -KILL \"$p\" 2>/dev/null; fi;; esac; "
      "\"$0/Contents/MacOS/$4\" --background-host </dev/null >/dev/null 2>&1 & ";
  return s;
}

std::string swap_script(pid_t pid, std::string_view kick) {
  std::string s =
      "i=0; while /bin/kill -0 " + std::to_string(pid) +
      " 2>/dev/null; do i=$((i+1)); if [ $i -gt 1200 ]; then /bin/rm -rf \"$2\"; exit 1; fi; /bin/sleep 0.1; "
      "done; if /bin/mv \"$0/Contents\" \"$2/previous-Contents\"; then /bin/mv \"$1\" \"$0/Contents\" || "
      "/bin/mv \"$2/previous-Contents\" \"$0/Contents\"; fi; /usr/bin/touch \"$0\"; ";
  s += kick;
  s += "if [ -d \"$0/Contents\" ]; then /bin/rm -rf \"$2\"; fi; exec \"$0/Contents/MacOS/$4\"";
  return s;
}

bool finish_after_exit(const fs::path& bundle, const Staged& staged,
                       const std::optional<fs::path>& host_pid_file, const std::string& program) {
  if (program.empty()) return false;
  return spawn_detached_shell(swap_script(getpid(), kick_step(host_pid_file.has_value(), program)),
                              {bundle.string(), staged.contents.string(), staged.folder.string(),
                               host_pid_file ? host_pid_file->string() : std::string(), program});
}

bool wake_background_host(const fs::path& bundle, const fs::path& host_pid_file, const std::string& program) {
  std::string kick = kick_step(true, program);
  if (kick.empty()) return false;
  return spawn_detached_shell(kick, {bundle.string(), "", "", host_pid_file.string(), program});
}

}  // namespace zd::updates
