// A device's identity: an Ed25519 pair that signs, an X25519 pair that others seal to.
// Stored as 64 bytes: the signing seed, then the sealing secret.
#pragma once
#include <expected>

#include "base/bytes.h"
#include "base/secret.h"
#include "sync-proto/bytes.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

class DeviceKeys {
 public:
  static constexpr std::size_t STORED_BYTES = 64;
  static constexpr std::size_t SEED_BYTES = 32;

  static std::expected<DeviceKeys, ProtoError> generate();
  // From the stored form; a length other than 64 is Malformed.
  static std::expected<DeviceKeys, ProtoError> from_stored(ByteView stored);

  // The 64-byte stored form (seed, then sealing secret).
  const Secret& stored() const { return stored_; }
  ByteView sign_seed() const { return stored_.reveal().first(SEED_BYTES); }
  ByteView seal_secret() const { return stored_.reveal().subspan(SEED_BYTES, SEED_BYTES); }

  // Deterministic RFC 8032 signature.
  Signature sign(ByteView message) const;
  Key32 sign_pk() const;
  Key32 seal_pk() const;

 private:
  explicit DeviceKeys(Secret stored) : stored_(std::move(stored)) {}
  Secret stored_;
};

// The X25519 public key of a secret scalar (clamped as usual).
Key32 x25519_public(ByteView secret);

// Strict Ed25519 verification. Malformed: the key (or a wrong-sized key or signature) is no valid
// point encoding. BadSignature: anything else, including small-order keys and non-canonical R or S.
std::expected<void, ProtoError> verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace zd::sync_proto
