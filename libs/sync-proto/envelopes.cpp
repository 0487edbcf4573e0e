#include "sync-proto/envelopes.h"

#include "base/base64.h"
#include "base/check.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/keyed_check.h"
#include "sync-proto/sealed_box.h"

namespace zd::sync_proto {
namespace {

constexpr std::string_view ENROLL_LABEL = "zavik-pairing/v2/enroll";
constexpr std::string_view APPROVE_V2_LABEL = "zavik-pairing/v2/approve";
constexpr std::string_view APPROVE_V3_LABEL = "zavik-pairing/v3/approve";
constexpr std::string_view ROTATION_LABEL = "zavik-rotation/v1";
// Payloads: key | check (approval v2, rotation) and key | epoch | check (approval v3).
constexpr std::size_t KEY_CHECK_BYTES = VAULT_KEY_BYTES + CHECK_BYTES;
constexpr std::size_t KEY_EPOCH_CHECK_BYTES = VAULT_KEY_BYTES + EPOCH_BYTES + CHECK_BYTES;

std::string approval_context(std::string_view request_id) {
  return "zavik-envelope/v1/" + std::string(request_id);
}

std::string rotation_context(std::string_view device_id, std::uint32_t epoch) {
  return "zavik-rotation/v1/" + std::string(device_id) + "/" + std::to_string(epoch);
}

Check enroll_check(ByteView secret, std::string_view name, const Key32& sign_pk, const Key32& seal_pk) {
  return keyed_check(secret, ENROLL_LABEL, {as_bytes(name), sign_pk, seal_pk});
}

Check rotation_check(ByteView current_vk, std::uint32_t epoch, std::string_view device_id, ByteView new_vk) {
  auto e = be32(epoch);
  return keyed_check(current_vk, ROTATION_LABEL, {e, as_bytes(device_id), new_vk});
}

}  // namespace

std::string enroll_proof(ByteView pairing_secret, std::string_view device_name, const Key32& sign_pk,
                         const Key32& seal_pk) {
  return b64_encode(enroll_check(pairing_secret, device_name, sign_pk, seal_pk));
}

std::expected<void, ProtoError> verify_enroll_proof(ByteView pairing_secret, std::string_view device_name,
                                                    const Key32& sign_pk, const Key32& seal_pk,
                                                    std::string_view proof) {
  auto raw = b64_decode(proof);
  if (!raw || !same_check(*raw, enroll_check(pairing_secret, device_name, sign_pk, seal_pk)))
    return std::unexpected(ProtoError::CodeMismatch);
  return {};
}

std::expected<Bytes, ProtoError> seal_approval(const Key32& joiner_seal_pk, std::string_view request_id,
                                               ByteView pairing_secret, ByteView vault_key,
                                               std::uint32_t epoch) {
  ZD_CHECK(vault_key.size() == VAULT_KEY_BYTES);
  Secret payload(vault_key);
  if (epoch == 0) {
    payload.append(
        keyed_check(pairing_secret, APPROVE_V2_LABEL, {as_bytes(request_id), joiner_seal_pk, vault_key}));
  } else {
    auto e = be32(epoch);
    payload.append(e);
    payload.append(
        keyed_check(pairing_secret, APPROVE_V3_LABEL, {as_bytes(request_id), joiner_seal_pk, vault_key, e}));
  }
  return seal(joiner_seal_pk, as_bytes(approval_context(request_id)), payload.reveal());
}

std::expected<KeyAndEpoch, ProtoError> open_approval(ByteView own_seal_secret, std::string_view request_id,
                                                     ByteView pairing_secret, ByteView envelope) {
  auto opened = open_sealed(own_seal_secret, as_bytes(approval_context(request_id)), envelope);
  if (!opened) return std::unexpected(opened.error());
  Key32 own_pk = x25519_public(own_seal_secret);
  ByteView p = opened->reveal();
  ByteView vk = p.first(std::min(p.size(), VAULT_KEY_BYTES));
  if (p.size() == KEY_CHECK_BYTES) {
    Check expect = keyed_check(pairing_secret, APPROVE_V2_LABEL, {as_bytes(request_id), own_pk, vk});
    if (!same_check(p.subspan(VAULT_KEY_BYTES), expect)) return std::unexpected(ProtoError::CodeMismatch);
    return KeyAndEpoch{Secret(vk), 0};
  }
  if (p.size() == KEY_EPOCH_CHECK_BYTES) {
    ByteView e = p.subspan(VAULT_KEY_BYTES, EPOCH_BYTES);
    Check expect = keyed_check(pairing_secret, APPROVE_V3_LABEL, {as_bytes(request_id), own_pk, vk, e});
    if (!same_check(p.subspan(VAULT_KEY_BYTES + EPOCH_BYTES), expect))
      return std::unexpected(ProtoError::CodeMismatch);
    return KeyAndEpoch{Secret(vk), read_be32(e.data())};
  }
  return std::unexpected(ProtoError::Malformed);
}

std::expected<Bytes, ProtoError> seal_rotation(const Key32& receiver_seal_pk, ByteView current_vault_key,
                                               std::uint32_t new_epoch, std::string_view receiver_id,
                                               ByteView new_vault_key) {
  ZD_CHECK(current_vault_key.size() == VAULT_KEY_BYTES && new_vault_key.size() == VAULT_KEY_BYTES);
  Secret payload(new_vault_key);
  payload.append(rotation_check(current_vault_key, new_epoch, receiver_id, new_vault_key));
  return seal(receiver_seal_pk, as_bytes(rotation_context(receiver_id, new_epoch)), payload.reveal());
}

std::expected<Secret, ProtoError> open_rotation(ByteView own_seal_secret, ByteView current_vault_key,
                                                std::uint32_t new_epoch, std::string_view own_id,
                                                ByteView envelope) {
  ZD_CHECK(current_vault_key.size() == VAULT_KEY_BYTES);
  auto opened = open_sealed(own_seal_secret, as_bytes(rotation_context(own_id, new_epoch)), envelope);
  if (!opened) return std::unexpected(opened.error());
  ByteView p = opened->reveal();
  if (p.size() != KEY_CHECK_BYTES) return std::unexpected(ProtoError::Malformed);
  ByteView new_vk = p.first(VAULT_KEY_BYTES);
  if (!same_check(p.subspan(VAULT_KEY_BYTES), rotation_check(current_vault_key, new_epoch, own_id, new_vk)))
    return std::unexpected(ProtoError::CodeMismatch);
  return Secret(new_vk);
}

}  // namespace zd::sync_proto
