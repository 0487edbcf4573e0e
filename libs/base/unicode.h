// Unicode rules that name sorting, name cleaning and input checks share (ICU underneath).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zd::unicode {

bool valid_utf8(std::string_view s);
// Decodes UTF-8; invalid sequences become U+FFFD, so the result is always valid.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
std::string encode(char32_t c);
// Invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

// Remote file names are bytes, and two names that differ only in bytes that are not UTF-8 must stay
// two names through the interface. escape_raw gives valid UTF-8 in which each byte of an invalid
// sequence, and each byte of a character from the range used for this, becomes the character
// RAW_BYTE_BASE + that byte; unescape_raw turns every such character back into its byte, so
// unescape_raw(escape_raw(b)) == b for any bytes b. Valid text without those characters is unchanged.
constexpr char32_t RAW_BYTE_BASE = 0x10FF00;
std::string escape_raw(std::string_view bytes);
std::string unescape_raw(std::string_view text);

// Full Unicode lower-casing (not per-character), e.g. for name comparisons.
std::string to_lower(std::string_view utf8);
bool is_white_space(char32_t c);     // the White_Space property
bool is_alphabetic(char32_t c);      // the Alphabetic property
bool is_lowercase(char32_t c);       // the Lowercase property
bool is_uppercase(char32_t c);       // the Uppercase property
bool is_numeric(char32_t c);         // general categories Nd, Nl, No
bool is_control(char32_t c);         // general category Cc
// Trims White_Space characters at both ends.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);

}  // namespace zd::unicode
