// Device keys, strict signatures, sealed boxes, the request text and the byte helpers, checked
// against RFC 8032, RFC 7748 and RFC 5869 vectors and edge cases built by an independent script.
#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "base/base64.h"
#include "base/hex.h"
#include "sync-proto/bytes.h"
#include "sync-proto/canonical_request.h"
#include "sync-proto/device_keys.h"
#include "sync-proto/hkdf.h"
#include "sync-proto/sealed_box.h"
#include "sync-proto/tests/python_oracle.h"

using namespace zd;
using namespace zd::sync_proto;

namespace {

Bytes H(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b) << hex;
  return b.value_or(Bytes{});
}

std::string hx(ByteView b) { return hex_encode(b); }

DeviceKeys keys_from(std::string_view seed_hex, std::string_view seal_hex) {
  Bytes stored = H(seed_hex);
  Bytes seal = H(seal_hex);
  stored.insert(stored.end(), seal.begin(), seal.end());
  return *DeviceKeys::from_stored(stored);
}

}  // namespace

TEST(DeviceKeys, Rfc8032SignaturesAndRfc7748PublicKeys) {
  struct Case {
    const char *seed, *msg, *pk, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe2465"
       "5141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302aeeb0"
       "0d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed28dc0"
       "27beceea1ec40a"},
  };
  // RFC 7748 section 6.1: Alice's and Bob's X25519 keys ride along as sealing secrets.
  const char* x_secret[] = {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                            "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"};
  const char* x_public[] = {"8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
                            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
                            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    DeviceKeys k = keys_from(c.seed, x_secret[i]);
    EXPECT_EQ(hx(k.sign_pk()), c.pk);
    EXPECT_EQ(hx(k.seal_pk()), x_public[i]);
    Bytes msg = H(c.msg);
    EXPECT_EQ(hx(k.sign(msg)), c.sig);
    EXPECT_TRUE(verify(H(c.pk), msg, H(c.sig)).has_value());
    // The stored form is the seed followed by the sealing secret.
    EXPECT_EQ(hx(k.stored().reveal()), std::string(c.seed) + x_secret[i]);
  }
}

TEST(DeviceKeys, Rfc7748SharedSecretUnderTheBoxPrimitive) {
  std::uint8_t shared[32];
  ASSERT_EQ(
      crypto_scalarmult(shared, H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data(),
                        H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f").data()),
      0);
  EXPECT_EQ(hx(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Section 5.2: the scalar is clamped and the top bit of u ignored.
  ASSERT_EQ(
      crypto_scalarmult(shared, H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(),
                        H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c").data()),
      0);
  EXPECT_EQ(hx(shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

TEST(DeviceKeys, GenerateGivesFreshKeysAndStoredFormRoundTrips) {
  auto a = DeviceKeys::generate();
  auto b = DeviceKeys::generate();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stored().size(), 64u);
  EXPECT_NE(a->sign_pk(), b->sign_pk());
  EXPECT_NE(a->seal_pk(), b->seal_pk());
  auto again = DeviceKeys::from_stored(a->stored().reveal());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sign_pk(), a->sign_pk());
  EXPECT_EQ(again->seal_pk(), a->seal_pk());
  for (std::size_t n : {0u, 32u, 63u, 65u, 96u})
    EXPECT_EQ(DeviceKeys::from_stored(Bytes(n, 1)).error(), ProtoError::Malformed) << n;
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {{},
       {},
       {},
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327"
       "5600c2f09b8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (int i = 0; i < 0x50; ++i) {
    cases[1].ikm.push_back(static_cast<std::uint8_t>(i));
    cases[1].salt.push_back(static_cast<std::uint8_t>(0x60 + i));
    cases[1].info.push_back(static_cast<std::uint8_t>(0xb0 + i));
  }
  for (const auto& c : cases) {
    Bytes out(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, c.info, out));
    EXPECT_EQ(hx(out), c.okm);
  }
}

// Strict verification: only the key's encoding decides Malformed; small-order keys, small-order or
// non-canonical R and non-canonical S are BadSignature. Cases come from the RFC 8032 reference
// arithmetic in ed25519_cases.py, including 300 random keys classified by its decoder.
TEST(Verify, StrictCasesFromIndependentArithmetic) {
  Json cases = sync_proto::testing::run_python("ed25519_cases.py");
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    auto got =
        verify(H(c["pk"].get<std::string>()), H(c["msg"].get<std::string>()), H(c["sig"].get<std::string>()));
    std::string expect = c["expect"];
    std::string name = c["name"];
    if (expect == "ok") {
      EXPECT_TRUE(got.has_value()) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error(), expect == "malformed" ? ProtoError::Malformed : ProtoError::BadSignature)
          << name;
    }
  }
}

TEST(Verify, FlippedBitsWrongSizesAndWrongKeys) {
  auto k = DeviceKeys::generate();
  auto other = DeviceKeys::generate();
  Bytes msg = to_bytes("GET /v1/devices");
  Signature sig = k->sign(msg);
  ASSERT_TRUE(verify(k->sign_pk(), msg, sig));
  for (std::size_t bit : {0u, 100u, 255u, 300u, 511u}) {
    Signature bad = sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(verify(k->sign_pk(), msg, bad).error(), ProtoError::BadSignature) << bit;
  }
  Bytes other_msg = msg;
  other_msg.back() ^= 1;
  EXPECT_EQ(verify(k->sign_pk(), other_msg, sig).error(), ProtoError::BadSignature);
  EXPECT_EQ(verify(other->sign_pk(), msg, sig).error(), ProtoError::BadSignature);
  EXPECT_EQ(verify(ByteView(k->sign_pk()).first(31), msg, sig).error(), ProtoError::Malformed);
  EXPECT_EQ(verify(k->sign_pk(), msg, ByteView(sig).first(63)).error(), ProtoError::Malformed);
  // y = 2 is not on the curve.
  Bytes not_a_point(32, 0);
  not_a_point[0] = 2;
  EXPECT_EQ(verify(not_a_point, msg, sig).error(), ProtoError::Malformed);
}

TEST(SealedBox, OpensOnlyForItsRecipientAndContext) {
  auto alice = DeviceKeys::generate();
  auto bob = DeviceKeys::generate();
  Bytes plain = to_bytes("the vault key travels here");
  auto box = seal(alice->seal_pk(), as_bytes("a"), plain);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), plain.size() + BOX_OVERHEAD);
  auto opened = open_sealed(alice->seal_secret(), as_bytes("a"), *box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_chars(opened->reveal()), as_chars(plain));
  EXPECT_EQ(open_sealed(alice->seal_secret(), as_bytes("b"), *box).error(), ProtoError::DecryptionFailed);
  EXPECT_EQ(open_sealed(bob->seal_secret(), as_bytes("a"), *box).error(), ProtoError::DecryptionFailed);
  // Any changed byte (ephemeral key, nonce, ciphertext, tag) breaks it.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{55}, std::size_t{56},
                         box->size() - 1}) {
    Bytes bad = *box;
    bad[at] ^= 0x40;
    EXPECT_EQ(open_sealed(alice->seal_secret(), as_bytes("a"), bad).error(), ProtoError::DecryptionFailed)
        << at;
  }
  Bytes cut(box->begin(), box->end() - 1);
  EXPECT_EQ(open_sealed(alice->seal_secret(), as_bytes("a"), cut).error(), ProtoError::DecryptionFailed);
}

TEST(SealedBox, EmptyPlaintextAndShortInput) {
  auto k = DeviceKeys::generate();
  auto box = seal(k->seal_pk(), as_bytes("ctx"), {});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 72u);
  auto opened = open_sealed(k->seal_secret(), as_bytes("ctx"), *box);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  for (std::size_t n : {0u, 1u, 56u, 71u})
    EXPECT_EQ(open_sealed(k->seal_secret(), as_bytes("ctx"), ByteView(*box).first(n)).error(),
              ProtoError::Malformed)
        << n;
}

TEST(SealedBox, TwoBoxesOfOneMessageShareNoByte) {
  auto k = DeviceKeys::generate();
  Bytes plain(40, 0x55);
  auto a = seal(k->seal_pk(), as_bytes("x"), plain);
  auto b = seal(k->seal_pk(), as_bytes("x"), plain);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  // Fresh ephemeral key and nonce: equal bytes at a position are chance (1/256 each), not structure.
  std::size_t same = 0;
  for (std::size_t i = 0; i < a->size(); ++i) same += (*a)[i] == (*b)[i];
  EXPECT_LT(same, 6u);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 56), Bytes(b->begin(), b->begin() + 56));
}

TEST(SealedBox, SmallOrderRecipientAndEphemeralKeysAreRefused) {
  // u = 0 and u = 1 give an all-zero shared secret: a box "to" them would be readable by anyone.
  Key32 zero{}, one{};
  one[0] = 1;
  for (const Key32& pk : {zero, one})
    EXPECT_EQ(seal(pk, as_bytes("c"), Bytes(4)).error(), ProtoError::DecryptionFailed);
  auto k = DeviceKeys::generate();
  auto box = seal(k->seal_pk(), as_bytes("c"), Bytes(4));
  std::fill(box->begin(), box->begin() + 32, 0);
  EXPECT_EQ(open_sealed(k->seal_secret(), as_bytes("c"), *box).error(), ProtoError::DecryptionFailed);
}

TEST(CanonicalRequest, SixLinesWithoutFinalLineFeed) {
  Bytes empty;
  EXPECT_EQ(canonical_request("post", "/v1/records/abc?x=1", 1700000000, "00ff", empty),
            "zavik-sync/v1\nPOST\n/v1/records/abc?x=1\n1700000000\n00ff\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(
      canonical_request("Get", "/v1/x", -5, "n", to_bytes("abc")),
      "zavik-sync/v1\nGET\n/v1/x\n-5\nn\nba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Bytes, RandomIdsAndRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = random_id();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 24u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto a = rand_bytes<32>(), b = rand_bytes<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(hex(H("00ff10ab")), "00ff10ab");
}

TEST(Bytes, Unb64OfExactly32CanonicalBytes) {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7);
  std::string text = b64_encode(k);
  auto got = unb64_32(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), k);
  std::string unpadded = text.substr(0, text.find('='));
  // A key of 0xff bytes is "//..."; the same text with "//" written as "é" is no key.
  std::string ones = b64_encode(Bytes(32, 0xff));
  ASSERT_TRUE(unb64_32(ones));
  std::string accented = "\xc3\xa9" + ones.substr(2);
  for (const std::string& bad : {b64_encode(Bytes(31, 1)), b64_encode(Bytes(33, 1)), unpadded, text + "\n",
                                 std::string("not base64 at all"), std::string(), accented})
    EXPECT_EQ(unb64_32(bad).error(), ProtoError::Malformed) << bad;
}
