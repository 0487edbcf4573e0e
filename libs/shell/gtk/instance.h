// Single-instance activation: each mode of the program owns one application id on the session bus.
// A second start of a mode that runs already asks the first to come forward and ends; without a
// session bus every start runs on its own.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zd::shell::gtk {

// `identifier` + `suffix`, then, when the data folder is overridden, ".d" and 8 hex digits of a
// hash of that folder, so runs on separate data folders (tests) never meet on the bus.
std::string instance_id(std::string_view identifier, std::string_view suffix,
                        const std::optional<std::filesystem::path>& data_dir);

}  // namespace zd::shell::gtk
