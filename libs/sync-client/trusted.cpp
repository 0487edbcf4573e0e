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

}  // namespace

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
  auto records = v.list(TRUSTED_KIND);
  if (!records) return fail(ve(records.error()));
  for (const auto& r : *records) {
    auto d = read_entry(r.data);
    if (!d || d->device_id != device_id) continue;
    if (auto del = v.delete_record(r.id); !del) return fail(ve(del.error()));
  }
  return {};
}

}  // namespace zd::sync_client
