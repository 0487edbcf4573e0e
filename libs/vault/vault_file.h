// "vault.json" as it lies on disk: wraps of the vault key, the check value, device-local entries and
// sealed records. Reading checks structure and version only; nothing is decrypted here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vault/error.h"

namespace zd::vault {

constexpr std::uint32_t FORMAT_VERSION = 1;

// How a wrapping key is derived from a passphrase or recovery key.
struct Kdf {
  std::string alg;
  std::uint32_t m_kib = 0;
  std::uint32_t t = 0;
  std::uint32_t p = 0;
  std::string salt;  // Base64
};

// The vault key sealed under a key derived from a secret.
struct Wrapped {
  Kdf kdf;
  std::string nonce;  // Base64 of 24 bytes
  std::string ct;     // Base64 of ciphertext and tag
};

// A nonce and ciphertext pair: the check value, a local entry, or the result of sealing.
struct CheckBlob {
  std::string nonce;
  std::string ct;
  bool operator==(const CheckBlob&) const = default;
};

// One record or tombstone. Old tombstones may carry empty nonce and ct.
struct Sealed {
  std::uint64_t rev = 0;
  bool deleted = false;
  std::string nonce;
  std::string ct;
  bool operator==(const Sealed&) const = default;
};

struct VaultFile {
  std::uint32_t v = FORMAT_VERSION;
  Wrapped passphrase;
  Wrapped recovery;
  std::optional<CheckBlob> check;
  std::map<std::string, CheckBlob> local;  // byte order of names, as written
  std::map<std::string, Sealed> records;   // byte order of ids, as written
};

// Any structural fault is Corrupt; a well-formed file of another version is UnsupportedVersion.
VResult<VaultFile> parse_vault_file(std::string_view text);
// Two-space indented JSON, members in their fixed order, "check" and an empty "local" left out.
VResult<std::string> serialize_vault_file(const VaultFile& file);

// The whole file; NotFound when it is missing, Io for any other failure.
VResult<std::string> read_file_text(const std::filesystem::path& path);

}  // namespace zd::vault
