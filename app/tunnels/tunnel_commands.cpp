#include "app/tunnels/tunnel_commands.h"

#include "app/core/commands_app.h"
#include "app/records/commands_records.h"
#include "app/records/record_json.h"
#include "app/terms/ssh_tabs.h"
#include "app/tunnels/tunnel_rec.h"
#include "base/unicode.h"
#include "ssh/supervise.h"
#include "vault/vault.h"

namespace zd::commands {
namespace {

using ConnectResult = std::expected<std::shared_ptr<ssh::SshConnection>, ssh::SshError>;

constexpr const char* NOT_A_TUNNEL = "not a tunnel";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The connect step of a saved tunnel: its saved connection through its jump list. Only the first
// call of a start may ask for a one-time code; reconnects cannot.
rt::Task<ConnectResult> tunnel_connect(shell::App& app, std::shared_ptr<AppState> st, std::string session_id,
                                       bool ask_codes) {
  auto conn = co_await connect_saved_chain(app, std::move(st), std::move(session_id), ask_codes);
  ConnectResult r = std::unexpected(ssh::SshError::cancelled());
  if (conn) {
    r = std::move(*conn);
  } else {
    // A failure that already says it could not connect (on a jump host, or reaching the target)
    // is said once; the others are said as failures to connect.
    const ssh::SshError& e = conn.error();
    bool says_so = e.kind() == ssh::SshError::Kind::Connect || !e.jump_host().empty();
    r = std::unexpected(says_so ? e : ssh::SshError::connect(e.text()));
  }
  co_return r;
}

ssh::Connector make_connector(shell::App& app, std::shared_ptr<AppState> st, std::string session_id) {
  auto first = std::make_shared<std::atomic<bool>>(true);
  return [&app, st = std::move(st), session_id = std::move(session_id), first] {
    return tunnel_connect(app, st, session_id, first->exchange(false));
  };
}

// Drops the reservation `token` made for `id`, unless a stop has taken it already.
rt::Task<void> release_reservation(AppState& st, const std::string& id, const std::shared_ptr<std::atomic<bool>>& token) {
  auto guard = co_await st.tunnels_mutex.lock();
  auto it = st.tunnels.find(id);
  if (it != st.tunnels.end() && it->second.abandoned == token) st.tunnels.erase(it);
}

std::expected<TunnelRec, std::string> load_tunnel(AppState& st, const std::string& id) {
  auto rec = with_vault(st, [&](vault::Vault& v) { return v.get(id); });
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind != tunnels::TUNNEL_KIND) return std::unexpected(std::string("tunnel not found"));
  return TunnelRec::from_json((*rec)->data);
}

// The six live keys of a list item.
void add_status(Json& item, const ssh::Supervised* running) {
  if (!running) {
    item["running"] = false;
    item["state"] = "stopped";
    item["active_port"] = nullptr;
    item["attempt"] = 0;
    item["reconnects"] = 0;
    item["last_error"] = nullptr;
    return;
  }
  ssh::TunnelStatus s = running->status();
  item["running"] = true;
  item["state"] = s.state;
  item["active_port"] = s.active_port;
  item["attempt"] = s.attempt;
  item["reconnects"] = s.reconnects;
  item["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
}

}  // namespace
}  // namespace zd::commands

namespace zd::tunnels {

rt::Task<void> stop_tunnel_task(AppState& st, std::string id) {
  std::optional<RunningTunnel> entry;
  {
    auto guard = co_await st.tunnels_mutex.lock();
    auto it = st.tunnels.find(id);
    if (it != st.tunnels.end()) {
      entry = std::move(it->second);
      st.tunnels.erase(it);
    }
  }
  if (!entry) co_return;
  entry->abandoned->store(true);
  if (entry->supervised) co_await entry->supervised->stop();
}

}  // namespace zd::tunnels

namespace zd::commands {

rt::Task<Result> tunnel_save(Ctx ctx, Args a) {
  auto in = TunnelRec::from_json(a.value("tunnel"));
  if (!in) co_return refuse(a.invalid("tunnel", in.error()));
  TunnelRec t = std::move(*in);
  if (auto ok = tunnels::validate(t); !ok) co_return refuse(ok.error());
  if (t.id.empty()) t.id = new_id();
  AppState& st = *ctx.state;
  auto put = with_vault(st, [&](vault::Vault& v) -> std::expected<void, std::string> {
    if (auto held = holds_kind(v, t.id, tunnels::TUNNEL_KIND, NOT_A_TUNNEL); !held)
      return std::unexpected(held.error());
    auto r = v.put(t.id, tunnels::TUNNEL_KIND, t.to_json());
    if (!r) return std::unexpected(s(r.error()));
    return {};
  });
  if (!put) co_return refuse(put.error());
  st.sync_notify.notify_one();
  co_return t.id;
}

rt::Task<Result> tunnel_list(Ctx ctx, Args) {
  AppState& st = *ctx.state;
  auto records = with_vault(st, [](vault::Vault& v) { return v.list(tunnels::TUNNEL_KIND); });
  if (!records) co_return refuse(records.error());
  std::vector<Json> items;
  {
    auto guard = co_await st.tunnels_mutex.lock();
    for (const auto& r : *records) {
      auto t = TunnelRec::from_json(r.data);
      if (!t) continue;
      Json item = t->to_json();
      auto it = st.tunnels.find(r.id);
      add_status(item, it != st.tunnels.end() ? it->second.supervised.get() : nullptr);
      items.push_back(std::move(item));
    }
  }
  records::by_name(items);
  co_return Json(std::move(items));
}

rt::Task<Result> tunnel_start(Ctx ctx, Args a) {
  AppState& st = *ctx.state;
  std::string id = a.text("id");
  // The id is reserved for the whole start, so that a second start cannot run a second supervisor.
  auto token = std::make_shared<std::atomic<bool>>(false);
  {
    auto guard = co_await st.tunnels_mutex.lock();
    if (st.tunnels.contains(id)) co_return refuse("already running");
    st.tunnels.emplace(id, RunningTunnel{nullptr, token});
  }
  auto failed = [&](std::string text) -> rt::Task<Result> {
    co_await release_reservation(st, id, token);
    co_return refuse(std::move(text));
  };

  auto rec = load_tunnel(st, id);
  if (!rec) co_return co_await failed(rec.error());
  auto code = tunnels::kind_code(rec->kind);
  if (!code) co_return co_await failed(std::string(tunnels::UNKNOWN_TYPE));
  // The dialog trims the address before it warns about one that is not loopback; the listener
  // must use the address the warning was about.
  auto spec = ssh::TunnelSpec::make(*code, std::string(unicode::trim(rec->bind_host)), rec->bind_port,
                                    rec->dest_host, rec->dest_port);

  ssh::Connector connector = make_connector(*ctx.app, ctx.state, rec->session_id);
  auto conn = co_await connector();
  if (!conn) co_return co_await failed(s(conn.error()));
  auto tunnel = co_await ssh::tunnel::open_tunnel(*conn, spec);
  if (!tunnel) co_return co_await failed(s(tunnel.error()));
  std::uint16_t port = tunnel->active_port();
  auto sup = std::make_shared<ssh::Supervised>(
      ssh::tunnel::supervise(std::move(*conn), std::move(*tunnel), spec, std::move(connector)));

  bool kept = false;
  {
    auto guard = co_await st.tunnels_mutex.lock();
    auto it = st.tunnels.find(id);
    if (it != st.tunnels.end() && it->second.abandoned == token && !token->load()) {
      it->second.supervised = sup;
      kept = true;
    }
  }
  if (!kept) {
    // Stopped (or deleted) while it was starting: what was made goes again.
    co_await sup->stop();
    co_return refuse(ssh::SshError::cancelled().text());
  }
  co_return Json(port);
}

rt::Task<Result> tunnel_stop(Ctx ctx, Args a) {
  co_await tunnels::stop_tunnel_task(*ctx.state, a.text("id"));
  co_return nullptr;
}

rt::Task<Result> tunnel_delete(Ctx ctx, Args a) {
  std::string id = a.text("id");
  co_await tunnels::stop_tunnel_task(*ctx.state, id);
  co_return delete_of_kind(*ctx.state, id, tunnels::TUNNEL_KIND, NOT_A_TUNNEL);
}

}  // namespace zd::commands
