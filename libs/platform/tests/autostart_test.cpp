#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
