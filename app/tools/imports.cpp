#include "app/tools/imports.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "app/core/commands_app.h"
#include "app/records/groups.h"
#include "app/tools/commands_tools.h"
#include "base/fsutil.h"
#include "base/numbers.h"
#include "base/unicode.h"
#include "import/load.h"
#include "import/parse.h"
#include "ssh/auth.h"
#include "vault/vault.h"

namespace zd {
namespace imports {

SessionRec new_session(std::string name, std::string host, std::uint16_t port, std::string user,
                       std::string folder, const std::optional<std::string>& identity_file) {
  SessionRec r;
  r.id = commands::new_id();
  r.name = std::move(name);
  r.host = std::move(host);
  r.port = port;
  r.user = std::move(user);
  r.folder = std::move(folder);
  r.kind = "ssh";
  r.auth = identity_file ? records::AuthMethod::key_file(*identity_file) : records::AuthMethod::agent();
  r.sftp = true;
  r.ftp_verify = true;
  r.ftp_tls = "none";
  r.created = commands::now_secs();
  return r;
}

std::string duplicate_key(std::string_view name, std::string_view host, std::string_view user,
                          std::uint16_t port) {
  std::string key;
  key.append(name).append("|").append(host).append("|").append(user).append("|").append(std::to_string(port));
  return key;
}

}  // namespace imports

namespace commands {
namespace {

namespace fs = std::filesystem;
using import::Candidate;

constexpr std::string_view DEFAULT_CONFIG = "~/.ssh/config";

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// A jump entry read as "[user@]host[:port]"; the user defaults to that of the connection using it.
struct JumpHost {
  std::string user, host;
  std::uint16_t port = import::SSH_PORT;
};

JumpHost read_jump(std::string_view entry, const std::string& default_user) {
  JumpHost j;
  std::string_view rest = entry;
  if (auto at = entry.find('@'); at != std::string_view::npos) {
    j.user = std::string(entry.substr(0, at));
    rest = entry.substr(at + 1);
  } else {
    j.user = default_user;
  }
  j.host = std::string(rest);
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos)
    if (auto port = parse_u16(rest.substr(colon + 1))) {
      j.host = std::string(rest.substr(0, colon));
      j.port = *port;
    }
  return j;
}

}  // namespace

namespace {

// Reports on a long preview go out at most this often.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

Result preview_file(std::optional<std::string> given, const import::ParseProgress& progress) {
  std::string path =
      given && !unicode::is_blank(*given) ? std::string(unicode::trim(*given)) : std::string(DEFAULT_CONFIG);
  const char* home_env = std::getenv("HOME");
  if (path.starts_with("~/") && home_env) path = (fs::path(home_env) / path.substr(2)).string();

  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return std::unexpected("cannot read " + path + ": " + os_error_text(ec.value()));
  std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(path, ec) : 0;
  if (!fs::is_regular_file(status) || ec || size > imports::PREVIEW_MAX_BYTES)
    return std::unexpected(std::string("not a regular file, or larger than 5 MB"));

  auto loaded = import::load_ssh_config(path, home_dir());
  if (!loaded) return std::unexpected(os_error_text(loaded.error().value()));
  import::LocalUser local{home_dir(), "", std::to_string(::getuid())};
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) local.name = pw->pw_name;
  auto parsed =
      import::parse_ssh_config_bounded(loaded->text, local, import::MAX_COMPARISONS, progress, loaded->included);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<Candidate>& candidates = *parsed;
  if (candidates.empty()) {
    // What the reader skipped (a file over its size limit, an Include it could not read) is why
    // nothing was found: say so rather than suggest the file holds no hosts.
    std::string why = "no importable SSH hosts found in that file";
    for (std::size_t i = 0; i < loaded->warnings.size(); ++i) why += (i == 0 ? ": " : "; ") + loaded->warnings[i];
    return std::unexpected(why);
  }

  // A host without IdentityFile is stored with the agent login, which then tries these files.
  OJson default_keys = OJson::array();
  for (const auto& k : ssh::default_keys(ssh::home_folder()))
    if (k.usable) default_keys.push_back(k.shown);
  OJson out = OJson::array();
  for (Candidate& c : candidates) {
    // Include lines that reach the parser here are ones the reader did not take as Include.
    std::erase_if(c.warnings, [](const std::string& w) { return w.starts_with("the file uses Include"); });
    c.warnings.insert(c.warnings.end(), loaded->warnings.begin(), loaded->warnings.end());
    OJson j = c.to_json();
    if (!c.identity_file) j["default_keys"] = default_keys;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

// Reading and matching a large file takes time: never on the main thread. While hosts are matched
// the page hears "import-progress" ({done, total} hosts), the first report at once and the last
// with done equal to total.
rt::Task<Result> import_preview(Ctx ctx, Args a) {
  auto run = [given = a.opt_text("path"), app = ctx.app, state = ctx.state] {
    std::optional<std::chrono::steady_clock::time_point> last;
    import::ParseProgress progress = [&](std::size_t done, std::size_t total) {
      auto now = std::chrono::steady_clock::now();
      if (last && done != total && now - *last < PROGRESS_INTERVAL) return;
      last = now;
      OJson ev;
      ev["done"] = done;
      ev["total"] = total;
      state->activity->if_open([&] { app->emit("import-progress", ev); });
    };
    return preview_file(given, progress);
  };
  co_return co_await rt::blocking(std::move(run));
}

Result import_commit(Ctx& ctx, const Args& a) {
  std::vector<Candidate> candidates;
  for (const Json& item : a.value("candidates")) {
    auto c = Candidate::from_json(item);
    if (!c) return std::unexpected(a.invalid("candidates", c.error()));
    candidates.push_back(std::move(*c));
  }
  AppState& st = *ctx.state;

  auto existing = with_vault(st, [](vault::Vault& v) { return v.list(SESSION_KIND); });
  if (!existing) return std::unexpected(existing.error());
  std::set<std::string> saved;
  for (const auto& r : *existing)
    if (auto rec = SessionRec::from_json(r.data))
      saved.insert(imports::duplicate_key(rec->name, rec->host, rec->user, rec->port));

  struct Pending {
    SessionRec rec;
    std::vector<std::string> proxy_jump;
    std::vector<std::string> jump_targets;
  };
  std::vector<Pending> imported;
  // Alias -> id of this commit's connection, and "user@host:port" -> id of a created jump host.
  std::map<std::string, std::string> lookup;
  std::uint64_t skipped = 0;
  for (Candidate& c : candidates) {
    if (saved.contains(imports::duplicate_key(c.name, c.host, c.user, c.port))) {
      ++skipped;
      continue;
    }
    SessionRec rec = imports::new_session(c.name, c.host, c.port, c.user, c.folder, c.identity_file);
    lookup[c.name] = rec.id;
    imported.push_back({std::move(rec), std::move(c.proxy_jump), std::move(c.jump_targets)});
  }

  std::vector<SessionRec> jump_hosts;
  for (Pending& p : imported) {
    for (std::size_t i = 0; i < p.proxy_jump.size(); ++i) {
      const std::string& entry = p.proxy_jump[i];
      if (auto it = lookup.find(entry); it != lookup.end()) {
        p.rec.jump.push_back(it->second);
        continue;
      }
      // A Host of the file that is not imported now: where it leads, not its alias.
      bool resolved = i < p.jump_targets.size() && !p.jump_targets[i].empty();
      JumpHost j = read_jump(resolved ? p.jump_targets[i] : entry, p.rec.user);
      std::string key = j.user + "@" + j.host + ":" + std::to_string(j.port);
      if (auto it = lookup.find(key); it != lookup.end()) {
        p.rec.jump.push_back(it->second);
        continue;
      }
      // Named as the file names it, so two accounts or ports on one host are told apart.
      SessionRec jump = imports::new_session(entry, j.host, j.port, j.user, std::string(imports::JUMP_HOSTS_FOLDER),
                                             std::nullopt);
      lookup[key] = jump.id;
      p.rec.jump.push_back(jump.id);
      jump_hosts.push_back(std::move(jump));
    }
  }

  auto store = [&](SessionRec& rec) -> std::expected<void, std::string> {
    // A folder no group could be called is dropped: the connection is imported without a group.
    if (!unicode::is_blank(rec.folder) && !groups::name_ok(unicode::trim(rec.folder))) rec.folder.clear();
    if (!unicode::is_blank(rec.folder)) {
      auto group =
          with_vault(st, [&](vault::Vault& v) { return groups::ensure_group(v, unicode::trim(rec.folder)); });
      if (!group) return std::unexpected(group.error());
      rec.group = *group;
    }
    auto put = with_vault(st, [&](vault::Vault& v) { return put_session(v, rec); });
    if (!put) return std::unexpected(put.error());
    return {};
  };
  for (Pending& p : imported)
    if (auto r = store(p.rec); !r) return std::unexpected(r.error());
  for (SessionRec& rec : jump_hosts)
    if (auto r = store(rec); !r) return std::unexpected(r.error());

  st.sync_notify.notify_one();
  OJson out;
  out["imported"] = imported.size();
  out["skipped"] = skipped;
  out["jump_hosts_created"] = jump_hosts.size();
  return out;
}

}  // namespace commands
}  // namespace zd
