// Lower-case hexadecimal, as ids and fingerprints are written.
#pragma once
#include <optional>

#include "base/bytes.h"

namespace zd {

std::string hex_encode(ByteView data);
// Accepts upper and lower case; an odd length or another character fails.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace zd
