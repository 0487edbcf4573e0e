#include "app/remote/hosting_seams.h"

#include "app/remote/prelogin.h"

namespace zd::remote::seams {

namespace {
constexpr int STATUS_UNKNOWN = -1;
}

void apply_background(shell::App*, bool) {}
int background_status() { return STATUS_UNKNOWN; }
rt::Task<std::expected<void, std::string>> start_hosting(shell::App*, std::shared_ptr<AppState>) { co_return std::expected<void, std::string>{}; }
// Detached: each ends after one exchange with the helper, whose time-outs bound it.
void refresh_login_window(std::shared_ptr<AppState> st) { rt::spawn(prelogin::refresh(std::move(st)), "login-screen secret"); }
void login_window_off(std::shared_ptr<AppState>) { rt::spawn(prelogin::off(), "login-screen access off"); }

}  // namespace zd::remote::seams
