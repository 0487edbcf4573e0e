// The check of a host name or address as the user typed it, shared by saved connections and the
// network tools.
#pragma once
#include <cstddef>
#include <string_view>

namespace zd::nettools {

// Longest host name accepted, in bytes (the DNS limit for a name in text form).
constexpr std::size_t HOST_MAX_BYTES = 253;
inline constexpr std::string_view BAD_HOST = "that does not look like a host name or address";

// A host name or address that is safe to hand to a tool: after trimming white space, 1 to 253
// bytes of ASCII letters, digits, "-", ".", ":" and "_", not starting with "-".
bool valid_host(std::string_view text);

}  // namespace zd::nettools
