#include "sync-proto/canonical_request.h"

#include "base/hex.h"
#include "sync-proto/sodium_init.h"

namespace zd::sync_proto {

constexpr std::string_view REQUEST_LABEL = "zavik-sync/v1";

std::string canonical_request(std::string_view method, std::string_view path, std::int64_t timestamp,
                              std::string_view nonce, ByteView body) {
  need_sodium();
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, body.data(), body.size());
  std::string text(REQUEST_LABEL);
  text += '\n';
  for (char c : method) text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  text += '\n';
  text += path;
  text += '\n';
  text += std::to_string(timestamp);
  text += '\n';
  text += nonce;
  text += '\n';
  text += hex_encode(digest);
  return text;
}

}  // namespace zd::sync_proto
