#include "platform/autostart.h"
#include "platform/menu_entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zd::platform;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(Autostart, AnEntryIsWrittenQuotedReadBackAndRemoved) {
  std::string t = (fs::temp_directory_path() / "autostart-XXXXXX").string();
  fs::path home = mkdtemp(t.data());
  setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
  LoginItem item{"io.zavikworks.zavikterm.host", "Zavik Deck host", {"/opt/Zavik Deck/zd$x", "--background-host"}};
  EXPECT_EQ(login_item_status(item.id), 0);
  EXPECT_EQ(set_login_item(item, true), std::nullopt);
  EXPECT_EQ(login_item_status(item.id), 1);
  std::string body = slurp(home / "cfg/autostart/io.zavikworks.zavikterm.host.desktop");
  EXPECT_NE(body.find("Exec=\"/opt/Zavik Deck/zd\\\\$x\" \"--background-host\"\n"), std::string::npos) << body;
  // Turned off by the desktop's own settings: not enabled.
  std::ofstream(home / "cfg/autostart/io.zavikworks.zavikterm.host.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(login_item_status(item.id), 0);
  EXPECT_EQ(set_login_item(item, false), std::nullopt);
  EXPECT_FALSE(fs::exists(home / "cfg/autostart/io.zavikworks.zavikterm.host.desktop"));
  EXPECT_EQ(set_login_item(item, false), std::nullopt);  // already gone: nothing to do
  // A name that would leave the folder is refused.
  EXPECT_NE(set_login_item({"../x", "x", {"/bin/true"}}, true), std::nullopt);
  EXPECT_EQ(desktop_exec({"a b", "50%", "q\"`\\"}), "\"a b\" \"50%%\" \"q\\\\\"\\\\`\\\\\\\\\"");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

namespace {
// desktop-file-validate's verdict on the file, "" when it has nothing to say.
std::string validate(const fs::path& file) {
  std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0 && out.empty()) out = "failed";
  }
  return out;
}
}  // namespace

// The menu entry and its icons land where the desktop looks, pass the desktop's own validator for
// program paths a user may have, and follow the program when it moves.
TEST(MenuEntry, ValidEntryAndIconsThatFollowTheProgram) {
  std::string t = (fs::temp_directory_path() / "menu-XXXXXX").string();
  fs::path home = mkdtemp(t.data());
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const fs::path entry = home / "data/applications/io.zavikworks.zavikterm.desktop";
  const fs::path icon = home / "data/icons/hicolor/32x32/apps/io.zavikworks.zavikterm.png";
  const std::string png = "\x89PNG\r\n\x1a\nnot really";
  const char* programs[] = {"/opt/Zavik Deck.app/Contents/MacOS/zavikterm", "/home/a/Apps/50% $x \"q\"/zavikterm",
                            "/srv/plain/zavikterm"};
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    MenuEntry e{"io.zavikworks.zavikterm", "Zavik Deck", "Terminals\nand files", program, {{32, png}}};
    ASSERT_EQ(install_menu_entry(e), std::nullopt);
    std::string body = slurp(entry);
    EXPECT_NE(body.find("\nExec=" + desktop_exec({program}) + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nIcon=io.zavikworks.zavikterm\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nComment=Terminals\\nand files\n"), std::string::npos) << body;
    EXPECT_EQ(validate(entry), "");
    EXPECT_EQ(slurp(icon), png);
    // Unchanged: nothing is written again.
    auto before = fs::last_write_time(entry);
    fs::last_write_time(entry, before - std::chrono::hours(1));
    ASSERT_EQ(install_menu_entry(e), std::nullopt);
    EXPECT_EQ(fs::last_write_time(entry), before - std::chrono::hours(1));
  }
  EXPECT_NE(install_menu_entry({"../x", "x", "", "/bin/true", {}}), std::nullopt);
  unsetenv("XDG_DATA_HOME");
  fs::remove_all(home);
}
