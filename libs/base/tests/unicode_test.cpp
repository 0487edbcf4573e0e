#include <gtest/gtest.h>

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
