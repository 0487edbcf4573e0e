#include "helper/caller.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace zd::helper {
namespace fs = std::filesystem;

namespace {

std::string read_at(int dir, const char* name) {
  std::string text;
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Field 22 of a stat line, counted after the command name, which may hold spaces and parentheses.
std::optional<std::string> start_of(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    pos = stat.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return std::nullopt;
    auto end = stat.find_first_of(" \n", pos);
    if (field == 22) return stat.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end;
  }
  return std::nullopt;
}

// The effective user id, the second of the status file's "Uid:" line.
std::optional<uid_t> effective_uid(const std::string& status) {
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status.data() + at + 5;
  const char* end = status.data() + status.size();
  uid_t ids[2]{};
  for (uid_t& id : ids) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc{}) return std::nullopt;
    p = next;
  }
  return ids[1];
}

struct Seen {
  std::string start;
  uid_t uid = 0;
  struct stat exe {};
};

// All read through one handle of /proc/<pid>, which keeps naming the process it was opened for:
// once that one has ended nothing more is read through it, even when another has taken the id.
std::optional<Seen> see(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid);
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  Seen s;
  auto start = start_of(read_at(dir, "stat"));
  auto uid = effective_uid(read_at(dir, "status"));
  bool exe = ::fstatat(dir, "exe", &s.exe, 0) == 0;
  ::close(dir);
  if (!start || !uid || !exe) return std::nullopt;
  s.start = *start;
  s.uid = *uid;
  return s;
}

}  // namespace

std::expected<Caller, std::string> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
    return std::unexpected(std::string("who is asking is unknown"));
  return Caller{cred.uid, cred.gid, cred.pid, {}};
}

std::optional<Caller> running_program(Caller c, const fs::path& program) {
  struct stat want {};
  auto seen = see(c.pid);
  if (!seen || seen->uid != c.uid || ::stat(program.c_str(), &want) != 0) return std::nullopt;
  if (seen->exe.st_dev != want.st_dev || seen->exe.st_ino != want.st_ino) return std::nullopt;
  c.start = seen->start;
  return c;
}

bool still_running(const Caller& c) {
  auto seen = see(c.pid);
  return seen && !c.start.empty() && seen->start == c.start && seen->uid == c.uid;
}

}  // namespace zd::helper
