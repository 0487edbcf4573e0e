// Keyed checks of the envelope formats: HMAC-SHA256 over a label, then each field preceded by its
// length as 4 big-endian bytes. Numbers inside fields are 4 big-endian bytes as well.
#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.h"
#include "sync-proto/bytes.h"

namespace zd::sync_proto {

constexpr std::size_t CHECK_BYTES = 32;
constexpr std::size_t EPOCH_BYTES = 4;
using Check = std::array<std::uint8_t, CHECK_BYTES>;

Check keyed_check(ByteView key, std::string_view label, std::initializer_list<ByteView> fields);

// Constant-time comparison of a received check with a recomputed one; false on a length mismatch.
bool same_check(ByteView received, const Check& expected);

std::array<std::uint8_t, 4> be32(std::uint32_t v);
std::uint32_t read_be32(const std::uint8_t* p);

}  // namespace zd::sync_proto
