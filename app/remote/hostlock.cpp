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
// A pid file is a few digits; anything longer is not one.
constexpr std::size_t PID_FILE_MAX = 64;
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

std::optional<pid_t> live_other_pid(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[PID_FILE_MAX];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t pid = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  // EPERM: it exists but belongs to someone else, which still counts.
  if (::kill(pid, 0) == 0 || errno == EPERM) return pid;
  return std::nullopt;
}

bool HostLock::handoff_requested() const { return live_other_pid(folder_ / HANDOFF_NAME).has_value(); }

void HostLock::clear_handoff() const {
  std::error_code ec;
  std::filesystem::remove(folder_ / HANDOFF_NAME, ec);
}

}  // namespace zd::hostlock
