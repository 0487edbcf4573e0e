// Byte helpers of the identity formats: random bytes and ids, hexadecimal, 32-byte Base64 keys.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/secret.h"
#include "sync-proto/error.h"

namespace zd::sync_proto {

using Key32 = std::array<std::uint8_t, 32>;      // a public key (Ed25519 or X25519)
using Signature = std::array<std::uint8_t, 64>;  // an Ed25519 signature

// N bytes from the system random source; a failing source is NoRandomness, never weak bytes.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, ProtoError> rand_bytes() {
  std::array<std::uint8_t, N> out{};
  if (!try_random_bytes(out)) return std::unexpected(ProtoError::NoRandomness);
  return out;
}

// The same for bytes that are keys or secrets, held where they are zeroed on release.
std::expected<Secret, ProtoError> rand_secret(std::size_t n);

// 12 random bytes as 24 lower-case hexadecimal digits: request nonces and new ids.
std::expected<std::string, ProtoError> random_id();

std::string hex(ByteView data);

// Canonical padded Base64 of exactly 32 bytes; anything else is Malformed.
std::expected<Key32, ProtoError> unb64_32(std::string_view text);

}  // namespace zd::sync_proto
