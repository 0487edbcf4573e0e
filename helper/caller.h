// Who is on the other end of the helper socket: the kernel's credentials of the peer, and whether
// the program it runs is the installed application.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zd::helper {

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // The peer process's start time (field 22 of /proc/<pid>/stat), read when its program was checked:
  // with the id it names that process alone, however late it is asked about.
  std::string start;
};

// SO_PEERCRED of a connected Unix socket: the credentials the peer had when it connected.
std::expected<Caller, std::string> peer_of(int fd);

// The daemon and the agent end with this status when they refuse to start because a user could
// replace what root runs (daemon::unit_installed_safely); their units tell systemd not to start them
// again.
constexpr int NOT_INSTALLED_SAFELY_EXIT = 78;

// The peer process runs that program (same device and inode, not merely the same name) as the
// caller's user: answers the caller with its start time, or none. Without a descriptor for the
// process the kernel of Debian 12 offers for sockets, a process of the same user that took the id
// of one that ended in between would pass: see docs/internals.md.
std::optional<Caller> running_program(Caller c, const std::filesystem::path& program);

// The process identified by running_program is still there: the same start time, as the same user.
bool still_running(const Caller& c);

}  // namespace zd::helper
