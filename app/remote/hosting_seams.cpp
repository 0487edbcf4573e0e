#include "app/remote/hosting_seams.h"

#include "app/remote/prelogin.h"
#include "app/remote/supervisor.h"

namespace zd::remote::seams {

void apply_background(shell::App* app, bool on) {
  if (app) remote::apply_background(*app, on);
}

int background_status() { return host_agent_status(); }

rt::Task<std::expected<void, std::string>> start_hosting(shell::App* app, std::shared_ptr<AppState>) {
  if (!app) co_return std::expected<void, std::string>{};
  auto hs = app->state().get<HostingState>();
  // Only the holder of the host lock hosts; when the background host holds it, its supervisor
  // starts hosting at its next pass now that unattended access is on.
  if (!hs || !hs->lock.try_take()) co_return std::expected<void, std::string>{};
  auto started = co_await remote::start_hosting(*app);
  if (!started) co_return std::unexpected(started.error());
  co_return std::expected<void, std::string>{};
}

// Detached: each ends after one exchange with the helper, whose time-outs bound it.
void refresh_login_window(std::shared_ptr<AppState> st) { rt::spawn(prelogin::refresh(std::move(st)), "login-screen secret"); }
void login_window_off(std::shared_ptr<AppState>) { rt::spawn(prelogin::off(), "login-screen access off"); }

}  // namespace zd::remote::seams
