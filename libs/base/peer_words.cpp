#include "base/peer_words.h"

#include <unicode/uchar.h>

#include "base/unicode.h"

namespace zd {
namespace {

bool hidden(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2028 ||
         c == 0x2029 || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string shown_words(std::string_view words, std::size_t max_chars, Controls controls) {
  std::u32string kept;
  for (char32_t c : unicode::decode(words)) {
    if (kept.size() == max_chars) break;
    if (hidden(c)) continue;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      if (controls == Controls::AsSpace) kept.push_back(U' ');
      continue;
    }
    kept.push_back(c);
  }
  return unicode::encode(kept);
}

std::string quoted_words(std::string_view words, Marks marks) {
  std::string out = marks == Marks::Curly ? "\u201c" : "\"";
  for (char32_t c : unicode::decode(shown_words(words, std::string_view::npos))) {
    if (c == U'"') out += "\\x22";
    else if (c == U'\u201c') out += "\\u201c";
    else if (c == U'\u201d') out += "\\u201d";
    else out += unicode::encode(c);
  }
  return out + (marks == Marks::Curly ? "\u201d" : "\"");
}

}  // namespace zd
