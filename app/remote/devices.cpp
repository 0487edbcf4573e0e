#include "app/remote/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/core/env_file.h"
#include "app/sync/sync.h"
#include "base/base64.h"
#include "base/fsutil.h"
#include "base/record_reader.h"
#include "base/unicode.h"
#include "remote-host/unattended.h"
#include "remote-proto/codes.h"
#include "sync-client/records.h"
#include "vault/vault.h"

namespace zd::remote {

namespace fs = std::filesystem;
using sync_proto::DeviceKeys;

namespace {

// Losing every race this many times in a row means something else keeps changing the file.
constexpr int IDENTITY_ATTEMPTS = 4;
// Bounds on what is read of files a user (or anyone with the folder) can fill.
constexpr std::size_t FACT_FILE_MAX_BYTES = 64 * 1024;
constexpr std::size_t TRUST_FILE_MAX_BYTES = 1024 * 1024;
constexpr std::string_view OS_RELEASE = "/etc/os-release";
constexpr std::string_view PRODUCT_NAME = "/sys/class/dmi/id/product_name";
constexpr std::string_view TRUST_TMP = "remote-trust.tmp";
constexpr std::string_view SYNC_SERVER_TMP = "sync-server.tmp";
constexpr std::size_t SYNC_SERVER_MAX_BYTES = 4096;

struct Read {
  int err = 0;  // errno of the open or read; 0 when read
  Secret bytes;
  struct stat st {};
};

// At most `limit` + 1 bytes of `path`, never through a link.
Read read_bounded(const fs::path& path, std::size_t limit) {
  Read r;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  if (::fstat(fd, &r.st) != 0 || !S_ISREG(r.st.st_mode)) {
    r.err = S_ISREG(r.st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return r;
  }
  Secret buf(limit + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  r.bytes = Secret(buf.reveal().first(got));
  return r;
}

std::string read_text(const fs::path& path, std::size_t limit) {
  Read r = read_bounded(path, limit);
  if (r.err != 0 || r.bytes.size() > limit) return {};
  return std::string(r.bytes.reveal_text());
}

std::string b64(const sync_proto::Key32& k) { return b64_encode(ByteView(k.data(), k.size())); }

std::expected<std::string, Text> blind(vault::Vault& v, std::string_view kind, std::string_view sign_pk) {
  auto id = v.blind_id(kind, sign_pk);
  if (!id) return std::unexpected(commands::s(id.error()));
  return *id;
}

void report_seen(std::string address, DeviceKeys keys) {
  auto signal = Signal::create(address, std::move(keys));
  if (signal) (void)(*signal)->seen();
}

}  // namespace

fs::path data_dir(const AppState& st) { return st.vault_path.parent_path(); }

std::expected<DeviceKeys, Text> identity_in(const fs::path& dir) {
  const fs::path path = dir / IDENTITY_FILE;
  int last_err = 0;
  for (int attempt = 0; attempt < IDENTITY_ATTEMPTS; ++attempt) {
    Read found = read_bounded(path, DeviceKeys::STORED_BYTES);
    if (found.err == 0 && found.bytes.size() == DeviceKeys::STORED_BYTES) {
      auto keys = DeviceKeys::from_stored(found.bytes.reveal());
      if (keys) return std::move(*keys);
    }
    if (found.err == 0 || found.err == ELOOP || found.err == EINVAL) {
      // A file of another length, a link or something not a file: replaced, but only while it is
      // still the one looked at, so that a file another process just made is not thrown away.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0) {
        bool stale = found.err == 0 ? (now.st_dev == found.st.st_dev && now.st_ino == found.st.st_ino)
                                    : !S_ISREG(now.st_mode);
        if (!stale) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
      }
    } else if (found.err != ENOENT) {
      return std::unexpected(os_error_text(found.err));
    }
    auto made = DeviceKeys::generate();
    if (!made) return std::unexpected(commands::s(made.error()));
    auto created = create_secret_file(path, made->stored().reveal());
    if (created) return std::move(*made);
    if (created.error().err != EEXIST) return std::unexpected(created.error().message);
    last_err = EEXIST;  // another process won: read its identity
  }
  return std::unexpected(os_error_text(last_err));
}

std::expected<DeviceKeys, Text> identity(const AppState& st) { return identity_in(data_dir(st)); }

std::optional<std::string> sync_server(AppState& st) {
  fs::path file = data_dir(st) / SYNC_SERVER_FILE;
  auto id = sync::with_identity(st);  // fails while the vault is locked or not there
  if (!id) {
    std::string kept = read_text(file, SYNC_SERVER_MAX_BYTES);
    if (unicode::is_blank(kept)) return std::nullopt;
    return kept;
  }
  if (!*id) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  std::string address = (*id)->state.server;
  // Kept beside the vault for the background host and for start-up, which run while it is locked.
  if (read_text(file, SYNC_SERVER_MAX_BYTES) != address)
    (void)write_secret_file(file, as_bytes(address), data_dir(st) / SYNC_SERVER_TMP);
  if (unicode::is_blank(address)) return std::nullopt;
  return address;
}

std::string server(AppState& st) {
  const char* v = std::getenv("ZAVIKTERM_SYNC_SERVER");
  if (v && !unicode::is_blank(v)) return v;
  if (auto own = sync_server(st)) return *own;
  return std::string(BUILTIN_SERVER);
}

std::expected<std::shared_ptr<Signal>, Text> signal_for(AppState& st, std::expected<DeviceKeys, Text> keys) {
  if (!keys) return std::unexpected(keys.error());
  auto s = Signal::create(server(st), std::move(*keys));
  if (!s) return std::unexpected(s.error().text());
  return *s;
}

// A device record as sync carries it: an object, or a list of its values in this order, with
// sentences of its own.
constexpr auto describe(DeviceRecord*) {
  using R = DeviceRecord;
  using json::optional;
  using json::required;
  return std::tuple{required("name", &R::name),           required("sign_pk", &R::sign_pk),
                    required("seal_pk", &R::seal_pk),     required("unattended", &R::unattended),
                    optional("os", &R::os),               optional("model", &R::model),
                    optional("version", &R::version),     optional("sync_device", &R::sync_device)};
}
constexpr json::Form record_form(DeviceRecord*) {
  return {.positional = true,
          .says = {.not_record = "a device record is an object",
                   .length = "a device record has {} to {} values",
                   .missing = "the device record has no {}",
                   .wrong = "the device record's {} is not {}",
                   .kinds = {.string = "text", .boolean = "true or false"}}};
}

OJson to_json(const DeviceRecord& r) { return json::write_described(r); }

std::expected<DeviceRecord, Text> read_device_record(const Json& j) {
  auto r = json::read_described<DeviceRecord>(j);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

SystemFacts system_facts_from(const fs::path& os_release, const fs::path& product_name) {
  SystemFacts f;
  std::string rel = read_text(os_release, FACT_FILE_MAX_BYTES);
  std::size_t pos = 0;
  while (pos < rel.size()) {
    std::size_t end = rel.find('\n', pos);
    if (end == std::string::npos) end = rel.size();
    std::string_view line(rel.data() + pos, end - pos);
    if (line.starts_with("PRETTY_NAME=")) f.os = env_file_value(unicode::trim(line.substr(12)));
    pos = end + 1;
  }
  f.os = unicode::lossy(unicode::trim(f.os));
  f.model = unicode::lossy(unicode::trim(read_text(product_name, FACT_FILE_MAX_BYTES)));
  return f;
}

SystemFacts system_facts() { return system_facts_from(fs::path(OS_RELEASE), fs::path(PRODUCT_NAME)); }

std::expected<DeviceRecord, Text> publish_self(AppState& st, std::string_view version) {
  auto keys = identity(st);
  if (!keys) return std::unexpected(keys.error());
  DeviceRecord r;
  r.name = sync::sync_default_name();
  r.sign_pk = b64(keys->sign_pk());
  r.seal_pk = b64(keys->seal_pk());
  r.unattended = unattended::load(data_dir(st)).enabled;
  SystemFacts facts = system_facts();
  r.os = std::move(facts.os);
  r.model = std::move(facts.model);
  r.version = std::string(version);
  r.sync_device = sync::sync_device_id(st).value_or("");

  // The marker says a seen report went out for this identity since sync was set up; whoever
  // creates it sends the report.
  fs::path marker = data_dir(st) / PRESENCE_FILE;
  if (r.sync_device.empty()) {
    ::unlink(marker.c_str());
  } else if (auto fd = create_private(marker)) {
    bool written = ::write(*fd, "1", 1) == 1;
    ::close(*fd);
    if (written) {
      // Detached: the report ends on its own within the meeting point's request limit and touches
      // nothing shared; a quit meanwhile simply loses it.
      std::thread(report_seen, server(st), std::move(*keys)).detach();
    }
  }

  Json value = Json(to_json(r));
  auto stored = commands::with_vault(st, [&](vault::Vault& v) -> std::expected<void, Text> {
    auto id = blind(v, DEVICE_KIND, r.sign_pk);
    if (!id) return std::unexpected(id.error());
    auto old = v.get(*id);
    if (!old) return std::unexpected(commands::s(old.error()));
    if (*old && (*old)->kind == DEVICE_KIND && (*old)->data == value) return {};
    auto put = v.put(*id, DEVICE_KIND, value);
    if (!put) return std::unexpected(commands::s(put.error()));
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return r;
}

std::expected<std::vector<DeviceRecord>, Text> account_records(AppState& st) {
  return commands::with_vault(st, [](vault::Vault& v) -> std::expected<std::vector<DeviceRecord>, Text> {
    auto list = v.list(DEVICE_KIND);
    if (!list) return std::unexpected(commands::s(list.error()));
    std::vector<DeviceRecord> out;
    for (const auto& rec : *list)
      if (auto r = read_device_record(rec.data)) out.push_back(std::move(*r));
    return out;
  });
}

std::vector<DeviceRecord> forget_removed(AppState& st, std::vector<DeviceRecord> records) {
  auto id = sync::with_identity(st);
  if (!id || !*id) return records;
  auto client = sync::client_for(st);
  if (!client) return records;
  auto devices = client->json("GET", "/v1/devices", std::nullopt, sync_client::read_device_list);
  if (!devices) return records;
  std::vector<std::string> live;
  for (const auto& d : *devices)
    if (!d.revoked) live.push_back(d.id);
  std::vector<DeviceRecord> kept;
  for (auto& r : records) {
    if (r.sync_device.empty() || std::find(live.begin(), live.end(), r.sync_device) != live.end()) {
      kept.push_back(std::move(r));
      continue;
    }
    (void)commands::with_vault(st, [&](vault::Vault& v) -> std::expected<void, Text> {
      auto bid = blind(v, DEVICE_KIND, r.sign_pk);
      if (!bid) return std::unexpected(bid.error());
      auto del = v.delete_record(*bid);
      if (!del) return std::unexpected(commands::s(del.error()));
      return {};
    });
  }
  return kept;
}

std::optional<Secret> saved_password(AppState& st, std::string_view sign_pk) {
  auto got = commands::with_vault(st, [&](vault::Vault& v) -> std::expected<std::optional<Secret>, Text> {
    auto id = blind(v, PASSWORD_KIND, sign_pk);
    if (!id) return std::unexpected(id.error());
    auto rec = v.get(*id);
    if (!rec) return std::unexpected(commands::s(rec.error()));
    if (!*rec || (*rec)->kind != PASSWORD_KIND) return std::optional<Secret>{};
    const Json* p = (*rec)->data.is_object() ? json::member((*rec)->data, "password") : nullptr;
    std::optional<Secret> out;
    if (p && p->is_string() && !p->get_ref<const std::string&>().empty())
      out = Secret::from(p->get_ref<const std::string&>());
    wipe_strings((*rec)->data);
    return out;
  });
  if (!got) return std::nullopt;
  return std::move(*got);
}

void save_password(AppState& st, std::string_view sign_pk, std::string_view password) {
  Json value = Json::object();
  value["password"] = std::string(password);
  value["sign_pk"] = std::string(sign_pk);
  (void)commands::with_vault(st, [&](vault::Vault& v) -> std::expected<void, Text> {
    auto id = blind(v, PASSWORD_KIND, sign_pk);
    if (!id) return std::unexpected(id.error());
    auto old = v.get(*id);
    if (!old) return std::unexpected(commands::s(old.error()));
    bool same = *old && (*old)->kind == PASSWORD_KIND && (*old)->data == value;
    if (*old) wipe_strings((*old)->data);
    if (same) return {};
    auto put = v.put(*id, PASSWORD_KIND, value);
    if (!put) return std::unexpected(commands::s(put.error()));
    return {};
  });
  wipe_strings(value);
}

std::expected<void, Text> forget_password(AppState& st, std::string_view sign_pk) {
  return commands::with_vault(st, [&](vault::Vault& v) -> std::expected<void, Text> {
    auto id = blind(v, PASSWORD_KIND, sign_pk);
    if (!id) return std::unexpected(id.error());
    auto old = v.get(*id);
    if (!old) return std::unexpected(commands::s(old.error()));
    if (!*old) return {};
    wipe_strings((*old)->data);
    auto del = v.delete_record(*id);
    if (!del) return std::unexpected(commands::s(del.error()));
    return {};
  });
}

namespace {
std::map<std::string, std::int64_t> read_trust(const fs::path& path) {
  std::map<std::string, std::int64_t> out;
  std::string text = read_text(path, TRUST_FILE_MAX_BYTES);
  auto j = parse_strict(text);
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_number_integer()) return {};
    out[k] = v.get<std::int64_t>();
  }
  return out;
}
}  // namespace

std::map<std::string, std::int64_t> load_trust(const AppState& st) {
  auto map = read_trust(data_dir(st) / TRUST_FILE);
  std::int64_t now = remote::now();
  std::erase_if(map, [&](const auto& e) { return e.second <= now; });
  return map;
}

void save_trust(const AppState& st, std::string_view sign_pk, std::int64_t until) {
  fs::path path = data_dir(st) / TRUST_FILE;
  auto map = read_trust(path);
  std::int64_t now = remote::now();
  std::erase_if(map, [&](const auto& e) { return e.second <= now; });
  if (until > now) map[std::string(sign_pk)] = until;
  else map.erase(std::string(sign_pk));
  Json j = Json::object();
  for (const auto& [k, v] : map) j[k] = v;
  std::string text = j.dump();
  (void)write_secret_file(path, as_bytes(text), data_dir(st) / TRUST_TMP);
}

OJson info(std::string_view id_digits, std::string_view code_digits, const Json& permissions) {
  auto flag = [&](std::string_view key) {
    const Json* v = permissions.is_object() ? json::member(permissions, key) : nullptr;
    return v && v->is_boolean() && v->get<bool>();
  };
  OJson j;
  j["id"] = remote_proto::format_id(id_digits);
  j["code"] = remote_proto::format_code(code_digits);
  j["screen_allowed"] = flag("screen");
  j["input_allowed"] = flag("input");
  return j;
}

}  // namespace zd::remote

namespace zd::commands {

using remote::DeviceRecord;

rt::Task<Result> remote_devices(Ctx ctx, Args) {
  std::shared_ptr<AppState> st = ctx.state;
  std::string version = ctx.app ? ctx.app->config().version : std::string();
  auto me = remote::publish_self(*st, version);
  if (!me) co_return std::unexpected(me.error());
  auto records = remote::account_records(*st);
  if (!records) co_return std::unexpected(records.error());
  auto forget = [st, list = std::move(*records)]() mutable { return remote::forget_removed(*st, std::move(list)); };
  std::vector<DeviceRecord> list = co_await rt::blocking(std::move(forget));

  std::vector<unattended::Peer> peers;
  for (const auto& r : list) peers.push_back(unattended::Peer{r.sign_pk, r.seal_pk, r.name});
  (void)unattended::save_peers(remote::data_dir(*st), peers);

  std::vector<sync_proto::Key32> keys;
  for (const auto& r : list) {
    auto k = b64_decode(r.sign_pk);
    if (!k || k->size() != 32) continue;
    sync_proto::Key32 key{};
    std::copy(k->begin(), k->end(), key.begin());
    keys.push_back(key);
  }
  auto signal = remote::signal_for(*st, remote::identity(*st));
  if (!signal) co_return std::unexpected(signal.error());
  auto ask = [signal = *signal, keys]() { return signal->status(keys); };
  auto answered = co_await rt::blocking(std::move(ask));
  std::vector<remote::HostStatus> statuses = answered ? std::move(*answered) : std::vector<remote::HostStatus>{};

  auto trust = remote::load_trust(*st);
  std::int64_t now = remote::now();
  struct Row {
    std::string sort_name;
    bool me = false;
    OJson view;
  };
  std::vector<Row> rows;
  for (const auto& r : list) {
    const remote::HostStatus* status = nullptr;
    for (const auto& s : statuses)
      if (s.sign_pk == r.sign_pk) {
        status = &s;
        break;
      }
    bool mine = r.sign_pk == me->sign_pk;
    auto t = trust.find(r.sign_pk);
    OJson v;
    v["name"] = r.name;
    v["sign_pk"] = r.sign_pk;
    v["unattended"] = r.unattended;
    v["os"] = r.os;
    v["model"] = r.model;
    v["version"] = r.version;
    v["online"] = status && status->online;
    v["running"] = status && (status->online || status->running);
    v["last_seen"] = status ? status->last_seen : 0;
    v["country"] = status ? status->country : std::string();
    v["me"] = mine;
    v["trusted_until"] = t != trust.end() && t->second > now ? t->second : 0;
    v["password_saved"] = !mine && remote::saved_password(*st, r.sign_pk).has_value();
    rows.push_back(Row{unicode::to_lower(r.name), mine, std::move(v)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.me != b.me) return a.me;
    return a.sort_name < b.sort_name;
  });
  OJson out = OJson::array();
  for (auto& r : rows) out.push_back(std::move(r.view));
  co_return out;
}

}  // namespace zd::commands
