// Who may receive a vault key, decided here alone, from what this device checked and kept: its own
// record of the account's members (device-local, only ever extended). Records on the server are news
// to check once; the server's device list and its flags only say whom to ask about.
//
// The record holds:
// - the devices its approver vouched for when it let this device in (its approver's word: sealed
//   with the approval's let-in entry and checked with the pairing secret, so only the approver can
//   have written it), never a line of entries climbed from the server's records;
// - each let-in entry it verified, signed by a member at that moment: a device this one let in or
//   confirmed with the code the other device shows, or one a member let in;
// - for each key change it applied, the list it verified then (who kept the key, every key removed
//   to date). A key change commits to its list: the new vault key is derived from a random seed
//   kept in the list and the list's own content, so whoever opens the key checks the list, and no
//   other holder of the key can write another list for that key change;
// - the name each device had when this device checked it, kept first and never replaced: the name the
//   pairing code checked at an approval made here; the name the person confirmed it under with its code
//   (the code checks keys only: that is the name the list showed then); its own, as the person gave it
//   at set-up or as its approver signed it in the entry checked with the pairing secret; and the names
//   in its approver's word. No name signed in another member's let-in entry is taken. A name longer
//   than 128 characters or holding control or bidi characters is not kept. The list of devices and the
//   removal dialog name a member so, with the server's name beside it as the server's when the two
//   differ. Every other device (one this device did not check, an older record or one of the earlier
//   form, a name not kept) is named by the server alone, and said to be.
// A member is this device, a device its approver vouched for, or one reached through entries signed
// by members, never through a removed key. A list never adds one. A key change whose list was not
// among the records the first pass after it read was made without one (or withheld): every other
// device is untraced until let in again or confirmed, or until its list comes after all. Nothing the server later rewrites, deletes or replays
// changes what was recorded. A removal names keys, not ids.
//
// What that leaves to an attacker:
// - The server alone can withhold, reorder or replay records, refuse requests and list devices of
//   its own, or list a device under another id or with other keys. It can list a device under
//   another's name: a member with a name kept here is shown under that name, with the server's
//   beside it; a device named by the server alone is said to be, and only its code says which
//   device that row is. A name kept at a confirmation is the one the server listed then. It gets
//   no key: a
//   listed device no member let in goes with a removal, named to the person before it starts
//   (confirmed with its code, it stays); a removal whose device the server lists with other keys than the row showed,
//   or under another device's keys, or that leaves out a member this device knows of (it would not
//   get the new key), stops before anything is sent. Withholding a key change's list
//   at the first pass after it makes that change count as one without a list: every device but
//   this one is untraced there until confirmed or the list comes, and a removal meanwhile names them
//   all (said, never silent). Refusing every key change stops removals.
// - A member can let devices in (they go with it, on every device; named there by the server unless
//   that device checked them), write any record its key
//   allows (one that opens but holds no record is refused on arrival), and make a key change of its
//   own that removes devices (they are then out, as any member's removal does). It cannot write a
//   second list for a key change, nor undo what another device recorded. An entry giving the keys
//   of a member this device recorded another id is not taken, and the check before a removal never
//   counts what the removed device signed for its own keys. A list of the older form, checked with the new key, is any
//   holder's to write: it removes nobody, and only a device that kept entries from before its record
//   reads one. To a device it approves it can hand over any word, which that device alone then
//   keeps: devices it named there stay members on that device even after it is removed. The lists
//   in that word count only for key changes up to the approval, never over one the device read
//   itself; found after a key change the device read without its list, the word counts as what
//   counted before that change, and again only once the list comes. A device whose removal has not
//   been answered counts as removed in the word.
// - A removed device holds the old key and what it could read until then; once it is removed no
//   device is a member through an entry it signed, whenever it signed it. A sync recovery record it
//   wrote gets no key: a device sends the server only recovery keys it made itself, at the key epoch
//   it made them.
// - The server and a member together can keep a device that has not applied a key change yet on
//   the old key, or give it a key of their own (a key change is authenticated by the old key only);
//   that device then syncs with them alone. They cannot make a device that applied the key change
//   seal a later key to them, nor undo a removal on the device that made it; a removal whose answer
//   never came stays pending there until a list says it is done or the person keeps the device.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.h"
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
// Device-local: this device's record of the members (see above).
inline constexpr std::string_view MEMBERS_ENTRY = "sync-members";
// Device-local, from before that record: read once to start it.
inline constexpr std::string_view ROOTS_ENTRY = "sync-let-in-by";
inline constexpr std::string_view REMOVED_ENTRY = "sync-removed-keys";
// Device-local: signing keys of devices whose removal was sent but not answered; until it is known
// done (a later list names them) or the person keeps them, they are no members.
inline constexpr std::string_view PENDING_ENTRY = "sync-removal-pending";
// Device-local, on a device that joined by pairing code until it found the entry its approver wrote
// for it: the join request's id and the pairing secret.
inline constexpr std::string_view JOIN_CODE_ENTRY = "sync-join-code";
// Device-local: the recovery signing keys of the sync recovery keys this device made, each with the
// key epoch it was made at; only those it sends to the server, at that epoch (a recovery record is
// any key holder's to write, an old one of ours included).
inline constexpr std::string_view RECOVERY_MADE_ENTRY = "sync-recovery-made";
// What a device learned of the account belongs to the identity that learned it.
inline constexpr std::string_view IDENTITY_TRUST_ENTRIES[] = {MEMBERS_ENTRY,   ROOTS_ENTRY,     REMOVED_ENTRY,
                                                              PENDING_ENTRY,   JOIN_CODE_ENTRY, "sync-let-in",
                                                              RECOVERY_MADE_ENTRY};

struct TrustedDevice {
  std::string device_id;
  std::string sign_pk;  // Base64, as the server lists it
  std::string seal_pk;
  bool operator==(const TrustedDevice&) const = default;
};

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys);
// The data of an entry for `d` let in at key epoch `epoch`, signed by `by`; with `name` (only the
// approver's entry for the device it lets in has one), the name signed apart. Entries without one
// verify alike; a name in any other entry is not read.
Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                  std::string_view name = {});
// What this device vouches for to a device it lets in: its own record, with itself among the
// devices vouched for.
SResult<Json> approver_word(vault::Vault& v, const TrustedDevice& self);
// The entry an approving device writes for the device it let in: signed, and carrying its word with
// a check keyed by the pairing secret over the request, both devices' keys and the word, so that
// the new device learns it from the vault's records alone (the server cannot write another).
Json approver_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                    ByteView pairing_secret, std::string_view request_id, const Json& word,
                    std::string_view name = {});
// On the new device: keeps the request and the pairing secret until the approver's entry is found.
SResult<void> keep_join_code(vault::Vault& v, std::string_view request_id, ByteView pairing_secret);
// Looks for the approver's entry for this device; once found, its word starts this device's record
// and the pairing secret goes. True when there is nothing (more) to look for.
SResult<bool> adopt_approver(vault::Vault& v, const sync_proto::DeviceKeys& keys, const SyncState& state);

// Checks the news in the vault's records once, after a pass at the vault's key epoch: let-in entries
// signed by members are recorded; the list of the key change that made `epoch` is recorded when
// one verifies, or the change is recorded as made without one; a recorded list missing or altered
// among the records is written back.
SResult<void> take_news(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch);

// Every let-in entry among the vault's records whose signature holds (whoever signed it).
SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v);
// True when an entry has the listed device's id and both of its keys.
bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d);
// Stores an entry made elsewhere (an approval's) as a record.
SResult<void> add_entry(vault::Vault& v, const Json& data);
// This device lets `d` in (approved or confirmed here): recorded, and an entry signed by this
// vault's own device sent to the others. `name`: the name the person let it in under (checked with
// the pairing code, or shown when its code was confirmed), kept here unless one was kept before;
// the entry does not carry it.
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, std::string_view name = {});
// The same with the identity given: `by` at `epoch`. `entry`: the record to send, when it is not a
// plain signed entry (an approval's).
SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by,
                           std::uint32_t epoch, const std::optional<Json>& entry = std::nullopt,
                           std::string_view name = {});
// Keeps `name` as the name of `d` unless one was kept before (this device's own, at set-up).
SResult<void> note_name(vault::Vault& v, const TrustedDevice& d, std::string_view name);

// The list a key change carries.
struct KeyChangeList {
  std::uint32_t epoch = 0;  // the new key's
  std::vector<TrustedDevice> devices;
  std::vector<std::string> removed;
};
// A key change's list as a record, and the new vault key it commits to.
struct MadeKeyChange {
  std::string record_id;
  Json data;
  Secret key;
};
SResult<MadeKeyChange> make_key_change(const KeyChangeList& list, const sync_proto::DeviceKeys& by);
// The key a list's record commits to; none when it is not a list of that form.
std::optional<Secret> committed_key(const Json& data, std::uint32_t epoch);
// The device that made a key change records its list once the server took it.
SResult<void> note_key_change(vault::Vault& v, std::uint32_t epoch, const std::string& record_id, const Json& data);
// Keys this device removed, or learned were removed.
SResult<void> note_removed(vault::Vault& v, const std::vector<std::string>& sign_pks);
// Keys whose removal is about to be sent: kept here first, so that a lost answer or a quit does not
// bring them back unnoticed.
SResult<void> note_pending(vault::Vault& v, const std::vector<std::pair<std::string, std::string>>& ids_keys);
// The answer came (`done`: removed), the server refused it, or the device was confirmed by its code.
SResult<void> settle_pending(vault::Vault& v, const std::vector<std::string>& sign_pks, bool done);
// The person keeps the device they removed under `device_id`; false when no removal of it is pending.
SResult<bool> keep_pending(vault::Vault& v, std::string_view device_id);
// This device made the sync recovery key whose recovery signing key is `sign_pk` at key epoch
// `epoch`; and whether it did.
SResult<void> note_recovery_made(vault::Vault& v, const std::string& sign_pk, std::uint32_t epoch);
SResult<bool> recovery_made_here(const vault::Vault& v, const std::string& sign_pk, std::uint32_t epoch);
// After a removal: the removed devices' entries go from the records.
SResult<void> drop_entries(vault::Vault& v, const std::vector<std::string>& sign_pks);

inline constexpr std::string_view NO_KEY_CHANGE_LIST =
    "the list of devices of the last key change has not reached this device yet, so no device can be removed. Sync "
    "and try again; if it stays so, check your server";

// Who is in at the vault's key epoch `epoch`, as this device recorded it.
struct Members {
  std::vector<TrustedDevice> in;
  std::vector<std::string> removed;  // signing keys that never receive a key
  std::vector<std::string> pending;  // signing keys whose removal may have reached the server
  // The name each device had when this device checked it (or its approver's word gave); a device
  // not here is named by the server alone.
  std::vector<std::pair<TrustedDevice, std::string>> names;
};
// `distrusted`: signing keys whose word does not count (the devices being removed); `unsigned_by`:
// signing keys whose entries count for nothing, though those devices may be members. Fails with a
// sentence while the key change that made `epoch` has not been read yet.
SResult<Members> members(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch,
                         const std::vector<std::string>& distrusted, const std::vector<std::string>& unsigned_by = {});
// Whether the key change that made `epoch` has been read (always, before the first).
SResult<bool> key_change_read(vault::Vault& v, std::uint32_t epoch);

// Bidi embedding, override, isolate and mark characters: they reorder the text shown around them.
bool bidi_control(char32_t c);
// A name from the server as one of our sentences shows it: no control, bidi or other invisible
// characters (shown_words), bounded.
std::string shown_name(std::string_view name);
// shown_name between a sentence's quote marks, “…”, its own quote marks written as escapes.
std::string quoted_name(std::string_view name);

// The code a device shows for itself and another device shows for it from the server's list, so
// that the person can confirm that the listed keys are that device's: the pairing code's form.
std::string device_code(const TrustedDevice& d);

}  // namespace zd::sync_client
