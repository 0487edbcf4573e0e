// The helper's pure parts: which meeting-point addresses it accepts, how it reads its record and
// how it spells paths into systemd units.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "helper/address.h"
#include "helper/agent_unit.h"
#include "helper/record.h"

namespace zd::helper {
namespace {

TEST(MeetingPoint, OnlyHttpsOrPlainHttpToExactly127001) {
  struct Case {
    const char* server;
    bool allowed;
  };
  const Case cases[] = {
      {"https://mp.example", true},
      {"https://mp.example:8443/base", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/base/", true},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://127.0.0.1:80@example.com", false},
      {"http://user@127.0.0.1", false},
      {"http://127.0.0.1#@example.com", false},
      {"http://127.0.0.1?x=@example.com", false},
      {"http://127.0.0.1\\@example.com", false},
      {"http://127.0.0.1 .example.com", false},
      {"http://localhost", false},
      {"http://[::1]", false},
      {"http://127.1", false},
      {"http://10.0.0.1", false},
      {"http://example.com", false},
      {"HTTP://127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"mp.example", false},
      {"https:/mp.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_point_allowed(c.server), c.allowed) << c.server;
}

TEST(Record, ReaderCases) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"all five", R"({"owner_uid":1000,"user_dir":"/d","name":"n","server":"https://s","totp":"t"})", true},
      {"unknown key", R"({"owner_uid":1,"user_dir":"/d","name":"n","server":"s","totp":"t","x":[]})", true},
      {"no totp", R"({"owner_uid":1000,"user_dir":"/d","name":"n","server":"https://s"})", false},
      {"uid past 32 bits", R"({"owner_uid":4294967296,"user_dir":"/d","name":"n","server":"s","totp":"t"})", false},
      {"uid negative", R"({"owner_uid":-1,"user_dir":"/d","name":"n","server":"s","totp":"t"})", false},
      {"uid as text", R"({"owner_uid":"0","user_dir":"/d","name":"n","server":"s","totp":"t"})", false},
      {"repeated owner", R"({"owner_uid":1000,"owner_uid":0,"user_dir":"/d","name":"n","server":"s","totp":"t"})", false},
      {"not JSON", "owner_uid=0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(read_prelogin(c.text)), c.readable) << c.name;
}

TEST(Record, WrittenInKeyOrderPrivately) {
  auto dir = std::filesystem::temp_directory_path() / ("zdh-record-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  PreLogin r{1000, "/home/a/d", "Desk \"1\"", "https://s", Secret::from("QUJD")};
  ASSERT_TRUE(write_prelogin(dir / "state" / "prelogin.json", r));
  std::ifstream in(dir / "state" / "prelogin.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"owner_uid":1000,"user_dir":"/home/a/d","name":"Desk \"1\"","server":"https://s","totp":"QUJD"})");
  auto perms = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); };
  using P = std::filesystem::perms;
  EXPECT_EQ(perms(dir / "state"), P::owner_all);
  EXPECT_EQ(perms(dir / "state" / "prelogin.json"), P::owner_read | P::owner_write);
  auto back = load_prelogin(dir / "state" / "prelogin.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->totp.reveal_text(), "QUJD");
  std::filesystem::remove_all(dir);
}

// A path is one quoted word of ExecStart whatever it holds; a line feed would add a setting.
TEST(Unit, PathsAreOneWordOrRefused) {
  EXPECT_EQ(*unit_word("/opt/Zavik Deck.app/x"), "\"/opt/Zavik Deck.app/x\"");
  EXPECT_EQ(*unit_word("/a\"b\\c%d$e"), "\"/a\\\"b\\\\c%%d$$e\"");
  EXPECT_FALSE(unit_word("/a\nExecStartPre=/bin/sh"));
  EXPECT_FALSE(unit_word(std::string_view("/a\0b", 4)));
}

TEST(Unit, AgentUnitAndEnvironment) {
  Paths p;
  p.root = "/tmp/r";
  p.self = "/opt/Zavik Deck.app/Contents/Helpers/Zavik Deck Helper.app/Contents/MacOS/zavikterm-helper";
  p.login_display = ":7";
  p.login_xauthority = "/run/dm/auth \"x\"";
  auto unit = agent_unit_text(p);
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->find("ExecStart=\"" + p.self.string() + "\" loginwindow\n"), std::string::npos);
  EXPECT_NE(unit->find("EnvironmentFile=/tmp/r/etc/zavikterm/loginwindow.env\n"), std::string::npos);
  EXPECT_NE(unit->find("StandardError=append:/tmp/r/var/log/zavikterm/loginwindow.log\n"), std::string::npos);
  EXPECT_EQ(*agent_env_text(p), "DISPLAY=\":7\"\nXAUTHORITY=\"/run/dm/auth \\\"x\\\"\"\n");
  p.login_xauthority = "/x\nLD_PRELOAD=/tmp/evil.so";
  EXPECT_FALSE(agent_env_text(p));
}

}  // namespace
}  // namespace zd::helper
