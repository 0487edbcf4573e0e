// Start-up pieces that need no display: the web data-store id, the legacy migration, the pid
// file, the run and menu events, the setup step on the in-process shell, and the relaunch.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/commands_app.h"
#include "app/core/main_menu.h"
#include "app/lib.h"
#include "app/remote/remote.h"
#include "app/remote/supervisor.h"
#include "app/core/bundle.h"
#include "app/updates/updates.h"
#include "base/hex.h"
#include "base/tests/scoped_env.h"
#include "shell/headless/headless.h"

using namespace zd;
namespace fs = std::filesystem;
using zd::testing::ScopedEnv;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zd-lib-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

shell::AppConfig config() {
  shell::AppConfig cfg;
  cfg.product_name = "Zavik Deck";
  cfg.identifier = "io.zavikworks.zavikterm";
  cfg.version = "1.0.31";
  cfg.windows = {{.label = "main", .title = "Zavik Deck", .url = "index.html"}};
  cfg.permissions = {{{"main"}, {"*"}}};
  return cfg;
}

}  // namespace

TEST(WebviewDataStoreId, MatchesTheTwoFnvVariantsByteForByte) {
  // Expected values from an independent Python computation of the same two hashes.
  struct Case {
    std::string path;
    const char* hex;
  } cases[] = {
      {"", "cbf29ce48422232584222325cbf29ce4"},
      {"/tmp/zd-data", "bdf547f4dc48281dcd3b8e3692b61c74"},
      {"/home/ana/Zavik Deck \xc3\xbc", "e91d8e5e5385ba362ad42d9ed96f0114"},
      // An invalid byte is hashed as U+FFFD.
      {"/tmp/\xff", "3af2f06f472ed7adccf200224981d564"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_encode(webview_data_store_id(c.path)), c.hex) << c.path;
  EXPECT_EQ(webview_data_store_id("/a"), webview_data_store_id("/a"));
  EXPECT_NE(webview_data_store_id("/a"), webview_data_store_id("/b"));
}

TEST(MigrateLegacyData, MovesOnceAndOnlyWhenTheNewFolderHasNoVault) {
  struct Case {
    const char* name;
    bool legacy_vault;
    bool new_folder;
    bool new_vault;
    bool moves;
  } cases[] = {
      {"whole folder renamed", true, false, false, true},
      {"entries moved into an existing folder", true, true, false, true},
      {"both vaults: nothing moves", true, true, true, false},
      {"no legacy vault: nothing moves", false, false, false, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path data = t.path / "share" / "io.zavikworks.zavikterm";
    fs::path legacy = t.path / "share" / "net.varsk.zavikterm";
    fs::path home = t.path / "home";
    write(legacy / "remote-peers.json", "[]");
    if (c.legacy_vault) write(legacy / "vault.json", "legacy");
    write(legacy / "quick-unlock.on", "");
    if (c.new_folder) write(data / "remote-log.jsonl", "kept");
    if (c.new_vault) write(data / "vault.json", "new");
    write(web_data_parent(home) / "net.varsk.zavikterm" / "localstorage", "ls");

    ::testing::internal::CaptureStderr();
    migrate_legacy_data(data, home);
    std::string err = ::testing::internal::GetCapturedStderr();

    if (c.moves) {
      EXPECT_EQ(read(data / "vault.json"), "legacy") << c.name;
      EXPECT_EQ(read(data / "remote-peers.json"), "[]") << c.name;
      EXPECT_FALSE(fs::exists(data / "quick-unlock.on")) << c.name;
      EXPECT_FALSE(fs::exists(legacy)) << c.name;
      if (c.new_folder) {
        EXPECT_EQ(read(data / "remote-log.jsonl"), "kept") << c.name;
      }
      EXPECT_EQ(read(web_data_parent(home) / "io.zavikworks.zavikterm" / "localstorage"), "ls") << c.name;
      // The line names the former folder, not where it was.
      EXPECT_EQ(err, "moved the data of net.varsk.zavikterm to " + data.string() + "\n") << c.name;
    } else {
      EXPECT_TRUE(fs::exists(legacy / "remote-peers.json")) << c.name;
      EXPECT_TRUE(fs::exists(legacy / "quick-unlock.on")) << c.name;
      EXPECT_TRUE(fs::exists(web_data_parent(home) / "net.varsk.zavikterm")) << c.name;
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

TEST(MigrateLegacyData, AFailedMoveSaysSoAndKeepsWhatWasMoved) {
  TempDir t;
  fs::path data = t.path / "io.zavikworks.zavikterm";
  fs::path legacy = t.path / "net.varsk.zavikterm";
  write(legacy / "vault.json", "legacy");
  write(legacy / "logs" / "a.log", "a");
  // A non-empty folder of the same name in the new folder cannot be replaced by a rename.
  write(data / "logs" / "b.log", "b");
  ::testing::internal::CaptureStderr();
  migrate_legacy_data(data, std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "could not move the data of net.varsk.zavikterm to " + data.string() + "\n");
  EXPECT_EQ(read(data / "logs" / "b.log"), "b");
  // What follows a complete move does not happen after a failed one.
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(legacy / "logs" / "a.log"));
  // Whatever moved before the failure stays moved; nothing is lost either way.
  EXPECT_TRUE(fs::exists(data / "vault.json") != fs::exists(legacy / "vault.json"));
}

TEST(Setup, WindowModeMakesTheMainWindowWithItsOwnStorageAndPidFile) {
  TempDir t;
  fs::path dir = t.path / "data";
  write(dir / "edit" / "1" / "file.txt", "old working copy");
  ScopedEnv env("ZAVIKTERM_DATA_DIR", dir.string());
  BACKGROUND_HOST = false;
  shell::Hooks hooks;
  hooks.setup = [](shell::App& app) { return setup_app(false, false, app); };
  shell::headless::HeadlessApp app(config(), hooks);
  ASSERT_EQ(app.start(), std::nullopt);

  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(app.data_store_id("main"), webview_data_store_id(dir.string()));
  auto st = app.state().get<AppState>();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->vault_path, dir / "vault.json");
  EXPECT_TRUE(app.state().get<RemoteState>());
  EXPECT_FALSE(fs::exists(dir / "edit"));
  EXPECT_EQ(read(dir / "window-app.pid"), std::to_string(getpid()));

  // The menu: File, Edit, View, Window, Help as Linux desktops order them; Quit and Full Screen
  // with their keys; Preferences under Edit; the Help items before About.
  auto menu = app.menu();
  std::vector<std::string> tops;
  for (const auto& m : menu) tops.push_back(m.text);
  EXPECT_EQ(tops, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  auto find = [&](std::string_view top, std::string_view id) -> const shell::MenuItem* {
    for (const auto& m : menu)
      if (m.text == top)
        for (const auto& i : m.submenu)
          if (i.id == id) return &i;
    return nullptr;
  };
  struct Want {
    const char* top;
    const char* id;
    const char* text;
    const char* accel;
  } wants[] = {
      {"File", "page:new-local", "New Tab", "Ctrl+Shift+T"},
      {"File", "page:detach", "Move Pane to New Window", "Ctrl+Shift+E"},
      {"File", "shell:quit", "Quit", "Ctrl+Shift+Q"},
      {"Edit", "shell:copy", "Copy", ""},
      {"Edit", "shell:paste", "Paste", ""},
      {"Edit", "app-settings", "Preferences…", "Ctrl+Shift+,"},
      {"View", "shell:fullscreen", "Full Screen", "F11"},
      {"View", "page:font-bigger", "Bigger Text", "Ctrl++"},
      {"Window", "shell:maximize", "Maximize", ""},
      {"Help", "help-changelog", "What's New (Changelog)", ""},
      {"Help", "help-downloads", "Download Links…", ""},
  };
  for (const auto& w : wants) {
    const shell::MenuItem* i = find(w.top, w.id);
    ASSERT_NE(i, nullptr) << w.id;
    EXPECT_EQ(i->text, w.text) << w.id;
    EXPECT_EQ(i->accelerator, w.accel) << w.id;
  }
  EXPECT_EQ(menu.back().submenu.back().id, "shell:about");

  // Translated: every named text relabelled, ids kept, the rest untouched.
  Json texts = {{"File", "Skedari"}, {"Quit", "Dil"}, {"Preferences…", "Preferencat…"}, {"Nothing", "x"}, {"Edit", ""}};
  auto shown = commands::translate_menu(menu, texts);
  ASSERT_EQ(shown.size(), menu.size());
  EXPECT_EQ(shown[0].text, "Skedari");
  EXPECT_EQ(shown[1].text, "Edit");
  EXPECT_EQ(shown[2].text, "View");
  bool quit = false, prefs = false;
  for (const auto& top : shown)
    for (const auto& i : top.submenu) {
      if (i.id == "shell:quit") quit = i.text == "Dil" && i.accelerator == "Ctrl+Shift+Q";
      if (i.id == "app-settings") prefs = i.text == "Preferencat…";
    }
  EXPECT_TRUE(quit && prefs);
  auto holder = app.state().get<MainMenu>();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->menu->size(), menu.size());

  // Exit removes the pid file; a pid-file error (folder gone) is ignored.
  EXPECT_TRUE(run_event_handler(app, shell::RunEvent::Exit, 0));
  EXPECT_FALSE(fs::exists(dir / "window-app.pid"));
  fs::remove_all(dir);
  write_window_pid(app, true);
  write_window_pid(app, false);
}

TEST(Setup, BackgroundHostHasNoWindowNoMenuNoPidAndRefusesAQuitWithoutCode) {
  TempDir t;
  fs::path dir = t.path / "nested" / "data";
  ScopedEnv env("ZAVIKTERM_DATA_DIR", dir.string());
  BACKGROUND_HOST = true;
  shell::Hooks hooks;
  hooks.setup = [](shell::App& app) { return setup_app(true, false, app); };
  hooks.on_run_event = run_event_handler;
  std::shared_ptr<remote::HostingState> hosting;
  {
    shell::headless::HeadlessApp app(config(), hooks);
    ASSERT_EQ(app.start(), std::nullopt);
    EXPECT_TRUE(app.window_labels().empty());
    EXPECT_TRUE(app.menu().empty());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(dir / "window-app.pid"));
    ASSERT_TRUE(app.state().get<AppState>());
    EXPECT_TRUE(app.state().get<RemoteState>());
    EXPECT_FALSE(app.state().get<MainMenu>());
    hosting = app.state().get<remote::HostingState>();
    EXPECT_TRUE(hosting);

    app.exit(std::nullopt);
    EXPECT_EQ(app.exit_code(), std::nullopt);
    app.exit(3);
    EXPECT_EQ(app.exit_code(), 3);
  }
  // The hosting loops outlive the application object by a moment at every quit: their next turn
  // must end them without reading it (the sanitizer sees any read). Each holds the hosting state
  // until it ends: the wait is for the supervisor's, whose turn comes every 2 s (the presence
  // loop's is 50 s away), after which only this test and one loop hold it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hosting && hosting.use_count() > 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(hosting.use_count(), 2) << "the supervisor's loop never ended";
  BACKGROUND_HOST = false;
}

TEST(MenuEvents, ItemsEmitToTheirWindowsAndUnknownIdsDoNothing) {
  shell::headless::HeadlessApp app(config(), {});
  struct Case {
    const char* id;
    const char* target;
    const char* event;
    Json payload;
  } cases[] = {
      {"app-settings", "main", "show-settings", "general"},
      {"help-changelog", "main", "show-help", "changelog"},
      {"help-shortcuts", "main", "show-help", "shortcuts"},
      {"help-downloads", "main", "show-help", "downloads"},
      {"viewer-disconnect", "", "viewer-disconnect", nullptr},
      {"page:new-local", "main", "menu-action", "new-local"},
      {"page:font-reset", "main", "menu-action", "font-reset"},
  };
  for (const auto& c : cases) menu_event_handler(app, c.id);
  menu_event_handler(app, "no-such-item");
  menu_event_handler(app, "");
  auto events = app.events();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].target, cases[i].target) << cases[i].id;
    EXPECT_EQ(events[i].name, cases[i].event) << cases[i].id;
    EXPECT_EQ(events[i].payload, cases[i].payload) << cases[i].id;
  }
  EXPECT_EQ(app.exit_code(), std::nullopt);
  menu_event_handler(app, "app-quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST(Bundle, OnlyAProgramInContentsMacOsOfAnAppFolderHasABundle) {
  TempDir t;
  struct Case {
    const char* program;
    const char* bundle;  // nullptr: none
  } cases[] = {
      {"Zavik Deck.app/Contents/MacOS/zavikterm", "Zavik Deck.app"},
      {"ZavikTerm.app/Contents/MacOS/zavikterm", "ZavikTerm.app"},
      {"Zavik Deck/Contents/MacOS/zavikterm", nullptr},
      {"Zavik Deck.app/Contents/Helpers/zavikterm", nullptr},
      {"Zavik Deck.app/Other/MacOS/zavikterm", nullptr},
      {"Zavik Deck.appx/Contents/MacOS/zavikterm", nullptr},
  };
  for (const auto& c : cases) {
    write(t.path / c.program, "");
    auto b = bundle::bundle_of(t.path / c.program);
    if (c.bundle) {
      EXPECT_EQ(b, fs::canonical(t.path / c.bundle)) << c.program;
    } else {
      EXPECT_EQ(b, std::nullopt) << c.program;
    }
  }
  EXPECT_EQ(bundle::bundle_of(t.path / "missing.app/Contents/MacOS/x"), std::nullopt);
  // A link to the program counts where the program really is.
  fs::create_symlink(t.path / "Zavik Deck.app/Contents/MacOS/zavikterm", t.path / "link");
  EXPECT_EQ(bundle::bundle_of(t.path / "link"), fs::canonical(t.path / "Zavik Deck.app"));
}

// The program's file name reaches the shell as an argument: shell text in it stays a name.
TEST(Relaunch, AProgramNameWithShellTextIsOnlyAName) {
  TempDir t;
  fs::path bundle = t.path / "Zavik Deck.app";
  fs::path out = t.path / "out";
  const std::string program = "zavik $(touch pwned) `id` \"term\"";
  write(bundle / "Contents/MacOS" / program, "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + out.string() + "'\n");
  fs::permissions(bundle / "Contents/MacOS" / program, fs::perms::owner_all);
  // Run from the test's folder, where a "pwned" file would land.
  const std::string script = updates::relaunch_script(999'999'999), app = bundle.string(), dir = t.path.string();
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", script.c_str(), app.c_str(), program.c_str(), "one arg", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read(out), "[one arg]");
  EXPECT_FALSE(fs::exists(t.path / "pwned"));
}

TEST(Relaunch, WaitsForTheProcessThenStartsTheBundlesProgramWithTheArguments) {
  EXPECT_EQ(updates::relaunch_script(42),
            "p=$1; shift; while /bin/kill -0 42 2>/dev/null; do /bin/sleep 0.1; done; exec \"$0/Contents/MacOS/$p\" \"$@\"");

  struct Case {
    std::vector<std::string> args;
    const char* printed;
  } cases[] = {{{"--renamed"}, "[--renamed]"}, {{}, ""}, {{"two words", "x"}, "[two words][x]"}};
  for (const auto& c : cases) {
    TempDir t;
    fs::path bundle = t.path / "Zavik Deck.app";
    fs::path out = t.path / "out";
    std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    // The bundle's program stands in for the relaunched application: it records its arguments.
    write(bundle / "Contents/MacOS" / self, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                                out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" +
                                                out.string() + "'\n");
    fs::permissions(bundle / "Contents/MacOS" / self, fs::perms::owner_all);
    pid_t child = fork();
    if (child == 0) _exit(updates::relaunch_after_exit(bundle, c.args) ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(read(out), c.printed);
  }
}
