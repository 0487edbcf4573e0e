// Well-known folders of the user.
#pragma once
#include <filesystem>
#include <optional>

namespace zd::platform {

std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; none without a home folder.
std::optional<std::filesystem::path> data_home();
// XDG_DOWNLOAD_DIR from the user's user-dirs.dirs, else ~/Downloads; none without a home folder.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace zd::platform
