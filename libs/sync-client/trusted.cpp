#include "sync-client/trusted.h"

#include <algorithm>
#include <functional>

#include "base/base64.h"
#include "base/secret.h"
#include "base/peer_words.h"
#include "base/unicode.h"
#include "sync-proto/bytes.h"
#include "sync-proto/codes.h"
#include "sync-proto/envelopes.h"
#include "sync-proto/keyed_check.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

constexpr std::string_view LET_IN_LABEL = "zavik-let-in/v1";
constexpr std::string_view LET_IN_AT_LABEL = "zavik-let-in/v2";
constexpr std::string_view CODE_LABEL = "zavik-let-in/v2/word";
constexpr std::string_view NAME_LABEL = "zavik-let-in/v2/name";
constexpr std::string_view OLD_KEY_CHANGE_LABEL = "zavik-key-change/v1";
constexpr std::string_view KEY_CHANGE_LABEL = "zavik-key-change/v2";
constexpr std::string_view DEVICE_CODE_LABEL = "zavik-device-code/v1";
constexpr std::size_t SEED_BYTES = 32;
constexpr std::string_view REMOVED_DEVICE =
    "that device was removed from the account, so it cannot be confirmed: it has to join again";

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

// What the signature of a let-in entry's name covers: the device, the epoch and the name its signer
// checked (the server's list of names is only its word).
Bytes name_message(const TrustedDevice& d, std::uint32_t epoch, std::string_view name) {
  Bytes out(NAME_LABEL.begin(), NAME_LABEL.end());
  for (std::string_view field : {std::string_view(d.device_id), std::string_view(d.sign_pk), std::string_view(d.seal_pk)})
    add_field(out, field);
  auto e = sync_proto::be32(epoch);
  out.insert(out.end(), e.begin(), e.end());
  add_field(out, name);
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

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool add_text(std::vector<std::string>& list, std::string s) {
  if (contains(list, s)) return false;
  list.push_back(std::move(s));
  return true;
}

// A let-in entry whose signature holds.
struct Entry {
  TrustedDevice device;
  std::string signer;
  std::uint32_t epoch = 0;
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
  return Entry{std::move(*d), std::move(*signer), epoch.value_or(0)};
}

// The name an entry's signer signed for its device; read from the approver's entry for this device
// alone (any other member's naming is its word, not something this device checked).
std::string signed_name(const Json& data, const Entry& e) {
  auto given = json::get_string(data, "name");
  auto name_signature = json::get_string(data, "name_signature");
  if (!given || !name_signature || given->empty() ||
      !signed_by(e.signer, name_message(e.device, e.epoch, *given), *name_signature))
    return {};
  return std::move(*given);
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

// A pending removal: the id the person removed, so that keeping it later acts on that device
// whatever key the server lists under the id by then, and the signing key it went out for. Kept as
// [id, key] (an id is the server's text and may hold any character); older entries are
// "<id>\t<key>" or the key alone.
struct PendingRemoval {
  std::string id, key;
  bool operator==(const PendingRemoval&) const = default;
};

SResult<std::vector<PendingRemoval>> pending_removals(const vault::Vault& v) {
  auto stored = v.get_local(PENDING_ENTRY);
  if (!stored) return fail(ve(stored.error()));
  std::vector<PendingRemoval> out;
  if (!*stored) return out;
  auto j = parse_strict(as_chars((*stored)->reveal()));
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      out.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    } else if (e.is_string()) {
      const auto& text = e.get_ref<const std::string&>();
      auto tab = text.find('\t');
      if (tab == std::string::npos) out.push_back({"", text});
      else out.push_back({text.substr(0, tab), text.substr(tab + 1)});
    }
  }
  return out;
}

SResult<void> store_pending(vault::Vault& v, const std::vector<PendingRemoval>& list) {
  Json j = Json::array();
  for (const auto& p : list) j.push_back(Json::array({p.id, p.key}));
  std::string text = j.dump();
  if (auto ok = v.put_local(std::string(PENDING_ENTRY), as_bytes(text)); !ok) return fail(ve(ok.error()));
  return {};
}

SResult<void> store_texts(vault::Vault& v, std::string_view name, const std::vector<std::string>& texts) {
  std::string text = Json(texts).dump();
  if (auto ok = v.put_local(std::string(name), as_bytes(text)); !ok) return fail(ve(ok.error()));
  return {};
}

std::optional<Bytes> raw_key(std::string_view b64) {
  auto k = sync_proto::unb64_32(b64);
  if (!k) return std::nullopt;
  return Bytes(k->begin(), k->end());
}

// --- key change lists

// What a key change's signature and commitment cover.
Bytes key_change_message(std::string_view label, const KeyChangeList& list, std::string_view signer) {
  Bytes out(label.begin(), label.end());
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

struct Listed {
  KeyChangeList list;
  std::string signer;
};
// A list of the key change that made `epoch`, signed by a device on it; `check_field` names its
// commitment ("seed", or the older "check").
std::optional<Listed> read_list(const Json& data, std::uint32_t epoch, std::string_view label,
                                std::string_view commit_field, Bytes& message, Bytes& commitment) {
  if (!data.is_object()) return std::nullopt;
  auto at = json::get_u32(data, "epoch");
  auto signer = json::get_string(data, "signer");
  auto signature = json::get_string(data, "signature");
  auto commit = json::get_string(data, commit_field);
  const Json* devices = json::member(data, "devices");
  const Json* removed = json::member(data, "removed");
  if (!at || *at != epoch || !signer || !signature || !commit || !devices || !devices->is_array() || !removed ||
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
  message = key_change_message(label, list, *signer);
  auto given = b64_decode(*commit);
  if (!given) return std::nullopt;
  commitment = std::move(*given);
  if (!signed_by(*signer, message, *signature)) return std::nullopt;
  if (std::none_of(list.devices.begin(), list.devices.end(), [&](const TrustedDevice& d) { return d.sign_pk == *signer; }))
    return std::nullopt;
  return Listed{std::move(list), std::move(*signer)};
}

// The list a record holds when it commits to `key`.
std::optional<Listed> bound_list(const Json& data, std::uint32_t epoch, ByteView key) {
  Bytes message, seed;
  auto l = read_list(data, epoch, KEY_CHANGE_LABEL, "seed", message, seed);
  if (!l || seed.size() != SEED_BYTES) return std::nullopt;
  if (!sync_proto::same_check(key, sync_proto::keyed_check(seed, KEY_CHANGE_LABEL, {message}))) return std::nullopt;
  return l;
}

// A list of the older form: checked with the new key, which every holder of that key can make. Read
// only once, to start the record of a device that kept none.
std::optional<Listed> older_list(const Json& data, std::uint32_t epoch, ByteView key) {
  Bytes message, check;
  auto l = read_list(data, epoch, OLD_KEY_CHANGE_LABEL, "check", message, check);
  if (!l || !sync_proto::same_check(check, sync_proto::keyed_check(key, OLD_KEY_CHANGE_LABEL, {message})))
    return std::nullopt;
  return l;
}

// --- this device's record

constexpr std::size_t NAME_CHARS = 128;
constexpr const char* NAMES_KEY = "checked_names";

// A name is kept only as plain text of a sane length: nothing that moves or hides what is shown
// around it (control characters, bidi controls); such a device is named by the server, and said to be.
bool keepable_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_CHARS * 4 || !unicode::valid_utf8(name)) return false;
  std::u32string text = unicode::decode(name);
  if (text.size() > NAME_CHARS) return false;
  return std::none_of(text.begin(), text.end(), [](char32_t c) { return unicode::is_control(c) || bidi_control(c); });
}

struct KeptEntry {
  TrustedDevice device;
  std::string signer;
  bool operator==(const KeptEntry&) const = default;
};
// The name a device had when this device checked it (or its approver's word named it so).
struct KeptName {
  TrustedDevice device;
  std::string name;
};
struct KeptList {
  std::uint32_t epoch = 0;
  std::string id;  // empty: the key change was read and had no list
  Json data;
};
struct Ledger {
  std::vector<TrustedDevice> roots;  // the approver's word
  std::vector<KeptEntry> entries;
  std::vector<std::string> removed;
  std::vector<KeptList> lists;
  // Entries signed before this epoch are not taken: a key change without a list came after them.
  std::uint32_t since = 0;
  std::vector<KeptEntry> earlier;  // what counted before that key change, kept for the record
  std::vector<KeptName> names;      // the first name each device was checked under; never replaced

  const std::string* name_of(const TrustedDevice& d) const {
    for (const auto& n : names)
      if (n.device == d) return &n.name;
    return nullptr;
  }
  bool add_name(const TrustedDevice& d, std::string_view name) {
    if (!keepable_name(name) || name_of(d)) return false;
    names.push_back(KeptName{d, std::string(name)});
    return true;
  }

  const KeptList* list_of(std::uint32_t epoch) const {
    for (const auto& l : lists)
      if (l.epoch == epoch) return &l;
    return nullptr;
  }
  bool has_entry(const KeptEntry& e) const { return std::find(entries.begin(), entries.end(), e) != entries.end(); }
};

Json ledger_json(const Ledger& l) {
  Json roots = Json::array(), entries = Json::array(), earlier = Json::array(), lists = Json::array();
  for (const auto& d : l.roots) roots.push_back(device_json(d));
  for (const auto& e : l.entries) entries.push_back(Json{{"device", device_json(e.device)}, {"signer", e.signer}});
  for (const auto& e : l.earlier) earlier.push_back(Json{{"device", device_json(e.device)}, {"signer", e.signer}});
  for (const auto& k : l.lists) lists.push_back(Json{{"epoch", k.epoch}, {"id", k.id}, {"data", k.data}});
  Json out{{"roots", roots}, {"entries", entries}, {"removed", l.removed}, {"lists", lists},
           {"since", l.since}, {"earlier", earlier}};
  if (!l.names.empty()) {
    Json names = Json::array();
    for (const auto& n : l.names) names.push_back(Json{{"device", device_json(n.device)}, {"name", n.name}});
    out[NAMES_KEY] = std::move(names);
  }
  return out;
}

std::vector<KeptEntry> read_entries(const Json* arr) {
  std::vector<KeptEntry> out;
  if (!arr || !arr->is_array()) return out;
  for (const Json& e : *arr) {
    if (!e.is_object()) continue;
    const Json* d = json::member(e, "device");
    auto dev = d ? read_trusted(*d) : std::nullopt;
    auto signer = json::get_string(e, "signer");
    if (dev && signer) out.push_back(KeptEntry{std::move(*dev), std::move(*signer)});
  }
  return out;
}

Ledger read_ledger(const Json& j) {
  Ledger l;
  if (!j.is_object()) return l;
  if (const Json* roots = json::member(j, "roots"); roots && roots->is_array())
    for (const Json& d : *roots)
      if (auto dev = read_trusted(d)) l.roots.push_back(std::move(*dev));
  l.entries = read_entries(json::member(j, "entries"));
  l.earlier = read_entries(json::member(j, "earlier"));
  if (const Json* removed = json::member(j, "removed"); removed && removed->is_array())
    for (const Json& k : *removed)
      if (k.is_string()) add_text(l.removed, k.get<std::string>());
  if (const Json* lists = json::member(j, "lists"); lists && lists->is_array())
    for (const Json& k : *lists) {
      if (!k.is_object()) continue;
      auto epoch = json::get_u32(k, "epoch");
      auto id = json::get_string(k, "id");
      const Json* data = json::member(k, "data");
      if (epoch && id && data && !l.list_of(*epoch)) l.lists.push_back(KeptList{*epoch, *id, *data});
    }
  l.since = json::get_u32(j, "since").value_or(0);
  // A record from before names were kept has none: its devices are named by the server alone. The
  // earlier form ("names") may hold names any member signed, so it is not read.
  if (const Json* names = json::member(j, NAMES_KEY); names && names->is_array())
    for (const Json& n : *names) {
      if (!n.is_object()) continue;
      const Json* d = json::member(n, "device");
      auto dev = d ? read_trusted(*d) : std::nullopt;
      auto name = json::get_string(n, "name");
      if (dev && name) l.add_name(*dev, *name);
    }
  return l;
}

SResult<void> store_ledger(vault::Vault& v, const Ledger& l) {
  std::string text = ledger_json(l).dump();
  if (auto ok = v.put_local(std::string(MEMBERS_ENTRY), as_bytes(text)); !ok) return fail(ve(ok.error()));
  return {};
}

// Entries in `entries` reached from `in` through signers in `signers`, never to or through a key in
// `out`; both grow.
// `unsigned_by`: signers whose entries count for nothing, though they may be members themselves.
template <class E>
void reach(const std::vector<E>& entries, const std::vector<std::string>& out, std::vector<TrustedDevice>& in,
           std::vector<std::string>& signers, const std::vector<std::string>& unsigned_by = {}) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : entries) {
      if (!contains(signers, e.signer) || contains(out, e.signer) || contains(out, e.device.sign_pk) ||
          contains(unsigned_by, e.signer))
        continue;
      if (std::find(in.begin(), in.end(), e.device) != in.end()) continue;
      in.push_back(e.device);
      add_text(signers, e.device.sign_pk);
      grew = true;
    }
  }
}

// A device that kept no record yet starts one from what it held before: the entries it could trace
// from itself and the keys that let it in, its removed keys, and the list of its key epoch.
SResult<Ledger> start_ledger(vault::Vault& v) {
  Ledger l;
  auto id = load_identity(v);
  if (!id) return std::unexpected(id.error());
  auto removed = local_texts(v, REMOVED_ENTRY);
  if (!removed) return std::unexpected(removed.error());
  for (auto& k : *removed) add_text(l.removed, std::move(k));
  if (!*id) return l;
  const std::string self_key = b64_encode((*id)->keys.sign_pk());
  auto roots = local_texts(v, ROOTS_ENTRY);
  if (!roots) return std::unexpected(roots.error());
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> signers{self_key};
  for (const auto& r : *roots) add_text(signers, r);
  std::vector<TrustedDevice> in;
  reach(*entries, l.removed, in, signers);
  for (const auto& e : *entries)
    if (contains(signers, e.signer) && !contains(l.removed, e.signer) && !contains(l.removed, e.device.sign_pk)) {
      KeptEntry k{e.device, e.signer};
      if (!l.has_entry(k)) l.entries.push_back(std::move(k));
    }
  // Only a device that kept entries from before its record reads a list of the older form, and then
  // only as the list of its key epoch: any holder of that key can write one, so what it says of
  // removed keys counts for nothing (the device kept its own).
  auto kept_roots = v.get_local(ROOTS_ENTRY);
  auto kept_removed = v.get_local(REMOVED_ENTRY);
  if (!kept_roots) return fail(ve(kept_roots.error()));
  if (!kept_removed) return fail(ve(kept_removed.error()));
  const std::uint32_t epoch = (*id)->state.epoch;
  if (epoch > 0 && (*kept_roots || *kept_removed)) {
    auto key = v.export_key();
    auto records = v.list(KEY_CHANGE_KIND);
    if (!key) return fail(ve(key.error()));
    if (!records) return fail(ve(records.error()));
    for (const auto& r : *records)
      if (older_list(r.data, epoch, key->reveal()) && !l.list_of(epoch)) l.lists.push_back(KeptList{epoch, r.id, r.data});
  }
  return l;
}

SResult<Ledger> load_ledger(vault::Vault& v) {
  auto stored = v.get_local(MEMBERS_ENTRY);
  if (!stored) return fail(ve(stored.error()));
  if (!*stored) {
    auto started = start_ledger(v);
    if (!started) return std::unexpected(started.error());
    // Stored once it holds something: every store writes the vault file.
    const Ledger& l = *started;
    if (!l.roots.empty() || !l.entries.empty() || !l.removed.empty() || !l.lists.empty())
      if (auto ok = store_ledger(v, l); !ok) return std::unexpected(ok.error());
    return started;
  }
  auto j = parse_strict(as_chars((*stored)->reveal()));
  // Damaged: nothing it held counts, which only ever leaves devices out.
  return j ? read_ledger(*j) : Ledger{};
}

struct Derived {
  std::vector<TrustedDevice> in;
  std::vector<std::string> signers;
};
Derived derive(const Ledger& l, const TrustedDevice& self, const std::vector<std::string>& out_keys,
               const std::vector<std::string>& unsigned_by = {}) {
  Derived d;
  d.in.push_back(self);
  d.signers.push_back(self.sign_pk);
  for (const auto& r : l.roots)
    if (!contains(out_keys, r.sign_pk) && std::find(d.in.begin(), d.in.end(), r) == d.in.end()) {
      d.in.push_back(r);
      add_text(d.signers, r.sign_pk);
    }
  reach(l.entries, out_keys, d.in, d.signers, unsigned_by);
  return d;
}

SResult<std::vector<std::string>> pending_keys(const vault::Vault& v, const Ledger& l) {
  auto pending = pending_removals(v);
  if (!pending) return std::unexpected(pending.error());
  std::vector<std::string> out;
  for (const auto& p : *pending)
    if (!contains(l.removed, p.key)) add_text(out, p.key);
  return out;
}

// Keys whose word counts for nothing now: removed, or maybe removed.
SResult<std::vector<std::string>> unheard_keys(const vault::Vault& v, const Ledger& l, const TrustedDevice& self) {
  auto pending = pending_keys(v, l);
  if (!pending) return std::unexpected(pending.error());
  std::vector<std::string> out = l.removed;
  for (auto& k : *pending) add_text(out, std::move(k));
  std::erase(out, self.sign_pk);
  return out;
}

// The check of an approver's entry over the request, both devices' keys and the word; none when a
// key does not decode.
std::optional<sync_proto::Check> code_check(ByteView secret, std::string_view request_id, std::string_view signer,
                                            const TrustedDevice& d, const Json& word) {
  auto by = raw_key(signer), sign = raw_key(d.sign_pk), seal = raw_key(d.seal_pk);
  if (!by || !sign || !seal) return std::nullopt;
  std::string text = word.dump();
  return sync_proto::keyed_check(secret, CODE_LABEL, {as_bytes(request_id), *by, *sign, *seal, as_bytes(text)});
}

SResult<void> add_local_texts(vault::Vault& v, std::string_view name, const std::vector<std::string>& texts) {
  auto kept = local_texts(v, name);
  if (!kept) return std::unexpected(kept.error());
  bool grew = false;
  for (const auto& t : texts) grew = add_text(*kept, t) || grew;
  if (!grew) return {};
  return store_texts(v, name, *kept);
}

// Drops the pending entries `gone` picks; says whether there was one.
SResult<bool> drop_pending(vault::Vault& v, const std::function<bool(const PendingRemoval&)>& gone) {
  auto entries = pending_removals(v);
  if (!entries) return std::unexpected(entries.error());
  const std::size_t had = entries->size();
  std::erase_if(*entries, gone);
  if (entries->size() == had) return false;
  if (auto ok = store_pending(v, *entries); !ok) return std::unexpected(ok.error());
  return true;
}

void take_removed(Ledger& l, const std::vector<std::string>& keys, std::string_view self_key) {
  for (const auto& k : keys)
    if (k != self_key) add_text(l.removed, k);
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

Json signed_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                 std::string_view name) {
  Json out = device_json(d);
  out["epoch"] = epoch;
  out["signer"] = b64_encode(by.sign_pk());
  out["signature"] = b64_encode(by.sign(let_in_message(d, epoch)));
  if (!name.empty()) {
    out["name"] = std::string(name);
    out["name_signature"] = b64_encode(by.sign(name_message(d, epoch, name)));
  }
  return out;
}

SResult<Json> approver_word(vault::Vault& v, const TrustedDevice& self) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  Ledger word = *l;
  word.earlier.clear();
  // A device whose removal may have gone through is no member here; the new device takes it for
  // removed, or the entries that let it in would make it one there.
  auto unheard = unheard_keys(v, *l, self);
  if (!unheard) return std::unexpected(unheard.error());
  for (const auto& k : *unheard) add_text(word.removed, k);
  std::erase_if(word.roots, [&](const TrustedDevice& d) { return contains(*unheard, d.sign_pk); });
  std::erase_if(word.entries, [&](const KeptEntry& e) {
    return contains(*unheard, e.signer) || contains(*unheard, e.device.sign_pk);
  });
  if (std::find(word.roots.begin(), word.roots.end(), self) == word.roots.end()) word.roots.push_back(self);
  return ledger_json(word);
}

Json approver_entry(const TrustedDevice& d, const sync_proto::DeviceKeys& by, std::uint32_t epoch,
                    ByteView pairing_secret, std::string_view request_id, const Json& word, std::string_view name) {
  Json out = signed_entry(d, by, epoch, name);
  out["word"] = word;
  if (auto check = code_check(pairing_secret, request_id, out.at("signer").get<std::string>(), d, word))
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

namespace {

// Looks for the approver's entry for `self` with the kept pairing secret; once found, its word joins
// this device's record. True when there is nothing (more) to look for.
SResult<bool> adopt_word(vault::Vault& v, const TrustedDevice& self) {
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
    const Json* word = json::member(r.data, "word");
    if (!e || !check_text || !word || e->device != self) continue;
    auto check = b64_decode(*check_text);
    auto want = code_check(*secret, *request, e->signer, e->device, *word);
    if (!check || !want || !sync_proto::same_check(*check, *want)) continue;
    wipe(*secret);
    auto l = load_ledger(v);
    if (!l) return std::unexpected(l.error());
    Ledger given = read_ledger(*word);
    std::erase(given.roots, self);
    // Names: what this device kept first, then its own as its approver checked it from the request,
    // then the approver's.
    std::vector<KeptName> names = l->names;
    auto add_name = [&](const TrustedDevice& d, const std::string& name) {
      if (!keepable_name(name) || std::any_of(names.begin(), names.end(), [&](const KeptName& n) { return n.device == d; }))
        return;
      names.push_back(KeptName{d, name});
    };
    add_name(self, signed_name(r.data, *e));
    for (const auto& n : given.names) add_name(n.device, n.name);
    // What its approver read of key changes up to the approval; of later ones this device reads its own.
    std::erase_if(given.lists, [&](const KeptList& k) { return k.epoch > e->epoch || l->list_of(k.epoch); });
    if (l->since > e->epoch) {
      // This device read a key change without its list after the approval: the word speaks of
      // before it, so it counts as what counted then, and again only once that list comes.
      for (auto& d : given.roots)
        if (KeptEntry k{std::move(d), ""}; std::find(l->earlier.begin(), l->earlier.end(), k) == l->earlier.end())
          l->earlier.push_back(std::move(k));
      for (auto& k : given.entries)
        if (std::find(l->earlier.begin(), l->earlier.end(), k) == l->earlier.end()) l->earlier.push_back(std::move(k));
      take_removed(*l, given.removed, self.sign_pk);
      for (auto& k : given.lists)
        if (!l->list_of(k.epoch)) l->lists.push_back(std::move(k));
    } else if (l->roots.empty() && l->entries.empty()) {
      // Nothing vouched for here yet: the word is where this device starts, with what it read itself.
      for (auto& k : l->lists) given.lists.push_back(std::move(k));
      take_removed(given, l->removed, self.sign_pk);
      given.since = std::max(given.since, l->since);
      given.earlier = std::move(l->earlier);
      *l = std::move(given);
    } else {
      for (auto& d : given.roots)
        if (std::find(l->roots.begin(), l->roots.end(), d) == l->roots.end()) l->roots.push_back(std::move(d));
      for (auto& k : given.entries)
        if (!l->has_entry(k)) l->entries.push_back(std::move(k));
      take_removed(*l, given.removed, self.sign_pk);
      for (auto& k : given.lists)
        if (!l->list_of(k.epoch)) l->lists.push_back(std::move(k));
      l->since = std::max(l->since, given.since);
    }
    l->names = std::move(names);
    if (auto ok = store_ledger(v, *l); !ok) return std::unexpected(ok.error());
    return forget();
  }
  wipe(*secret);
  return false;
}

}  // namespace

SResult<bool> adopt_approver(vault::Vault& v, const sync_proto::DeviceKeys& keys, const SyncState& state) {
  return adopt_word(v, trusted_self(state.device_id, keys));
}

SResult<void> take_news(vault::Vault& v, const TrustedDevice& self, std::uint32_t epoch) {
  if (auto found = adopt_word(v, self); !found) return std::unexpected(found.error());
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  const Json before = ledger_json(*l);
  if (epoch > 0) {
    auto key = v.export_key();
    if (!key) return fail(ve(key.error()));
    auto records = v.list(KEY_CHANGE_KIND);
    if (!records) return fail(ve(records.error()));
    const KeptList* kept = l->list_of(epoch);
    for (const auto& r : *records) {
      auto listed = bound_list(r.data, epoch, key->reveal());
      if (!listed) continue;
      take_removed(*l, listed->list.removed, self.sign_pk);
      if (!kept) {
        l->lists.push_back(KeptList{epoch, r.id, r.data});
        kept = l->list_of(epoch);
      } else if (kept->id.empty()) {
        // The list came after the key change was taken for one without: it says who was removed,
        // and only its maker can have written it, so what counted before counts again.
        auto& slot = const_cast<KeptList&>(*kept);
        l->since = json::get_u32(slot.data.is_object() ? slot.data : Json::object(), "since").value_or(0);
        slot = KeptList{epoch, r.id, r.data};
        for (auto& e : l->earlier) {
          if (e.signer.empty()) {
            if (std::find(l->roots.begin(), l->roots.end(), e.device) == l->roots.end()) l->roots.push_back(std::move(e.device));
          } else if (!l->has_entry(e)) {
            l->entries.push_back(std::move(e));
          }
        }
        l->earlier.clear();
      }
    }
    if (!kept) {
      // Read once and none there: what counted before may have been removed by it.
      l->lists.push_back(KeptList{epoch, "", Json{{"since", l->since}}});
      for (auto& e : l->entries) l->earlier.push_back(std::move(e));
      for (auto& d : l->roots) l->earlier.push_back(KeptEntry{std::move(d), ""});
      l->entries.clear();
      l->roots.clear();
      l->since = epoch;
    } else if (!kept->id.empty()) {
      // Gone or altered among the records: written back, so that every device can read it.
      auto there = v.get(kept->id);
      if (!there) return fail(ve(there.error()));
      if (!*there || (*there)->kind != KEY_CHANGE_KIND || (*there)->data != kept->data)
        if (auto put = v.put(kept->id, KEY_CHANGE_KIND, kept->data); !put) return fail(ve(put.error()));
    }
  }
  auto unheard = unheard_keys(v, *l, self);
  if (!unheard) return std::unexpected(unheard.error());
  auto entries = signed_entries(v);
  if (!entries) return std::unexpected(entries.error());
  for (bool grew = true; grew;) {
    grew = false;
    Derived now = derive(*l, self, *unheard);
    for (const auto& e : *entries) {
      if (e.epoch < l->since || !contains(now.signers, e.signer) || contains(*unheard, e.signer) ||
          contains(*unheard, e.device.sign_pk))
        continue;
      KeptEntry k{e.device, e.signer};
      if (l->has_entry(k)) continue;
      // A member's keys under another id would make every removal of that member look like the
      // removal of another device too.
      if (std::any_of(now.in.begin(), now.in.end(), [&](const TrustedDevice& m) {
            return m.sign_pk == e.device.sign_pk && m.device_id != e.device.device_id;
          }))
        continue;
      l->entries.push_back(std::move(k));
      grew = true;
    }
  }
  if (ledger_json(*l) == before) return {};
  return store_ledger(v, *l);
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

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, std::string_view name) {
  auto id = load_identity(v);
  if (!id) return std::unexpected(id.error());
  if (!*id) return fail(SyncError::message("sync is not set up on this device"));
  return trust_device(v, d, (*id)->keys, (*id)->state.epoch, std::nullopt, name);
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d, const sync_proto::DeviceKeys& by,
                           std::uint32_t epoch, const std::optional<Json>& entry, std::string_view name) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  if (contains(l->removed, d.sign_pk)) return fail(SyncError::message(std::string(REMOVED_DEVICE)));
  KeptEntry k{d, b64_encode(by.sign_pk())};
  const bool had = l->has_entry(k);
  if (!had) l->entries.push_back(k);
  const bool named = l->add_name(d, name);
  if (!had || named)
    if (auto ok = store_ledger(v, *l); !ok) return ok;
  if (had && !entry) return {};
  // The name stays here: another device did not check it (at a confirmation it is only what the list
  // showed), so it goes in no entry.
  return add_entry(v, entry ? *entry : signed_entry(d, by, epoch));
}

SResult<void> note_name(vault::Vault& v, const TrustedDevice& d, std::string_view name) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  if (!l->add_name(d, name)) return {};
  return store_ledger(v, *l);
}

SResult<MadeKeyChange> make_key_change(const KeyChangeList& list, const sync_proto::DeviceKeys& by) {
  const std::string signer = b64_encode(by.sign_pk());
  Bytes message = key_change_message(KEY_CHANGE_LABEL, list, signer);
  auto seed = sync_proto::rand_secret(SEED_BYTES);
  if (!seed) return fail(proto_message(seed.error()));
  auto id = sync_proto::random_id();
  if (!id) return fail(proto_message(id.error()));
  auto key = sync_proto::keyed_check(seed->reveal(), KEY_CHANGE_LABEL, {message});
  Json devices = Json::array();
  for (const auto& d : list.devices) devices.push_back(device_json(d));
  Json data{{"epoch", list.epoch},
            {"devices", std::move(devices)},
            {"removed", list.removed},
            {"signer", signer},
            {"signature", b64_encode(by.sign(message))},
            {"seed", b64_encode(seed->reveal())}};
  MadeKeyChange out{std::move(*id), std::move(data), Secret(ByteView(key.data(), key.size()))};
  std::fill(key.begin(), key.end(), 0);
  return out;
}

std::optional<Secret> committed_key(const Json& data, std::uint32_t epoch) {
  Bytes message, seed;
  if (!read_list(data, epoch, KEY_CHANGE_LABEL, "seed", message, seed) || seed.size() != SEED_BYTES) return std::nullopt;
  auto key = sync_proto::keyed_check(seed, KEY_CHANGE_LABEL, {message});
  wipe(seed);
  return Secret(ByteView(key.data(), key.size()));
}

SResult<void> note_key_change(vault::Vault& v, std::uint32_t epoch, const std::string& record_id, const Json& data) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  if (!l->list_of(epoch)) l->lists.push_back(KeptList{epoch, record_id, data});
  if (const Json* removed = json::member(data, "removed"); removed && removed->is_array())
    for (const Json& k : *removed)
      if (k.is_string()) add_text(l->removed, k.get<std::string>());
  return store_ledger(v, *l);
}

SResult<void> note_removed(vault::Vault& v, const std::vector<std::string>& sign_pks) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  bool grew = false;
  for (const auto& k : sign_pks) grew = add_text(l->removed, k) || grew;
  if (!grew) return {};
  return store_ledger(v, *l);
}

SResult<void> note_recovery_made(vault::Vault& v, const std::string& sign_pk, std::uint32_t epoch) {
  return add_local_texts(v, RECOVERY_MADE_ENTRY, {sign_pk + '\t' + std::to_string(epoch)});
}

SResult<bool> recovery_made_here(const vault::Vault& v, const std::string& sign_pk, std::uint32_t epoch) {
  auto made = local_texts(v, RECOVERY_MADE_ENTRY);
  if (!made) return std::unexpected(made.error());
  return contains(*made, sign_pk + '\t' + std::to_string(epoch));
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
                         const std::vector<std::string>& distrusted, const std::vector<std::string>& unsigned_by) {
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  if (epoch > 0 && !l->list_of(epoch)) return fail(SyncError::message(std::string(NO_KEY_CHANGE_LIST)));
  Members out;
  out.removed = l->removed;
  auto pending = pending_keys(v, *l);
  if (!pending) return std::unexpected(pending.error());
  out.pending = std::move(*pending);
  auto unheard = unheard_keys(v, *l, self);
  if (!unheard) return std::unexpected(unheard.error());
  for (const auto& k : distrusted)
    if (k != self.sign_pk) add_text(*unheard, k);
  out.in = derive(*l, self, *unheard, unsigned_by).in;
  for (const auto& n : l->names) out.names.emplace_back(n.device, n.name);
  return out;
}

SResult<bool> key_change_read(vault::Vault& v, std::uint32_t epoch) {
  if (epoch == 0) return true;
  auto l = load_ledger(v);
  if (!l) return std::unexpected(l.error());
  return l->list_of(epoch) != nullptr;
}

SResult<void> note_pending(vault::Vault& v, const std::vector<std::pair<std::string, std::string>>& ids_keys) {
  auto kept = pending_removals(v);
  if (!kept) return std::unexpected(kept.error());
  bool grew = false;
  for (const auto& [id, k] : ids_keys)
    if (PendingRemoval p{id, k}; std::find(kept->begin(), kept->end(), p) == kept->end()) {
      kept->push_back(std::move(p));
      grew = true;
    }
  if (!grew) return {};
  return store_pending(v, *kept);
}

SResult<void> settle_pending(vault::Vault& v, const std::vector<std::string>& sign_pks, bool done) {
  if (done)
    if (auto ok = note_removed(v, sign_pks); !ok) return ok;
  auto dropped = drop_pending(v, [&](const PendingRemoval& p) { return contains(sign_pks, p.key); });
  if (!dropped) return std::unexpected(dropped.error());
  return {};
}

SResult<bool> keep_pending(vault::Vault& v, std::string_view device_id) {
  return drop_pending(v, [&](const PendingRemoval& p) { return !p.id.empty() && p.id == device_id; });
}

bool bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string shown_name(std::string_view name) {
  constexpr std::size_t SHOWN_NAME_CHARS = 64;
  return std::string(unicode::trim(shown_words(name, SHOWN_NAME_CHARS)));
}

std::string quoted_name(std::string_view name) { return quoted_words(shown_name(name), Marks::Curly); }

std::string device_code(const TrustedDevice& d) {
  auto sum = sync_proto::keyed_check(as_bytes(DEVICE_CODE_LABEL), DEVICE_CODE_LABEL,
                                     {as_bytes(d.device_id), as_bytes(d.sign_pk), as_bytes(d.seal_pk)});
  return sync_proto::format_pairing_secret(ByteView(sum.data(), sync_proto::PAIRING_SECRET_BYTES));
}

}  // namespace zd::sync_client
