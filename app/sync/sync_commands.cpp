#include "app/sync/sync_commands.h"

#include "app/sync/sync.h"
#include "base/secret.h"
#include "sync-client/address.h"
#include "sync-client/bootstrap.h"
#include "sync-client/trusted.h"
#include "vault/vault.h"

namespace zd::commands {

namespace {
constexpr std::string_view ALREADY_SET_UP = "sync is already set up on this device";
constexpr std::string_view UNLOCK_FIRST = "unlock the vault first";
}  // namespace

rt::Task<Result> sync_setup_first(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  std::string server = a.text("server");
  Secret token = Secret::take(a.text("setupToken"));
  std::string name = a.text("deviceName");

  auto id = sync::with_identity(*st);
  if (!id) co_return std::unexpected(id.error());
  if (*id) co_return std::unexpected(std::string(ALREADY_SET_UP));
  bool open = st->vault.with([](const std::shared_ptr<vault::Vault>& v) { return v && v->is_unlocked(); });
  if (!open) co_return std::unexpected(std::string(UNLOCK_FIRST));

  // The server counts a registration it took as the account's first device for good, so its keys
  // are kept until they are stored: a set-up after the vault locked meanwhile stores them then
  // instead of registering again (which the server would refuse).
  std::shared_ptr<sync_client::Identity> registered;
  {
    auto guard = co_await st->join_mutex.lock();
    registered = st->registered;
  }
  auto base = sync_client::validate_base(server);
  if (!registered || !base || *base != registered->state.server) {
    // The registration talks to the server with no lock held: commands on the main thread that
    // use the vault go on meanwhile. Its result is stored under the lock afterwards.
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto work = [server, name, token = std::move(token), quit = st->sync_quit]() mutable {
      Secret mine = std::move(token);
      return sync_client::bootstrap_register(server, mine.reveal_text(), name, quit);
    };
    auto made = co_await rt::blocking(std::move(work));
    if (!made) co_return std::unexpected(sync::friendly(made.error()));
    registered = std::make_shared<sync_client::Identity>(std::move(*made));
    auto guard = co_await st->join_mutex.lock();
    st->registered = registered;
  }

  std::expected<void, std::string> stored = st->vault.with([&](std::shared_ptr<vault::Vault>& v) -> std::expected<void, std::string> {
    if (!v || !v->is_unlocked()) return std::unexpected(std::string(UNLOCK_FIRST));
    // Another setup may have finished while this one waited for the server.
    auto existing = sync_client::load_identity(*v);
    if (!existing) return std::unexpected(sync::friendly(existing.error()));
    if (*existing) return std::unexpected(std::string(ALREADY_SET_UP));
    auto ok = sync_client::save_identity(*v, registered->state, registered->keys);
    if (!ok) return std::unexpected(sync::friendly(ok.error()));
    // Its own name as the person gave it, which goes to the devices it approves with its word.
    auto named = sync_client::note_name(*v, sync_client::trusted_self(registered->state.device_id, registered->keys), name);
    if (!named) return std::unexpected(sync::friendly(named.error()));
    return {};
  });
  if (!stored) co_return std::unexpected(stored.error());
  {
    auto guard = co_await st->join_mutex.lock();
    if (st->registered == registered) st->registered.reset();
  }

  auto run = co_await sync::run_sync(*ctx.app, st);
  if (!run) co_return std::unexpected(run.error());
  co_return OJson(nullptr);
}

rt::Task<Result> sync_now(Ctx ctx, Args) {
  auto run = co_await sync::run_sync(*ctx.app, ctx.state);
  if (!run) co_return std::unexpected(run.error());
  co_return OJson(nullptr);
}

namespace {

// The part of the status kept in the vault: configured, server, device_id, last_sync, recovery.
std::expected<OJson, std::string> vault_part(const std::shared_ptr<vault::Vault>& v) {
  if (!v || !v->is_unlocked()) return std::unexpected(s(sync_client::SyncError::vault("the vault is locked")));
  auto id = sync_client::load_identity(*v);
  if (!id) return std::unexpected(s(id.error()));
  OJson out;
  out["configured"] = id->has_value();
  if (!*id) {
    out["server"] = "";
    out["device_id"] = "";
    out["last_sync"] = 0;
    out["recovery"] = "none";
    return out;
  }
  const sync_client::SyncState& st = (*id)->state;
  out["server"] = st.server;
  out["device_id"] = st.device_id;
  out["last_sync"] = st.last_sync;
  auto rec = sync_client::recovery_state(*v, st);
  out["recovery"] = rec ? std::string(sync_client::label(*rec)) : std::string("none");
  return out;
}

}  // namespace

Result sync_status(Ctx& ctx, const Args&) {
  AppState& st = *ctx.state;
  // Answered on the main thread, and the open panel asks every 3 s: while a passphrase check or a
  // key change holds the vault for a key derivation, the vault's part is the one read last.
  auto fresh = st.vault.try_with([](std::shared_ptr<vault::Vault>& v) { return vault_part(v); });
  std::expected<OJson, std::string> part = std::unexpected(std::string());
  if (fresh) {
    part = std::move(*fresh);
    if (part) st.sync_status.with([&](SyncUi& u) { u.vault_part = *part; });
  } else if (auto last = st.sync_status.with([](const SyncUi& u) { return u.vault_part; })) {
    part = std::move(*last);
  } else {
    part = st.vault.with([](std::shared_ptr<vault::Vault>& v) { return vault_part(v); });
  }
  if (!part) return std::unexpected(part.error());
  OJson ui = st.sync_status.with([](const SyncUi& u) { return u.to_json(); });
  OJson out;
  for (const char* key : {"configured", "server", "device_id", "last_sync"}) out[key] = (*part)[key];
  out["ui"] = std::move(ui);
  out["recovery"] = (*part)["recovery"];
  return out;
}

Result sync_disconnect(Ctx& ctx, const Args&) {
  sync::AppVault access(*ctx.state);
  auto r = access.with([](vault::Vault& v) { return sync_client::forget_identity(v); });
  if (!r) return std::unexpected(s(r.error()));
  if (!*r) return std::unexpected(s(r->error()));
  return OJson(nullptr);
}

Result sync_default_name(Ctx&, const Args&) { return OJson(sync::sync_default_name()); }

}  // namespace zd::commands
