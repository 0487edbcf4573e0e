// What the person at this computer sees of a hosted session outside the main window: the session
// bar (a small window at the top of the screen, in the background host) and the remote-access
// tray icon with its menu. Every call returns at once; the work runs on the main thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace zd::background {

inline constexpr std::string_view SESSION_BAR = "sessionbar";
inline constexpr std::string_view TRAY_ID = "remote-access";
inline constexpr int BAR_WIDTH = 460;
inline constexpr int BAR_HEIGHT_CLOSED = 46;
inline constexpr int BAR_HEIGHT_OPEN = 420;  // with the chat and files panel
inline constexpr int BAR_TOP = 34;           // below the primary monitor's top edge

// The session bar's window as it is built when the primary monitor is known.
shell::WindowConfig session_bar_window(std::optional<shell::Monitor> primary);

// Creates the session bar unless one exists (show), or closes it.
void session_bar(shell::App& app, bool show);
void session_bar_size(shell::App& app, bool open);
// The bar's window events. Where the desktop has no status area the bar is all that shows the
// background host's session and ends it (its End button): a close from outside (the window manager,
// Alt+F4) is refused while a session runs, and a bar gone anyway is made again.
bool keep_bar_on_close(shell::App& app, std::string_view label, shell::WindowEvent ev);

// The tray's texts and menu for a session with that viewer, or for none.
shell::Menu remote_tray_menu(const std::optional<std::string>& viewer);
shell::TrayIcon remote_tray_icon(const std::optional<std::string>& viewer);
// Refreshes the tray icon, when it exists, for a session or for none.
void show_remote_tray(shell::App& app, const std::optional<std::string>& viewer);
// Brings the tray, and in the background host the session bar, in line with the session that runs
// when the work runs on the main thread: an end told after a newer start leaves that start shown.
void session_changed(shell::App& app);
// Shows or hides the tray icon, making it on first use.
void tray(shell::App& app, bool on);
void on_tray_menu(shell::App& app, std::string_view item_id);
void show_main(shell::App& app);

}  // namespace zd::background
