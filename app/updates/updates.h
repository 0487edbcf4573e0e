// The relaunch after exit, shared by start-up (the bundle rename) and the update install.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zd::updates {

// The running program's file name (the one inside the bundle's Contents/MacOS). Taken before an
// install replaces the bundle: the name of a deleted program carries " (deleted)".
std::string running_program_name();

// Starts a detached shell that waits for this process to end and then runs the bundle's program
// with `extra` as its arguments. Answers whether the shell was started.
bool relaunch_after_exit(const std::filesystem::path& app, const std::vector<std::string>& extra,
                         const std::string& program = running_program_name());
// The same without a shell: a child of this process of its own session waits for it to end and then
// starts the bundle's program. Answers whether the child was started.
bool restart_after_exit(const std::filesystem::path& app, const std::string& program = running_program_name());
// The shell script it runs: "$0" is the bundle, "$1" the program's file name, the rest the extra
// arguments.
std::string relaunch_script(pid_t pid);

// Runs `sh -c script args...` in a process group of its own with no standard streams, so it
// outlives this process; answers whether it started.
bool spawn_detached_shell(const std::string& script, const std::vector<std::string>& args);

}  // namespace zd::updates
