// The account's sync recovery identity and the envelope that hands it the vault key.
// Everything is derived from the 20-byte sync recovery secret by HKDF-SHA256.
#pragma once
#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "base/secret.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

constexpr std::size_t RECOVERY_SECRET_BYTES = 20;

// sign | seal | mac, 32 bytes each; the first 64 bytes are the recovery identity's DeviceKeys.
class RecoveryKeys {
 public:
  explicit RecoveryKeys(Secret bytes);
  ByteView sign() const { return bytes_.reveal().subspan(0, 32); }
  ByteView seal() const { return bytes_.reveal().subspan(32, 32); }
  ByteView mac() const { return bytes_.reveal().subspan(64, 32); }
  DeviceKeys device_keys() const;

 private:
  Secret bytes_;
};

RecoveryKeys recovery_keys(ByteView recovery_secret);

std::expected<Bytes, ProtoError> seal_recovery(const RecoveryKeys& keys, ByteView vault_key,
                                               std::uint32_t epoch);
// Errors of open_sealed; Malformed for a payload other than 68 bytes; BadSignature for a wrong check.
std::expected<KeyAndEpoch, ProtoError> open_recovery(const RecoveryKeys& keys, ByteView envelope);

}  // namespace zd::sync_proto
