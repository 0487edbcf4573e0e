// Layouts, the last layout, macros and the preferences records: shape and size checks at their
// byte limits, name lookup and order, and which preferences record wins.
#include <gtest/gtest.h>

#include <set>

#include "app/core/tests/records_support.h"
#include "app/records/record_json.h"
#include "app/records/settings.h"
#include "app/records/workspaces.h"

using namespace zd;
using namespace zd::testing;

namespace {

// {"groups":[],"pad":"..."} padded to exactly `bytes` of compact JSON.
Json layout_of_size(std::size_t bytes) {
  Json j = {{"groups", Json::array()}, {"pad", ""}};
  j["pad"] = std::string(bytes - j.dump().size(), 'x');
  return j;
}

Json settings_of_size(std::size_t bytes, std::uint64_t updated = 1) {
  Json j = {{"updated", updated}, {"prefs", {{"pad", ""}}}};
  j["prefs"]["pad"] = std::string(bytes - j.dump().size(), 'x');
  return j;
}

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& j : list) out.push_back(j["name"].is_string() ? j["name"].get<std::string>() : "(none)");
  return out;
}

}  // namespace

TEST(CheckLayout, ShapeAndSizeAtTheLimit) {
  EXPECT_EQ(layout_of_size(65'536).dump().size(), 65'536u);
  EXPECT_TRUE(workspaces::check_layout(layout_of_size(65'536)));
  EXPECT_EQ(workspaces::check_layout(layout_of_size(65'537)).error(), "layout is too large");
  struct Case {
    Json value;
    bool ok;
  } cases[] = {
      {{{"groups", Json::array()}, {"mine", 1}}, true},
      {{{"groups", Json::object()}}, false},
      {{{"panes", Json::array()}}, false},
      {Json::array({1}), false},
      {nullptr, false},
      {"groups", false},
  };
  for (const auto& c : cases) {
    auto r = workspaces::check_layout(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.value.dump();
    if (!c.ok) {
      EXPECT_EQ(r.error(), "not a layout");
    }
  }
  // Non-ASCII text counts in UTF-8 bytes.
  Json wide = {{"groups", Json::array()}, {"pad", ""}};
  std::size_t room = 65'536 - wide.dump().size();
  std::string pad;
  while (pad.size() + 3 <= room) pad += "\u4e2d";
  pad.append(room - pad.size(), 'x');
  wide["pad"] = pad;
  EXPECT_TRUE(workspaces::check_layout(wide));
  wide["pad"] = pad + "\u00e9";
  EXPECT_EQ(workspaces::check_layout(wide).error(), "layout is too large");
}

TEST(LayoutCommands, SaveByNameListAndDelete) {
  RecordsApp app;
  Json layout = {{"groups", Json::array({{{"tabs", 2}}})}, {"extra", "kept"}};
  std::string first = app.ok_text(app.call("layout_save", {{"name", "  Work  "}, {"layout", layout}}));
  ASSERT_TRUE(is_new_id(first)) << first;
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.get(first)->data, Json({{"name", "Work"}, {"layout", layout}}));

  // The same name in other letter case replaces that layout; an explicit id makes a second one.
  EXPECT_EQ(app.ok_text(app.call("layout_save", {{"name", "WORK"}, {"layout", {{"groups", Json::array()}}}})), first);
  EXPECT_EQ(app.get(first)->data["name"], "WORK");
  EXPECT_EQ(app.ok_text(app.call("layout_save", {{"name", "work"}, {"layout", layout}, {"id", "second"}})), "second");
  // Only A to Z match without case: "É" and "é" are different names.
  std::string e1 = app.ok_text(app.call("layout_save", {{"name", "\u00c9t\u00e9"}, {"layout", layout}, {"id", nullptr}}));
  std::string e2 = app.ok_text(app.call("layout_save", {{"name", "\u00e9t\u00e9"}, {"layout", layout}}));
  EXPECT_NE(e1, e2);
  app.put("odd", workspaces::LAYOUT_KIND, Json::array({1}));

  auto list = app.call("layout_list");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(names_of(*list).size(), 5u);
  EXPECT_EQ(names_of(*list)[0], "(none)");  // a stored value without a name sorts first
  for (const auto& j : *list)
    if (j["id"] == "odd") {
      EXPECT_TRUE(j["layout"].is_null());
    }
  // "Été" and "été" share their lower case, so they come last, in the vault's (id) order.
  auto n = names_of(*list);
  EXPECT_EQ((*list)[3]["id"], std::min(e1, e2));
  EXPECT_EQ((std::set<std::string>(n.begin() + 3, n.end())), (std::set<std::string>{"\u00c9t\u00e9", "\u00e9t\u00e9"}));

  EXPECT_EQ(app.call("layout_save", {{"name", " \t"}, {"layout", layout}}).error(), "a layout needs a name");
  EXPECT_EQ(app.call("layout_save", {{"name", "x"}, {"layout", {{"groups", 1}}}}).error(), "not a layout");
  EXPECT_EQ(app.call("layout_save", {{"name", "x"}}).error(),
            "invalid args `layout` for command `layout_save`: missing required key layout");
  EXPECT_EQ(app.call("layout_save", {{"name", "x"}, {"layout", layout_of_size(65'537)}}).error(), "layout is too large");

  app.drain_sync();
  EXPECT_EQ(app.ok_text(app.call("layout_delete", {{"id", first}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_FALSE(app.get(first));
  EXPECT_EQ(app.ok_text(app.call("layout_delete", {{"id", "never"}})), "null");
  EXPECT_TRUE(app.woke());
}

TEST(LayoutCommands, LastLayoutIsLocalAndForgivesDamage) {
  RecordsApp app;
  EXPECT_EQ(app.ok_text(app.call("layout_last_get")), "null");
  Json layout = {{"groups", {1, 2}}, {"focus", "\u00e9"}};
  EXPECT_EQ(app.ok_text(app.call("layout_last_set", {{"layout", layout}})), "null");
  EXPECT_FALSE(app.woke());  // device-local: nothing to sync
  EXPECT_EQ(*app.call("layout_last_get"), layout);
  EXPECT_TRUE(app.list("layout").empty());
  auto raw = app.with_vault([](vault::Vault& v) { return v.get_local(workspaces::LAST_LAYOUT_ENTRY); });
  EXPECT_EQ((*raw)->reveal_text(), layout.dump());

  EXPECT_EQ(app.call("layout_last_set", {{"layout", {{"groups", "no"}}}}).error(), "not a layout");
  app.with_vault([](vault::Vault& v) { return v.put_local(std::string(workspaces::LAST_LAYOUT_ENTRY), as_bytes("{nope")); });
  EXPECT_EQ(app.ok_text(app.call("layout_last_get")), "null");
}

TEST(MacroCommands, SaveListAndDelete) {
  RecordsApp app;
  EXPECT_EQ(app.call("macro_save", {{"macro", {{"name", "m"}, {"steps", "   "}}}}).error(),
            "a macro needs a name and at least one command");
  EXPECT_EQ(app.call("macro_save", {{"macro", {{"name", "\u3000"}, {"steps", "ls"}}}}).error(),
            "a macro needs a name and at least one command");
  EXPECT_EQ(app.call("macro_save", {{"macro", {{"name", "m"}}}}).error(),
            "invalid args `macro` for command `macro_save`: missing field `steps`");
  EXPECT_EQ(app.call("macro_save", {{"macro", {{"name", "m"}, {"steps", "ls"}, {"delay_ms", -1}}}}).error(),
            "invalid args `macro` for command `macro_save`: invalid type for field `delay_ms`, expected u32");
  EXPECT_FALSE(app.woke());

  std::string id = app.ok_text(app.call("macro_save", {{"macro", {{"name", " x "}, {"steps", "ls\n"}, {"junk", 1}}}}));
  ASSERT_TRUE(is_new_id(id));
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.get(id)->data, Json({{"id", id}, {"name", " x "}, {"steps", "ls\n"}, {"delay_ms", 150}}));
  EXPECT_EQ(app.ok_text(app.call("macro_save", {{"macro", {{"id", "b-given"}, {"name", "X"}, {"steps", "pwd"}, {"delay_ms", 0}}}})),
            "b-given");
  app.put("a-other", workspaces::MACRO_KIND, {{"id", "lies"}, {"name", "X"}, {"steps", "s"}});
  app.put("c", workspaces::MACRO_KIND, {{"name", "alpha"}, {"steps", "s"}});

  auto list = app.call("macro_list");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(names_of(*list), (std::vector<std::string>{" x ", "alpha", "X", "X"}));  // the space sorts first
  // Equal keys keep the vault's (id) order, and the id is always the record's.
  EXPECT_EQ((*list)[2]["id"], "a-other");
  EXPECT_EQ((*list)[3]["id"], "b-given");
  EXPECT_EQ((*list)[3]["delay_ms"], 0);
  // The page receives each macro's keys in the order they are written.
  auto text = app.app().invoke_text("macro_list", Json::object());
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->get<std::string>().find(R"({"id":"b-given","name":"X","steps":"pwd","delay_ms":0})"),
            std::string::npos)
      << text->get<std::string>();

  app.drain_sync();
  EXPECT_EQ(app.ok_text(app.call("macro_delete", {{"id", "c"}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.call("macro_list")->size(), 3u);

  // Only a macro is a macro's to delete; an id the vault does not hold is no error.
  app.put("s-1", "session", {{"name", "keep me"}});
  EXPECT_EQ(app.call("macro_delete", {{"id", "s-1"}}).error(), "not a macro");
  EXPECT_EQ(app.get("s-1")->kind, "session");
  EXPECT_EQ(app.ok_text(app.call("macro_delete", {{"id", "never-there"}})), "null");
}

TEST(Settings, UpdatedOfAndStrictEquality) {
  struct Case {
    Json value;
    std::uint64_t updated;
  } cases[] = {
      {{{"updated", 7}}, 7},     {{{"updated", -3}}, 0},  {{{"updated", 1.5}}, 0}, {{{"updated", 2.0}}, 0},
      {{{"updated", "9"}}, 0},   {Json::object(), 0},     {Json::array(), 0},      {{{"updated", nullptr}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::updated_of(c.value), c.updated) << c.value.dump();

  EXPECT_TRUE(records::strict_equal(Json::parse(R"({"a":[1,"x",true,{"b":null}]})"),
                                    Json::parse(R"({"a":[1,"x",true,{"b":null}]})")));
  EXPECT_FALSE(records::strict_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(records::strict_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  EXPECT_FALSE(records::strict_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(records::strict_equal(Json::parse("[1,2]"), Json::parse("[2,1]")));
  EXPECT_FALSE(records::strict_equal(Json::parse("0"), Json::parse("false")));
}

TEST(Settings, ChecksBeforeTheVault) {
  EXPECT_TRUE(settings::check(settings_of_size(16'384)));
  EXPECT_EQ(settings::check(settings_of_size(16'385)).error(), "the settings are too large");
  for (const char* bad : {R"({"updated":0,"prefs":{}})", R"({"updated":1.5,"prefs":{}})", R"({"updated":1})",
                          R"({"updated":1,"prefs":[]})", R"([1])", R"({"prefs":{}})"})
    EXPECT_EQ(settings::check(Json::parse(bad)).error(), "not a settings record") << bad;
}

TEST(SettingsCommands, TheNewestRecordWinsAndOneRemainsAfterAWrite) {
  RecordsApp app;
  EXPECT_EQ(app.ok_text(app.call("settings_get")), "null");
  Json seven = {{"updated", 7}, {"prefs", {{"theme", "dark"}}}, {"device", "mac"}};
  EXPECT_EQ(app.ok_text(app.call("settings_put", {{"settings", seven}})), "true");
  EXPECT_TRUE(app.woke());
  auto stored = app.list("settings");
  ASSERT_EQ(stored.size(), 1u);
  std::string id = stored[0].id;
  EXPECT_TRUE(is_new_id(id));
  EXPECT_EQ(*app.call("settings_get"), seven);

  // Older, or the same again: kept, nothing written, nobody woken.
  EXPECT_EQ(app.ok_text(app.call("settings_put", {{"settings", {{"updated", 5}, {"prefs", Json::object()}}}})), "false");
  EXPECT_EQ(app.ok_text(app.call("settings_put", {{"settings", seven}})), "false");
  EXPECT_FALSE(app.woke());
  EXPECT_EQ(app.get(id)->rev, 1u);

  // Same number, other preferences: replaced under the same id.
  Json seven_b = {{"updated", 7}, {"prefs", {{"theme", "light"}}}};
  EXPECT_EQ(app.ok_text(app.call("settings_put", {{"settings", seven_b}})), "true");
  EXPECT_EQ(app.get(id)->data, seven_b);

  // Two devices wrote one each with the same number: the smaller id is current, and the next
  // write keeps its id and deletes the rest.
  Json nine_b = {{"updated", 9}, {"prefs", {{"from", "b"}}}};
  Json nine_a = {{"updated", 9}, {"prefs", {{"from", "a"}}}};
  app.put("bbbb", settings::SETTINGS_KIND, nine_b);
  app.put("aaaa", settings::SETTINGS_KIND, nine_a);
  app.put("zzzz", settings::SETTINGS_KIND, Json{{"updated", "junk"}});
  EXPECT_EQ(*app.call("settings_get"), nine_a);
  Json ten = {{"updated", 10}, {"prefs", Json::object()}};
  EXPECT_EQ(app.ok_text(app.call("settings_put", {{"settings", ten}})), "true");
  stored = app.list("settings");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "aaaa");
  EXPECT_EQ(stored[0].data, ten);

  EXPECT_EQ(app.call("settings_put", {{"settings", settings_of_size(16'385, 11)}}).error(), "the settings are too large");
  EXPECT_EQ(app.call("settings_put", {{"settings", {{"updated", 0}, {"prefs", Json::object()}}}}).error(),
            "not a settings record");
}
