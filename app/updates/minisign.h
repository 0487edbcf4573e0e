// Checks a minisign signature of a release archive: Ed25519 over the archive ("Ed") or over its
// BLAKE2b-512 digest ("ED"), then the global signature over the signature and its trusted comment.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/errors.h"
#include "base/bytes.h"

namespace zd::updates {

struct MinisignKey {
  std::uint8_t id[8];
  std::uint8_t pk[32];
};

// The configured key: Base64 of the two-line public-key file (a comment line, then the key line).
std::expected<MinisignKey, std::string> read_public_key(std::string_view config_text);

// `signature`: Base64 of the signature file (untrusted comment, signature line, trusted comment,
// global signature). With `version` set, the trusted comment must carry "version:" followed by
// exactly that version. Every refusal is a Signature failure whose text says why.
std::expected<void, UpdateError> verify_minisign(ByteView archive, std::string_view signature,
                                                 std::string_view public_key, std::optional<std::string_view> version);

}  // namespace zd::updates
