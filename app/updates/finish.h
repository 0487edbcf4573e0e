// The step after exit: a detached shell waits for this process to end, swaps the bundle's Contents
// for the staged ones (putting the old ones back when that fails) and starts the bundle again.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/stage.h"

namespace zd::updates {

// "/bin/launchctl kickstart -k <target> >/dev/null 2>&1; " for a target of letters, digits and
// "/._-" only; empty otherwise.
std::string kick_step(const std::optional<std::string>& target);

// The script: "$0" is the bundle, "$1" the staged Contents, "$2" the staging folder. The staging
// folder (holding the old Contents after the swap) is removed only when the bundle has a Contents
// afterwards, so a swap whose moves all failed leaves the old Contents in it.
std::string swap_script(pid_t pid, std::string_view kick, std::string_view program_name);

// The running program's file name (the one inside the bundle's Contents/MacOS).
std::string running_program_name();

// Starts the script in a process group of its own with no standard streams; answers whether it
// started. The script starts `program` of the bundle's new Contents.
bool finish_after_exit(const std::filesystem::path& bundle, const Staged& staged, const std::optional<std::string>& target,
                       const std::string& program = running_program_name());

// The background host's launchd target when its agent is enabled. Always none for now: the
// background host does not exist yet, so there is nothing to wake after an update.
std::optional<std::string> background_host_target();

}  // namespace zd::updates
