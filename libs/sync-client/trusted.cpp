#include "sync-client/trusted.h"

#include <algorithm>

#include "base/base64.h"
#include "sync-proto/bytes.h"
#include "vault/vault.h"

namespace zd::sync_client {

namespace {

std::optional<TrustedDevice> read_entry(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  auto id = json::get_string(data, "device_id");
  auto sign = json::get_string(data, "sign_pk");
  auto seal = json::get_string(data, "seal_pk");
  if (!id || !sign || !seal || id->empty()) return std::nullopt;
  return TrustedDevice{*id, *sign, *seal};
}

Json learned_json(const std::vector<LearnedDevice>& learned) {
  Json out = Json::array();
  for (const auto& l : learned)
    out.push_back(Json{{"device_id", l.device.device_id}, {"sign_pk", l.device.sign_pk}, {"seal_pk", l.device.seal_pk},
                       {"own", l.own}, {"at_start", l.at_start}});
  return out;
}

}  // namespace

std::optional<TrustedDevice> let_in_entry(const vault::Record& r) {
  if (r.kind != TRUSTED_KIND) return std::nullopt;
  return read_entry(r.data);
}

SResult<std::vector<LearnedDevice>> learned_devices(const vault::Vault& v) {
  auto stored = v.get_local(LEARNED_ENTRY);
  if (!stored && stored.error() == vault::VaultErrc::Locked) return fail(ve(stored.error()));
  std::vector<LearnedDevice> out;
  if (stored && !*stored) {
    // Damaged records vouch for nobody; the rest still count.
    if (auto all = v.list(TRUSTED_KIND)) {
      for (const auto& r : *all)
        if (auto d = read_entry(r.data)) learn(out, *d, false);
    } else {
      for (const auto& s : v.sealed_records())
        if (auto r = v.get(s.id); r && *r)
          if (auto d = let_in_entry(**r)) learn(out, *d, false);
    }
    for (auto& l : out) l.at_start = true;
    return out;
  }
  // A damaged list trusts nothing it held: removals then trust only what this device writes anew.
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

bool learn(std::vector<LearnedDevice>& learned, const TrustedDevice& d, bool own) {
  for (auto& l : learned)
    if (l.device == d) {
      if (!own || l.own) return false;
      l.own = true;
      return true;
    }
  learned.push_back(LearnedDevice{d, own, false});
  return true;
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

SResult<std::vector<TrustedDevice>> trusted_devices(const vault::Vault& v) {
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  std::vector<TrustedDevice> out;
  for (const auto& r : *records)
    if (auto d = read_entry(r.data)) out.push_back(std::move(*d));
  return out;
}

bool vouched(const std::vector<TrustedDevice>& trusted, const DeviceInfo& d) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedDevice& t) {
    return t.device_id == d.id && t.sign_pk == d.sign_pk && t.seal_pk == d.seal_pk;
  });
}

SResult<void> trust_device(vault::Vault& v, const TrustedDevice& d) {
  auto learned = learned_devices(v);
  if (!learned) return std::unexpected(learned.error());
  if (learn(*learned, d, true))
    if (auto ok = store_learned(v, *learned); !ok) return ok;
  auto known = trusted_devices(v);
  if (!known) return std::unexpected(known.error());
  if (std::find(known->begin(), known->end(), d) != known->end()) return {};
  // A fresh id per entry: two devices that write an entry at once never conflict.
  auto id = sync_proto::random_id();
  if (!id) return fail(proto_message(id.error()));
  Json data{{"device_id", d.device_id}, {"sign_pk", d.sign_pk}, {"seal_pk", d.seal_pk}};
  if (auto put = v.put(*id, TRUSTED_KIND, data); !put) return fail(ve(put.error()));
  return {};
}

SResult<void> forget_trusted(vault::Vault& v, std::string_view device_id) {
  auto learned = learned_devices(v);
  if (!learned) return std::unexpected(learned.error());
  std::erase_if(*learned, [&](const LearnedDevice& l) { return l.device.device_id == device_id; });
  if (auto ok = store_learned(v, *learned); !ok) return ok;
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) {
    auto d = read_entry(r.data);
    if (!d || d->device_id != device_id) continue;
    if (auto del = v.delete_record(r.id); !del) return fail(ve(del.error()));
  }
  return {};
}

SResult<void> keep_only(vault::Vault& v, const std::vector<TrustedDevice>& kept) {
  auto is_kept = [&](const TrustedDevice& d) { return std::find(kept.begin(), kept.end(), d) != kept.end(); };
  auto learned = learned_devices(v);
  if (!learned) return std::unexpected(learned.error());
  std::erase_if(*learned, [&](const LearnedDevice& l) { return !is_kept(l.device); });
  if (auto ok = store_learned(v, *learned); !ok) return ok;
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) {
    auto d = read_entry(r.data);
    if (d && is_kept(*d)) continue;
    if (auto del = v.delete_record(r.id); !del) return fail(ve(del.error()));
  }
  return {};
}

}  // namespace zd::sync_client
