#include "sync-proto/bytes.h"

#include <algorithm>

#include "base/base64.h"
#include "base/hex.h"

namespace zd::sync_proto {

// Bytes behind a random id.
constexpr std::size_t RANDOM_ID_BYTES = 12;

std::expected<Secret, ProtoError> rand_secret(std::size_t n) {
  Secret s(n);
  if (!try_random_bytes({s.data(), n})) return std::unexpected(ProtoError::NoRandomness);
  return s;
}

std::expected<std::string, ProtoError> random_id() {
  auto raw = rand_bytes<RANDOM_ID_BYTES>();
  if (!raw) return std::unexpected(raw.error());
  return hex(*raw);
}

std::string hex(ByteView data) { return hex_encode(data); }

std::expected<Key32, ProtoError> unb64_32(std::string_view text) {
  auto raw = b64_decode(text);
  Key32 out{};
  if (!raw || raw->size() != out.size()) {
    if (raw) wipe(*raw);
    return std::unexpected(ProtoError::Malformed);
  }
  std::copy(raw->begin(), raw->end(), out.begin());
  wipe(*raw);
  return out;
}

}  // namespace zd::sync_proto
