// Unpacking a release archive next to the running bundle: staging for the swap after exit, and the
// fallback installer that replaces the bundle at once.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/errors.h"
#include "base/bytes.h"

namespace zd::updates {

struct Staged {
  std::filesystem::path folder;    // the staging folder, kept until the swap removes it
  std::filesystem::path contents;  // the staged app's "Contents"
};

// Unpacks a gzip-compressed tar archive into the existing folder `into`. Entries that would land
// outside it (absolute names, "..", links whose target is absolute or climbs with "..", writing
// through a link) fail with "the update contains a path outside the app"; other read or write
// failures with their text.
std::expected<void, std::string> unpack(ByteView archive, const std::filesystem::path& into);

// The name checks `unpack` makes. An entry's name as a relative path without "." parts, "." when
// it reduces to the folder itself; none when absolute or holding "..".
std::optional<std::filesystem::path> entry_inside(std::string_view name);
// A link target that can only resolve downwards from the link's own folder.
bool safe_link_target(std::string_view target);

// Why the swap cannot write where it must (the bundle, its "Contents" and the folder around it);
// none when it can.
std::optional<std::string> not_writable(const std::filesystem::path& bundle);

// The staging folder for `bundle`, unpacked and checked; every failure removes the folder again.
std::expected<Staged, std::string> stage_update(const std::filesystem::path& bundle, ByteView archive);

// The fallback: unpacks beside the bundle and moves the new app into its place, putting the old one
// back when that fails.
std::expected<void, UpdateError> install_replacing(const std::filesystem::path& bundle, ByteView archive);

}  // namespace zd::updates
