// A device's sync identity and progress, kept in two device-local vault entries, the account's
// sync recovery key record, and the check that an address is a sync server of this system.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "sync-client/error.h"
#include "sync-client/http.h"
#include "sync-client/records.h"
#include "sync-proto/device_keys.h"

namespace zd::vault {
class Vault;
}

namespace zd::sync_client {

inline constexpr std::string_view KEYS_ENTRY = "sync-device-keys";
inline constexpr std::string_view STATE_ENTRY = "sync-state";
inline constexpr std::string_view RECOVERY_ID = "sync-recovery";

struct SyncState {
  std::string server;
  std::string device_id;
  std::string account_id;
  std::string server_pk;
  std::int64_t cursor = 0;
  std::uint32_t epoch = 0;
  std::map<std::string, std::uint64_t> synced;
  std::int64_t last_sync = 0;
  std::optional<std::string> last_error;
  // Held in memory only: the recovery signing key the server last reported.
  std::optional<std::string> server_recovery;
  bool operator==(const SyncState&) const = default;
};

OJson to_json(const SyncState& s);
ReadResult<SyncState> read_state(const Json& j);

struct Identity {
  SyncState state;
  sync_proto::DeviceKeys keys;
};

SResult<void> save_state(vault::Vault& v, const SyncState& state);
// Keys first, then the state.
SResult<void> save_identity(vault::Vault& v, const SyncState& state, const sync_proto::DeviceKeys& keys);
// None unless both entries exist.
SResult<std::optional<Identity>> load_identity(const vault::Vault& v);
SResult<void> forget_identity(vault::Vault& v);
// Stores the progress of a run only while the stored identity is still the one the run started
// with (same server, account and device): after a disconnect, or a set-up elsewhere, made while it
// ran, it stores nothing and answers false.
SResult<bool> save_state_if_current(vault::Vault& v, const SyncState& state);

struct RecoveryRecord {
  std::string key;
  std::uint32_t epoch = 0;
  std::int64_t created = 0;
};
OJson to_json(const RecoveryRecord& r);
ReadResult<RecoveryRecord> read_recovery_record(const Json& j);

enum class RecoveryState { None, Set, Stale };
std::string_view label(RecoveryState s);

// A missing, foreign or unreadable record is none, never an error.
SResult<std::optional<RecoveryRecord>> recovery_record(const vault::Vault& v);
SResult<RecoveryState> recovery_state(const vault::Vault& v, const SyncState& state);
// The key in its canonical display form, when it belongs to the state's epoch and parses.
SResult<std::optional<std::string>> recovery_key_text(const vault::Vault& v, const SyncState& state);

// GET /v1/info on a fresh agent, unsigned.
SResult<InfoResp> server_info(std::string_view address, const Cancel& cancel = {});

}  // namespace zd::sync_client
