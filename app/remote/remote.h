// What start-up needs of remote desktop: its managed state, and the hosting and presence tasks of
// the window app and the background host.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/remote/viewer.h"
#include "app/remote/unattended_gate.h"
#include "base/guarded.h"
#include "base/secret.h"
#include "rt/runtime.h"
#include "shell/shell.h"

namespace zd {

namespace remote_host {
class Channel;
class Session;
}  // namespace remote_host

// The hosted session while it runs.
struct Hosted {
  std::string name;  // the viewer's, as shown here
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<remote_host::Channel> channel;
  std::function<rt::Task<void>()> close;  // the data channel, then the peer connection
  std::shared_ptr<remote_host::Session> session;
  bool control = false;
  bool unattended = false;
};

// The managed state of remote desktop, registered in both modes; created empty. Each field has
// its own lock and no two are held together.
struct RemoteState {
  // The hosted session: empty while none runs.
  Guarded<std::optional<Hosted>> hosted;
  // The authenticator secret of the enrolment under way: made by remote_unattended_begin, taken by
  // remote_unattended_enable, never stored.
  Guarded<std::optional<Secret>> pending_secret;
  // Unattended requests: one decision and one session start at a time.
  std::shared_ptr<remote::UnattendedGate> unattended = std::make_shared<remote::UnattendedGate>();
  // Sessions accepted and not running yet (remote::StartingSession), and whether the main window's
  // close came meanwhile: its question is asked once the session runs.
  std::atomic<int> starting{0};
  std::atomic<bool> close_held{false};
  // Viewer windows, their peers and their files (app/remote/viewer.h).
  remote::ViewerState viewer;
};

namespace remote {
void background_host(shell::App& app);
void window_app_hosting(shell::App& app);
void spawn_presence(shell::App& app);
// The main window's event handler: false prevents a close while this process hosts a session or
// must go on hosting unattended access. A running session keeps the window on screen and
// CLOSE_HELD_EVENT {name} asks its page about the session; otherwise the window is hidden where a
// tray icon shows, else minimised.
inline constexpr std::string_view CLOSE_HELD_EVENT = "remote-close-held";
bool keep_hosting_on_close(shell::App& app, std::string_view label, shell::WindowEvent event);

// Marks a session as starting for as long as it lives: from the accept of a request to the session
// running or failing, a close of the main window treats it as running. A close held for starts that
// never became a session is carried out once the last one goes, as if given then (without `app`, it
// is forgotten).
class StartingSession {
 public:
  explicit StartingSession(std::shared_ptr<RemoteState> rs, shell::App* app = nullptr);
  ~StartingSession();
  StartingSession(const StartingSession&) = delete;
  StartingSession& operator=(const StartingSession&) = delete;

 private:
  std::shared_ptr<RemoteState> rs_;
  shell::App* app_;
};
}  // namespace remote

}  // namespace zd
