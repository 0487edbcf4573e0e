// How a host is found and checked: its 9-digit device ID, the 8-digit session code derived from its
// keys and registration salt, and the 4-digit match number of an offer shown in an approval question.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "remote-proto/error.h"
#include "sync-proto/bytes.h"

namespace zd::remote_proto {

using sync_proto::Key32;

constexpr std::size_t ID_DIGITS = 9;
constexpr std::size_t CODE_DIGITS = 8;
constexpr std::size_t MATCH_DIGITS = 4;
constexpr std::size_t SALT_BYTES = 16;  // drawn by the host at each registration
using Salt = std::array<std::uint8_t, SALT_BYTES>;

// White space and "-" are dropped; 9 ASCII digits, the first not "0", must remain (BadId).
RResult<std::string> parse_id(std::string_view typed);
// Groups of three characters joined by single spaces.
std::string format_id(std::string_view id);

// 8 ASCII digits after dropping white space and "-" (BadCode); leading zeros belong to the code.
RResult<std::string> parse_code(std::string_view typed);
// "0123 4567" for an 8-byte text; any other text unchanged.
std::string format_code(std::string_view code);

// Derived by host and viewer alike, so a meeting point that swapped the keys is caught by the code.
std::string session_code(const Key32& sign_pk, const Key32& seal_pk, const Salt& salt);

// Checks a typed code against a host record's Base64 keys and salt, in constant time, and answers
// the record's signing and sealing keys, the only keys an offer may then be sent to.
RResult<std::pair<Key32, Key32>> check_code(std::string_view sign_pk_b64, std::string_view seal_pk_b64,
                                            std::string_view salt_b64, std::string_view typed);

std::string match_number(ByteView data);

}  // namespace zd::remote_proto
