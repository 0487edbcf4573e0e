// Where turning unattended access on or off reaches the background host, hosting and the helper's
// login-window access: the hosting supervisor, the background host's login item and the helper.
// Without an application (the commands' own tests) each does nothing.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "app/core/state.h"
#include "rt/runtime.h"
#include "shell/shell.h"

namespace zd::remote::seams {

// Registers (on) or removes (off) the background host as a login item, and shows or hides its tray.
void apply_background(shell::App* app, bool on);
// The background host's login-item status: 1 on, 2 waiting for approval, -1 when it cannot be asked.
int background_status();
// Starts hosting in this process and waits until it is registered.
rt::Task<std::expected<void, std::string>> start_hosting(shell::App* app, std::shared_ptr<AppState> st);
// Hands a new authenticator secret to the helper when login-window access is on; failures ignored.
void refresh_login_window(std::shared_ptr<AppState> st);
// Turns login-window access off in the background.
void login_window_off(std::shared_ptr<AppState> st);

}  // namespace zd::remote::seams
