#include "sync-proto/recovery.h"

#include "base/check.h"
#include "sync-proto/hkdf.h"
#include "sync-proto/keyed_check.h"
#include "sync-proto/sealed_box.h"

namespace zd::sync_proto {
namespace {

constexpr std::string_view RECOVERY_SALT = "zavik-sync-recovery/v1";
constexpr std::string_view ENVELOPE_LABEL = "zavik-recovery/v1/envelope";
constexpr std::string_view BOX_CONTEXT = "zavik-recovery/v1";
constexpr std::size_t PART_BYTES = 32;
constexpr std::size_t PAYLOAD_BYTES = VAULT_KEY_BYTES + EPOCH_BYTES + CHECK_BYTES;

Check envelope_check(const RecoveryKeys& keys, const Key32& seal_pk, ByteView vault_key, ByteView epoch) {
  return keyed_check(keys.mac(), ENVELOPE_LABEL, {seal_pk, vault_key, epoch});
}

}  // namespace

RecoveryKeys::RecoveryKeys(Secret bytes) : bytes_(std::move(bytes)) {
  ZD_CHECK(bytes_.size() == 3 * PART_BYTES);
}

DeviceKeys RecoveryKeys::device_keys() const {
  auto keys = DeviceKeys::from_stored(bytes_.reveal().first(DeviceKeys::STORED_BYTES));
  ZD_CHECK(keys.has_value());
  return std::move(*keys);
}

RecoveryKeys recovery_keys(ByteView recovery_secret) {
  Secret out(3 * PART_BYTES);
  const std::string_view infos[] = {"sign", "seal", "mac"};
  for (std::size_t i = 0; i < 3; ++i)
    ZD_CHECK(hkdf_sha256(recovery_secret, as_bytes(RECOVERY_SALT), as_bytes(infos[i]),
                         {out.data() + i * PART_BYTES, PART_BYTES}));
  return RecoveryKeys(std::move(out));
}

std::expected<Bytes, ProtoError> seal_recovery(const RecoveryKeys& keys, ByteView vault_key,
                                               std::uint32_t epoch) {
  ZD_CHECK(vault_key.size() == VAULT_KEY_BYTES);
  Key32 pk = x25519_public(keys.seal());
  auto e = be32(epoch);
  Secret payload(vault_key);
  payload.append(e);
  payload.append(envelope_check(keys, pk, vault_key, e));
  return seal(pk, as_bytes(BOX_CONTEXT), payload.reveal());
}

std::expected<KeyAndEpoch, ProtoError> open_recovery(const RecoveryKeys& keys, ByteView envelope) {
  auto opened = open_sealed(keys.seal(), as_bytes(BOX_CONTEXT), envelope);
  if (!opened) return std::unexpected(opened.error());
  ByteView p = opened->reveal();
  if (p.size() != PAYLOAD_BYTES) return std::unexpected(ProtoError::Malformed);
  ByteView vk = p.first(VAULT_KEY_BYTES);
  ByteView e = p.subspan(VAULT_KEY_BYTES, EPOCH_BYTES);
  if (!same_check(p.subspan(VAULT_KEY_BYTES + EPOCH_BYTES),
                  envelope_check(keys, x25519_public(keys.seal()), vk, e)))
    return std::unexpected(ProtoError::BadSignature);
  return KeyAndEpoch{Secret(vk), read_be32(e.data())};
}

}  // namespace zd::sync_proto
