// The application configuration: windows, identity, security policy and per-window permissions.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  // Shown on every desktop (workspace) at once.
  bool all_desktops = false;
  // False: showing the window leaves the keyboard focus where it is.
  bool focus_on_show = true;
  // Where the window's top-left corner goes, in logical pixels; unset leaves it to the desktop.
  std::optional<int> x;
  std::optional<int> y;
};

// Which commands a group of windows may call. A window label matches a pattern exactly, or by
// prefix when the pattern ends with "*" ("viewer-*").
struct Permission {
  std::vector<std::string> windows;
  std::vector<std::string> commands;  // "*" allows every command
};

// The updater: where the release manifest lies, the prefix every release download must begin with,
// and the minisign public key (Base64 of the key file) that signs releases.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string downloads;
  std::string pubkey;
  bool require_signed_version = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string program_name;  // the executable inside the bundle
  std::string description;
  std::string csp;  // the shell appends its own origin
  std::vector<WindowConfig> windows;
  std::vector<Permission> permissions;
  UpdaterConfig updater;

  const WindowConfig* window(std::string_view label) const;
  bool allows(std::string_view window, std::string_view command) const;
};

// A resizable window's opening size on a screen whose free area is area_width x area_height: never
// larger than that area (its least size with it), so that nothing of it opens past the screen's edge;
// `shrunk` when the configured size did not fit.
struct WindowFit {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool shrunk = false;
};
WindowFit fit_window(const WindowConfig& w, int area_width, int area_height);

// Reads the application configuration file (snake_case keys, repeated keys refused). Identity,
// at least one window and a "main" window are required; the error says what is wrong.
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);

}  // namespace zd::shell
