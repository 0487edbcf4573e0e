// Where a meeting-point address may point.
#pragma once
#include <string_view>

namespace zd::remote {

// https:// anywhere, plain http:// only to this computer (exactly 127.0.0.1, localhost or [::1],
// with an optional port). Signed requests over plain HTTP to anything else would cross the network
// readable by all.
bool allowed_base(std::string_view base);

}  // namespace zd::remote
