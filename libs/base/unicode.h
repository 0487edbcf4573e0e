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
