// Where the running program sits: the ".app" folder around it, which start-up, the update install
// and login-screen access all locate things from.
#pragma once
#include <filesystem>
#include <optional>

namespace zd::bundle {

// The ".app" folder around the running program (<bundle>/Contents/MacOS/<program>); none when the
// program does not sit in such a bundle.
std::optional<std::filesystem::path> current_bundle();
// The same test for a given program path, after making it canonical.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& program);

}  // namespace zd::bundle
