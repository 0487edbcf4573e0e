// The unattended-access store and decision: file formats and hostile files, the private writer
// against planted links, the password rules, the hash against the argon2 program, codes against the
// RFC 6238 vectors and oathtool, and the decision's steps with the clock passed in.
#include "remote-host/unattended.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/base32.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/tests/shell_output.h"
#include "base/tests/temp_dir.h"
#include "base/unicode.h"

namespace zd::unattended {
namespace {

using zd::testing::shell_line;
using zd::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
void put(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class Unattended : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path(); }
  TempDir tmp_;
};

// ---------------------------------------------------------------------------------------------
// The configuration file

TEST_F(Unattended, ConfigIsWrittenInItsFixedFormAndReadBack) {
  Config c;
  c.enabled = true;
  c.salt = "c2FsdA==";
  c.hash = "aGFzaA==";
  c.trusted = {{"b", 20}, {"B", 30}, {"a", 10}};
  c.fails = 3;
  c.locked_until = -1;
  c.last_step = 57'000'000;
  c.telegram = true;
  ASSERT_TRUE(save(dir(), c));
  EXPECT_EQ(read(dir() / CONFIG_FILE), R"({
  "enabled": true,
  "salt": "c2FsdA==",
  "hash": "aGFzaA==",
  "trusted": {
    "B": 30,
    "a": 10,
    "b": 20
  },
  "fails": 3,
  "locked_until": -1,
  "last_step": 57000000,
  "telegram": true
})");
  EXPECT_EQ(mode_of(dir() / CONFIG_FILE), 0600u);
  EXPECT_EQ(load(dir()), c);
  // The default writes every key too.
  EXPECT_EQ(config_text(Config{}), R"({
  "enabled": false,
  "salt": "",
  "hash": "",
  "trusted": {},
  "fails": 0,
  "locked_until": 0,
  "last_step": 0,
  "telegram": false
})");
}

TEST_F(Unattended, HostileConfigFilesReadAsAllOff) {
  const std::string on = R"("enabled": true, "salt": "c2FsdA==", "hash": "aGFzaA==")";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string huge = "{" + on + ", \"pad\": \"" + std::string(FILE_READ_LIMIT_BYTES, 'x') + "\"}";
  const Case cases[] = {
      {"no enabled, though a hash", R"({"salt": "c2FsdA==", "hash": "aGFzaA=="})"},
      {"enabled as text", R"({"enabled": "true"})"},
      {"enabled as number", R"({"enabled": 1})"},
      {"repeated key", "{" + on + R"(, "enabled": true})"},
      {"repeated key inside trusted", "{" + on + R"(, "trusted": {"k": 1, "k": 2}})"},
      {"trusted not an object", "{" + on + R"(, "trusted": ["k"]})"},
      {"trusted value text", "{" + on + R"(, "trusted": {"k": "1"}})"},
      {"trusted value fraction", "{" + on + R"(, "trusted": {"k": 1.5}})"},
      {"trusted value beyond 64 bits", "{" + on + R"(, "trusted": {"k": 18446744073709551615}})"},
      {"fails negative", "{" + on + R"(, "fails": -1})"},
      {"fails beyond 32 bits", "{" + on + R"(, "fails": 4294967296})"},
      {"locked_until text", "{" + on + R"(, "locked_until": "0"})"},
      {"last_step fraction", "{" + on + R"(, "last_step": 1.0})"},
      {"telegram null", "{" + on + R"(, "telegram": null})"},
      {"salt number", R"({"enabled": true, "salt": 5})"},
      {"array", "[true]"},
      {"not JSON", "{" + on},
      {"trailing data", "{" + on + "} {}"},
      {"empty", ""},
      {"too deep", "{" + on + ", \"x\": " + std::string(200, '[') + std::string(200, ']') + "}"},
      {"larger than the limit", huge},
  };
  for (const Case& c : cases) {
    put(dir() / CONFIG_FILE, c.text);
    EXPECT_EQ(load(dir()), Config{}) << c.name;
  }
  // A missing file, a folder and a link in its place read as off too.
  fs::remove(dir() / CONFIG_FILE);
  EXPECT_EQ(load(dir()), Config{});
  fs::create_directory(dir() / CONFIG_FILE);
  EXPECT_EQ(load(dir()), Config{});
  fs::remove(dir() / CONFIG_FILE);
  put(dir() / "elsewhere.json", "{" + on + "}");
  fs::create_symlink(dir() / "elsewhere.json", dir() / CONFIG_FILE);
  EXPECT_EQ(load(dir()), Config{});
  // A pipe with no writer would block an ordinary open for ever.
  fs::remove(dir() / CONFIG_FILE);
  ASSERT_EQ(::mkfifo((dir() / CONFIG_FILE).c_str(), 0600), 0);
  EXPECT_EQ(load(dir()), Config{});
  ASSERT_EQ(::mkfifo((dir() / PEERS_FILE).c_str(), 0600), 0);
  EXPECT_TRUE(load_peers(dir()).empty());
  ASSERT_EQ(::mkfifo((dir() / LOG_FILE).c_str(), 0600), 0);
  EXPECT_TRUE(read_log(dir(), 5).empty());
  log_at(dir(), "ended", "Desk", 1);  // the pipe is replaced by the file
  EXPECT_EQ(read_log(dir(), 5).size(), 1u);
}

TEST_F(Unattended, ConfigReadsLeniently) {
  put(dir() / CONFIG_FILE, R"({"enabled": true, "hash": "aGFzaA==", "unknown": [1, {"x": 2}], "fails": 4})");
  Config c = load(dir());
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.hash, "aGFzaA==");
  EXPECT_EQ(c.fails, 4u);
  EXPECT_FALSE(c.telegram);
  EXPECT_TRUE(c.trusted.empty());
}

// ---------------------------------------------------------------------------------------------
// The list of computers

TEST_F(Unattended, PeersRoundTripAndAnyFaultEmptiesTheList) {
  std::vector<Peer> peers = {{"c2lnbjE=", "c2VhbDE=", "Desk"}, {"c2lnbjI=", "c2VhbDI=", "Laptop (é)"}};
  ASSERT_TRUE(save_peers(dir(), peers));
  EXPECT_EQ(read(dir() / PEERS_FILE), R"x([
  {
    "sign_pk": "c2lnbjE=",
    "seal_pk": "c2VhbDE=",
    "name": "Desk"
  },
  {
    "sign_pk": "c2lnbjI=",
    "seal_pk": "c2VhbDI=",
    "name": "Laptop (é)"
  }
])x");
  EXPECT_EQ(load_peers(dir()), peers);

  const char* faults[] = {
      R"([{"sign_pk": "a", "seal_pk": "b", "name": "n"}, {"sign_pk": "a", "seal_pk": "b"}])",
      R"([{"sign_pk": "a", "seal_pk": "b", "name": 5}])",
      R"([{"sign_pk": "a", "sign_pk": "a", "seal_pk": "b", "name": "n"}])",
      R"([{"sign_pk": "a", "seal_pk": "b", "name": "n"}, 7])",
      R"({"sign_pk": "a", "seal_pk": "b", "name": "n"})",
      R"([)",
  };
  for (const char* f : faults) {
    put(dir() / PEERS_FILE, f);
    EXPECT_TRUE(load_peers(dir()).empty()) << f;
  }
}

TEST_F(Unattended, AnEqualListLeavesTheFileUntouched) {
  std::vector<Peer> peers = {{"s", "k", "Desk"}};
  ASSERT_TRUE(save_peers(dir(), peers));
  fs::path f = dir() / PEERS_FILE;
  auto old = fs::last_write_time(f) - std::chrono::hours(1);
  fs::last_write_time(f, old);
  struct stat before {};
  ::stat(f.c_str(), &before);

  ASSERT_TRUE(save_peers(dir(), peers));
  struct stat after {};
  ::stat(f.c_str(), &after);
  EXPECT_EQ(fs::last_write_time(f), old);
  EXPECT_EQ(before.st_ino, after.st_ino);

  peers[0].name = "Desk 2";
  ASSERT_TRUE(save_peers(dir(), peers));
  EXPECT_NE(fs::last_write_time(f), old);
  EXPECT_EQ(load_peers(dir()), peers);
}

// ---------------------------------------------------------------------------------------------
// The access log

TEST_F(Unattended, TheLogKeepsItsNewest500LinesAndOldLinesAsTheyAre) {
  std::string text = "not json\r\n\n";
  for (int i = 2; i < 500; ++i)
    text += R"({"ts":)" + std::to_string(i) + R"(,"event":"e)" + std::to_string(i) + R"(","who":"w"})" + "\n";
  put(dir() / LOG_FILE, text);
  log_at(dir(), "connected", "Desk", 1000);
  std::string after = read(dir() / LOG_FILE);
  ASSERT_EQ(after.back(), '\n');
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 500);
  // The first line went; the empty line stays a line; the new one is compact, keys in order.
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), "\n");
  EXPECT_NE(after.find("\n"
                       R"({"ts":1000,"event":"connected","who":"Desk"})"
                       "\n"),
            std::string::npos);
  EXPECT_EQ(mode_of(dir() / LOG_FILE), 0600u);

  auto entries = read_log(dir(), 3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (LogEntry{1000, "connected", "Desk"}));
  EXPECT_EQ(entries[1].event, "e499");
  EXPECT_EQ(entries[2].event, "e498");
  EXPECT_EQ(read_log(dir(), 10'000).size(), 499u);  // the empty line does not parse
}

TEST_F(Unattended, WhoIsCutAt80CharactersNeverInsideOne) {
  std::string who;
  for (int i = 0; i < 100; ++i) who += "é";
  log_at(dir(), "refused:credentials", who, 5);
  auto e = read_log(dir(), 1);
  ASSERT_EQ(e.size(), 1u);
  std::string want;
  for (int i = 0; i < 80; ++i) want += "é";
  EXPECT_EQ(e[0].who, want);
}

// Anyone who knows the ID may ask under a name of their choosing: strangers' lines are bounded apart
// from the account's, so no number of them pushes the account's out, and a long name cannot hide
// the ending that tells a stranger's line.
TEST_F(Unattended, StrangersCannotWashTheAccountsLinesOut) {
  std::string text;
  for (std::size_t i = 0; i < LOG_KEEP_LINES; ++i)
    text += R"({"ts":)" + std::to_string(i) + R"(,"event":"connected","who":"Desk"})" + "\n";
  put(dir() / LOG_FILE, text);
  const std::string posing = "Desk" + std::string(WHO_MAX_CHARS, ' ');
  const int asked = 2 * static_cast<int>(LOG_STRANGER_LINES) + 1;
  for (int i = 0; i < asked; ++i)
    log_at(dir(), "refused:not_account", stranger_who(i % 2 ? posing : "Stranger " + std::to_string(i)),
           1000 + i);
  auto count = [&](auto pred) {
    auto all = read_log(dir(), 10'000);
    return std::count_if(all.begin(), all.end(), pred);
  };
  auto account = [](const LogEntry& e) { return e.who == "Desk"; };
  auto stranger = [](const LogEntry& e) { return e.who.ends_with(STRANGER_SUFFIX); };
  EXPECT_EQ(count(account), static_cast<long>(LOG_KEEP_LINES));
  EXPECT_EQ(count(stranger), static_cast<long>(LOG_STRANGER_LINES));
  EXPECT_EQ(count([](const LogEntry& e) { return e.ts == 0; }), 1) << "the account's oldest line went";
  EXPECT_EQ(read_log(dir(), 1)[0].ts, 1000 + asked - 1);
  // Each stranger's line says so, within the 80 characters.
  auto newest = read_log(dir(), 2);
  for (const auto& e : newest) {
    EXPECT_TRUE(e.who.ends_with(STRANGER_SUFFIX)) << e.who;
    EXPECT_LE(unicode::decode(e.who).size(), WHO_MAX_CHARS);
  }
  // The account's own next line takes the place of its oldest, not of a stranger's.
  log_at(dir(), "ended", "Desk", 5000);
  EXPECT_EQ(count(account), static_cast<long>(LOG_KEEP_LINES));
  EXPECT_EQ(count(stranger), static_cast<long>(LOG_STRANGER_LINES));
  EXPECT_EQ(count([](const LogEntry& e) { return e.ts == 0; }), 0);
}

TEST_F(Unattended, HostileLogFilesAreBounded) {
  // Far beyond the read limit, and one line with no line feed at all: the append still ends with
  // at most 500 lines of bounded size.
  std::string line = R"({"ts":1,"event":"x","who":"y"})"
                     "\n";
  std::string big;
  while (big.size() < 3 * FILE_READ_LIMIT_BYTES) big += line;
  put(dir() / LOG_FILE, big);
  log_at(dir(), "ended", "Desk", 2);
  std::string after = read(dir() / LOG_FILE);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 500);
  EXPECT_EQ(read_log(dir(), 1)[0].event, "ended");

  put(dir() / LOG_FILE, std::string(2 * FILE_READ_LIMIT_BYTES, 'x'));
  log_at(dir(), "ended", "Desk", 3);
  EXPECT_EQ(read(dir() / LOG_FILE), R"({"ts":3,"event":"ended","who":"Desk"})"
                                    "\n");

  // Not UTF-8: starts from no lines.
  put(dir() / LOG_FILE, "\xff\xfe\n");
  log_at(dir(), "ended", "Desk", 4);
  EXPECT_EQ(read(dir() / LOG_FILE), R"({"ts":4,"event":"ended","who":"Desk"})"
                                    "\n");
}

// ---------------------------------------------------------------------------------------------
// The private writer against links planted by whoever can write the folder. The login-window agent
// writes here as root, so a write through any of these links would overwrite a file of root's.

TEST_F(Unattended, PlantedLinksRedirectNothingOutsideTheFolder) {
  TempDir outside;
  fs::path victim = outside.path() / "victim";
  put(victim, "precious");
  fs::permissions(victim, fs::perms(0644));
  fs::path missing = outside.path() / "created";

  struct Case {
    const char* name;
    fs::path link;
    fs::path points_to;
  };
  const Case cases[] = {
      {"log temporary to a file", dir() / "remote-log.tmp", victim},
      {"log temporary to nothing yet", dir() / "remote-log.tmp", missing},
      {"configuration temporary", dir() / "remote-unattended.tmp", victim},
      {"list temporary", dir() / "remote-peers.tmp", victim},
      {"the log itself", dir() / LOG_FILE, victim},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.points_to, c.link);
    log_at(dir(), "enabled", "this computer", 1);
    ASSERT_TRUE(save(dir(), Config{}));
    ASSERT_TRUE(save_peers(dir(), {{"s", "k", c.name}}));

    EXPECT_EQ(read(victim), "precious") << c.name;
    EXPECT_EQ(mode_of(victim), 0644u) << c.name;
    EXPECT_FALSE(fs::exists(missing)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1) << c.name;
    for (auto f : {LOG_FILE, CONFIG_FILE, PEERS_FILE}) {
      EXPECT_FALSE(fs::is_symlink(dir() / f)) << c.name;
      EXPECT_EQ(mode_of(dir() / f), 0600u) << c.name << " " << f;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.link)) && fs::is_symlink(fs::symlink_status(c.link)))
        << c.name;
    EXPECT_EQ(read_log(dir(), 1).at(0).event, "enabled");
    fs::remove(dir() / LOG_FILE);
  }
}

TEST_F(Unattended, AWriteReplacesAFileOfAnotherModeWithAPrivateOne) {
  fs::path target = dir() / CONFIG_FILE;
  put(target, "{}");
  fs::permissions(target, fs::perms(0666));
  put(dir() / "remote-unattended.tmp", "left by a crash");
  fs::permissions(dir() / "remote-unattended.tmp", fs::perms(0666));
  ::umask(0);
  ASSERT_TRUE(write_private(target, as_bytes("new")));
  ::umask(022);
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir() / "remote-unattended.tmp"));

  auto fail = write_private(dir() / "no-such-folder" / "x.json", as_bytes("x"));
  ASSERT_FALSE(fail);
  EXPECT_NE(fail.error().find("No such file or directory"), std::string::npos) << fail.error();
}

// ---------------------------------------------------------------------------------------------
// Passwords

TEST(UnattendedPassword, RulesInTheirOrder) {
  const std::string LENGTH = "The unattended password needs at least 12 characters.";
  const std::string CASES = "The unattended password needs both upper-case and lower-case letters.";
  const std::string DIGIT = "The unattended password needs a number.";
  const std::string SYMBOL = "The unattended password needs a symbol, such as ! or #.";
  struct Case {
    std::string password;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"abcdefghij-É1234567", std::nullopt},   // 19 characters, the upper case letter not ASCII
      {"éééééééééé-É12345678", std::nullopt},  // 20 characters, bytes beyond that
      {"Abcdefghij12", SYMBOL},
      {"ABCDEFGHIJ1!", CASES},
      {"abcdefghij1!", CASES},
      {"Abcdefghij!", LENGTH},  // 11 characters, and no digit either
      {"a", LENGTH},
      {"éééééééééÉ!", LENGTH},  // 11 characters in 21 bytes
      {"Abcdefghijk!", DIGIT},
      {"Abcdefghij١!", DIGIT},          // an Arabic-Indic digit is no ASCII digit
      {"Abc defghij 1", SYMBOL},        // spaces are no symbols
      {"Abc\tdef\u00a0ghij1", SYMBOL},  // nor other white space
      {"Abcdefghij1€", std::nullopt},
      {" Abcdefghij1! ", std::nullopt},  // used as typed
  };
  for (const Case& c : cases) EXPECT_EQ(password_problem(c.password), c.problem) << c.password;
}

TEST(UnattendedPassword, HashMatchesTheArgon2Program) {
  const std::string salt = "sixteen byte slt";
  const std::string password = "Correct-Horse-9é";
  std::string hex = shell_line("printf '%s' '" + password + "' | argon2 '" + salt + "' -id -t 3 -m 16 -p 1 -l 32 -r");
  ASSERT_EQ(hex.size(), 64u) << "argon2 answered: " << hex;
  auto raw = hex_decode(hex);
  ASSERT_TRUE(raw);
  Config c;
  c.salt = b64_encode(as_bytes(salt));
  c.hash = b64_encode(*raw);
  EXPECT_TRUE(password_matches(c, password));
  EXPECT_FALSE(password_matches(c, password + " "));
  EXPECT_FALSE(password_matches(c, "correct-Horse-9é"));

  // A hash of another length, or text that is not Base64, never matches.
  Config bad = c;
  bad.hash = b64_encode(ByteView(raw->data(), 31));
  EXPECT_FALSE(password_matches(bad, password));
  bad = c;
  bad.salt = "not base64";
  EXPECT_FALSE(password_matches(bad, password));
  bad = c;
  bad.hash = "";
  EXPECT_FALSE(password_matches(bad, password));

  // set_password draws a fresh salt each time.
  Config a, b;
  ASSERT_TRUE(set_password(a, password));
  ASSERT_TRUE(set_password(b, password));
  EXPECT_NE(a.salt, b.salt);
  EXPECT_EQ(b64_decode(a.salt)->size(), SALT_BYTES);
  EXPECT_EQ(b64_decode(a.hash)->size(), HASH_BYTES);
  EXPECT_TRUE(password_matches(a, password));
  EXPECT_FALSE(password_matches(a, "Correct-Horse-9e"));
}

// ---------------------------------------------------------------------------------------------
// Authenticator codes

const std::string RFC_SECRET = "12345678901234567890";

TEST(UnattendedCode, Rfc6238Vectors) {
  // RFC 6238 appendix B, SHA-1, cut to six digits.
  const std::pair<std::int64_t, std::uint32_t> vectors[] = {
      {59, 287082},       {1111111109, 81804},  {1111111111, 50471},
      {1234567890, 5924}, {2000000000, 279037}, {20000000000, 353130},
  };
  for (auto [t, code] : vectors) EXPECT_EQ(code_at(as_bytes(RFC_SECRET), t / STEP_SECS), code) << t;
}

TEST(UnattendedCode, CodesAgreeWithOathtool) {
  auto secret = new_secret();
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), SECRET_BYTES);
  std::string b32 = b32_encode(secret->reveal());
  ASSERT_EQ(b32.size(), 32u);
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{59}, std::int64_t{1'700'000'000}, now()}) {
    std::string expected = shell_line("oathtool --totp -b -d 6 -s 30 -N @" + std::to_string(t) + " " + b32);
    ASSERT_EQ(expected.size(), 6u) << "oathtool answered: " << expected;
    char mine[8];
    std::snprintf(mine, sizeof mine, "%06u", code_at(secret->reveal(), t / STEP_SECS));
    EXPECT_EQ(mine, expected) << t;
  }
}

std::string code_text(ByteView s, std::int64_t step) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", code_at(s, step));
  return buf;
}

TEST(UnattendedCode, WindowOfThreeStepsNewerThanTheLastOne) {
  ByteView s = as_bytes(RFC_SECRET);
  const std::int64_t now = 1'700'000'015;  // inside step t
  const std::int64_t t = now / STEP_SECS;
  struct Case {
    std::int64_t step;
    std::int64_t last_step;
    bool accepted;
  };
  const Case cases[] = {
      {t - 2, 0, false}, {t - 1, 0, true}, {t, 0, true},          {t + 1, 0, true}, {t + 2, 0, false},
      {t, t, false},     {t + 1, t, true}, {t - 1, t - 1, false}, {t, t - 1, true}, {t + 1, t + 1, false},
  };
  for (const Case& c : cases) {
    std::string typed = code_text(s, c.step);
    CodeCheck k = check_code(s, typed, now, c.last_step);
    EXPECT_EQ(k.accepted, c.accepted) << c.step - t << " last " << c.last_step - t;
    if (c.accepted) {
      EXPECT_EQ(k.step, c.step);
    }
  }
}

TEST(UnattendedCode, TypedForms) {
  ByteView s = as_bytes(RFC_SECRET);
  const std::int64_t now = 59;  // code 287082
  struct Case {
    std::string typed;
    bool accepted;
  };
  const Case cases[] = {
      {"287082", true},     {"287 082", true},  {"  287082\t", true}, {"287\u00a0082\u3000", true},
      {"28708", false},     {"2870820", false}, {"28708a", false},    {"２８７０８２", false},
      {"287082\n1", false}, {"", false},        {"-87082", false},    {"+287082", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_code(s, c.typed, now, 0).accepted, c.accepted) << c.typed;
}

TEST(UnattendedCode, EnrolmentAddress) {
  ByteView s = as_bytes(RFC_SECRET);
  const std::string tail =
      "?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Zavik Deck&algorithm=SHA1&digits=6&period=30";
  const std::pair<std::string, std::string> cases[] = {
      {"Ann's Desk (é)", "Ann%27s%20Desk%20%28%C3%A9%29"},
      {"plain-Name_1.2~", "plain-Name_1.2~"},
      {"a/b?c&d=e#f%", "a%2Fb%3Fc%26d%3De%23f%25"},
      {"", ""},
  };
  for (const auto& [label, encoded] : cases)
    EXPECT_EQ(otpauth_uri(s, label), "otpauth://totp/Zavik Deck:" + encoded + tail);
}

// ---------------------------------------------------------------------------------------------
// The decision. `now` is the injected clock.

class Decide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(set_password(base_, PASSWORD));
    base_.enabled = true;
  }
  std::string code(std::int64_t at) const { return code_text(secret(), at / STEP_SECS); }
  ByteView secret() const { return as_bytes(RFC_SECRET); }
  Verdict ask(Config& c, std::string_view sender, std::string_view password, std::string_view typed,
              std::int64_t at, bool known = true) {
    return decide(c, secret(), sender, known, password, typed, at);
  }

  static constexpr std::string_view PASSWORD = "Right-Password-1";
  static constexpr std::int64_t T0 = 1'700'000'010;
  static inline Config base_;
};

TEST_F(Decide, RefusedBeforeAnyCheck) {
  Config off = base_;
  off.enabled = false;
  Config no_hash = base_;
  no_hash.hash.clear();
  struct Case {
    const char* name;
    Config config;
    bool with_secret;
    bool known;
    std::string code;
    std::string reason;
  };
  const Case cases[] = {
      {"disabled", off, true, true, "off", "unattended access is off on that computer"},
      {"no hash", no_hash, true, true, "off", "unattended access is off on that computer"},
      {"no secret", base_, false, true, "off", "unattended access is off on that computer"},
      {"not in the list", base_, true, false, "not_account",
       "that computer does not know this one yet: open Zavik Deck there and unlock it once, so it sees your "
       "account's computers"},
  };
  for (const Case& c : cases) {
    Config cfg = c.config;
    Verdict v = c.with_secret ? ask(cfg, "S", PASSWORD, code(T0), T0, c.known)
                              : decide(cfg, std::nullopt, "S", c.known, PASSWORD, code(T0), T0);
    EXPECT_FALSE(v.accepted) << c.name;
    EXPECT_EQ(v.code, c.code) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(cfg, c.config) << c.name;
  }
}

TEST_F(Decide, ACodeOnceUsedIsNeverAcceptedAgain) {
  Config c = base_;
  Verdict v = ask(c, "A", PASSWORD, code(T0), T0);
  ASSERT_TRUE(v.accepted) << v.reason;
  EXPECT_EQ(v.trusted_until, T0 + TRUST_SECS);
  EXPECT_EQ(c.last_step, T0 / STEP_SECS);
  EXPECT_EQ(c.trusted.at("A"), T0 + TRUST_SECS);

  // Another computer, not trusted, with the right password and the same code 10 s later.
  v = ask(c, "B", PASSWORD, code(T0), T0 + 10);
  EXPECT_FALSE(v.accepted);
  EXPECT_EQ(v.code, "credentials");
  EXPECT_EQ(v.reason, "wrong password or 2FA code");
  EXPECT_EQ(c.fails, 1u);
  EXPECT_FALSE(c.trusted.contains("B"));
}

TEST_F(Decide, TrustSparesTheCodeUntilItEnds) {
  Config c = base_;
  ASSERT_TRUE(ask(c, "A", PASSWORD, code(T0), T0).accepted);
  const std::int64_t until = T0 + TRUST_SECS;

  // A blank code: need_totp from a stranger (no failure), accepted from the trusted computer, whose
  // trust is not extended.
  Verdict v = ask(c, "B", PASSWORD, "  ", T0 + 100);
  EXPECT_EQ(v.code, "need_totp");
  EXPECT_EQ(v.reason, "enter the 6-digit code from your authenticator app");
  EXPECT_EQ(c.fails, 0u);
  v = ask(c, "A", PASSWORD, "", T0 + 100);
  ASSERT_TRUE(v.accepted);
  EXPECT_EQ(v.trusted_until, until);
  // A typed wrong code is ignored while trusted; a wrong password counts and keeps the trust.
  EXPECT_TRUE(ask(c, "A", PASSWORD, "000000", T0 + 200).accepted);
  v = ask(c, "A", "wrong", "", T0 + 300);
  EXPECT_EQ(v.code, "credentials");
  EXPECT_EQ(c.fails, 1u);
  EXPECT_TRUE(c.trusted.contains("A"));
  EXPECT_TRUE(ask(c, "A", PASSWORD, "", T0 + 400).accepted);
  EXPECT_EQ(c.fails, 0u);

  // Trust ending exactly now: the entry goes and a code is asked for.
  v = ask(c, "A", PASSWORD, "", until);
  EXPECT_EQ(v.code, "need_totp");
  EXPECT_FALSE(c.trusted.contains("A"));
}

TEST_F(Decide, FiveWrongTriesLockFor15Minutes) {
  Config c = base_;
  // Wrong password with a right code, right password with a wrong code, from several computers.
  const std::pair<std::string, std::string> tries[] = {
      {"wrong", code(T0)}, {std::string(PASSWORD), "000000"}, {"wrong", "123 456"}, {"", "111111"}};
  std::int64_t at = T0;
  for (const auto& [pw, typed] : tries) {
    Verdict v = ask(c, "S" + std::to_string(at), pw, typed, at);
    EXPECT_EQ(v.code, "credentials");
    ++at;
  }
  EXPECT_EQ(c.fails, 4u);
  Verdict v = ask(c, "A", "wrong", code(at), at);
  EXPECT_EQ(v.code, "locked");
  EXPECT_EQ(v.reason, "too many wrong tries: try again in 15 min");
  EXPECT_EQ(c.fails, 0u);
  EXPECT_EQ(c.locked_until, at + LOCK_SECS);
  EXPECT_EQ(c.last_step, 0);  // the right code was not used up

  // Locked: refused before anything is checked, nothing changes, even right credentials.
  const std::int64_t until = c.locked_until;
  Config before = c;
  v = ask(c, "A", PASSWORD, code(at + 61), at + 61);
  EXPECT_EQ(v.reason, "too many wrong tries: try again in 14 min");
  EXPECT_EQ(c, before);
  EXPECT_EQ(ask(c, "A", PASSWORD, code(until - 1), until - 1).reason,
            "too many wrong tries: try again in 1 min");
  // At exactly locked_until it is over, and five more failures are needed.
  v = ask(c, "A", PASSWORD, code(until), until);
  EXPECT_TRUE(v.accepted) << v.reason;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(c, "B", "wrong", "000000", until + 1 + i).code, "credentials");
  EXPECT_EQ(ask(c, "B", "wrong", "000000", until + 10).code, "locked");
}

TEST_F(Decide, AHostileFailureCountLocksAtOnce) {
  Config c = base_;
  c.fails = 0xFFFFFFFFu;
  EXPECT_EQ(ask(c, "B", "wrong", "000000", T0).code, "locked");
  EXPECT_EQ(c.fails, 0u);
  c.locked_until = INT64_MAX;
  EXPECT_EQ(ask(c, "B", PASSWORD, code(T0), T0).code, "locked");
}

}  // namespace
}  // namespace zd::unattended
