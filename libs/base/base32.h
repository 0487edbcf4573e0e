// RFC 4648 Base32 (upper-case alphabet A-Z2-7), used by pairing codes and recovery keys.
#pragma once
#include <optional>

#include "base/bytes.h"

namespace zd {

// Without "=" padding unless asked; callers group and normalise the text themselves.
std::string b32_encode(ByteView data, bool pad = false);
// Accepts upper-case letters only, unpadded or with exactly the padding that completes the last
// group of eight; trailing bits must be zero.
std::optional<Bytes> b32_decode(std::string_view text);

}  // namespace zd
