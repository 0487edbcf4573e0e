// Starting other programs: the system opener for files and links, and detached children.
#pragma once
#include <expected>
#include <string>
#include <vector>

namespace zd::platform {

// Starts argv[0] (looked up on PATH) without waiting; the child is reaped in the background.
// Fails with the system's error text when the program cannot be started.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// The system opener's command line for a path or link. With `as_text` the file is opened in the
// default text editor instead of being run or handed to its own application.
std::vector<std::string> system_open_argv(const std::string& target, bool as_text);

}  // namespace zd::platform
