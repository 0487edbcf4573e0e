// Standard Base64 with padding, as stored and sent JSON carries byte strings.
#pragma once
#include <optional>

#include "base/bytes.h"

namespace zd {

std::string b64_encode(ByteView data);
// Canonical only: padding required, no white space, unused trailing bits must be zero.
std::optional<Bytes> b64_decode(std::string_view text);

}  // namespace zd
