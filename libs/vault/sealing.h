// Sealing with XChaCha20-Poly1305 under the vault key, and the associated-data labels that bind every
// value to its purpose, id and revision. Keys are 32 bytes; every sealing draws a fresh nonce.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "vault/error.h"
#include "vault/record.h"
#include "vault/vault_file.h"

namespace zd::vault {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 24;

constexpr std::string_view PASSPHRASE_LABEL = "zavik-vault/v1/vk/passphrase";
constexpr std::string_view RECOVERY_LABEL = "zavik-vault/v1/vk/recovery";
constexpr std::string_view CHECK_LABEL = "zavik-vault/v1/check";
// The plaintext of a tombstone.
constexpr std::string_view TOMBSTONE_WORD = "deleted";

std::string record_label(std::string_view id, std::uint64_t rev);
std::string tombstone_label(std::string_view id, std::uint64_t rev);
std::string local_label(std::string_view name);

// N bytes from the system random source (keys, nonces, salts, recovery keys); Crypto when it fails.
VResult<Secret> rand_bytes(std::size_t n);

// Base64 of a fresh nonce and of ciphertext plus tag. Crypto only for a key of the wrong size.
VResult<CheckBlob> seal(ByteView key, std::string_view ad, ByteView plain);
// Corrupt when a text does not decode or the nonce is not 24 bytes; BadSecret when the tag does not
// verify under this key and associated data.
VResult<Secret> open_sealed(ByteView key, std::string_view ad, std::string_view nonce, std::string_view ct);

VResult<CheckBlob> make_check(ByteView vk);
// True when the check value opens under `key` to the check constant.
VResult<bool> check_matches(ByteView key, const CheckBlob& check);

VResult<CheckBlob> seal_tombstone(ByteView vk, std::string_view id, std::uint64_t rev);
// Every failure reads as "no tombstone".
bool is_tombstone(ByteView vk, std::string_view id, std::uint64_t rev, std::string_view nonce, std::string_view ct);

// The compact {"kind","data"} plaintext of a record.
VResult<std::string> plain_json(std::string_view kind, const Json& data);
VResult<CheckBlob> seal_record(ByteView vk, std::string_view id, std::uint64_t rev, std::string_view kind,
                               const Json& data);
// A value that does not open under the vault key has been damaged or moved: Corrupt.
VResult<Record> open_record(ByteView vk, std::string_view id, const Sealed& s);

Bytes hmac_sha256(ByteView key, ByteView data);
// 32 lower-case hex digits naming a record by kind and natural name, without revealing either.
std::string blind_id_with(ByteView key, std::string_view kind, std::string_view name);

}  // namespace zd::vault
