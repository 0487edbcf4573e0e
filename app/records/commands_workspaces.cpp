// Layouts, the last layout of this device, macros and synced preferences as the interface reaches them.
#include "app/core/commands_app.h"
#include "app/records/commands_records.h"
#include "app/records/settings.h"
#include "app/records/workspaces.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace zd::commands {
namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

template <class J>
Result list_answer(std::expected<std::vector<J>, std::string> items) {
  if (!items) return refuse(items.error());
  OJson out = OJson::array();
  for (auto& item : *items) out.push_back(OJson(std::move(item)));
  return out;
}

}  // namespace

std::expected<bool, std::string> holds_kind(const vault::Vault& v, const std::string& id, std::string_view kind,
                                            std::string_view other_kind) {
  auto old = v.get(id);
  if (!old) return std::unexpected(s(old.error()));
  if (!*old) return false;
  if ((*old)->kind != kind) return std::unexpected(std::string(other_kind));
  return true;
}

Result delete_of_kind(AppState& st, const std::string& id, std::string_view kind, std::string_view other_kind) {
  auto r = with_vault(st, [&](vault::Vault& v) -> std::expected<void, std::string> {
    auto held = holds_kind(v, id, kind, other_kind);
    if (!held) return std::unexpected(held.error());
    if (!*held) return {};
    auto gone = v.delete_record(id);
    if (!gone) return std::unexpected(s(gone.error()));
    return {};
  });
  st.sync_notify.notify_one();
  if (!r) return refuse(r.error());
  return nullptr;
}

Result layout_save(Ctx& ctx, const Args& a) {
  AppState& st = *ctx.state;
  std::string given = a.text("name");
  std::string name(unicode::trim(given));
  if (name.empty()) return refuse("a layout needs a name");
  const Json& layout = a.value("layout");
  if (auto ok = workspaces::check_layout(layout); !ok) return refuse(ok.error());

  std::string id = a.opt_text("id").value_or("");
  if (id.empty()) {
    auto existing = with_vault(st, [](vault::Vault& v) { return v.list(workspaces::LAYOUT_KIND); });
    if (!existing) return refuse(existing.error());
    auto same = workspaces::layout_named(*existing, name);
    id = same ? *same : new_id();
  }
  Json value{{"name", name}, {"layout", layout}};
  auto put = with_vault(st, [&](vault::Vault& v) -> std::expected<std::uint64_t, std::string> {
    if (auto held = holds_kind(v, id, workspaces::LAYOUT_KIND, NOT_A_LAYOUT); !held)
      return std::unexpected(held.error());
    auto r = v.put(id, workspaces::LAYOUT_KIND, value);
    if (!r) return std::unexpected(s(r.error()));
    return *r;
  });
  if (!put) return refuse(put.error());
  st.sync_notify.notify_one();
  return id;
}

Result layout_list(Ctx& ctx, const Args&) {
  return list_answer(with_vault(*ctx.state, [](vault::Vault& v) { return workspaces::list_layouts(v); }));
}

Result layout_delete(Ctx& ctx, const Args& a) {
  return delete_of_kind(*ctx.state, a.text("id"), workspaces::LAYOUT_KIND, NOT_A_LAYOUT);
}

Result layout_last_set(Ctx& ctx, const Args& a) {
  const Json& layout = a.value("layout");
  if (auto ok = workspaces::check_layout(layout); !ok) return refuse(ok.error());
  auto text = workspaces::compact(layout);
  if (!text) return refuse(text.error());
  auto put = with_vault(*ctx.state, [&](vault::Vault& v) {
    return v.put_local(std::string(workspaces::LAST_LAYOUT_ENTRY), as_bytes(*text));
  });
  if (!put) return refuse(put.error());
  return nullptr;
}

Result layout_last_get(Ctx& ctx, const Args&) {
  auto last = with_vault(*ctx.state, [](vault::Vault& v) { return workspaces::last_layout(v); });
  if (!last) return refuse(last.error());
  return std::move(*last);
}

Result macro_save(Ctx& ctx, const Args& a) {
  auto in = MacroRec::from_json(a.value("macro"));
  if (!in) return refuse(a.invalid("macro", in.error()));
  MacroRec m = std::move(*in);
  if (unicode::is_blank(m.name) || unicode::is_blank(m.steps))
    return refuse("a macro needs a name and at least one command");
  if (m.id.empty()) m.id = new_id();
  AppState& st = *ctx.state;
  auto put = with_vault(st, [&](vault::Vault& v) -> std::expected<std::uint64_t, std::string> {
    if (auto held = holds_kind(v, m.id, workspaces::MACRO_KIND, NOT_A_MACRO); !held)
      return std::unexpected(held.error());
    auto r = v.put(m.id, workspaces::MACRO_KIND, m.to_json());
    if (!r) return std::unexpected(s(r.error()));
    return *r;
  });
  if (!put) return refuse(put.error());
  st.sync_notify.notify_one();
  return m.id;
}

Result macro_list(Ctx& ctx, const Args&) {
  return list_answer(with_vault(*ctx.state, [](vault::Vault& v) { return workspaces::list_macros(v); }));
}

Result macro_delete(Ctx& ctx, const Args& a) {
  return delete_of_kind(*ctx.state, a.text("id"), workspaces::MACRO_KIND, NOT_A_MACRO);
}

Result settings_put(Ctx& ctx, const Args& a) {
  const Json& value = a.value("settings");
  if (auto ok = settings::check(value); !ok) return refuse(ok.error());
  AppState& st = *ctx.state;
  auto wrote = with_vault(st, [&](vault::Vault& v) { return settings::put(v, value); });
  if (!wrote) return refuse(wrote.error());
  if (*wrote) st.sync_notify.notify_one();
  return *wrote;
}

Result settings_get(Ctx& ctx, const Args&) {
  auto cur = with_vault(*ctx.state, [](vault::Vault& v) { return settings::current(v); });
  if (!cur) return refuse(cur.error());
  if (!*cur) return nullptr;
  return std::move((*cur)->second);
}

}  // namespace zd::commands
