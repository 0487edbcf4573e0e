#include "vault/sealing.h"

#include <sodium.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

namespace zd::vault {

namespace {

// Any fixed 17 bytes would do; these must never change once vaults exist.
constexpr std::string_view CHECK_CONSTANT = "zavik-vault-check";
static_assert(CHECK_CONSTANT.size() == 17);

constexpr std::string_view BLIND_ID_PREFIX = "zavik-vault/v1/blind-id/";
// Blind ids keep the first half of the MAC.
constexpr std::size_t BLIND_ID_BYTES = 16;

}  // namespace

std::string record_label(std::string_view id, std::uint64_t rev) {
  return "zavik-vault/v1/record/" + std::string(id) + "/" + std::to_string(rev);
}
std::string tombstone_label(std::string_view id, std::uint64_t rev) {
  return "zavik-vault/v1/tombstone/" + std::string(id) + "/" + std::to_string(rev);
}
std::string local_label(std::string_view name) { return "zavik-vault/v1/local/" + std::string(name); }

VResult<Secret> rand_bytes(std::size_t n) {
  Secret out(n);
  if (!try_random_bytes({out.data(), out.size()})) return fail(VaultErrc::Crypto);
  return out;
}

VResult<CheckBlob> seal(ByteView key, std::string_view ad, ByteView plain) {
  if (key.size() != KEY_BYTES) return fail(VaultErrc::Crypto);
  auto drawn = rand_bytes(NONCE_BYTES);
  if (!drawn) return fail(drawn.error());
  ByteView nonce = drawn->reveal();
  Bytes ct(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long ct_len = 0;
  auto adb = as_bytes(ad);
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ct.data(), &ct_len, plain.data(), plain.size(), adb.data(),
                                                 adb.size(), nullptr, nonce.data(), key.data()) != 0)
    return fail(VaultErrc::Crypto);
  ct.resize(ct_len);
  return CheckBlob{b64_encode(nonce), b64_encode(ct)};
}

VResult<Secret> open_sealed(ByteView key, std::string_view ad, std::string_view nonce_text,
                            std::string_view ct_text) {
  auto nonce = b64_decode(nonce_text);
  if (!nonce || nonce->size() != NONCE_BYTES) return fail(VaultErrc::Corrupt);
  auto ct = b64_decode(ct_text);
  if (!ct) return fail(VaultErrc::Corrupt);
  if (key.size() != KEY_BYTES) return fail(VaultErrc::Crypto);
  if (ct->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail(VaultErrc::BadSecret);
  Secret plain(ct->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  auto adb = as_bytes(ad);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct->data(), ct->size(), adb.data(),
                                                 adb.size(), nonce->data(), key.data()) != 0)
    return fail(VaultErrc::BadSecret);
  return plain;
}

VResult<CheckBlob> make_check(ByteView vk) { return seal(vk, CHECK_LABEL, as_bytes(CHECK_CONSTANT)); }

VResult<bool> check_matches(ByteView key, const CheckBlob& check) {
  auto plain = open_sealed(key, CHECK_LABEL, check.nonce, check.ct);
  if (!plain) return fail(plain.error());
  return plain->reveal_text() == CHECK_CONSTANT;
}

VResult<CheckBlob> seal_tombstone(ByteView vk, std::string_view id, std::uint64_t rev) {
  return seal(vk, tombstone_label(id, rev), as_bytes(TOMBSTONE_WORD));
}

bool is_tombstone(ByteView vk, std::string_view id, std::uint64_t rev, std::string_view nonce, std::string_view ct) {
  auto plain = open_sealed(vk, tombstone_label(id, rev), nonce, ct);
  return plain && plain->reveal_text() == TOMBSTONE_WORD;
}

VResult<std::string> plain_json(std::string_view kind, const Json& data) {
  try {
    // Written by hand to keep "kind" before "data"; Json itself would sort them. Every buffer that
    // holds the value is sized once and wiped, so no saved password is freed in the clear.
    std::string k = Json(kind).dump();
    std::string d = dump_exact(data);
    std::string out;
    out.reserve(9 + k.size() + 8 + d.size() + 1);
    out.append("{\"kind\":").append(k).append(",\"data\":").append(d).append("}");
    wipe(d);
    return out;
  } catch (const Json::exception& e) {
    return fail(VaultError::serialization(e.what()));
  }
}

VResult<CheckBlob> seal_record(ByteView vk, std::string_view id, std::uint64_t rev, std::string_view kind,
                               const Json& data) {
  auto plain = plain_json(kind, data);
  if (!plain) return fail(plain.error());
  Secret p = Secret::take(std::move(*plain));
  return seal(vk, record_label(id, rev), p.reveal());
}

VResult<Record> open_record(ByteView vk, std::string_view id, const Sealed& s) {
  auto plain = open_sealed(vk, record_label(id, s.rev), s.nonce, s.ct);
  if (!plain) return fail(plain.error() == VaultErrc::BadSecret ? VaultErrc::Corrupt : plain.error());
  auto doc = parse_strict(plain->reveal_text());
  if (!doc || !doc->is_object()) return fail(VaultErrc::Corrupt);
  auto kind = json::get_string(*doc, "kind");
  auto data = doc->find("data");
  if (!kind || data == doc->end()) return fail(VaultErrc::Corrupt);
  return Record{std::string(id), std::move(*kind), std::move(*data), s.rev};
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Bytes mac(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return mac;
}

std::string blind_id_with(ByteView key, std::string_view kind, std::string_view name) {
  std::string msg;
  msg.reserve(BLIND_ID_PREFIX.size() + kind.size() + 1 + name.size());
  msg.append(BLIND_ID_PREFIX).append(kind).push_back('\0');
  msg.append(name);
  Bytes mac = hmac_sha256(key, as_bytes(msg));
  return hex_encode(ByteView(mac).first(BLIND_ID_BYTES));
}

}  // namespace zd::vault
