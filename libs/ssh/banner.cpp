#include "ssh/banner.h"

#include <sodium.h>

#include "base/base64.h"
#include "base/unicode.h"

namespace zd::ssh {
namespace {
constexpr std::size_t BANNER_MAX_CHARS = 120;

// Shown as nothing, yet they change what the characters around them look like or where a line ends.
bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// ECMA-48 escape sequences: CSI, the strings (OSC, DCS, SOS, PM, APC) up to BEL or ST, and the
// short ones (charset designations such as ESC ( B, then single-byte finals such as ESC 7).
std::string without_escapes(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  auto in = [&](std::size_t at, int lo, int hi) {
    return at < line.size() && static_cast<unsigned char>(line[at]) >= lo && static_cast<unsigned char>(line[at]) <= hi;
  };
  while (i < line.size()) {
    if (line[i] != '\x1b') {
      out += line[i++];
      continue;
    }
    ++i;
    if (i >= line.size()) break;
    char k = line[i];
    if (k == '[') {
      ++i;
      while (in(i, 0x20, 0x3f)) ++i;
      if (in(i, 0x40, 0x7e)) ++i;
    } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
      ++i;
      while (i < line.size() && line[i] != '\x07' && line[i] != '\x1b') ++i;
      if (i < line.size() && line[i] == '\x07') ++i;
      else if (i + 1 < line.size() && line[i + 1] == '\\') i += 2;
    } else if (in(i, 0x20, 0x2f)) {
      while (in(i, 0x20, 0x2f)) ++i;
      if (in(i, 0x30, 0x7e)) ++i;
    } else if (in(i, 0x30, 0x7e)) {
      ++i;
    }
  }
  return out;
}
}  // namespace

std::string sanitize_banner(std::string_view identification) {
  std::u32string kept;
  for (char32_t c : unicode::decode(identification)) {
    if (kept.size() == BANNER_MAX_CHARS) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisible(c)) continue;
    kept.push_back(c);
  }
  return unicode::encode(kept);
}

std::string quotable_line(std::string_view line) {
  std::string kept = sanitize_banner(without_escapes(line));
  std::size_t from = kept.find_first_not_of(' ');
  if (from == std::string::npos) return {};
  return kept.substr(from, kept.find_last_not_of(' ') + 1 - from);
}

std::string it_said(std::string_view line) {
  if (line.empty()) return {};
  std::string out = " (it said \"";
  for (char c : line) {
    if (c == '"') out += "\\x22";
    else out += c;
  }
  return out + "\")";
}

std::string sha256_fingerprint(std::string_view key_blob) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size());
  std::string b64 = b64_encode(ByteView(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace zd::ssh
