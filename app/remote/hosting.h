// One hosted session on the application's side: started after a request was accepted, kept in
// RemoteState, its engine events turned into events for the interface, files sent to the viewer,
// a restart request passed to the helper, and the end: a last "bye", the tray and session bar, and
// one "remote-session" event whoever ends it.
#pragma once
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/remote.h"
#include "remote-host/desktop.h"
#include "remote-host/session.h"
#include "remote/peer.h"
#include "rt/runtime.h"
#include "shell/shell.h"

namespace zd::remote {

// The end reason when the person at this computer ends the session (the viewer shows it).
inline constexpr std::string_view ENDED_HERE = "the person at the other computer ended the session";
// A session was asked to start while one runs: the newcomer is refused with this.
inline constexpr std::string_view BUSY = "this computer is already in a session";
// The window app starts no session while its main window is gone: nothing here would show it or end it.
inline constexpr std::string_view NO_WINDOW_HERE =
    "Zavik Deck's window on that computer is closed, so nobody there could see or end the session";
inline constexpr std::string_view NO_SESSION = "no remote session is running";
inline constexpr std::string_view RESTART_ONLY_UNATTENDED =
    "only an unattended session can restart this computer";
// The bye message has this long to leave before the channel closes.
inline constexpr auto BYE_GRACE = std::chrono::milliseconds(300);

// What a session runs on: the data channel and video track as the engine uses them, how to close
// the connection (the data channel, then the peer), and the desktop the engine works on.
struct SessionMedia {
  std::shared_ptr<remote_host::Channel> channel;
  std::shared_ptr<remote_host::VideoOut> video;
  std::function<rt::Task<void>()> close;
  remote_host::Desktop desktop;
};

// Where the helper daemon listens; tests point it at a fake of their own.
void set_helper_socket(std::string path);

// The desktop's clipboard that sessions share with a viewer in control; set once at start-up, on
// the main thread, when there is a display.
void set_desktop_clipboard(std::shared_ptr<remote_host::Pasteboard> pasteboard);
// The same clipboard for viewer windows, so that both count its changes alike; null before start-up.
std::shared_ptr<remote_host::Pasteboard> shared_desktop_clipboard();
// The writes made through that clipboard so far: its change count need not move for them.
std::int64_t desktop_clipboard_writes();

// The real media of an accepted peer: its channel and track, this X display, the clipboard when the
// viewer has control, and the user's Downloads folder.
SessionMedia media_of(remote::Session accepted, bool control);

// What a start must still hold when the session begins: empty while it does, else the reason the
// viewer is told (hosting stopped, unattended access turned off).
using StartCheck = std::function<std::string()>;

// Starts a session. The slot is tested and filled under one lock: when a session already runs,
// the newcomer gets "bye" and is closed, and the answer is BUSY. `still`, when given, is asked before
// the slot is filled and once more after: a change that came meanwhile ends the session at once.
std::expected<void, std::string> begin_session(shell::App& app, SessionMedia media, std::string name,
                                               bool control, bool unattended, StartCheck still = nullptr);
// Ends the running session, if any; only the first call after a begin has an effect.
void end_session(shell::App& app, RemoteState& rs, std::string_view reason);

// The engine's events of the session whose stop flag is `stop`, for the interface.
void host_session(shell::App& app, const std::shared_ptr<std::atomic<bool>>& stop, remote_host::SinkEvent ev);

// Sends the files one after another to the viewer; stops at the next piece once `stop` is set or
// the viewer cancels a file.
rt::Task<void> send_files_task(std::vector<std::string> paths, std::shared_ptr<remote_host::Session> session,
                               std::shared_ptr<remote_host::Channel> channel,
                               std::shared_ptr<std::atomic<bool>> stop);

}  // namespace zd::remote
