// Device sync inside the application: the sync flows' way into the one vault, the status the
// interface shows, sync runs with their events, and the two background tasks.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/state.h"
#include "app/vault/access.h"
#include "rt/runtime.h"
#include "shell/shell.h"
#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-client/pass.h"
#include "sync-client/vault_access.h"

namespace zd::sync {

using sync_client::SyncError;

// The sentence a command shows for a sync failure.
std::string friendly(const SyncError& e);

using Text = std::string;
// The stored identity; none when sync is not set up.
std::expected<std::optional<sync_client::Identity>, Text> with_identity(AppState& st);
std::expected<sync_client::Client, Text> client_for(AppState& st);
std::optional<std::string> sync_device_id(AppState& st);
// Whether this device knows the device that let it in by pairing code (or joined otherwise).
bool found_approver(AppState& st);
// None when sync is not set up.
using RunResult = std::expected<std::optional<sync_client::SyncReport>, Text>;
// Set to end a run early: its request under way ends and it stores nothing.
using Cancel = std::shared_ptr<std::atomic<bool>>;
// One pass with everything around it; blocks for the network.
RunResult run_sync_blocking(AppState& st, Cancel cancel = nullptr);
// A sync run as the interface sees it: one at a time (a run requested meanwhile answers none at
// once), with "sync-status" events around it.
rt::Task<RunResult> run_sync(shell::App& app, std::shared_ptr<AppState> st, Cancel cancel = nullptr);

// At quit: every sync request under way, whoever started it, ends and none starts.
void quit(AppState& st);

// True when the names of the devices waiting to join changed.
bool check_pending_blocking(AppState& st);

// The name offered for this device: PRETTY_HOSTNAME of machine-info, else the host name, else
// "This computer".
std::string sync_default_name();
std::string sync_default_name_from(const std::filesystem::path& machine_info,
                                   const std::function<std::optional<std::string>()>& host_name);

struct LoopTimers {
  std::chrono::steady_clock::duration join_watch = std::chrono::seconds(15);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(1500);
};

// The running background tasks; stop() ends them, cancelling their sync run under way, and waits
// until they are gone (about a second at most). Dropping the handle leaves them running.
class Loop {
 public:
  void stop();

  struct Shared;
  std::shared_ptr<Shared> s_;
};

// The join watch and the automatic sync; they do nothing while no vault is open and unlocked.
std::shared_ptr<Loop> spawn_loop(shell::App& app, std::shared_ptr<AppState> st, LoopTimers timers = {});

}  // namespace zd::sync
