// Known answers for the primitives under the vault (RFC 9106, the XChaCha20-Poly1305 draft, RFC 4231)
// and the rules built on them: labels, key-derivation parameter checks, blind ids, recovery keys.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "vault/kdf.h"
#include "vault/recovery.h"
#include "vault/sealing.h"

using namespace zd;
using namespace zd::vault;

namespace {

Bytes unhex(std::string_view h) { return *hex_decode(h); }
Bytes filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

}  // namespace

TEST(Argon2id, Rfc9106TestVector) {
  auto tag = argon2id(filled(32, 0x01), filled(16, 0x02), 3, 32, 4, 32, filled(8, 0x03), filled(12, 0x04));
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex_encode(tag->reveal()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, DeriveKekMatchesReferenceVectorWithoutSecretOrAd) {
  // The reference implementation's Argon2id v1.3 vector: "password", "somesalt", t=2, 64 MiB, 1 lane.
  Kdf kdf{"argon2id", 65536, 2, 1, b64_encode(as_bytes("somesalt"))};
  auto kek = derive_kek(as_bytes("password"), kdf);
  ASSERT_TRUE(kek);
  EXPECT_EQ(hex_encode(kek->reveal()), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Argon2id, UnusableParametersAreDamageAndNeverHashed) {
  // Each of these would take gigabytes or run forever if it reached the hash.
  const std::string salt = b64_encode(filled(16, 7));
  struct Case {
    const char* name;
    Kdf kdf;
    VaultErrc want;
  } cases[] = {
      {"no lanes", {"argon2id", 0xFFFFFFFF, 0xFFFFFFFF, 0, salt}, VaultErrc::Corrupt},
      {"no passes", {"argon2id", 0xFFFFFFFF, 0, 1, salt}, VaultErrc::Corrupt},
      {"7 KiB", {"argon2id", 7, 0xFFFFFFFF, 1, salt}, VaultErrc::Corrupt},
      {"memory below 8 per lane", {"argon2id", 8 * 1000 - 1, 0xFFFFFFFF, 1000, salt}, VaultErrc::Corrupt},
      {"too many lanes", {"argon2id", 0xFFFFFFFF, 0xFFFFFFFF, 1u << 24, salt}, VaultErrc::Corrupt},
      {"argon2i", {"argon2i", 0xFFFFFFFF, 0xFFFFFFFF, 1, salt}, VaultErrc::Corrupt},
      {"salt not Base64", {"argon2id", 0xFFFFFFFF, 0xFFFFFFFF, 1, "abc"}, VaultErrc::Corrupt},
      {"salt under the hash's minimum", {"argon2id", 8, 1, 1, b64_encode(filled(7, 1))}, VaultErrc::Crypto},
      // Usable by the hash but far beyond what this program writes: hours of passes, gigabytes.
      {"2^32-1 passes", {"argon2id", 8, 0xFFFFFFFF, 1, salt}, VaultErrc::Corrupt},
      {"65 passes", {"argon2id", 8, 65, 1, salt}, VaultErrc::Corrupt},
      {"1 GiB and 1 KiB", {"argon2id", (1u << 20) + 1, 1, 1, salt}, VaultErrc::Corrupt},
      {"65 lanes", {"argon2id", 65 * 8, 1, 65, salt}, VaultErrc::Corrupt},
      {"1 GiB times 13 passes", {"argon2id", 1u << 20, 13, 1, salt}, VaultErrc::Corrupt},
  };
  for (const auto& c : cases) {
    auto r = derive_kek(as_bytes("secret"), c.kdf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.want) << c.name;
  }
  // Boundaries that are allowed: 8 KiB per lane, any salt length the hash takes.
  EXPECT_TRUE(derive_kek(as_bytes("secret"), {"argon2id", 16, 1, 2, b64_encode(filled(8, 1))}));
  EXPECT_TRUE(derive_kek(as_bytes("secret"), {"argon2id", 8, 1, 1, b64_encode(filled(64, 1))}));
  // The upper bounds themselves are still read.
  EXPECT_TRUE(derive_kek(as_bytes("secret"), {"argon2id", 64 * 8, 64, 64, b64_encode(filled(16, 1))}));
  EXPECT_TRUE(kdf_usable(1u << 20, 12, 1));
  EXPECT_TRUE(kdf_usable(65536, 3, 1));
  EXPECT_FALSE(kdf_usable(1u << 20, 13, 1));
}

TEST(XChaCha20Poly1305, DraftTestVectorOpensAndRefusesTampering) {
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string ad(as_chars(unhex("50515253c0c1c2c3c4c5c6c7")));
  const std::string nonce = b64_encode(unhex("404142434445464748494a4b4c4d4e4f5051525354555657"));
  const Bytes ct = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52e"
      "c0875924c1c7987947deafd8780acf49");
  auto opened = open_sealed(key, ad, nonce, b64_encode(ct));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->reveal_text(), plain);

  Bytes flipped = ct;
  flipped[10] ^= 1;
  EXPECT_EQ(open_sealed(key, ad, nonce, b64_encode(flipped)).error().code(), VaultErrc::BadSecret);
  EXPECT_EQ(open_sealed(key, ad + "x", nonce, b64_encode(ct)).error().code(), VaultErrc::BadSecret);
  // A nonce of the wrong length or text that is not Base64 is damage, not a wrong key.
  for (std::size_t n : {23u, 25u, 0u})
    EXPECT_EQ(open_sealed(key, ad, b64_encode(filled(n, 0x40)), b64_encode(ct)).error().code(), VaultErrc::Corrupt)
        << n;
  EXPECT_EQ(open_sealed(key, ad, nonce, "not base64!").error().code(), VaultErrc::Corrupt);
  EXPECT_EQ(open_sealed(key, ad, nonce.substr(0, nonce.size() - 1), b64_encode(ct)).error().code(),
            VaultErrc::Corrupt);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {filled(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {filled(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, as_bytes(c.data))), c.mac) << c.data;
}

TEST(BlindId, KindAndNameAreSeparatedAndStable) {
  const Bytes key = filled(32, 9);
  auto a = blind_id_with(key, "hostkey", "build-box:22");
  EXPECT_EQ(a, blind_id_with(key, "hostkey", "build-box:22"));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(blind_id_with(key, "ab", "c"), blind_id_with(key, "a", "bc"));
  EXPECT_NE(a, blind_id_with(filled(32, 8), "hostkey", "build-box:22"));
  // HMAC over prefix, kind, one zero byte, name; first 16 bytes.
  std::string msg = std::string("zavik-vault/v1/blind-id/hostkey") + '\0' + "build-box:22";
  EXPECT_EQ(a, hex_encode(ByteView(hmac_sha256(key, as_bytes(msg))).first(16)));
}

TEST(Sealing, LabelsBindValuesToTheirIdAndRevision) {
  const Bytes vk = filled(32, 3);
  auto rec = seal_record(vk, "abc", 4, "session", Json{{"host", "h"}});
  ASSERT_TRUE(rec);
  Sealed s{4, false, rec->nonce, rec->ct};
  auto opened = open_record(vk, "abc", s);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, "session");
  EXPECT_EQ(opened->data["host"], "h");
  EXPECT_EQ(opened->rev, 4u);
  Sealed other_rev = s;
  other_rev.rev = 5;
  EXPECT_EQ(open_record(vk, "abd", s).error().code(), VaultErrc::Corrupt);
  EXPECT_EQ(open_record(vk, "abc", other_rev).error().code(), VaultErrc::Corrupt);
  EXPECT_EQ(open_record(filled(32, 4), "abc", s).error().code(), VaultErrc::Corrupt);

  auto tomb = seal_tombstone(vk, "abc", 5);
  ASSERT_TRUE(tomb);
  EXPECT_TRUE(is_tombstone(vk, "abc", 5, tomb->nonce, tomb->ct));
  EXPECT_FALSE(is_tombstone(vk, "abc", 6, tomb->nonce, tomb->ct));
  EXPECT_FALSE(is_tombstone(vk, "abc", 4, rec->nonce, rec->ct));  // opens only as a record
  auto not_word = seal(vk, tombstone_label("abc", 5), as_bytes("deleteD"));
  EXPECT_FALSE(is_tombstone(vk, "abc", 5, not_word->nonce, not_word->ct));
  EXPECT_FALSE(is_tombstone(vk, "abc", 5, "", ""));

  // A record whose plaintext is not {"kind","data"} is damage.
  for (std::string_view bad : {"{\"kind\":1,\"data\":2}", "{\"data\":2}", "{\"kind\":\"a\"}", "[]", "{"}) {
    auto b = seal(vk, record_label("x", 1), as_bytes(bad));
    EXPECT_EQ(open_record(vk, "x", {1, false, b->nonce, b->ct}).error().code(), VaultErrc::Corrupt) << bad;
  }
  EXPECT_EQ(*plain_json("k", Json{{"b", 1}, {"a", "é"}}), "{\"kind\":\"k\",\"data\":{\"a\":\"é\",\"b\":1}}");
}

// The ciphertext text is canonical Base64: the same bytes spelt another way do not open. libsodium
// alone reads "é" (two bytes from 0x80 up) as "//".
TEST(Sealing, ARecordWhoseBase64IsSpeltOtherwiseIsDamage) {
  const Bytes vk = filled(32, 3);
  std::optional<CheckBlob> rec;
  // About one sealing in fifty has "//" in its ciphertext text.
  for (int tries = 0; tries < 100'000 && !rec; ++tries) {
    auto b = seal_record(vk, "abc", 1, "session", Json{{"host", "h"}});
    if (b->ct.find("//") != std::string::npos) rec = *b;
  }
  ASSERT_TRUE(rec);
  Sealed s{1, false, rec->nonce, rec->ct};
  ASSERT_TRUE(open_record(vk, "abc", s));
  s.ct.replace(s.ct.find("//"), 2, "\xc3\xa9");
  EXPECT_EQ(open_record(vk, "abc", s).error().code(), VaultErrc::Corrupt);
}

// Another of the user's devices may send any plaintext; one nested past the reader's limit is damage
// (copying or writing it would recurse once per level).
TEST(Sealing, ARecordNestedPastTheReadersLimitIsDamage) {
  const Bytes vk = filled(32, 3);
  auto plain = [](std::size_t depth) {
    return "{\"kind\":\"session\",\"data\":{\"name\":\"deep\",\"host\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
  };
  auto ok = seal(vk, record_label("x", 1), as_bytes(plain(JSON_MAX_DEPTH - 2)));
  EXPECT_TRUE(open_record(vk, "x", {1, false, ok->nonce, ok->ct}));
  auto deep = seal(vk, record_label("x", 1), as_bytes(plain(50'000)));
  EXPECT_EQ(open_record(vk, "x", {1, false, deep->nonce, deep->ct}).error().code(), VaultErrc::Corrupt);
}

TEST(Sealing, CheckValueAcceptsOnlyTheVaultKey) {
  const Bytes vk = filled(32, 5);
  auto check = make_check(vk);
  ASSERT_TRUE(check);
  EXPECT_TRUE(*check_matches(vk, *check));
  EXPECT_EQ(check_matches(filled(32, 6), *check).error().code(), VaultErrc::BadSecret);
  auto other = seal(vk, CHECK_LABEL, as_bytes("zavik-vault-checK"));
  EXPECT_FALSE(*check_matches(vk, *other));
}

TEST(Wrap, UnwrapsOnlyWithTheSameSecretAndLabelAndNeverReusesSaltOrNonce) {
  const Bytes vk = filled(32, 0x42);
  KdfCost cheap{8, 1, 1};
  auto a = wrap_vk(as_bytes("secret one"), vk, PASSPHRASE_LABEL, cheap);
  auto b = wrap_vk(as_bytes("secret one"), vk, PASSPHRASE_LABEL, cheap);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->kdf.salt, b->kdf.salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_EQ(b64_decode(a->kdf.salt)->size(), KDF_SALT_BYTES);
  EXPECT_EQ(hex_encode(unwrap_vk(as_bytes("secret one"), *a, PASSPHRASE_LABEL)->reveal()), hex_encode(vk));
  EXPECT_EQ(unwrap_vk(as_bytes("secret two"), *a, PASSPHRASE_LABEL).error().code(), VaultErrc::BadSecret);
  EXPECT_EQ(unwrap_vk(as_bytes("secret one"), *a, RECOVERY_LABEL).error().code(), VaultErrc::BadSecret);
  // The default cost is what the file format writes.
  KdfCost std_cost;
  EXPECT_EQ(std_cost.m_kib, 65536u);
  EXPECT_EQ(std_cost.t, 3u);
  EXPECT_EQ(std_cost.p, 1u);

  // A wrap that opens to anything but 32 bytes is damage.
  Kdf kdf{"argon2id", 8, 1, 1, b64_encode(filled(16, 1))};
  auto kek = derive_kek(as_bytes("s"), kdf);
  auto short_key = seal(kek->reveal(), PASSPHRASE_LABEL, filled(31, 1));
  Wrapped w{kdf, short_key->nonce, short_key->ct};
  EXPECT_EQ(unwrap_vk(as_bytes("s"), w, PASSPHRASE_LABEL).error().code(), VaultErrc::Corrupt);
}

TEST(RecoveryKey, EncodesEightGroupsOfBase32) {
  Bytes raw(20);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::string text = recovery_encode(raw);
  EXPECT_EQ(text.size(), 39u);
  EXPECT_EQ(text, "AEHB-WKBV-IJHV-Y2LW-QOIJ-3KVX-YTI5-527Y");  // Python base64.b32encode
  EXPECT_EQ(recovery_encode(filled(20, 0)), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  EXPECT_NE(*new_recovery_key(), *new_recovery_key());
}

TEST(RecoveryKey, NormalizeDropsSpacingAndDashesAndUpperCasesAsciiOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
      {"abcd efgh\nijkl\tmnop\r\nqrst uvwx yz23 4567", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
      {"  abcd\u00A0efgh\u2003ijkl\u3000-\u0085mn", "ABCDEFGHIJKLMN"},
      {"äbc-é", "äBCé"},  // non-ASCII letters stay as typed
      {"ﬁ_0", "ﬁ_0"},
      {"---", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recovery_normalize(c.in).reveal_text(), c.out) << c.in;
}
