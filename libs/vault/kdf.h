// Wrapping the vault key under a passphrase or recovery key: Argon2id derives the wrapping key from
// the parameters stored with each wrap, so older or foreign parameters keep working.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "vault/error.h"
#include "vault/vault_file.h"

namespace zd::vault {

constexpr std::string_view KDF_ALG = "argon2id";

// What every new wrap uses: 64 MiB, three passes, one lane, a fresh 16-byte salt.
struct KdfCost {
  std::uint32_t m_kib = 65536;
  std::uint32_t t = 3;
  std::uint32_t p = 1;
};
constexpr std::size_t KDF_SALT_BYTES = 16;

// Argon2id version 0x13 with optional secret key and associated data. Crypto when the hash refuses
// its input (for example a salt under 8 bytes).
VResult<Secret> argon2id(ByteView password, ByteView salt, std::uint32_t t, std::uint32_t m_kib, std::uint32_t p,
                         std::size_t out_len, ByteView secret = {}, ByteView ad = {});

// Whether stored parameters are within what an unlock will pay (see kdf.cpp for the bounds).
bool kdf_usable(std::uint32_t m_kib, std::uint32_t t, std::uint32_t p);
// Parameters are checked before any memory is committed: unusable ones are Corrupt.
VResult<Secret> derive_kek(ByteView secret, const Kdf& kdf);
VResult<Wrapped> wrap_vk(ByteView secret, ByteView vk, std::string_view label, KdfCost cost = {});
// BadSecret when the secret is wrong; Corrupt when the wrap holds anything but a 32-byte key.
VResult<Secret> unwrap_vk(ByteView secret, const Wrapped& w, std::string_view label);

}  // namespace zd::vault
