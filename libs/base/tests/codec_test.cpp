#include <gtest/gtest.h>

#include <set>

#include "base/base32.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/random.h"

using namespace zd;

TEST(Base64, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                   {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
                                                   {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : v) {
    EXPECT_EQ(b64_encode(as_bytes(plain)), enc);
    auto d = b64_decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(as_chars(*d), plain);
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-v", "Z===", "Zm9vY", "====", "Zg==Zg==",
                          "Zm_v", "Zm9v\xff\xff\xff\xff"})
    EXPECT_FALSE(b64_decode(bad)) << bad;
}

// Bytes from 0x80 up are not "/": libsodium's own decoder reads them so.
TEST(Base64, RefusesBytesOutsideTheAlphabet) {
  ASSERT_TRUE(b64_decode("////"));
  ASSERT_TRUE(b64_decode("Zm//"));
  EXPECT_FALSE(b64_decode("\xff\xff\xff\xff"));
  EXPECT_FALSE(b64_decode("Zm\xc3\xa9"));  // "Zmé"
  EXPECT_FALSE(b64_decode(std::string("Zm9v\0\0\0\0", 8)));
  for (int c = 0x80; c <= 0xff; ++c) {
    std::string text = "Zm8" + std::string(1, static_cast<char>(c));
    EXPECT_FALSE(b64_decode(text)) << c;
  }
}

TEST(Base32, Rfc4648VectorsRoundTrip) {
  const std::pair<const char*, const char*> v[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},
                                                   {"foo", "MZXW6"},   {"foob", "MZXW6YQ"},   {"fooba", "MZXW6YTB"},
                                                   {"foobar", "MZXW6YTBOI"}};
  for (auto [plain, enc] : v) {
    EXPECT_EQ(b32_encode(as_bytes(plain)), enc);
    auto d = b32_decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(as_chars(*d), plain);
  }
  EXPECT_EQ(b32_encode(as_bytes("f"), true), "MY======");
  EXPECT_EQ(as_chars(*b32_decode("MY======")), "f");
}

TEST(Base32, RefusesBadAlphabetLengthAndBits) {
  for (const char* bad : {"my", "M1", "M", "MZX", "MZXW6Y", "MZ", "MY=", "MZXW6YT0"}) EXPECT_FALSE(b32_decode(bad)) << bad;
}

TEST(Base32, PaddingMustOnlyCompleteTheLastGroup) {
  for (const char* good : {"MY======", "MZXQ====", "MZXW6===", "MZXW6YQ=", "MZXW6YTBOI======"})
    EXPECT_TRUE(b32_decode(good)) << good;
  for (const char* bad : {"========", "MY==============", "MZXW6YTB========", "MY=====", "MY=======", "MZXW6YQ==",
                          "MZ=XW6YQ", "MY======MY======"})
    EXPECT_FALSE(b32_decode(bad)) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), Bytes(b, b + 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Ids, NewIdIs24LowerHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 24u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(random_bytes(1000).size(), 1000u);  // crosses the 256-byte entropy limit
}
