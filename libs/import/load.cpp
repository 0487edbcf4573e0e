#include "import/load.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/unicode.h"
#include "import/config_text.h"
#include "import/pattern.h"

namespace zd::import {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view INCLUDE_WORD = "include";

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// After leading white space: "include" in any letter case, then a space, tab, line feed, form
// feed or carriage return.
std::optional<std::string_view> include_arguments(std::string_view line) {
  line = trim_white_start(line);
  if (line.size() < INCLUDE_WORD.size() + 1) return std::nullopt;
  if (ascii_lower(line.substr(0, INCLUDE_WORD.size())) != INCLUDE_WORD) return std::nullopt;
  char sep = line[INCLUDE_WORD.size()];
  if (sep != ' ' && sep != '\t' && sep != '\n' && sep != '\f' && sep != '\r') return std::nullopt;
  return line.substr(INCLUDE_WORD.size());
}

struct LoadRun {
  fs::path home;
  int included = 0;
  std::vector<std::string> warnings;
  std::size_t lines = 0;  // lines of the combined text so far
  std::vector<IncludedLines> spans;
};

fs::path resolve(std::string_view word, const fs::path& home) {
  if (word.starts_with("~/")) return home / word.substr(2);
  if (word.starts_with('/')) return fs::path(word);
  return home / ".ssh" / word;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, int depth, LoadRun& run);

// Splices the Include files of `text` (read at `depth`) into the output.
std::string splice(std::string_view text, int depth, LoadRun& run) {
  std::string out;
  for (std::string_view line : split_lines(text)) {
    auto arguments = include_arguments(line);
    if (!arguments) {
      out.append(line);
      out.push_back('\n');
      ++run.lines;
      continue;
    }
    if (depth >= INCLUDE_DEPTH_MAX) {
      run.warnings.push_back("Include nesting deeper than 5 levels was ignored");
      continue;
    }
    for (const std::string& arg : split_args(*arguments)) {
      std::string_view word = arg;
      fs::path resolved = resolve(word, run.home);
      fs::path parent = resolved.parent_path();
      fs::path name = resolved.filename();
      if (parent.empty() || name.empty() || !unicode::valid_utf8(name.native())) continue;
      if (has_wildcard(parent.native())) {
        run.warnings.push_back("Include " + std::string(word) +
                               ": wildcards in directory names are not supported");
        continue;
      }
      for (const fs::path& path : expand(resolved)) {
        if (++run.included > INCLUDED_FILES_MAX) {
          // This file stops here; the files that include it carry on until their next Include.
          run.warnings.push_back("more than 100 included files; the rest were ignored");
          return out;
        }
        const std::size_t first = run.lines;
        auto included = read_file(path, depth + 1, run);
        if (!included) {
          run.warnings.push_back("could not read included file " + path.string());
        } else {
          out.append(*included);
          if (run.lines > first) run.spans.push_back({first, run.lines});
        }
      }
    }
  }
  return out;
}

std::expected<std::string, std::error_code> read_file(const fs::path& path, int depth, LoadRun& run) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  if (size > CONFIG_FILE_MAX_BYTES) {
    run.warnings.push_back(path.string() + " is larger than 1 MB and was skipped");
    return std::string();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  // At most one block past the limit: a file that grew after the size check is still bounded.
  while (bytes.size() <= CONFIG_FILE_MAX_BYTES) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      std::error_code err(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(err);
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (bytes.size() > CONFIG_FILE_MAX_BYTES) {
    run.warnings.push_back(path.string() + " is larger than 1 MB and was skipped");
    return std::string();
  }
  return splice(unicode::lossy(bytes), depth, run);
}

}  // namespace

std::vector<fs::path> expand(const fs::path& resolved) {
  const std::string name = resolved.filename().string();
  if (!has_wildcard(name)) return {resolved};
  const fs::path parent = resolved.parent_path();
  const HostPattern pattern(name);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (!unicode::valid_utf8(entry) || !pattern.matches(entry)) continue;
    std::error_code kind_ec;
    if (fs::is_regular_file(it->path(), kind_ec)) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back(parent / n);
  return out;
}

std::expected<Loaded, std::error_code> load_ssh_config(const fs::path& path, const fs::path& home) {
  LoadRun run{home, 0, {}, 0, {}};
  auto text = read_file(path, 0, run);
  if (!text) return std::unexpected(text.error());
  return Loaded{std::move(*text), std::move(run.warnings), std::move(run.spans)};
}

}  // namespace zd::import
