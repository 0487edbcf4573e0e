// The devices this account let in: one record per device, sealed under the vault key like every
// record, so only devices that hold the key can add one and every device learns them by syncing.
// A key change seals the new key only to devices found here, whatever the server lists.
// Any holder of the key can write such a record, the device being removed included, so each entry
// carries the signature of the device that let the other in: a device trusts an entry whose signer
// it trusts, starting from itself and from the key that let it in, and a removal trusts nothing the
// removed device signed. Removed signing keys are kept on every device, never to be trusted again.
// Entries from before signatures keep the older rule: each device keeps to itself (a device-local
// entry) the order in which it learned them and which ones it wrote itself.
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
inline constexpr std::string_view REMOVED_KIND = "sync-device-removed";
inline constexpr std::string_view LEARNED_ENTRY = "sync-let-in";
// Device-local: the signing keys that let this device in (its approver's, or the recovery key's).
inline constexpr std::string_view ROOTS_ENTRY = "sync-let-in-by";
// Device-local: every removed signing key this device learned.
inline constexpr std::string_view REMOVED_ENTRY = "sync-removed-keys";

struct TrustedDevice {
  std::string device_id;
  std::string sign_pk;  // Base64, as the server lists it
  std::string seal_pk;
  bool operator==(const TrustedDevice&) const = default;
};

// One entry as this device learned it, from before signatures: written here (`own`), pulled from
// the account, or already in the vault when the list was started (`at_start`).
struct LearnedDevice {
  TrustedDevice device;
  bool own = false;
  bool at_start = false;
  bool operator==(const LearnedDevice&) const = default;
};

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys);
// The entry a record of the kind holds; none for another kind or an unreadable one.
std::optional<TrustedDevice> let_in_entry(const vault::Record& r);
// The data of an entry for `d` signed by `by`.
Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by);

// The older entries in the order this device learned them; started from what the vault holds the
// first time.
SResult<std::vector<LearnedDevice>> learned_devices(const vault::Vault& v);
SResult<void> store_learned(vault::Vault& v, const std::vector<LearnedDevice>& learned);
// What removing `removed` may trust of the older entries: those this device wrote itself, those the
// list started with, and those it learned before any entry of the removed device and among the
// first `known`.
std::vector<TrustedDevice> trusted_for_removal(const std::vector<LearnedDevice>& learned, std::string_view removed,
                                               std::size_t known);

// Every readable entry, signed or not.
SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v);
// True when an entry has the listed device's id and both of its keys.
bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d);
// Adds an entry for `d` signed by `by` (by default this vault's own device keys) unless `by` signed
// one already.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d);
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by);
// Stores an entry made elsewhere (signed by the recovery key a device joined with).
SResult<void> add_entry(vault::Vault& v, const Json& data);
// Notes the signing key (Base64) that let this device in.
SResult<void> add_root(vault::Vault& v, const std::string& sign_pk);
// Signs this device's own entry and those of the devices that let it in, so that whoever trusts
// this device trusts them too; one read of the entries.
SResult<void> vouch_self(vault::Vault& v, const TrustedDevice& self, const sync_proto::DeviceKeys& keys);

// The removed signing keys this device knows: its own list and the account's removal records.
SResult<std::vector<std::string>> removed_keys(const vault::Vault& v);
// A removal record pulled: its key joins this device's list. False when it was known or unreadable.
bool note_removed(const vault::Record& r, std::vector<std::string>& keys);
SResult<std::vector<std::string>> stored_removed(const vault::Vault& v);
SResult<void> store_removed(vault::Vault& v, const std::vector<std::string>& keys);
// After a removal: the removed device's keys are recorded for the account and kept here, and its
// entries go.
SResult<void> mark_removed(vault::Vault& v, std::string_view device_id, const std::vector<std::string>& sign_pks);

// Who may receive a new key when `removed_id` goes.
struct RemovalTrust {
  std::vector<TrustedDevice> trusted;
  // Entries vouched for only through a removed device: those devices get no new key.
  std::vector<TrustedDevice> through_removed;
  std::vector<std::string> removed;  // signing keys that never receive a key
};
// `removed_pk`: the removed device's signing key as the server lists it; `recovery_pk`: the signing
// key of the account's current sync recovery key, when there is one; `known` as for
// trusted_for_removal.
SResult<RemovalTrust> trust_for_removal(const vault::Vault& v, const TrustedDevice& self, std::string_view removed_id,
                                        const std::string& removed_pk, const std::optional<std::string>& recovery_pk,
                                        std::size_t known);

}  // namespace zd::sync_client
