// The account's sync recovery key on the server: its envelope of the vault key.
#pragma once
#include <cstdint>

#include "base/bytes.h"
#include "sync-client/client.h"
#include "sync-client/identity.h"
#include "sync-client/vault_access.h"
#include "sync-proto/recovery.h"

namespace zd::sync_client {

// PUT /v1/recovery with the vault key sealed to the recovery keys.
SResult<void> put_recovery(Client& client, const sync_proto::RecoveryKeys& keys, ByteView vault_key,
                           std::uint32_t epoch);

// After a successful pass: uploads the stored key's envelope when the server does not hold that
// key; true when something was sent.
SResult<bool> ensure_recovery(Client& client, VaultAccess& vault, const SyncState& state);

}  // namespace zd::sync_client
