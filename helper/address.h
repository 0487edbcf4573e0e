// Which meeting-point addresses the helper accepts for the login screen.
#pragma once
#include <string_view>

namespace zd::helper {

// Parsed as a URL: https to any host, plain http only when the host is exactly 127.0.0.1 (with an
// optional port and path). No user information, query or fragment: each of them can make the text
// read as one host while the address names another ("http://127.0.0.1@example.com").
bool meeting_point_allowed(std::string_view server);

}  // namespace zd::helper
