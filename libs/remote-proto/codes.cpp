#include "remote-proto/codes.h"

#include <algorithm>
#include <cstdio>

#include "base/base64.h"
#include "base/unicode.h"
#include "remote-proto/digest.h"

namespace zd::remote_proto {
namespace {

constexpr std::string_view SESSION_CODE_LABEL = "zavik-remote session code v1\n";
constexpr std::uint64_t CODE_MODULUS = 100'000'000;
constexpr std::uint32_t MATCH_MODULUS = 10'000;

// What a person typed, without the blanks and dashes people put between groups.
std::string filter_typed(std::string_view typed) {
  std::string out;
  for (char32_t c : unicode::decode(typed)) {
    if (c == U'-' || unicode::is_white_space(c)) continue;
    out += unicode::encode(c);
  }
  return out;
}

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string zero_padded(std::uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

RResult<std::string> parse_id(std::string_view typed) {
  std::string id = filter_typed(typed);
  if (id.size() != ID_DIGITS || !all_ascii_digits(id) || id[0] == '0') return fail(RemoteErrc::BadId);
  return id;
}

std::string format_id(std::string_view id) {
  std::u32string chars = unicode::decode(id);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (i && i % 3 == 0) out += ' ';
    out += unicode::encode(chars[i]);
  }
  return out;
}

RResult<std::string> parse_code(std::string_view typed) {
  std::string code = filter_typed(typed);
  if (code.size() != CODE_DIGITS || !all_ascii_digits(code)) return fail(RemoteErrc::BadCode);
  return code;
}

std::string format_code(std::string_view code) {
  if (code.size() != CODE_DIGITS) return std::string(code);
  return std::string(code.substr(0, 4)) + " " + std::string(code.substr(4));
}

std::string session_code(const Key32& sign_pk, const Key32& seal_pk, const Salt& salt) {
  Bytes input = to_bytes(SESSION_CODE_LABEL);
  input.insert(input.end(), sign_pk.begin(), sign_pk.end());
  input.insert(input.end(), seal_pk.begin(), seal_pk.end());
  input.insert(input.end(), salt.begin(), salt.end());
  Digest d = sha256(input);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];  // little-endian
  return zero_padded(v % CODE_MODULUS, CODE_DIGITS);
}

RResult<std::pair<Key32, Key32>> check_code(std::string_view sign_pk_b64, std::string_view seal_pk_b64,
                                            std::string_view salt_b64, std::string_view typed) {
  auto code = parse_code(typed);
  if (!code) return fail(code.error());
  auto sign_pk = sync_proto::unb64_32(sign_pk_b64);
  if (!sign_pk) return fail(sign_pk.error());
  auto seal_pk = sync_proto::unb64_32(seal_pk_b64);
  if (!seal_pk) return fail(seal_pk.error());
  auto salt_raw = b64_decode(salt_b64);
  if (!salt_raw) return fail(ProtoError::Malformed);
  if (salt_raw->size() != SALT_BYTES) return fail(RemoteErrc::Malformed);
  Salt salt{};
  std::copy(salt_raw->begin(), salt_raw->end(), salt.begin());
  std::string expected = session_code(*sign_pk, *seal_pk, salt);
  // Every byte is looked at, so the time taken tells nothing of where the codes differ.
  unsigned diff = 0;
  for (std::size_t i = 0; i < CODE_DIGITS; ++i)
    diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>((*code)[i]);
  if (diff != 0) return fail(RemoteErrc::CodeMismatch);
  return std::pair{*sign_pk, *seal_pk};
}

std::string match_number(ByteView data) {
  Digest d = sha256(data);
  std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | d[3];
  return zero_padded(v % MATCH_MODULUS, MATCH_DIGITS);
}

}  // namespace zd::remote_proto
