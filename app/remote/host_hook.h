// A test hook of the --automation mode that hosts a session without the meeting point:
// "automation_remote_host" {offer, name, control, unattended} answers a viewer's offer on loopback,
// resolves with the answer (JSON text) and begins the hosted session once the channel opens; and
// "automation_session_bar" {show}, the session bar of the background host in the window app;
// "automation_tray" {on} and "automation_tray_choose" {item}, the tray and a click on its menu.
#pragma once
#include "remote/peer.h"
#include "shell/shell.h"

namespace zd::remote {

// False when the call is not this hook's.
bool automation_call(shell::App& app, shell::Call& call);

// What a hosted session's peer is made with: the usual options, or, once the --automation mode
// turned loopback on, 127.0.0.1 only and no ICE server, so a test's sessions never leave the machine.
void set_loopback_peers(bool on);
PeerOptions host_peer_options();

}  // namespace zd::remote
