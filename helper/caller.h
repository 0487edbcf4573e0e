// Who is on the other end of the helper socket: the kernel's credentials of the peer, and whether
// the program it runs is the installed application.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace zd::helper {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// SO_PEERCRED of a connected Unix socket: the credentials the peer had when it connected.
std::expected<Caller, std::string> peer_of(int fd);

// Root may run or trust these files only when no user but root can replace them (root_only): the
// helper program, its units, the application program. Fails with the sentence the person sees.
// The daemon and the agent end with this status when they refuse to start for that reason; their
// units tell systemd not to start them again.
constexpr int NOT_INSTALLED_SAFELY_EXIT = 78;
std::expected<void, std::string> installed_safely(std::initializer_list<std::filesystem::path> files);

// The program the peer process runs is that file (same device and inode, not merely the same
// name). Without a descriptor for the process the kernel of Debian 12 offers for sockets, a process
// that ended and whose id was taken by the application in between would pass: see the README.
bool runs_program(pid_t pid, const std::filesystem::path& program);

}  // namespace zd::helper
