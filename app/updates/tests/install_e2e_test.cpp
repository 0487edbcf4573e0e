// update_check and update_install against a release server on loopback, with archives signed by
// Debian's minisign command and fake bundles made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "app/core/commands.h"
#include "app/updates/commands.h"
#include "app/updates/tests/support.h"
#include "base/base64.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::updates;
using namespace zd::updates::test;
using shell::headless::HeadlessApp;

extern char** environ;

namespace {

const std::string NOT_SIGNED = "The downloaded update is not signed by Zavik Deck for this version, so it was not installed.";
const std::string NO_INFO = "No update information is available right now. Try again later.";
const std::string UNREACHABLE = "The update server could not be reached. Check the internet connection and try again.";
const std::string BAD_ADDRESS = "The update points to an unexpected download address, so it was not installed.";

HeadlessApp* g_app = nullptr;

struct App {
  std::unique_ptr<HeadlessApp> app;
  App(const std::string& endpoint, const std::string& downloads, const std::string& pubkey) {
    shell::AppConfig cfg;
    cfg.version = "1.0.31";
    cfg.permissions = {{{"main"}, {"*"}}};
    cfg.updater.endpoints = {endpoint};
    cfg.updater.downloads = downloads;
    cfg.updater.pubkey = pubkey;
    shell::Hooks hooks;
    hooks.on_command = [](shell::Call&& c) { return commands::command_dispatcher(*g_app, std::move(c)); };
    app = std::make_unique<HeadlessApp>(cfg, hooks);
    g_app = app.get();
  }
};

rt::Task<void> run_install(shell::App* app, std::string version, std::filesystem::path bundle,
                           std::promise<std::expected<void, std::string>>* done) {
  done->set_value(co_await install(*app, version, bundle));
}

std::expected<void, std::string> install_now(HeadlessApp& app, const std::string& version, const fs::path& bundle) {
  std::promise<std::expected<void, std::string>> done;
  auto f = done.get_future();
  rt::spawn(run_install(&app, version, bundle, &done), "install");
  return f.get();
}

struct PrivateTmp {
  fs::path dir;
  explicit PrivateTmp(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~PrivateTmp() { unsetenv("TMPDIR"); }
  std::size_t staging_folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("zavikterm-update")) ++n;
    return n;
  }
};

// A release folder: the archive of `entries` under download/, signed, and latest.json offering it.
struct Release {
  TempDir t;
  fs::path root = t.path / "site";
  SigningKey key{t.path / "key"};
  std::unique_ptr<ReleaseServer> server;
  Release() {
    fs::create_directories(root / "download");
    server = std::make_unique<ReleaseServer>(root);
  }
  std::string base() const { return server->base(); }
  std::string downloads() const { return base() + "download/"; }
  std::string endpoint() const { return base() + "latest.json"; }
  // Writes the archive and a manifest offering it at `url_tail` (under the server root).
  std::string publish(const Json& entries, const std::string& version = "1.0.32", const std::string& url_tail = "",
                      const SigningKey* signer = nullptr, const std::string& name = "zavik-deck.tar.gz") {
    fs::path file = root / "download" / name;
    make_archive(file, entries);
    std::string sig = (signer ? *signer : key).sign(file, "timestamp:1 file:" + name + " version:" + version);
    std::string url = url_tail.empty() ? downloads() + name : base() + url_tail;
    write_manifest(root / "latest.json", version, url, sig, "- faster", "2026-12-01T09:00:00Z");
    return url;
  }
  bool archive_requested() const {
    for (const auto& r : server->requests())
      if (r.find(".tar.gz") != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(UpdateCheck, AnswersTheOfferNullOrASentence) {
  Release rel;
  std::string notes;
  for (int i = 0; i < 25'000; ++i) notes += "ü";
  write_manifest(rel.root / "latest.json", "1.0.32", rel.downloads() + "x.tar.gz", "c2ln", notes, "2026-12-01T09:00:00Z");
  {
    App a(rel.endpoint(), rel.downloads(), rel.key.config());
    auto r = a.app->invoke_wait("update_check", Json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["version"], "1.0.32");
    EXPECT_EQ((*r)["current"], "1.0.31");
    EXPECT_EQ((*r)["date"], "2026-12-01");
    EXPECT_EQ((*r)["notes"].get<std::string>().size(), 2u * 20'000u);
  }
  write_manifest(rel.root / "latest.json", "1.0.31", rel.downloads() + "x.tar.gz", "c2ln");
  write_file(rel.root / "broken.json", "{\"version\": ");
  // A port that nothing listens on: the server's own, once it is gone.
  std::string closed;
  {
    TempDir gone;
    ReleaseServer s(gone.path);
    closed = s.base();
  }
  // A feed that is not published yet (the window asks at every start) writes nothing on standard
  // error; any other failure writes why, never a bare "failed".
  const std::string FAILED = "update: could not check for a newer version: ";
  struct Case {
    std::string endpoint;
    std::optional<std::string> sentence;  // none: answers null
    std::optional<std::string> said;      // the line on standard error; none: nothing
  } cases[] = {
      {rel.endpoint(), std::nullopt, std::nullopt},
      {rel.base() + "broken.json", NO_INFO, FAILED},
      {rel.base() + "status/500", UNREACHABLE, FAILED + "the server answered with status 500"},
      {rel.base() + "missing.json", UNREACHABLE, std::nullopt},
      {"https://zavik-deck-feed.invalid/latest.json", UNREACHABLE, std::nullopt},
      {closed + "latest.json", UNREACHABLE, FAILED + "Failed to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    App a(c.endpoint, rel.downloads(), rel.key.config());
    std::fflush(stderr);
    TempDir err;
    const fs::path log = err.path / "stderr";
    int saved = dup(2), to = open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(to, 0);
    dup2(to, 2);
    close(to);
    auto r = a.app->invoke_wait("update_check", Json::object());
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const std::string said = read_file(log);
    if (c.sentence) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.sentence);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->is_null());
    }
    EXPECT_EQ(said.find("command update_check failed"), std::string::npos) << said;
    if (c.said)
      EXPECT_TRUE(said.starts_with(*c.said)) << said;
    else
      EXPECT_EQ(said.find("update:"), std::string::npos) << said;
  }
}

// Every refusal has its sentence, downloads nothing it should not and changes nothing on disk.
TEST(UpdateInstall, RefusalsChangeNothing) {
  Release rel;
  TempDir place;
  PrivateTmp tmp(place.path / "tmp");
  fs::path bundle = make_bundle(place.path / "apps", "1.0.31");
  auto before = snapshot(place.path / "apps");
  SigningKey stranger(rel.t.path / "stranger");
  Json app = app_entries("1.0.32");
  auto with = [&](Json extra) {
    Json e = app;
    e.push_back(extra);
    return e;
  };
  const std::string outside = "The update failed: the update contains a path outside the app";

  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string version;
    std::string sentence;
    bool downloads;
  } cases[] = {
      {"archive changed after signing",
       [&] {
         rel.publish(app);
         auto f = rel.root / "download" / "zavik-deck.tar.gz";
         std::string bytes = read_file(f);
         bytes[bytes.size() / 2] ^= 0x20;
         write_file(f, bytes);
       },
       "1.0.32", NOT_SIGNED, true},
      {"signed by another key", [&] { rel.publish(app, "1.0.32", "", &stranger); }, "1.0.32", NOT_SIGNED, true},
      {"signed for another version",
       [&] {
         rel.publish(app, "1.0.32");
         std::string m = read_file(rel.root / "latest.json");
         write_file(rel.root / "latest.json", m.replace(m.find("\"1.0.32\""), 8, "\"1.0.40\""));
       },
       "1.0.40", NOT_SIGNED, true},
      {"climbs out of the staging folder", [&] { rel.publish(with(file_entry("../../../escaped", "x"))); }, "1.0.32",
       outside, true},
      {"link pointing out", [&] { rel.publish(with(link_entry("Zavik Deck.app/Contents/up", "../../.."))); }, "1.0.32",
       outside, true},
      {"version changed since the check", [&] { rel.publish(app, "1.0.33"); }, "1.0.32",
       "A different version is offered now. Check for updates again.", false},
      {"already the latest", [&] { rel.publish(app, "1.0.31"); }, "1.0.31", "This is already the latest version.", false},
      {"download outside the base", [&] { rel.publish(app, "1.0.32", "elsewhere/zavik-deck.tar.gz"); }, "1.0.32",
       BAD_ADDRESS, false},
      {"base with ..", [&] { rel.publish(app, "1.0.32", "download/../download/zavik-deck.tar.gz"); }, "1.0.32",
       BAD_ADDRESS, false},
      {"archive missing",
       [&] {
         rel.publish(app);
         fs::remove(rel.root / "download" / "zavik-deck.tar.gz");
       },
       "1.0.32", UNREACHABLE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(rel.root / "requests.log");
    c.publish();
    App a(rel.endpoint(), rel.downloads(), rel.key.config());
    auto r = install_now(*a.app, c.version, bundle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_EQ(rel.archive_requested(), c.downloads);
    EXPECT_EQ(snapshot(place.path / "apps"), before);
    EXPECT_EQ(tmp.staging_folders(), 0u);
    EXPECT_FALSE(fs::exists(place.path / "escaped"));
    EXPECT_FALSE(a.app->exit_code().has_value());
  }
  // Through the command: the running test program is no bundle, so the fallback has nowhere to go.
  rel.publish(app);
  App a(rel.endpoint(), rel.downloads(), rel.key.config());
  auto r = a.app->invoke_wait("update_install", Json{{"version", "1.0.32"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update failed: this copy of Zavik Deck does not run from an app bundle");
}

// Progress while downloading: at most one event per 150 ms, the first piece always, then the
// installing event with the archive's length.
TEST(UpdateInstall, ProgressIsPaced) {
  Release rel;
  TempDir place;
  PrivateTmp tmp(place.path / "tmp");
  fs::path bundle = make_bundle(place.path / "apps", "1.0.31");
  // Hardly compressible filler, so the archive is large enough for many pieces.
  Bytes noise;
  for (std::uint32_t x = 1; noise.size() < 180'000;) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise.push_back(static_cast<std::uint8_t>(x & 0xff));
  }
  std::string filler = b64_encode(noise);
  Json entries = app_entries("1.0.32");
  entries.push_back(file_entry("Zavik Deck.app/Contents/Resources/filler", filler));
  SigningKey stranger(rel.t.path / "stranger");  // the install stops at the signature, after the download
  for (const char* mode : {"slow", "nolength/slow"}) {
    SCOPED_TRACE(mode);
    rel.publish(entries, "1.0.32", std::string("download/") + mode + "/zavik-deck.tar.gz", &stranger);
    auto size = fs::file_size(rel.root / "download" / "zavik-deck.tar.gz");
    App a(rel.endpoint(), rel.downloads(), rel.key.config());
    auto start = std::chrono::steady_clock::now();
    auto r = install_now(*a.app, "1.0.32", bundle);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NOT_SIGNED);
    std::vector<Json> progress;
    for (const auto& e : a.app->events())
      if (e.name == "update-progress") progress.push_back(e.payload);
    ASSERT_GE(progress.size(), 2u);
    std::size_t pieces = size / 4096;
    auto limit = static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 150 + 2);
    EXPECT_LE(progress.size(), limit) << "pieces " << pieces;
    EXPECT_LT(progress.size(), pieces / 2);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
      const Json& p = progress[i];
      EXPECT_EQ(p.size(), 2u);
      EXPECT_GT(p["done"].get<std::uint64_t>(), last);
      last = p["done"];
      if (std::string(mode) == "slow")
        EXPECT_EQ(p["total"], size);
      else
        EXPECT_TRUE(p["total"].is_null());
    }
    // The first piece libcurl hands over (at most 16 KiB) makes the first event.
    EXPECT_LE(progress.front()["done"].get<std::uint64_t>(), 16384u);
    EXPECT_EQ(progress.back(), (Json{{"done", size}, {"total", size}, {"installing", true}}));
  }
}

namespace {
struct Runner {
  pid_t pid = -1;
  int in = -1, out = -1;
  // `wrap` runs before the runner, which it ends by exec-ing "$0" "$@".
  explicit Runner(const std::vector<std::string>& args, const std::vector<std::string>& wrap = {}) {
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    std::vector<std::string> argv = wrap;
    argv.push_back(ZD_UPDATE_RUNNER);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  std::string line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  int finish() {
    if (in >= 0) close(in), in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  ~Runner() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      finish();
    }
    if (out >= 0) close(out);
  }
};
}  // namespace

// The whole install: download, signature, staging, and the swap once the application's process
// has ended; the program started afterwards is the new version.
TEST(UpdateInstall, WholeInstallSwapsAfterTheProgramEnds) {
  Release rel;
  TempDir place;
  PrivateTmp tmp(place.path / "tmp");
  fs::path bundle = make_bundle(place.path / "apps", "1.0.31");
  rel.publish(app_entries("1.0.32"));
  fs::path report = place.path / "report";
  setenv("ZD_UPDATE_REPORT", report.c_str(), 1);
  Runner app({rel.endpoint(), rel.downloads(), rel.key.config(), "1.0.32", bundle.string()});
  std::string outcome = app.line();
  EXPECT_TRUE(outcome.starts_with("installed exit=0 ")) << outcome;
  // The application has arranged the swap but still runs: nothing has moved yet.
  EXPECT_EQ(tmp.staging_folders(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.31</string></plist>\n");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(app.finish(), 0);
  ASSERT_TRUE(wait_until([&] { return read_file(report) == "1.0.32\n"; })) << read_file(report);
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.32</string></plist>\n");
  EXPECT_TRUE(wait_until([&] { return tmp.staging_folders() == 0; }));
}

// Without /bin/sh (masked in a mount namespace of the runner's own) neither the swap nor the
// relaunch step can start: the updater's install replaces the bundle, and the application still
// ends only with the new version coming back after it.
TEST(UpdateInstall, WithoutAShellTheNewVersionStillComesBack) {
  if (geteuid() != 0 || run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "needs root and mount namespaces";
  Release rel;
  TempDir place;
  PrivateTmp tmp(place.path / "tmp");
  fs::path bundle = make_bundle(place.path / "apps", "1.0.31");
  Json entries = app_entries("1.0.32");
  entries.back() = file_entry("Zavik Deck.app/Contents/MacOS/zavikterm",
                              "#!/bin/bash\necho 1.0.32 > \"$ZD_UPDATE_REPORT\"\n", 0755);
  rel.publish(entries);
  fs::path report = place.path / "report";
  setenv("ZD_UPDATE_REPORT", report.c_str(), 1);
  write_file(place.path / "no-shell", "");
  setenv("NO_SHELL", (place.path / "no-shell").c_str(), 1);
  Runner app({rel.endpoint(), rel.downloads(), rel.key.config(), "1.0.32", bundle.string()},
             {"unshare", "-m", "--propagation", "private", "/bin/bash", "-c",
              "mount --bind \"$NO_SHELL\" /bin/sh && exec \"$0\" \"$@\""});
  std::string outcome = app.line();
  EXPECT_TRUE(outcome.starts_with("installed exit=0 ")) << outcome;
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(wait_until([&] { return read_file(report) == "1.0.32\n"; })) << "the new version did not start";
  EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "<plist><string>1.0.32</string></plist>\n");
}
