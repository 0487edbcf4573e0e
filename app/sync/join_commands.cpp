#include "app/sync/join_commands.h"

#include <algorithm>
#include <cstring>

#include "app/sync/sync.h"
#include "app/vault/quickunlock.h"
#include "base/base64.h"
#include "base/fsutil.h"
#include "sync-client/rotation.h"
#include "sync-client/trusted.h"
#include "sync-proto/codes.h"
#include "vault/vault.h"

namespace zd::sync {

namespace fs = std::filesystem;

std::expected<JoinedVault, std::string> make_joined_vault(const fs::path& path, std::string_view passphrase,
                                                          const Secret& vault_key, const StoreIdentity& store) {
  fs::path aside = fs::path(path).concat(".joining");
  std::error_code ec;
  fs::remove(aside, ec);  // left by a join that ended with the process
  auto created = vault::Vault::create_with_key(aside, passphrase, vault_key.clone());
  if (!created) return std::unexpected(created.error().text());
  auto undo = [&](std::string text) -> std::expected<JoinedVault, std::string> {
    fs::remove(aside, ec);
    return std::unexpected(std::move(text));
  };
  if (auto ok = store(created->vault); !ok) return undo(ok.error());
  // Never over a file that appeared meanwhile: its recovery key is the one its maker was shown.
  if (int err = move_no_replace(aside, path); err != 0)
    return undo(err == EEXIST ? vault::VaultError(vault::VaultErrc::Exists).text()
                              : vault::VaultError::io(os_error_text(err)).text());
  auto opened = vault::Vault::open(path);
  if (!opened) return std::unexpected(opened.error().text());
  if (auto ok = opened->unlock_with_key(vault_key.reveal()); !ok) return std::unexpected(ok.error().text());
  return JoinedVault{std::make_shared<vault::Vault>(std::move(*opened)), std::move(created->recovery_key)};
}

}  // namespace zd::sync

namespace zd::commands {

namespace {

namespace fs = std::filesystem;
using namespace sync_client;

constexpr std::string_view HAS_VAULT = "this device already has a vault; joining is only offered on a fresh install";
constexpr std::string_view NO_JOIN = "no join in progress";
constexpr std::string_view NOT_APPROVED = "this device has not been approved yet";
constexpr std::string_view NOT_SET_UP = "sync is not set up on this device";
constexpr std::string_view GONE = "that request is gone or expired";
constexpr std::string_view NO_WORKING_KEY = "This account has no sync recovery key that works. Make a new one.";
constexpr std::string_view NOTHING_TO_APPLY = "there is no key change to apply";
constexpr auto APPROVER_WAIT = std::chrono::seconds(20);

bool has_vault(AppState& st) {
  return st.vault.with([](const std::shared_ptr<vault::Vault>& v) { return v != nullptr; });
}

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The identity and a client for it; fails with the command's sentence.
struct Signed {
  SyncState state;
  Client client;
};
std::expected<Signed, std::string> signed_client(AppState& st) {
  auto id = sync::with_identity(st);
  if (!id) return std::unexpected(id.error());
  if (!*id) return refuse(NOT_SET_UP);
  SyncState state = (*id)->state;
  auto client = Client::make(state, std::move((*id)->keys));
  if (!client) return std::unexpected(sync::friendly(client.error()));
  client->cancel_on(st.sync_quit);
  return Signed{std::move(state), std::move(*client)};
}

constexpr std::string_view BAD_DEVICE_CODE = "a device's code is 16 letters and digits, like ABCD-EFGH-JKLM-NPQR";
constexpr std::string_view NOT_LISTED = "that device is not on the account (any more)";

// The device the server lists under `id`, not revoked.
SResult<DeviceInfo> listed_device(Client& c, std::string_view id) {
  auto devices = c.json("GET", "/v1/devices", std::nullopt, read_device_list);
  if (!devices) return std::unexpected(devices.error());
  for (auto& d : *devices)
    if (d.id == id && !d.revoked) return std::move(d);
  return fail(SyncError::message(std::string(NOT_LISTED)));
}

// Ids from the server are looked up, kept and keyed on: each is plain text (printable ASCII without
// spaces, bounded) and names one device or join request.
constexpr std::size_t MAX_ID_CHARS = 128;
std::optional<SyncError> odd_ids(const std::vector<DeviceInfo>& devices, const std::vector<PendingEnroll>& pending) {
  auto plain = [](std::string_view id) {
    return !id.empty() && id.size() <= MAX_ID_CHARS &&
           std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < '\x7f'; });
  };
  auto check = [&](std::vector<std::string> ids, std::string_view what) -> std::optional<SyncError> {
    for (const auto& id : ids)
      if (!plain(id))
        return SyncError::message("the server lists " + std::string(what) + " whose id is not plain text, so the "
                                  "list was not shown. Check your server");
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
      return SyncError::message("the server lists " + std::string(what) + " twice under one id, so the list was "
                                "not shown. Check your server");
    return std::nullopt;
  };
  std::vector<std::string> ids, requests;
  for (const auto& d : devices) ids.push_back(d.id);
  for (const auto& p : pending) requests.push_back(p.request_id);
  if (auto bad = check(std::move(ids), "a device")) return bad;
  return check(std::move(requests), "a join request");
}

SResult<void> flat_vault(SResult<SResult<void>> r) {
  if (!r) return std::unexpected(r.error());
  return *r;
}

// The key change switched this device to a new key, then a later step failed. The new recovery
// key is still answered; this says what failed, in the answer and in the sync status.
std::string switched_but(const SyncError& e) {
  return "The vault key was changed, but a later step failed: " + sync::friendly(e);
}

void note_failure(AppState& st, const std::string& text) {
  st.sync_status.with([&](SyncUi& ui) {
    ui.last_error = text;
    ui.rotation_pending = true;  // the server may be further ahead still; the prompt offers it again
  });
}

fs::path pre_rotation_copy(const AppState& st) { return fs::path(st.vault_path).replace_extension("json.pre-rotation"); }

// After a key change: a sync run, and once a pass worked the copy of the old vault file goes (a
// run covered by another one already under way proves nothing, so the copy stays).
// The key changed, even when a later step failed: the keyring gets the new one or quick unlock
// goes off, so the stale key never meets the vault.
rt::Task<void> refresh_quick_unlock(std::shared_ptr<AppState> st) {
  auto work = [st] { quickunlock::refresh(*st); };  // named: see rt::blocking
  co_await rt::blocking(std::move(work));
}

rt::Task<void> sync_after_key_change(shell::App& app, std::shared_ptr<AppState> st) {
  auto run = co_await sync::run_sync(app, st);
  if (run && *run) {
    std::error_code ec;
    fs::remove(pre_rotation_copy(*st), ec);
  }
}

}  // namespace

rt::Task<Result> join_start(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  if (has_vault(*st)) co_return refuse(HAS_VAULT);
  auto join_work = [server = a.text("server"), name = a.text("deviceName"), quit = st->sync_quit] {
    return join_request(server, name, quit);
  };  // named: see rt::blocking
  auto join = co_await rt::blocking(std::move(join_work));
  if (!join) co_return std::unexpected(sync::friendly(join.error()));
  std::string code = sync_proto::format_pairing_secret(join->pairing_secret.reveal());
  {
    auto guard = co_await st->join_mutex.lock();
    st->pending_join = std::make_shared<sync::PendingJoin>(sync::PendingJoin{std::move(*join), std::nullopt});
  }
  OJson out;
  out["code"] = code;
  wipe(code);
  co_return out;
}

rt::Task<Result> join_poll(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  auto guard = co_await st->join_mutex.lock();
  std::shared_ptr<sync::PendingJoin> pending = st->pending_join;
  if (!pending) co_return refuse(NO_JOIN);
  if (pending->approved) co_return OJson("approved");
  auto polled_work = [pending, quit = st->sync_quit] { return sync_client::join_poll(pending->join, quit); };  // named: see rt::blocking
  auto polled = co_await rt::blocking(std::move(polled_work));
  if (!polled) co_return std::unexpected(sync::friendly(polled.error()));
  if (polled->kind == JoinPoll::Kind::Rejected) {
    st->pending_join.reset();
    co_return OJson("rejected");
  }
  if (polled->kind == JoinPoll::Kind::Approved) {
    pending->approved = std::move(polled->approval);
    co_return OJson("approved");
  }
  co_return OJson("pending");
}

rt::Task<Result> join_finish(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret passphrase = Secret::take(a.text("passphrase"));
  std::shared_ptr<sync::PendingJoin> taken;
  {
    auto guard = co_await st->join_mutex.lock();
    taken = std::exchange(st->pending_join, nullptr);
  }
  if (!taken) co_return refuse(NO_JOIN);
  if (!taken->approved) co_return refuse(NOT_APPROVED);

  auto work = [path = st->vault_path, taken, pass = std::move(passphrase)]() mutable {
    Secret mine = std::move(pass);
    const JoinApproval& approved = *taken->approved;
    const sync_proto::DeviceKeys& keys = taken->join.keys;
    auto store = [&](vault::Vault& v) -> std::expected<void, std::string> {
      if (auto ok = save_identity(v, approved.state, keys); !ok) return std::unexpected(sync::friendly(ok.error()));
      // A join by pairing code looks for its approver's entry with the secret (trusted.h).
      if (!taken->join.request_id.empty())
        if (auto ok = keep_join_code(v, taken->join.request_id, taken->join.pairing_secret.reveal()); !ok)
          return std::unexpected(sync::friendly(ok.error()));
      return {};
    };
    return sync::make_joined_vault(path, mine.reveal_text(), approved.vault_key, store);
  };  // named: see rt::blocking
  auto made = co_await rt::blocking(std::move(work));
  taken.reset();  // the join's keys and the vault key are wiped with it
  if (!made) co_return std::unexpected(made.error());
  st->vault.with([&](std::shared_ptr<vault::Vault>& slot) { slot = made->vault; });
  // Who let this device in is learned from the entry the approver wrote for it, which its sync run
  // sends right after the approval: pulled until it is here. Missing after that (or when the
  // application quits first), the pairing secret stays in the vault and every later sync pass
  // looks again; until then this device trusts only itself, and a removal made here refuses the
  // devices it cannot trace.
  for (auto until = std::chrono::steady_clock::now() + APPROVER_WAIT;;) {
    (void)co_await sync::run_sync(*ctx.app, st);
    if (sync::found_approver(*st) || st->sync_quit->load() || std::chrono::steady_clock::now() >= until) break;
    co_await rt::sleep_for(std::chrono::seconds(1));
  }
  co_return OJson(std::move(made->recovery_key));
}

rt::Task<Result> join_recovery(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  if (has_vault(*st)) co_return refuse(HAS_VAULT);
  auto joined_work = [server = a.text("server"), name = a.text("deviceName"),
                      key = Secret::take(a.text("recoveryKey")), quit = st->sync_quit]() mutable {
    Secret mine = std::move(key);
    return join_with_recovery(server, name, mine.reveal_text(), quit);
  };  // named: see rt::blocking
  auto joined = co_await rt::blocking(std::move(joined_work));
  if (!joined) co_return std::unexpected(sync::friendly(joined.error()));
  JoinRequest join{joined->state.server, "", joined->state.server_pk, std::move(joined->keys), Secret()};
  auto pending = std::make_shared<sync::PendingJoin>(
      sync::PendingJoin{std::move(join), JoinApproval{std::move(joined->state), std::move(joined->vault_key)}});
  {
    auto guard = co_await st->join_mutex.lock();
    st->pending_join = std::move(pending);
  }
  co_return OJson(nullptr);
}

rt::Task<Result> sync_devices(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());
  std::string this_device = sc->state.device_id;
  struct Lists {
    std::vector<DeviceInfo> devices;
    std::vector<PendingEnroll> pending;
    DeviceTrace trace;
  };
  auto lists_work = [st, c = std::move(sc->client), state = sc->state]() mutable -> SResult<Lists> {
    auto devices = c.json("GET", "/v1/devices", std::nullopt, read_device_list);
    if (!devices) return std::unexpected(devices.error());
    auto pending = c.json("GET", "/v1/enroll/pending", std::nullopt, read_pending_list);
    if (!pending) return std::unexpected(pending.error());
    if (auto bad = odd_ids(*devices, *pending)) return std::unexpected(std::move(*bad));
    sync::AppVault access(*st);
    auto trace = trace_devices(access, state, c.keys(), *devices);
    if (!trace) return std::unexpected(trace.error());
    return Lists{std::move(*devices), std::move(*pending), std::move(*trace)};
  };  // named: see rt::blocking
  auto lists = co_await rt::blocking(std::move(lists_work));
  if (!lists) co_return std::unexpected(sync::friendly(lists.error()));
  Json names = Json::array();
  for (const auto& p : lists->pending) names.push_back(p.name);
  st->sync_status.with([&](SyncUi& ui) { ui.pending_joins = std::move(names); });
  OJson out;
  out["devices"] = OJson::array();
  for (const auto& d : lists->devices) out["devices"].push_back(to_json(d));
  out["pending"] = OJson::array();
  for (const auto& p : lists->pending) {
    OJson j;
    j["request_id"] = p.request_id;
    j["name"] = p.name;
    j["created"] = p.created;
    j["has_proof"] = !p.proof.empty();
    out["pending"].push_back(std::move(j));
  }
  out["this_device"] = this_device;
  // What the person decides on before a removal: devices no member here let in or confirmed,
  // removals whose answer never came, and who goes with each device.
  const DeviceTrace& t = lists->trace;
  out["code"] = t.code;
  out["untraced"] = OJson(t.untraced);
  out["pending_removals"] = OJson(t.pending);
  out["along"] = OJson::object();
  for (const auto& [id, with] : t.along) out["along"][id] = OJson(with);
  out["problem"] = t.problem ? OJson(*t.problem) : OJson(nullptr);
  out["names"] = OJson::object();
  for (const auto& [id, name] : t.names) out["names"][id] = name;
  out["codes"] = OJson::object();
  for (const auto& [id, code] : t.codes) out["codes"][id] = code;
  co_return out;
}

rt::Task<Result> sync_approve(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());
  std::uint32_t epoch = sc->state.epoch;
  const TrustedDevice self = trusted_self(sc->state.device_id, sc->client.keys());
  sync::AppVault access(*st);
  auto key = access.with([](vault::Vault& v) { return v.export_key(); });
  if (!key) co_return std::unexpected(commands::s(key.error()));
  if (!*key) co_return std::unexpected(commands::s(key->error()));
  // What this device vouches for goes to the new one with the approval.
  auto word = access.with([&](vault::Vault& v) { return approver_word(v, self); });
  if (!word) co_return std::unexpected(commands::s(word.error()));
  if (!*word) co_return std::unexpected(sync::friendly(word->error()));
  auto approved_work = [c = std::move(sc->client), k = std::move(**key), request = a.text("requestId"),
                        code = Secret::take(a.text("code")), epoch, w = std::move(**word)]() mutable -> SResult<Approved> {
    Secret mine = std::move(k);
    Secret typed = std::move(code);
    auto pending = c.json("GET", "/v1/enroll/pending", std::nullopt, read_pending_list);
    if (!pending) return std::unexpected(pending.error());
    auto it = std::find_if(pending->begin(), pending->end(), [&](const PendingEnroll& p) { return p.request_id == request; });
    if (it == pending->end()) return fail(SyncError::message(std::string(GONE)));
    return approve(c, *it, typed.reveal_text(), mine.reveal(), epoch, w);
  };  // named: see rt::blocking
  auto approved = co_await rt::blocking(std::move(approved_work));
  if (!approved) co_return std::unexpected(sync::friendly(approved.error()));
  // Recorded here as let in by this device; the new device learns this device's word from the
  // entry, so it goes to the account at once.
  auto id = sync::with_identity(*st);
  if (!id || !*id) co_return std::unexpected(id ? std::string(NOT_SET_UP) : id.error());
  const TrustedDevice let_in{approved->device.id, approved->let_in.at("sign_pk").get<std::string>(),
                             approved->let_in.at("seal_pk").get<std::string>()};
  auto stored = access.with([&](vault::Vault& v) { return trust_device(v, let_in, (*id)->keys, epoch, approved->let_in, approved->name);
  });
  if (stored && *stored) {
    auto run = co_await sync::run_sync(*ctx.app, st);
    if (!run || !*run) st->sync_notify.notify_one();  // a run under way may have missed it
  }
  co_return OJson(nullptr);
}

rt::Task<Result> sync_reject(Ctx ctx, Args a) {
  auto client = sync::client_for(*ctx.state);
  if (!client) co_return std::unexpected(client.error());
  auto r_work = [c = std::move(*client), request = a.text("requestId")]() mutable {
    return reject(c, request);
  };  // named: see rt::blocking
  auto r = co_await rt::blocking(std::move(r_work));
  if (!r) co_return std::unexpected(sync::friendly(r.error()));
  co_return OJson(nullptr);
}

rt::Task<Result> sync_revoke(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret passphrase = Secret::take(a.text("passphrase"));
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());

  struct Removed {
    KeyChange change;
    SyncState state;
  };
  // Nobody goes along but the devices the dialog named.
  // The device whose keys the row showed, and nobody along whose keys the dialog did not name.
  auto removed_work = [st, c = std::move(sc->client), state = sc->state, pass = std::move(passphrase),
                       device = a.text("deviceId"), key = a.text("key"),
                       along = a.opt_texts("along").value_or(std::vector<std::string>{})]() mutable {
    Secret mine = std::move(pass);
    sync::AppVault access(*st);
    KeyChange change = rotate_and_remove(c, access, state, mine.reveal_text(), device, key, along);
    if (change.error) (void)access.with([&](vault::Vault& v) { return save_state_if_current(v, state); });
    return Removed{std::move(change), std::move(state)};
  };  // named: see rt::blocking
  Removed removed;
  {
    // No sync run starts, or stores its older state, until the key change is done.
    auto gate = co_await st->sync_gate.lock();
    removed = co_await rt::blocking(std::move(removed_work));
  }
  KeyChange& change = removed.change;
  if (!change.recovery) co_return std::unexpected(sync::friendly(*change.error));
  co_await refresh_quick_unlock(st);

  sync::AppVault access(*st);
  auto text = access.with([&](vault::Vault& v) { return recovery_key_text(v, removed.state); });
  std::optional<std::string> sync_recovery;
  if (text && *text) sync_recovery = std::move(**text);
  OJson out;
  out["recovery"] = *change.recovery;
  out["sync_recovery"] = sync_recovery ? OJson(*sync_recovery) : OJson(nullptr);
  out["also_removed"] = OJson::array();
  for (const auto& name : change.also_removed) out["also_removed"].push_back(name);
  if (change.error) {
    std::string failure = switched_but(*change.error);
    note_failure(*st, failure);
    out["error"] = failure;
  } else {
    co_await sync_after_key_change(*ctx.app, st);
  }
  wipe(*change.recovery);
  if (sync_recovery) wipe(*sync_recovery);
  co_return out;
}

// The person compares the code the other device shows for itself with the one made here from the
// keys the server lists for it: the same code, and that device is let in by this one.
rt::Task<Result> sync_confirm_device(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());
  // The name the person confirmed it under is what this device records for it; without one (an
  // older caller) the server's name now.
  auto confirm_work = [st, c = std::move(sc->client), device = a.text("deviceId"), shown = a.opt_text("name"),
                       typed = Secret::take(a.text("code"))]() mutable -> SResult<void> {
    Secret code = std::move(typed);
    auto listed = listed_device(c, device);
    if (!listed) return std::unexpected(listed.error());
    auto given = sync_proto::parse_pairing_secret(code.reveal_text());
    if (!given) return fail(SyncError::message(std::string(BAD_DEVICE_CODE)));
    const TrustedDevice d{listed->id, listed->sign_pk, listed->seal_pk};
    if (sync_proto::format_pairing_secret(given->reveal()) != device_code(d))
      return fail(SyncError::message("that code does not match " + quoted_name(listed->name) +
                                     ". Check the code on that device; if it is right, the server may be showing "
                                     "another device in its place: do not confirm it"));
    sync::AppVault access(*st);
    return flat_vault(access.with([&](vault::Vault& v) -> SResult<void> {
      if (auto ok = settle_pending(v, {d.sign_pk}, false); !ok) return ok;
      return trust_device(v, d, shown && !shown->empty() ? *shown : listed->name);
    }));
  };  // named: see rt::blocking
  auto done = co_await rt::blocking(std::move(confirm_work));
  if (!done) co_return std::unexpected(sync::friendly(done.error()));
  // The other devices learn it from this device's entry.
  auto run = co_await sync::run_sync(*ctx.app, st);
  if (!run || !*run) st->sync_notify.notify_one();
  co_return OJson(nullptr);
}

// A removal whose answer never came: the person keeps the device after all.
rt::Task<Result> sync_keep_device(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  // Settled by the id the person removed, never by the key the server lists under it now.
  auto keep_work = [st, device = a.text("deviceId")]() mutable -> SResult<void> {
    sync::AppVault access(*st);
    auto kept = access.with([&](vault::Vault& v) { return keep_pending(v, device); });
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return std::unexpected(kept->error());
    if (!**kept) return fail(SyncError::message("no removal of that device is waiting for an answer on this device"));
    return {};
  };  // named: see rt::blocking
  auto done = co_await rt::blocking(std::move(keep_work));
  if (!done) co_return std::unexpected(sync::friendly(done.error()));
  co_return OJson(nullptr);
}

rt::Task<Result> sync_recovery_new(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret pass = Secret::take(a.text("passphrase"));
  auto checked = co_await sync::check_passphrase_blocking(st, std::move(pass));
  if (!checked) co_return std::unexpected(checked.error());
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());
  auto made_work = [st, c = std::move(sc->client), state = sc->state]() mutable {
    sync::AppVault access(*st);
    return new_recovery(c, access, state);
  };  // named: see rt::blocking
  auto made = co_await rt::blocking(std::move(made_work));
  if (!made) {
    if (made.error().kind() == SyncError::Kind::Network)
      co_return std::unexpected("The key was made but the server could not be reached (" + made.error().text() +
                                "). It is registered at the next sync; then use \"Show it\".");
    co_return std::unexpected(sync::friendly(made.error()));
  }
  st->sync_notify.notify_one();
  ctx.app->emit("sync-status", Json{{"running", false}});
  OJson out(*made);
  wipe(*made);
  co_return out;
}

rt::Task<Result> sync_recovery_show(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret pass = Secret::take(a.text("passphrase"));
  auto checked = co_await sync::check_passphrase_blocking(st, std::move(pass));
  if (!checked) co_return std::unexpected(checked.error());
  auto id = sync::with_identity(*st);
  if (!id) co_return std::unexpected(id.error());
  if (!*id) co_return refuse(NOT_SET_UP);
  sync::AppVault access(*st);
  auto text = access.with([&](vault::Vault& v) { return recovery_key_text(v, (*id)->state); });
  if (!text) co_return std::unexpected(commands::s(text.error()));
  if (!*text) co_return std::unexpected(commands::s(text->error()));
  if (!**text) co_return refuse(NO_WORKING_KEY);
  OJson out(***text);
  wipe(***text);
  co_return out;
}

rt::Task<Result> sync_apply_rotation(Ctx ctx, Args a) {
  std::shared_ptr<AppState> st = ctx.state;
  Secret passphrase = Secret::take(a.text("passphrase"));
  auto sc = signed_client(*st);
  if (!sc) co_return std::unexpected(sc.error());

  auto change_work = [st, c = std::move(sc->client), state = sc->state, pass = std::move(passphrase)]() mutable {
    Secret mine = std::move(pass);
    sync::AppVault access(*st);
    return catch_up_rotations(c, access, state, mine.reveal_text());
  };  // named: see rt::blocking
  KeyChange change;
  {
    auto gate = co_await st->sync_gate.lock();
    change = co_await rt::blocking(std::move(change_work));
  }
  if (!change.recovery && change.error) co_return std::unexpected(sync::friendly(*change.error));
  if (!change.recovery) co_return refuse(NOTHING_TO_APPLY);
  co_await refresh_quick_unlock(st);
  if (change.error) {
    note_failure(*st, switched_but(*change.error));
  } else {
    st->sync_status.with([](SyncUi& ui) { ui.rotation_pending = false; });
    co_await sync_after_key_change(*ctx.app, st);
  }
  OJson out(*change.recovery);
  wipe(*change.recovery);
  co_return out;
}

}  // namespace zd::commands
