#include "sync-proto/codes.h"

#include <algorithm>

#include "base/base32.h"
#include "base/check.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/recovery.h"

namespace zd::sync_proto {
namespace {

constexpr std::size_t GROUP_CHARS = 4;
constexpr std::size_t PAIRING_CODE_CHARS = 16;
constexpr std::size_t RECOVERY_KEY_CHARS = 32;
constexpr std::string_view RECOVERY_PREFIX = "SYNC";

std::string grouped(std::string_view chars) {
  std::string out;
  for (std::size_t i = 0; i < chars.size(); i += GROUP_CHARS) {
    if (i) out += '-';
    out += chars.substr(i, GROUP_CHARS);
  }
  return out;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool in_alphabet(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// Decodes exactly `chars` characters of the alphabet (no "=" either), wiping the text.
std::expected<Secret, ProtoError> decode_exact(std::string& text, std::size_t chars, ProtoError fail) {
  std::optional<Bytes> raw;
  if (text.size() == chars && std::all_of(text.begin(), text.end(), in_alphabet)) raw = b32_decode(text);
  wipe(text);
  if (!raw) return std::unexpected(fail);
  return Secret::take(std::move(*raw));
}

}  // namespace

std::string format_pairing_secret(ByteView secret) {
  ZD_CHECK(secret.size() == PAIRING_SECRET_BYTES);
  std::string chars = b32_encode(secret);
  std::string out = grouped(chars);
  wipe(chars);
  return out;
}

std::expected<Secret, ProtoError> parse_pairing_secret(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    chars += ascii_upper(c);
  }
  return decode_exact(chars, PAIRING_CODE_CHARS, ProtoError::CodeMismatch);
}

std::string format_recovery_key(ByteView secret) {
  ZD_CHECK(secret.size() == RECOVERY_SECRET_BYTES);
  std::string chars = b32_encode(secret);
  std::string out = std::string(RECOVERY_PREFIX) + "-" + grouped(chars);
  wipe(chars);
  return out;
}

std::expected<Secret, ProtoError> parse_recovery_key(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    chars += ascii_upper(c);
  }
  if (chars.size() == RECOVERY_KEY_CHARS + RECOVERY_PREFIX.size() && chars.starts_with(RECOVERY_PREFIX))
    chars.erase(0, RECOVERY_PREFIX.size());
  return decode_exact(chars, RECOVERY_KEY_CHARS, ProtoError::Malformed);
}

}  // namespace zd::sync_proto
