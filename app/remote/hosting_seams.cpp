#include "app/remote/hosting_seams.h"

namespace zd::remote::seams {

namespace {
constexpr int STATUS_UNKNOWN = -1;
}

void apply_background(shell::App*, bool) {}
int background_status() { return STATUS_UNKNOWN; }
rt::Task<std::expected<void, std::string>> start_hosting(shell::App*, std::shared_ptr<AppState>) { co_return std::expected<void, std::string>{}; }
void refresh_login_window(std::shared_ptr<AppState>) {}
void login_window_off(std::shared_ptr<AppState>) {}

}  // namespace zd::remote::seams
