#include "app/remote/remote.h"

namespace zd::remote {

// Hosting, presence and the hosting hand-over arrive with remote desktop; until then nothing
// hosts, so nothing has to be started or kept open.
void background_host(shell::App&) {}
void window_app_hosting(shell::App&) {}
void spawn_presence(shell::App&) {}
bool keep_hosting_on_close(shell::App&, std::string_view, shell::WindowEvent) { return true; }

}  // namespace zd::remote
