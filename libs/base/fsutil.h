// File writes that must never leave a half-written or world-readable file behind.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "base/bytes.h"

namespace zd {

// Writes to `tmp` (created with mode 0600, truncated), syncs it, then renames it over `target`.
// When `tmp` is empty a sibling "<target>.tmp" is used. Fails with the system's error text.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, ByteView data,
                                                   const std::filesystem::path& tmp = {});

// The system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace zd
