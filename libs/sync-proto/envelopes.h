// How one device hands the vault key to another without the server learning it: the join proof
// of a pairing code, approval envelopes (versions 2 and 3) and rotation envelopes.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "sync-proto/bytes.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

constexpr std::size_t VAULT_KEY_BYTES = 32;
constexpr std::size_t PAIRING_SECRET_BYTES = 10;

struct KeyAndEpoch {
  Secret vault_key;
  std::uint32_t epoch = 0;
};

// Base64 of the join-proof check: the joining device shows it knows the pairing code.
std::string enroll_proof(ByteView pairing_secret, std::string_view device_name, const Key32& sign_pk,
                         const Key32& seal_pk);
// CodeMismatch when the proof does not decode, is not 32 bytes or does not match.
std::expected<void, ProtoError> verify_enroll_proof(ByteView pairing_secret, std::string_view device_name,
                                                    const Key32& sign_pk, const Key32& seal_pk,
                                                    std::string_view proof);

// Version 3 (with the epoch) when the epoch is not 0, version 2 otherwise.
std::expected<Bytes, ProtoError> seal_approval(const Key32& joiner_seal_pk, std::string_view request_id,
                                               ByteView pairing_secret, ByteView vault_key,
                                               std::uint32_t epoch);
// Errors of open_sealed; Malformed for a payload of another length; CodeMismatch for a wrong code.
std::expected<KeyAndEpoch, ProtoError> open_approval(ByteView own_seal_secret, std::string_view request_id,
                                                     ByteView pairing_secret, ByteView envelope);

// The new vault key for one remaining device, checked with the key in use before the rotation.
std::expected<Bytes, ProtoError> seal_rotation(const Key32& receiver_seal_pk, ByteView current_vault_key,
                                               std::uint32_t new_epoch, std::string_view receiver_id,
                                               ByteView new_vault_key);
// Errors of open_sealed; Malformed for a payload of another length; CodeMismatch when the check
// was not made with `current_vault_key`.
std::expected<Secret, ProtoError> open_rotation(ByteView own_seal_secret, ByteView current_vault_key,
                                                std::uint32_t new_epoch, std::string_view own_id,
                                                ByteView envelope);

}  // namespace zd::sync_proto
