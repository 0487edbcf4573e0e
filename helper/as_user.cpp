#include "helper/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"

namespace zd::helper {

std::optional<UserInfo> lookup_user(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    break;
  }
  UserInfo u{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, {}};
  int n = 32;
  for (int tries = 0; tries < 8; ++tries) {
    u.groups.resize(static_cast<std::size_t>(n));
    int want = n;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, u.groups.data(), &want) >= 0) {
      u.groups.resize(static_cast<std::size_t>(want));
      return u;
    }
    n = want > n ? want : n * 2;
  }
  u.groups = {pw.pw_gid};
  return u;
}

std::expected<AsUser, std::string> AsUser::enter(const UserInfo& user) {
  AsUser guard;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return std::unexpected(os_error_text(errno));
  guard.saved_groups_.resize(static_cast<std::size_t>(n));
  if (n > 0 && ::getgroups(n, guard.saved_groups_.data()) < 0) return std::unexpected(os_error_text(errno));
  if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0)
    return std::unexpected(os_error_text(errno));
  guard.active_ = true;  // from here the destructor puts root's identity back
  ::syscall(SYS_setfsgid, user.gid);
  ::syscall(SYS_setfsuid, user.uid);
  // Both calls answer the previous value, never an error: read the identity back to be sure.
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) != user.uid ||
      static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) != user.gid)
    return std::unexpected(std::string("could not take on the user's identity"));
  return guard;
}

AsUser::~AsUser() {
  if (!active_) return;
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, 0);
  ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
}

void give_to_owner(int dirfd, const std::string& name, uid_t uid) {
  // O_PATH opens nothing (no device or fifo side effects); the change goes through the descriptor.
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
    auto user = lookup_user(uid);
    gid_t gid = user ? user->gid : static_cast<gid_t>(-1);
    // Best effort: a file that stays root's is no worse than before the hand-over.
    [[maybe_unused]] int rc = ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
  }
  ::close(fd);
}

}  // namespace zd::helper
