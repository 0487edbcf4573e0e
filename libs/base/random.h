// The system random source. A failing source is fatal: nothing may go on with weak keys.
#pragma once
#include "base/bytes.h"

namespace zd {

void random_bytes(std::span<std::uint8_t> out);
// The same without aborting, for callers whose format has its own error for a failing source.
bool try_random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
// 24 lower-case hex digits from 12 random bytes: ids of user records and prompt requests.
std::string new_id();

}  // namespace zd
