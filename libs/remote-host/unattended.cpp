#include "remote-host/unattended.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/base32.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/random.h"
#include "base/unicode.h"
#include "vault/kdf.h"

namespace zd::unattended {

namespace {

constexpr std::string_view SENTENCE_NOT_ACCOUNT =
    "that computer does not know this one yet: open Zavik Deck there and unlock it once, so it sees your "
    "account's computers";
constexpr std::string_view SENTENCE_NEED_TOTP = "enter the 6-digit code from your authenticator app";
constexpr std::string_view SENTENCE_CREDENTIALS = "wrong password or 2FA code";
constexpr std::uint32_t CODE_MODULUS = 1'000'000;

// At most `limit` bytes of the file's end; nothing when it cannot be read. `whole` says whether
// that was all of it.
std::optional<std::string> read_tail(const fs::path& path, std::size_t limit, bool& whole) {
  // Not blocking: a pipe planted under the name must not hold the reader at open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  whole = size <= limit;
  off_t from = whole ? 0 : static_cast<off_t>(size - limit);
  std::string out(std::min(size, limit), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The whole file when it is no larger than the limit.
std::optional<std::string> read_small(const fs::path& path) {
  bool whole = false;
  auto text = read_tail(path, FILE_READ_LIMIT_BYTES, whole);
  if (!text || !whole) return std::nullopt;
  return text;
}

// A member that is absent takes its default; one of the wrong type spoils the whole file.
template <class T, class Get>
bool read_member(const Json& obj, std::string_view key, T& out, Get get) {
  if (!json::member(obj, key)) return true;
  auto v = get(obj, key);
  if (!v) return false;
  out = *v;
  return true;
}

std::optional<Config> parse_config(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Config c;
  auto enabled = json::get_bool(*doc, "enabled");
  if (!enabled) return std::nullopt;
  c.enabled = *enabled;
  if (!read_member(*doc, "salt", c.salt, json::get_string) ||
      !read_member(*doc, "hash", c.hash, json::get_string) ||
      !read_member(*doc, "fails", c.fails, json::get_u32) ||
      !read_member(*doc, "locked_until", c.locked_until, json::get_i64) ||
      !read_member(*doc, "last_step", c.last_step, json::get_i64) ||
      !read_member(*doc, "telegram", c.telegram, json::get_bool))
    return std::nullopt;
  if (const Json* t = json::member(*doc, "trusted")) {
    if (!t->is_object()) return std::nullopt;
    for (const auto& [key, value] : t->items()) {
      if (!value.is_number_integer()) return std::nullopt;
      if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
      c.trusted[key] = value.get<std::int64_t>();
    }
  }
  return c;
}

std::optional<std::vector<Peer>> parse_peers(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Peer> out;
  for (const Json& e : *doc) {
    if (!e.is_object()) return std::nullopt;
    auto sign = json::get_string(e, "sign_pk");
    auto seal = json::get_string(e, "seal_pk");
    auto name = json::get_string(e, "name");
    if (!sign || !seal || !name) return std::nullopt;
    out.push_back({std::move(*sign), std::move(*seal), std::move(*name)});
  }
  return out;
}

std::optional<LogEntry> parse_entry(std::string_view line) {
  auto doc = parse_strict(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ts = json::get_i64(*doc, "ts");
  auto event = json::get_string(*doc, "event");
  auto who = json::get_string(*doc, "who");
  if (!ts || !event || !who) return std::nullopt;
  return LogEntry{*ts, std::move(*event), std::move(*who)};
}

// Lines split at line feeds, a carriage return ending a line dropped; the piece after the final line
// feed is not a line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// The log's lines as they are; when only its end was read, the first (partial) line goes.
std::vector<std::string> read_log_lines(const fs::path& dir) {
  bool whole = false;
  auto text = read_tail(dir / LOG_FILE, FILE_READ_LIMIT_BYTES, whole);
  if (!text) return {};
  std::string_view view = *text;
  if (!whole) {
    std::size_t lf = view.find('\n');
    view = lf == std::string_view::npos ? std::string_view{} : view.substr(lf + 1);
  }
  if (!unicode::valid_utf8(view)) return {};
  return split_lines(view);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::u32string d = unicode::decode(text);
  if (d.size() > n) d.resize(n);
  return unicode::encode(d);
}

Verdict refuse(std::string_view code, std::string reason) {
  return Verdict{false, 0, std::string(code), std::move(reason)};
}

Verdict locked(std::int64_t until, std::int64_t now) {
  std::int64_t left = until - now;  // positive; `now` is never before 1970
  std::int64_t minutes = left / 60 + (left % 60 != 0 ? 1 : 0);
  return refuse("locked", "too many wrong tries: try again in " + std::to_string(minutes) + " min");
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::optional<Secret> hash_password(std::string_view password, ByteView salt) {
  auto h = vault::argon2id(as_bytes(password), salt, HASH_T, HASH_M_KIB, HASH_P, HASH_BYTES);
  if (!h) return std::nullopt;
  return std::move(*h);
}

}  // namespace

Config load(const fs::path& dir) {
  auto text = read_small(dir / CONFIG_FILE);
  if (!text) return {};
  auto c = parse_config(*text);
  return c ? std::move(*c) : Config{};
}

std::vector<Peer> load_peers(const fs::path& dir) {
  auto text = read_small(dir / PEERS_FILE);
  if (!text) return {};
  auto p = parse_peers(*text);
  return p ? std::move(*p) : std::vector<Peer>{};
}

std::string config_text(const Config& c) {
  OJson trusted = OJson::object();
  for (const auto& [key, until] : c.trusted) trusted[key] = until;  // std::map: byte order
  OJson doc = OJson::object();
  doc["enabled"] = c.enabled;
  doc["salt"] = c.salt;
  doc["hash"] = c.hash;
  doc["trusted"] = std::move(trusted);
  doc["fails"] = c.fails;
  doc["locked_until"] = c.locked_until;
  doc["last_step"] = c.last_step;
  doc["telegram"] = c.telegram;
  return doc.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::expected<void, std::string> save(const fs::path& dir, const Config& c) {
  return write_private(dir / CONFIG_FILE, as_bytes(config_text(c)));
}

std::expected<void, std::string> save_peers(const fs::path& dir, const std::vector<Peer>& peers) {
  if (load_peers(dir) == peers) return {};
  OJson doc = OJson::array();
  for (const Peer& p : peers) {
    OJson e = OJson::object();
    e["sign_pk"] = p.sign_pk;
    e["seal_pk"] = p.seal_pk;
    e["name"] = p.name;
    doc.push_back(std::move(e));
  }
  return write_private(dir / PEERS_FILE, as_bytes(doc.dump(2, ' ', false, OJson::error_handler_t::replace)));
}

std::string stranger_who(std::string_view name) {
  return first_chars(unicode::lossy(name), WHO_MAX_CHARS - STRANGER_SUFFIX.size()) +
         std::string(STRANGER_SUFFIX);
}

void log_at(const fs::path& dir, std::string_view event, std::string_view who, std::int64_t ts) {
  // Each append rewrites the file from what it read: appends of one process wait for each other so
  // that none is lost.
  static std::mutex appending;
  std::lock_guard hold(appending);
  std::vector<std::string> lines = read_log_lines(dir);
  OJson entry = OJson::object();
  entry["ts"] = ts;
  entry["event"] = unicode::lossy(event);
  entry["who"] = first_chars(unicode::lossy(who), WHO_MAX_CHARS);
  lines.push_back(entry.dump());
  // Strangers' lines and the others are bounded apart: however many strangers ask, the account's
  // newest LOG_KEEP_LINES stay.
  std::vector<bool> stranger;
  for (const auto& line : lines) {
    auto e = parse_entry(line);
    stranger.push_back(e && of_stranger(*e));
  }
  std::size_t strangers = std::count(stranger.begin(), stranger.end(), true);
  std::size_t others = lines.size() - strangers;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (stranger[i] ? strangers-- > LOG_STRANGER_LINES : others-- > LOG_KEEP_LINES) continue;
    text += lines[i];
    text += '\n';
  }
  (void)write_private(dir / LOG_FILE, as_bytes(text));
}

std::vector<LogEntry> read_log(const fs::path& dir, std::size_t n) {
  std::vector<LogEntry> out;
  std::vector<std::string> lines = read_log_lines(dir);
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it)
    if (auto e = parse_entry(*it)) out.push_back(std::move(*e));
  return out;
}

bool of_stranger(const LogEntry& e) { return e.who.ends_with(STRANGER_SUFFIX); }

std::vector<LogEntry> read_log_apart(const fs::path& dir, std::size_t mine, std::size_t strangers) {
  std::vector<LogEntry> out;
  std::vector<std::string> lines = read_log_lines(dir);
  for (auto it = lines.rbegin(); it != lines.rend() && (mine > 0 || strangers > 0); ++it) {
    auto e = parse_entry(*it);
    if (!e) continue;
    std::size_t& left = of_stranger(*e) ? strangers : mine;
    if (left == 0) continue;
    --left;
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<void, std::string> write_private(const fs::path& path, ByteView bytes) {
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  return write_secret_file(path, bytes, tmp);
}

std::int64_t now() { return static_cast<std::int64_t>(now_secs()); }

std::optional<std::string> password_problem(std::string_view password) {
  // The decoded copy is the password too: wiped whichever rule answers.
  struct Wiped {
    std::u32string s;
    ~Wiped() { sodium_memzero(s.data(), s.size() * sizeof(char32_t)); }
  } held{unicode::decode(password)};
  const std::u32string& chars = held.s;
  if (chars.size() < MIN_PASSWORD_CHARS) return "The unattended password needs at least 12 characters.";
  auto any = [&](auto pred) { return std::any_of(chars.begin(), chars.end(), pred); };
  if (!any(unicode::is_lowercase) || !any(unicode::is_uppercase))
    return "The unattended password needs both upper-case and lower-case letters.";
  if (!any([](char32_t c) { return c >= U'0' && c <= U'9'; }))
    return "The unattended password needs a number.";
  if (!any([](char32_t c) {
        return !unicode::is_alphabetic(c) && !unicode::is_numeric(c) && !unicode::is_white_space(c);
      }))
    return "The unattended password needs a symbol, such as ! or #.";
  return std::nullopt;
}

std::expected<void, std::string> set_password(Config& c, std::string_view password) {
  Bytes salt(SALT_BYTES);
  if (!try_random_bytes(salt)) return std::unexpected(std::string("the system random source failed"));
  auto hash = hash_password(password, salt);
  if (!hash) return std::unexpected(std::string("the password could not be hashed"));
  c.salt = b64_encode(salt);
  c.hash = b64_encode(hash->reveal());
  return {};
}

bool password_matches(const Config& c, std::string_view password) {
  auto salt = b64_decode(c.salt);
  auto want = b64_decode(c.hash);
  if (!salt || !want || want->size() != HASH_BYTES) return false;
  auto got = hash_password(password, *salt);
  if (!got || got->size() != HASH_BYTES) return false;
  return sodium_memcmp(got->reveal().data(), want->data(), HASH_BYTES) == 0;
}

std::expected<Secret, std::string> new_secret() {
  Secret s(SECRET_BYTES);
  if (!try_random_bytes(std::span<std::uint8_t>(s.data(), s.size())))
    return std::unexpected(std::string("the system random source failed"));
  return s;
}

std::string otpauth_uri(ByteView secret, std::string_view label) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char b : label) {
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                b == '.' || b == '_' || b == '~';
    if (keep) {
      enc += static_cast<char>(b);
    } else {
      enc += '%';
      enc += HEX[b >> 4];
      enc += HEX[b & 0xF];
    }
  }
  return "otpauth://totp/Zavik Deck:" + enc + "?secret=" + b32_encode(secret) +
         "&issuer=Zavik Deck&algorithm=SHA1&digits=6&period=30";
}

std::uint32_t code_at(ByteView secret, std::int64_t step) {
  std::array<std::uint8_t, 8> msg{};
  auto counter = static_cast<std::uint64_t>(step);
  for (int i = 7; i >= 0; --i) {
    msg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  // An empty key is still a key to HMAC; OpenSSL wants a valid pointer for it.
  static const std::uint8_t NO_KEY = 0;
  HMAC(EVP_sha1(), secret.empty() ? &NO_KEY : secret.data(), static_cast<int>(secret.size()), msg.data(),
       msg.size(), mac.data(), &mac_len);
  if (mac_len != 20) return CODE_MODULUS;  // cannot equal a typed code
  std::size_t off = mac[19] & 0x0F;
  std::uint32_t bin =
      (static_cast<std::uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<std::uint32_t>(mac[off + 1]) << 16) |
      (static_cast<std::uint32_t>(mac[off + 2]) << 8) | static_cast<std::uint32_t>(mac[off + 3]);
  return bin % CODE_MODULUS;
}

CodeCheck check_code(ByteView secret, std::string_view typed, std::int64_t now, std::int64_t last_step) {
  std::string digits;
  for (char32_t c : unicode::decode(typed))
    if (!unicode::is_white_space(c)) digits += unicode::encode(c);
  if (digits.size() != 6 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  std::uint32_t want = static_cast<std::uint32_t>(std::stoul(digits));
  std::int64_t t = floor_div(now, STEP_SECS);
  for (std::int64_t step : {t - 1, t, t + 1}) {
    if (step <= last_step) continue;
    if (code_at(secret, step) == want) return {true, step};
  }
  return {};
}

Verdict decide(Config& c, std::optional<ByteView> secret, std::string_view sender, bool known,
               std::string_view password, std::string_view code, std::int64_t now) {
  if (!c.enabled || !secret || c.hash.empty()) return refuse("off", std::string(SENTENCE_OFF));
  if (!known) return refuse("not_account", std::string(SENTENCE_NOT_ACCOUNT));
  if (c.locked_until > now) return locked(c.locked_until, now);
  std::erase_if(c.trusted, [&](const auto& e) { return e.second <= now; });

  bool ok = false;
  std::int64_t until = 0;
  if (auto t = c.trusted.find(std::string(sender)); t != c.trusted.end()) {
    ok = password_matches(c, password);
    until = t->second;
  } else {
    if (unicode::is_blank(code)) return refuse("need_totp", std::string(SENTENCE_NEED_TOTP));
    // Both checks run whatever the first answers, so the time taken says nothing about which failed.
    CodeCheck k = check_code(*secret, code, now, c.last_step);
    bool pw = password_matches(c, password);
    if (k.accepted && pw) {
      ok = true;
      until = now + TRUST_SECS;
      c.last_step = k.step;
      c.trusted[std::string(sender)] = until;
    }
  }
  if (ok) {
    c.fails = 0;
    return Verdict{true, until, {}, {}};
  }
  c.fails = std::min(c.fails, MAX_FAILS - 1) + 1;  // a hostile file's count cannot wrap round
  if (c.fails >= MAX_FAILS) {
    c.fails = 0;
    c.locked_until = now + LOCK_SECS;
    return locked(c.locked_until, now);
  }
  return refuse("credentials", std::string(SENTENCE_CREDENTIALS));
}

}  // namespace zd::unattended
