// The text a request signature covers: label, method, path with query, timestamp, nonce and the
// body's SHA-256, one per line, without a final line feed.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zd::sync_proto {

// The method is upper-cased (ASCII); path, timestamp and nonce are used exactly as given.
std::string canonical_request(std::string_view method, std::string_view path, std::int64_t timestamp,
                              std::string_view nonce, ByteView body);

}  // namespace zd::sync_proto
