// Cross-checks with oracle.py, an implementation that shares no code with ours (OpenSSL through
// the cryptography package, a pure-Python HChaCha20): each side opens what the other made.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "sync-proto/canonical_request.h"
#include "sync-proto/codes.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/recovery.h"
#include "sync-proto/sealed_box.h"
#include "sync-proto/tests/python_oracle.h"

using namespace zd;
using namespace zd::sync_proto;
using zd::sync_proto::testing::run_python;

namespace {

std::string hx(ByteView b) { return hex_encode(b); }
Bytes H(const Json& j) { return hex_decode(j.get<std::string>()).value_or(Bytes{}); }

Secret fresh(std::size_t n) { return *rand_secret(n); }

struct Fixture {
  DeviceKeys dev = *DeviceKeys::generate();
  Secret vk = fresh(VAULT_KEY_BYTES);
  Secret next_vk = fresh(VAULT_KEY_BYTES);
  Secret pairing = fresh(PAIRING_SECRET_BYTES);
  Secret recovery = fresh(RECOVERY_SECRET_BYTES);
};

}  // namespace

TEST(Oracle, PythonOpensWhatWeMake) {
  Fixture f;
  Json reqs = Json::array();
  std::vector<std::string> expect_plain;
  // Boxes of several sizes, contexts with any bytes.
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes ctx = {0x00, 0xff, 'c', static_cast<std::uint8_t>(n)};
    Bytes box = *seal(f.dev.seal_pk(), ctx, plain);
    reqs.push_back(
        {{"op", "open_box"}, {"secret", hx(f.dev.seal_secret())}, {"context", hx(ctx)}, {"box", hx(box)}});
    expect_plain.push_back(hx(plain));
  }
  Bytes msg = to_bytes("zavik-sync/v1\nPOST\n/v1/x\n1\nn\nabc");
  reqs.push_back(
      {{"op", "verify"}, {"pk", hx(f.dev.sign_pk())}, {"msg", hx(msg)}, {"sig", hx(f.dev.sign(msg))}});
  reqs.push_back({{"op", "x25519_pub"}, {"secret", hx(f.dev.seal_secret())}});
  for (std::uint32_t epoch : {0u, 9u})
    reqs.push_back({{"op", "open_approval"},
                    {"secret", hx(f.dev.seal_secret())},
                    {"request_id", "req-\u00e9"},
                    {"pairing", hx(f.pairing.reveal())},
                    {"env", hx(*seal_approval(f.dev.seal_pk(), "req-\u00e9", f.pairing.reveal(),
                                              f.vk.reveal(), epoch))}});
  RecoveryKeys rk = recovery_keys(f.recovery.reveal());
  reqs.push_back({{"op", "open_recovery"},
                  {"recovery_secret", hx(f.recovery.reveal())},
                  {"env", hx(*seal_recovery(rk, f.vk.reveal(), 4))}});
  reqs.push_back({{"op", "recovery_identity"}, {"recovery_secret", hx(f.recovery.reveal())}});
  reqs.push_back(
      {{"op", "open_rotation"},
       {"secret", hx(f.dev.seal_secret())},
       {"current_vk", hx(f.vk.reveal())},
       {"epoch", 3},
       {"device_id", "0123abcd"},
       {"env", hx(*seal_rotation(f.dev.seal_pk(), f.vk.reveal(), 3, "0123abcd", f.next_vk.reveal()))}});
  reqs.push_back({{"op", "enroll_proof"},
                  {"pairing", hx(f.pairing.reveal())},
                  {"name", "Büro-Mac"},
                  {"sign_pk", hx(f.dev.sign_pk())},
                  {"seal_pk", hx(f.dev.seal_pk())}});
  reqs.push_back({{"op", "canonical"},
                  {"method", "delete"},
                  {"path", "/v1/records/a%20b?since=3"},
                  {"timestamp", 1700000123},
                  {"nonce", "9f"},
                  {"body", hx(to_bytes("{\"a\":1}"))}});
  reqs.push_back(
      {{"op", "codes"}, {"pairing", hx(f.pairing.reveal())}, {"recovery", hx(f.recovery.reveal())}});

  Json got = run_python("oracle.py", &reqs);
  ASSERT_EQ(got.size(), reqs.size()) << got.dump();
  std::size_t i = 0;
  for (const auto& p : expect_plain) EXPECT_EQ(got[i++].value("plain", "?"), p);
  EXPECT_TRUE(got[i++].value("ok", false));
  EXPECT_EQ(got[i++]["pk"], hx(f.dev.seal_pk()));
  for (std::uint32_t epoch : {0u, 9u}) {
    EXPECT_EQ(got[i]["vault_key"], hx(f.vk.reveal())) << got[i].dump();
    EXPECT_EQ(got[i]["epoch"], epoch);
    EXPECT_EQ(got[i++]["payload_len"], epoch ? 68 : 64);
  }
  EXPECT_EQ(got[i]["vault_key"], hx(f.vk.reveal())) << got[i].dump();
  EXPECT_EQ(got[i++]["epoch"], 4);
  EXPECT_EQ(got[i]["sign_pk"], hx(rk.device_keys().sign_pk()));
  EXPECT_EQ(got[i++]["seal_pk"], hx(rk.device_keys().seal_pk()));
  EXPECT_EQ(got[i++]["vault_key"], hx(f.next_vk.reveal()));
  EXPECT_EQ(got[i++]["proof"],
            enroll_proof(f.pairing.reveal(), "Büro-Mac", f.dev.sign_pk(), f.dev.seal_pk()));
  EXPECT_EQ(got[i++]["text"], canonical_request("delete", "/v1/records/a%20b?since=3", 1700000123, "9f",
                                                to_bytes("{\"a\":1}")));
  EXPECT_EQ(got[i]["pairing"], format_pairing_secret(f.pairing.reveal()));
  EXPECT_EQ(got[i++]["recovery"], format_recovery_key(f.recovery.reveal()));
}

TEST(Oracle, WeOpenWhatPythonMakes) {
  Fixture f;
  Bytes seed(32, 0x5a);
  Bytes msg = to_bytes("signed by the other side");
  Bytes plain = to_bytes("secret bytes from python");
  Bytes ctx = to_bytes("zavik-envelope/v1/x");
  RecoveryKeys rk = recovery_keys(f.recovery.reveal());
  Json reqs = {
      {{"op", "seal_box"}, {"pk", hx(f.dev.seal_pk())}, {"context", hx(ctx)}, {"plain", hx(plain)}},
      {{"op", "seal_box"}, {"pk", hx(f.dev.seal_pk())}, {"context", ""}, {"plain", ""}},
      {{"op", "sign"}, {"seed", hx(seed)}, {"msg", hx(msg)}},
      {{"op", "seal_approval"},
       {"pk", hx(f.dev.seal_pk())},
       {"request_id", "r1"},
       {"pairing", hx(f.pairing.reveal())},
       {"vault_key", hx(f.vk.reveal())},
       {"epoch", 0}},
      {{"op", "seal_approval"},
       {"pk", hx(f.dev.seal_pk())},
       {"request_id", "r1"},
       {"pairing", hx(f.pairing.reveal())},
       {"vault_key", hx(f.vk.reveal())},
       {"epoch", 4294967295u}},
      {{"op", "seal_recovery"},
       {"recovery_secret", hx(f.recovery.reveal())},
       {"vault_key", hx(f.vk.reveal())},
       {"epoch", 2}},
      {{"op", "seal_rotation"},
       {"pk", hx(f.dev.seal_pk())},
       {"current_vk", hx(f.vk.reveal())},
       {"epoch", 8},
       {"device_id", "dev-z"},
       {"new_vk", hx(f.next_vk.reveal())}},
      {{"op", "enroll_proof"},
       {"pairing", hx(f.pairing.reveal())},
       {"name", "laptop"},
       {"sign_pk", hx(f.dev.sign_pk())},
       {"seal_pk", hx(f.dev.seal_pk())}},
  };
  Json got = run_python("oracle.py", &reqs);
  ASSERT_EQ(got.size(), reqs.size()) << got.dump();

  auto box = open_sealed(f.dev.seal_secret(), ctx, H(got[0]["box"]));
  ASSERT_TRUE(box);
  EXPECT_EQ(as_chars(box->reveal()), as_chars(plain));
  auto empty = open_sealed(f.dev.seal_secret(), {}, H(got[1]["box"]));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Deterministic signatures: the same seed and message give the same bytes on both sides.
  Bytes stored = seed;
  stored.resize(64, 1);
  DeviceKeys signer = *DeviceKeys::from_stored(stored);
  EXPECT_EQ(got[2]["pk"], hx(signer.sign_pk()));
  EXPECT_EQ(got[2]["sig"], hx(signer.sign(msg)));
  EXPECT_TRUE(verify(H(got[2]["pk"]), msg, H(got[2]["sig"])));

  for (int k : {3, 4}) {
    auto a = open_approval(f.dev.seal_secret(), "r1", f.pairing.reveal(), H(got[k]["env"]));
    ASSERT_TRUE(a) << k;
    EXPECT_EQ(a->vault_key, f.vk);
    EXPECT_EQ(a->epoch, k == 3 ? 0u : 4294967295u);
  }
  auto r = open_recovery(rk, H(got[5]["env"]));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->vault_key, f.vk);
  EXPECT_EQ(r->epoch, 2u);
  auto rot = open_rotation(f.dev.seal_secret(), f.vk.reveal(), 8, "dev-z", H(got[6]["env"]));
  ASSERT_TRUE(rot);
  EXPECT_EQ(*rot, f.next_vk);
  EXPECT_TRUE(verify_enroll_proof(f.pairing.reveal(), "laptop", f.dev.sign_pk(), f.dev.seal_pk(),
                                  got[7]["proof"].get<std::string>()));
}
