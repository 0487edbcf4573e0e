// The physical key a viewer names by its web KeyboardEvent.code, as the virtual key code the host
// posts, so the key pressed at one keyboard goes down at the other whatever their layouts.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace zd::remote_proto {

// Exact, case-sensitive names; none for a key without a code.
std::optional<std::uint16_t> mac_keycode(std::string_view code);

}  // namespace zd::remote_proto
