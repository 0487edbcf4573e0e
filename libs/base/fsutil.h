// File writes that must never leave a half-written or world-readable file behind, nor write through
// a link someone else placed where the file or its temporary goes.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace zd {

struct FileError {
  int err = 0;  // errno
  std::string message;
  const std::string& text() const { return message; }
};

// Writes to `tmp` (created anew with mode 0600, never through a link), syncs it, then renames it
// over `target`. A leftover temporary (a crash, or a link planted under its name) is removed, never
// followed. When `tmp` is empty a sibling "<target>.tmp" is used. Fails with the system's text.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, ByteView data,
                                                   const std::filesystem::path& tmp = {});
// The same, but `target` is only created, never replaced: EEXIST when something holds its name.
std::expected<void, FileError> create_secret_file(const std::filesystem::path& target, ByteView data,
                                                  const std::filesystem::path& tmp = {});

// Creates `path` for writing with mode 0600: never through a link, never over an existing file.
// Answers the descriptor or errno.
std::expected<int, int> create_private(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing holds `to`; answers 0 or errno (EEXIST when taken).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Only root can change what `file` holds or which file its name leads to: it is an absolute path to a
// regular file (not a link), and the file and every folder above it belong to root and nobody else
// may write them. A sticky folder others may write (like /tmp) fails too: anyone may create the name
// there once root's entry is gone (/tmp is emptied at boot). So does a file system mounted nosuid
// (removable media, FUSE): a user may mount another in its place.
bool root_only(const std::filesystem::path& file);

// Raises the soft limit of open descriptors to the hard limit (many tabs, tunnels and transfers
// each hold a few). Answers the soft limit now in force.
std::uint64_t raise_open_file_limit();

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace zd
