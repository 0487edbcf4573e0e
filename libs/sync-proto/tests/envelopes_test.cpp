// Join proofs and the approval, recovery and rotation envelopes: what opens, and which error
// each kind of mistake (wrong code, wrong key, wrong id or epoch, altered payload) gives.
#include "sync-proto/envelopes.h"

#include <gtest/gtest.h>

#include "sync-proto/device_keys.h"
#include "sync-proto/recovery.h"
#include "sync-proto/sealed_box.h"

using namespace zd;
using namespace zd::sync_proto;

namespace {

Secret secret_of(std::size_t n, std::uint8_t fill) { return Secret(Bytes(n, fill)); }

// Opens a box, lets `edit` change the payload, and seals it again under the same context.
Bytes reseal(const DeviceKeys& to, std::string_view context, ByteView box, void (*edit)(Bytes&)) {
  auto opened = open_sealed(to.seal_secret(), as_bytes(context), box);
  EXPECT_TRUE(opened);
  Bytes p(opened->reveal().begin(), opened->reveal().end());
  edit(p);
  return *seal(to.seal_pk(), as_bytes(context), p);
}

void flip_last(Bytes& p) { p.back() ^= 1; }
void drop_last(Bytes& p) { p.pop_back(); }

}  // namespace

TEST(JoinProof, BindsCodeNameAndBothKeys) {
  auto k = *DeviceKeys::generate();
  auto other = *DeviceKeys::generate();
  Secret code = secret_of(PAIRING_SECRET_BYTES, 7);
  std::string proof = enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), k.seal_pk());
  EXPECT_EQ(proof.size(), 44u);
  EXPECT_TRUE(verify_enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), k.seal_pk(), proof));
  Secret wrong = secret_of(PAIRING_SECRET_BYTES, 8);
  struct Case {
    const char* what;
    std::expected<void, ProtoError> got;
  } cases[] = {
      {"other name", verify_enroll_proof(code.reveal(), "Office Mac 2", k.sign_pk(), k.seal_pk(), proof)},
      {"other code", verify_enroll_proof(wrong.reveal(), "Office Mac", k.sign_pk(), k.seal_pk(), proof)},
      {"other sign key",
       verify_enroll_proof(code.reveal(), "Office Mac", other.sign_pk(), k.seal_pk(), proof)},
      {"other seal key",
       verify_enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), other.seal_pk(), proof)},
      {"not base64", verify_enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), k.seal_pk(), "%%%")},
      {"unpadded",
       verify_enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), k.seal_pk(), proof.substr(0, 43))},
      {"empty", verify_enroll_proof(code.reveal(), "Office Mac", k.sign_pk(), k.seal_pk(), "")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.error(), ProtoError::CodeMismatch) << c.what;
}

TEST(Approval, VersionFollowsEpochAndBothOpen) {
  auto joiner = *DeviceKeys::generate();
  Secret code = secret_of(PAIRING_SECRET_BYTES, 3);
  Secret vk = secret_of(VAULT_KEY_BYTES, 0xab);
  for (std::uint32_t epoch : {0u, 7u, 0xfffffffeu}) {
    auto env = seal_approval(joiner.seal_pk(), "req-1", code.reveal(), vk.reveal(), epoch);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->size(), BOX_OVERHEAD + (epoch == 0 ? 64u : 68u)) << epoch;
    auto got = open_approval(joiner.seal_secret(), "req-1", code.reveal(), *env);
    ASSERT_TRUE(got) << epoch;
    EXPECT_EQ(got->vault_key, vk);
    EXPECT_EQ(got->epoch, epoch);
  }
}

TEST(Approval, WrongRequestCodeRecipientOrPayload) {
  auto joiner = *DeviceKeys::generate();
  auto stranger = *DeviceKeys::generate();
  Secret code = secret_of(PAIRING_SECRET_BYTES, 3);
  Secret vk = secret_of(VAULT_KEY_BYTES, 0xab);
  for (std::uint32_t epoch : {0u, 5u}) {
    Bytes env = *seal_approval(joiner.seal_pk(), "req-1", code.reveal(), vk.reveal(), epoch);
    Secret other_code = secret_of(PAIRING_SECRET_BYTES, 4);
    std::string ctx = "zavik-envelope/v1/req-1";
    EXPECT_EQ(open_approval(joiner.seal_secret(), "req-2", code.reveal(), env).error(),
              ProtoError::DecryptionFailed);
    EXPECT_EQ(open_approval(stranger.seal_secret(), "req-1", code.reveal(), env).error(),
              ProtoError::DecryptionFailed);
    EXPECT_EQ(open_approval(joiner.seal_secret(), "req-1", other_code.reveal(), env).error(),
              ProtoError::CodeMismatch);
    Bytes altered = reseal(joiner, ctx, env, flip_last);
    EXPECT_EQ(open_approval(joiner.seal_secret(), "req-1", code.reveal(), altered).error(),
              ProtoError::CodeMismatch);
    Bytes short_payload = reseal(joiner, ctx, env, drop_last);
    EXPECT_EQ(open_approval(joiner.seal_secret(), "req-1", code.reveal(), short_payload).error(),
              ProtoError::Malformed);
  }
}

TEST(Approval, CheckCoversTheRecipientKey) {
  // An approval made for one joining key, re-sealed by a server to another device, does not pass.
  auto joiner = *DeviceKeys::generate();
  auto other = *DeviceKeys::generate();
  Secret code = secret_of(PAIRING_SECRET_BYTES, 3);
  Secret vk = secret_of(VAULT_KEY_BYTES, 1);
  Bytes env = *seal_approval(joiner.seal_pk(), "r", code.reveal(), vk.reveal(), 2);
  auto payload = open_sealed(joiner.seal_secret(), as_bytes("zavik-envelope/v1/r"), env);
  Bytes moved = *seal(other.seal_pk(), as_bytes("zavik-envelope/v1/r"), payload->reveal());
  EXPECT_EQ(open_approval(other.seal_secret(), "r", code.reveal(), moved).error(), ProtoError::CodeMismatch);
}

TEST(Recovery, KeysAreDeterministicAndEnvelopeOpens) {
  Secret rs = secret_of(RECOVERY_SECRET_BYTES, 9);
  RecoveryKeys a = recovery_keys(rs.reveal());
  RecoveryKeys b = recovery_keys(rs.reveal());
  EXPECT_EQ(a.device_keys().sign_pk(), b.device_keys().sign_pk());
  EXPECT_EQ(a.device_keys().seal_pk(), b.device_keys().seal_pk());
  EXPECT_TRUE(std::ranges::equal(a.device_keys().seal_secret(), a.seal()));
  EXPECT_FALSE(std::ranges::equal(a.sign(), a.seal()));
  EXPECT_FALSE(std::ranges::equal(a.seal(), a.mac()));

  Secret vk = secret_of(VAULT_KEY_BYTES, 0x42);
  Bytes env = *seal_recovery(a, vk.reveal(), 12);
  EXPECT_EQ(env.size(), BOX_OVERHEAD + 68);
  auto got = open_recovery(b, env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->vault_key, vk);
  EXPECT_EQ(got->epoch, 12u);

  RecoveryKeys other = recovery_keys(secret_of(RECOVERY_SECRET_BYTES, 10).reveal());
  EXPECT_EQ(open_recovery(other, env).error(), ProtoError::DecryptionFailed);
  DeviceKeys id = a.device_keys();
  EXPECT_EQ(open_recovery(a, reseal(id, "zavik-recovery/v1", env, flip_last)).error(),
            ProtoError::BadSignature);
  EXPECT_EQ(open_recovery(a, reseal(id, "zavik-recovery/v1", env, drop_last)).error(), ProtoError::Malformed);
}

TEST(Rotation, OpensOnlyForItsDeviceEpochAndPreviousKey) {
  auto dev = *DeviceKeys::generate();
  Secret current = secret_of(VAULT_KEY_BYTES, 1);
  Secret next = secret_of(VAULT_KEY_BYTES, 2);
  Bytes env = *seal_rotation(dev.seal_pk(), current.reveal(), 5, "dev-a", next.reveal());
  EXPECT_EQ(env.size(), BOX_OVERHEAD + 64);
  auto got = open_rotation(dev.seal_secret(), current.reveal(), 5, "dev-a", env);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, next);

  Secret stranger_key = secret_of(VAULT_KEY_BYTES, 3);
  EXPECT_EQ(open_rotation(dev.seal_secret(), stranger_key.reveal(), 5, "dev-a", env).error(),
            ProtoError::CodeMismatch);
  EXPECT_EQ(open_rotation(dev.seal_secret(), current.reveal(), 6, "dev-a", env).error(),
            ProtoError::DecryptionFailed);
  EXPECT_EQ(open_rotation(dev.seal_secret(), current.reveal(), 5, "dev-b", env).error(),
            ProtoError::DecryptionFailed);
  // A device without the current key makes envelopes that others refuse.
  Bytes forged = *seal_rotation(dev.seal_pk(), stranger_key.reveal(), 5, "dev-a", next.reveal());
  EXPECT_EQ(open_rotation(dev.seal_secret(), current.reveal(), 5, "dev-a", forged).error(),
            ProtoError::CodeMismatch);
  EXPECT_EQ(open_rotation(dev.seal_secret(), current.reveal(), 5, "dev-a",
                          reseal(dev, "zavik-rotation/v1/dev-a/5", env, drop_last))
                .error(),
            ProtoError::Malformed);
}
