#include "ssh/banner.h"

#include <sodium.h>

#include "base/base64.h"
#include "base/unicode.h"

namespace zd::ssh {
namespace {
constexpr std::size_t BANNER_MAX_CHARS = 120;
}

std::string sanitize_banner(std::string_view identification) {
  std::u32string kept;
  for (char32_t c : unicode::decode(identification)) {
    if (kept.size() == BANNER_MAX_CHARS) break;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  return unicode::encode(kept);
}

std::string sha256_fingerprint(std::string_view key_blob) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size());
  std::string b64 = b64_encode(ByteView(digest, sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace zd::ssh
