#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/unicode.h"

using namespace zd::unicode;

TEST(Unicode, FullLowerCasing) {
  EXPECT_EQ(to_lower("ABC Ünïcode"), "abc ünïcode");
  EXPECT_EQ(to_lower("ΣΟΦΟΣ"), "σοφος");  // final sigma needs context, not a per-character map
  EXPECT_EQ(to_lower("İ"), "i̇");         // one character becomes two
  EXPECT_EQ(to_lower("Привет"), "привет");
}

TEST(Unicode, Properties) {
  for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u1680', U'\u2003', U'\u2028', U'\u3000', U'\u0085'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<int>(c);
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'字'));
  EXPECT_TRUE(is_numeric(U'٣'));
  EXPECT_TRUE(is_numeric(U'Ⅻ'));
  EXPECT_FALSE(is_alphabetic(U'-'));
  EXPECT_TRUE(is_control(U'\u0085'));
}

TEST(Unicode, Utf8HandlingAndTrim) {
  EXPECT_TRUE(valid_utf8("héllo"));
  EXPECT_FALSE(valid_utf8("\xff"));
  EXPECT_FALSE(valid_utf8("\xc3"));
  EXPECT_EQ(lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(trim("\u3000 hi there\t\n"), "hi there");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(is_blank(" \u00A0 "));
  EXPECT_EQ(char_count("añ字"), 3u);
}

// Remote names carried through the interface: any bytes come back as they went, the carried form
// is valid UTF-8, and a raw byte never reads as its U+FFFD look-alike or as a character of the range.
TEST(Unicode, RawBytesSurviveTheEscapedForm) {
  const std::string cases[] = {
      "plain.txt",     "caf\xC3\xA9",          "a\xFF",           "a\xEF\xBF\xBD", "\xC3",      "\xE2\x82",
      "\xED\xA0\x80",  "\xF4\x8F\xBC\x80",     "\xF4\x8F\xBF\xBF", std::string("nul\0in", 6),  "\x80\x80\xC0\xAF",
      "\xF4\x90\x80\x80",
  };
  std::set<std::string> carried;
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    std::string e = escape_raw(c);
    EXPECT_TRUE(valid_utf8(e));
    EXPECT_EQ(unescape_raw(e), c);
    EXPECT_TRUE(carried.insert(e).second) << "two names share one carried form";
  }
  // Valid text outside the range passes unchanged; a byte and the range's characters do not.
  EXPECT_EQ(escape_raw("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(escape_raw("a\xFF"), "a\xF4\x8F\xBF\xBF");
  EXPECT_EQ(escape_raw("\xF4\x8F\xBF\xBF"), "\xF4\x8F\xBF\xB4\xF4\x8F\xBE\x8F\xF4\x8F\xBE\xBF\xF4\x8F\xBE\xBF");
  std::mt19937 g(7);
  for (int round = 0; round < 2000; ++round) {
    std::string b(g() % 12, '\0');
    for (char& ch : b) ch = static_cast<char>(g() % 6 == 0 ? 0xF4 : g());
    ASSERT_EQ(unescape_raw(escape_raw(b)), b);
  }
}
