#include "sync-client/trusted.h"

#include <functional>

#include <algorithm>

#include "base/base64.h"
#include "base/secret.h"
#include "sync-proto/bytes.h"
#include "sync-proto/codes.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/keyed_check.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

constexpr std::string_view LET_IN_LABEL = "zavik-let-in/v1";
constexpr std::string_view LET_IN_AT_LABEL = "zavik-let-in/v2";
constexpr std::string_view CODE_LABEL = "zavik-let-in/v1/code";
constexpr std::string_view KEY_CHANGE_LABEL = "zavik-key-change/v1";
constexpr std::string_view DEVICE_CODE_LABEL = "zavik-device-code/v1";

void add_field(Bytes& out, std::string_view field) {
  auto len = sync_proto::be32(static_cast<std::uint32_t>(field.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), field.begin(), field.end());
}

// What a let-in signature covers: a label, each field after its length, then the epoch (entries
// from before epochs have none and count for the first one).
Bytes let_in_message(const TrustedDevice& d, std::optional<std::uint32_t> epoch) {
  std::string_view label = epoch ? LET_IN_AT_LABEL : LET_IN_LABEL;
  Bytes out(label.begin(), label.end());
  for (std::string_view field : {std::string_view(d.device_id), std::string_view(d.sign_pk), std::string_view(d.seal_pk)})
    add_field(out, field);
  if (epoch) {
    auto e = sync_proto::be32(*epoch);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

std::optional<TrustedDevice> read_trusted(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto id = json::get_string(data, "device_id");
  auto sign = json::get_string(data, "sign_pk");
  auto seal = json::get_string(data, "seal_pk");
  if (!id || !sign || !seal || id->empty()) return std::nullopt;
  return TrustedDevice{*id, *sign, *seal};
}

Json device_json(const TrustedDevice& d) {
  return Json{{"device_id", d.device_id}, {"sign_pk", d.sign_pk}, {"seal_pk", d.seal_pk}};
}

bool signed_by(std::string_view signer, const Bytes& message, std::string_view signature) {
  auto pk = sync_proto::unb64_32(signer);
  auto sig = b64_decode(signature);
  return pk && sig && sync_proto::verify(*pk, message, *sig).has_value();
}

// A let-in entry whose signature holds.
struct Entry {
  TrustedDevice device;
  std::string signer;
  std::uint32_t epoch = 0;
  bool approval = false;  // written by the device that approved this one (it carries a pairing check)
};
std::optional<Entry> read_signed(const Json& data) {
  auto d = read_trusted(data);
  if (!d) return std::nullopt;
  auto signer = json::get_string(data, "signer");
  auto signature = json::get_string(data, "signature");
  if (!signer || !signature) return std::nullopt;
  std::optional<std::uint32_t> epoch;
  if (json::member(data, "epoch")) {
    epoch = json::get_u32(data, "epoch");
    if (!epoch) return std::nullopt;
  }
  if (!signed_by(*signer, let_in_message(*d, epoch), *signature)) return std::nullopt;
  return Entry{std::move(*d), std::move(*signer), epoch.value_or(0), json::get_string(data, "check").has_value()};
}

SResult<std::vector<Entry>> signed_entries(const vault::Vault& v) {
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  std::vector<Entry> out;
  for (const auto& r : *records)
    if (auto e = read_signed(r.data)) out.push_back(std::move(*e));
  return out;
}

// A device-local list of texts; a damaged one reads as empty.
// A pending removal is kept as "<device id>\t<signing key>": the id the person removed, so that keeping
// it later acts on that device whatever key the server lists under the id by then.
static std::string pending_key(const std::string& e) {
  auto tab = e.find('\t');
  return tab == std::string::npos ? e : e.substr(tab + 1);
}
static std::string_view pending_id(std::string_view e) {
  auto tab = e.find('\t');
  return tab == std::string_view::npos ? std::string_view{} : e.substr(0, tab);
}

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

SResult<void> add_root(vault::Vault& v, const std::string& sign_pk) {
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());
  if (!add_text(*roots, sign_pk)) return {};
  return store_texts(v, ROOTS_ENTRY, *roots);
}

std::optional<Bytes> raw_key(std::string_view b64) {
  auto k = sync_proto::unb64_32(b64);
  if (!k) return std::nullopt;
  return Bytes(k->begin(), k->end());
}

// The check of an approver's entry; none when a key does not decode.
std::optional<sync_proto::Check> code_check(ByteView secret, std::string_view request_id, std::string_view signer,
                                            const TrustedDevice& d) {
  auto by = raw_key(signer), sign = raw_key(d.sign_pk), seal = raw_key(d.seal_pk);
  if (!by || !sign || !seal) return std::nullopt;
  return sync_proto::keyed_check(secret, CODE_LABEL, {as_bytes(request_id), *by, *sign, *seal});
}

// What a key change's signature and check cover.
Bytes key_change_message(const KeyChangeList& list, std::string_view signer) {
  Bytes out(KEY_CHANGE_LABEL.begin(), KEY_CHANGE_LABEL.end());
  auto e = sync_proto::be32(list.epoch);
  out.insert(out.end(), e.begin(), e.end());
  add_field(out, signer);
  add_field(out, std::to_string(list.devices.size()));
  for (const auto& d : list.devices)
    for (std::string_view field : {std::string_view(d.device_id), std::string_view(d.sign_pk), std::string_view(d.seal_pk)})
      add_field(out, field);
  add_field(out, std::to_string(list.removed.size()));
  for (const auto& k : list.removed) add_field(out, k);
  return out;
}

// A list of the key change that made `epoch` that verifies with the key of that epoch (`key`, the
// vault's own: only a holder of it can have written it) and is signed by a device on it.
struct Listed {
  KeyChangeList list;
  std::string signer;
};
std::optional<Listed> read_key_change(const Json& data, std::uint32_t epoch, ByteView key) {
  if (!data.is_object()) return std::nullopt;
  auto at = json::get_u32(data, "epoch");
  auto signer = json::get_string(data, "signer");
  auto signature = json::get_string(data, "signature");
  auto check = json::get_string(data, "check");
  const Json* devices = json::member(data, "devices");
  const Json* removed = json::member(data, "removed");
  if (!at || *at != epoch || !signer || !signature || !check || !devices || !devices->is_array() || !removed ||
      !removed->is_array())
    return std::nullopt;
  KeyChangeList list{*at, {}, {}};
  for (const Json& d : *devices) {
    auto dev = read_trusted(d);
    if (!dev) return std::nullopt;
    list.devices.push_back(std::move(*dev));
  }
  for (const Json& k : *removed) {
    if (!k.is_string()) return std::nullopt;
    list.removed.push_back(k.get<std::string>());
  }
  Bytes message = key_change_message(list, *signer);
  auto given = b64_decode(*check);
  if (!given || !sync_proto::same_check(*given, sync_proto::keyed_check(key, KEY_CHANGE_LABEL, {message}))) return std::nullopt;
  if (!signed_by(*signer, message, *signature)) return std::nullopt;
  if (std::none_of(list.devices.begin(), list.devices.end(), [&](const TrustedDevice& d) { return d.sign_pk == *signer; }))
    return std::nullopt;
  return Listed{std::move(list), std::move(*signer)};
}

SResult<std::vector<Listed>> key_change_lists(vault::Vault& v, std::uint32_t epoch) {
  auto key = v.export_key();
  if (!key) return fail(ve(key.error()));
  auto records = v.list(KEY_CHANGE_KIND);
  if (!records) return fail(ve(records.error()));
  std::vector<Listed> out;
  for (const auto& r : *records)
    if (auto l = read_key_change(r.data, epoch, key->reveal())) out.push_back(std::move(*l));
  return out;
}

// Two lists say the same when they name the same devices and the same removed keys, in any order.
bool same_list(const KeyChangeList& a, const KeyChangeList& b) {
  auto covers = [](const KeyChangeList& x, const KeyChangeList& y) {
    return std::all_of(x.devices.begin(), x.devices.end(),
                       [&](const TrustedDevice& d) { return std::find(y.devices.begin(), y.devices.end(), d) != y.devices.end(); }) &&
           std::all_of(x.removed.begin(), x.removed.end(), [&](const std::string& k) { return contains(y.removed, k); });
  };
  return covers(a, b) && covers(b, a);
}

// Devices reachable from `in` through entries whose signer is in `signers`, never to or through a
// removed key; both grow.
void reach(const std::vector<Entry>& entries, const std::vector<std::string>& removed, std::vector<TrustedDevice>& in,
           std::vector<std::string>& signers) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : entries) {
      if (!contains(signers, e.signer) || contains(removed, e.signer) || contains(removed, e.device.sign_pk)) continue;
      if (std::find(in.begin(), in.end(), e.device) != in.end()) continue;
      in.push_back(e.device);
      add_text(signers, e.device.sign_pk);
      grew = true;
    }
  }
}

// What a joining device takes on as its own, so that it outlasts the removal of its approver: the
// approver as it signed itself, then the devices that approved it, up the line, each as the device
// below it signed it when it took it on. Never a device one of them let in itself: that one is
// reached only through its approver, here as on every other device, and goes with it. Whatever the
// approver signs later counts only while it is in.
std::vector<TrustedDevice> approver_line(const std::vector<Entry>& entries, const std::string& approver) {
  std::vector<TrustedDevice> out;
  auto take = [&](const std::string& signer, const std::string& about) {
    bool any = false;
    for (const auto& e : entries)
      if (e.signer == signer && e.device.sign_pk == about) {
        if (std::find(out.begin(), out.end(), e.device) == out.end()) out.push_back(e.device);
        any = true;
      }
    return any;
  };
  take(approver, approver);
  std::vector<std::string> line{approver};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const std::string below = line[i];
    for (const auto& e : entries)
      if (e.approval && e.device.sign_pk == below && e.signer != below && !contains(line, e.signer) &&
          take(below, e.signer))
        line.push_back(e.signer);
  }
  return out;
}

}  // namespace

SResult<void> add_entry(vault::Vault& v, const Json& data) {
  // A fresh id per entry: two devices that write an entry at once never conflict.
  auto id = sync_proto::random_id();
  if (!id) return fail(proto_message(id.error()));
  if (auto put = v.put(*id, TRUSTED_KIND, data); !put) return fail(ve(put.error()));
  return {};
}

TrustedDevice trusted_self(std::string device_id, const sync_proto::DeviceKeys& keys) {
  return {std::move(device_id), b64_encode(keys.sign_pk()), b64_encode(keys.seal_pk())};
}

Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch) {
  Json out = device_json(d);
  out["epoch"] = epoch;
  out["signer"] = b64_encode(by.sign_pk());
  out["signature"] = b64_encode(by.sign(let_in_message(d, epoch)));
  return out;
}

Json approver_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                    ByteView pairing_secret, std::string_view request_id) {
  Json out = signed_entry(d, by, epoch);
  if (auto check = code_check(pairing_secret, request_id, out.at("signer").get<std::string>(), d))
    out["check"] = b64_encode(*check);
  return out;
}

SResult<void> keep_join_code(vault::Vault& v, std::string_view request_id, ByteView pairing_secret) {
  std::string text = Json{{"request_id", request_id}, {"secret", b64_encode(pairing_secret)}}.dump();
  auto ok = v.put_local(std::string(JOIN_CODE_ENTRY), as_bytes(text));
  wipe(text);
  if (!ok) return fail(ve(ok.error()));
  return {};
}

SResult<bool> adopt_approver(vault::Vault& v, const sync_proto::DeviceKeys& keys, const SyncState& state) {
  const TrustedDevice self = trusted_self(state.device_id, keys);
  auto stored = v.get_local(JOIN_CODE_ENTRY);
  if (!stored) return fail(ve(stored.error()));
  if (!*stored) return true;
  auto kept = parse_strict(as_chars((*stored)->reveal()));
  std::optional<std::string> request, secret_text;
  if (kept && kept->is_object()) {
    request = json::get_string(*kept, "request_id");
    secret_text = json::get_string(*kept, "secret");
    wipe_strings(*kept);
  }
  std::optional<Bytes> secret = secret_text ? b64_decode(*secret_text) : std::nullopt;
  if (secret_text) wipe(*secret_text);
  auto forget = [&]() -> SResult<bool> {
    if (secret) wipe(*secret);
    if (auto ok = v.delete_local(std::string(JOIN_CODE_ENTRY)); !ok) return fail(ve(ok.error()));
    return true;
  };
  if (!request || !secret) return forget();  // damaged: nothing can be found with it
  auto records = v.list(TRUSTED_KIND);
  if (!records) {
    wipe(*secret);
    return fail(ve(records.error()));
  }
  for (const auto& r : *records) {
    auto e = read_signed(r.data);
    auto check_text = json::get_string(r.data, "check");
    if (!e || !check_text || e->device.sign_pk != self.sign_pk || e->device.seal_pk != self.seal_pk) continue;
    auto check = b64_decode(*check_text);
    auto want = code_check(*secret, *request, e->signer, e->device);
    if (!check || !want || !sync_proto::same_check(*check, *want)) continue;
    wipe(*secret);
    if (auto ok = add_root(v, e->signer); !ok) return std::unexpected(ok.error());
    auto entries = signed_entries(v);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& d : approver_line(*entries, e->signer))
      if (auto ok = trust_device(v, d, keys, state.epoch); !ok) return std::unexpected(ok.error());
    return forget();
  }
  wipe(*secret);
  return false;
}

SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v) {
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  std::vector<TrustedDevice> out;
  for (auto& e : *entries) out.push_back(std::move(e.device));
  return out;
}

bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedDevice& t) {
    return t.device_id == d.id && t.sign_pk == d.sign_pk && t.seal_pk == d.seal_pk;
  });
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d) {
  auto id = load_identity(v);
  if (!id) return std::unexpected(id.error());
  if (!*id) return fail(SyncError::message("sync is not set up on this device"));
  return trust_device(v, d, (*id)->keys, (*id)->state.epoch);
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by,
                           std::uint32_t epoch) {
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  const std::string signer = b64_encode(by.sign_pk());
  if (std::any_of(entries->begin(), entries->end(),
                  [&](const Entry& e) { return e.device == d && e.signer == signer && e.epoch >= epoch; }))
    return {};
  return add_entry(v, signed_entry(d, by, epoch));
}

Json key_change_data(const KeyChangeList& list, const sync_proto::DeviceKeys& by, ByteView new_key) {
  const std::string signer = b64_encode(by.sign_pk());
  Bytes message = key_change_message(list, signer);
  Json devices = Json::array();
  for (const auto& d : list.devices) devices.push_back(device_json(d));
  return Json{{"epoch", list.epoch},
              {"devices", std::move(devices)},
              {"removed", list.removed},
              {"signer", signer},
              {"signature", b64_encode(by.sign(message))},
              {"check", b64_encode(sync_proto::keyed_check(new_key, KEY_CHANGE_LABEL, {message}))}};
}

namespace {

SResult<void> add_local_texts(vault::Vault& v, std::string_view name, const std::vector<std::string>& texts) {
  auto kept = local_texts(v, name);
  if (!kept) return std::unexpected(kept.error());
  bool grew = false;
  for (const auto& t : texts) grew = add_text(*kept, t) || grew;
  if (!grew) return {};
  return store_texts(v, name, *kept);
}

}  // namespace

SResult<void> note_removed(vault::Vault& v, const std::vector<std::string>& sign_pks) {
  return add_local_texts(v, REMOVED_ENTRY, sign_pks);
}

SResult<void> drop_entries(vault::Vault& v, const std::vector<std::string>& sign_pks) {
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) {
    auto d = read_trusted(r.data);
    if (d && !contains(sign_pks, d->sign_pk)) continue;
    if (auto del = v.delete_record(r.id); !del) return fail(ve(del.error()));
  }
  return {};
}

SResult<Members> members(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch,
                         const std::vector<std::string>& distrusted) {
  Members out;
  auto removed = local_texts(v, REMOVED_ENTRY);
  if (!removed) return std::unexpected(removed.error());
  out.removed = std::move(*removed);
  auto pending = local_texts(v, PENDING_ENTRY);
  if (!pending) return std::unexpected(pending.error());
  for (const auto& e : *pending)
    if (auto k = pending_key(e); !contains(out.removed, k)) add_text(out.pending, k);
  // Their word counts for nothing: removed, or maybe removed; and, once the lists are read, those
  // being removed.
  std::vector<std::string> unheard;
  for (const auto& k : out.removed) add_text(unheard, k);
  for (const auto& k : out.pending) add_text(unheard, k);
  std::erase(unheard, self.sign_pk);
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());

  // Members are only ever added by entries of members, starting from this device and the one that
  // let it in; a key change's list can only take away.
  auto derive = [&](const std::vector<std::string>& out_keys) {
    std::vector<std::string> signers{self.sign_pk};
    for (const auto& r : *roots)
      if (!contains(out_keys, r)) add_text(signers, r);
    std::vector<TrustedDevice> in{self};
    reach(*entries, out_keys, in, signers);
    return std::pair{std::move(in), std::move(signers)};
  };
  auto [before, member_keys] = derive(unheard);
  for (const auto& k : distrusted)
    if (k != self.sign_pk) add_text(unheard, k);
  if (epoch == 0) {
    out.in = derive(unheard).first;
    return out;
  }
  auto lists = key_change_lists(v, epoch);
  if (!lists) return std::unexpected(lists.error());
  if (lists->empty()) return fail(SyncError::message(std::string(NO_KEY_CHANGE_LIST)));
  // A list counts when a member wrote it and it follows from who was in: then it says who was
  // removed. It may leave devices out, not bring one in that was no member.
  std::vector<const Listed*> counting;
  for (const auto& l : *lists)
    if (contains(member_keys, l.signer) &&
        std::all_of(l.list.devices.begin(), l.list.devices.end(), [&](const TrustedDevice& d) {
          return std::find(before.begin(), before.end(), d) != before.end();
        }))
      counting.push_back(&l);
  // The word of a device being removed is set aside where another's stands; where it wrote the only
  // lists (it made the key change), what they removed stays removed, or removing it would bring back
  // every device it removed.
  const bool others = std::any_of(counting.begin(), counting.end(), [&](const Listed* l) { return !contains(distrusted, l->signer); });
  if (others) std::erase_if(counting, [&](const Listed* l) { return contains(distrusted, l->signer); });
  // There is one list per key change: a second one that differs was written by a device of this
  // account.
  for (const Listed* l : counting) {
    if (others && !same_list(counting.front()->list, l->list)) {
      add_text(out.conflict, counting.front()->signer);
      add_text(out.conflict, l->signer);
    }
    for (const auto& k : l->list.removed)
      if (k != self.sign_pk) {
        add_text(unheard, k);
        add_text(out.removed, k);
      }
  }
  std::erase_if(out.pending, [&](const std::string& k) { return contains(out.removed, k); });
  out.in = derive(unheard).first;
  return out;
}

SResult<bool> has_key_change_list(vault::Vault& v, std::uint32_t epoch) {
  if (epoch == 0) return true;
  auto lists = key_change_lists(v, epoch);
  if (!lists) return std::unexpected(lists.error());
  return !lists->empty();
}

SResult<void> note_pending(vault::Vault& v, const std::vector<std::pair<std::string, std::string>>& ids_keys) {
  std::vector<std::string> entries;
  for (const auto& [id, k] : ids_keys) entries.push_back(id + '\t' + k);
  return add_local_texts(v, PENDING_ENTRY, entries);
}

// Drops the pending entries `gone` picks; says whether there was one.
static SResult<bool> drop_pending(vault::Vault& v, const std::function<bool(const std::string&)>& gone) {
  auto entries = local_texts(v, PENDING_ENTRY);
  if (!entries) return std::unexpected(entries.error());
  const std::size_t had = entries->size();
  std::erase_if(*entries, gone);
  if (entries->size() == had) return false;
  if (auto ok = store_texts(v, PENDING_ENTRY, *entries); !ok) return std::unexpected(ok.error());
  return true;
}

SResult<void> settle_pending(vault::Vault& v, const std::vector<std::string>& sign_pks, bool done) {
  if (done)
    if (auto ok = note_removed(v, sign_pks); !ok) return ok;
  auto dropped = drop_pending(v, [&](const std::string& e) { return contains(sign_pks, pending_key(e)); });
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

SResult<bool> keep_pending(vault::Vault& v, std::string_view device_id) {
  return drop_pending(v, [&](const std::string& e) { return pending_id(e) == device_id; });
}

std::string device_code(const TrustedDevice& d) {
  auto sum = sync_proto::keyed_check(as_bytes(DEVICE_CODE_LABEL), DEVICE_CODE_LABEL,
                                     {as_bytes(d.device_id), as_bytes(d.sign_pk), as_bytes(d.seal_pk)});
  return sync_proto::format_pairing_secret(ByteView(sum.data(), sync_proto::PAIRING_SECRET_BYTES));
}

}  // namespace zd::sync_client
