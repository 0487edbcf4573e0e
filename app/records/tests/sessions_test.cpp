// Saved connections: the record's JSON form (unknown keys survive), the checks before storing,
// secrets kept out of lists, the list order, usage counts, and the four commands over a real vault.
#include <gtest/gtest.h>

#include <limits>

#include "app/core/tests/records_support.h"
#include "app/records/dashboard.h"
#include "app/records/groups.h"
#include "app/records/record_json.h"
#include "app/records/sessions.h"
#include "base/clock.h"

using namespace zd;
using namespace zd::commands;
using namespace zd::testing;

namespace {

SessionRec rec_of(const Json& j) {
  auto r = SessionRec::from_json(j);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : SessionRec{};
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

Json base_session() { return Json{{"name", "web"}, {"host", "web.example"}, {"user", "root"}}; }

}  // namespace

TEST(SessionRecJson, UnknownKeysSurviveARoundTripWithTheirValues) {
  Json in = base_session();
  in["x_nested"] = Json::parse(R"({"a":[1,-2,3.5,"\u00e9\u4e2d",null,{"deep":true}]})");
  in["x_big"] = Json::parse("18446744073709551615");
  in["x_text"] = "r\u00e9sum\u00e9 \U0001F600";
  in["info"] = Json::parse(R"({"os":"debian","logo":"x"})");
  SessionRec r = rec_of(in);
  EXPECT_EQ(r.extra.size(), 3u);
  Json out = r.to_json();
  for (auto key : {"x_nested", "x_big", "x_text", "info"}) {
    ASSERT_TRUE(out.contains(key)) << key;
    EXPECT_TRUE(records::strict_equal(out[key], in[key])) << key;
    EXPECT_EQ(out[key].dump(), in[key].dump()) << key;
  }
  // Reading its own output gives the same record again.
  EXPECT_EQ(rec_of(out).to_json(), out);
}

TEST(SessionRecJson, MissingKeysTakeTheirDefaults) {
  Json out = rec_of(base_session()).to_json();
  EXPECT_EQ(out["kind"], "ssh");
  EXPECT_EQ(out["port"], 22);
  EXPECT_EQ(out["sftp"], true);
  EXPECT_EQ(out["ftp_tls"], "none");
  EXPECT_EQ(out["ftp_verify"], true);
  EXPECT_EQ(out["auth"], Json({{"type", "agent"}}));
  EXPECT_TRUE(out["serial"].is_null());
  EXPECT_FALSE(out.contains("scheme"));  // written only when set
  EXPECT_FALSE(out.contains("info"));
  EXPECT_EQ(out["keepalive"], 0);
  EXPECT_EQ(out["inherit"], Json::array());
}

TEST(SessionRecJson, ReadingFailuresNameTheField) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;
  } cases[] = {
      {"no user", [](Json& j) { j.erase("user"); }, "missing field `user`"},
      {"no host", [](Json& j) { j.erase("host"); }, "missing field `host`"},
      {"port too big", [](Json& j) { j["port"] = 65536; }, "invalid type for field `port`, expected u16"},
      {"negative keepalive", [](Json& j) { j["keepalive"] = -1; }, "invalid type for field `keepalive`, expected u32"},
      {"id null", [](Json& j) { j["id"] = nullptr; }, "invalid type for field `id`, expected a string"},
      {"jump not texts", [](Json& j) { j["jump"] = Json::array({1}); },
       "invalid type for field `jump`, expected a list of strings"},
      {"password without password", [](Json& j) { j["auth"] = Json{{"type", "password"}}; },
       "missing field `password`"},
      {"unknown auth", [](Json& j) { j["auth"] = Json{{"type", "pubkey"}}; },
       "unknown variant `pubkey`, expected one of `password`, `key_file`, `agent`"},
      {"serial without baud", [](Json& j) { j["serial"] = Json::object(); }, "missing field `baud`"},
  };
  for (const auto& c : cases) {
    Json j = base_session();
    c.change(j);
    auto r = SessionRec::from_json(j);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Null stands for "none" where the value is optional.
  Json j = base_session();
  j["serial"] = nullptr;
  j["info"] = nullptr;
  EXPECT_TRUE(SessionRec::from_json(j));
}

TEST(PrepareSession, ChecksAndTheirSentences) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"plain", [](Json&) {}, ""},
      {"kind in capitals", [](Json& j) { j["kind"] = "SSH"; }, "unknown session type: SSH"},
      {"kind unknown", [](Json& j) { j["kind"] = "x11"; }, "unknown session type: x11"},
      {"blank name", [](Json& j) { j["name"] = " \u3000\t"; }, "name and host are required"},
      {"blank host", [](Json& j) { j["host"] = "  "; }, "name and host are required"},
      {"serial blank port", [](Json& j) { j["kind"] = "serial"; j["host"] = " "; }, "name and serial port are required"},
      {"scheme 40 bytes", [](Json& j) { j["scheme"] = std::string(38, 'a') + "-9"; }, ""},
      {"scheme 41 bytes", [](Json& j) { j["scheme"] = std::string(41, 'a'); }, "that is not a colour scheme"},
      {"scheme space", [](Json& j) { j["scheme"] = "solar dark"; }, "that is not a colour scheme"},
      {"scheme non-ASCII", [](Json& j) { j["scheme"] = "caf\u00e9"; }, "that is not a colour scheme"},
      {"startup 4096 bytes", [](Json& j) { j["startup"] = repeat("\u00e9", 2048); }, ""},
      {"startup 4097 bytes", [](Json& j) { j["startup"] = repeat("\u00e9", 2048) + "a"; },
       "the startup commands or start folder are too long (or the folder has a line break)"},
      {"start_dir 1024 bytes", [](Json& j) { j["start_dir"] = repeat("\u4e2d", 341) + "a"; }, ""},
      {"start_dir 1025 bytes", [](Json& j) { j["start_dir"] = repeat("\u4e2d", 341) + "ab"; },
       "the startup commands or start folder are too long (or the folder has a line break)"},
      {"start_dir line break", [](Json& j) { j["start_dir"] = "/srv\r"; },
       "the startup commands or start folder are too long (or the folder has a line break)"},
      {"startup may hold line breaks", [](Json& j) { j["startup"] = "cd /srv\nls\n"; }, ""},
      {"vnc bad host", [](Json& j) { j["kind"] = "vnc"; j["host"] = "-oProxyCommand=x"; },
       "that is not a host name or IP address"},
      {"rdp host with space", [](Json& j) { j["kind"] = "rdp"; j["host"] = "a b"; },
       "that is not a host name or IP address"},
      {"vnc user 64 characters", [](Json& j) { j["kind"] = "vnc"; j["user"] = repeat("\u00e9", 64); }, ""},
      {"vnc user 65 characters", [](Json& j) { j["kind"] = "vnc"; j["user"] = repeat("\u00e9", 65); },
       "the user name is too long or has a line break"},
      {"rdp user control", [](Json& j) { j["kind"] = "rdp"; j["user"] = "a\u0085b"; },
       "the user name is too long or has a line break"},
      {"vnc two jumps", [](Json& j) { j["kind"] = "vnc"; j["jump"] = {"a", "b"}; },
       "a remote desktop goes through at most one SSH connection"},
  };
  for (const auto& c : cases) {
    Json j = base_session();
    c.change(j);
    auto r = prepare_session(rec_of(j), nullptr, nullptr);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
  }
  // With a group that has no host, the sentence says so.
  GroupRec g;
  g.id = "g1";
  g.name = "Lab";
  Json j = base_session();
  j["host"] = "";
  EXPECT_EQ(prepare_session(rec_of(j), nullptr, &g).error(),
            "name and host are required (this group has no default host)");
}

TEST(PrepareSession, DesktopKindsResetTheirSshFieldsAndFillThePort) {
  for (auto [kind, port] : {std::pair{"vnc", 5900}, std::pair{"rdp", 3389}}) {
    Json j = base_session();
    j["kind"] = kind;
    j["port"] = 0;
    j["auth"] = {{"type", "password"}, {"password", "pw"}};
    j["otp"] = j["compress"] = j["follow"] = j["sftp"] = true;
    j["keepalive"] = 30;
    j["startup"] = "ls";
    j["start_dir"] = "/";
    j["scheme"] = "dark";
    j["env"] = "prod";
    j["ftp_tls"] = "explicit";
    auto r = prepare_session(rec_of(j), nullptr, nullptr);
    ASSERT_TRUE(r) << r.error();
    Json out = r->to_json();
    EXPECT_EQ(out["port"], port);
    EXPECT_EQ(out["auth"], Json({{"type", "agent"}}));
    for (auto key : {"otp", "compress", "follow", "sftp"}) EXPECT_EQ(out[key], false) << key;
    EXPECT_EQ(out["keepalive"], 0);
    EXPECT_EQ(out["startup"], "");
    EXPECT_EQ(out["start_dir"], "");
    EXPECT_FALSE(out.contains("scheme"));
    EXPECT_EQ(out["env"], "prod");
    EXPECT_EQ(out["ftp_tls"], "explicit");
  }
  Json serial = base_session();
  serial["kind"] = "serial";
  serial["host"] = "/dev/ttyUSB0";
  auto r = prepare_session(rec_of(serial), nullptr, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json()["serial"], Json::parse(R"({"baud":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow":"none"})"));
}

TEST(PrepareSession, AnUpdateKeepsSecretsAndHostInfoOnlyForTheSameEndpoint) {
  Json stored_json = base_session();
  stored_json["auth"] = {{"type", "password"}, {"password", "s3cret"}};
  stored_json["info"] = {{"os", "debian"}};
  stored_json["fav"] = true;
  stored_json["created"] = 1234;
  stored_json["x_other_device"] = {{"k", 1}};
  SessionRec stored = rec_of(stored_json);

  Json incoming = base_session();
  incoming["auth"] = {{"type", "password"}, {"password", ""}};
  incoming["fav"] = false;
  incoming["created"] = 99;
  incoming["last_used"] = 5;
  incoming["uses"] = 6;
  auto same = prepare_session(rec_of(incoming), &stored, nullptr);
  ASSERT_TRUE(same);
  Json out = same->to_json();
  EXPECT_EQ(out["auth"]["password"], "s3cret");
  EXPECT_EQ(out["info"], stored_json["info"]);
  EXPECT_EQ(out["fav"], true);
  EXPECT_EQ(out["created"], 1234);
  EXPECT_EQ(out["x_other_device"], stored_json["x_other_device"]);
  EXPECT_FALSE(out.contains("last_used"));
  EXPECT_FALSE(out.contains("uses"));

  // Any change of host, port, user or kind leaves the secret and the host info behind.
  for (auto change : {std::function<void(Json&)>([](Json& j) { j["host"] = "other.example"; }),
                      std::function<void(Json&)>([](Json& j) { j["port"] = 2222; }),
                      std::function<void(Json&)>([](Json& j) { j["user"] = "admin"; }),
                      std::function<void(Json&)>([](Json& j) { j["kind"] = "mosh"; })}) {
    Json moved = incoming;
    change(moved);
    auto r = prepare_session(rec_of(moved), &stored, nullptr);
    ASSERT_TRUE(r);
    Json o = r->to_json();
    EXPECT_EQ(o["auth"]["password"], "");
    EXPECT_FALSE(o.contains("info"));
  }

  // A key file keeps the stored passphrase even under another path; a new passphrase wins.
  stored.auth = records::AuthMethod::key_file("/k/old", "phrase");
  Json key = base_session();
  key["auth"] = {{"type", "key_file"}, {"path", "/k/new"}};
  EXPECT_EQ(prepare_session(rec_of(key), &stored, nullptr)->to_json()["auth"],
            Json({{"type", "key_file"}, {"path", "/k/new"}, {"passphrase", "phrase"}}));
  key["auth"]["passphrase"] = "fresh";
  EXPECT_EQ(prepare_session(rec_of(key), &stored, nullptr)->to_json()["auth"]["passphrase"], "fresh");
  // A password left empty is not filled from a stored key passphrase.
  Json pw = base_session();
  pw["auth"] = {{"type", "password"}, {"password", ""}};
  EXPECT_EQ(prepare_session(rec_of(pw), &stored, nullptr)->to_json()["auth"]["password"], "");
}

TEST(SessionList, OrderIgnoresCaseAcrossScriptsAndIsStable) {
  auto item = [](const char* folder, const char* name, int tag) {
    return Json{{"folder", folder}, {"name", name}, {"tag", tag}};
  };
  std::vector<Json> items = {
      item("B", "x", 0),        item("a", "zeta", 1),       item("a", "\u00c9mile", 2),  // Émile
      item("", "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", 3),                                 // Ελλάδα
      item("a", "Alpha", 4),    item("", "\u0130stanbul", 5),                              // İstanbul
      item("a", "alpha", 6),    item("", "ice", 7),         item("", "\u03b5\u03c8", 8),    // εψ
  };
  items.push_back(Json{{"name", "no folder key"}, {"tag", 9}});
  by_folder_name(items);
  std::vector<int> order;
  for (const auto& j : items) order.push_back(j["tag"]);
  // Folder "" first (missing counts as empty); "ice" < "i̇stanbul" (U+0130 lowers to i + U+0307) <
  // "no folder key" < Greek (bytes above Latin); in "a", Alpha and alpha keep their order, and
  // "émile" sorts after "zeta" by bytes; then "B".
  EXPECT_EQ(order, (std::vector<int>{7, 5, 9, 3, 8, 4, 6, 1, 2, 0}));
}

TEST(SessionList, ViewsCarryNoSecrets) {
  struct Case {
    Json auth;
    bool has_secret;
  } cases[] = {
      {{{"type", "password"}, {"password", "pw"}}, true},
      {{{"type", "password"}, {"password", ""}}, false},
      {{{"type", "key_file"}, {"path", "/k"}, {"passphrase", "pp"}}, true},
      {{{"type", "key_file"}, {"path", "/k"}, {"passphrase", ""}}, false},
      {{{"type", "key_file"}, {"path", "/k"}, {"passphrase", nullptr}}, false},
      {{{"type", "agent"}}, false},
  };
  UsageMap usage{{"id1", Usage{1700000000, 3}}};
  for (const auto& c : cases) {
    Json j = base_session();
    j["auth"] = c.auth;
    SessionRec r = rec_of(j);
    r.id = "id1";
    Json v = session_view(r, usage);
    EXPECT_FALSE(v["auth"].contains("password"));
    EXPECT_FALSE(v["auth"].contains("passphrase"));
    EXPECT_EQ(v["auth"]["has_secret"], c.has_secret) << c.auth.dump();
    EXPECT_EQ(v["last_used"], 1700000000u);
    EXPECT_EQ(v["uses"], 3);
    EXPECT_EQ(v.dump().find("pw\""), std::string::npos);
  }
}

TEST(SessionUsage, UnreadableEntriesCountAsEmpty) {
  EXPECT_EQ(parse_usage(R"({"a":[5,2],"b":[7,1]})").size(), 2u);
  for (auto bad : {"", "[]", "{\"a\":[5]}", "{\"a\":[5,-1]}", "{\"a\":[5,4294967296]}", "{\"a\":[1,1],\"a\":[2,2]}"})
    EXPECT_TRUE(parse_usage(bad).empty()) << bad;
  UsageMap m = parse_usage(write_usage({{"x", Usage{std::numeric_limits<std::uint64_t>::max(), 4294967295u}}}));
  EXPECT_EQ(m["x"].last_used, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(m["x"].uses, 4294967295u);
}

TEST(SessionUsage, TouchCountsPrunesAboveTwoHundredAndStopsAtTheLimit) {
  RecordsApp app;
  app.put("saved", SESSION_KIND, base_session());
  auto fill = [&](std::size_t n) {
    UsageMap m;
    for (std::size_t i = 0; m.size() < n; ++i) m["gone" + std::to_string(i)] = Usage{1, 1};
    m["saved"] = Usage{1, 4294967295u};
    m.erase(m.begin());  // keep exactly n entries, "saved" among them
    app.with_vault([&](vault::Vault& v) {
      std::string text = write_usage(m);
      return v.put_local(std::string(SESSION_USAGE_ENTRY), as_bytes(text));
    });
  };
  auto usage = [&] { return app.with_vault([](vault::Vault& v) { return session_usage(v); }); };

  fill(200);
  dashboard::touch(app.state(), "saved");
  EXPECT_EQ(usage().size(), 200u);  // nothing dropped at 200
  EXPECT_EQ(usage()["saved"].uses, 4294967295u);
  EXPECT_GE(usage()["saved"].last_used, now_secs() - 5);

  fill(201);
  dashboard::touch(app.state(), "saved");
  EXPECT_EQ(usage().size(), 1u);  // only ids of saved connections stay

  dashboard::touch(app.state(), "new-one");
  EXPECT_EQ(usage()["new-one"].uses, 1u);

  // Without a vault, or with a locked one, a touch changes nothing and reports nothing.
  auto file_text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  RecordsApp locked(RecordsApp::Start::Locked);
  const std::string before = file_text(locked.state().vault_path);
  ASSERT_FALSE(before.empty());
  dashboard::touch(locked.state(), "saved");
  EXPECT_EQ(file_text(locked.state().vault_path), before);
  auto refused = locked.with_vault([](vault::Vault& v) { return dashboard::touch_in(v, "saved"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), vault::VaultErrc::Locked);
  EXPECT_FALSE(locked.with_vault([](vault::Vault& v) { return v.is_unlocked(); }));
  EXPECT_FALSE(locked.woke());
  RecordsApp none(RecordsApp::Start::NoVault);
  dashboard::touch(none.state(), "saved");
  EXPECT_FALSE(fs::exists(none.state().vault_path));
  EXPECT_FALSE(none.woke());
}

TEST(SessionCommands, SaveFillsDefaultsAndAnswersTheId) {
  RecordsApp app;
  std::uint64_t before = now_secs();
  auto id = app.call("session_save", {{"session", base_session()}});
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(is_new_id(*id)) << *id;
  EXPECT_TRUE(app.woke());
  auto stored = app.get(*id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "session");
  EXPECT_EQ(stored->data["id"], *id);
  EXPECT_EQ(stored->data["kind"], "ssh");
  EXPECT_EQ(stored->data["port"], 22);
  EXPECT_GE(stored->data["created"].get<std::uint64_t>(), before);

  // An id that names nothing is taken as it is.
  Json given = base_session();
  given["id"] = "chosen-id";
  EXPECT_EQ(app.ok_text(app.call("session_save", {{"session", given}})), "chosen-id");
  EXPECT_TRUE(app.get("chosen-id"));
  app.drain_sync();

  // A session the reader refuses is the bridge's argument sentence.
  Json no_user = base_session();
  no_user.erase("user");
  EXPECT_EQ(app.call("session_save", {{"session", no_user}}).error(),
            "invalid args `session` for command `session_save`: missing field `user`");
  EXPECT_FALSE(app.woke());
}

TEST(SessionCommands, ListHidesSecretsAndResaveKeepsThem) {
  RecordsApp app;
  Json s = base_session();
  s["auth"] = {{"type", "password"}, {"password", "hunter2"}};
  s["x_future"] = {{"kept", true}};
  std::string id = app.ok_text(app.call("session_save", {{"session", s}}));
  dashboard::touch(app.state(), id);

  auto list = app.call("session_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  Json view = (*list)[0];
  EXPECT_EQ(list->dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(view["auth"]["has_secret"], true);
  EXPECT_EQ(view["uses"], 1);
  EXPECT_GT(view["last_used"].get<std::uint64_t>(), 0u);

  // The interface sends its copy back: no password, no unknown key, list-only keys added.
  view.erase("x_future");
  view["auth"] = {{"type", "password"}, {"password", ""}};
  view["name"] = "renamed";
  ASSERT_TRUE(app.call("session_save", {{"session", view}}));
  auto stored = app.get(id);
  EXPECT_EQ(stored->data["auth"]["password"], "hunter2");
  EXPECT_EQ(stored->data["x_future"], Json({{"kept", true}}));
  EXPECT_FALSE(stored->data.contains("last_used"));
  EXPECT_FALSE(stored->data.contains("uses"));
  EXPECT_EQ(stored->data["name"], "renamed");

  // A new host drops the stored password.
  view["host"] = "elsewhere.example";
  ASSERT_TRUE(app.call("session_save", {{"session", view}}));
  EXPECT_EQ(app.get(id)->data["auth"]["password"], "");

  // The favourite mark is set only by its own command, which keeps unknown keys too.
  app.drain_sync();
  EXPECT_EQ(app.ok_text(app.call("session_set_favorite", {{"id", id}, {"fav", true}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.get(id)->data["fav"], true);
  EXPECT_EQ(app.get(id)->data["x_future"], Json({{"kept", true}}));
  view["fav"] = false;
  ASSERT_TRUE(app.call("session_save", {{"session", view}}));
  EXPECT_EQ(app.get(id)->data["fav"], true);
  EXPECT_EQ(app.call("session_set_favorite", {{"id", "nope"}, {"fav", true}}).error(), "session not found");
}

TEST(SessionCommands, ListSkipsUnreadableRecordsAndSortsByFolderAndName) {
  RecordsApp app;
  for (auto [folder, name] : {std::pair{"", "b"}, std::pair{"", "A"}, std::pair{"x", "a"}}) {
    Json s = base_session();
    s["name"] = name;
    s["folder"] = folder;
    ASSERT_TRUE(app.call("session_save", {{"session", s}}));
  }
  app.put("broken", SESSION_KIND, Json{{"name", "no host or user"}});
  auto list = app.call("session_list");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> names;
  for (const auto& j : *list) names.push_back(j["folder"].get<std::string>() + "/" + j["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"/A", "/b", "x/a"}));
}

TEST(SessionCommands, DesktopJumpMustBeASavedSshConnection) {
  RecordsApp app;
  Json telnet = base_session();
  telnet["kind"] = "telnet";
  std::string telnet_id = app.ok_text(app.call("session_save", {{"session", telnet}}));
  std::string ssh_id = app.ok_text(app.call("session_save", {{"session", base_session()}}));
  Json vnc = base_session();
  vnc["kind"] = "vnc";
  for (auto [via, ok] : {std::pair{telnet_id, false}, std::pair{std::string("missing"), false}, std::pair{ssh_id, true}}) {
    vnc["jump"] = {via};
    auto r = app.call("session_save", {{"session", vnc}});
    if (ok)
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r.error(), "the connection to go through must be a saved SSH connection");
  }
}

TEST(SessionCommands, DeleteLeavesOtherRecordsAndAlwaysWakesSync) {
  RecordsApp app;
  std::string hop = app.ok_text(app.call("session_save", {{"session", base_session()}}));
  Json s = base_session();
  s["jump"] = {hop};
  std::string via = app.ok_text(app.call("session_save", {{"session", s}}));
  app.drain_sync();
  EXPECT_EQ(app.ok_text(app.call("session_delete", {{"id", hop}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_FALSE(app.get(hop));
  EXPECT_EQ(app.get(via)->data["jump"], Json::array({hop}));
  EXPECT_EQ(app.ok_text(app.call("session_delete", {{"id", "never-saved"}})), "null");
  EXPECT_TRUE(app.woke());
  EXPECT_EQ(app.call("session_set_favorite", {{"id", hop}, {"fav", true}}).error(), "session not found");
}

TEST(SessionCommands, LoadSessionReplacesTheStoredIdAndReportsReaderErrors) {
  RecordsApp app;
  Json s = base_session();
  s["id"] = "something-else";
  app.put("real-id", SESSION_KIND, s);
  app.put("bad", SESSION_KIND, Json{{"name", "x"}, {"host", "h"}});
  EXPECT_EQ(load_session(app.state(), "real-id")->id, "real-id");
  EXPECT_EQ(load_session(app.state(), "bad").error(), "missing field `user`");
  EXPECT_EQ(load_session(app.state(), "none").error(), "session not found");
  RecordsApp none(RecordsApp::Start::NoVault);
  EXPECT_EQ(load_session(none.state(), "real-id").error(), NO_VAULT);
}

// A value sealed under the vault key is read before sync takes it: a connection nested 50,000
// levels deep (copying or listing it would recurse once per level) is refused on arrival, not a
// crash, and the records already there stay readable.
TEST(SessionCommands, ARecordNestedTooDeepFromAnotherDeviceIsRefusedByTheReader) {
  RecordsApp app;
  ASSERT_TRUE(app.call("session_save", {{"session", base_session()}}));
  const std::size_t depth = 50'000;
  std::string plain = R"({"kind":"session","data":{"name":"deep","host":"h","user":"u","x":)" +
                      std::string(depth, '[') + std::string(depth, ']') + "}}";
  auto key = pristine_key();
  auto sealed = vault::seal(ByteView(key.data(), key.size()), vault::record_label("deep", 1), as_bytes(plain));
  ASSERT_TRUE(sealed);
  auto taken = app.with_vault([&](vault::Vault& v) {
    return v.apply_sealed({"deep", 1, false, sealed->nonce, sealed->ct});
  });
  ASSERT_EQ(taken, vault::ApplyOutcome::Invalid);
  auto listed = app.call("session_list");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(load_session(app.state(), "deep").error(), "session not found");
}

// Every command of saved items answers the vault's sentence when it cannot reach the records.
TEST(RecordCommands, LockedOrMissingVault) {
  struct Call {
    const char* name;
    Json args;
  };
  const Call calls[] = {
      {"session_save", {{"session", base_session()}}},
      {"session_list", Json::object()},
      {"session_delete", {{"id", "x"}}},
      {"session_set_favorite", {{"id", "x"}, {"fav", true}}},
      {"group_save", {{"group", {{"name", "g"}}}}},
      {"group_list", Json::object()},
      {"group_ensure", {{"name", "g"}}},
      {"group_delete", {{"id", "x"}}},
      {"layout_save", {{"name", "l"}, {"layout", {{"groups", Json::array()}}}}},
      {"layout_list", Json::object()},
      {"layout_delete", {{"id", "x"}}},
      {"layout_last_set", {{"layout", {{"groups", Json::array()}}}}},
      {"layout_last_get", Json::object()},
      {"macro_save", {{"macro", {{"name", "m"}, {"steps", "ls"}}}}},
      {"macro_list", Json::object()},
      {"macro_delete", {{"id", "x"}}},
      {"settings_put", {{"settings", {{"updated", 1}, {"prefs", Json::object()}}}}},
      {"settings_get", Json::object()},
  };
  RecordsApp locked(RecordsApp::Start::Locked);
  RecordsApp none(RecordsApp::Start::NoVault);
  for (const auto& c : calls) {
    auto r = locked.call(c.name, c.args);
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(), LOCKED) << c.name;
    r = none.call(c.name, c.args);
    EXPECT_EQ(r ? "answered " + r->dump() : r.error(), NO_VAULT) << c.name;
  }
}
