#include "app/remote/viewer.h"

#include <cstdlib>

#include "app/core/main_menu.h"
#include "app/remote/devices.h"
#include "app/remote/remote.h"
#include "app/sync/sync.h"
#include "app/remote/syskeys.h"
#include "app/remote/viewer_local.h"
#include "base/base64.h"
#include "remote-proto/codes.h"
#include "remote/host.h"
#include "remote/viewer_peer.h"

namespace zd::remote {

namespace {

constexpr int VIEWER_WIDTH = 1280, VIEWER_HEIGHT = 800;
constexpr int VIEWER_MIN_WIDTH = 480, VIEWER_MIN_HEIGHT = 320;
// Tags of the peer channel: every report of the peer travels in one ordered stream, so the page
// never sees a message before the channel's opening.
constexpr std::uint8_t TAG_MESSAGE = 'm', TAG_STATE = 's', TAG_OPEN = 'o', TAG_CLOSED = 'c';
// The tag of a video record: 1 for a unit that starts a picture.
constexpr std::uint8_t VIDEO_KEY = 1, VIDEO_DELTA = 0;

// A byte channel is a stream (the shell joins what is sent close together), so each record is
// framed: its tag, its length (4 bytes, big-endian), then its body.
Bytes frame(std::uint8_t tag, ByteView body) {
  Bytes b;
  b.reserve(body.size() + 5);
  b.push_back(tag);
  auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(n >> shift));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::string only_digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

const char* state_name(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
    case PeerState::Unspecified: break;
  }
  return "new";
}

std::shared_ptr<RemoteState> remote_state(shell::App& app) { return app.state().get<RemoteState>(); }

}  // namespace

// One window's peer and the page's two channels.
struct ViewerLink {
  std::shared_ptr<ViewerPeer> peer;
  shell::ChannelPtr reports;
  shell::ChannelPtr video;
  // Units are dropped while the page's channel is full; the next one sent must start a picture.
  std::atomic<bool> need_key{false};
};

std::expected<void, std::string> open_viewer(shell::App& app, AppState& st, ViewerState& vs, ViewSpec spec,
                                             const std::string& shown, bool relay_only) {
  std::uint32_t n = vs.next_viewer.fetch_add(1);
  std::string label = std::string(VIEWER_PREFIX) + std::to_string(n);
  vs.viewers.with([&](auto& m) { m.insert_or_assign(label, std::move(spec)); });
  if (relay_only) vs.relay_only.with([&](auto& s) { s.insert(label); });
  shell::WindowConfig cfg;
  cfg.label = label;
  cfg.title = shown + " \u2014 Zavik Deck";
  cfg.url = "index.html?viewer=1";
  cfg.width = VIEWER_WIDTH;
  cfg.height = VIEWER_HEIGHT;
  cfg.min_width = VIEWER_MIN_WIDTH;
  cfg.min_height = VIEWER_MIN_HEIGHT;
  if (auto err = app.create_window(cfg, st.webview_store)) return std::unexpected(*err);
  app.on_window_event(label, [](shell::App& a, std::string_view l, shell::WindowEvent e) {
    if (e != shell::WindowEvent::Destroyed) return true;
    if (auto rs = remote_state(a)) forget_viewer(a, rs->viewer, std::string(l));
    return true;
  });
  return {};
}

std::expected<void, std::string> set_viewer_menu(shell::App& app, bool on) {
  if (on) {
    shell::MenuItem top;
    top.text = "Zavik Deck";
    top.submenu = {
        {.id = "viewer-note", .text = "The keyboard goes to the other computer", .enabled = false},
        {.id = "viewer-note2", .text = "(click outside the window to get it back)", .enabled = false},
        {.separator = true},
        {.id = "viewer-disconnect", .text = "Disconnect"},
        {.id = "app-quit", .text = "Quit Zavik Deck"},
    };
    app.set_menu({top});
    return {};
  }
  syskeys::keep(false);
  if (auto mm = app.state().get<MainMenu>()) {
    std::lock_guard l(mm->m);
    if (mm->menu) app.set_menu(*mm->menu);
  }
  return {};
}

void forget_viewer(shell::App& app, ViewerState& vs, const std::string& label) {
  vs.viewers.with([&](auto& m) { m.erase(label); });
  vs.relay_only.with([&](auto& s) { s.erase(label); });
  vs.offered.with([&](auto& m) { m.erase(label); });
  vs.image_counts.with([&](auto& m) { m.erase(label); });
  app.forget_drops(label);
  // Files still arriving lose their hidden partial files with the window.
  std::vector<remote_proto::Incoming> left;
  vs.incoming.with([&](auto& m) {
    for (auto it = m.begin(); it != m.end();) {
      if (it->first.first == label) {
        left.push_back(std::move(it->second));
        it = m.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (auto& f : left) std::move(f).cancel();
  auto link = vs.peers.with([&](auto& m) {
    std::shared_ptr<ViewerLink> l;
    if (auto it = m.find(label); it != m.end()) {
      l = std::move(it->second);
      m.erase(it);
    }
    return l;
  });
  // Stopping a pipeline waits for its threads: not on the main thread.
  if (link) rt::spawn(rt::blocking([link] { link->peer->close(); }), "viewer peer close");
  (void)set_viewer_menu(app, false);
}

std::expected<std::vector<IceServer>, std::string> ice_servers(const Json& page_list, const commands::Args& a) {
  Json list = page_list;
  if (const char* env = std::getenv("ZAVIKTERM_ICE_SERVERS")) {
    auto parsed = parse_strict(env);
    if (!parsed) return std::unexpected(a.invalid("iceServers", "ZAVIKTERM_ICE_SERVERS is not JSON"));
    list = std::move(*parsed);
  }
  if (list.is_null()) return std::vector<IceServer>{};
  if (!list.is_array()) return std::unexpected(a.invalid("iceServers", "expected a list"));
  std::vector<IceServer> out;
  for (const Json& e : list) {
    if (!e.is_object()) return std::unexpected(a.invalid("iceServers", "expected a list of objects"));
    IceServer s;
    const Json* urls = json::member(e, "urls");
    if (urls && urls->is_string()) {
      s.urls.push_back(urls->get<std::string>());
    } else if (urls && urls->is_array()) {
      for (const Json& u : *urls)
        if (u.is_string()) s.urls.push_back(u.get<std::string>());
    } else {
      return std::unexpected(a.invalid("iceServers", "every entry needs `urls`"));
    }
    if (auto u = json::get_string(e, "username")) s.username = *u;
    if (auto c = json::get_string(e, "credential")) s.credential = *c;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zd::remote

namespace zd::commands {

using remote::ViewByCode;
using remote::ViewerLink;
using remote::ViewerState;

namespace {

std::shared_ptr<RemoteState> rstate(Ctx& ctx) { return ctx.app->state().get<RemoteState>(); }

std::optional<remote::ViewSpec> spec_of(ViewerState& vs, const std::string& label) {
  return vs.viewers.with([&](auto& m) -> std::optional<remote::ViewSpec> {
    if (auto it = m.find(label); it != m.end()) return it->second;
    return std::nullopt;
  });
}

std::shared_ptr<ViewerLink> link_of(ViewerState& vs, const std::string& label) {
  return vs.peers.with([&](auto& m) -> std::shared_ptr<ViewerLink> {
    if (auto it = m.find(label); it != m.end()) return it->second;
    return nullptr;
  });
}

constexpr std::string_view NO_CONNECTION = "this window has no connection";
constexpr std::string_view NO_PEER = "this window has no peer";

}  // namespace

Result remote_view_open(Ctx& ctx, const Args& a) {
  std::string id = remote::only_digits(a.text("id"));
  std::string code = remote::only_digits(a.text("code"));
  if (id.size() != 9 || code.size() != 8) return std::unexpected(std::string("the ID has 9 digits and the session code 8"));
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string("remote desktop is not ready"));
  auto shown = remote_proto::format_id(id);
  auto r = remote::open_viewer(*ctx.app, *ctx.state, rs->viewer, ViewByCode{id, code}, shown, a.boolean("relayOnly"));
  if (!r) return std::unexpected(r.error());
  return OJson(nullptr);
}

// One of the account's computers, with its unattended password (typed, else the saved one) and the
// typed code; the typed texts are wiped with the call's arguments.
Result remote_view_open_mine(Ctx& ctx, const Args& a) {
  auto records = remote::account_records(*ctx.state);
  if (!records) return std::unexpected(records.error());
  std::string sign_text = a.text("signPk");
  const remote::DeviceRecord* rec = nullptr;
  for (const auto& r : *records)
    if (r.sign_pk == sign_text) {
      rec = &r;
      break;
    }
  if (!rec) return std::unexpected(std::string("that computer is not one of your account's computers"));
  if (!rec->unattended) return std::unexpected(std::string("unattended access is off on that computer"));
  auto sign = b64_decode(rec->sign_pk);
  auto seal = b64_decode(rec->seal_pk);
  if (!sign || sign->size() != 32 || !seal || seal->size() != 32)
    return std::unexpected(std::string("the computer's keys are not 32 bytes of Base64"));
  remote::ViewMine mine;
  mine.name = rec->name;
  std::copy(sign->begin(), sign->end(), mine.sign_pk.begin());
  std::copy(seal->begin(), seal->end(), mine.seal_pk.begin());
  std::string typed = a.text("password");
  if (!typed.empty()) {
    mine.password = Secret::from(typed);
  } else if (auto saved = remote::saved_password(*ctx.state, sign_text)) {
    mine.password = std::move(*saved);
  } else {
    return std::unexpected(std::string("type the unattended password of that computer"));
  }
  wipe(typed);
  std::string code = a.text("totp");
  auto first = code.find_first_not_of(" \t\r\n");
  auto last = code.find_last_not_of(" \t\r\n");
  mine.totp = Secret::from(first == std::string::npos ? std::string_view() : std::string_view(code).substr(first, last - first + 1));
  wipe(code);
  mine.remember = a.opt_bool("remember").value_or(true);
  auto rs = rstate(ctx);
  if (!rs) return std::unexpected(std::string("remote desktop is not ready"));
  std::string shown = mine.name;
  auto r = remote::open_viewer(*ctx.app, *ctx.state, rs->viewer, std::move(mine), shown, a.boolean("relayOnly"));
  if (!r) return std::unexpected(r.error());
  return OJson(nullptr);
}

Result remote_view_params(Ctx& ctx, const Args&) {
  auto rs = rstate(ctx);
  auto spec = rs ? spec_of(rs->viewer, ctx.window) : std::nullopt;
  if (!spec) return std::unexpected(std::string(NO_CONNECTION));
  bool relay = rs->viewer.relay_only.with([&](auto& s) { return s.contains(ctx.window); });
  OJson out = OJson::object();
  if (const auto* by = std::get_if<ViewByCode>(&*spec)) {
    out["shown"] = remote_proto::format_id(by->id);
    out["unattended"] = false;
  } else {
    out["shown"] = std::get<remote::ViewMine>(*spec).name;
    out["unattended"] = true;
  }
  out["relay_only"] = relay;
  return out;
}

rt::Task<Result> remote_connect(Ctx ctx, Args a) {
  auto rs = rstate(ctx);
  auto spec = rs ? spec_of(rs->viewer, ctx.window) : std::nullopt;
  if (!spec) co_return std::unexpected(std::string(NO_CONNECTION));
  auto keys = remote::identity(*ctx.state);
  if (!keys) co_return std::unexpected(keys.error());
  auto signal = remote::Signal::create(remote::server(*ctx.state), std::move(*keys));
  if (!signal) co_return std::unexpected(s(signal.error()));
  std::string name = sync::sync_default_name();
  if (const auto* by = std::get_if<ViewByCode>(&*spec)) {
    auto found = co_await remote::ask_in(*signal, by->id, by->code);
    if (!found) co_return std::unexpected(s(found.error()));
    auto answer = co_await remote::exchange(*signal, found->sign_pk, found->seal_pk, std::nullopt, name,
                                            a.text("offer"), std::nullopt);
    if (!answer) co_return std::unexpected(s(answer.error()));
    co_return OJson(answer->sdp);
  }
  auto& mine = std::get<remote::ViewMine>(*spec);
  // A window's credentials serve one connection: the stored ones are emptied before this one goes.
  rs->viewer.viewers.with([&](auto& m) {
    auto it = m.find(ctx.window);
    if (it == m.end()) return;
    if (auto* stored = std::get_if<remote::ViewMine>(&it->second)) {
      stored->password = Secret();
      stored->totp = Secret();
    }
  });
  if (mine.password.reveal().empty())
    co_return std::unexpected(std::string("denied:credentials:open the connection again to type the password"));
  std::string key = b64_encode(ByteView(mine.sign_pk.data(), mine.sign_pk.size()));
  remote::UnattendedAuth auth{mine.password.clone(), mine.totp.clone()};
  auto answer = co_await remote::exchange(*signal, mine.sign_pk, mine.seal_pk, std::nullopt, name, a.text("offer"),
                                          std::move(auth));
  if (answer) {
    if (mine.remember)
      remote::save_password(*ctx.state, key, mine.password.reveal_text());
    else
      (void)remote::forget_password(*ctx.state, key);
    if (answer->trusted_until >= 1) remote::save_trust(*ctx.state, key, answer->trusted_until);
    co_return OJson(answer->sdp);
  }
  const auto& e = answer.error();
  if (e.kind() == remote::Error::Kind::Denied) {
    // A wrong password or a code asked for again: this computer's trust there is gone.
    if (e.code() == "credentials" || e.code() == "need_totp") remote::save_trust(*ctx.state, key, 0);
    co_return std::unexpected("denied:" + e.code() + ":" + e.detail() + " (" + mine.name + ")");
  }
  co_return std::unexpected(s(e));
}

rt::Task<Result> remote_peer_open(Ctx ctx, Args a) {
  if (!remote::is_viewer(ctx.window)) co_return std::unexpected(std::string("not a remote screen"));
  auto rs = rstate(ctx);
  if (!rs || !spec_of(rs->viewer, ctx.window)) co_return std::unexpected(std::string(NO_CONNECTION));
  auto servers = remote::ice_servers(a.value("iceServers"), a);
  if (!servers) co_return std::unexpected(servers.error());
  auto link = std::make_shared<ViewerLink>();
  link->reports = a.channel("onPeer");
  link->video = a.channel("onVideo");
  bool taken = rs->viewer.peers.with([&](auto& m) { return !m.emplace(ctx.window, link).second; });
  if (taken) co_return std::unexpected(std::string("this window is already connecting"));

  remote::ViewerOptions opt;
  opt.ice_servers = std::move(*servers);
  opt.relay_only = rs->viewer.relay_only.with([&](auto& s) { return s.contains(ctx.window); });
  if (const char* bind = std::getenv("ZAVIKTERM_ICE_BIND")) opt.bind = {bind};
  remote::ViewerCallbacks cb;
  std::weak_ptr<ViewerLink> weak = link;
  auto tagged = [](std::uint8_t tag, std::string_view body) { return remote::frame(tag, as_bytes(body)); };
  cb.message = [weak, tagged](Bytes m) {
    if (auto l = weak.lock()) l->reports->send(tagged(remote::TAG_MESSAGE, std::string_view(reinterpret_cast<const char*>(m.data()), m.size())));
  };
  cb.state = [weak, tagged](remote::PeerState s) {
    if (auto l = weak.lock()) l->reports->send(tagged(remote::TAG_STATE, remote::state_name(s)));
  };
  cb.channel = [weak, tagged](bool open) {
    if (auto l = weak.lock()) l->reports->send(tagged(open ? remote::TAG_OPEN : remote::TAG_CLOSED, ""));
  };
  cb.video = [weak](Bytes unit, bool key) {
    auto l = weak.lock();
    if (!l) return;
    if (!l->video->has_room()) {
      // The page falls behind: drop, and start again at a picture of its own.
      l->need_key.store(true);
      return;
    }
    if (l->need_key.load()) {
      if (!key) return;
      l->need_key.store(false);
    }
    l->video->send(remote::frame(key ? remote::VIDEO_KEY : remote::VIDEO_DELTA, unit));
  };
  auto setup = std::make_shared<std::pair<remote::ViewerOptions, remote::ViewerCallbacks>>(std::move(opt), std::move(cb));
  auto work = [setup] { return remote::ViewerPeer::create(setup->first, setup->second); };
  auto made = co_await rt::blocking(std::move(work));
  if (!made) {
    rs->viewer.peers.with([&](auto& m) { m.erase(ctx.window); });
    co_return std::unexpected(s(made.error()));
  }
  link->peer = *made;
  // The window may have gone while the offer was made.
  bool kept = rs->viewer.peers.with([&](auto& m) {
    auto it = m.find(ctx.window);
    return it != m.end() && it->second == link;
  });
  if (!kept) {
    auto stop = [link] { link->peer->close(); };
    co_await rt::blocking(std::move(stop));
    co_return std::unexpected(std::string(NO_PEER));
  }
  co_return OJson((*made)->offer());
}

rt::Task<Result> remote_peer_answer(Ctx ctx, Args a) {
  auto rs = rstate(ctx);
  auto link = rs ? link_of(rs->viewer, ctx.window) : nullptr;
  if (!link || !link->peer) co_return std::unexpected(std::string(NO_PEER));
  std::string answer = a.text("answer");
  auto work = [link, answer] { return link->peer->set_answer(answer); };
  auto r = co_await rt::blocking(std::move(work));
  if (!r) co_return std::unexpected(s(r.error()));
  co_return OJson(nullptr);
}

Result remote_peer_send(Ctx& ctx, const Args& a) {
  auto rs = rstate(ctx);
  auto link = rs ? link_of(rs->viewer, ctx.window) : nullptr;
  if (!link || !link->peer) return std::unexpected(std::string(NO_PEER));
  auto r = link->peer->send_text(a.text("text"));
  if (!r) return std::unexpected(s(r.error()));
  return OJson(nullptr);
}

Result remote_peer_buffered(Ctx& ctx, const Args&) {
  auto rs = rstate(ctx);
  auto link = rs ? link_of(rs->viewer, ctx.window) : nullptr;
  if (!link || !link->peer) return std::unexpected(std::string(NO_PEER));
  return OJson(link->peer->buffered_amount());
}

rt::Task<Result> remote_peer_path(Ctx ctx, Args) {
  auto rs = rstate(ctx);
  auto link = rs ? link_of(rs->viewer, ctx.window) : nullptr;
  if (!link || !link->peer) co_return std::unexpected(std::string(NO_PEER));
  auto work = [link] { return link->peer->path(); };
  auto kind = co_await rt::blocking(std::move(work));
  co_return OJson(kind);
}

rt::Task<Result> remote_peer_close(Ctx ctx, Args) {
  auto rs = rstate(ctx);
  if (!rs) co_return OJson(nullptr);
  // The window may open a new peer afterwards: this one leaves its table now.
  auto link = rs->viewer.peers.with([&](auto& m) {
    std::shared_ptr<ViewerLink> l;
    if (auto it = m.find(ctx.window); it != m.end()) {
      l = std::move(it->second);
      m.erase(it);
    }
    return l;
  });
  if (link && link->peer) {
    auto stop = [link] { link->peer->close(); };
    co_await rt::blocking(std::move(stop));
  }
  co_return OJson(nullptr);
}

Result remote_viewer_keys(Ctx& ctx, const Args& a) {
  bool capture = a.boolean("capture");
  if (auto r = remote::set_viewer_menu(*ctx.app, capture); !r) return std::unexpected(r.error());
  syskeys::keep(capture);
  if (capture && !syskeys::running()) {
    shell::App* app = ctx.app;
    return OJson(syskeys::start([app](bool down, bool shift) {
      OJson p = OJson::object();
      p["down"] = down;
      p["shift"] = shift;
      app->emit("viewer-syskey", p);
    }));
  }
  return OJson(syskeys::running());
}

}  // namespace zd::commands
