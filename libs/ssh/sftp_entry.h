// One remote folder entry as every listing delivers it to the interface, and the naming rules for
// turning server-sent names into local paths.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/transfers.h"
#include "ssh/error.h"
#include "ssh/sftp_wire.h"

namespace zd::ssh {

struct Entry {
  std::string name;
  std::string kind;  // "file", "dir", "symlink" or "other"
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime;
  std::uint32_t mode = 0;  // permission bits only (AND 07777)
  std::string perms;       // ten characters
  std::optional<std::string> user;
  std::optional<std::string> group;
  bool is_link = false;

  // The nine keys in this order; absent values as null.
  OJson to_json() const;
  bool operator==(const Entry&) const = default;
};

namespace sftp {

// "l", "d" or "-", then rwx for owner, group and others; set-uid, set-gid and sticky not shown.
std::string perm_string(std::uint32_t mode, bool is_dir, bool is_link);
// `longname` is the server's "ls -l" line of a listing, where owner and group names come from.
Entry entry_from(std::string name, const Attrs& a, bool target_is_dir, std::string_view longname = {});
// Folders (and links to folders) first, then by lower-cased name bytewise; stable.
void list_order(std::vector<Entry>& entries);
// Not empty, not "." or "..", and no "/", backslash or NUL.
bool safe_entry_name(std::string_view name);
// Partial files lie where FTP's do (base/transfers.h).
using zd::part_path;
using zd::upload_part_path;
// A library or local failure as the SSH error the user reads ("channel error: ...").
inline SshError se(std::string text) { return SshError::channel(std::move(text)); }
SshError se_errno(int err);
// The server's status answer to a request as the error it is, its code kept.
inline SshError status_error(std::uint32_t code, std::string_view message) {
  return SshError::sftp_status(code, status_text(code, message));
}
// A failure as the reason inside the parentheses of a sentence of ours: a server's own status
// message quoted, so that it cannot close them and go on as our words.
std::string reason_in_sentence(const SshError& e);
// Whether a failure proves that nothing is at the path asked about: only the server's saying so
// does. No answer, or another one, proves nothing.
inline bool no_such_file(const SshError& e) { return e.status() == FX_NO_SUCH_FILE; }
// `folder` and `name` joined with a single "/".
std::string join(std::string_view folder, std::string_view name);

}  // namespace sftp
}  // namespace zd::ssh
