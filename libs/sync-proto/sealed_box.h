// Anonymous encryption of bytes to an X25519 public key, bound to a context label.
// Box: ephemeral public key (32) | XChaCha20-Poly1305 nonce (24) | ciphertext and tag (16).
#pragma once
#include <expected>

#include "base/bytes.h"
#include "base/secret.h"
#include "sync-proto/bytes.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

// Bytes a box adds to its plaintext: ephemeral key, nonce and tag.
constexpr std::size_t BOX_OVERHEAD = 32 + 24 + 16;

// NoRandomness; DecryptionFailed when encryption itself fails (including a recipient key of small
// order, whose shared secret would be all zeros).
std::expected<Bytes, ProtoError> seal(const Key32& recipient, ByteView context, ByteView plaintext);

// Malformed for a box shorter than BOX_OVERHEAD; DecryptionFailed for a wrong key, context or any change.
std::expected<Secret, ProtoError> open_sealed(ByteView own_secret, ByteView context, ByteView box);

}  // namespace zd::sync_proto
