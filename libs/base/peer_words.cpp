#include "base/peer_words.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "base/unicode.h"

namespace zd {
namespace {

// Marks a reader takes for the double quote mark that opens or ends a quote, straight or curly:
// primes, ditto marks, gershayim, modifier letters, low and reversed marks, fullwidth and ornament
// forms. Each is written as an escape inside a quote, whichever form the sentence uses.
bool drawn_as_quote_mark(char32_t c) {
  switch (c) {
    case U'"':
    case 0x02BA: case 0x02DD: case 0x02EE: case 0x02F5: case 0x02F6:
    case 0x05F4: case 0x1CD3:
    case 0x201C: case 0x201D: case 0x201E: case 0x201F:
    case 0x2033: case 0x2034: case 0x2036: case 0x2037: case 0x2057:
    case 0x275D: case 0x275E: case 0x2E42:
    case 0x3003: case 0x301D: case 0x301E: case 0x301F:
    case 0xFF02:
    case 0x1F676: case 0x1F677: case 0x1F678:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool drawn_as_nothing(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2028 ||
         c == 0x2029 || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string escaped(char32_t c) {
  char buf[16];
  if (c < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  else if (c <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  return buf;
}

std::string shown_words(std::string_view words, std::size_t max_chars, Controls controls) {
  std::u32string kept;
  for (char32_t c : unicode::decode(words)) {
    if (kept.size() == max_chars) break;
    if (drawn_as_nothing(c)) continue;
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
  for (char32_t c : unicode::decode(shown_words(words, QUOTED_MAX_CHARS)))
    out += drawn_as_quote_mark(c) ? escaped(c) : unicode::encode(c);
  return out + (marks == Marks::Curly ? "\u201d" : "\"");
}

}  // namespace zd
