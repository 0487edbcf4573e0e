#include "import/config_text.h"

#include "base/unicode.h"

namespace zd::import {
namespace {

// Decodes the character at `i` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return {U'\uFFFD', 1};
  if (len == 1) return {b, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

bool white_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {  // the ASCII members of White_Space: tab to carriage return, and space
    len = 1;
    return (b >= 0x09 && b <= 0x0D) || b == 0x20;
  }
  auto [c, n] = char_at(s, i);
  len = n;
  return unicode::is_white_space(c);
}

// Index just past the leading white space of `s`.
std::size_t skip_white(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  while (i < s.size() && white_at(s, i, len)) i += len;
  return i;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim_white(std::string_view s) {
  s = s.substr(skip_white(s, 0));
  // Backwards to the start of the last character that is not white space.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!white_at(s, start, len)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_white_start(std::string_view s) { return s.substr(skip_white(s, 0)); }

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = skip_white(s, 0);
  while (i < s.size()) {
    std::size_t start = i, len = 0;
    while (i < s.size() && !white_at(s, i, len)) i += len;
    words.push_back(s.substr(start, i - start));
    i = skip_white(s, i);
  }
  return words;
}

std::string_view trim_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_args(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = skip_white(s, 0);
  while (i < s.size()) {
    if (s[i] == '#') break;  // a comment
    std::string word;
    char quote = 0;
    std::size_t len = 0;
    while (i < s.size()) {
      char c = s[i];
      if (!quote && white_at(s, i, len)) break;
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\\' || s[i + 1] == '"' || s[i + 1] == '\'' || (!quote && s[i + 1] == ' '))) {
        word.push_back(s[i + 1]);
        i += 2;
      } else if (quote && c == quote) {
        quote = 0;
        ++i;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
        ++i;
      } else {
        word.push_back(c);
        ++i;
      }
    }
    out.push_back(std::move(word));
    i = skip_white(s, i);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::pair<std::string, std::string> split_kv(std::string_view line) {
  auto [keyword, rest] = split_keyword(line);
  return {ascii_lower(keyword), std::string(trim_quotes(trim_white(rest)))};
}

std::pair<std::string_view, std::string_view> split_keyword(std::string_view line) {
  std::size_t i = 0, len = 0;
  while (i < line.size() && line[i] != '=' && !white_at(line, i, len)) i += len;
  std::string_view keyword = line.substr(0, i);
  while (i < line.size()) {
    if (line[i] == '=') {
      ++i;
    } else if (white_at(line, i, len)) {
      i += len;
    } else {
      break;
    }
  }
  return {keyword, line.substr(i)};
}

}  // namespace zd::import
