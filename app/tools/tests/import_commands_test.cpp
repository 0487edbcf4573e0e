// Host import through the dispatcher: previews of a configuration in a temporary home folder, and
// commits into a real vault (duplicates, jump hosts, groups, the sync wake-up).
#include <gtest/gtest.h>

#include <chrono>

#include <fstream>

#include "app/core/tests/records_support.h"
#include "base/tests/cpu_time.h"
#include "app/records/groups.h"
#include "app/records/sessions.h"

using namespace zd;
using namespace zd::testing;

namespace {

class ImportApp : public RecordsApp {
 public:
  using RecordsApp::RecordsApp;
  fs::path write(const std::string& rel, const std::string& text) {
    fs::path p = home_.path() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  Json preview(std::optional<std::string> path = std::nullopt) {
    Json args = Json::object();
    if (path) args["path"] = *path;
    auto r = call("import_preview", args);
    return r ? *r : Json(r.error());
  }
  HeadlessApp::Answer commit(const Json& candidates) {
    return call("import_commit", {{"candidates", candidates}});
  }
  std::vector<SessionRec> sessions() {
    std::vector<SessionRec> out;
    for (const auto& r : list(commands::SESSION_KIND)) {
      auto s = SessionRec::from_json(r.data);
      EXPECT_TRUE(s) << s.error();
      s->id = r.id;
      out.push_back(std::move(*s));
    }
    return out;
  }
  const SessionRec* find(const std::vector<SessionRec>& all, const std::string& name) {
    for (const auto& s : all)
      if (s.name == name) return &s;
    ADD_FAILURE() << "no saved connection " << name;
    return nullptr;
  }

  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().string()};
};

const char* CONFIG =
    "Host web\n  HostName web.example.com\n  User deploy\n  ProxyJump bastion\n  IdentityFile "
    "~/.ssh/web_key\n"
    "Host bastion\n  HostName 203.0.113.1\n  User jump\n"
    "Host db1 db2\n  ProxyJump admin@gw:2222\n"
    "Host solo\n  User alice\n  ProxyJump gw2,gw3:\n"
    "Include=ignored\n"
    "Include missing.conf\n";

}  // namespace

TEST(ImportPreview, DefaultPathWarningsAndFailures) {
  ImportApp app;
  app.write(".ssh/config", CONFIG);
  for (auto path : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    Json got = app.preview(path);
    ASSERT_TRUE(got.is_array()) << got;
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]["name"], "web");
    EXPECT_EQ(got[0]["identity_file"], "~/.ssh/web_key");
    // The reader's warning reaches every candidate; the parser's Include note does not.
    for (const auto& c : got)
      EXPECT_EQ(c["warnings"], Json::array({"could not read included file " +
                                            (app.home_.path() / ".ssh/missing.conf").string()}));
  }
  EXPECT_EQ(app.preview("~/.ssh/config").size(), 5u);

  app.write("wild", "Host *\n  User x\nHost !a *.b\n");
  EXPECT_EQ(app.preview((app.home_.path() / "wild").string()), "no importable SSH hosts found in that file");
  app.write("big", "Host big\n" + std::string(6'000'000, '#'));
  const std::string not_regular = "not a regular file, or larger than 5 MB";
  EXPECT_EQ(app.preview((app.home_.path() / "big").string()), not_regular);
  EXPECT_EQ(app.preview(app.home_.path().string()), not_regular);
  // Within 5 MB but past the reader's own 1 MB limit, or hosts only in an Include that cannot be
  // read: the answer says why nothing was found.
  fs::path mid = app.write("mid", "Host mid\n" + std::string(2'000'000, '#'));
  EXPECT_EQ(app.preview(mid.string()),
            "no importable SSH hosts found in that file: " + mid.string() + " is larger than 1 MB and was skipped");
  fs::path outer = app.write("outer", "Include " + mid.string() + " ~/gone\n");
  EXPECT_EQ(app.preview(outer.string()), "no importable SSH hosts found in that file: " + mid.string() +
                                             " is larger than 1 MB and was skipped; could not read included file " +
                                             (app.home_.path() / "gone").string());
  fs::path missing = app.home_.path() / "nope";
  EXPECT_EQ(app.preview(" " + missing.string() + " "),
            "cannot read " + missing.string() + ": No such file or directory (os error 2)");
}

// An Include inside a Host section is read for that section only, quoted names stay whole, and
// what a saved connection does not take over is named on the host it applies to.
TEST(ImportPreview, ReadsSectionsAndQuotesAsOpenSshAndNamesWhatItLeaves) {
  ImportApp app;
  app.write(".ssh/jump9.conf", "User admin\nHost db9\n  HostName wrong\n");
  app.write(".ssh/config",
            "Host jump9\n  HostName gw.lan\n  Include jump9.conf\n"
            "Host db9 \"db 9 spaced\"\n  HostName db.lan\n  ProxyJump jump9\n  LocalForward 5432 localhost:5432\n");
  Json got = app.preview();
  ASSERT_TRUE(got.is_array()) << got;
  ASSERT_EQ(got.size(), 3u) << got;
  EXPECT_EQ(got[0]["name"], "jump9");
  EXPECT_EQ(got[0]["user"], "admin");
  EXPECT_EQ(got[0]["warnings"], Json::array());
  for (int i : {1, 2}) {
    EXPECT_EQ(got[i]["host"], "db.lan") << got[i];
    EXPECT_EQ(got[i]["user"], "") << got[i];
    EXPECT_EQ(got[i]["warnings"], Json::array({"options not imported: LocalForward"})) << got[i];
  }
  EXPECT_EQ(got[1]["name"], "db9");
  EXPECT_EQ(got[2]["name"], "db 9 spaced");
}

// A host without IdentityFile says which default key files its agent login goes on to: those of
// ~/.ssh that exist and open without a passphrase; a host with one says nothing of them.
TEST(ImportPreview, SaysWhichDefaultKeysAHostWithoutIdentityFileUses) {
  ImportApp app;
  app.write(".ssh/config", "Host web\n  IdentityFile ~/.ssh/web_key\nHost db\n");
  EXPECT_EQ(app.preview()[1]["default_keys"], Json::array());
  for (auto [name, type, pass] : {std::tuple{"id_ecdsa", "ecdsa", ""}, {"id_rsa", "rsa", ""}, {"id_ed25519", "ed25519", "x"}})
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + std::string(type) + " -N '" + pass + "' -f " +
                           (app.home_.path() / ".ssh" / name).string() + " >/dev/null")
                              .c_str()),
              0);
  Json got = app.preview();
  EXPECT_FALSE(got[0].contains("default_keys"));
  EXPECT_EQ(got[1]["default_keys"], Json::array({"~/.ssh/id_rsa", "~/.ssh/id_ecdsa"}));
}

// The file a report froze the window with (50,000 aliases, 29,293 "Match host" sections) previews
// within seconds, and the page hears how far it got; a file whose wildcards would take hours to
// match is still refused with its sentence, at once.
TEST(ImportPreview, LargeFilesReportProgressAndHostileOnesAreRefusedQuickly) {
  ImportApp app;
  std::string text;
  // Under the 1 MB a configuration file may have: a hundred aliases per Host line.
  for (int i = 0; i < 50'000; ++i) text += (i % 100 ? " h" : "\nHost h") + std::to_string(i);
  text += "\n";
  std::string named = text, wild = text;
  for (int i = 0; i < 29'293; ++i) named += "Match host y" + std::to_string(i) + "\n";
  for (int i = 0; i < 20'000; ++i) wild += "Match host y" + std::to_string(i) + "*\n";
  ASSERT_LT(named.size(), 1'000'000u);
  app.write(".ssh/config", named);
  auto start = zd::testing::cpu_time();
  Json got = app.preview();
  EXPECT_LT(zd::testing::cpu_time() - start, std::chrono::seconds(20));
  ASSERT_TRUE(got.is_array()) << got;
  EXPECT_EQ(got.size(), 50'000u);
  std::vector<Json> reports;
  for (const auto& e : app.app().events())
    if (e.name == "import-progress") reports.push_back(e.payload);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (Json{{"done", 0}, {"total", 50'000}}));
  EXPECT_EQ(reports.back(), (Json{{"done", 50'000}, {"total", 50'000}}));

  app.write(".ssh/config", wild);
  start = zd::testing::cpu_time();
  EXPECT_EQ(app.preview(), "the file has 50000 hosts and too many wildcard or Match sections to compare them "
                           "all; split it and import its parts");
  EXPECT_LT(zd::testing::cpu_time() - start, std::chrono::seconds(10));
}

TEST(ImportCommit, JumpHostsGroupsAndReimport) {
  ImportApp app;
  app.write(".ssh/config", CONFIG);
  Json candidates = app.preview();
  ASSERT_TRUE(candidates.is_array()) << candidates;
  candidates[2]["folder"] = " Team ";  // db1
  std::string team = app.ok_text(app.call("group_ensure", {{"name", "team"}}));
  app.drain_sync();

  auto first = app.commit(candidates);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json::parse(R"({"imported":5,"skipped":0,"jump_hosts_created":3})"));
  EXPECT_TRUE(app.woke());

  auto all = app.sessions();
  ASSERT_EQ(all.size(), 8u);
  const SessionRec* web = app.find(all, "web");
  const SessionRec* bastion = app.find(all, "bastion");
  ASSERT_TRUE(web && bastion);
  EXPECT_EQ(web->jump, std::vector<std::string>{bastion->id});  // an alias of this commit, no new host
  ASSERT_TRUE(web->auth.as_key_file());
  EXPECT_EQ(web->auth.as_key_file()->path, "~/.ssh/web_key");
  EXPECT_FALSE(bastion->auth.as_key_file() || bastion->auth.as_password());
  EXPECT_EQ(web->kind, "ssh");
  EXPECT_TRUE(web->sftp && web->ftp_verify);
  EXPECT_EQ(web->ftp_tls, "none");
  EXPECT_EQ(web->group, "");
  EXPECT_GT(web->created, 0u);

  // db1 and db2 share one created jump host, named as the file writes it so that another account
  // or port on gw reads apart; solo's entries take its user, and "gw3:" has no port.
  const SessionRec* db1 = app.find(all, "db1");
  const SessionRec* db2 = app.find(all, "db2");
  const SessionRec* gw = app.find(all, "admin@gw:2222");
  const SessionRec* gw2 = app.find(all, "gw2");
  const SessionRec* gw3 = app.find(all, "gw3:");
  ASSERT_TRUE(db1 && db2 && gw && gw2 && gw3);
  EXPECT_EQ(db1->jump, std::vector<std::string>{gw->id});
  EXPECT_EQ(db2->jump, std::vector<std::string>{gw->id});
  EXPECT_EQ(db1->group, team);  // " Team " finds the group "team"
  EXPECT_EQ(db1->folder, " Team ");
  EXPECT_EQ(gw->host, "gw");
  EXPECT_EQ(gw->port, 2222);
  EXPECT_EQ(gw->user, "admin");
  EXPECT_EQ(gw->folder, "Imported jump hosts");
  auto groups = app.with_vault([](vault::Vault& v) { return groups::load_groups(v); });
  ASSERT_TRUE(groups);
  ASSERT_TRUE(groups->contains(gw->group));
  EXPECT_EQ(groups->at(gw->group).name, "Imported jump hosts");
  EXPECT_EQ(gw2->group, gw->group);
  EXPECT_EQ(app.find(all, "solo")->jump, (std::vector<std::string>{gw2->id, gw3->id}));
  EXPECT_EQ(gw2->user, "alice");
  EXPECT_EQ(gw3->port, 22);
  EXPECT_EQ(groups->size(), 2u);

  // The same candidates again: every one is already saved, and no jump host is made.
  auto again = app.commit(candidates);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json::parse(R"({"imported":0,"skipped":5,"jump_hosts_created":0})"));
  EXPECT_EQ(app.sessions().size(), 8u);
}

// A jump alias the user leaves out becomes a jump host with that Host's address, port and user,
// named by the alias; a user or port written with the alias (ssh -J's user@host:port) stands over
// the Host's own.
TEST(ImportCommit, AnUntickedJumpAliasLeadsWhereItsHostDoes) {
  ImportApp app;
  app.write(".ssh/config",
            "Host gw\n  HostName 10.0.0.9\n  Port 2200\n  User ops\nHost app\n  User dev\n  ProxyJump gw\n"
            "Host db\n  ProxyJump admin@gw:2222\nHost cache\n  ProxyJump root@gw\nHost queue\n  ProxyJump gw:2201\n");
  Json candidates = app.preview();
  ASSERT_EQ(candidates.size(), 5u);
  candidates.erase(0);  // gw itself is not imported
  auto r = app.commit(candidates);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"imported":4,"skipped":0,"jump_hosts_created":4})"));
  auto all = app.sessions();
  struct Case {
    const char* via;
    const char* jump_name;
    const char* user;
    std::uint16_t port;
  } cases[] = {
      {"app", "gw", "ops", 2200},
      {"db", "admin@gw:2222", "admin", 2222},
      {"cache", "root@gw", "root", 2200},
      {"queue", "gw:2201", "ops", 2201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.via);
    const SessionRec* jump = app.find(all, c.jump_name);
    ASSERT_TRUE(jump);
    EXPECT_EQ(jump->host, "10.0.0.9");
    EXPECT_EQ(jump->port, c.port);
    EXPECT_EQ(jump->user, c.user);
    EXPECT_EQ(jump->folder, "Imported jump hosts");
    EXPECT_EQ(app.find(all, c.via)->jump, std::vector<std::string>{jump->id});
  }
}

TEST(ImportCommit, SkippedAliasBecomesAJumpHostAndBadInput) {
  ImportApp app;
  app.write(".ssh/config", "Host bastion\n  User u\nHost web\n  ProxyJump bastion\n");
  Json candidates = app.preview();
  ASSERT_EQ(*app.commit(Json::array({candidates[0]})),
            Json::parse(R"({"imported":1,"skipped":0,"jump_hosts_created":0})"));
  // bastion is skipped now, so web's entry is read as a host: a jump host "bastion" with web's user.
  auto r = app.commit(candidates);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"imported":1,"skipped":1,"jump_hosts_created":1})"));
  EXPECT_EQ(app.sessions().size(), 3u);

  Json bad = candidates;
  bad[0].erase("warnings");
  auto refused = app.commit(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `candidates` for command `import_commit`: missing field `warnings`");
  Json no_identity = candidates[0];
  no_identity.erase("identity_file");
  EXPECT_TRUE(app.commit(Json::array({no_identity})));

  ImportApp none(RecordsApp::Start::NoVault);
  auto r2 = none.commit(candidates);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "vault not created");
}
