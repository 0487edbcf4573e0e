// Acting in a user's folders as that user. Root following a path the user controls would let them
// point it at any file of the system, so every look-up and write there runs with the user's own
// file-system identity, and the few things root must hand over go through descriptors.
#pragma once
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace zd::helper {

struct UserInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::vector<gid_t> groups;  // supplementary, the primary one included
};
std::optional<UserInfo> lookup_user(uid_t uid);

// Switches the calling thread's file-system identity (fsuid, fsgid, supplementary groups) to the
// user's; root's comes back when the guard is destroyed. Only this thread changes: the raw system
// calls are used because the C library's wrappers apply setgroups to every thread. While the guard
// lives, the thread opens, creates, renames and follows links with the user's rights, and what it
// creates belongs to the user.
class AsUser {
 public:
  static std::expected<AsUser, std::string> enter(const UserInfo& user);
  AsUser(AsUser&& o) noexcept : active_(o.active_), saved_groups_(std::move(o.saved_groups_)) { o.active_ = false; }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
  AsUser& operator=(AsUser&&) = delete;
  ~AsUser();

 private:
  AsUser() = default;
  bool active_ = false;
  std::vector<gid_t> saved_groups_;
};

// Gives the regular file `name` inside the open folder `dirfd` to the user (their primary group;
// the group is left when the user is unknown). The name is never followed: a link, anything but a
// regular file, or a file with a second hard link (someone else's file linked into the folder)
// is left alone. Failures are ignored, as they change nothing.
void give_to_owner(int dirfd, const std::string& name, uid_t uid);

}  // namespace zd::helper
