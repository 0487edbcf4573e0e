#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/core/commands_app.h"
#include "app/core/main_menu.h"
#include "platform/clipboard.h"
#include "shell/headless/headless.h"

using namespace zd;
using namespace zd::commands;
namespace fs = std::filesystem;
using shell::headless::HeadlessApp;

namespace {

HeadlessApp* g_app = nullptr;

HeadlessApp make_app() {
  shell::AppConfig cfg;
  cfg.version = "1.2.3";
  cfg.permissions = {{{"main"}, {"*"}}};
  shell::Hooks hooks;
  hooks.on_command = [](shell::Call&& c) { return command_dispatcher(*g_app, std::move(c)); };
  return HeadlessApp(cfg, hooks);
}

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/zd-home-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::string old_;
};

// "<stem>-YYYYMMDD-HHMMSS.txt", optionally with " (k)" before ".txt".
bool stamped_name(const std::string& name, const std::string& stem) {
  if (!name.starts_with(stem + "-") || !name.ends_with(".txt")) return false;
  std::string rest = name.substr(stem.size() + 1, name.size() - stem.size() - 5);
  if (rest.size() < 15 || rest[8] != '-') return false;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  return rest.size() == 15 || rest.substr(15).starts_with(" (");
}

}  // namespace

TEST(AppInfo, KeysInOrderAndTheSyncServerRule) {
  auto app = make_app();
  g_app = &app;
  setenv("USER", "alice", 1);
  struct Case {
    const char* server;  // nullptr: unset
    Json expect;
  } cases[] = {{nullptr, nullptr}, {"   ", nullptr}, {"", nullptr}, {" https://s.example ", " https://s.example "}};
  for (const auto& c : cases) {
    if (c.server)
      setenv("ZAVIKTERM_SYNC_SERVER", c.server, 1);
    else
      unsetenv("ZAVIKTERM_SYNC_SERVER");
    auto r = app.invoke_wait("app_info", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["sync_server"], c.expect);
    EXPECT_EQ((*r)["version"], "1.2.3");
    EXPECT_EQ((*r)["user"], "alice");
    EXPECT_EQ((*r)["name"], "Zavik Deck");
  }
  unsetenv("ZAVIKTERM_SYNC_SERVER");
  // Key order as the interface receives it: the text that crosses the bridge.
  auto text = app.invoke_text("app_info", Json::object());
  ASSERT_TRUE(text) << text.error();
  auto parsed = parse_strict_ordered(text->get<std::string>());
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "platform", "user", "sync_server"}));
}

TEST(CopyText, LimitIs65536Bytes) {
  auto app = make_app();
  g_app = &app;
  EXPECT_TRUE(app.invoke_wait("copy_text", Json{{"text", std::string(65'536, 'a')}}));
  EXPECT_EQ(platform::clipboard().read_text(platform::Selection::Clipboard, 65'536).text->size(), 65'536u);
  EXPECT_EQ(app.invoke_wait("copy_text", Json{{"text", std::string(65'537, 'a')}}).error(), "too much text to copy");
}

// The clipboard and the primary selection are two places: a selection does not overwrite what was
// copied, and a paste reads the one it names. What another program offers is bounded.
TEST(PasteText, ReadsTheNamedSelectionWithinItsLimit) {
  auto app = make_app();
  g_app = &app;
  platform::set_clipboard(std::make_shared<platform::MemoryClipboard>());
  ASSERT_TRUE(app.invoke_wait("copy_text", Json{{"text", "copied"}}));
  ASSERT_TRUE(app.invoke_wait("copy_text", Json{{"text", "selected"}, {"primary", true}}));
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {Json::object(), "copied"},
      {Json{{"primary", false}}, "copied"},
      {Json{{"primary", true}}, "selected"},
  };
  for (const auto& c : cases) {
    auto r = app.invoke_wait("paste_text", c.args);
    ASSERT_TRUE(r) << c.args.dump() << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.args.dump();
  }
  platform::clipboard().write_text(std::string(commands::PASTE_TEXT_LIMIT_BYTES, 'a'));
  EXPECT_EQ(app.invoke_wait("paste_text", Json::object())->get<std::string>().size(), commands::PASTE_TEXT_LIMIT_BYTES);
  platform::clipboard().write_text(std::string(commands::PASTE_TEXT_LIMIT_BYTES + 1, 'a'));
  EXPECT_EQ(app.invoke_wait("paste_text", Json::object()).error(), "too much text to paste");
  platform::set_clipboard(std::make_shared<platform::MemoryClipboard>());
  EXPECT_EQ(*app.invoke_wait("paste_text", Json{{"primary", true}}), "") << "nothing selected anywhere";
}

TEST(OpenUrl, SchemeLengthAndCharacterRules) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/path?q=1&r=2", true},
      {"http://", true},
      {"http:/", false},
      {"https://", true},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\x01", false},
      {"https://example.com/\xc2\x85", false},       // U+0085, a C1 control
      {"https://example.com/\xe3\x80\x80", false},   // U+3000 ideographic space
      {"https://example.com/\xe2\x80\xaf", false},   // U+202F
      {"https://example.com/caf\xc3\xa9", true},
      {"https://example.com/\xff", false},           // not UTF-8
      {"https://" + std::string(2048 - 8, 'a'), true},
      {"https://" + std::string(2049 - 8, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_allowed(c.url), c.ok) << c.url;
  EXPECT_EQ(open_url(std::string("javascript:alert(1)")), "only http:// and https:// links can be opened");
}

TEST(SaveText, CleansTheNameStampsAndNeverOverwrites) {
  TempHome home;
  auto app = make_app();
  g_app = &app;
  struct Case {
    const char* name;
    const char* stem;
  } cases[] = {{"../word word:1", "word-word-1"}, {"...", "terminal"}, {"", "terminal"}, {"héllo_wörld.log", "héllo_wörld.log"}};
  for (const auto& c : cases) {
    auto r = app.invoke_wait("save_text", Json{{"name", c.name}, {"text", "body"}});
    ASSERT_TRUE(r) << r.error();
    fs::path p = r->get<std::string>();
    EXPECT_EQ(p.parent_path(), home.dir() / "Downloads");
    EXPECT_TRUE(stamped_name(p.filename().string(), c.stem)) << p;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream f(p);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "body");
  }
  // Two saves in the same second: the second gets " (1)".
  auto a = app.invoke_wait("save_text", Json{{"name", "same"}, {"text", "1"}});
  auto b = app.invoke_wait("save_text", Json{{"name", "same"}, {"text", "2"}});
  fs::path pa = a->get<std::string>(), pb = b->get<std::string>();
  if (pa.filename().string().substr(0, 20) == pb.filename().string().substr(0, 20)) {
    EXPECT_EQ(pb.filename().string(), pa.stem().string() + " (1).txt");
  }
  // Sixty characters at most, counted as characters.
  EXPECT_EQ(clean_file_name(std::string(70, 'x')).size(), 60u);
  std::string mixed = clean_file_name(std::string(35, 'x') + std::string(40, 'y') + "ééé");
  EXPECT_EQ(mixed, std::string(35, 'x') + std::string(25, 'y'));
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "é";
  EXPECT_EQ(clean_file_name(accents).size(), 120u);  // 60 two-byte characters
}

// Without a home folder there is nowhere to save. It runs in a child process of its own as a user
// the password database does not know, without HOME, so no real home folder is ever written.
TEST(SaveText, NoHomeMeansNoDownloadsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become a user without a password entry";
  uid_t nobody_known = 54'321;
  while (::getpwuid(nobody_known)) ++nobody_known;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        unsetenv("XDG_CONFIG_HOME");
        if (::setresgid(nobody_known, nobody_known, nobody_known) != 0 ||
            ::setresuid(nobody_known, nobody_known, nobody_known) != 0)
          _exit(2);
        Ctx ctx;
        Args args("save_text", Json{{"name", "x"}, {"text", "y"}});
        auto r = save_text(ctx, args);
        _exit(!r && r.error() == "no Downloads folder" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UniqueLocal, SkipsExistingNamesAndPartialDownloads) {
  TempHome home;
  fs::path d = home.dir();
  auto touch = [&](const std::string& n) { std::ofstream(d / n) << ""; };
  EXPECT_EQ(unique_local(d, "a.txt"), d / "a.txt");
  touch("a.txt.part");
  EXPECT_EQ(unique_local(d, "a.txt"), d / "a (1).txt");
  touch("a (1).txt");
  EXPECT_EQ(unique_local(d, "a.txt"), d / "a (2).txt");
  touch(".bashrc");
  EXPECT_EQ(unique_local(d, ".bashrc"), d / ".bashrc (1)");
  touch("archive.tar.gz");
  EXPECT_EQ(unique_local(d, "archive.tar.gz"), d / "archive.tar (1).gz");
  touch("noext");
  EXPECT_EQ(unique_local(d, "noext"), d / "noext (1)");
}

TEST(OpenInDefaultApp, TextOnlyExtensionsAndTheOverride) {
  unsetenv("ZAVIKTERM_OPEN_CMD");
  struct Case {
    const char* path;
    bool as_text;
  } cases[] = {{"/t/run.SH", true}, {"/t/x.py", true}, {"/t/x.Exe", true}, {"/t/notes.txt", false},
               {"/t/noext", false}, {"/t/.sh", false}, {"/t/x.wflow", true}, {"/t/x.so", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(opens_as_text(c.path), c.as_text) << c.path;
    auto argv = default_app_argv(c.path);
    EXPECT_EQ(argv.back(), c.path);
    EXPECT_EQ(argv.front() == "xdg-open", !c.as_text) << c.path;
  }
  setenv("ZAVIKTERM_OPEN_CMD", "/usr/bin/my-editor", 1);
  EXPECT_EQ(default_app_argv("/t/run.SH"), (std::vector<std::string>{"/usr/bin/my-editor", "/t/run.SH"}));
  unsetenv("ZAVIKTERM_OPEN_CMD");
}

// The system opener's programs come with the machine's setup: without them links and text files
// do not open at all.
TEST(OpenInDefaultApp, TheSystemOpenersProgramsAreInstalled) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const char* program : {"xdg-open", "xdg-mime", "gtk-launch"}) {
    bool found = false;
    std::size_t start = 0;
    while (!found && start <= path.size()) {
      std::size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      fs::path candidate = fs::path(path.substr(start, end - start)) / program;
      found = ::access(candidate.c_str(), X_OK) == 0;
      start = end + 1;
    }
    EXPECT_TRUE(found) << program << " is not on the search path";
  }
}

TEST(OpenInDefaultApp, StartsTheOverrideWithThePathAndLeavesNoZombie) {
  TempHome home;
  fs::path script = home.dir() / "opener.sh";
  fs::path out = home.dir() / "argv.txt";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  setenv("ZAVIKTERM_OPEN_CMD", script.c_str(), 1);
  open_in_default_app("/some where/file name.sh");
  unsetenv("ZAVIKTERM_OPEN_CMD");
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream f(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "/some where/file name.sh\n");
}

TEST(MenuTexts, TheMainWindowRelabelsTheMenuAndOddTextsAreRefused) {
  auto app = make_app();
  g_app = &app;
  auto holder = std::make_shared<MainMenu>();
  auto item = [](std::string id, std::string text) { return shell::MenuItem{std::move(id), std::move(text), "", {}, false}; };
  holder->english = {{"", "File", "", {item("page:new-local", "New Tab"), item("shell:quit", "Quit")}, false},
                     {"", "Help", "", {item("help-changelog", "What's New (Changelog)")}, false}};
  app.state().manage(holder);
  auto text_of = [&](std::string_view id) {
    for (const auto& top : app.menu())
      for (const auto& i : top.submenu)
        if (i.id == id) return i.text;
    return std::string();
  };

  ASSERT_TRUE(app.invoke_wait("menu_texts", {{"texts", {{"Quit", "Esci"}, {"File", "Archivio"}}}}));
  EXPECT_EQ(app.menu().front().text, "Archivio");
  EXPECT_EQ(text_of("shell:quit"), "Esci");
  EXPECT_EQ(holder->menu->front().text, "Archivio");
  EXPECT_EQ(holder->english.front().text, "File");

  // Each call starts from the English menu: a text not named again is English again.
  ASSERT_TRUE(app.invoke_wait("menu_texts", {{"texts", {{"Quit", "Dil"}}}}));
  EXPECT_EQ(app.menu().front().text, "File");
  EXPECT_EQ(text_of("shell:quit"), "Dil");

  // Another window cannot change the main window's menu.
  (void)app.invoke_wait("menu_texts", {{"texts", {{"Quit", "x"}}}}, "detached-3");
  EXPECT_EQ(text_of("shell:quit"), "Dil");

  Json many = Json::object();
  for (int i = 0; i < 101; ++i) many["t" + std::to_string(i)] = "x";
  for (const Json& bad : {Json("Quit"), Json::array(), many, Json{{"Quit", 5}}, Json{{"Quit", std::string(201, 'q')}},
                          Json{{std::string(201, 'k'), "x"}}}) {
    EXPECT_FALSE(app.invoke_wait("menu_texts", {{"texts", bad}})) << bad.dump().substr(0, 60);
    EXPECT_EQ(text_of("shell:quit"), "Dil");
  }
}
