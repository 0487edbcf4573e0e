#include "app/records/groups.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "app/core/commands_app.h"
#include "app/records/sessions.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace zd {

std::expected<GroupRec, std::string> GroupRec::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a group object"));
  GroupRec g;
  records::FieldReader f(v);
  f.text("id", g.id)
      .text("name", g.name, records::Need::Required)
      .text("host", g.host)
      .u16("port", g.port)
      .text("user", g.user)
      .texts("jump", g.jump)
      .custom("auth",
              [&](const Json& a) -> std::optional<std::string> {
                if (a.is_null()) return std::nullopt;
                auto m = records::read_auth(a);
                if (!m) return m.error();
                g.auth = std::move(*m);
                g.auth_extra = records::unknown_members(a, records::AUTH_KEYS);
                return std::nullopt;
              })
      .boolean("follow", g.follow)
      .text("color", g.color)
      .u64("created", g.created);
  if (f.error()) return std::unexpected(*f.error());
  g.extra = f.unknown();
  return g;
}

Json GroupRec::to_json() const {
  Json j = Json::object();
  records::put_extra(j, extra);
  j["id"] = id;
  j["name"] = name;
  j["host"] = host;
  j["port"] = port;
  j["user"] = user;
  j["jump"] = jump;
  if (auth) j["auth"] = records::auth_json(*auth, auth_extra);
  j["follow"] = follow;
  j["color"] = color;
  j["created"] = created;
  return j;
}

namespace groups {
namespace {

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The inheritable keys in the order a tidied inherit list keeps them.
constexpr std::array<std::string_view, 6> INHERITABLE = {"host", "port", "user", "jump", "auth", "follow"};

// Whether the group has a value for `key` that a member of `kind` takes.
bool applies(std::string_view key, const GroupRec& g, std::string_view kind) {
  if (key == "host") return !g.host.empty() && kind != "serial";
  if (key == "port") return g.port != 0 && !one_of(kind, {"vnc", "rdp", "serial"});
  if (key == "user") return !g.user.empty() && one_of(kind, {"ssh", "mosh", "ftp"});
  if (key == "jump") return !g.jump.empty() && one_of(kind, {"ssh", "mosh"});
  if (key == "auth") return g.auth.has_value() && one_of(kind, {"ssh", "mosh"});
  if (key == "follow") return kind == "ssh";
  return false;
}

template <class T>
bool assign(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// Copies the group's value of one applying key into the member.
bool copy_key(std::string_view key, SessionRec& rec, const GroupRec& g) {
  if (key == "host") return assign(rec.host, g.host);
  if (key == "port") return assign(rec.port, g.port);
  if (key == "user") return assign(rec.user, g.user);
  if (key == "jump") {
    // A member never goes through itself: the list stops before its own id.
    auto end = std::find(g.jump.begin(), g.jump.end(), rec.id);
    return assign(rec.jump, std::vector<std::string>(g.jump.begin(), end));
  }
  if (key == "auth") {
    if (records::same_auth(rec.auth, rec.auth_extra, *g.auth, g.auth_extra)) return false;
    rec.auth = *g.auth;
    rec.auth_extra = g.auth_extra;
    return true;
  }
  return assign(rec.follow, g.follow);
}

// Path components, ignoring repeated separators and "." after the first component.
std::vector<std::string> path_parts(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& c : std::filesystem::path(p)) {
    std::string s = c.string();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return path_parts(a) == path_parts(b); }

// A record of kind "session" whose value names kind "ssh" or has no text "kind".
bool is_ssh_record(const vault::Record& r) {
  const Json* k = r.data.is_object() ? json::member(r.data, "kind") : nullptr;
  return !k || !k->is_string() || k->get_ref<const std::string&>() == "ssh";
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

bool name_ok(std::string_view trimmed) {
  return !trimmed.empty() && trimmed.size() <= NAME_MAX_BYTES && !records::has_control(trimmed);
}

vault::VResult<std::map<std::string, GroupRec>> load_groups(const vault::Vault& v) {
  auto records = v.list(GROUP_KIND);
  if (!records) return std::unexpected(records.error());
  std::map<std::string, GroupRec> out;
  for (const auto& r : *records) {
    auto g = GroupRec::from_json(r.data);
    if (!g) continue;
    g->id = r.id;
    out.emplace(r.id, std::move(*g));
  }
  return out;
}

bool copy_defaults(SessionRec& rec, const GroupRec& group) {
  bool changed = assign(rec.folder, group.name);
  std::vector<std::string> inherit;
  for (auto key : INHERITABLE) {
    bool wanted = std::find(rec.inherit.begin(), rec.inherit.end(), key) != rec.inherit.end();
    if (!wanted || !applies(key, group, rec.kind)) continue;
    inherit.emplace_back(key);
    changed |= copy_key(key, rec, group);
  }
  changed |= assign(rec.inherit, inherit);
  return changed;
}

vault::VResult<std::size_t> refresh_members(vault::Vault& v) {
  auto groups = load_groups(v);
  if (!groups) return std::unexpected(groups.error());
  if (groups->empty()) return 0;
  auto records = v.list(commands::SESSION_KIND);
  if (!records) return std::unexpected(records.error());
  std::size_t count = 0;
  for (const auto& r : *records) {
    auto rec = SessionRec::from_json(r.data);
    if (!rec) continue;
    auto g = groups->find(rec->group);
    if (g == groups->end()) continue;
    rec->id = r.id;
    std::string host = rec->host, user = rec->user;
    std::uint16_t port = rec->port;
    if (!copy_defaults(*rec, g->second)) continue;
    if (rec->host != host || rec->port != port || rec->user != user) {
      // A password belongs to the endpoint it was typed for; key passphrases belong to the key.
      if (rec->auth.as_password()) rec->auth = records::AuthMethod::password("");
      rec->info.reset();
    }
    if (auto put = commands::put_session(v, *rec); !put) return std::unexpected(put.error());
    ++count;
  }
  return count;
}

vault::VResult<std::string> ensure_group(vault::Vault& v, std::string_view name) {
  std::string trimmed(unicode::trim(name));
  auto groups = load_groups(v);
  if (!groups) return std::unexpected(groups.error());
  std::string key = records::sort_key(trimmed);
  for (const auto& [id, g] : *groups)
    if (records::sort_key(g.name) == key) return id;
  GroupRec g;
  g.id = commands::new_id();
  g.name = trimmed;
  g.created = commands::now_secs();
  if (auto put = store_group(v, g); !put) return std::unexpected(put.error());
  return g.id;
}

vault::VResult<void> store_group(vault::Vault& v, const GroupRec& group) {
  Json value = group.to_json();
  value["id"] = "";
  auto put = v.put(group.id, GROUP_KIND, value);
  wipe_strings(value);
  if (!put) return std::unexpected(put.error());
  return {};
}

Json group_ui(const GroupRec& group) {
  Json j = group.to_json();
  if (group.auth) {
    auto* k = group.auth->as_key_file();
    records::hide_secrets(j["auth"], k && k->passphrase && !k->passphrase->empty());
  }
  return j;
}

bool same_name(const std::vector<const GroupRec*>& others, std::string_view name) {
  std::string key = records::sort_key(name);
  return std::any_of(others.begin(), others.end(), [&](const GroupRec* g) { return records::sort_key(g->name) == key; });
}

std::expected<GroupRec, std::string> prepare(GroupRec group, const GroupRec* stored,
                                             const std::map<std::string, GroupRec>& groups,
                                             const std::vector<vault::Record>& sessions) {
  group.name = std::string(unicode::trim(group.name));
  group.host = std::string(unicode::trim(group.host));
  group.user = std::string(unicode::trim(group.user));
  if (group.name.empty()) return refuse("a group needs a name");
  if (group.name.size() > NAME_MAX_BYTES || group.host.size() > HOST_MAX_BYTES ||
      group.user.size() > USER_MAX_BYTES || group.color.size() > COLOR_MAX_BYTES ||
      records::has_control(group.name) || records::has_control(group.host) || records::has_control(group.user) ||
      records::has_control(group.color))
    return refuse("the name, host or user is too long (or has a line break)");
  for (char32_t c : unicode::decode(group.host))
    if (unicode::is_white_space(c)) return refuse("the default host cannot contain spaces");

  std::vector<const GroupRec*> others;
  for (const auto& [id, g] : groups)
    if (id != group.id) others.push_back(&g);
  if (same_name(others, group.name))
    return refuse("there is already a group called \u201c" + group.name + "\u201d");

  std::set<std::string> ssh_ids;
  for (const auto& r : sessions)
    if (is_ssh_record(r)) ssh_ids.insert(r.id);
  if (group.jump.size() > JUMP_MAX ||
      std::any_of(group.jump.begin(), group.jump.end(), [&](const std::string& id) { return !ssh_ids.contains(id); }))
    return refuse("a jump host of this group is not a saved SSH connection (any more)");
  std::vector<std::string> jump;
  for (const auto& id : group.jump)
    if (std::find(jump.begin(), jump.end(), id) == jump.end()) jump.push_back(id);
  group.jump = std::move(jump);

  if (group.auth && group.auth->as_password())
    return refuse(
        "a group cannot hold a password: passwords are saved per connection, so each one is only sent to its own "
        "server");
  if (group.auth && group.auth->as_key_file()) {
    const auto* k = group.auth->as_key_file();
    std::optional<std::string> pass;
    if (k->passphrase) pass = std::string(k->passphrase->reveal_text());
    const auto* sk = stored && stored->auth ? stored->auth->as_key_file() : nullptr;
    if (sk && same_path(sk->path, k->path) && (!pass || pass->empty())) {
      pass.reset();
      if (sk->passphrase) pass = std::string(sk->passphrase->reveal_text());
    }
    if (k->path.empty()) {
      if (pass) wipe(*pass);
      return refuse("choose the key file for this group");
    }
    std::optional<std::string_view> keep;
    if (pass && !pass->empty()) keep = *pass;
    group.auth = records::AuthMethod::key_file(k->path, keep);
    if (pass) wipe(*pass);
  }

  if (stored) {
    group.created = stored->created != 0 ? stored->created : commands::now_secs();
    for (const auto& [k, val] : stored->extra) group.extra.emplace(k, val);
    if (group.auth && stored->auth)
      for (const auto& [k, val] : stored->auth_extra) group.auth_extra.emplace(k, val);
  } else {
    group.created = commands::now_secs();
  }
  return group;
}

vault::VResult<void> adopt_orphans(vault::Vault& v, const std::string& group_id) {
  auto groups = load_groups(v);
  if (!groups) return std::unexpected(groups.error());
  auto group = groups->find(group_id);
  if (group == groups->end()) return {};
  auto records = v.list(commands::SESSION_KIND);
  if (!records) return std::unexpected(records.error());
  std::string key = records::sort_key(group->second.name);
  for (const auto& r : *records) {
    auto rec = SessionRec::from_json(r.data);
    if (!rec || groups->contains(rec->group)) continue;
    if (records::sort_key(unicode::trim(rec->folder)) != key) continue;
    rec->id = r.id;
    rec->group = group_id;
    rec->folder = group->second.name;
    rec->inherit.clear();
    if (auto put = commands::put_session(v, *rec); !put) return std::unexpected(put.error());
  }
  return {};
}

vault::VResult<void> delete_group(vault::Vault& v, const std::string& id) {
  auto rec = v.get(id);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec || (*rec)->kind != GROUP_KIND) return {};
  auto records = v.list(commands::SESSION_KIND);
  if (!records) return std::unexpected(records.error());
  for (const auto& r : *records) {
    auto member = SessionRec::from_json(r.data);
    if (!member || member->group != id) continue;
    member->id = r.id;
    member->group.clear();
    member->folder.clear();
    member->inherit.clear();
    if (auto put = commands::put_session(v, *member); !put) return std::unexpected(put.error());
  }
  return v.delete_record(id);
}

}  // namespace groups
}  // namespace zd
