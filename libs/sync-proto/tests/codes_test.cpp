// The pairing code and the sync recovery key as typed by people: what each parser forgives and
// what it refuses. The two parsers skip different characters on purpose.
#include "sync-proto/codes.h"

#include <gtest/gtest.h>

#include "base/hex.h"

using namespace zd;
using namespace zd::sync_proto;

namespace {
// Bytes chosen so that the code uses letters and digits: "ABCDEFGHIJKLMNOP" style groups.
const Bytes PAIRING = *hex_decode("00443214c74254b635cf");
const Bytes RECOVERY = *hex_decode("00443214c74254b635cf84653a56d7c675be77df");
}  // namespace

TEST(PairingCode, FormatIsFourGroupsOfFour) {
  EXPECT_EQ(format_pairing_secret(PAIRING), "ABCD-EFGH-IJKL-MNOP");
  Bytes ones(10, 0xff);
  EXPECT_EQ(format_pairing_secret(ones), "7777-7777-7777-7777");
}

TEST(PairingCode, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"ABCD-EFGH-IJKL-MNOP", true},
      {"abcd-efgh-ijkl-mnop", true},
      {"AbCd eFgH iJkL mNoP", true},
      {"ABCDEFGHIJKLMNOP", true},
      {"  ABCD--EFGH IJKL-MNOP  ", true},
      {"ABCD\tEFGH-IJKL-MNOP", false},  // only "-" and space are skipped
      {"ABCD\nEFGH-IJKL-MNOP", false},
      {"ABCD-EFGH-IJKL-MNO", false},    // 15 characters
      {"ABCD-EFGH-IJKL-MNOPQ", false},  // 17
      {"ABCD-EFGH-IJKL-MNO1", false},   // not in the alphabet
      {"ABCD-EFGH-IJKL-MNO8", false},
      {"ABCD-EFGH-IJKL-MNO=", false},
      {"ABCD_EFGH_IJKL_MNOP", false},
      {"ABCD\xc2\xa0"
       "EFGH-IJKL-MNOP",
       false},  // no-break space
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parse_pairing_secret(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_TRUE(std::ranges::equal(got->reveal(), PAIRING)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), ProtoError::CodeMismatch) << c.text;
    }
  }
}

TEST(RecoveryKey, FormatIsPrefixAndEightGroups) {
  std::string text = format_recovery_key(RECOVERY);
  EXPECT_EQ(text, "SYNC-ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567");
  EXPECT_EQ(text.size(), 44u);
  auto back = parse_recovery_key(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::ranges::equal(back->reveal(), RECOVERY));
}

TEST(RecoveryKey, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"SYNC-ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", true},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", true},
      {"sync-abcd-efgh-ijkl-mnop-qrst-uvwx-yz23-4567", true},
      {"SYNC ABCD EFGH IJKL\nMNOP QRST\r\nUVWX\tYZ23 4567\n", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
      {"SYNCABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-456", false},    // 31
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-45678", false},  // 33
      {"SYNC-ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-456", false},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4560", false},  // "0" is not Base32
      {"SINK-ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", false},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-456=", false},
      {"ABCD.EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", false},
      {"ABCD\xc2\xa0"
       "EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = parse_recovery_key(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_TRUE(std::ranges::equal(got->reveal(), RECOVERY)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), ProtoError::Malformed) << c.text;
    }
  }
}
