// This computer's remote-desktop identity and the account's computers: the identity file, the
// device records that sync carries between them, their saved unattended passwords, the trust other
// computers granted this one, and the rows the remote-desktops view lists.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands.h"
#include "app/core/state.h"
#include "base/json.h"
#include "base/secret.h"
#include "remote/signal.h"
#include "sync-proto/device_keys.h"

namespace zd::remote {

using Text = std::string;

constexpr std::string_view IDENTITY_FILE = "remote-identity.key";
constexpr std::string_view TRUST_FILE = "remote-trust.json";
constexpr std::string_view PRESENCE_FILE = "remote-presence";
constexpr std::string_view SYNC_SERVER_FILE = "sync-server";
constexpr std::string_view DEVICE_KIND = "remote_device";
constexpr std::string_view PASSWORD_KIND = "remote_password";
// Used when ZAVIKTERM_SYNC_SERVER names no meeting point.
constexpr std::string_view BUILTIN_SERVER = "https://sync.zavikworks.io";

// The folder of the vault file, which holds every remote-desktop file of this computer.
std::filesystem::path data_dir(const AppState& st);

// The identity in `dir`'s identity file, created there when missing or not 64 bytes long. Two
// processes creating it at once agree on one: the first to link its file into place wins and the
// other reads it.
std::expected<sync_proto::DeviceKeys, Text> identity_in(const std::filesystem::path& dir);
std::expected<sync_proto::DeviceKeys, Text> identity(const AppState& st);

// The sync server this computer is set up with, if any: read from the vault while it is open and
// kept in SYNC_SERVER_FILE for when it is not.
std::optional<std::string> sync_server(AppState& st);
// The meeting-point address: ZAVIKTERM_SYNC_SERVER as set unless blank, else the sync server this
// computer is set up with (the meeting point is the same service), else the built-in one.
std::string server(AppState& st);
std::expected<std::shared_ptr<Signal>, Text> signal_for(AppState& st, std::expected<sync_proto::DeviceKeys, Text> keys);

// One computer of the account, as a vault record of kind "remote_device" under its sign_pk.
struct DeviceRecord {
  std::string name, sign_pk, seal_pk;
  bool unattended = false;
  std::string os, model, version, sync_device;
  bool operator==(const DeviceRecord&) const = default;
};
OJson to_json(const DeviceRecord& r);
// An object (unknown keys ignored) or an array of 4 to 8 values in the record's order.
std::expected<DeviceRecord, Text> read_device_record(const Json& j);

// What the record says about the system; shown only, never trusted.
struct SystemFacts {
  std::string os, model;
};
SystemFacts system_facts_from(const std::filesystem::path& os_release, const std::filesystem::path& product_name);
SystemFacts system_facts();

// Writes this computer's record when a value changed and keeps the presence marker; `version` is
// the application's own version text.
std::expected<DeviceRecord, Text> publish_self(AppState& st, std::string_view version);
std::expected<std::vector<DeviceRecord>, Text> account_records(AppState& st);
// Drops the records of computers whose sync device the server no longer lists as live. Blocks on
// the sync server; any failure there keeps the list as it is.
std::vector<DeviceRecord> forget_removed(AppState& st, std::vector<DeviceRecord> records);

// Saved unattended passwords of the account's computers (vault records of kind "remote_password").
std::optional<Secret> saved_password(AppState& st, std::string_view sign_pk);
void save_password(AppState& st, std::string_view sign_pk, std::string_view password);
std::expected<void, Text> forget_password(AppState& st, std::string_view sign_pk);

// Until when each other computer lets this one in without a code (Unix seconds), from this device's
// own trust file; entries that ended are left out.
std::map<std::string, std::int64_t> load_trust(const AppState& st);
// Sets (a future moment) or forgets (any other) one entry, pruning ended ones; failures are ignored.
void save_trust(const AppState& st, std::string_view sign_pk, std::int64_t until);

// What a hosting computer shows about itself. `permissions` is the permission status object; only a
// boolean true counts as granted.
OJson info(std::string_view id_digits, std::string_view code_digits, const Json& permissions);

}  // namespace zd::remote

namespace zd::commands {
rt::Task<Result> remote_devices(Ctx ctx, Args a);
}
