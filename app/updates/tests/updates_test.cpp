#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/updates/commands.h"
#include "app/updates/errors.h"
#include "app/updates/fetch.h"
#include "app/updates/finish.h"
#include "app/updates/manifest.h"
#include "app/updates/minisign.h"
#include "app/updates/stage.h"
#include "app/updates/tests/support.h"
#include "app/updates/version.h"
#include "base/base64.h"
#include "shell/config.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::updates;
using namespace zd::updates::test;

namespace {

// Points the system temporary folder at a private one for the life of a test.
struct PrivateTmp {
  fs::path dir;
  std::string old;
  bool had = false;
  explicit PrivateTmp(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    if (const char* t = std::getenv("TMPDIR")) had = true, old = t;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~PrivateTmp() {
    if (had)
      setenv("TMPDIR", old.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::size_t staging_folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("zavikterm-update")) ++n;
    return n;
  }
};

Bytes file_bytes(const fs::path& p) { return to_bytes(read_file(p)); }

}  // namespace

TEST(Versions, SemanticVersioningOrder) {
  // Each is lower than the next: the chain from the semantic-versioning rules, then build metadata.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+2", "1.0.0+10", "1.0.0+a",
                         "1.0.1", "1.2.0-beta", "1.2.0", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    EXPECT_TRUE(is_newer(chain[i + 1], chain[i]));
    EXPECT_FALSE(is_newer(chain[i], chain[i + 1]));
  }
  EXPECT_FALSE(is_newer("1.0.31", "1.0.31"));
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.0-a..b", "", "1.0.x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad).has_value());
    EXPECT_FALSE(is_newer(bad, "0.0.1"));
  }
  EXPECT_TRUE(parse_version("1.0.0+001").has_value());  // build metadata may have leading zeros
}

TEST(Manifest, ReadsTheOfferAndRefusesWhatIsNotOne) {
  const std::string key(platform_key());
  auto doc = [&](Json extra) {
    Json m{{"version", "1.0.32"}, {"platforms", {{key, {{"url", "https://r/x.tar.gz"}, {"signature", "c2ln"}}}}}};
    if (extra.is_object()) m.update(extra);
    return m.dump();
  };
  auto offer = read_manifest(doc({{"notes", "- fixed"}, {"pub_date", "2026-11-30T08:00:00Z"}}), "1.0.31");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "1.0.32");
  EXPECT_EQ((*offer)->current, "1.0.31");
  EXPECT_EQ((*offer)->notes, "- fixed");
  EXPECT_EQ((*offer)->date, "2026-11-30");
  EXPECT_EQ((*offer)->url, "https://r/x.tar.gz");
  EXPECT_EQ((*offer)->signature, "c2ln");

  // Not newer: no offer.
  for (const char* running : {"1.0.32", "1.0.33", "1.0.32+7"}) {
    auto none = read_manifest(doc({}), running);
    ASSERT_TRUE(none) << running;
    EXPECT_FALSE(none->has_value()) << running;
  }
  // A pre-release of the running version's successor is offered; one of the running version is not.
  EXPECT_TRUE(*read_manifest(doc({{"version", "1.0.32-beta.1"}}), "1.0.31"));
  EXPECT_FALSE(*read_manifest(doc({{"version", "1.0.31-beta.1"}}), "1.0.31"));

  struct Bad {
    const char* what;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"repeated key", R"({"version":"1.0.32","version":"1.0.33"})"},
      {"not an object", "[]"},
      {"no version", Json{{"platforms", Json::object()}}.dump()},
      {"bad version", doc({{"version", "1.0"}})},
      {"notes not text", doc({{"notes", 3}})},
      {"no archive for this system", doc({{"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}})},
      {"no signature", doc({{"platforms", {{key, {{"url", "u"}}}}}})},
  };
  for (const auto& b : bad) {
    auto r = read_manifest(b.text, "1.0.31");
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().kind, UpdateError::Kind::NoManifest) << b.what;
  }
  // A date that is not one is left out rather than refusing the update.
  EXPECT_EQ((*read_manifest(doc({{"pub_date", "yesterday"}}), "1.0.31"))->date, std::nullopt);
}

TEST(Manifest, FoundKeepsItsKeyOrderAndCutsNotesByCharacters) {
  Offer o{"1.2.0", "1.1.0", "", std::nullopt, "u", "s"};
  std::string notes;
  for (int i = 0; i < 25'000; ++i) notes += (i % 2) ? "é" : "a";  // two-byte and one-byte characters
  o.notes = notes;
  OJson f = found(o);
  std::vector<std::string> keys;
  for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "current", "notes", "date"}));
  std::string cut = f["notes"];
  EXPECT_EQ(cut, first_chars(notes, 20'000));
  EXPECT_EQ(cut.size(), 10'000u + 2u * 10'000u);
  EXPECT_TRUE(f["date"].is_null());
  EXPECT_EQ(first_chars("ab", 5), "ab");
  o.date = "2026-01-02";
  EXPECT_EQ(found(o)["date"], "2026-01-02");
}

TEST(Downloads, OnlyUnderTheBaseAndWithoutTricks) {
  const std::string base = "https://releases.example/deck/";
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {base + "zavik-deck-1.0.32.tar.gz", true},
      {base + "v1.0.32/zavik-deck.tar.gz", true},
      {"https://releases.example/deck", false},
      {"https://releases.example/other/x.tar.gz", false},
      {"https://releases.example.evil/deck/x.tar.gz", false},
      {"http://releases.example/deck/x.tar.gz", false},
      {base + "../other/x.tar.gz", false},
      {base + "a..b.tar.gz", false},
      {base + "x.tar.gz@evil", false},
      {base + "x\\y.tar.gz", false},
      {base + "x y.tar.gz", false},
      {base + "x\ny.tar.gz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_download(c.url, base), c.ok) << c.url;
  EXPECT_FALSE(allowed_download(base + "x", ""));
}

TEST(Errors, EachKindHasItsSentence) {
  using K = UpdateError::Kind;
  struct Case {
    UpdateError e;
    std::string sentence;
  } cases[] = {
      {{K::Io, "Permission denied"},
       "The update could not be installed here (Permission denied). Move Zavik Deck to a folder you can write to and "
       "try again, or download the new version from the releases page."},
      {{K::NoManifest, "x"}, "No update information is available right now. Try again later."},
      {{K::Network, "x"}, "The update server could not be reached. Check the internet connection and try again."},
      {{K::NotPublished, "x"}, "The update server could not be reached. Check the internet connection and try again."},
      {{K::Signature, "x"}, "The downloaded update is not signed by Zavik Deck for this version, so it was not installed."},
      {{K::RestoreFailed, "/tmp/s/previous.app"},
       "The update failed halfway and the app could not be put back. The previous app is kept at /tmp/s/previous.app."},
      {{K::Refused, "x"}, "Installing needs an administrator's permission, and it was not given. Nothing was changed."},
      {{K::Other, "the update holds no app"}, "The update failed: the update holds no app"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly(c.e), c.sentence);
}

TEST(Minisign, AcceptsBothFormsSignedByTheKeyForTheVersion) {
  TempDir t;
  SigningKey key(t.path / "k");
  write_file(t.path / "a.tar.gz", std::string(100'000, 'z'));
  Bytes data = file_bytes(t.path / "a.tar.gz");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    std::string sig = key.sign(t.path / "a.tar.gz", "timestamp:1 file:a.tar.gz version:1.0.32", legacy);
    EXPECT_TRUE(verify_minisign(data, sig, key.config(), "1.0.32"));
    EXPECT_TRUE(verify_minisign(data, sig, key.config(), std::nullopt));
  }
}

TEST(Minisign, RefusesEverythingElse) {
  TempDir t;
  SigningKey key(t.path / "k"), other(t.path / "o");
  fs::path f = t.path / "a.tar.gz";
  write_file(f, "archive bytes");
  Bytes data = file_bytes(f);
  std::string good = key.sign(f, "version:1.0.32");
  std::string sig_file = read_file(f.string() + ".minisig");
  auto b64 = [](const std::string& s) { return b64_encode(as_bytes(s)); };
  // The trusted comment changed after signing: the global signature no longer holds.
  std::string edited = sig_file;
  edited.replace(edited.find("version:1.0.32"), 14, "version:1.0.99");

  Bytes tampered = data;
  tampered[0] ^= 1;
  struct Case {
    const char* what;
    Bytes archive;
    std::string sig;
    std::string pub;
    std::optional<std::string_view> version;
  } cases[] = {
      {"changed archive", tampered, good, key.config(), "1.0.32"},
      {"another key", data, other.sign(f, "version:1.0.32"), key.config(), "1.0.32"},
      {"edited trusted comment", data, b64(edited), key.config(), "1.0.99"},
      {"signed for another version", data, good, key.config(), "1.0.33"},
      {"names no version", data, key.sign(f, "timestamp:1 file:a.tar.gz"), key.config(), "1.0.32"},
      {"version only as a prefix", data, key.sign(f, "version:1.0.32-rc"), key.config(), "1.0.32"},
      {"not Base64", data, "%%%", key.config(), "1.0.32"},
      {"truncated", data, b64(sig_file.substr(0, sig_file.find("trusted"))), key.config(), "1.0.32"},
      {"bad public key", data, good, "AAAA", "1.0.32"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.archive, c.sig, c.pub, c.version);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, UpdateError::Kind::Signature) << c.what;
    EXPECT_EQ(friendly(r.error()), "The downloaded update is not signed by Zavik Deck for this version, so it was not installed.");
  }
}

TEST(Progress, PacedAtMoreThan150Ms) {
  using C = ProgressPacer::Clock;
  C::time_point t0{};
  ProgressPacer p(t0);
  struct Step {
    int at_ms;
    bool due;
  } steps[] = {{0, true}, {100, false}, {150, false}, {151, true}, {200, false}, {302, true}, {2000, true}};
  for (const auto& s : steps) EXPECT_EQ(p.due(t0 + std::chrono::milliseconds(s.at_ms)), s.due) << s.at_ms;
}

TEST(SwapScript, KickStepOnlyWhenAskedAndNeverWithTheHostsFileAsText) {
  EXPECT_EQ(kick_step(false, "zavikterm"), "");
  EXPECT_EQ(kick_step(true, ""), "");
  std::string kick = kick_step(true, "zavikterm");
  // The pid file is "$3" and the program "$4": neither a path nor a name is ever part of the script.
  EXPECT_NE(kick.find("\"$0/Contents/MacOS/$4\" --background-host"), std::string::npos);
  EXPECT_NE(kick.find("< \"$3\""), std::string::npos);
  EXPECT_EQ(kick.find("zavikterm"), std::string::npos);
  std::string s = swap_script(42, kick);
  EXPECT_NE(s.find("while /bin/kill -0 42 2>/dev/null;"), std::string::npos);
  EXPECT_NE(s.find("/usr/bin/touch \"$0\"; " + kick + "if [ -d"), std::string::npos);
  EXPECT_TRUE(s.ends_with("exec \"$0/Contents/MacOS/$4\""));
}

// Archives that must not be unpacked, each refused with its sentence and nothing left behind.
TEST(Stage, RefusesHostileOrIncompleteArchives) {
  TempDir t;
  PrivateTmp tmp(t.path / "tmp");
  fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
  auto before = snapshot(t.path / "apps");
  const std::string outside = "the update contains a path outside the app";
  Json app = app_entries("1.0.32");
  auto with = [&](Json extra) {
    Json e = app;
    for (auto& x : extra) e.push_back(x);
    return e;
  };
  struct Case {
    const char* what;
    Json entries;
    std::string sentence;
  } cases[] = {
      {"climbs with ..", with({file_entry("Zavik Deck.app/../../escaped", "x")}), outside},
      {"absolute name", with({file_entry("/tmp/zd-escaped-absolute", "x")}), outside},
      {"link out", with({link_entry("Zavik Deck.app/Contents/out", "../../../..")}), outside},
      {"absolute link", with({link_entry("Zavik Deck.app/Contents/etc", "/etc")}), outside},
      {"link then through it", Json::array({link_entry("d", "."), file_entry("d/x", "y")}), outside},
      {"hard link out", with({link_entry("Zavik Deck.app/h", "../../etc/passwd", true)}), outside},
      {"link named . to itself", with({link_entry(".", ".")}), outside},
      {"link named ./ to the app", with({link_entry("./", "Zavik Deck.app")}), outside},
      {"file named .", with({file_entry(".", "x")}), outside},
      {"no app", Json::array({dir_entry("Other"), file_entry("Other/readme", "x")}), "the update holds no app"},
      {"no MacOS", Json::array({dir_entry("Zavik Deck.app"), file_entry("Zavik Deck.app/Contents/Info.plist", "x")}),
       "the update's app is incomplete"},
      {"Info.plist a folder", Json::array({dir_entry("Zavik Deck.app/Contents/Info.plist"), dir_entry("Zavik Deck.app/Contents/MacOS")}),
       "the update's app is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_archive(t.path / "a.tar.gz", c.entries);
    auto r = stage_update(bundle, file_bytes(t.path / "a.tar.gz"));
    ASSERT_FALSE(r);
    if (std::string(c.what) == "link then through it") {
      // libarchive refuses to write through the link before our own check sees a name.
      EXPECT_FALSE(r.error().empty());
    } else {
      EXPECT_EQ(r.error(), c.sentence);
    }
    EXPECT_EQ(tmp.staging_folders(), 0u);
    EXPECT_EQ(snapshot(t.path / "apps"), before);
    EXPECT_FALSE(fs::exists(t.path / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/zd-escaped-absolute"));
  }
  write_file(t.path / "plain.tar", "not gzip");
  EXPECT_FALSE(stage_update(bundle, file_bytes(t.path / "plain.tar")));
  EXPECT_EQ(tmp.staging_folders(), 0u);
}

TEST(Stage, StagesBesideTheBundleAndKeepsTheFolder) {
  TempDir t;
  PrivateTmp tmp(t.path / "tmp");
  fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
  Json entries = app_entries("1.0.32");
  entries.push_back(link_entry("Zavik Deck.app/Contents/Resources", "MacOS"));
  make_archive(t.path / "a.tar.gz", entries);
  auto r = stage_update(bundle, file_bytes(t.path / "a.tar.gz"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->folder.parent_path(), tmp.dir);
  EXPECT_TRUE(r->folder.filename().string().starts_with("zavikterm-update"));
  EXPECT_EQ(r->folder.filename().string().size(), std::string("zavikterm-update").size() + 6);
  EXPECT_EQ(r->contents, r->folder / "Zavik Deck.app" / "Contents");
  EXPECT_NE(fs::status(r->contents / "MacOS" / "zavikterm").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::read_symlink(r->contents / "Resources"), "MacOS");
}

namespace {
// Runs fn in a child process as an ordinary user (nobody, when the tests run as root: root writes
// anywhere); answers what fn returned.
std::string as_other_user(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    std::string out = fn();
    if (write(p[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}
}  // namespace

// A bundle this user cannot change is not staged: the swap would fail, reopen the old version and
// the install would pass for done. The fallback reports the failure instead.
TEST(Stage, ReadOnlyBundleTakesTheFallbackWhichReportsIt) {
  TempDir t;
  fs::path tmp = t.path / "tmp";
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
  fs::permissions(t.path / "apps", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& p : {bundle, bundle / "Contents", bundle / "Contents" / "MacOS"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  make_archive(t.path / "a.tar.gz", app_entries("1.0.32"));
  fs::permissions(t.path / "a.tar.gz", fs::perms::all);
  Bytes archive = file_bytes(t.path / "a.tar.gz");
  auto before = snapshot(t.path / "apps");
  PrivateTmp private_tmp(tmp);

  std::string staged = as_other_user([&] {
    auto r = stage_update(bundle, archive);
    return r ? std::string("staged") : r.error();
  });
  EXPECT_TRUE(staged.starts_with("this user cannot change ")) << staged;
  std::string fallback = as_other_user([&] {
    auto r = install_replacing(bundle, archive);
    return r ? std::string("installed") : friendly(r.error());
  });
  EXPECT_TRUE(fallback.starts_with("The update could not be installed here (Permission denied)")) << fallback;
  EXPECT_EQ(snapshot(t.path / "apps"), before);
  EXPECT_EQ(private_tmp.staging_folders(), 0u);
}

namespace {
// A stand-in for /bin/mv that fails every move but the first, as on a volume that stops accepting
// changes halfway through the swap.
std::string failing_mv(const fs::path& dir) {
  fs::path mv = dir / "mv-once";
  write_file(mv,
             "#!/bin/sh\nif [ -e \"" + (dir / "moved-once").string() + "\" ]; then exit 1; fi\ntouch \"" +
                 (dir / "moved-once").string() + "\"\nexec /bin/mv \"$@\"\n",
             fs::perms::owner_all);
  return mv.string();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}
}  // namespace

// When both the install move and the restore move fail, the old Contents are all that is left of
// the app: the staging folder that holds them must stay.
TEST(SwapScript, BothMovesFailingKeepsTheOldContents) {
  TempDir t;
  fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
  fs::path staging = t.path / "zavikterm-updateAbCdEf";
  fs::path contents = staging / "Zavik Deck.app" / "Contents";
  write_file(contents / "Info.plist", "new");
  std::string script = replace_all(swap_script(999'999'999, ""), "/bin/mv ", failing_mv(t.path) + " ");
  setenv("ZD_UPDATE_REPORT", (t.path / "report").c_str(), 1);
  auto r = run({"/bin/sh", "-c", script, bundle.string(), contents.string(), staging.string()});
  EXPECT_NE(r.status, 0);
  EXPECT_FALSE(fs::exists(bundle / "Contents"));
  ASSERT_TRUE(fs::exists(staging / "previous-Contents" / "Info.plist"));
  EXPECT_EQ(read_file(staging / "previous-Contents" / "Info.plist"), "<plist><string>1.0.31</string></plist>\n");
  EXPECT_FALSE(fs::exists(t.path / "report"));
}

// The swap waits for the program to end, then swaps, removes the staging folder and starts the new
// program.
TEST(SwapScript, SwapsOnceTheProgramHasEndedAndStartsTheNewOne) {
  TempDir t;
  PrivateTmp tmp(t.path / "tmp");
  fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
  make_archive(t.path / "a.tar.gz", app_entries("1.0.32"));
  auto staged = stage_update(bundle, file_bytes(t.path / "a.tar.gz"));
  ASSERT_TRUE(staged) << staged.error();
  fs::path report = t.path / "report";
  setenv("ZD_UPDATE_REPORT", report.c_str(), 1);

  int go[2], started[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(started), 0);
  pid_t app = fork();
  if (app == 0) {
    close(go[1]);
    close(started[0]);
    char ok = finish_after_exit(bundle, *staged, std::nullopt, "zavikterm") ? '1' : '0';
    if (write(started[1], &ok, 1) != 1) _exit(2);
    char c;
    (void)!read(go[0], &c, 1);  // stays alive until the test lets it end
    _exit(0);
  }
  close(go[0]);
  close(started[1]);
  char ok = 0;
  ASSERT_EQ(read(started[0], &ok, 1), 1);
  close(started[0]);
  ASSERT_EQ(ok, '1');
  // While the program runs, nothing moves.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.31</string></plist>\n");
  EXPECT_TRUE(fs::exists(staged->folder));
  close(go[1]);
  int status = 0;
  waitpid(app, &status, 0);
  ASSERT_TRUE(wait_until([&] { return read_file(report) == "1.0.32\n"; })) << read_file(report);
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.32</string></plist>\n");
  EXPECT_TRUE(wait_until([&] { return !fs::exists(staged->folder); }));
}

TEST(Configuration, TheShippedUpdaterSettingsAreUsable) {
  auto cfg = shell::parse_app_config(read_file(fs::path(ZD_SOURCE_DIR) / "web" / "app.config.json"));
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_EQ(cfg->updater.endpoints.size(), 1u);
  EXPECT_TRUE(cfg->updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(cfg->updater.downloads.starts_with("https://"));
  EXPECT_TRUE(cfg->updater.downloads.ends_with("/"));
  EXPECT_EQ(cfg->updater.pubkey.size(), 152u);
  EXPECT_TRUE(read_public_key(cfg->updater.pubkey));
  EXPECT_TRUE(cfg->updater.require_signed_version);
  EXPECT_TRUE(updater(*cfg));
}

TEST(Configuration, TheReleaseKeyComesOnlyFromTheConfiguration) {
  TempDir t;
  SigningKey key(t.path);
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string sentence;  // empty: usable
  };
  const std::string garbled = b64_encode(as_bytes(std::string("untrusted comment: x\nnot a key line\n")));
  const Case cases[] = {
      {"usable", {"https://releases.example/latest.json"}, key.config(), ""},
      {"no endpoint", {}, key.config(), "No update information is available right now. Try again later."},
      {"no key", {"https://releases.example/latest.json"}, "", "The update failed: no release key is configured"},
      {"not Base64", {"https://releases.example/latest.json"}, "%%%",
       "The update failed: the configured release key is not usable (the public key is not Base64)"},
      {"no key line", {"https://releases.example/latest.json"}, garbled,
       "The update failed: the configured release key is not usable (the public key line is not an Ed25519 "
       "minisign key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::AppConfig cfg;
    cfg.version = "1.0.31";
    cfg.updater.endpoints = c.endpoints;
    cfg.updater.downloads = "https://releases.example/download/";
    cfg.updater.pubkey = c.pubkey;
    auto u = updater(cfg);
    if (c.sentence.empty()) {
      ASSERT_TRUE(u) << friendly(u.error());
      EXPECT_EQ(u->settings.pubkey, c.pubkey);
      EXPECT_EQ(u->settings.endpoint, c.endpoints.front());
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(friendly(u.error()), c.sentence);
    }
  }
}

namespace {

// A process that stands in for a running background host (its command line carries the flag) or
// for some other program; ends on SIGTERM. Reaped by its own thread, so a process that ended is
// gone at once and not a zombie that still answers kill -0.
struct FakeProcess {
  pid_t pid = -1;
  std::thread reaper;
  explicit FakeProcess(bool host) {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "trap 'exit 0' TERM; while :; do /bin/sleep 0.05; done", "sh", flag(host), nullptr);
      _exit(127);
    }
    reaper = std::thread([p = pid] { waitpid(p, nullptr, 0); });
    // Until the exec, the child's command line is this test's, which no swap takes for a host.
    std::string want = std::string(flag(host)) + '\0';
    EXPECT_TRUE(wait_until([&] { return read_file(fs::path("/proc") / std::to_string(pid) / "cmdline").ends_with(want); }));
  }
  static const char* flag(bool host) { return host ? "--background-host" : "--something-else"; }
  bool alive() const { return ::kill(pid, 0) == 0; }
  ~FakeProcess() {
    ::kill(pid, SIGKILL);
    reaper.join();
  }
};

std::vector<std::string> report_lines(const fs::path& report) {
  std::vector<std::string> out;
  std::istringstream in(read_file(report));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// After the swap, the background host that runs the old program is ended and the new program is
// started as the background host, beside the new window app; a pid file that names another program
// (a reused id), is missing or holds no number ends nothing, and the host is started all the same.
// Hostile text in the pid file's path is only ever a file name.
TEST(SwapScript, WakesTheBackgroundHostFromTheNewProgram) {
  struct Case {
    const char* what;
    bool wake;
    bool fake_is_host;
    const char* pid_text;  // nullptr: the fake's id; "": no file
    bool fake_ends;
    std::vector<std::string> started;
  };
  const std::vector<std::string> both = {"1.0.32", "1.0.32 --background-host"};
  const Case cases[] = {
      {"the running host is replaced", true, true, nullptr, true, both},
      {"a pid file naming another program", true, false, nullptr, false, both},
      {"no pid file", true, true, "", false, both},
      {"a pid file without a number", true, true, "12x", false, both},
      {"login item off: nothing woken", false, true, nullptr, false, {"1.0.32"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    PrivateTmp tmp(t.path / "tmp");
    fs::path bundle = make_bundle(t.path / "apps", "1.0.31");
    Json entries = app_entries("1.0.32");
    entries[4] = file_entry("Zavik Deck.app/Contents/MacOS/zavikterm",
                            "#!/bin/sh\necho \"1.0.32${1:+ $1}\" >> \"$ZD_UPDATE_REPORT\"\n", 0755);
    make_archive(t.path / "a.tar.gz", entries);
    auto staged = stage_update(bundle, file_bytes(t.path / "a.tar.gz"));
    ASSERT_TRUE(staged) << staged.error();
    fs::path report = t.path / "report";
    setenv("ZD_UPDATE_REPORT", report.c_str(), 1);
    FakeProcess fake(c.fake_is_host);
    fs::path data = t.path / "data $(touch pwned) `id` \"q\"";
    fs::create_directories(data);
    fs::path pid_file = data / "background-host.pid";
    if (!c.pid_text)
      write_file(pid_file, std::to_string(fake.pid));
    else if (*c.pid_text)
      write_file(pid_file, c.pid_text);

    // A program whose name holds shell text is started by that name, and the text stays a name.
    const std::string program = "zavik $(touch pwned) `id` \"term\"";
    fs::rename(staged->contents / "MacOS" / "zavikterm", staged->contents / "MacOS" / program);
    std::string script = swap_script(999'999'999, kick_step(c.wake, program));
    auto r = run({"/bin/sh", "-c", script, bundle.string(), staged->contents.string(), staged->folder.string(),
                  c.wake ? pid_file.string() : std::string(), program});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return report_lines(report).size() == c.started.size(); })) << read_file(report);
    EXPECT_EQ(report_lines(report), c.started);
    EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.32</string></plist>\n");
    if (c.fake_ends)
      EXPECT_TRUE(wait_until([&] { return !fake.alive(); }));
    else
      EXPECT_TRUE(fake.alive());
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(data / "pwned"));
  }
}
