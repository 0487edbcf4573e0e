// Saved connections: the record, the rules every record passes before it is stored, the reads that
// tabs and tools use, and the device-local usage counts.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/record_json.h"
#include "base/json.h"
#include "vault/error.h"

namespace zd {
struct AppState;
namespace vault {
class Vault;
}

// One saved connection (vault kind "session"). Keys it does not know travel in `extra`.
struct SessionRec {
  std::string id;
  std::string name;
  std::string kind = "ssh";
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string folder;
  std::string env;
  bool sftp = true;
  bool follow = false;
  std::vector<std::string> jump;
  records::AuthMethod auth;
  records::Extra auth_extra;  // keys of "auth" its reader does not know
  std::optional<records::SerialSettings> serial;
  records::Extra serial_extra;
  std::string ftp_tls = "none";
  bool ftp_verify = true;
  std::string startup;
  std::string start_dir;
  bool fav = false;
  bool otp = false;
  std::uint32_t keepalive = 0;  // seconds, 0 = off
  bool compress = false;
  std::string scheme;
  std::string group;
  std::vector<std::string> inherit;
  std::uint64_t created = 0;
  std::optional<Json> info;  // host identification's findings, kept whole
  records::Extra extra;

  // The error is the reader's message ("missing field `user`", ...).
  static std::expected<SessionRec, std::string> from_json(const Json& v);
  Json to_json() const;
};

struct GroupRec;

namespace commands {

inline constexpr std::string_view SESSION_KIND = "session";
// What a missing "kind" and "ftp_tls" read as.
inline std::string kind_ssh() { return "ssh"; }
inline std::string tls_none() { return "none"; }
// The entry of per-connection usage: id -> [last use in seconds, uses].
inline constexpr std::string_view SESSION_USAGE_ENTRY = "session-usage";

constexpr std::size_t STARTUP_MAX_BYTES = 4'096;
constexpr std::size_t START_DIR_MAX_BYTES = 1'024;
constexpr std::size_t SCHEME_MAX_BYTES = 40;
constexpr std::size_t DESKTOP_USER_MAX_CHARS = 64;
constexpr std::uint16_t VNC_PORT = 5'900;
constexpr std::uint16_t RDP_PORT = 3'389;

bool is_desktop(std::string_view kind);
bool is_known_kind(std::string_view kind);

// Checks and normalises a connection before it is stored; `stored` is the record it replaces.
std::expected<SessionRec, std::string> prepare_session(SessionRec rec, const SessionRec* stored,
                                                       const GroupRec* group);

// The stored connection with that id: "session not found", or the reader's message.
std::expected<SessionRec, std::string> load_session(AppState& st, const std::string& id);
std::expected<SessionRec, std::string> load_session_in(vault::Vault& v, const std::string& id);
// Stores a connection under its id; the value written, which holds its secrets, is wiped after.
std::expected<std::uint64_t, vault::VaultError> put_session(vault::Vault& v, const SessionRec& rec);

struct Usage {
  std::uint64_t last_used = 0;
  std::uint32_t uses = 0;
};
using UsageMap = std::map<std::string, Usage>;
// The usage entry; a missing, unreadable or unreachable entry is an empty map.
UsageMap session_usage(const vault::Vault& v);
UsageMap parse_usage(std::string_view text);
std::string write_usage(const UsageMap& usage);

// The interface's copy of a connection: no secrets, plus "has_secret", "last_used" and "uses".
Json session_view(const SessionRec& rec, const UsageMap& usage);
bool has_secret(const records::AuthMethod& auth);
// Stable order by lower-cased folder, then lower-cased name.
void by_folder_name(std::vector<Json>& items);

}  // namespace commands
}  // namespace zd
