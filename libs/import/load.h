// Reading a client configuration file from disk with its Include files spliced in, within fixed
// bounds on size, nesting and the number of files.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "import/config_text.h"

namespace zd::import {

// A file larger than this is skipped with a warning, the top file included.
constexpr std::uintmax_t CONFIG_FILE_MAX_BYTES = 1'000'000;
// Include files nest at most this many levels below the top file.
constexpr int INCLUDE_DEPTH_MAX = 5;
// Included files read in one load, all levels together.
constexpr int INCLUDED_FILES_MAX = 100;

struct Loaded {
  std::string text;                   // the combined configuration, one line feed after each line
  std::vector<std::string> warnings;  // about the load as a whole, in the order they arose
  // Where each included file's lines are: an Include inside a Host or Match section brings its file
  // in for the hosts of that section only, as OpenSSH reads it (see `parse_ssh_config`).
  std::vector<IncludedLines> included;
};

// Reads `path` and its Include files; `home` resolves relative and "~/" Include paths. Fails only
// when the top file cannot be examined or read.
std::expected<Loaded, std::error_code> load_ssh_config(const std::filesystem::path& path,
                                                       const std::filesystem::path& home);

// The paths one resolved Include path stands for: the path itself when its file name has no "*"
// or "?", else the regular files of its folder whose names match, in byte order.
std::vector<std::filesystem::path> expand(const std::filesystem::path& resolved);

}  // namespace zd::import
