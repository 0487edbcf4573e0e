// The authenticator secret of unattended access, kept in the desktop keyring under the vault's path
// so that each data folder has its own.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace zd::unattended {

inline constexpr std::string_view KEYRING_SERVICE = "io.zavikworks.zavikterm.remote-2fa";
inline constexpr std::string_view KEYRING_LABEL = "Zavik Deck unattended access code";

// The keyring account: the vault file's path as text, bytes that are not UTF-8 replaced.
std::string keyring_account(const std::filesystem::path& vault_path);
// Nothing when the item is missing, cannot be read, or does not hold a secret of the right size.
std::optional<Secret> load_secret(const std::filesystem::path& vault_path);
// Deletes any item first (its outcome ignored), then adds this one; fails with the keyring's text.
std::expected<void, std::string> store_secret(const std::filesystem::path& vault_path, ByteView secret);
// Fails with the keyring's text; a missing item is no failure.
std::expected<void, std::string> delete_secret(const std::filesystem::path& vault_path);

}  // namespace zd::unattended
