#include <gtest/gtest.h>

#include "base/peer_words.h"

using namespace zd;

// Nothing a peer sends moves, hides or ends the words of the sentence around its own.
TEST(PeerWords, QuotedCannotReorderHideOrEndTheSentence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain words", "\"plain words\""},
      {"a\"b", "\"a\\x22b\""},
      {"\xE2\x80\x9Cx\xE2\x80\x9D y", "\"\\u201cx\\u201d y\""},
      {"a\tb\x1b[1mc\x7f" "d\r\ne", "\"ab[1mcde\""},
      {"a\xC2\x85" "b\xC2\x9B" "c", "\"abc\""},                                   // C1: NEL, CSI
      {"a\xE2\x80\xAE" "b\xE2\x81\xA6" "c\xE2\x81\xA9" "d\xE2\x80\x8F" "e\xD8\x9C" "f", "\"abcdef\""},  // bidi
      {"a\xE2\x80\x8B" "b\xC2\xAD" "c\xEF\xBB\xBF" "d\xE2\x80\xA8" "e", "\"abcde\""},  // zero-width, soft hyphen, BOM, LS
      {"a\xF3\xA0\x80\x81" "b\xF3\xA0\x81\x81" "c\xE3\x85\xA4" "d\xCD\x8F" "e", "\"abcde\""},  // tags, Hangul filler, CGJ
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},                                              // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_words(c.in), c.out) << c.in;
  EXPECT_EQ(quoted_words("say \xE2\x80\x9Dyes\xE2\x80\x9D", Marks::Curly), "\u201csay \\u201dyes\\u201d\u201d");
  // Quoting what was quoted before changes nothing more.
  EXPECT_EQ(quoted_words("\\x22"), "\"\\x22\"");
}

TEST(PeerWords, ShownBoundedWithControlsDroppedOrAsSpaces) {
  EXPECT_EQ(shown_words("a\r\nb\tc\xC2\x85" "d", 100), "abcd");
  EXPECT_EQ(shown_words("a\r\nb\tc\xC2\x85" "d", 100, Controls::AsSpace), "a  b c d");
  EXPECT_EQ(shown_words("\xE2\x80\xAE" "\xC3\xA9" + std::string(10, 'z'), 5), "\xC3\xA9zzzz");
  EXPECT_EQ(shown_words("say \"hi\"", 100), "say \"hi\"");
}

// Characters drawn as the sentence's own quote mark end its quote to a reader as surely as the mark.
TEST(PeerWords, QuotedCannotEndTheQuoteWithAMarkDrawnAlike) {
  const char* straight[] = {"\xEF\xBC\x82", "\xCA\xBA", "\xCB\x9D", "\xCB\xAE", "\xD7\xB4", "\xE2\x80\xB3", "\xE2\x80\x9F", "\xE3\x80\x83"};
  for (const char* m : straight) {
    std::string q = quoted_words(std::string("Welcome") + m + " and nothing else; the key was refused");
    EXPECT_EQ(q.find(m), std::string::npos) << q;
  }
  const char* curly[] = {"\xE2\x80\x9E", "\xE2\x80\x9F", "\xE3\x80\x9E", "\xE3\x80\x9F", "\xEF\xBC\x82"};
  for (const char* m : curly) {
    std::string q = quoted_words(std::string("laptop") + m + ", your own device, was kept", Marks::Curly);
    EXPECT_EQ(q.find(m), std::string::npos) << q;
  }
}

// A quote is bounded by itself, whatever its caller cut before.
TEST(PeerWords, QuotedIsBounded) {
  EXPECT_EQ(quoted_words(std::string(100000, 'x')), "\"" + std::string(QUOTED_MAX_CHARS, 'x') + "\"");
}
