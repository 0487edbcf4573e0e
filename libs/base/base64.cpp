#include "base/base64.h"

#include <sodium.h>

namespace zd {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four, alphabet characters only, and at most two "=" that end the text. libsodium's
// decoder does not check the alphabet itself (it reads every byte from 0x80 up as "/").
bool canonical_shape(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '=') --end;
  if (end > 0 && text[end - 1] == '=' && text.size() - end == 1) --end;
  for (std::size_t i = 0; i < end; ++i)
    if (!in_alphabet(text[i])) return false;
  return true;
}

}  // namespace

std::string b64_encode(ByteView data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the encoder's length counts the terminating NUL
  return out;
}

std::optional<Bytes> b64_decode(std::string_view text) {
  if (!canonical_shape(text)) return std::nullopt;
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // libsodium still checks the padding against the length and that unused trailing bits are zero.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace zd
