// Files of the desktop's own that the application writes: autostart and menu entries, icons.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zd::platform {

// Creates the folder when missing; none, or a sentence saying what failed. The temporary is made
// with O_EXCL and never followed through a link.
std::optional<std::string> replace_file(const std::filesystem::path& target, std::string_view body);

// An id usable as a file name "<id>.desktop": letters, digits, ".", "-", "_", not starting with ".".
bool valid_desktop_id(const std::string& id);

}  // namespace zd::platform
