// The step after exit: a detached shell waits for this process to end, swaps the bundle's Contents
// for the staged ones (putting the old ones back when that fails) and starts the bundle again.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/stage.h"
#include "app/updates/updates.h"

namespace zd::updates {

// The step that wakes the background host from the new program: it ends the host named by the pid
// file "$3" (only a live process started with --background-host, waited for up to 10 s) and starts
// "$0/Contents/MacOS/$4 --background-host" detached, "$4" being the program's file name. Empty when
// `wake` is false or the name is. Paths and the name reach the shell only as arguments, never as
// script text.
std::string kick_step(bool wake, std::string_view program_name);

// The script: "$0" is the bundle, "$1" the staged Contents, "$2" the staging folder, "$3" the
// background host's pid file (empty when it is not woken), "$4" the program's file name. The staging
// folder (holding the old Contents after the swap) is removed only when the bundle has a Contents
// afterwards, so a swap whose moves all failed leaves the old Contents in it.
std::string swap_script(pid_t pid, std::string_view kick);

// Starts the script in a process group of its own with no standard streams; answers whether it
// started. The script starts `program` of the bundle's new Contents, and with `host_pid_file`
// restarts the background host from it too.
bool finish_after_exit(const std::filesystem::path& bundle, const Staged& staged,
                       const std::optional<std::filesystem::path>& host_pid_file,
                       const std::string& program = running_program_name());

// After the fallback install replaced the bundle in place: the kick step alone, started now.
bool wake_background_host(const std::filesystem::path& bundle, const std::filesystem::path& host_pid_file,
                          const std::string& program = running_program_name());

}  // namespace zd::updates
