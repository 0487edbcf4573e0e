// The application in the desktop's menu: a desktop entry in $XDG_DATA_HOME/applications and its
// icons in the hicolor theme under $XDG_DATA_HOME/icons, where the desktop looks for a user's own
// applications.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

struct MenuIcon {
  int size = 0;           // square, in pixels
  std::string_view png;   // the image file
};

struct MenuEntry {
  std::string id;       // "<id>.desktop", and the icons' name
  std::string name;     // Name=
  std::string comment;  // Comment=
  std::filesystem::path program;
  std::vector<MenuIcon> icons;
};

// The desktop entry's text.
std::string menu_entry_text(const MenuEntry& e);
// Writes the entry and each icon whose file does not already hold the same bytes, so a program
// that moved points the menu at its new place; none, or a sentence saying what failed.
std::optional<std::string> install_menu_entry(const MenuEntry& e);

}  // namespace zd::platform
