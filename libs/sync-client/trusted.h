// Who may receive a vault key, decided here alone, from records sealed under the vault key and what
// the person confirmed on this device; the server's device list and its flags only say whom to ask
// about.
//
// Two kinds of records, both written by devices and never read by the server:
// - a let-in entry per device, signed by the device that let it in (and, for a pairing, with a
//   check keyed by the pairing secret, from which the new device learns its approver), or by the
//   device on which the person typed the code that device shows (device_code);
// - the list of each key change, sealed with its records under the new key, signed by the device
//   that made it and checked with the new key: the devices it sealed the key to, and every key
//   removed to date.
// A member is this device, its approver, or a device reached through entries signed by members,
// never through a removed key. A list never adds one: written by a member and naming no device that
// was not in, it says who was removed (still when its writer is being removed, unless another
// list stands); two that differ for one key change stop removals until one of their writers is
// removed. The sync recovery key vouches for nobody, nor do the server's
// `via_recovery` and names. A joining device takes on its approver and the devices that approved it,
// up the line, never a device one of them let in: that one goes with the device that let it in,
// whichever device removes it.
//
// What that leaves to an attacker:
// - The server alone can withhold, reorder or replay records, refuse requests and list devices of
//   its own. It gets no key: a listed device no member let in goes with a removal, named to the
//   person before it starts (confirmed with its code, it stays); a device without the latest list
//   changes no key and reads the whole feed until it comes. Withholding the list, or refusing every
//   key change, stops removals (said, never silent).
// - A removed device alone holds the old key and what it could read until then; it can write
//   records under the old key, but nothing it signed or wrote counts after its removal: its let-in
//   entries are removed with it (each device named), and a list it wrote checks against no key. While
//   still a member it can let devices in (they go with it, on every device) or write a second list
//   (removals stop until it is removed); and to a device it approves it can pass one of its own off
//   as the device that approved it, which that device alone then keeps when it removes it.
// - Both together can keep a device that has not applied the key change yet on the old key, or
//   give it a key of their own (a key change is authenticated by the old key only); that device
//   then syncs with them alone. They cannot make a device that applied the key change seal a later
//   key to them, nor undo a removal on the device that made it; a removal whose answer never came
//   stays pending there until a list says it is done or the person keeps the device.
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
// Device-local: signing keys of devices whose removal was sent but not answered; until it is known
// done (a later list names them) or the person keeps them, they are no members.
inline constexpr std::string_view PENDING_ENTRY = "sync-removal-pending";
// Device-local, on a device that joined by pairing code until it found the entry its approver wrote
// for it: the join request's id and the pairing secret.
inline constexpr std::string_view JOIN_CODE_ENTRY = "sync-join-code";
// What a device learned of the account belongs to the identity that learned it.
inline constexpr std::string_view IDENTITY_TRUST_ENTRIES[] = {ROOTS_ENTRY, REMOVED_ENTRY, PENDING_ENTRY,
                                                              JOIN_CODE_ENTRY, "sync-let-in"};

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
// this device signs entries for it and for the devices that approved it, up the line (not for those
// it let in), and the pairing secret goes. True when there is nothing (more) to look for.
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
// Keys this device removed, or learned were removed.
SResult<void> note_removed(vault::Vault& v, const std::vector<std::string>& sign_pks);
// Keys whose removal is about to be sent: kept here first, so that a lost answer or a quit does not
// bring them back unnoticed.
SResult<void> note_pending(vault::Vault& v, const std::vector<std::pair<std::string, std::string>>& ids_keys);
// The answer came (`done`: removed), the server refused it, or the device was confirmed by its code.
SResult<void> settle_pending(vault::Vault& v, const std::vector<std::string>& sign_pks, bool done);
// The person keeps the device they removed under `device_id`; false when no removal of it is pending.
SResult<bool> keep_pending(vault::Vault& v, std::string_view device_id);
// After a removal: the removed devices' entries go.
SResult<void> drop_entries(vault::Vault& v, const std::vector<std::string>& sign_pks);

inline constexpr std::string_view NO_KEY_CHANGE_LIST =
    "the list of devices of the last key change has not reached this device, so the vault key was not changed. Sync "
    "and try again; if it stays missing, check your server";

// Who is in at the vault's key epoch `epoch`, as this device can verify.
struct Members {
  std::vector<TrustedDevice> in;
  std::vector<std::string> removed;   // signing keys that never receive a key
  std::vector<std::string> pending;   // signing keys whose removal may have reached the server
  std::vector<std::string> conflict;  // signers of differing lists of this epoch's key change
};
// `distrusted`: signing keys whose word does not count (the devices being removed). Fails with a
// sentence when no list of the key change that made `epoch` is here.
SResult<Members> members(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch,
                         const std::vector<std::string>& distrusted);
// Whether a list of the key change that made `epoch` is here (always, before the first).
SResult<bool> has_key_change_list(vault::Vault& v, std::uint32_t epoch);

// The code a device shows for itself and another device shows for it from the server's list, so
// that the person can confirm that the listed keys are that device's: the pairing code's form.
std::string device_code(const TrustedDevice& d);

}  // namespace zd::sync_client
