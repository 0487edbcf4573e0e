// Unattended access: who of the account's computers may open a session here without anyone at this
// one. The files of one data folder (configuration, list of computers, access log), the password
// and authenticator-code checks, and the decision on one request. No state is kept between calls:
// every operation reads what it needs and the caller saves what changed.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"

namespace zd::unattended {

namespace fs = std::filesystem;

inline constexpr std::string_view CONFIG_FILE = "remote-unattended.json";
inline constexpr std::string_view PEERS_FILE = "remote-peers.json";
inline constexpr std::string_view LOG_FILE = "remote-log.jsonl";
// The refusal of a request while unattended access is off.
inline constexpr std::string_view SENTENCE_OFF = "unattended access is off on that computer";

// The access log keeps the newest lines only, so that each append rewrites a file of bounded size:
// this many besides the strangers' (below).
constexpr std::size_t LOG_KEEP_LINES = 500;
constexpr std::size_t WHO_MAX_CHARS = 80;
// Anyone who knows the ID may ask, under a name of their choosing: the lines of senders the
// account does not know are told by this ending of `who` (see stranger_who) and take at most
// LOG_STRANGER_LINES of the log on top of the others, their oldest going first, so they never push
// the account's out.
inline constexpr std::string_view STRANGER_SUFFIX = " (unknown)";
constexpr std::size_t LOG_STRANGER_LINES = 100;
// Files larger than this are not ours: the configuration and list read as empty, the log's older
// part is not read (a full log is far smaller).
constexpr std::size_t FILE_READ_LIMIT_BYTES = 1 << 20;

constexpr std::uint32_t MAX_FAILS = 5;       // wrong tries in a row before the lock-out
constexpr std::int64_t LOCK_SECS = 900;      // how long a lock-out lasts
constexpr std::int64_t TRUST_SECS = 86'400;  // a correct code spares the code for this long
constexpr std::int64_t STEP_SECS = 30;       // authenticator step
constexpr std::size_t SECRET_BYTES = 20;     // authenticator secret, as RFC 4226 recommends
constexpr std::size_t MIN_PASSWORD_CHARS = 12;

// Argon2id of the unattended password: 64 MiB, 3 passes, one lane, 16-byte salt, 32-byte hash.
constexpr std::uint32_t HASH_M_KIB = 65'536;
constexpr std::uint32_t HASH_T = 3;
constexpr std::uint32_t HASH_P = 1;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

// "remote-unattended.json". The default is everything off, empty and zero.
struct Config {
  bool enabled = false;
  std::string salt;                             // Base64 of the salt
  std::string hash;                             // Base64 of the Argon2id hash
  std::map<std::string, std::int64_t> trusted;  // viewer signing key (Base64) to end of trust (Unix s)
  std::uint32_t fails = 0;
  std::int64_t locked_until = 0;
  std::int64_t last_step = 0;  // codes of this step or older are never accepted again
  bool telegram = false;
  bool operator==(const Config&) const = default;
};

// One entry of "remote-peers.json": one of the account's computers that may ask at all.
struct Peer {
  std::string sign_pk;
  std::string seal_pk;
  std::string name;
  bool operator==(const Peer&) const = default;
};

struct LogEntry {
  std::int64_t ts = 0;
  std::string event;
  std::string who;
  bool operator==(const LogEntry&) const = default;
};

struct Verdict {
  bool accepted = false;
  std::int64_t trusted_until = 0;  // when accepted
  std::string code;                // when refused: off, not_account, locked, need_totp, credentials
  std::string reason;              // when refused: the viewer's sentence
};

struct CodeCheck {
  bool accepted = false;
  std::int64_t step = 0;
};

// Never fail: a missing, damaged or hostile file reads as the default (off) or as an empty list.
Config load(const fs::path& dir);
std::vector<Peer> load_peers(const fs::path& dir);
// The file's text: indented JSON, every key in its fixed order, `trusted` sorted by key bytes.
std::string config_text(const Config& c);
std::expected<void, std::string> save(const fs::path& dir, const Config& c);
// Leaves the file (and its modification time) alone when it already holds this list.
std::expected<void, std::string> save_peers(const fs::path& dir, const std::vector<Peer>& peers);

// The `who` of a sender the account does not know: the name it gave, cut so that the ending that
// marks it always shows.
std::string stranger_who(std::string_view name);
// Appends one line stamped with `ts`; errors are dropped. Lines that do not parse stay as they are.
void log_at(const fs::path& dir, std::string_view event, std::string_view who, std::int64_t ts);
inline void log(const fs::path& dir, std::string_view event, std::string_view who);
// Newest first, at most n; lines that do not parse are skipped.
std::vector<LogEntry> read_log(const fs::path& dir, std::size_t n);
// A line of a sender the account does not know (stranger_who).
bool of_stranger(const LogEntry& e);
// Newest first: the newest `mine` lines of the account and, bounded apart so that they cannot push
// those out, the newest `strangers` of the strangers'.
std::vector<LogEntry> read_log_apart(const fs::path& dir, std::size_t mine, std::size_t strangers);

// Replaces `path` through "<stem>.tmp" beside it, created anew with mode 0600 and never through a
// link, so a link planted under the temporary name redirects nothing (the login-window agent runs
// this as root). Fails with the system's text.
std::expected<void, std::string> write_private(const fs::path& path, ByteView bytes);

// Unix seconds; 0 before 1970.
std::int64_t now();

// The first unmet password rule as its sentence, or nothing.
std::optional<std::string> password_problem(std::string_view password);
// New salt and hash; nothing changes on failure. Blocks for one Argon2id run.
std::expected<void, std::string> set_password(Config& c, std::string_view password);
// Blocks for one Argon2id run; compares without an early exit.
bool password_matches(const Config& c, std::string_view password);

std::expected<Secret, std::string> new_secret();
// The enrolment address for authenticator apps; `label` is percent-encoded byte by byte.
std::string otpauth_uri(ByteView secret, std::string_view label);
// RFC 6238 (HMAC-SHA1, six digits) for one 30-second step.
std::uint32_t code_at(ByteView secret, std::int64_t step);
// Tries the steps t-1, t, t+1 that are newer than `last_step`.
CodeCheck check_code(ByteView secret, std::string_view typed, std::int64_t now, std::int64_t last_step);

// Decides one request and updates the counters, lock-out, trust and last step of `c` in memory;
// the caller saves `c`. `known`: the sender is in the list of computers. Blocks for one Argon2id run
// unless refused before the password is checked.
Verdict decide(Config& c, std::optional<ByteView> secret, std::string_view sender, bool known,
               std::string_view password, std::string_view code, std::int64_t now);

inline void log(const fs::path& dir, std::string_view event, std::string_view who) {
  log_at(dir, event, who, now());
}

}  // namespace zd::unattended
