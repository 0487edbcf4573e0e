#include "vault/recovery.h"

#include "base/base32.h"
#include "base/check.h"
#include "vault/sealing.h"
#include "base/unicode.h"

namespace zd::vault {

namespace {
constexpr std::size_t RECOVERY_GROUP_CHARS = 4;
}

std::string recovery_encode(ByteView raw) {
  ZD_CHECK(raw.size() == RECOVERY_KEY_BYTES);
  Secret b32 = Secret::take(b32_encode(raw));
  std::string text;
  auto chars = b32.reveal_text();
  for (std::size_t i = 0; i < chars.size(); i += RECOVERY_GROUP_CHARS) {
    if (i) text.push_back('-');
    text.append(chars.substr(i, RECOVERY_GROUP_CHARS));
  }
  return text;
}

VResult<std::string> new_recovery_key() {
  auto raw = rand_bytes(RECOVERY_KEY_BYTES);
  if (!raw) return fail(raw.error());
  return recovery_encode(raw->reveal());
}

Secret recovery_normalize(std::string_view text) {
  Secret out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '-' || unicode::is_white_space(c)) continue;
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      out.append(ByteView(&c, 1));
      continue;
    }
    // One UTF-8 sequence; a byte that starts none is kept as it is.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    std::string_view seq = text.substr(i, len);
    if (!unicode::valid_utf8(seq)) seq = text.substr(i, 1);
    i += seq.size();
    auto cp = unicode::decode(seq);
    if (seq.size() > 1 && unicode::is_white_space(cp[0])) continue;
    out.append(as_bytes(seq));
  }
  return out;
}

}  // namespace zd::vault
