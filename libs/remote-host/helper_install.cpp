#include "remote-host/helper_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "daemon_unit_template.h"
#include "remote-host/daemon.h"

namespace zd::daemon {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELPER_MARK = "@helper@";

std::unexpected<std::string> unsafe() { return std::unexpected(std::string(NOT_INSTALLED_SAFELY)); }

// Whether the file holds exactly `text`, read through one descriptor that is not a link; reading
// stops one block past `text`, however large the file.
bool holds(const fs::path& file, std::string_view text) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::string got;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[4096];
  while (ok && got.size() <= text.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got == text;
}

}  // namespace

std::expected<std::string, std::string> unit_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(std::string("the helper's path cannot be written into a unit"));
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

std::expected<std::string, std::string> daemon_unit_text(const fs::path& helper) {
  auto word = unit_word(helper.string());
  if (!word) return word;
  std::string text(DAEMON_UNIT_TEMPLATE);
  auto at = text.find(HELPER_MARK);
  // The template quotes the mark itself.
  if (at != std::string::npos) text.replace(at, HELPER_MARK.size(), word->substr(1, word->size() - 2));
  return text;
}

std::expected<void, std::string> installed_safely(std::initializer_list<fs::path> files) {
  for (const auto& f : files)
    if (!root_only(f)) return unsafe();
  return {};
}

std::expected<void, std::string> unit_installed_safely(const fs::path& unit,
                                                       const std::expected<std::string, std::string>& text,
                                                       std::initializer_list<fs::path> files) {
  // Once the unit and every folder above it are root's alone, what is read now is what systemd reads.
  if (!text || !root_only(unit) || !holds(unit, *text)) return unsafe();
  return installed_safely(files);
}

}  // namespace zd::daemon
