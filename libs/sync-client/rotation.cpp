#include "sync-client/rotation.h"

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "base/peer_words.h"
#include "base/unicode.h"
#include "sync-client/pass.h"
#include "sync-client/recovery.h"
#include "sync-client/trusted.h"
#include "sync-proto/bytes.h"
#include "sync-proto/codes.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/recovery.h"
#include "vault/sealing.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

constexpr std::string_view THIS_DEVICE = "this is the device you are using; disconnect it instead of removing it";
constexpr std::string_view WRONG_PASSPHRASE = "that is not your passphrase";
constexpr std::string_view NOT_ON_ACCOUNT = "that device is not on the account (any more)";
constexpr std::string_view NEW_CHANGES =
    "new changes arrived from another device while the key change was being prepared: sync and try again";
constexpr std::string_view NOT_APPLIED = "the key change was not applied";
constexpr std::string_view BEHIND = "the sync server is behind this device (it may have been restored from an old backup)";
constexpr std::string_view FORGED_ROTATION =
    "the key change from the server did not verify, so it was not accepted. It may have been forged: stop and check "
    "your server";
constexpr std::string_view RANDOMNESS = "randomness unavailable";
constexpr std::string_view TOO_MANY_FOREIGN =
    "the sync server lists far more records that do not open with the vault key than an account holds, so the "
    "vault key was not changed";
constexpr std::string_view EPOCH_PROBE = "/v1/changes?since=9223372036854775806&limit=1";

SyncError from_vault(const vault::VaultError& e) {
  if (e == vault::VaultErrc::BadSecret) return SyncError::message(std::string(WRONG_PASSPHRASE));
  return ve(e);
}

KeyChange failed(SyncError e, std::optional<std::string> recovery = std::nullopt) {
  return KeyChange{std::move(recovery), std::move(e)};
}

// One vault step: a failure to reach the vault and the operation's own failure alike.
template <class T>
SResult<T> flat(SResult<vault::VResult<T>> r) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail(from_vault(r->error()));
  if constexpr (!std::is_void_v<T>) return std::move(**r);
  else return {};
}

template <class T>
SResult<T> flat(SResult<SResult<T>> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Rows are told apart by id: a list holding one twice says nothing sure of either.
constexpr std::string_view LISTED_TWICE =
    "the server lists a device twice under one id, so nothing was removed. Check your server";
bool listed_twice(const std::vector<DeviceInfo>& all) {
  for (auto d = all.begin(); d != all.end(); ++d)
    if (std::any_of(std::next(d), all.end(), [&](const DeviceInfo& x) { return x.id == d->id; })) return true;
  return false;
}

SyncError stranger(const DeviceInfo& d) {
  return SyncError::message("the server lists a device that appeared while devices were being removed (" +
                            quoted_words(shown_name(d.name)) + "), so the vault key was not changed again. Open the list of "
                            "devices and remove again; if you do not know that device, check your server");
}

SyncError unlisted(const std::vector<TrustedDevice>& members, const std::vector<DeviceInfo>& all) {
  std::string names;
  for (const auto& m : members) {
    auto d = std::find_if(all.begin(), all.end(), [&](const DeviceInfo& x) { return x.id == m.device_id; });
    std::string name = d == all.end() ? "a device of this account" : quoted_name(d->name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return SyncError::message("the server does not list " + names + " as a device of this account any more, though no "
                            "removal of it is known here, so it would not receive the new key and nothing was removed. "
                            "Sync and try again; if this comes back, check your server");
}

std::string quoted_names(const std::vector<DeviceInfo>& list) {
  std::string out;
  for (const auto& d : list) out += (out.empty() ? "" : ", ") + quoted_name(d.name);
  return out;
}

// The name this device kept for a listed member, under the keys it checked; none for a device it
// did not check or kept no name of (the server's name is then all there is).
std::optional<std::string> kept_name(const Members& now, const DeviceInfo& d) {
  if (!vouched(now.in, d)) return std::nullopt;
  for (const auto& [kept, name] : now.names)
    if (vouched({kept}, d)) return name;
  return std::nullopt;
}

bool same_device(const DeviceInfo& a, const DeviceInfo& b) {
  return a.id == b.id && a.sign_pk == b.sign_pk && a.seal_pk == b.seal_pk;
}

bool among(const std::vector<DeviceInfo>& list, const DeviceInfo& d) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& x) { return same_device(x, d); });
}

// Who keeps the key and who goes, decided once for a removal and all it takes with it.
struct Plan {
  std::vector<DeviceInfo> stays;  // this device among them
  std::vector<DeviceInfo> going;  // the device to remove first
  std::vector<std::string> removed_keys;  // every key removed to date, these included
  // Members that stay but the server does not list (or lists as removed): they would get no key.
  std::vector<TrustedDevice> unlisted;
};

// The new key goes only to devices this device can trace (trusted.h): the server's list alone
// would let a server add a device of its own. Nothing the removed device vouched for counts; every
// listed device this device cannot trace, or whose removal may have reached the server already,
// goes with it, each in a key change of its own.
SResult<Plan> plan_removal(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch,
                           const std::vector<DeviceInfo>& listed, const DeviceInfo& target) {
  std::vector<std::string> gone_keys;
  if (target.sign_pk != self.sign_pk) gone_keys.push_back(target.sign_pk);
  auto kept = members(v, self, epoch, gone_keys);
  if (!kept) return std::unexpected(kept.error());
  auto has = [](const std::vector<std::string>& keys, const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  Plan plan;
  plan.going.push_back(target);
  plan.removed_keys = kept->removed;
  for (const auto& k : gone_keys)
    if (!has(plan.removed_keys, k)) plan.removed_keys.push_back(k);
  for (const DeviceInfo& d : listed) {
    if (d.revoked || d.id == target.id) continue;
    const bool self_listed = d.id == self.device_id && d.sign_pk == self.sign_pk && d.seal_pk == self.seal_pk;
    if (self_listed || (!has(plan.removed_keys, d.sign_pk) && !has(kept->pending, d.sign_pk) && vouched(kept->in, d)))
      plan.stays.push_back(d);
    else
      plan.going.push_back(d);
  }
  for (const auto& m : kept->in)
    if (m.sign_pk != self.sign_pk && !among(plan.stays, DeviceInfo{.id = m.device_id, .sign_pk = m.sign_pk, .seal_pk = m.seal_pk}))
      plan.unlisted.push_back(m);
  // A device listed with a key of one that stays (the server can list anything) loses its place,
  // not the key.
  for (std::size_t i = 1; i < plan.going.size(); ++i) {
    const std::string& k = plan.going[i].sign_pk;
    if (!has(plan.removed_keys, k) && !std::any_of(plan.stays.begin(), plan.stays.end(), [&](const DeviceInfo& d) { return d.sign_pk == k; }))
      plan.removed_keys.push_back(k);
  }
  return plan;
}

// One key change: `revoke` goes, every device that stays gets the new key, and every other device
// still listed that goes later gets an envelope that opens for nobody (the server wants one for
// each device it lists).
enum class Sent { No, Unanswered, Refused, Done };

KeyChange one_key_change(Client& client, VaultAccess& access, SyncState& state, std::string_view passphrase,
                         const std::vector<DeviceInfo>& listed, const DeviceInfo& revoke, const Plan& plan, Sent& sent) {
  sent = Sent::No;
  auto current = flat(access.with([](vault::Vault& v) { return v.export_key(); }));
  if (!current) return failed(current.error());
  // The list of this key change travels with its records, sealed under the new key, which commits
  // to it.
  KeyChangeList list{state.epoch + 1, {}, plan.removed_keys};
  for (const auto& d : plan.stays) list.devices.push_back(TrustedDevice{d.id, d.sign_pk, d.seal_pk});
  auto made = make_key_change(list, client.keys());
  if (!made) return failed(SyncError::message(std::string(RANDOMNESS)));
  Secret* new_key = &made->key;
  auto local = access.with([](vault::Vault& v) {
    std::map<std::string, std::uint64_t> revs;
    for (const auto& r : v.sealed_records()) revs[r.id] = r.rev;
    return revs;
  });
  if (!local) return failed(local.error());

  vault::RotationExtras foreign;
  std::int64_t cursor = 0;
  for (int pages = 1;; ++pages) {
    auto reply = client.call("GET", "/v1/changes?since=" + std::to_string(cursor) + "&limit=" + std::to_string(PAGE_LIMIT), {});
    if (!reply) return failed(reply.error());
    if (reply->status != 200) return failed(server_error(reply->status, reply->body));
    auto page = parse_body(reply->body, read_changes);
    if (!page) return failed(SyncError::message(page.error().message));
    for (const auto& w : page->records) {
      auto it = local->find(w.id);
      if (it != local->end() && w.rev <= it->second) continue;
      auto genuine = flat(access.with([&](vault::Vault& v) {
        return v.is_genuine(vault::SealedRecord{w.id, w.rev, w.deleted, w.nonce, w.ct});
      }));
      if (!genuine) return failed(genuine.error());
      if (*genuine) return failed(SyncError::message(std::string(NEW_CHANGES)));
      // Each entry becomes a record of the request: as many as a full feed holds, no more.
      if (foreign.size() == static_cast<std::size_t>(MAX_PAGES) * PAGE_LIMIT)
        return failed(SyncError::message(std::string(TOO_MANY_FOREIGN)));
      foreign.emplace_back(w.id, w.rev);
    }
    if (auto ok = feed_moves_on(cursor, *page, pages); !ok) return failed(ok.error());
    cursor = page->cursor;
    if (!page->more) break;
  }

  auto snapshot = flat(access.with([&](vault::Vault& v) { return v.rotation_snapshot(new_key->reveal(), foreign); }));
  if (!snapshot) return failed(snapshot.error());
  RotateReq req;
  req.revoke = revoke.id;
  req.from_epoch = state.epoch;
  for (auto& r : *snapshot) req.records.push_back(RecordWire{r.id, r.rev, r.deleted, r.nonce, r.ct, 0, 0});
  auto sealed_list = vault::seal_record(new_key->reveal(), made->record_id, 1, KEY_CHANGE_KIND, made->data);
  if (!sealed_list) return failed(ve(sealed_list.error()));
  req.records.push_back(RecordWire{made->record_id, 1, false, sealed_list->nonce, sealed_list->ct, 0, 0});
  // A device still listed that goes later gets no key: the envelope holds none, checked with the
  // current key, so that it can tell it was removed from a key change the server forged.
  const Secret none(sync_proto::VAULT_KEY_BYTES);
  for (const DeviceInfo& d : listed) {
    if (d.revoked || d.id == revoke.id) continue;
    auto pk = sync_proto::unb64_32(d.seal_pk);
    if (!pk) return failed(proto_message(pk.error()));
    const Secret& sent_key = among(plan.stays, d) ? *new_key : none;
    auto env = sync_proto::seal_rotation(*pk, current->reveal(), state.epoch + 1, d.id, sent_key.reveal());
    if (!env) return failed(proto_message(env.error()));
    req.envelopes.push_back(RotationEnvelopeWire{d.id, b64_encode(*env)});
  }
  current->clear();
  new_key->clear();
  // Quitting before it is sent removes nothing; once sent, only an answer says whether it was done.
  if (client.cancelled()) return failed(SyncError::network("cancelled"));
  sent = Sent::Unanswered;
  if (auto done = client.json("POST", "/v1/rotate", to_json(req), read_rotate_resp); !done) {
    if (done.error().kind() != SyncError::Kind::Network) sent = Sent::Refused;
    return failed(done.error());
  }
  sent = Sent::Done;
  (void)access.with([&](vault::Vault& v) { return note_key_change(v, list.epoch, made->record_id, made->data); });
  KeyChange out = catch_up_rotations(client, access, state, passphrase);
  if (!out.recovery && !out.error) out.error = SyncError::message(std::string(NOT_APPLIED));
  return out;
}

}  // namespace

SResult<std::uint32_t> server_epoch(Client& client) {
  auto reply = client.call("GET", EPOCH_PROBE, {});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return fail(server_error(reply->status, reply->body));
  auto page = parse_body(reply->body, read_changes);
  if (!page) return fail(SyncError::message(page.error().message));
  return page->epoch;
}

SResult<RotationResp> rotation_envelope(Client& client, std::uint32_t epoch) {
  return client.json("GET", "/v1/rotation/" + std::to_string(epoch), std::nullopt, read_rotation_resp);
}

SResult<std::string> new_recovery(Client& client, VaultAccess& access, const SyncState& state) {
  auto secret = sync_proto::rand_secret(sync_proto::RECOVERY_SECRET_BYTES);
  if (!secret) return fail(SyncError::message(std::string(RANDOMNESS)));
  std::string text = sync_proto::format_recovery_key(secret->reveal());
  const Json record = Json::parse(to_json(RecoveryRecord{text, state.epoch, now()}).dump());
  sync_proto::RecoveryKeys rk = sync_proto::recovery_keys(secret->reveal());
  const std::string recovery_pk = b64_encode(rk.device_keys().sign_pk());
  auto key = flat(access.with([&](vault::Vault& v) -> SResult<Secret> {
    if (auto made = note_recovery_made(v, recovery_pk, state.epoch); !made) return std::unexpected(made.error());
    auto ok = [&]() -> vault::VResult<Secret> {
      if (auto put = v.put(std::string(RECOVERY_ID), RECOVERY_ID, record); !put) return std::unexpected(put.error());
    auto all = v.list(RECOVERY_ID);
    if (!all) return std::unexpected(all.error());
      for (const auto& r : *all)
        if (r.id != RECOVERY_ID)
          if (auto del = v.delete_record(r.id); !del) return std::unexpected(del.error());
      return v.export_key();
    }();
    if (!ok) return fail(from_vault(ok.error()));
    return std::move(*ok);
  }));
  if (!key) {
    wipe(text);
    return std::unexpected(key.error());
  }
  auto up = put_recovery(client, rk, key->reveal(), state.epoch);
  if (!up) {
    wipe(text);
    return std::unexpected(up.error());
  }
  return text;
}

KeyChange catch_up_rotations(Client& client, VaultAccess& access, SyncState& state, std::string_view passphrase) {
  KeyChange out;
  auto server = server_epoch(client);
  if (!server) return failed(server.error());
  if (*server < state.epoch) return failed(SyncError::message(std::string(BEHIND)));
  while (state.epoch < *server) {
    const std::uint32_t target = state.epoch + 1;
    auto env = rotation_envelope(client, target);
    if (!env) return failed(env.error(), std::move(out.recovery));
    auto current = flat(access.with([](vault::Vault& v) { return v.export_key(); }));
    if (!current) return failed(current.error(), std::move(out.recovery));
    auto bytes = b64_decode(env->envelope);
    if (!bytes) return failed(proto_message(sync_proto::ProtoError::Malformed), std::move(out.recovery));
    auto new_key = sync_proto::open_rotation(client.keys().seal_secret(), current->reveal(), target, state.device_id,
                                             *bytes);
    current->clear();
    // Left out on purpose: a removal of several devices seals to the later ones no key, checked with
    // the key they hold (older versions sealed one nobody opens).
    if (new_key && std::all_of(new_key->reveal().begin(), new_key->reveal().end(), [](std::uint8_t b) { return b == 0; }))
      return failed(SyncError::not_allowed(), std::move(out.recovery));
    if (!new_key) {
      auto listed = client.json("GET", "/v1/devices", std::nullopt, read_device_list);
      const bool out_of_it = (!listed && listed.error().kind() == SyncError::Kind::NotAllowed) ||
                             (listed && std::none_of(listed->begin(), listed->end(), [&](const DeviceInfo& d) {
                                return d.id == state.device_id && !d.revoked;
                              }));
      return failed(out_of_it ? SyncError::not_allowed() : SyncError::message(std::string(FORGED_ROTATION)),
                    std::move(out.recovery));
    }

    SyncState next = state;
    auto text = flat(access.with([&](vault::Vault& v) {
      return v.apply_rotation(passphrase, std::move(*new_key), [&](const std::vector<vault::Reid>& moved) {
        // The rotated records on the server carry one revision more.
        next.epoch = target;
        std::map<std::string, std::uint64_t> synced;
        for (const auto& [id, rev] : state.synced) synced[id] = rev + 1;
        for (const auto& m : moved) {
          auto it = state.synced.find(m.old_id);
          if (it != state.synced.end() && it->second == m.old_rev) synced[m.new_id] = 1;
        }
        next.synced = std::move(synced);
        vault::LocalEntries entries;
        std::string json = to_json(next).dump();
        entries.emplace_back(std::string(STATE_ENTRY), Secret::take(std::move(json)));
        return entries;
      });
    }));
    if (!text) return failed(text.error(), std::move(out.recovery));
    state = std::move(next);
    if (out.recovery) wipe(*out.recovery);
    out.recovery = std::move(*text);
  }
  return out;
}

SResult<DeviceTrace> trace_devices(VaultAccess& access, const SyncState& state, const sync_proto::DeviceKeys& keys,
                                   const std::vector<DeviceInfo>& listed) {
  const TrustedDevice self = trusted_self(state.device_id, keys);
  return flat(access.with([&](vault::Vault& v) -> SResult<DeviceTrace> {
    DeviceTrace out;
    out.code = device_code(self);
    for (const auto& d : listed)
      if (!d.revoked) out.codes[d.id] = device_code(TrustedDevice{d.id, d.sign_pk, d.seal_pk});
    auto now = members(v, self, state.epoch, {});
    if (!now) {
      out.problem = now.error().text();
      return out;
    }
    for (const auto& d : listed)
      if (auto name = kept_name(*now, d); name && !d.revoked) out.names[d.id] = *name;
    for (const auto& d : listed) {
      if (d.revoked || d.id == self.device_id) continue;
      if (std::find(now->pending.begin(), now->pending.end(), d.sign_pk) != now->pending.end())
        out.pending.push_back(d.id);
      else if (!vouched(now->in, d))
        out.untraced.push_back(d.id);
    }
    for (const auto& d : listed) {
      if (d.revoked || d.id == self.device_id) continue;
      // One that cannot be planned now says why when it is tried.
      auto plan = plan_removal(v, self, state.epoch, listed, d);
      if (!plan) continue;
      auto& with = out.along[d.id];
      for (std::size_t i = 1; i < plan->going.size(); ++i) with.push_back(plan->going[i].id);
    }
    return out;
  }));
}

KeyChange rotate_and_remove(Client& client, VaultAccess& access, SyncState& state, std::string_view passphrase,
                            std::string_view device_id, std::string_view shown_key,
                            const std::optional<std::vector<std::string>>& named) {
  if (device_id == state.device_id) return failed(SyncError::message(std::string(THIS_DEVICE)));
  if (auto ok = flat(access.with([&](vault::Vault& v) { return v.verify_passphrase(passphrase); })); !ok)
    return failed(ok.error());
  if (auto pass = sync_once(client, access, state); !pass) return failed(pass.error());

  auto devices = client.json("GET", "/v1/devices", std::nullopt, read_device_list);
  if (!devices) return failed(devices.error());
  if (listed_twice(*devices)) return failed(SyncError::message(std::string(LISTED_TWICE)));
  std::vector<DeviceInfo> listed;
  for (const auto& d : *devices)
    if (!d.revoked) listed.push_back(d);
  // What this removal says of a device it checked names it as it was checked, not as the server lists it.
  const TrustedDevice me = trusted_self(state.device_id, client.keys());
  if (auto now = flat(access.with([&](vault::Vault& v) { return members(v, me, state.epoch, {}); })))
    for (auto& d : listed)
      if (auto name = kept_name(*now, d)) d.name = std::move(*name);
  auto target = std::find_if(listed.begin(), listed.end(), [&](const DeviceInfo& d) { return d.id == device_id; });
  if (target == listed.end()) return failed(SyncError::message(std::string(NOT_ON_ACCOUNT)));
  // The device removed is the one whose keys the person was shown, never another listed in its place.
  if (target->sign_pk != shown_key)
    return failed(SyncError::message("the server now lists other keys for " + quoted_name(target->name) +
                                     " than the list of devices showed, so nothing was removed. Open the list of "
                                     "devices again; if this comes back, check your server"));
  const TrustedDevice self = trusted_self(state.device_id, client.keys());
  {
    // Another id the device itself signed for its keys goes with it: only what others vouch for counts.
    auto known = flat(access.with([&](vault::Vault& v) {
      return members(v, self, state.epoch, {}, std::vector<std::string>{target->sign_pk});
    }));
    if (!known) return failed(known.error());
    auto owner = std::find_if(known->in.begin(), known->in.end(),
                              [&](const TrustedDevice& d) { return d.sign_pk == target->sign_pk && d.device_id != target->id; });
    if (owner != known->in.end()) {
      auto named_owner = std::find_if(listed.begin(), listed.end(), [&](const DeviceInfo& d) { return d.id == owner->device_id; });
      std::string whose = owner->device_id == self.device_id ? "this device"
                          : named_owner != listed.end()  ? quoted_name(named_owner->name)
                                                          : "another device of this account";
      return failed(SyncError::message(quoted_name(target->name) + " is listed with the keys of " + whose +
                                       ", so nothing was removed: removing it would remove " + whose +
                                       ". If you do not know " + quoted_name(target->name) +
                                       ", check your server"));
    }
  }

  auto planned = flat(access.with([&](vault::Vault& v) { return plan_removal(v, self, state.epoch, listed, *target); }));
  if (!planned) return failed(planned.error());
  Plan& plan = *planned;
  // A member left out of the server's list would lose the key unnamed, its keys never removed.
  if (!plan.unlisted.empty()) return failed(unlisted(plan.unlisted, *devices));
  // Nobody goes along whose keys the person was not shown before it started.
  if (named) {
    std::vector<DeviceInfo> unnamed;
    for (std::size_t i = 1; i < plan.going.size(); ++i)
      if (std::find(named->begin(), named->end(), plan.going[i].sign_pk) == named->end()) unnamed.push_back(plan.going[i]);
    if (!unnamed.empty())
      return failed(SyncError::message(
          quoted_names(unnamed) + (unnamed.size() == 1 ? " would" : " would all") + " be removed along with " +
          quoted_name(target->name) + ", which was not said before you started, so nothing was removed. Open "
          "the list of devices again and choose again"));
  }
  KeyChange out;
  std::vector<std::string> newly;     // what this removal sends for the first time
  std::vector<std::string> unmarked;  // of those, what no earlier removal left waiting for an answer
  {
    auto known = flat(access.with([&](vault::Vault& v) { return members(v, self, state.epoch, {}); }));
    if (!known) return failed(known.error());
    auto has = [](const std::vector<std::string>& keys, const std::string& k) {
      return std::find(keys.begin(), keys.end(), k) != keys.end();
    };
    for (const auto& k : plan.removed_keys) {
      if (has(known->removed, k)) continue;
      newly.push_back(k);
      if (!has(known->pending, k)) unmarked.push_back(k);
    }
  }
  std::vector<std::pair<std::string, std::string>> newly_ids;
  for (const auto& k : newly) {
    auto d = std::find_if(plan.going.begin(), plan.going.end(), [&](const auto& g) { return g.sign_pk == k; });
    newly_ids.emplace_back(d == plan.going.end() ? std::string() : d->id, k);
  }
  if (auto ok = flat(access.with([&](vault::Vault& v) { return note_pending(v, newly_ids); })); !ok)
    return failed(ok.error());

  // A later step that fails keeps what the earlier ones did: the newest recovery text and the
  // devices already gone along.
  auto stop = [&](SyncError e) {
    out.error = std::move(e);
    return std::move(out);
  };
  for (std::size_t i = 0; i < plan.going.size(); ++i) {
    if (i > 0) {
      // The server's list again: nobody new may have come in between.
      if (auto pass = sync_once(client, access, state); !pass) return stop(pass.error());
      auto again = client.json("GET", "/v1/devices", std::nullopt, read_device_list);
      if (!again) return stop(again.error());
      if (listed_twice(*again)) return stop(SyncError::message(std::string(LISTED_TWICE)));
      listed.clear();
      for (const auto& d : *again) {
        if (d.revoked) continue;
        if (!among(plan.stays, d) && !among(plan.going, d)) return stop(stranger(d));
        listed.push_back(d);
      }
      std::vector<TrustedDevice> dropped;
      for (const auto& d : plan.stays)
        if (d.id != self.device_id && !among(listed, d)) dropped.push_back(TrustedDevice{d.id, d.sign_pk, d.seal_pk});
      if (!dropped.empty()) return stop(unlisted(dropped, *again));
      if (!among(listed, plan.going[i])) {  // gone already
        out.also_removed.push_back(shown_name(plan.going[i].name));
        continue;
      }
    }
    Sent sent = Sent::No;
    KeyChange step = one_key_change(client, access, state, passphrase, listed, plan.going[i], plan, sent);
    // The first key change's list names every key of this removal: once it is done, all of them are.
    // Refused, none is: the server said so, and the pass before found the key unchanged, so no
    // removal of them sent earlier had gone through (one that still does shows in its list). Never
    // sent, nothing is known that was not before: only what this removal marked goes, and one sent
    // earlier stays waiting. Unanswered, they stay pending until a list says or the person decides.
    if (i == 0 && sent != Sent::Unanswered)
      (void)access.with([&](vault::Vault& v) {
        return settle_pending(v, sent == Sent::No ? unmarked : newly, sent == Sent::Done);
      });
    if (step.recovery) {
      if (out.recovery) wipe(*out.recovery);
      out.recovery = std::move(step.recovery);
    }
    // Once the server took it, that device is gone even if a step after failed.
    if (i > 0 && sent == Sent::Done) out.also_removed.push_back(shown_name(plan.going[i].name));
    if (step.error) return stop(std::move(*step.error));
  }
  // Their entries vouch for nobody any more.
  (void)access.with([&](vault::Vault& v) { return drop_entries(v, plan.removed_keys); });
  auto rec = flat(access.with([](vault::Vault& v) { return recovery_record(v); }));
  if (!rec) return stop(rec.error());
  // The old sync recovery key opened the old vault key only; its result is read by the caller.
  if (*rec) (void)new_recovery(client, access, state);
  return out;
}

}  // namespace zd::sync_client
