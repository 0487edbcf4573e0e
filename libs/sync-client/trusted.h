// The devices this account let in: one record per device, sealed under the vault key like every
// record, so only devices that hold the key can add one and every device learns them by syncing.
// A key change seals the new key only to devices found here, whatever the server lists.
// Any holder of the key can write such a record, the device being removed included, so each device
// also keeps to itself (a device-local entry) the order in which it learned the entries and which
// ones it wrote itself; a removal trusts only what the removed device cannot have written.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-client/error.h"
#include "sync-client/records.h"
#include "sync-proto/device_keys.h"

namespace zd::vault {
class Vault;
struct Record;
}

namespace zd::sync_client {

inline constexpr std::string_view TRUSTED_KIND = "sync-device";
inline constexpr std::string_view LEARNED_ENTRY = "sync-let-in";

struct TrustedDevice {
  std::string device_id;
  std::string sign_pk;  // Base64, as the server lists it
  std::string seal_pk;
  bool operator==(const TrustedDevice&) const = default;
};

// One entry as this device learned it: written here (`own`), pulled from the account, or already in
// the vault when the list was started (`at_start`: from before this device kept the list, trusted
// as every entry was then).
struct LearnedDevice {
  TrustedDevice device;
  bool own = false;
  bool at_start = false;
  bool operator==(const LearnedDevice&) const = default;
};

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys);
// The entry a record of the kind holds; none for another kind or an unreadable one.
std::optional<TrustedDevice> let_in_entry(const vault::Record& r);

// The entries in the order this device learned them. The first time (a vault from before this
// list) it starts from the entries the vault holds then.
SResult<std::vector<LearnedDevice>> learned_devices(const vault::Vault& v);
SResult<void> store_learned(vault::Vault& v, const std::vector<LearnedDevice>& learned);
// Appends an entry not learned yet, or marks a known one as written here; true when it changed.
bool learn(std::vector<LearnedDevice>& learned, const TrustedDevice& d, bool own);
// What removing `removed` may trust: the entries this device wrote itself, those the list started
// with, and those it learned before it learned any entry of the removed device and among the first
// `known` (what it knew before the removal read the server): no entry the removed device could have
// written since.
std::vector<TrustedDevice> trusted_for_removal(const std::vector<LearnedDevice>& learned, std::string_view removed,
                                               std::size_t known);

// Unreadable records of the kind are skipped: they vouch for nobody.
SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v);
// True when an entry has the listed device's id and both of its keys.
bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d);
// Adds an entry unless an equal one is stored, and notes it as written here.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d);
// Removes every entry of that device, from the account and from what this device learned.
SResult<void> forget_trusted(vault::Vault& v, std::string_view device_id);
// After a removal: every entry not in `kept` goes, from the account and from what this device
// learned, so that none of them counts for a later removal.
SResult<void> keep_only(vault::Vault& v, const std::vector<TrustedDevice>& kept);

}  // namespace zd::sync_client
