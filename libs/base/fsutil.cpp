#include "base/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zd {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, ByteView data,
                                                   const std::filesystem::path& tmp_in) {
  std::filesystem::path tmp = tmp_in.empty() ? std::filesystem::path(target.string() + ".tmp") : tmp_in;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  // A pre-existing temporary file keeps its old mode through O_CREAT; force it.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(os_error_text(e));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(os_error_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(e));
  }
  return {};
}

}  // namespace zd
