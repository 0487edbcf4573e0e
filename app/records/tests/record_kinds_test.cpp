// Commands that take a record id act only on records of their own kind: a call naming a record
// of another kind is refused and writes nothing, whatever the kinds involved.
#include <gtest/gtest.h>

#include "app/core/tests/records_support.h"
#include "app/records/sessions.h"

using namespace zd;
using namespace zd::testing;

namespace {

struct Stored {
  std::string kind;
  Json data;
  std::uint64_t rev;
};

// One record of every kind a by-id command handles, plus a connection that belongs to the group.
struct Fixture {
  RecordsApp app;
  std::string session, group, member, layout, macro;

  Fixture() {
    session = app.ok_text(app.call("session_save", {{"session", {{"name", "web"}, {"host", "h"}, {"user", "u"}}}}));
    group = app.ok_text(app.call("group_save", {{"group", {{"name", "team"}, {"host", "gh"}}}}));
    member = app.ok_text(app.call(
        "session_save",
        {{"session", {{"name", "m"}, {"host", "h"}, {"user", "u"}, {"group", group}, {"inherit", {"host"}}}}}));
    layout = app.ok_text(app.call("layout_save", {{"name", "l"}, {"layout", {{"groups", Json::array()}}}}));
    macro = app.ok_text(app.call("macro_save", {{"macro", {{"name", "x"}, {"steps", "ls"}}}}));
    app.drain_sync();
  }

  std::map<std::string, Stored> snapshot() {
    std::map<std::string, Stored> out;
    for (auto kind : {"session", "group", "layout", "macro", "settings", "tunnel"})
      for (auto& r : app.list(kind)) out.emplace(r.id, Stored{r.kind, r.data, r.rev});
    return out;
  }
};

}  // namespace

TEST(RecordKinds, ByIdCommandsRefuseARecordOfAnotherKindAndWriteNothing) {
  Fixture f;
  const std::string session = "not a saved connection", layout = "not a saved layout", macro = "not a macro";
  auto conn = [](const std::string& id) {
    return Json{{"session", {{"id", id}, {"name", "n"}, {"host", "h"}, {"user", "u"}}}};
  };
  struct Case {
    const char* name;
    Json args;
    std::string error;
  } cases[] = {
      {"session_set_favorite", {{"id", f.group}, {"fav", true}}, session},
      {"session_set_favorite", {{"id", f.layout}, {"fav", true}}, session},
      {"session_save", conn(f.layout), session},
      {"session_save", conn(f.group), session},
      {"session_save", conn(f.macro), session},
      {"session_delete", {{"id", f.layout}}, session},
      {"session_delete", {{"id", f.group}}, session},
      {"layout_save", {{"name", "l2"}, {"layout", {{"groups", Json::array()}}}, {"id", f.session}}, layout},
      {"layout_save", {{"name", "l2"}, {"layout", {{"groups", Json::array()}}}, {"id", f.macro}}, layout},
      {"layout_delete", {{"id", f.session}}, layout},
      {"layout_delete", {{"id", f.group}}, layout},
      {"macro_save", {{"macro", {{"id", f.layout}, {"name", "x"}, {"steps", "ls"}}}}, macro},
      {"macro_save", {{"macro", {{"id", f.session}, {"name", "x"}, {"steps", "ls"}}}}, macro},
      {"macro_delete", {{"id", f.session}}, macro},
      {"group_save", {{"group", {{"id", f.session}, {"name", "g2"}}}}, "that group no longer exists"},
  };
  auto before = f.snapshot();
  ASSERT_EQ(before.size(), 5u);
  for (const auto& c : cases) {
    auto r = f.app.call(c.name, c.args);
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(), c.error) << c.name << " " << c.args.dump();
    auto after = f.snapshot();
    ASSERT_EQ(after.size(), before.size()) << c.name;
    for (const auto& [id, s] : before) {
      EXPECT_EQ(after[id].kind, s.kind) << c.name << " changed " << id;
      EXPECT_EQ(after[id].rev, s.rev) << c.name << " rewrote " << id;
    }
  }
  // Reads by id refuse too: a tab never opens a layout as a connection.
  EXPECT_EQ(commands::load_session(f.app.state(), f.layout).error(), session);
  // The group's member stays a member throughout.
  EXPECT_EQ(f.app.get(f.member)->data["group"], f.group);

  // The commands still work on their own kinds and on ids the vault does not hold.
  EXPECT_TRUE(f.app.call("session_set_favorite", {{"id", f.session}, {"fav", true}}));
  EXPECT_EQ(f.app.ok_text(f.app.call("layout_save", {{"name", "l3"}, {"layout", {{"groups", Json::array()}}}, {"id", "fresh"}})),
            "fresh");
  EXPECT_EQ(f.app.ok_text(f.app.call("layout_delete", {{"id", f.layout}})), "null");
  EXPECT_FALSE(f.app.get(f.layout));
  EXPECT_EQ(f.app.ok_text(f.app.call("session_delete", {{"id", "never-saved"}})), "null");
  // A group delete with another kind's id changes nothing, as before.
  EXPECT_EQ(f.app.ok_text(f.app.call("group_delete", {{"id", f.session}})), "null");
  EXPECT_TRUE(f.app.get(f.session));
}

// A connection's folder becomes a group's name, so it must be a name a group can carry.
TEST(RecordKinds, AFolderNameFollowsTheGroupNameRules) {
  RecordsApp app;
  const std::string refused = "the folder name is too long (or has a line break)";
  for (std::string folder : {std::string(61, 'f'), std::string("two\nlines"), std::string(300, 'x') + "\n"}) {
    Json s = {{"name", "n"}, {"host", "h"}, {"user", "u"}, {"folder", folder}};
    auto r = app.call("session_save", {{"session", s}});
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(), refused) << folder.size();
  }
  EXPECT_TRUE(app.list("group").empty());
  EXPECT_TRUE(app.list("session").empty());
  // Sixty bytes, with spaces around them, is still a name.
  Json s = {{"name", "n"}, {"host", "h"}, {"user", "u"}, {"folder", "  " + std::string(60, 'f') + " "}};
  auto id = app.call("session_save", {{"session", s}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(app.list("group").size(), 1u);
  EXPECT_EQ(app.get(id->get<std::string>())->data["folder"], std::string(60, 'f'));
}

// Arguments of JSON-value type are required like any other: absent is not null.
TEST(RecordKinds, AMissingValueArgumentIsTheInvalidArgumentSentence) {
  RecordsApp app;
  struct Case {
    const char* name;
    Json args;
    const char* key;
  } cases[] = {
      {"settings_put", Json::object(), "settings"},
      {"layout_last_set", Json::object(), "layout"},
      {"layout_save", {{"name", "l"}}, "layout"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.name, c.args);
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(),
              std::string("invalid args `") + c.key + "` for command `" + c.name + "`: missing required key " + c.key)
        << c.name;
  }
  // A null that is given is still a value, and the command itself judges it.
  EXPECT_EQ(app.call("settings_put", {{"settings", nullptr}}).error(), "not a settings record");
}

// Keys inside "auth" and "serial" that this version does not know survive every rewrite, as the
// record's own unknown keys do: a favourite mark, a save from the interface, a group refresh.
TEST(RecordKinds, UnknownNestedKeysSurviveEveryRewrite) {
  RecordsApp app;
  Json ssh = {{"name", "a"},
              {"host", "h"},
              {"user", "u"},
              {"auth", {{"type", "key_file"}, {"path", "~/.ssh/id"}, {"passphrase", nullptr}, {"cert", "id-cert.pub"}}}};
  Json serial = {{"name", "s"},
                 {"kind", "serial"},
                 {"host", "/dev/ttyUSB0"},
                 {"user", ""},
                 {"serial",
                  {{"baud", 9600}, {"data_bits", 8}, {"parity", "none"}, {"stop_bits", 1}, {"flow", "none"},
                   {"rs485", {{"rts_on_send", true}}}}}};
  std::string a = app.ok_text(app.call("session_save", {{"session", ssh}}));
  std::string s = app.ok_text(app.call("session_save", {{"session", serial}}));
  auto kept = [&](const char* why) {
    EXPECT_EQ(app.get(a)->data["auth"]["cert"], "id-cert.pub") << why;
    EXPECT_EQ(app.get(s)->data["serial"]["rs485"], (Json{{"rts_on_send", true}})) << why;
    EXPECT_FALSE(app.get(a)->data["auth"].contains("has_secret")) << why;
  };
  kept("save");
  ASSERT_TRUE(app.call("session_set_favorite", {{"id", a}, {"fav", true}}));
  ASSERT_TRUE(app.call("session_set_favorite", {{"id", s}, {"fav", true}}));
  kept("favourite");

  // The interface saves back what it listed (secrets hidden, "has_secret" added) without the keys
  // it does not know: the stored ones stay.
  auto list = app.call("session_list");
  ASSERT_TRUE(list);
  for (Json item : *list) {
    item["auth"].erase("cert");
    if (item["serial"].is_object()) item["serial"].erase("rs485");
    ASSERT_TRUE(app.call("session_save", {{"session", item}})) << item.dump();
  }
  kept("save from the list");

  // A member that inherits its authentication takes the group's whole, and a listing that finds
  // nothing to bring in step writes nothing.
  std::string g = app.ok_text(app.call(
      "group_save",
      {{"group", {{"name", "g"}, {"auth", {{"type", "key_file"}, {"path", "~/.ssh/team"}, {"agent_forward", true}}}}}}));
  Json member = ssh;
  member["group"] = g;
  member["inherit"] = {"auth"};
  std::string m = app.ok_text(app.call("session_save", {{"session", member}}));
  EXPECT_EQ(app.get(m)->data["auth"]["agent_forward"], true);
  EXPECT_EQ(app.get(m)->data["auth"]["path"], "~/.ssh/team");
  ASSERT_TRUE(app.call("session_list"));
  std::uint64_t rev = app.get(m)->rev, rev_a = app.get(a)->rev;
  ASSERT_TRUE(app.call("session_list"));
  ASSERT_TRUE(app.call("group_list"));
  EXPECT_EQ(app.get(m)->rev, rev);
  EXPECT_EQ(app.get(a)->rev, rev_a);
  kept("listings");
}
