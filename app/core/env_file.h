// Reading the values of environment-style system files (os-release, machine-info).
#pragma once
#include <string>
#include <string_view>

namespace zd {

// The value of one assignment: quotes removed, backslash escapes resolved.
std::string env_file_value(std::string_view v);

}  // namespace zd
