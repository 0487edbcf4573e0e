// Access at the login screen from the application's side: registering the helper daemon as a
// systemd unit, the exchanges with it on its socket, the helper program's own permissions, and the
// commands of the settings page. Nothing is kept here: every status is asked afresh.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/commands.h"
#include "remote-host/daemon.h"

namespace zd::prelogin {

inline constexpr std::string_view DAEMON_UNIT = "io.zavikworks.zavikterm.daemon.service";
// Between tries of "enable" while the daemon that was just started creates its socket.
constexpr int ENABLE_TRIES = 20;
constexpr auto ENABLE_PAUSE = std::chrono::milliseconds{500};

// The helper socket (test builds: ZAVIKTERM_HELPER_SOCKET).
daemon::AskOptions ask_options();
// daemon::ask on the blocking pool.
rt::Task<std::expected<daemon::Reply, std::string>> ask(daemon::Request request);

// -1 not available (ZAVIKTERM_DATA_DIR is set, or no systemd), 0 not registered, 1 enabled,
// 3 not registered and cannot be: the unit is missing, or not the one this copy ships, or a user
// could change it or what it runs (installed_safely).
std::int64_t daemon_status();
// The daemon's unit, the helper program and every folder above them are root's alone, and the unit
// is the one the bundle ships for this install. Fails with daemon::NOT_INSTALLED_SAFELY.
std::expected<void, std::string> installed_safely();
std::expected<void, std::string> set_daemon(bool on);
// The helper's bundle inside the running bundle, and its program; none when missing.
std::optional<std::filesystem::path> helper_app();
std::optional<std::filesystem::path> helper_program();
// {"input","screen"} as the helper reports them, false for both when it cannot.
Json helper_permissions();

rt::Task<std::expected<daemon::Reply, std::string>> enable_request(AppState& st);
// The status object of the settings page; never fails.
rt::Task<OJson> status(AppState& st);
// Turns access at the login screen off in the background (unattended access was turned off).
rt::Task<void> off();
// After a new authenticator secret: when the helper reports access at the login screen on, sends
// "enable" again so that the agent checks codes against the new secret. Failures are dropped.
rt::Task<void> refresh(std::shared_ptr<AppState> st);

}  // namespace zd::prelogin

namespace zd::commands {
rt::Task<Result> remote_prelogin_enable(Ctx ctx, Args a);
rt::Task<Result> remote_prelogin_disable(Ctx ctx, Args a);
rt::Task<Result> remote_prelogin_status(Ctx ctx, Args a);
Result remote_prelogin_request_permissions(Ctx& ctx, const Args& a);
}  // namespace zd::commands
