// Who can read the account's vault key: the sync recovery key, removing a device with a new vault
// key for every device that stays, and catching up with key changes made elsewhere.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-client/vault_access.h"

namespace zd::sync_client {

SResult<std::uint32_t> server_epoch(Client& client);
SResult<RotationResp> rotation_envelope(Client& client, std::uint32_t epoch);

// A new sync recovery key: stored as the "sync-recovery" record, then its envelope uploaded. The
// record stays when the upload fails.
SResult<std::string> new_recovery(Client& client, VaultAccess& vault, const SyncState& state);

// The outcome of a key change. Once this device switched to a new key the old recovery key no
// longer opens the vault, so the newest recovery key text is kept even when a later step fails.
struct KeyChange {
  std::optional<std::string> recovery;
  std::optional<SyncError> error;
  // Devices removed along with the one asked for: removed before and listed again, or let in only
  // through it.
  std::vector<std::string> also_removed;
};

// Applies every rotation the server is ahead by, in order.
KeyChange catch_up_rotations(Client& client, VaultAccess& vault, SyncState& state, std::string_view passphrase);
// What this device can say about the devices the server lists, for the person to decide on before
// a removal starts.
struct DeviceTrace {
  std::string code;                    // this device's own code (trusted.h)
  std::vector<std::string> untraced;   // listed devices no member here let in or confirmed
  std::vector<std::string> pending;    // listed devices whose removal may have reached the server
  std::map<std::string, std::vector<std::string>> along;  // per listed device: who goes with it
  std::optional<std::string> problem;  // why no removal can be made now
  // Per listed member with the keys it was checked with: the name this device kept for it then
  // (the list's names are the server's word); a device not here is named by the server alone.
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> codes;  // per listed device: its code, from the listed keys
};
SResult<DeviceTrace> trace_devices(VaultAccess& vault, const SyncState& state, const sync_proto::DeviceKeys& keys,
                                   const std::vector<DeviceInfo>& listed);

// Revokes `device_id`, listed with the signing key `shown_key` the person was shown, and seals a new
// vault key to every other device this device can trace (trusted.h); every listed device it cannot
// trace goes too, each in a key change of its own. `named`: the signing keys of the devices the
// person was told go along; when given, a removal that would take another one stops before anything
// is sent.
KeyChange rotate_and_remove(Client& client, VaultAccess& vault, SyncState& state, std::string_view passphrase,
                            std::string_view device_id, std::string_view shown_key,
                            const std::optional<std::vector<std::string>>& named = std::nullopt);

}  // namespace zd::sync_client
