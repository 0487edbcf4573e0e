// Who is on the other end of the helper socket: the kernel's credentials of the peer, and whether
// the program it runs is the installed application.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace zd::helper {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// SO_PEERCRED of a connected Unix socket: the credentials the peer had when it connected.
std::expected<Caller, std::string> peer_of(int fd);

// The daemon and the agent end with this status when they refuse to start because a user could
// replace what root runs (daemon::unit_installed_safely); their units tell systemd not to start them
// again.
constexpr int NOT_INSTALLED_SAFELY_EXIT = 78;

// The program the peer process runs is that file (same device and inode, not merely the same
// name). Without a descriptor for the process the kernel of Debian 12 offers for sockets, a process
// that ended and whose id was taken by the application in between would pass: see the README.
bool runs_program(pid_t pid, const std::filesystem::path& program);

}  // namespace zd::helper
