#include "app/sync/sync.h"

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <fstream>

#include "app/core/commands.h"
#include "app/core/env_file.h"
#include "base/unicode.h"
#include "sync-client/recovery.h"
#include "sync-client/trusted.h"
#include "vault/vault.h"

namespace zd::sync {

using namespace sync_client;

namespace {
constexpr std::string_view MACHINE_INFO = "/etc/machine-info";
constexpr std::string_view DEFAULT_NAME = "This computer";
constexpr std::string_view CANCELLED = "the sync was cancelled";
constexpr std::string_view IDENTITY_CHANGED = "sync was set up again while the sync ran, so the sync was dropped";

bool vault_open(AppState& st) {
  return st.vault.with([](const std::shared_ptr<vault::Vault>& v) { return v && v->is_unlocked(); });
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}
}  // namespace

std::string friendly(const SyncError& e) {
  if (e.kind() == SyncError::Kind::NotAllowed)
    return "This device is not (or no longer) allowed on the server. If it was removed, disconnect it here and join "
           "again.";
  return e.text();
}

std::expected<std::optional<Identity>, Text> with_identity(AppState& st) {
  AppVault access(st);
  auto r = access.with([](vault::Vault& v) { return load_identity(v); });
  if (!r) return std::unexpected(commands::s(r.error()));
  if (!*r) return std::unexpected(commands::s(r->error()));
  return std::move(**r);
}

std::expected<Client, Text> client_for(AppState& st) {
  auto id = with_identity(st);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected(std::string("sync is not set up on this device"));
  auto c = Client::make((*id)->state, std::move((*id)->keys));
  if (!c) return std::unexpected(friendly(c.error()));
  c->cancel_on(st.sync_quit);
  return std::move(*c);
}

bool found_approver(AppState& st) {
  auto id = with_identity(st);
  if (!id || !*id) return false;
  AppVault access(st);
  auto found = access.with([&](vault::Vault& v) { return adopt_approver(v, (*id)->keys, (*id)->state); });
  return found && *found && **found;
}

std::optional<std::string> sync_device_id(AppState& st) {
  auto id = with_identity(st);  // the keys read with it are wiped when it goes
  if (!id || !*id) return std::nullopt;
  return (*id)->state.device_id;
}

RunResult run_sync_blocking(AppState& st, Cancel cancel) {
  auto id = with_identity(st);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::optional<SyncReport>{};
  SyncState state = (*id)->state;
  auto client = Client::make(state, std::move((*id)->keys));
  if (!client) return std::unexpected(friendly(client.error()));
  client->cancel_on(cancel ? cancel : st.sync_quit);

  AppVault access(st);
  auto report = sync_once(*client, access, state);
  if (report) (void)access.with([&](vault::Vault& v) { return adopt_approver(v, client->keys(), state); });
  // Cancelled (the application quits): the pass stopped somewhere; nothing of its progress is kept.
  if (cancel && cancel->load()) return std::unexpected(std::string(CANCELLED));
  auto saved = access.with([&](vault::Vault& v) { return save_state_if_current(v, state); });
  // The identity changed while the pass ran: its progress belongs to the old one. A failure to
  // store is ignored, as before.
  if (saved && *saved && !**saved) return std::unexpected(std::string(IDENTITY_CHANGED));
  bool rotation = false;
  if (report)
    (void)ensure_recovery(*client, access, state);
  else
    rotation = report.error().kind() == SyncError::Kind::KeyRotated;
  st.sync_status.with([&](SyncUi& ui) { ui.rotation_pending = rotation; });
  if (!report) return std::unexpected(friendly(report.error()));
  return std::optional<SyncReport>(*report);
}

rt::Task<RunResult> run_sync(shell::App& app, std::shared_ptr<AppState> st, Cancel cancel) {
  bool busy = st->sync_status.with([](SyncUi& ui) {
    if (ui.running) return true;
    ui.running = true;
    return false;
  });
  if (busy) co_return RunResult(std::optional<SyncReport>{});
  app.emit("sync-status", Json{{"running", true}});
  RunResult result = std::unexpected(std::string("the sync run failed"));
  try {
    // A key change under way goes first; the pass then starts from the state it stored.
    auto gate = co_await st->sync_gate.lock();
    auto work = [st, cancel] { return run_sync_blocking(*st, cancel); };  // named: see rt::blocking
    result = co_await rt::blocking(std::move(work));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  st->sync_status.with([&](SyncUi& ui) {
    ui.running = false;
    if (!result) {
      ui.last_error = result.error();
    } else if (*result) {
      const SyncReport& r = **result;
      ui.last_pulled = r.pulled;
      ui.last_pushed = r.pushed;
      ui.last_conflicts = r.conflicts;
      ui.last_invalid = r.invalid;
      ui.last_skipped = r.skipped;
      ui.last_error.reset();
    }
  });
  app.emit("sync-status", Json{{"running", false}});
  co_return result;
}

void quit(AppState& st) { *st.sync_quit = true; }

bool check_pending_blocking(AppState& st) {
  auto client = client_for(st);
  if (!client) return false;
  auto pending = client->json("GET", "/v1/enroll/pending", std::nullopt, read_pending_list);
  if (!pending) return false;
  Json names = Json::array();
  for (const auto& p : *pending) names.push_back(p.name);
  return st.sync_status.with([&](SyncUi& ui) {
    if (ui.pending_joins == names) return false;
    ui.pending_joins = std::move(names);
    return true;
  });
}

std::string sync_default_name_from(const std::filesystem::path& machine_info,
                                   const std::function<std::optional<std::string>()>& host_name) {
  std::ifstream in(machine_info);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = unicode::trim(line);
    if (!l.starts_with("PRETTY_HOSTNAME=")) continue;
    std::string value = env_file_value(l.substr(16));
    std::string_view name = unicode::trim(value);
    if (!name.empty() && unicode::valid_utf8(name)) return std::string(name);
  }
  if (auto h = host_name()) {
    std::string_view name = unicode::trim(*h);
    if (!name.empty() && unicode::valid_utf8(name)) return std::string(name);
  }
  return std::string(DEFAULT_NAME);
}

std::string sync_default_name() { return sync_default_name_from(MACHINE_INFO, system_host_name); }

struct Loop::Shared {
  std::atomic<bool> stopped{false};
  Cancel cancel = std::make_shared<std::atomic<bool>>(false);  // set by stop(): ends the run under way
  std::weak_ptr<AppState> state;
  rt::Notify join_wake, pause_wake;  // stop() ends the tasks' waits with these
  std::mutex m;
  std::condition_variable cv;
  int live = 0;
  void ended() {
    {
      std::lock_guard l(m);
      --live;
    }
    cv.notify_all();
  }
};

void Loop::stop() {
  s_->stopped = true;
  *s_->cancel = true;
  s_->join_wake.notify_one();
  s_->pause_wake.notify_one();
  if (auto st = s_->state.lock()) st->sync_notify.notify_one();
  std::unique_lock l(s_->m);
  s_->cv.wait(l, [&] { return s_->live == 0; });
}


namespace {

// Marks a task of the loop as gone however it ends.
struct Ended {
  std::shared_ptr<Loop::Shared> s;
  ~Ended() { s->ended(); }
};

// Waits `d` unless the loop stops first (stop() notifies `wake`); true when it stopped.
rt::Task<bool> wait_or_stop(const std::shared_ptr<Loop::Shared>& s, rt::Notify& wake,
                            std::chrono::steady_clock::duration d) {
  if (!s->stopped) co_await wake.notified_for(d);
  co_return s->stopped.load();
}

rt::Task<void> join_watch(shell::App& app, std::shared_ptr<AppState> st, std::shared_ptr<Loop::Shared> s, LoopTimers t) {
  Ended ended{s};
  for (;;) {
    if (co_await wait_or_stop(s, s->join_wake, t.join_watch)) break;
    if (!vault_open(*st)) continue;
    auto work = [st] { return check_pending_blocking(*st); };  // named: see rt::blocking
    bool changed = co_await rt::blocking(std::move(work));
    if (changed) app.emit("sync-status", Json{{"pending", true}});
  }
}

rt::Task<void> auto_sync(shell::App& app, std::shared_ptr<AppState> st, std::shared_ptr<Loop::Shared> s, LoopTimers t) {
  Ended ended{s};
  for (;;) {
    // stop() wakes this wait with a notification of its own.
    co_await st->sync_notify.notified_for(t.interval);
    if (s->stopped) break;
    if (co_await wait_or_stop(s, s->pause_wake, t.pause)) break;
    if (!vault_open(*st)) continue;
    (void)co_await run_sync(app, st, s->cancel);
  }
}

}  // namespace

std::shared_ptr<Loop> spawn_loop(shell::App& app, std::shared_ptr<AppState> st, LoopTimers timers) {
  auto loop = std::make_shared<Loop>();
  loop->s_ = std::make_shared<Loop::Shared>();
  auto s = loop->s_;
  s->live = 2;
  s->state = st;
  rt::spawn(join_watch(app, st, s, timers), "sync join watch");
  rt::spawn(auto_sync(app, st, s, timers), "automatic sync");
  return loop;
}

}  // namespace zd::sync
