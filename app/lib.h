// Start-up of the application: the process entry in window or background-host mode, the one-time
// bundle rename, the setup step, the data folder with its legacy migration, the menu and run-event
// handlers and the window app's process-id file.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/state.h"
#include "shell/shell.h"

namespace zd {

// The process body: answers the exit status.
int run(int argc, char** argv);

// The shell's setup hook; an error text aborts start-up.
std::optional<std::string> setup_app(bool background_host, bool renamed, shell::App& app);

// The override when given, else the application-data folder of the configuration's identifier
// ($XDG_DATA_HOME/<identifier>, ~/.local/share/<identifier>). None when neither can be found.
std::optional<std::filesystem::path> data_dir(const std::optional<std::filesystem::path>& override_dir,
                                              const shell::App& app);

// The 16-byte id of a web view's data store for a data-folder path (two FNV-1a variants).
std::array<std::uint8_t, 16> webview_data_store_id(std::string_view path);

// The folder that holds each application's web storage, as ~/Library/WebKit does on macOS.
std::filesystem::path web_data_parent(const std::filesystem::path& home);

// Moves a legacy data folder ("net.varsk.zavikterm" beside `data`) into `data` once, and its web
// storage beside the new one. One line on standard error tells what happened.
void migrate_legacy_data(const std::filesystem::path& data, const std::optional<std::filesystem::path>& home);

void menu_event_handler(shell::App& app, std::string_view id);
// Answers false to refuse an exit request.
bool run_event_handler(shell::App& app, shell::RunEvent event, std::optional<int> exit_code);

std::filesystem::path window_pid_path(const AppState& state);
// Writes (true) or removes (false) "window-app.pid"; every error is ignored.
void write_window_pid(shell::App& app, bool write);

}  // namespace zd
