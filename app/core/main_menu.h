// The application's main menu, kept in the application state so that the page's language and a
// viewer window can replace it and put it back.
#pragma once
#include <mutex>
#include <optional>

#include "shell/shell.h"

namespace zd {

// Registered by the window app at start.
struct MainMenu {
  std::mutex m;
  std::optional<shell::Menu> menu;
  shell::Menu english;  // as built at start; menu_texts translates from it
};

}  // namespace zd
