// The application configuration: windows, identity, security policy and per-window permissions.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace zd::shell {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // path inside the embedded files, e.g. "index.html" or "index.html?view=viewer"
  int width = 1200;
  int height = 800;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool transparent = false;
};

// Which commands a group of windows may call. A window label matches a pattern exactly, or by
// prefix when the pattern ends with "*" ("viewer-*").
struct Permission {
  std::vector<std::string> windows;
  std::vector<std::string> commands;  // "*" allows every command
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string csp;
  std::vector<WindowConfig> windows;
  std::vector<Permission> permissions;

  const WindowConfig* window(std::string_view label) const;
  bool allows(std::string_view window, std::string_view command) const;
};

}  // namespace zd::shell
