// Well-known folders of the user.
#pragma once
#include <filesystem>
#include <optional>

namespace zd::platform {

std::optional<std::filesystem::path> home_dir();
// XDG_DOWNLOAD_DIR from the user's user-dirs.dirs, else ~/Downloads; none without a home folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace zd::platform
