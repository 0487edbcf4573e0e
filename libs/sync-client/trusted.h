// Who may receive a vault key, decided here alone, from records sealed under the vault key; the
// server's device list only says whom to ask about.
//
// Two kinds of records, both written by devices and never read by the server:
// - a let-in entry per device, signed by the device that let it in (and, for a pairing, with a
//   check keyed by the pairing secret, from which the new device learns its approver);
// - the list of each key change, sealed with its records under the new key, signed by the device
//   that made it and checked with the new key: the devices it sealed the key to, the keys it removed.
// At the first key epoch a device trusts what it can trace from itself, its approver and the
// devices the person confirmed on it; after a key change, the devices on that change's list and
// those let in since by one of them. Removed keys are kept on the device that removed them (before
// anything is sent) and come with every list. The sync recovery key vouches for nobody.
//
// What that leaves to an attacker:
// - The server alone can withhold, reorder or replay records and list devices of its own. It gets
//   no key: a device it lists that nobody let in stops a removal (the person may confirm a device
//   that joined with the recovery key), and a device without the latest list changes no key.
// - A removed device alone holds the old key and what it could read until then; it can write
//   records under the old key, but nothing it signed or wrote counts after its removal: its let-in
//   entries are removed with it (each device named), and a list it wrote checks against no key.
// - Both together can keep a device that has not applied the key change yet on the old key, or
//   give it a key of their own (a key change is authenticated by the old key only); that device
//   then syncs with them alone. They cannot make a device that applied the key change seal a later
//   key to them, nor undo a removal on the device that made it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-client/error.h"
#include "sync-client/identity.h"
#include "sync-client/records.h"
#include "sync-proto/device_keys.h"

namespace zd::vault {
class Vault;
struct Record;
}

namespace zd::sync_client {

inline constexpr std::string_view TRUSTED_KIND = "sync-device";
inline constexpr std::string_view KEY_CHANGE_KIND = "sync-key-change";
// Device-local: the signing keys whose entries this device takes as its own word (its approver's).
inline constexpr std::string_view ROOTS_ENTRY = "sync-let-in-by";
// Device-local: every signing key this device removed or learned was removed.
inline constexpr std::string_view REMOVED_ENTRY = "sync-removed-keys";
// Device-local, on a device that joined by pairing code until it found the entry its approver wrote
// for it: the join request's id and the pairing secret.
inline constexpr std::string_view JOIN_CODE_ENTRY = "sync-join-code";
// What a device learned of the account belongs to the identity that learned it.
inline constexpr std::string_view IDENTITY_TRUST_ENTRIES[] = {ROOTS_ENTRY, REMOVED_ENTRY, JOIN_CODE_ENTRY,
                                                              "sync-let-in"};

struct TrustedDevice {
  std::string device_id;
  std::string sign_pk;  // Base64, as the server lists it
  std::string seal_pk;
  bool operator==(const TrustedDevice&) const = default;
};

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys);
// The data of an entry for `d` let in at key epoch `epoch`, signed by `by`.
Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch);
// The entry an approving device writes for the device it let in: signed, and with a check keyed by
// the pairing secret over the request and both devices' keys, so that the new device learns its
// approver's key from the vault's records alone (the server cannot name another).
Json approver_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                    ByteView pairing_secret, std::string_view request_id);
// On the new device: keeps the request and the pairing secret until the approver's entry is found.
SResult<void> keep_join_code(vault::Vault& v, std::string_view request_id, ByteView pairing_secret);
// Looks for the approver's entry for this device; once found, its signer becomes this device's root,
// this device signs entries for it and for the devices it let in, and the pairing secret goes. True
// when there is nothing (more) to look for.
SResult<bool> adopt_approver(vault::Vault& v, const sync_proto::DeviceKeys& keys, const SyncState& state);

// Every entry whose signature holds.
SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v);
// True when an entry has the listed device's id and both of its keys.
bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d);
// Stores an entry made elsewhere (an approval's).
SResult<void> add_entry(vault::Vault& v, const Json& data);
// Adds an entry for `d` signed by this vault's own device at its epoch.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d);
// Adds an entry for `d` signed by `by` at `epoch` unless `by` signed one already.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by,
                           std::uint32_t epoch);

// The list a key change carries.
struct KeyChangeList {
  std::uint32_t epoch = 0;  // the new key's
  std::vector<TrustedDevice> devices;
  std::vector<std::string> removed;
};
// Its record data, signed by `by` and checked with the new key.
Json key_change_data(const KeyChangeList& list, const sync_proto::DeviceKeys& by, ByteView new_key);
// Keys this device removes: kept here before anything is sent.
SResult<void> note_removed(vault::Vault& v, const std::vector<std::string>& sign_pks);
// After a removal: the removed devices' entries go.
SResult<void> drop_entries(vault::Vault& v, const std::vector<std::string>& sign_pks);

inline constexpr std::string_view NO_KEY_CHANGE_LIST =
    "the list of devices of the last key change has not reached this device, so the vault key was not changed. Sync "
    "and try again; if it stays missing, check your server";

// Who is in at the vault's key epoch `epoch`, as this device can verify.
struct Members {
  std::vector<TrustedDevice> in;
  std::vector<std::string> removed;  // signing keys that never receive a key
};
// `distrusted`: signing keys whose word does not count (the devices being removed). Fails with a
// sentence when the list of the key change that made `epoch` is not here.
SResult<Members> members(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch,
                         const std::vector<std::string>& distrusted);

}  // namespace zd::sync_client
