// What start-up needs of remote desktop before remote desktop exists: its managed state and the
// hosting and presence hooks, which do nothing yet.
#pragma once
#include <string_view>

#include "app/remote/viewer.h"
#include "shell/shell.h"

namespace zd {

// The managed state of remote desktop, registered in both modes; created empty.
struct RemoteState {
  // Viewer windows, their peers and their files (app/remote/viewer.h).
  remote::ViewerState viewer;
};

namespace remote {
void background_host(shell::App& app);
void window_app_hosting(shell::App& app);
void spawn_presence(shell::App& app);
// The main window's event handler: false prevents a close (to keep hosting); closes pass for now.
bool keep_hosting_on_close(shell::App& app, std::string_view label, shell::WindowEvent event);
}  // namespace remote

}  // namespace zd
