#include "platform/linux/desktop_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace zd::platform {
namespace fs = std::filesystem;

std::optional<std::string> replace_file(const fs::path& target, std::string_view body) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return "could not create " + target.parent_path().string() + ": " + ec.message();
  std::random_device rd;
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "could not write " + target.string() + ": " + std::strerror(errno);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(tmp, target, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return "could not write " + target.string();
  }
  return std::nullopt;
}

bool valid_desktop_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return id.front() != '.';
}

}  // namespace zd::platform
