#include "sync-proto/device_keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "sync-proto/sodium_init.h"

namespace zd::sync_proto {
namespace {

// Little-endian encodings of the field elements y whose points have order 1, 2, 4 or 8, with the
// sign bit cleared: every small-order Edwards point has one of these five y coordinates.
constexpr std::uint8_t SMALL_ORDER_Y[][32] = {
    // y = 0 (order 4)
    {0},
    // y = 1 (order 1)
    {1},
    // y = p - 1 (order 2)
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // the two y of the order-8 points
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// The group order L, little-endian: S must be below it.
constexpr std::uint8_t GROUP_ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// y < p = 2^255 - 19, the sign bit ignored: only y in [p, 2^255) is a second encoding.
bool canonical_y(const std::uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i)
    if (s[i] != 0xff) return true;
  return s[0] < 0xed;
}

bool y_equals(const std::uint8_t* s, const std::uint8_t* y) {
  return std::memcmp(s, y, 31) == 0 && (s[31] & 0x7f) == y[31];
}

bool small_order(const std::uint8_t* s) {
  return std::any_of(std::begin(SMALL_ORDER_Y), std::end(SMALL_ORDER_Y),
                     [&](const auto& y) { return y_equals(s, y); });
}

// RFC 8032 section 5.1.3 decoding: y canonical, x recoverable from y, and no "negative zero" x.
bool decodes(const std::uint8_t* s) {
  if (!canonical_y(s)) return false;
  // x = 0 only for y = 1 and y = -1; with the sign bit set that is an invalid encoding.
  if ((s[31] & 0x80) && (y_equals(s, SMALL_ORDER_Y[1]) || y_equals(s, SMALL_ORDER_Y[2]))) return false;
  // libsodium's point addition decodes both inputs (x from y, curve check) and fails otherwise.
  std::uint8_t sum[32];
  return crypto_core_ed25519_add(sum, s, s) == 0;
}

// Little-endian compare with L.
bool canonical_scalar(const std::uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < GROUP_ORDER[i]) return true;
    if (s[i] > GROUP_ORDER[i]) return false;
  }
  return false;
}

}  // namespace

std::expected<DeviceKeys, ProtoError> DeviceKeys::generate() {
  // Seed first, then the sealing secret, from one draw each.
  auto seed = rand_secret(SEED_BYTES);
  if (!seed) return std::unexpected(seed.error());
  auto seal = rand_secret(SEED_BYTES);
  if (!seal) return std::unexpected(seal.error());
  Secret stored(seed->reveal());
  stored.append(seal->reveal());
  return DeviceKeys(std::move(stored));
}

std::expected<DeviceKeys, ProtoError> DeviceKeys::from_stored(ByteView stored) {
  if (stored.size() != STORED_BYTES) return std::unexpected(ProtoError::Malformed);
  return DeviceKeys(Secret(stored));
}

Signature DeviceKeys::sign(ByteView message) const {
  need_sodium();
  Key32 pk{};
  Secret expanded(crypto_sign_SECRETKEYBYTES);
  ZD_CHECK(crypto_sign_seed_keypair(pk.data(), expanded.data(), sign_seed().data()) == 0);
  Signature sig{};
  ZD_CHECK(crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data()) == 0);
  return sig;
}

Key32 DeviceKeys::sign_pk() const {
  need_sodium();
  Key32 pk{};
  Secret expanded(crypto_sign_SECRETKEYBYTES);
  ZD_CHECK(crypto_sign_seed_keypair(pk.data(), expanded.data(), sign_seed().data()) == 0);
  return pk;
}

Key32 DeviceKeys::seal_pk() const { return x25519_public(seal_secret()); }

Key32 x25519_public(ByteView secret) {
  need_sodium();
  ZD_CHECK(secret.size() == crypto_scalarmult_SCALARBYTES);
  Key32 pk{};
  // A clamped scalar never yields the identity, so this cannot fail.
  ZD_CHECK(crypto_scalarmult_base(pk.data(), secret.data()) == 0);
  return pk;
}

std::expected<void, ProtoError> verify(ByteView public_key, ByteView message, ByteView signature) {
  need_sodium();
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return std::unexpected(ProtoError::Malformed);
  if (!decodes(public_key.data())) return std::unexpected(ProtoError::Malformed);
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  // Checked here as well as inside libsodium, so a laxer build of it cannot widen what we accept.
  if (small_order(public_key.data()) || !canonical_y(r) || small_order(r) || !canonical_scalar(s))
    return std::unexpected(ProtoError::BadSignature);
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0)
    return std::unexpected(ProtoError::BadSignature);
  return {};
}

}  // namespace zd::sync_proto
