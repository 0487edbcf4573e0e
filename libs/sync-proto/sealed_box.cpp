#include "sync-proto/sealed_box.h"

#include <algorithm>

#include "base/check.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/hkdf.h"
#include "sync-proto/sodium_init.h"

namespace zd::sync_proto {
namespace {

constexpr std::string_view BOX_INFO = "zavik-sealed-box/v1";
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(BOX_OVERHEAD == KEY_BYTES + NONCE_BYTES + TAG_BYTES);

// HKDF over the X25519 result with both public keys as salt. An all-zero shared secret (a
// small-order peer key) fails here, as libsodium's X25519 refuses it.
bool box_key(ByteView secret, const std::uint8_t* peer_pk, const std::uint8_t* eph_pk,
             const std::uint8_t* recipient_pk, Secret& key) {
  Secret shared(KEY_BYTES);
  if (crypto_scalarmult(shared.data(), secret.data(), peer_pk) != 0) return false;
  std::uint8_t salt[2 * KEY_BYTES];
  std::copy_n(eph_pk, KEY_BYTES, salt);
  std::copy_n(recipient_pk, KEY_BYTES, salt + KEY_BYTES);
  key = Secret(KEY_BYTES);
  return hkdf_sha256(shared.reveal(), salt, as_bytes(BOX_INFO), {key.data(), KEY_BYTES});
}

Bytes associated_data(const std::uint8_t* eph_pk, ByteView context) {
  Bytes ad(eph_pk, eph_pk + KEY_BYTES);
  ad.insert(ad.end(), context.begin(), context.end());
  return ad;
}

}  // namespace

std::expected<Bytes, ProtoError> seal(const Key32& recipient, ByteView context, ByteView plaintext) {
  need_sodium();
  auto eph = rand_secret(KEY_BYTES);
  if (!eph) return std::unexpected(eph.error());
  Key32 eph_pk = x25519_public(eph->reveal());
  Secret key;
  if (!box_key(eph->reveal(), recipient.data(), eph_pk.data(), recipient.data(), key))
    return std::unexpected(ProtoError::DecryptionFailed);
  auto nonce = rand_bytes<NONCE_BYTES>();
  if (!nonce) return std::unexpected(nonce.error());

  Bytes box(BOX_OVERHEAD + plaintext.size());
  std::copy(eph_pk.begin(), eph_pk.end(), box.begin());
  std::copy(nonce->begin(), nonce->end(), box.begin() + KEY_BYTES);
  Bytes ad = associated_data(eph_pk.data(), context);
  unsigned long long ct_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + KEY_BYTES + NONCE_BYTES, &ct_len,
                                                 plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                                 nullptr, nonce->data(), key.data()) != 0)
    return std::unexpected(ProtoError::DecryptionFailed);
  ZD_CHECK(ct_len == plaintext.size() + TAG_BYTES);
  return box;
}

std::expected<Secret, ProtoError> open_sealed(ByteView own_secret, ByteView context, ByteView box) {
  need_sodium();
  if (box.size() < BOX_OVERHEAD) return std::unexpected(ProtoError::Malformed);
  Key32 own_pk = x25519_public(own_secret);
  const std::uint8_t* eph_pk = box.data();
  const std::uint8_t* nonce = box.data() + KEY_BYTES;
  ByteView ct = box.subspan(KEY_BYTES + NONCE_BYTES);
  Secret key;
  if (!box_key(own_secret, eph_pk, eph_pk, own_pk.data(), key))
    return std::unexpected(ProtoError::DecryptionFailed);
  Bytes ad = associated_data(eph_pk, context);
  Secret plain(ct.size() - TAG_BYTES);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, ct.data(), ct.size(),
                                                 ad.data(), ad.size(), nonce, key.data()) != 0)
    return std::unexpected(ProtoError::DecryptionFailed);
  ZD_CHECK(plain_len == plain.size());
  return plain;
}

}  // namespace zd::sync_proto
