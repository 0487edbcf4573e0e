// The user's SSH key store: a folder of OpenSSH key pairs, N (private) beside N.pub (public).
// Plain blocking file work; callers run it on the blocking pool or in a command handler.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/secret.h"
#include "ssh/error.h"
#include "ssh/openssh_key.h"

namespace zd::ssh::keymgr {

struct KeyInfo {
  std::string name;
  std::string algorithm;
  std::string fingerprint;
  std::string comment;  // invalid UTF-8 replaced
  bool has_private = false;
  bool encrypted = false;

  OJson to_json() const;
};

inline constexpr std::size_t NAME_MAX_BYTES = 64;
inline constexpr std::string_view BAD_NAME_READ = "invalid key name";
inline constexpr std::string_view BAD_NAME_NEW =
    "the key name may only contain letters, digits, '-', '_' and '.', and must not start with a dot";

// 1 to 64 bytes of A-Z, a-z, 0-9, "-", "_", "."; not starting with "." nor ending with ".pub".
bool valid_name(std::string_view name);

// Every parsable "*.pub" of the folder, sorted by name (bytes); an unreadable folder lists nothing.
std::vector<KeyInfo> list_keys(const std::filesystem::path& folder);
// The key's public line in OpenSSH form, without a line end.
std::expected<std::string, SshError> public_line(const std::filesystem::path& folder, std::string_view name);
// A new Ed25519 pair; encrypted with aes256-ctr and bcrypt-pbkdf when the passphrase is not empty.
// Never replaces an existing file.
std::expected<KeyInfo, SshError> generate_ed25519(const std::filesystem::path& folder, std::string_view name,
                                                  std::optional<Secret> passphrase, std::string_view comment);
// Whether two neighbouring words of the line form the same public key (options before it and
// its comment are passed over).
bool same_key(std::string_view line, const openssh::PublicKey& key);

}  // namespace zd::ssh::keymgr
