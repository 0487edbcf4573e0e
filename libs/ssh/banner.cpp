#include "ssh/banner.h"

#include <sodium.h>

#include "base/base64.h"
#include "base/peer_words.h"

namespace zd::ssh {
namespace {
constexpr std::size_t BANNER_MAX_CHARS = 120;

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

std::string sanitize_banner(std::string_view identification) { return shown_words(identification, BANNER_MAX_CHARS); }

std::string quotable_line(std::string_view line) {
  std::string kept = sanitize_banner(without_escapes(line));
  std::size_t from = kept.find_first_not_of(' ');
  if (from == std::string::npos) return {};
  return kept.substr(from, kept.find_last_not_of(' ') + 1 - from);
}

std::string it_said(std::string_view line) {
  if (shown_words(line, BANNER_MAX_CHARS).empty()) return {};
  return " (it said " + quoted_words(line) + ")";
}

std::string sha256_fingerprint(std::string_view key_blob) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size());
  std::string b64 = b64_encode(ByteView(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace zd::ssh
