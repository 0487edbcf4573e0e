// HKDF-SHA256 (RFC 5869), extract and expand in one call, through OpenSSL 3's EVP_KDF.
#pragma once
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace zd::sync_proto {

// Fills `out` (at most 255 * 32 bytes); false when the KDF could not run.
bool hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

}  // namespace zd::sync_proto
