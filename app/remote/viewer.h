// Viewer windows: one window per connection to another computer, what it connects to, the
// signalling through the meeting point, and the window's WebRTC peer, which runs here because the
// web view has none. The page reaches the peer through commands and two byte channels.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "app/core/commands.h"
#include "base/guarded.h"
#include "base/secret.h"
#include "sync-proto/device_keys.h"
#include "remote-proto/files.h"
#include "remote/peer.h"

namespace zd::remote {

// Reached by its 9-digit ID and the 8-digit session code read out by the person there.
struct ViewByCode {
  std::string id;
  std::string code;
};
// One of the account's computers, with its unattended password and a code; the credentials serve
// one connection only and wipe themselves when dropped.
struct ViewMine {
  std::string name;
  Secret password;
  Secret totp;
  sync_proto::Key32 sign_pk{};
  sync_proto::Key32 seal_pk{};
  bool remember = true;

  ViewMine() = default;
  ViewMine(ViewMine&&) = default;
  ViewMine& operator=(ViewMine&&) = default;
  ViewMine(const ViewMine& o)
      : name(o.name), password(o.password.clone()), totp(o.totp.clone()), sign_pk(o.sign_pk), seal_pk(o.seal_pk),
        remember(o.remember) {}
  ViewMine& operator=(const ViewMine& o) {
    if (this != &o) *this = ViewMine(o);
    return *this;
  }
};
using ViewSpec = std::variant<ViewByCode, ViewMine>;

struct ViewerLink;

// The viewer fields of the remote-desktop state.
struct ViewerState {
  Guarded<std::map<std::string, ViewSpec>> viewers;  // window label → what it connects to
  Guarded<std::set<std::string>> relay_only;
  std::atomic<std::uint32_t> next_viewer{0};
  // Incoming files by (window label, file id).
  Guarded<std::map<std::pair<std::string, std::uint32_t>, remote_proto::Incoming>> incoming;
  // Local files the user picked or dropped in a window: the only ones it may read to send.
  Guarded<std::map<std::string, std::set<std::string>>> offered;
  // By window: the clipboard as it was (its change count, and our own writes to it, which the
  // count may not show) when the window last wrote its computer's picture here or sent this one's
  // there. Unchanged since, that computer holds it already; another window's computer does not.
  Guarded<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> image_counts;
  Guarded<std::map<std::string, std::shared_ptr<ViewerLink>>> peers;
};

constexpr std::string_view VIEWER_PREFIX = "viewer-";
inline bool is_viewer(std::string_view label) { return label.starts_with(VIEWER_PREFIX); }

// Opens a viewer window for what it connects to (its ViewSpec); the shell's text when it cannot be made.
std::expected<void, std::string> open_viewer(shell::App& app, AppState& st, ViewerState& vs, ViewSpec spec,
                                             const std::string& shown, bool relay_only);
// Shows the viewer menu (on) or the normal one again (off), which also stops keeping system keys.
std::expected<void, std::string> set_viewer_menu(shell::App& app, bool on);
// Everything a destroyed viewer window leaves: its ViewSpec, relay flag, peer, files arriving, picked files.
void forget_viewer(shell::App& app, ViewerState& vs, const std::string& label);

// The ICE servers a peer uses: ZAVIKTERM_ICE_SERVERS (a JSON list, "[]" for none) when set, else the
// page's list. A malformed list is the invalid-argument sentence.
std::expected<std::vector<IceServer>, std::string> ice_servers(const Json& page_list, const commands::Args& a);

}  // namespace zd::remote

namespace zd::commands {
Result remote_view_open(Ctx& ctx, const Args& a);
Result remote_view_open_mine(Ctx& ctx, const Args& a);
Result remote_view_params(Ctx& ctx, const Args& a);
rt::Task<Result> remote_connect(Ctx ctx, Args a);
rt::Task<Result> remote_peer_open(Ctx ctx, Args a);
rt::Task<Result> remote_peer_answer(Ctx ctx, Args a);
Result remote_peer_send(Ctx& ctx, const Args& a);
Result remote_peer_buffered(Ctx& ctx, const Args& a);
rt::Task<Result> remote_peer_path(Ctx ctx, Args a);
rt::Task<Result> remote_peer_close(Ctx ctx, Args a);
}  // namespace zd::commands
