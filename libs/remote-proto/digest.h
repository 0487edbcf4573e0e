// SHA-256, which the session code, the match number and the signed text of a message all take.
#pragma once
#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "sync-proto/sodium_init.h"

namespace zd::remote_proto {

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

inline Digest sha256(ByteView data) {
  sync_proto::need_sodium();
  Digest d{};
  crypto_hash_sha256(d.data(), data.data(), data.size());
  return d;
}

}  // namespace zd::remote_proto
