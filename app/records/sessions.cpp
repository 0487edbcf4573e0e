#include "app/records/sessions.h"

#include <algorithm>
#include <array>
#include <limits>

#include "app/core/commands.h"
#include "app/core/commands_app.h"
#include "app/core/host_name.h"
#include "app/records/groups.h"
#include "base/unicode.h"
#include "vault/vault.h"

namespace zd {
namespace {

constexpr std::array<std::string_view, 7> KINDS = {"ssh", "telnet", "serial", "mosh", "ftp", "vnc", "rdp"};
// Keys that only lists carry; they never reach the vault.
constexpr std::array<std::string_view, 2> LIST_ONLY_KEYS = {"last_used", "uses"};

std::optional<std::string> read_optional_value(const Json& v, std::optional<Json>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v;
  return std::nullopt;
}

}  // namespace

std::expected<SessionRec, std::string> SessionRec::from_json(const Json& v) {
  if (!v.is_object()) return std::unexpected(std::string("invalid type: expected a saved connection object"));
  SessionRec r;
  records::FieldReader f(v);
  using records::Need;
  f.text("id", r.id)
      .text("name", r.name, Need::Required)
      .text("kind", r.kind)
      .text("host", r.host, Need::Required)
      .u16("port", r.port)
      .text("user", r.user, Need::Required)
      .text("folder", r.folder)
      .text("env", r.env)
      .boolean("sftp", r.sftp)
      .boolean("follow", r.follow)
      .texts("jump", r.jump)
      .custom("auth",
              [&](const Json& a) -> std::optional<std::string> {
                auto m = records::read_auth(a);
                if (!m) return m.error();
                r.auth = std::move(*m);
                r.auth_extra = records::unknown_members(a, records::AUTH_KEYS);
                return std::nullopt;
              })
      .custom("serial",
              [&](const Json& s) -> std::optional<std::string> {
                if (s.is_null()) return std::nullopt;
                auto m = records::SerialSettings::from_json(s);
                if (!m) return m.error();
                r.serial = std::move(*m);
                r.serial_extra = records::unknown_members(s, records::SERIAL_KEYS);
                return std::nullopt;
              })
      .text("ftp_tls", r.ftp_tls)
      .boolean("ftp_verify", r.ftp_verify)
      .text("startup", r.startup)
      .text("start_dir", r.start_dir)
      .boolean("fav", r.fav)
      .boolean("otp", r.otp)
      .u32("keepalive", r.keepalive)
      .boolean("compress", r.compress)
      .text("scheme", r.scheme)
      .text("group", r.group)
      .texts("inherit", r.inherit)
      .u64("created", r.created)
      .custom("info", [&](const Json& i) { return read_optional_value(i, r.info); });
  if (f.error()) return std::unexpected(*f.error());
  r.extra = f.unknown();
  return r;
}

Json SessionRec::to_json() const {
  Json j = Json::object();
  records::put_extra(j, extra);
  j["id"] = id;
  j["name"] = name;
  j["kind"] = kind;
  j["host"] = host;
  j["port"] = port;
  j["user"] = user;
  j["folder"] = folder;
  j["env"] = env;
  j["sftp"] = sftp;
  j["follow"] = follow;
  j["jump"] = jump;
  j["auth"] = records::auth_json(auth, auth_extra);
  j["serial"] = serial ? records::serial_json(*serial, serial_extra) : Json(nullptr);
  j["ftp_tls"] = ftp_tls;
  j["ftp_verify"] = ftp_verify;
  j["startup"] = startup;
  j["start_dir"] = start_dir;
  j["fav"] = fav;
  j["otp"] = otp;
  j["keepalive"] = keepalive;
  j["compress"] = compress;
  if (!scheme.empty()) j["scheme"] = scheme;
  j["group"] = group;
  j["inherit"] = inherit;
  j["created"] = created;
  if (info) j["info"] = *info;
  return j;
}

namespace commands {
namespace {

bool scheme_ok(std::string_view s) {
  if (s.size() > SCHEME_MAX_BYTES) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Takes the stored secret for one left empty, only for the same kind of authentication.
void keep_stored_secret(records::AuthMethod& auth, const records::AuthMethod& stored) {
  if (auto* p = auth.as_password(); p && p->password.empty()) {
    if (auto* sp = stored.as_password()) auth = records::AuthMethod::password(sp->password.reveal_text());
  } else if (auto* k = auth.as_key_file(); k && (!k->passphrase || k->passphrase->empty())) {
    if (auto* sk = stored.as_key_file()) {
      std::optional<std::string_view> pass;
      if (sk->passphrase) pass = sk->passphrase->reveal_text();
      auth = records::AuthMethod::key_file(k->path, pass);
    }
  }
}

}  // namespace

bool is_desktop(std::string_view kind) { return kind == "vnc" || kind == "rdp"; }

bool is_known_kind(std::string_view kind) { return std::find(KINDS.begin(), KINDS.end(), kind) != KINDS.end(); }

std::expected<SessionRec, std::string> prepare_session(SessionRec rec, const SessionRec* stored,
                                                       const GroupRec* group) {
  for (auto key : LIST_ONLY_KEYS) rec.extra.erase(std::string(key));
  if (!is_known_kind(rec.kind)) return std::unexpected("unknown session type: " + rec.kind);

  if (group) {
    groups::copy_defaults(rec, *group);
  } else {
    rec.group.clear();
    rec.folder.clear();
    rec.inherit.clear();
  }

  if (stored) {
    rec.fav = stored->fav;
    rec.created = stored->created;
    for (const auto& [k, v] : stored->extra)
      if (std::find(LIST_ONLY_KEYS.begin(), LIST_ONLY_KEYS.end(), k) == LIST_ONLY_KEYS.end()) rec.extra.emplace(k, v);
    // Nested keys the interface does not send back are kept the same way.
    for (const auto& [k, v] : stored->auth_extra) rec.auth_extra.emplace(k, v);
    if (rec.serial)
      for (const auto& [k, v] : stored->serial_extra) rec.serial_extra.emplace(k, v);
    bool same_endpoint =
        rec.host == stored->host && rec.port == stored->port && rec.user == stored->user && rec.kind == stored->kind;
    if (same_endpoint) {
      rec.info = stored->info;
      keep_stored_secret(rec.auth, stored->auth);
    } else {
      rec.info.reset();
    }
  } else {
    rec.created = now_secs();
    rec.info.reset();
  }

  if (unicode::is_blank(rec.name) || unicode::is_blank(rec.host)) {
    if (rec.kind == "serial") return std::unexpected(std::string("name and serial port are required"));
    if (group) return std::unexpected(std::string("name and host are required (this group has no default host)"));
    return std::unexpected(std::string("name and host are required"));
  }
  if (!scheme_ok(rec.scheme)) return std::unexpected(std::string("that is not a colour scheme"));
  if (rec.startup.size() > STARTUP_MAX_BYTES || rec.start_dir.size() > START_DIR_MAX_BYTES ||
      rec.start_dir.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(
        std::string("the startup commands or start folder are too long (or the folder has a line break)"));
  if (rec.kind == "serial" && !rec.serial) rec.serial = records::SerialSettings{};

  if (is_desktop(rec.kind)) {
    if (!nettools::valid_host(rec.host)) return std::unexpected(std::string("that is not a host name or IP address"));
    if (rec.port == 0) rec.port = rec.kind == "vnc" ? VNC_PORT : RDP_PORT;
    if (unicode::char_count(rec.user) > DESKTOP_USER_MAX_CHARS || records::has_control(rec.user))
      return std::unexpected(std::string("the user name is too long or has a line break"));
    if (rec.jump.size() > 1)
      return std::unexpected(std::string("a remote desktop goes through at most one SSH connection"));
    rec.auth = records::AuthMethod::agent();
    rec.sftp = rec.follow = rec.otp = rec.compress = false;
    rec.keepalive = 0;
    rec.startup.clear();
    rec.start_dir.clear();
    rec.scheme.clear();
  }
  return rec;
}

std::expected<SessionRec, std::string> load_session_in(vault::Vault& v, const std::string& id) {
  auto rec = v.get(id);
  if (!rec) return std::unexpected(s(rec.error()));
  if (!*rec) return std::unexpected(std::string("session not found"));
  if ((*rec)->kind != SESSION_KIND) return std::unexpected(std::string("not a saved connection"));
  auto out = SessionRec::from_json((*rec)->data);
  if (!out) return std::unexpected(out.error());
  out->id = (*rec)->id;
  return out;
}

std::expected<std::uint64_t, vault::VaultError> put_session(vault::Vault& v, const SessionRec& rec) {
  Json value = rec.to_json();
  auto r = v.put(rec.id, SESSION_KIND, value);
  wipe_strings(value);
  return r;
}

std::expected<SessionRec, std::string> load_session(AppState& st, const std::string& id) {
  auto r = with_vault(st, [&](vault::Vault& v) { return load_session_in(v, id); });
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

UsageMap parse_usage(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return {};
  UsageMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Json& e = it.value();
    if (!e.is_array() || e.size() != 2) return {};
    auto last = json::as_unsigned(e[0], std::numeric_limits<std::uint64_t>::max());
    auto uses = json::as_unsigned(e[1], std::numeric_limits<std::uint32_t>::max());
    if (!last || !uses) return {};
    out[it.key()] = Usage{*last, static_cast<std::uint32_t>(*uses)};
  }
  return out;
}

std::string write_usage(const UsageMap& usage) {
  Json j = Json::object();
  for (const auto& [id, u] : usage) j[id] = Json::array({u.last_used, u.uses});
  return j.dump();
}

UsageMap session_usage(const vault::Vault& v) {
  auto bytes = v.get_local(SESSION_USAGE_ENTRY);
  if (!bytes || !*bytes) return {};
  return parse_usage((*bytes)->reveal_text());
}

bool has_secret(const records::AuthMethod& auth) {
  if (auto* p = auth.as_password()) return !p->password.empty();
  if (auto* k = auth.as_key_file()) return k->passphrase && !k->passphrase->empty();
  return false;
}

Json session_view(const SessionRec& rec, const UsageMap& usage) {
  Json j = rec.to_json();
  records::hide_secrets(j["auth"], has_secret(rec.auth));
  auto it = usage.find(rec.id);
  j["last_used"] = it == usage.end() ? 0 : it->second.last_used;
  j["uses"] = it == usage.end() ? 0 : it->second.uses;
  return j;
}

void by_folder_name(std::vector<Json>& items) {
  std::function<std::pair<std::string, std::string>(const Json&)> key = [](const Json& j) {
    return std::make_pair(records::sort_key_of(j, "folder"), records::sort_key_of(j, "name"));
  };
  records::stable_sort_by(items, key);
}

}  // namespace commands
}  // namespace zd
