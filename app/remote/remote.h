// What start-up needs of remote desktop before remote desktop exists: its managed state and the
// hosting and presence hooks, which do nothing yet.
#pragma once
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "base/secret.h"
#include "shell/shell.h"

namespace zd {

// The managed state of remote desktop, registered in both modes; created empty.
struct RemoteState {
  // The authenticator secret of the enrolment under way: made by remote_unattended_begin, taken by
  // remote_unattended_enable, never stored.
  Guarded<std::optional<Secret>> pending_secret;
};

namespace remote {
void background_host(shell::App& app);
void window_app_hosting(shell::App& app);
void spawn_presence(shell::App& app);
// The main window's event handler: false prevents a close (to keep hosting); closes pass for now.
bool keep_hosting_on_close(shell::App& app, std::string_view label, shell::WindowEvent event);
}  // namespace remote

}  // namespace zd
