#include "sync-client/recovery.h"

#include "base/base64.h"
#include "sync-client/trusted.h"
#include "sync-proto/codes.h"
#include "vault/vault.h"

namespace zd::sync_client {

SResult<void> put_recovery(Client& client, const sync_proto::RecoveryKeys& keys, ByteView vault_key,
                           std::uint32_t epoch) {
  auto envelope = sync_proto::seal_recovery(keys, vault_key, epoch);
  if (!envelope) return fail(proto_message(envelope.error()));
  sync_proto::DeviceKeys id = keys.device_keys();
  RecoveryPutReq req{b64_encode(id.sign_pk()), b64_encode(id.seal_pk()), b64_encode(*envelope), epoch};
  auto r = client.json("PUT", "/v1/recovery", to_json(req), read_any);
  if (!r) return std::unexpected(r.error());
  return {};
}

SResult<bool> ensure_recovery(Client& client, VaultAccess& access, const SyncState& state) {
  struct Found {
    std::optional<RecoveryRecord> record;
    vault::VResult<Secret> key;
  };
  auto found = access.with([](vault::Vault& v) -> SResult<Found> {
    auto rec = recovery_record(v);
    if (!rec) return std::unexpected(rec.error());
    // Only a recovery key this device made, for the epoch it was made at, goes to the server: the
    // record is any key holder's to write, and one a removed device planted (or an old key of ours
    // it carried forward) would hand it the next key.
    if (*rec) {
      auto secret = sync_proto::parse_recovery_key((*rec)->key);
      if (!secret) return Found{std::nullopt, v.export_key()};
      auto mine = recovery_made_here(
          v, b64_encode(sync_proto::recovery_keys(secret->reveal()).device_keys().sign_pk()), (*rec)->epoch);
      if (!mine) return std::unexpected(mine.error());
      if (!*mine) return Found{std::nullopt, v.export_key()};
    }
    return Found{std::move(*rec), v.export_key()};
  });
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(found->error());
  Found& f = **found;
  if (!f.record || f.record->epoch != state.epoch) return false;
  auto secret = sync_proto::parse_recovery_key(f.record->key);
  if (!secret) return false;
  sync_proto::RecoveryKeys keys = sync_proto::recovery_keys(secret->reveal());
  if (state.server_recovery && *state.server_recovery == b64_encode(keys.device_keys().sign_pk())) return false;
  if (!f.key) return fail(ve(f.key.error()));
  if (auto ok = put_recovery(client, keys, f.key->reveal(), f.record->epoch); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace zd::sync_client
