#include "helper/caller.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>


namespace zd::helper {
namespace fs = std::filesystem;

std::expected<Caller, std::string> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0)
    return std::unexpected(std::string("who is asking is unknown"));
  return Caller{cred.uid, cred.gid, cred.pid};
}

bool runs_program(pid_t pid, const fs::path& program) {
  struct stat peer {}, want {};
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(exe.c_str(), &peer) != 0 || ::stat(program.c_str(), &want) != 0) return false;
  return peer.st_dev == want.st_dev && peer.st_ino == want.st_ino;
}

}  // namespace zd::helper
