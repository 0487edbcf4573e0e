#include "app/remote/hostlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <string>

namespace zd::hostlock {
namespace {
constexpr const char* LOCK_NAME = "remote-host.lock";
constexpr const char* HANDOFF_NAME = "remote-host.handoff";
// The file only names the lock; a pid file of a few digits is all a reader needs to look at.
constexpr std::size_t HANDOFF_MAX = 64;
}  // namespace

HostLock::~HostLock() { release(); }

bool HostLock::try_take() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return true;
  // 0666 before the umask: both processes of the user open it, and it is never written.
  int fd = ::open((folder_ / LOCK_NAME).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool HostLock::held() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void HostLock::release() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::error_code HostLock::request_handoff() const {
  std::string pid = std::to_string(::getpid());
  int fd = ::open((folder_ / HANDOFF_NAME).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) ec = {errno ? errno : EIO, std::generic_category()};
  ::close(fd);
  return ec;
}

bool HostLock::handoff_requested() const {
  int fd = ::open((folder_ / HANDOFF_NAME).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[HANDOFF_MAX];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t pid = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (err != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (pid <= 0 || pid == ::getpid()) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

void HostLock::clear_handoff() const {
  std::error_code ec;
  std::filesystem::remove(folder_ / HANDOFF_NAME, ec);
}

}  // namespace zd::hostlock
