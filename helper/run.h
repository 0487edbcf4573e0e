// Running a system program and waiting for it.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zd::helper {

// Runs argv[0] (an absolute path) with argv, standard input, output and error on /dev/null, and
// waits. Answers the exit status (128 + the signal when killed), or the system's text when it
// could not be started. Past the deadline the program is killed.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv,
                                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace zd::helper
