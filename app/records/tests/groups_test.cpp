// Groups: what a member takes from its group and when, the checks of a group save, keeping members
// in step, find-or-create by name with adoption of orphans, and deleting a group with members.
#include <gtest/gtest.h>

#include "app/core/commands_app.h"
#include "app/core/tests/records_support.h"
#include "app/records/groups.h"
#include "app/records/sessions.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;

namespace {

SessionRec member(const char* kind, std::vector<std::string> inherit, const char* id = "me") {
  SessionRec r;
  r.id = id;
  r.name = "m";
  r.kind = kind;
  r.host = "own.example";
  r.port = 2200;
  r.user = "own";
  r.jump = {"ownhop"};
  r.group = "g";
  r.inherit = std::move(inherit);
  return r;
}

GroupRec full_group() {
  GroupRec g;
  g.id = "g";
  g.name = "Lab";
  g.host = "lab.example";
  g.port = 2022;
  g.user = "ops";
  g.jump = {"j1", "j2", "me", "j3"};
  g.auth = records::AuthMethod::key_file("/keys/lab", "pp");
  g.follow = true;
  return g;
}

const std::vector<std::string> ALL = {"host", "port", "user", "jump", "auth", "follow"};

}  // namespace

TEST(CopyDefaults, WhatEachKindTakesFromItsGroup) {
  struct Case {
    const char* kind;
    std::vector<std::string> kept;  // the tidied inherit list
  } cases[] = {
      {"ssh", ALL},
      {"mosh", {"host", "port", "user", "jump", "auth"}},
      {"ftp", {"host", "port", "user"}},
      {"telnet", {"host", "port"}},
      {"serial", {}},
      {"vnc", {"host"}},
      {"rdp", {"host"}},
  };
  GroupRec g = full_group();
  for (const auto& c : cases) {
    SessionRec r = member(c.kind, {"follow", "auth", "jump", "user", "port", "host", "host", "colour"});
    EXPECT_TRUE(groups::copy_defaults(r, g)) << c.kind;
    EXPECT_EQ(r.inherit, c.kept) << c.kind;
    EXPECT_EQ(r.folder, "Lab");
    auto takes = [&](const char* key) { return std::find(c.kept.begin(), c.kept.end(), key) != c.kept.end(); };
    EXPECT_EQ(r.host, takes("host") ? "lab.example" : "own.example") << c.kind;
    EXPECT_EQ(r.port, takes("port") ? 2022 : 2200) << c.kind;
    EXPECT_EQ(r.user, takes("user") ? "ops" : "own") << c.kind;
    // The member's own id ends the copied jump list.
    std::vector<std::string> jump = takes("jump") ? std::vector<std::string>{"j1", "j2"} : std::vector<std::string>{"ownhop"};
    EXPECT_EQ(r.jump, jump) << c.kind;
    EXPECT_EQ(r.auth.as_key_file() != nullptr, takes("auth")) << c.kind;
    EXPECT_EQ(r.follow, takes("follow")) << c.kind;
    // Applying the same group again changes nothing.
    EXPECT_FALSE(groups::copy_defaults(r, g)) << c.kind;
  }
}

TEST(CopyDefaults, KeysWithoutAGroupValueAreDroppedAndStayDropped) {
  GroupRec g;
  g.id = "g";
  g.name = "Empty";
  SessionRec r = member("ssh", {"port", "host", "user", "jump", "auth"});
  groups::copy_defaults(r, g);
  EXPECT_TRUE(r.inherit.empty());
  EXPECT_EQ(r.host, "own.example");
  EXPECT_EQ(r.port, 2200);
  g.host = "later.example";
  EXPECT_FALSE(groups::copy_defaults(r, g));
  EXPECT_EQ(r.host, "own.example");

  // Order of the member's list does not matter; the tidied list is in table order.
  GroupRec hp = full_group();
  SessionRec m = member("ssh", {"port", "host"});
  groups::copy_defaults(m, hp);
  EXPECT_EQ(m.inherit, (std::vector<std::string>{"host", "port"}));
  EXPECT_EQ(m.host, "lab.example");
  EXPECT_EQ(m.port, 2022);

  // A member that comes first in the group's jump list inherits an empty list.
  SessionRec first = member("ssh", {"jump"}, "j1");
  groups::copy_defaults(first, hp);
  EXPECT_TRUE(first.jump.empty());
  EXPECT_EQ(first.inherit, (std::vector<std::string>{"jump"}));
}

TEST(GroupPrepare, ChecksAndTheirSentences) {
  std::map<std::string, GroupRec> others;
  GroupRec other;
  other.id = "o";
  other.name = "Servers";
  others["o"] = other;
  std::vector<vault::Record> sessions = {
      {"s1", "session", Json{{"kind", "ssh"}}, 1},
      {"s2", "session", Json{{"name", "no kind"}}, 1},
      {"t1", "session", Json{{"kind", "telnet"}}, 1},
  };
  for (int i = 0; i < 8; ++i) sessions.push_back({"n" + std::to_string(i), "session", Json{{"kind", "ssh"}}, 1});
  struct Case {
    const char* name;
    std::function<void(GroupRec&)> change;
    std::string error;
  } cases[] = {
      {"plain", [](GroupRec&) {}, ""},
      {"blank name", [](GroupRec& g) { g.name = " \t "; }, "a group needs a name"},
      {"name 60 bytes", [](GroupRec& g) { g.name = std::string(58, 'a') + "\u00e9"; }, ""},
      {"name 61 bytes", [](GroupRec& g) { g.name = std::string(59, 'a') + "\u00e9"; },
       "the name, host or user is too long (or has a line break)"},
      {"name with tab inside", [](GroupRec& g) { g.name = "a\tb"; },
       "the name, host or user is too long (or has a line break)"},
      {"host 256 bytes", [](GroupRec& g) { g.host = std::string(256, 'h'); },
       "the name, host or user is too long (or has a line break)"},
      {"user 65 bytes", [](GroupRec& g) { g.user = std::string(65, 'u'); },
       "the name, host or user is too long (or has a line break)"},
      {"color 25 bytes", [](GroupRec& g) { g.color = std::string(25, 'c'); },
       "the name, host or user is too long (or has a line break)"},
      {"color with C1 control", [](GroupRec& g) { g.color = "red\u0085"; },
       "the name, host or user is too long (or has a line break)"},
      {"host with space", [](GroupRec& g) { g.host = "a b"; }, "the default host cannot contain spaces"},
      {"host with ideographic space", [](GroupRec& g) { g.host = "a\u3000b"; },
       "the default host cannot contain spaces"},
      {"host spaces around are trimmed", [](GroupRec& g) { g.host = "  h.example  "; }, ""},
      {"same name other case", [](GroupRec& g) { g.name = " SERVERS "; },
       "there is already a group called \u201cSERVERS\u201d"},
      {"own name in other case", [](GroupRec& g) { g.id = "o"; g.name = "servers"; }, ""},
      {"jump to telnet", [](GroupRec& g) { g.jump = {"t1"}; },
       "a jump host of this group is not a saved SSH connection (any more)"},
      {"jump to missing", [](GroupRec& g) { g.jump = {"gone"}; },
       "a jump host of this group is not a saved SSH connection (any more)"},
      {"jump without kind is ssh", [](GroupRec& g) { g.jump = {"s2", "s1"}; }, ""},
      {"nine jumps", [](GroupRec& g) { g.jump = {"s1", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}; },
       "a jump host of this group is not a saved SSH connection (any more)"},
      {"password", [](GroupRec& g) { g.auth = records::AuthMethod::password("x"); },
       "a group cannot hold a password: passwords are saved per connection, so each one is only sent to its own "
       "server"},
      {"key without path", [](GroupRec& g) { g.auth = records::AuthMethod::key_file(""); },
       "choose the key file for this group"},
  };
  for (const auto& c : cases) {
    GroupRec g;
    g.id = "new";
    g.name = "Lab";
    c.change(g);
    const GroupRec* stored = others.contains(g.id) ? &others.at(g.id) : nullptr;
    auto r = groups::prepare(g, stored, others, sessions);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
  }
}

TEST(GroupPrepare, JumpRepeatsKeyPassphraseAndCreated) {
  std::vector<vault::Record> sessions = {{"A", "session", Json{{"kind", "ssh"}}, 1},
                                         {"B", "session", Json{{"kind", "ssh"}}, 1}};
  GroupRec g;
  g.id = "g";
  g.name = "  Lab  ";
  g.jump = {"A", "B", "A"};
  g.created = 42;  // ignored
  auto r = groups::prepare(g, nullptr, {}, sessions);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jump, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(r->name, "Lab");
  EXPECT_GE(r->created, now_secs() - 5);

  GroupRec stored;
  stored.id = "g";
  stored.name = "Lab";
  stored.created = 1000;
  stored.auth = records::AuthMethod::key_file("/keys//lab", "phrase");
  stored.extra["x_other"] = Json::array({1, 2});
  std::map<std::string, GroupRec> all{{"g", stored}};
  struct Case {
    const char* path;
    std::optional<const char*> pass;
    Json expect;  // passphrase stored
  } cases[] = {
      {"/keys/lab", std::nullopt, "phrase"},      // same file, interface copy without passphrase
      {"/keys/./lab", "", "phrase"},             // same file written differently, empty passphrase
      {"/keys/other", std::nullopt, nullptr},     // another key: nothing taken
      {"/keys/lab", "new", "new"},
  };
  for (const auto& c : cases) {
    GroupRec in;
    in.id = "g";
    in.name = "Lab";
    in.auth = c.pass ? records::AuthMethod::key_file(c.path, *c.pass) : records::AuthMethod::key_file(c.path);
    auto p = groups::prepare(in, &stored, all, {});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->to_json()["auth"]["passphrase"], c.expect) << c.path;
    EXPECT_EQ(p->created, 1000u);
    EXPECT_EQ(p->extra.at("x_other"), Json::array({1, 2}));
  }
}

TEST(GroupCommands, SavingAGroupRefreshesItsMembers) {
  RecordsApp app;
  std::string hop = app.ok_text(app.call("session_save", {{"session", {{"name", "hop"}, {"host", "h"}, {"user", "u"}}}}));
  auto gid = app.call("group_save", {{"group", {{"name", "Lab"}, {"host", "lab.example"}, {"jump", {hop}}}}});
  ASSERT_TRUE(gid) << gid.error();
  ASSERT_TRUE(is_new_id(gid->get<std::string>()));
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.get(*gid)->data["id"], "");  // stored without its id

  auto save_member = [&](const char* name, Json auth) {
    Json s = {{"name", name}, {"host", ""}, {"user", "me"}, {"group", *gid}, {"inherit", {"host", "jump"}},
              {"auth", auth}, {"info", {{"os", "linux"}}}};
    auto id = app.call("session_save", {{"session", s}});
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<std::string>() : std::string();
  };
  std::string pw = save_member("pw", {{"type", "password"}, {"password", "secret"}});
  std::string key = save_member("key", {{"type", "key_file"}, {"path", "/k"}, {"passphrase", "pp"}});
  EXPECT_EQ(app.get(pw)->data["host"], "lab.example");
  EXPECT_EQ(app.get(pw)->data["folder"], "Lab");
  EXPECT_EQ(app.get(pw)->data["jump"], Json::array({hop}));
  // A fresh record's info comes from identification, not from the save.
  app.with_vault([&](vault::Vault& v) {
    for (const auto& id : {pw, key}) {
      Json d = v.get(id).value()->data;
      d["info"] = {{"os", "linux"}};
      (void)v.put(id, "session", d);
    }
    return 0;
  });

  // The group moves: every inheriting member follows; a password is not sent to the new host.
  app.drain_sync();
  ASSERT_TRUE(app.call("group_save", {{"group", {{"id", *gid}, {"name", "lab"}, {"host", "new.example"}}}}));
  EXPECT_TRUE(app.woke());
  Json p = app.get(pw)->data, k = app.get(key)->data;
  EXPECT_EQ(p["host"], "new.example");
  EXPECT_EQ(p["folder"], "lab");
  EXPECT_EQ(p["auth"]["password"], "");
  EXPECT_FALSE(p.contains("info"));
  EXPECT_EQ(k["host"], "new.example");
  EXPECT_EQ(k["auth"]["passphrase"], "pp");
  EXPECT_FALSE(k.contains("info"));
  // The group no longer has jump hosts, so "jump" left the members' lists; their jump stays.
  EXPECT_EQ(p["inherit"], Json::array({"host"}));
  EXPECT_EQ(p["jump"], Json::array({hop}));

  EXPECT_EQ(app.call("group_save", {{"group", {{"id", "unknown"}, {"name", "x"}}}}).error(),
            "that group no longer exists");
  EXPECT_EQ(app.call("group_save", {{"group", {{"host", "x"}}}}).error(),
            "invalid args `group` for command `group_save`: missing field `name`");
}

TEST(GroupCommands, ListIsSortedWithoutSecretsAndRefreshes) {
  RecordsApp app;
  for (const char* name : {"beta", "Alpha", "\u00c4rger", "alpha2"})
    ASSERT_TRUE(app.call("group_save", {{"group", {{"name", name}}}}));
  ASSERT_TRUE(app.call("group_save", {{"group", {{"name", "keyed"},
                                                  {"auth", {{"type", "key_file"}, {"path", "/k"}, {"passphrase", "pp"}}}}}}));
  // A member stored elsewhere out of step with its group is brought in line by the listing.
  auto groups = app.call("group_list");
  ASSERT_TRUE(groups) << groups.error();
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "keyed", "\u00c4rger"}));
  const Json& keyed = (*groups)[3];
  EXPECT_EQ(keyed["auth"], Json({{"type", "key_file"}, {"path", "/k"}, {"has_secret", true}}));
  EXPECT_TRUE(is_new_id(keyed["id"]));

  std::string gid = keyed["id"];
  app.put("m1", SESSION_KIND, {{"name", "m"}, {"host", "h"}, {"user", "u"}, {"group", gid}, {"folder", "old"},
                               {"inherit", {"auth"}}});
  app.drain_sync();
  ASSERT_TRUE(app.call("group_list"));
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.get("m1")->data["folder"], "keyed");
  EXPECT_EQ(app.get("m1")->data["auth"]["passphrase"], "pp");
  ASSERT_TRUE(app.call("group_list"));
  EXPECT_FALSE(app.woke());  // nothing left to change
}

TEST(GroupCommands, EnsureFindsIgnoringCaseAndAdoptsOrphans) {
  RecordsApp app;
  std::string gid = app.ok_text(app.call("group_save", {{"group", {{"name", "Prod"}}}}));
  app.put("orphan", SESSION_KIND, {{"name", "o"}, {"host", "h"}, {"user", "u"}, {"group", "deleted-group"},
                                   {"folder", "  PROD "}, {"inherit", {"host"}}});
  app.put("member", SESSION_KIND, {{"name", "m"}, {"host", "h"}, {"user", "u"}, {"group", gid}, {"folder", "Prod"}});
  app.put("other", SESSION_KIND, {{"name", "x"}, {"host", "h"}, {"user", "u"}, {"folder", "test"}});
  EXPECT_EQ(app.ok_text(app.call("group_ensure", {{"name", "  pROD "}})), gid);
  EXPECT_EQ(app.get("orphan")->data["group"], gid);
  EXPECT_EQ(app.get("orphan")->data["folder"], "Prod");
  EXPECT_EQ(app.get("orphan")->data["inherit"], Json::array());
  EXPECT_FALSE(app.get("other")->data.contains("group"));

  std::string test_gid = app.ok_text(app.call("group_ensure", {{"name", "test"}}));
  EXPECT_NE(test_gid, gid);
  EXPECT_EQ(app.get("other")->data["group"], test_gid);
  for (const auto& bad : {std::string(" "), std::string(61, 'n'), std::string("a\nb")})
    EXPECT_EQ(app.call("group_ensure", {{"name", bad}}).error(), "a group needs a name");
}

TEST(GroupCommands, SavingAConnectionWithAFolderNameCreatesOrFindsTheGroup) {
  RecordsApp app;
  Json s = {{"name", "a"}, {"host", "h"}, {"user", "u"}, {"folder", " Web "}};
  std::string a = app.ok_text(app.call("session_save", {{"session", s}}));
  std::string gid = app.get(a)->data["group"];
  ASSERT_TRUE(is_new_id(gid));
  EXPECT_EQ(app.get(a)->data["folder"], "Web");
  s["folder"] = "WEB";
  std::string b = app.ok_text(app.call("session_save", {{"session", s}}));
  EXPECT_EQ(app.get(b)->data["group"], gid);
  EXPECT_EQ(app.list("group").size(), 1u);

  // A refused save still leaves the group it created.
  Json bad = {{"name", "c"}, {"host", " "}, {"user", "u"}, {"folder", "Fresh"}};
  EXPECT_EQ(app.call("session_save", {{"session", bad}}).error(),
            "name and host are required (this group has no default host)");
  EXPECT_EQ(app.list("group").size(), 2u);
  // Without group and folder the membership ends.
  Json out = app.get(a)->data;
  out["group"] = "";
  out["folder"] = "";
  out["inherit"] = {"host"};
  ASSERT_TRUE(app.call("session_save", {{"session", out}}));
  EXPECT_EQ(app.get(a)->data["inherit"], Json::array());
  Json gone = s;
  gone["group"] = "no-such-group";
  EXPECT_EQ(app.call("session_save", {{"session", gone}}).error(), "that group no longer exists: choose another one");
}

TEST(GroupCommands, DeletingAGroupReleasesItsMembersWithTheirInheritedValues) {
  RecordsApp app;
  std::string gid = app.ok_text(app.call("group_save", {{"group", {{"name", "Lab"}, {"host", "lab.example"}, {"port", 2022}}}}));
  Json s = {{"name", "m"}, {"host", ""}, {"user", "u"}, {"group", gid}, {"inherit", {"host", "port"}}};
  std::string m = app.ok_text(app.call("session_save", {{"session", s}}));
  std::string outsider = app.ok_text(app.call("session_save", {{"session", {{"name", "x"}, {"host", "h"}, {"user", "u"}}}}));

  // An id of another kind changes nothing.
  EXPECT_EQ(app.ok_text(app.call("group_delete", {{"id", outsider}})), "null");
  EXPECT_TRUE(app.get(outsider));

  app.drain_sync();
  EXPECT_EQ(app.ok_text(app.call("group_delete", {{"id", gid}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_FALSE(app.get(gid));
  Json d = app.get(m)->data;
  EXPECT_EQ(d["group"], "");
  EXPECT_EQ(d["folder"], "");
  EXPECT_EQ(d["inherit"], Json::array());
  EXPECT_EQ(d["host"], "lab.example");
  EXPECT_EQ(d["port"], 2022);
  EXPECT_EQ(app.ok_text(app.call("group_delete", {{"id", gid}})), "null");
}
