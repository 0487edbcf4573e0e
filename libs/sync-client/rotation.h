// Who can read the account's vault key: the sync recovery key, removing a device with a new vault
// key for every device that stays, and catching up with key changes made elsewhere.
#pragma once
#include <cstdint>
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
// Revokes `device_id` and seals a new vault key to every other device, each of which must be one this
// device can trace (trusted.h); `confirmed`: listed devices the person confirmed as theirs here.
KeyChange rotate_and_remove(Client& client, VaultAccess& vault, SyncState& state, std::string_view passphrase,
                            std::string_view device_id, const std::vector<std::string>& confirmed = {});

}  // namespace zd::sync_client
