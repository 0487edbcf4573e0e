// Saved connections and groups as the interface reaches them.
#include "app/core/commands_app.h"
#include "app/records/commands_records.h"
#include "app/records/groups.h"
#include "app/records/sessions.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace zd::commands {
namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

void wake_sync(AppState& st) { st.sync_notify.notify_one(); }

}  // namespace

Result session_save(Ctx& ctx, const Args& a) {
  auto in = SessionRec::from_json(a.value("session"));
  if (!in) return refuse(a.invalid("session", in.error()));
  AppState& st = *ctx.state;
  SessionRec rec = std::move(*in);

  // An id that names nothing readable is saved as a new connection under that id; one that names
  // another kind of record is refused before anything is written.
  std::optional<SessionRec> stored;
  if (rec.id.empty()) {
    rec.id = new_id();
  } else {
    auto held = with_vault(st, [&](vault::Vault& v) { return holds_kind(v, rec.id, SESSION_KIND, NOT_A_SESSION); });
    if (!held) return refuse(held.error());
    if (auto s = load_session(st, rec.id)) stored = std::move(*s);
  }

  if (rec.group.empty() && !unicode::is_blank(rec.folder)) {
    std::string folder(unicode::trim(rec.folder));
    if (!groups::name_ok(folder)) return refuse("the folder name is too long (or has a line break)");
    auto id = with_vault(st, [&](vault::Vault& v) { return groups::ensure_group(v, folder); });
    if (!id) return refuse(id.error());
    rec.group = *id;
  }
  std::optional<GroupRec> group;
  if (!rec.group.empty()) {
    auto all = with_vault(st, [](vault::Vault& v) { return groups::load_groups(v); });
    if (!all) return refuse(all.error());
    auto it = all->find(rec.group);
    if (it == all->end()) return refuse("that group no longer exists: choose another one");
    group = std::move(it->second);
  }

  auto prepared = prepare_session(std::move(rec), stored ? &*stored : nullptr, group ? &*group : nullptr);
  if (!prepared) return refuse(prepared.error());
  if (is_desktop(prepared->kind) && !prepared->jump.empty()) {
    auto via = load_session(st, prepared->jump.front());
    if (!via || via->kind != "ssh") return refuse("the connection to go through must be a saved SSH connection");
  }
  auto put = with_vault(st, [&](vault::Vault& v) { return put_session(v, *prepared); });
  if (!put) return refuse(put.error());
  wake_sync(st);
  return prepared->id;
}

Result session_list(Ctx& ctx, const Args&) {
  AppState& st = *ctx.state;
  struct Listing {
    std::size_t changed = 0;
    std::vector<vault::Record> records;
    UsageMap usage;
  };
  auto listing = with_vault(st, [](vault::Vault& v) -> vault::VResult<Listing> {
    Listing l;
    auto changed = groups::refresh_members(v);
    if (!changed) return std::unexpected(changed.error());
    l.changed = *changed;
    auto records = v.list(SESSION_KIND);
    if (!records) return std::unexpected(records.error());
    l.records = std::move(*records);
    l.usage = session_usage(v);
    return l;
  });
  if (!listing) return refuse(listing.error());
  if (listing->changed > 0) wake_sync(st);

  std::vector<Json> items;
  for (const auto& r : listing->records) {
    auto rec = SessionRec::from_json(r.data);
    if (!rec) continue;
    rec->id = r.id;
    items.push_back(session_view(*rec, listing->usage));
  }
  by_folder_name(items);
  return Json(std::move(items));
}

Result session_delete(Ctx& ctx, const Args& a) {
  AppState& st = *ctx.state;
  return delete_of_kind(st, a.text("id"), SESSION_KIND, NOT_A_SESSION);
}

Result session_set_favorite(Ctx& ctx, const Args& a) {
  AppState& st = *ctx.state;
  auto rec = load_session(st, a.text("id"));
  if (!rec) return refuse(rec.error());
  rec->fav = a.boolean("fav");
  auto put = with_vault(st, [&](vault::Vault& v) { return put_session(v, *rec); });
  if (!put) return refuse(put.error());
  wake_sync(st);
  return nullptr;
}

Result group_save(Ctx& ctx, const Args& a) {
  auto in = GroupRec::from_json(a.value("group"));
  if (!in) return refuse(a.invalid("group", in.error()));
  AppState& st = *ctx.state;
  GroupRec group = std::move(*in);
  bool update = !group.id.empty();
  if (!update) group.id = new_id();

  using Loaded = std::pair<std::map<std::string, GroupRec>, std::vector<vault::Record>>;
  auto loaded = with_vault(st, [](vault::Vault& v) -> vault::VResult<Loaded> {
    auto all = groups::load_groups(v);
    if (!all) return std::unexpected(all.error());
    auto sessions = v.list(SESSION_KIND);
    if (!sessions) return std::unexpected(sessions.error());
    return Loaded{std::move(*all), std::move(*sessions)};
  });
  if (!loaded) return refuse(loaded.error());
  const auto& [all, sessions] = *loaded;
  const GroupRec* stored = nullptr;
  if (update) {
    auto it = all.find(group.id);
    if (it == all.end()) return refuse("that group no longer exists");
    stored = &it->second;
  }
  auto prepared = groups::prepare(std::move(group), stored, all, sessions);
  if (!prepared) return refuse(prepared.error());

  auto saved = with_vault(st, [&](vault::Vault& v) -> vault::VResult<void> {
    if (auto put = groups::store_group(v, *prepared); !put) return put;
    auto refreshed = groups::refresh_members(v);
    if (!refreshed) return std::unexpected(refreshed.error());
    return {};
  });
  if (!saved) return refuse(saved.error());
  wake_sync(st);
  return prepared->id;
}

Result group_list(Ctx& ctx, const Args&) {
  AppState& st = *ctx.state;
  using Listing = std::pair<std::size_t, std::map<std::string, GroupRec>>;
  auto listing = with_vault(st, [](vault::Vault& v) -> vault::VResult<Listing> {
    auto changed = groups::refresh_members(v);
    if (!changed) return std::unexpected(changed.error());
    auto all = groups::load_groups(v);
    if (!all) return std::unexpected(all.error());
    return Listing{*changed, std::move(*all)};
  });
  if (!listing) return refuse(listing.error());
  if (listing->first > 0) wake_sync(st);
  std::vector<Json> items;
  for (const auto& [id, g] : listing->second) items.push_back(groups::group_ui(g));
  records::by_name(items);
  return Json(std::move(items));
}

Result group_ensure(Ctx& ctx, const Args& a) {
  AppState& st = *ctx.state;
  std::string given = a.text("name");
  std::string name(unicode::trim(given));
  if (!groups::name_ok(name)) return refuse("a group needs a name");
  auto id = with_vault(st, [&](vault::Vault& v) -> vault::VResult<std::string> {
    auto found = groups::ensure_group(v, name);
    if (!found) return found;
    if (auto adopted = groups::adopt_orphans(v, *found); !adopted) return std::unexpected(adopted.error());
    return found;
  });
  if (!id) return refuse(id.error());
  wake_sync(st);
  return *id;
}

Result group_delete(Ctx& ctx, const Args& a) {
  AppState& st = *ctx.state;
  std::string id = a.text("id");
  auto r = with_vault(st, [&](vault::Vault& v) { return groups::delete_group(v, id); });
  if (!r) return refuse(r.error());
  wake_sync(st);
  return nullptr;
}

}  // namespace zd::commands
