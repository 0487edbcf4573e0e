// The envelope openers, key texts and signature check of device sync under fixed device keys. The
// first byte picks: 0, outside bytes fed to every opener (refused with their documented errors);
// 1, a vault key, epoch and request id from the input sealed and opened in each envelope, which must
// give them back and fail once any byte is changed; 2, a Base64 key text; 3, a join proof and a
// signature over the input.
#include <array>

#include "base/base64.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/recovery.h"
#include "sync-proto/sealed_box.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::sync_proto;

const DeviceKeys& own() {
  static const DeviceKeys keys = [] {
    Bytes stored(DeviceKeys::STORED_BYTES);
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return *DeviceKeys::from_stored(stored);
  }();
  return keys;
}
const RecoveryKeys& recovery() {
  static const RecoveryKeys keys = recovery_keys(Bytes(RECOVERY_SECRET_BYTES, 0x5c));
  return keys;
}
const Bytes PAIRING(PAIRING_SECRET_BYTES, 0x17);
const Bytes CURRENT_VK(VAULT_KEY_BYTES, 0x99);
constexpr std::string_view REQUEST = "req";
constexpr std::string_view DEVICE = "device-1";

bool same(const Secret& s, ByteView b) { return Bytes(s.reveal().begin(), s.reveal().end()) == Bytes(b.begin(), b.end()); }

void outside_bytes(ByteView box) {
  auto a = open_approval(own().seal_secret(), REQUEST, PAIRING, box);
  if (!a) ZD_CHECK(a.error() == ProtoError::Malformed || a.error() == ProtoError::DecryptionFailed ||
                     a.error() == ProtoError::CodeMismatch);
  auto r = open_recovery(recovery(), box);
  if (!r) ZD_CHECK(r.error() == ProtoError::Malformed || r.error() == ProtoError::DecryptionFailed ||
                     r.error() == ProtoError::BadSignature);
  auto t = open_rotation(own().seal_secret(), CURRENT_VK, 1, DEVICE, box);
  if (!t) ZD_CHECK(t.error() == ProtoError::Malformed || t.error() == ProtoError::DecryptionFailed ||
                     t.error() == ProtoError::CodeMismatch);
  auto s = open_sealed(own().seal_secret(), as_bytes("ctx"), box);
  ZD_CHECK(!s);
  ZD_CHECK((s.error() == ProtoError::Malformed) == (box.size() < BOX_OVERHEAD));
}

void round_trips(fuzz::Input& in) {
  Bytes vk(VAULT_KEY_BYTES);
  ByteView given = in.bytes(VAULT_KEY_BYTES);
  std::copy(given.begin(), given.end(), vk.begin());
  std::uint32_t epoch = 0;
  for (int i = 0; i < 4; ++i) epoch = epoch << 8 | in.byte();
  std::size_t flip = in.byte();
  std::string request(in.rest_text().substr(0, 64));

  auto approval = seal_approval(own().seal_pk(), request, PAIRING, vk, epoch);
  ZD_CHECK(approval.has_value());
  auto opened = open_approval(own().seal_secret(), request, PAIRING, *approval);
  ZD_CHECK(opened && same(opened->vault_key, vk) && opened->epoch == epoch);
  (*approval)[flip % approval->size()] ^= 1;
  ZD_CHECK(!open_approval(own().seal_secret(), request, PAIRING, *approval));

  auto envelope = seal_recovery(recovery(), vk, epoch);
  ZD_CHECK(envelope.has_value());
  auto back = open_recovery(recovery(), *envelope);
  ZD_CHECK(back && same(back->vault_key, vk) && back->epoch == epoch);
  (*envelope)[flip % envelope->size()] ^= 1;
  ZD_CHECK(!open_recovery(recovery(), *envelope));

  auto rotation = seal_rotation(own().seal_pk(), CURRENT_VK, epoch, request, vk);
  ZD_CHECK(rotation.has_value());
  auto next = open_rotation(own().seal_secret(), CURRENT_VK, epoch, request, *rotation);
  ZD_CHECK(next && same(*next, vk));
  (*rotation)[flip % rotation->size()] ^= 1;
  ZD_CHECK(!open_rotation(own().seal_secret(), CURRENT_VK, epoch, request, *rotation));
}

void key_text(std::string_view text) {
  auto key = unb64_32(text);
  auto raw = b64_decode(text);
  ZD_CHECK(key.has_value() == (raw && raw->size() == 32));
  if (key) ZD_CHECK(b64_encode(*key) == text);
  else ZD_CHECK(key.error() == ProtoError::Malformed);
}

void proof_and_signature(ByteView bytes) {
  std::string_view text = as_chars(bytes);
  Key32 sign_pk = own().sign_pk(), seal_pk = own().seal_pk();
  std::string proof = enroll_proof(PAIRING, DEVICE, sign_pk, seal_pk);
  auto checked = verify_enroll_proof(PAIRING, DEVICE, sign_pk, seal_pk, text);
  ZD_CHECK(checked.has_value() == (text == proof));
  if (!checked) ZD_CHECK(checked.error() == ProtoError::CodeMismatch);

  Signature sig = own().sign(bytes);
  ZD_CHECK(verify(sign_pk, bytes, sig).has_value());
  if (bytes.size() >= 96) {
    // An outside key and signature: any verdict, but never a crash or a third kind of error.
    auto v = verify(bytes.first(32), bytes.subspan(96), bytes.subspan(32, 64));
    if (!v) ZD_CHECK(v.error() == ProtoError::Malformed || v.error() == ProtoError::BadSignature);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 4) {
    case 0: outside_bytes(in.rest()); break;
    case 1: round_trips(in); break;
    case 2: key_text(in.rest_text()); break;
    default: proof_and_signature(in.rest()); break;
  }
  return 0;
}
