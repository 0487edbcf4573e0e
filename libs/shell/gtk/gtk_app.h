// The desktop backend of the shell: GTK 3 windows holding WebKitGTK web views that show the
// embedded interface over the "zd" URI scheme, one script-message handler with reply ("zd") per
// web view for commands, and a Pipe per web view for events and channel bytes.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/gtk/assets.h"
#include "shell/shell.h"

namespace zd::shell::gtk {

using StoreId = std::array<std::uint8_t, 16>;

// Where one website-data store keeps its files (local storage, IndexedDB, caches).
struct StoreDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

struct Options {
  Assets assets;
  // Test hook: WebKit automation for WebKitWebDriver, and the automation_* commands.
  bool automation = false;
  // Folders of a data store; none names the application's default store.
  std::function<StoreDirs(const std::optional<StoreId>&)> store_dirs;
  // Application id on the session bus (see instance.h); empty: every start runs on its own.
  std::string instance_id;
};

// The scheme and origin the pages are served from.
constexpr std::string_view SCHEME = "zd";
constexpr std::string_view ORIGIN = "zd://localhost";

// Opens the display; false when there is none. Call once, before anything else of GTK.
bool init(int& argc, char**& argv);

// The application menu a GTK application starts from: the application's own submenu (About,
// Quit), Edit, View, Window and Help. Items whose id begins with "shell:" are served by the shell.
Menu default_menu(const AppConfig& cfg);

class GtkApp final : public App {
 public:
  GtkApp(AppConfig cfg, Hooks hooks, Options opts);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  // Runs the setup hook, then the main loop until the application exits; answers the exit code.
  // A setup error is printed and answered as 1. When a run with the same instance id is already
  // there, it is activated (it gets RunEvent::Reopen) and this one answers 0 without any setup.
  int run();

  const AppConfig& config() const override;
  void emit(std::string_view event, const OJson& payload) override;
  void emit_to(std::string_view label, std::string_view event, const OJson& payload) override;
  std::optional<std::string> create_window(const WindowConfig& cfg,
                                           std::optional<std::array<std::uint8_t, 16>> data_store_id) override;
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void reveal_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void minimize_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  KeyboardAt keyboard_at() const override;
  void close_window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  void set_menu(const Menu& menu) override;
  void exit(std::optional<int> code) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;
  void pick_files(FileDialog dialog, FileDialogDone done) override;
  void resize_window(std::string_view label, int width, int height) override;
  std::optional<Monitor> primary_monitor() const override;
  bool tray_exists(std::string_view id) const override;
  void tray_create(const TrayIcon& icon, TrayHandler handler) override;
  void tray_update(const TrayIcon& icon) override;
  void tray_set_visible(std::string_view id, bool visible) override;
  bool tray_shown(std::string_view id) const override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zd::shell::gtk
