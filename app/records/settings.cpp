#include "app/records/settings.h"

#include <limits>

#include "app/core/commands_app.h"
#include "app/records/record_json.h"
#include "app/records/workspaces.h"
#include "vault/vault.h"

namespace zd::settings {

std::uint64_t updated_of(const Json& value) {
  const Json* u = value.is_object() ? json::member(value, "updated") : nullptr;
  if (!u) return 0;
  return json::as_unsigned(*u, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

vault::VResult<std::optional<std::pair<std::string, Json>>> current(const vault::Vault& v) {
  auto records = v.list(SETTINGS_KIND);
  if (!records) return std::unexpected(records.error());
  const vault::Record* best = nullptr;
  // The list comes in id order, so keeping the first of equal numbers keeps the smallest id.
  for (const auto& r : *records)
    if (!best || updated_of(r.data) > updated_of(best->data)) best = &r;
  if (!best) return std::nullopt;
  return std::make_pair(best->id, best->data);
}

std::expected<void, std::string> check(const Json& value) {
  const Json* prefs = value.is_object() ? json::member(value, "prefs") : nullptr;
  if (updated_of(value) == 0 || !prefs || !prefs->is_object())
    return std::unexpected(std::string("not a settings record"));
  auto text = workspaces::compact(value);
  if (!text) return std::unexpected(text.error());
  if (text->size() > SETTINGS_MAX_BYTES) return std::unexpected(std::string("the settings are too large"));
  return {};
}

vault::VResult<bool> put(vault::Vault& v, const Json& value) {
  auto cur = current(v);
  if (!cur) return std::unexpected(cur.error());
  std::string target;
  if (*cur) {
    const auto& [id, stored] = **cur;
    if (updated_of(stored) > updated_of(value)) return false;
    if (records::strict_equal(stored, value)) return false;
    target = id;
  } else {
    target = commands::new_id();
  }
  if (auto w = v.put(target, SETTINGS_KIND, value); !w) return std::unexpected(w.error());
  auto all = v.list(SETTINGS_KIND);
  if (!all) return std::unexpected(all.error());
  for (const auto& r : *all)
    if (r.id != target)
      if (auto d = v.delete_record(r.id); !d) return std::unexpected(d.error());
  return true;
}

}  // namespace zd::settings
