#include "helper/caller.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/fsutil.h"

namespace zd::helper {
namespace fs = std::filesystem;

std::expected<Caller, std::string> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
    return std::unexpected(std::string("who is asking is unknown"));
  return Caller{cred.uid, cred.gid, cred.pid};
}

std::expected<void, std::string> app_program_is_safe(const fs::path& program) {
  const std::string unsafe =
      "Zavik Deck is not installed safely: its program and the folders above it must belong to root and be "
      "writable by nobody else";
  if (!program.is_absolute()) return std::unexpected(unsafe);
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(unsafe);
  for (fs::path dir = program.parent_path();; dir = dir.parent_path()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return std::unexpected(unsafe);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return std::unexpected(unsafe);
    if (dir == dir.root_path()) break;
  }
  return {};
}

bool runs_program(pid_t pid, const fs::path& program) {
  struct stat peer {}, want {};
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &peer) != 0 || ::stat(program.c_str(), &want) != 0) return false;
  return peer.st_dev == want.st_dev && peer.st_ino == want.st_ino;
}

}  // namespace zd::helper
