#include "sync-client/identity.h"

#include "base/record_reader.h"
#include "sync-client/address.h"
#include "sync-client/client.h"
#include "sync-client/http.h"
#include "sync-client/trusted.h"
#include "sync-proto/codes.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {
constexpr std::string_view SERVER_NAME = "zavik-sync";
constexpr std::string_view NOT_A_SERVER = "that address is not a Zavik Deck sync server";

// The JSON writer refuses text that is not UTF-8; that is a storage failure here.
SResult<std::string> dump(const OJson& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(SyncError::vault(e.what()));
  }
}
}  // namespace

// The stored state's keys in their order; last_error is read as none when null, and written so.
constexpr auto describe(SyncState*) {
  using R = SyncState;
  using json::nullable;
  using json::optional;
  using json::required;
  return std::tuple{required("server", &R::server),         required("device_id", &R::device_id),
                    required("account_id", &R::account_id), required("server_pk", &R::server_pk),
                    required("cursor", &R::cursor),         optional("epoch", &R::epoch),
                    required("synced", &R::synced),         required("last_sync", &R::last_sync),
                    nullable("last_error", &R::last_error)};
}

OJson to_json(const SyncState& s) { return json::write_described(s); }

ReadResult<SyncState> read_state(const Json& j) { return json::read_described<SyncState>(j); }

SResult<void> save_state(vault::Vault& v, const SyncState& state) {
  auto text = dump(to_json(state));
  if (!text) return std::unexpected(text.error());
  if (auto ok = v.put_local(std::string(STATE_ENTRY), as_bytes(*text)); !ok) return fail(ve(ok.error()));
  return {};
}

SResult<void> save_identity(vault::Vault& v, const SyncState& state, const sync_proto::DeviceKeys& keys) {
  // put_local seals from the view; no copy of the key bytes is made here.
  if (auto ok = v.put_local(std::string(KEYS_ENTRY), keys.stored().reveal()); !ok)
    return fail(ve(ok.error()));
  return save_state(v, state);
}

SResult<std::optional<Identity>> load_identity(const vault::Vault& v) {
  auto keys = v.get_local(KEYS_ENTRY);
  if (!keys) return fail(ve(keys.error()));
  auto state = v.get_local(STATE_ENTRY);
  if (!state) return fail(ve(state.error()));
  if (!*keys || !*state) return std::optional<Identity>{};
  auto parsed = parse_strict((*state)->reveal_text());
  if (!parsed) return fail(ve(parsed.error()));
  auto s = read_state(*parsed);
  if (!s) return fail(ve(s.error()));
  auto k = sync_proto::DeviceKeys::from_stored((*keys)->reveal());
  if (!k) return fail(ve(k.error()));
  return std::optional<Identity>(Identity{std::move(*s), std::move(*k)});
}

SResult<void> forget_identity(vault::Vault& v) {
  if (auto ok = v.delete_local(std::string(KEYS_ENTRY)); !ok) return fail(ve(ok.error()));
  if (auto ok = v.delete_local(std::string(STATE_ENTRY)); !ok) return fail(ve(ok.error()));
  for (std::string_view name : IDENTITY_TRUST_ENTRIES)
    if (auto ok = v.delete_local(std::string(name)); !ok) return fail(ve(ok.error()));
  return {};
}

OJson to_json(const RecoveryRecord& r) {
  OJson j;
  j["key"] = r.key;
  j["epoch"] = r.epoch;
  j["created"] = r.created;
  return j;
}

ReadResult<RecoveryRecord> read_recovery_record(const Json& j) {
  if (!j.is_object()) return std::unexpected(JsonError{"invalid type: expected an object"});
  auto key = json::get_string(j, "key");
  auto epoch = json::get_u32(j, "epoch");
  auto created = json::get_i64(j, "created");
  if (!key || !epoch || !created) return std::unexpected(JsonError{"not a sync recovery record"});
  return RecoveryRecord{*key, *epoch, *created};
}

std::string_view label(RecoveryState s) {
  switch (s) {
    case RecoveryState::None:
      return "none";
    case RecoveryState::Set:
      return "set";
    case RecoveryState::Stale:
      return "stale";
  }
  return "none";
}

SResult<std::optional<RecoveryRecord>> recovery_record(const vault::Vault& v) {
  auto r = v.get(RECOVERY_ID);
  if (!r) return fail(ve(r.error()));
  if (!*r || (*r)->kind != RECOVERY_ID) return std::optional<RecoveryRecord>{};
  auto rec = read_recovery_record((*r)->data);
  if (!rec) return std::optional<RecoveryRecord>{};
  return std::optional<RecoveryRecord>(std::move(*rec));
}

SResult<RecoveryState> recovery_state(const vault::Vault& v, const SyncState& state) {
  auto rec = recovery_record(v);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) return RecoveryState::None;
  if ((*rec)->epoch != state.epoch) return RecoveryState::Stale;
  return sync_proto::parse_recovery_key((*rec)->key) ? RecoveryState::Set : RecoveryState::Stale;
}

SResult<std::optional<std::string>> recovery_key_text(const vault::Vault& v, const SyncState& state) {
  auto rec = recovery_record(v);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->epoch != state.epoch) return std::optional<std::string>{};
  auto secret = sync_proto::parse_recovery_key((*rec)->key);
  if (!secret) return std::optional<std::string>{};
  return std::optional<std::string>(sync_proto::format_recovery_key(secret->reveal()));
}

SResult<InfoResp> server_info(std::string_view address, const Cancel& cancel) {
  auto base = validate_base(address);
  if (!base) return std::unexpected(base.error());
  auto request = build_request("GET", *base + "/v1/info", {}, Signing{});
  if (!request) return std::unexpected(request.error());
  Agent agent = new_agent(cancel);
  auto reply = agent.send(*request);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(server_error(reply->status, reply->body));
  auto info = parse_body(reply->body, read_info);
  if (!info || info->server != SERVER_NAME) return fail(SyncError::message(std::string(NOT_A_SERVER)));
  return std::move(*info);
}

SResult<bool> save_state_if_current(vault::Vault& v, const SyncState& state) {
  auto stored = load_identity(v);
  if (!stored) return std::unexpected(stored.error());
  const auto& now = *stored;
  if (!now || now->state.server != state.server || now->state.account_id != state.account_id ||
      now->state.device_id != state.device_id)
    return false;
  if (auto ok = save_state(v, state); !ok) return std::unexpected(ok.error());
  return true;
}

}  // namespace zd::sync_client
