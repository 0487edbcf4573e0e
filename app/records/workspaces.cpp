#include "app/records/workspaces.h"

#include <functional>

#include "app/records/record_json.h"
#include "vault/vault.h"

namespace zd {

std::expected<MacroRec, std::string> MacroRec::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a macro object"));
  MacroRec m;
  records::FieldReader f(v);
  f.text("id", m.id)
      .text("name", m.name, records::Need::Required)
      .text("steps", m.steps, records::Need::Required)
      .u32("delay_ms", m.delay_ms);
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

Json MacroRec::to_json() const {
  return Json{{"id", id}, {"name", name}, {"steps", steps}, {"delay_ms", delay_ms}};
}

namespace workspaces {

OJson ordered_as(const Json& value, std::span<const std::string_view> first) {
  if (!value.is_object()) return OJson(value);
  OJson out = OJson::object();
  for (auto key : first)
    if (const Json* m = json::member(value, key)) out[std::string(key)] = *m;
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

}  // namespace workspaces

namespace workspaces {

std::expected<std::string, std::string> compact(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> check_layout(const Json& value) {
  auto text = compact(value);
  if (!text) return std::unexpected(text.error());
  if (text->size() > LAYOUT_MAX_BYTES) return std::unexpected(std::string("layout is too large"));
  const Json* groups = value.is_object() ? json::member(value, "groups") : nullptr;
  if (!groups || !groups->is_array()) return std::unexpected(std::string("not a layout"));
  return {};
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string> layout_named(const std::vector<vault::Record>& records, std::string_view name) {
  for (const auto& r : records) {
    const Json* n = r.data.is_object() ? json::member(r.data, "name") : nullptr;
    if (n && n->is_string() && same_ascii_name(n->get_ref<const std::string&>(), name)) return r.id;
  }
  return std::nullopt;
}

vault::VResult<std::vector<Json>> list_layouts(const vault::Vault& v) {
  auto records = v.list(LAYOUT_KIND);
  if (!records) return std::unexpected(records.error());
  std::vector<Json> out;
  for (const auto& r : *records) {
    auto field = [&](std::string_view key) {
      const Json* m = r.data.is_object() ? json::member(r.data, key) : nullptr;
      return m ? *m : Json(nullptr);
    };
    out.push_back(Json{{"id", r.id}, {"name", field("name")}, {"layout", field("layout")}});
  }
  records::by_name(out);
  return out;
}

vault::VResult<std::vector<OJson>> list_macros(const vault::Vault& v) {
  auto records = v.list(MACRO_KIND);
  if (!records) return std::unexpected(records.error());
  std::vector<Json> out;
  for (const auto& r : *records) {
    // Values written elsewhere that are not objects cannot carry an id; they are left out.
    if (!r.data.is_object()) continue;
    Json m = r.data;
    m["id"] = r.id;
    out.push_back(std::move(m));
  }
  records::by_name(out);
  std::vector<OJson> listed;
  for (const Json& m : out) listed.push_back(ordered_as(m, MACRO_KEYS));
  return listed;
}

vault::VResult<Json> last_layout(const vault::Vault& v) {
  auto bytes = v.get_local(LAST_LAYOUT_ENTRY);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return Json(nullptr);
  auto parsed = parse_strict((*bytes)->reveal_text());
  return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace workspaces
}  // namespace zd
