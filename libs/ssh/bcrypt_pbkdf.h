// bcrypt-pbkdf: the key derivation of passphrase-protected OpenSSH private keys (PBKDF2-like
// rounds over bcrypt's Eksblowfish hash, with the output spread across the blocks).
#pragma once
#include <cstdint>

#include "base/bytes.h"

namespace zd::ssh {

// Fills `out` (1 to 1024 bytes) from the passphrase and salt. False for an empty passphrase or
// salt, zero rounds or an out-of-range length; `out` is then left as it was.
bool bcrypt_pbkdf(ByteView pass, ByteView salt, std::uint32_t rounds, std::span<std::uint8_t> out);

}  // namespace zd::ssh
