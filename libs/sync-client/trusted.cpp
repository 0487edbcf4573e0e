#include "sync-client/trusted.h"

#include <algorithm>

#include "base/base64.h"
#include "sync-client/identity.h"
#include "sync-proto/bytes.h"
#include "sync-proto/keyed_check.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

constexpr std::string_view LET_IN_LABEL = "zavik-let-in/v1";
constexpr std::string_view NOT_SET_UP = "sync is not set up on this device";

std::optional<TrustedDevice> read_entry(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto id = json::get_string(data, "device_id");
  auto sign = json::get_string(data, "sign_pk");
  auto seal = json::get_string(data, "seal_pk");
  if (!id || !sign || !seal || id->empty()) return std::nullopt;
  return TrustedDevice{*id, *sign, *seal};
}

// What a signature covers: a label, then each field after its length.
Bytes let_in_message(const TrustedDevice& d) {
  Bytes out(LET_IN_LABEL.begin(), LET_IN_LABEL.end());
  for (std::string_view field : {std::string_view(d.device_id), std::string_view(d.sign_pk), std::string_view(d.seal_pk)}) {
    auto len = sync_proto::be32(static_cast<std::uint32_t>(field.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), field.begin(), field.end());
  }
  return out;
}

// A signed entry whose signature holds; none for an unsigned, unreadable or badly signed one.
struct SignedEntry {
  TrustedDevice device;
  std::string signer;
};
std::optional<SignedEntry> read_signed(const Json& data) {
  auto d = read_entry(data);
  if (!d) return std::nullopt;
  auto signer = json::get_string(data, "signer");
  auto signature = json::get_string(data, "signature");
  if (!signer || !signature) return std::nullopt;
  auto pk = sync_proto::unb64_32(*signer);
  auto sig = b64_decode(*signature);
  if (!pk || !sig || !sync_proto::verify(*pk, let_in_message(*d), *sig)) return std::nullopt;
  return SignedEntry{std::move(*d), std::move(*signer)};
}

// Every entry that `read` takes.
template <class T>
SResult<std::vector<T>> entries(const vault::Vault& v, std::optional<T> (*read)(const Json&)) {
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  std::vector<T> out;
  for (const auto& r : *records)
    if (auto e = read(r.data)) out.push_back(std::move(*e));
  return out;
}

SResult<std::vector<SignedEntry>> signed_entries(const vault::Vault& v) { return entries(v, read_signed); }

Json learned_json(const std::vector<LearnedDevice>& learned) {
  Json out = Json::array();
  for (const auto& l : learned)
    out.push_back(Json{{"device_id", l.device.device_id}, {"sign_pk", l.device.sign_pk}, {"seal_pk", l.device.seal_pk},
                       {"own", l.own}, {"at_start", l.at_start}});
  return out;
}

// A device-local list of texts; a damaged one reads as empty.
SResult<std::vector<std::string>> local_texts(const vault::Vault& v, std::string_view name) {
  auto stored = v.get_local(name);
  if (!stored) return fail(ve(stored.error()));
  std::vector<std::string> out;
  if (!*stored) return out;
  auto j = parse_strict(as_chars((*stored)->reveal()));
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

SResult<void> store_texts(vault::Vault& v, std::string_view name, const std::vector<std::string>& texts) {
  std::string text = Json(texts).dump();
  if (auto ok = v.put_local(std::string(name), as_bytes(text)); !ok) return fail(ve(ok.error()));
  return {};
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool add_text(std::vector<std::string>& list, std::string s) {
  if (contains(list, s)) return false;
  list.push_back(std::move(s));
  return true;
}

// Devices reachable from `trusted` through entries whose signer is in `signers`, never to a removed
// key; both grow.
void reach(const std::vector<SignedEntry>& entries, const std::vector<std::string>& removed,
           std::vector<TrustedDevice>& trusted, std::vector<std::string>& signers) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : entries) {
      if (!contains(signers, e.signer) || contains(removed, e.device.sign_pk)) continue;
      if (std::find(trusted.begin(), trusted.end(), e.device) != trusted.end()) continue;
      trusted.push_back(e.device);
      add_text(signers, e.device.sign_pk);
      grew = true;
    }
  }
}

}  // namespace

std::optional<TrustedDevice> let_in_entry(const vault::Record& r) {
  if (r.kind != TRUSTED_KIND) return std::nullopt;
  return read_entry(r.data);
}

Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by) {
  return Json{{"device_id", d.device_id}, {"sign_pk", d.sign_pk}, {"seal_pk", d.seal_pk},
              {"signer", b64_encode(by.sign_pk())}, {"signature", b64_encode(by.sign(let_in_message(d)))}};
}

SResult<std::vector<LearnedDevice>> learned_devices(const vault::Vault& v) {
  auto stored = v.get_local(LEARNED_ENTRY);
  if (!stored && stored.error() == vault::VaultErrc::Locked) return fail(ve(stored.error()));
  std::vector<LearnedDevice> out;
  if (stored && !*stored) {
    // Damaged records vouch for nobody; the rest still count.
    auto note = [&](const TrustedDevice& d) {
      if (std::none_of(out.begin(), out.end(), [&](const LearnedDevice& l) { return l.device == d; }))
        out.push_back(LearnedDevice{d, false, true});
    };
    if (auto all = v.list(TRUSTED_KIND)) {
      for (const auto& r : *all)
        if (auto d = read_entry(r.data)) note(*d);
    } else {
      for (const auto& s : v.sealed_records())
        if (auto r = v.get(s.id); r && *r)
          if (auto d = let_in_entry(**r)) note(*d);
    }
    return out;
  }
  // A damaged list trusts nothing it held.
  if (!stored) return out;
  auto j = parse_strict(as_chars((*stored)->reveal()));
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    auto d = read_entry(e);
    const Json* own = e.is_object() ? json::member(e, "own") : nullptr;
    const Json* at_start = e.is_object() ? json::member(e, "at_start") : nullptr;
    if (!d || !own || !own->is_boolean() || !at_start || !at_start->is_boolean()) return std::vector<LearnedDevice>{};
    out.push_back(LearnedDevice{std::move(*d), own->get<bool>(), at_start->get<bool>()});
  }
  return out;
}

SResult<void> store_learned(vault::Vault& v, const std::vector<LearnedDevice>& learned) {
  std::string text = learned_json(learned).dump();
  if (auto ok = v.put_local(std::string(LEARNED_ENTRY), as_bytes(text)); !ok) return fail(ve(ok.error()));
  return {};
}

std::vector<TrustedDevice> trusted_for_removal(const std::vector<LearnedDevice>& learned, std::string_view removed,
                                               std::size_t known) {
  std::size_t limit = std::min(known, learned.size());
  for (std::size_t i = 0; i < limit; ++i)
    if (learned[i].device.device_id == removed) limit = i;
  std::vector<TrustedDevice> out;
  for (std::size_t i = 0; i < learned.size(); ++i)
    if (learned[i].own || (i < limit) || (learned[i].at_start && learned[i].device.device_id != removed))
      out.push_back(learned[i].device);
  return out;
}

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys) {
  return {std::move(device_id), b64_encode(keys.sign_pk()), b64_encode(keys.seal_pk())};
}

SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v) { return entries(v, read_entry); }

bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedDevice& t) {
    return t.device_id == d.id && t.sign_pk == d.sign_pk && t.seal_pk == d.seal_pk;
  });
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d) {
  auto id = load_identity(v);
  if (!id) return std::unexpected(id.error());
  if (!*id) return fail(SyncError::message(std::string(NOT_SET_UP)));
  return trust_device(v, d, (*id)->keys);
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by) {
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  const std::string signer = b64_encode(by.sign_pk());
  if (std::any_of(entries->begin(), entries->end(),
                  [&](const SignedEntry& e) { return e.device == d && e.signer == signer; }))
    return {};
  return add_entry(v, signed_entry(d, by));
}

SResult<void> add_entry(vault::Vault& v, const Json& data) {
  // A fresh id per entry: two devices that write an entry at once never conflict.
  auto id = sync_proto::random_id();
  if (!id) return fail(proto_message(id.error()));
  if (auto put = v.put(*id, TRUSTED_KIND, data); !put) return fail(ve(put.error()));
  return {};
}

SResult<void> add_root(vault::Vault& v, const std::string& sign_pk) {
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());
  if (!add_text(*roots, sign_pk)) return {};
  return store_texts(v, ROOTS_ENTRY, *roots);
}

SResult<void> vouch_self(vault::Vault& v, const TrustedDevice& self, const sync_proto::DeviceKeys& keys) {
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());
  auto removed = stored_removed(v);
  if (!removed) return std::unexpected(removed.error());
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  auto is_device = [&](const std::string& pk) {
    return std::any_of(entries->begin(), entries->end(), [&](const SignedEntry& e) { return e.device.sign_pk == pk; });
  };
  std::vector<TrustedDevice> wanted{self};
  for (const auto& e : *entries) {
    if (!contains(*roots, e.signer) || contains(*removed, e.signer) || e.device == self) continue;
    // A root device's own entry, or one signed by the recovery key this device joined with: never
    // the entries a root device wrote for others, which stay its word alone.
    if (e.device.sign_pk != e.signer && is_device(e.signer)) continue;
    if (std::find(wanted.begin(), wanted.end(), e.device) == wanted.end()) wanted.push_back(e.device);
  }
  const std::string own = b64_encode(keys.sign_pk());
  for (const auto& d : wanted) {
    if (std::any_of(entries->begin(), entries->end(), [&](const SignedEntry& e) { return e.device == d && e.signer == own; }))
      continue;
    if (auto ok = add_entry(v, signed_entry(d, keys)); !ok) return ok;
  }
  return {};
}

SResult<std::vector<std::string>> stored_removed(const vault::Vault& v) { return local_texts(v, REMOVED_ENTRY); }

SResult<void> store_removed(vault::Vault& v, const std::vector<std::string>& keys) {
  return store_texts(v, REMOVED_ENTRY, keys);
}

bool note_removed(const vault::Record& r, std::vector<std::string>& keys) {
  if (r.kind != REMOVED_KIND || !r.data.is_object()) return false;
  auto pk = json::get_string(r.data, "sign_pk");
  return pk && !pk->empty() && add_text(keys, *pk);
}

SResult<std::vector<std::string>> removed_keys(const vault::Vault& v) {
  auto keys = stored_removed(v);
  if (!keys) return std::unexpected(keys.error());
  auto records = v.list(REMOVED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) note_removed(r, *keys);
  return keys;
}

SResult<void> mark_removed(vault::Vault& v, std::string_view device_id, const std::vector<std::string>& sign_pks) {
  auto keys = stored_removed(v);
  if (!keys) return std::unexpected(keys.error());
  for (const auto& pk : sign_pks) {
    add_text(*keys, pk);
    auto id = sync_proto::random_id();
    if (!id) return fail(proto_message(id.error()));
    if (auto put = v.put(*id, REMOVED_KIND, Json{{"device_id", device_id}, {"sign_pk", pk}}); !put)
      return fail(ve(put.error()));
  }
  if (auto ok = store_removed(v, *keys); !ok) return ok;
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) {
    auto d = read_entry(r.data);
    if (d && d->device_id != device_id && !contains(sign_pks, d->sign_pk)) continue;
    if (auto del = v.delete_record(r.id); !del) return fail(ve(del.error()));
  }
  return {};
}

SResult<RemovalTrust> trust_for_removal(const vault::Vault& v, const TrustedDevice& self, std::string_view removed_id,
                                        const std::string& removed_pk, const std::optional<std::string>& recovery_pk,
                                        std::size_t known) {
  RemovalTrust out;
  auto removed = removed_keys(v);
  if (!removed) return std::unexpected(removed.error());
  out.removed = std::move(*removed);
  // Every key the removed device is known by: the server's word, and every entry of its id.
  add_text(out.removed, removed_pk);
  auto all = trusted_devices(v);
  if (!all) return std::unexpected(all.error());
  for (const auto& d : *all)
    if (d.device_id == removed_id) add_text(out.removed, d.sign_pk);
  std::erase(out.removed, self.sign_pk);

  std::vector<std::string> signers{self.sign_pk};
  out.trusted.push_back(self);
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());
  for (auto& r : *roots) add_text(signers, std::move(r));
  if (recovery_pk) add_text(signers, *recovery_pk);
  auto learned = learned_devices(v);
  if (!learned) return std::unexpected(learned.error());
  for (auto& d : trusted_for_removal(*learned, removed_id, known)) {
    if (contains(out.removed, d.sign_pk) || d == self) continue;
    add_text(signers, d.sign_pk);
    out.trusted.push_back(std::move(d));
  }
  std::erase_if(signers, [&](const std::string& s) { return contains(out.removed, s); });

  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  reach(*entries, out.removed, out.trusted, signers);
  // What the removed keys vouched for, directly or through devices they let in.
  std::vector<TrustedDevice> wider = out.trusted;
  for (const auto& k : out.removed) add_text(signers, k);
  reach(*entries, out.removed, wider, signers);
  for (auto& d : wider)
    if (std::find(out.trusted.begin(), out.trusted.end(), d) == out.trusted.end())
      out.through_removed.push_back(std::move(d));
  return out;
}

}  // namespace zd::sync_client
