// A test hook of the --automation mode, until the meeting point's request loop hosts sessions:
// "automation_remote_host" {offer, name, control, unattended} answers a viewer's offer on loopback,
// resolves with the answer (JSON text) and begins the hosted session once the channel opens; and
// "automation_session_bar" {show}, the session bar of the background host in the window app;
// "automation_tray" {on} and "automation_tray_choose" {item}, the tray and a click on its menu.
#pragma once
#include "shell/shell.h"

namespace zd::remote {

// False when the call is not this hook's.
bool automation_call(shell::App& app, shell::Call& call);

}  // namespace zd::remote
