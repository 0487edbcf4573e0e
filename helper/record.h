// The login-screen record: who turned access at the login screen on, where their data folder is,
// and what the agent needs to register. It exists exactly while the feature is on.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace zd::helper {

// The device name is kept to this many characters (not bytes).
constexpr std::size_t NAME_LIMIT_CHARS = 60;

struct PreLogin {
  std::uint32_t owner_uid = 0;
  std::string user_dir;  // the owner's data folder, resolved as the owner when it was enabled
  std::string name;
  std::string server;
  Secret totp;  // Base64 of the authenticator secret
};

// All five keys required, unknown keys ignored, a repeated key refused.
std::expected<PreLogin, std::string> read_prelogin(std::string_view bytes);
// No record when the file is missing, unreadable or not a record.
std::optional<PreLogin> load_prelogin(const std::filesystem::path& file);
// Compact JSON in key order, no line feed; the folder made 0700, the file 0600, replaced by rename
// from a temporary that is created anew (never through a link). Fails with the system's text.
std::expected<void, std::string> write_prelogin(const std::filesystem::path& file, const PreLogin& r);

}  // namespace zd::helper
