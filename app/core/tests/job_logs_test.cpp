// Records of transfer jobs left by a process that ended, read back at start as someone else's
// word: only partial files the job itself would have made, inside what it fetched into or sent to,
// and still what it left there, are ever removed or continued; a record kept by a living process,
// or one this program did not write, is left alone.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "app/core/job_logs.h"
#include "app/core/tests/tabs_support.h"
#include "base/transfers.h"
#include "base/json.h"

using namespace zd;
using namespace zd::testing;

namespace {

void put(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string owner_line(const std::string& direction, const std::string& local, const std::string& remote, bool is_dir,
                       const std::string& server = "s1") {
  OJson o;
  o["server"] = server;
  o["direction"] = direction;
  o["local"] = local;
  o["remote"] = remote;
  o["is_dir"] = is_dir;
  OJson h;
  h["owner"] = o;
  return h.dump() + "\n";
}

// Which file `p` is (through a link), as a record says it.
OJson id_of(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  auto id = file_id_of(fd);
  ::close(fd);
  EXPECT_TRUE(id) << p;
  if (!id) return nullptr;
  OJson out = {{"dev", id->dev}, {"ino", id->ino}, {"born_ns", nullptr}, {"generation", nullptr}};
  if (id->born_ns) out["born_ns"] = *id->born_ns;
  if (id->generation) out["generation"] = *id->generation;
  return out;
}

// A line listing `part` as the partial file of `target`, made as the file `file`; none: a line of
// the version that did not yet say which file it made.
std::string part_line(const std::string& target, const std::string& part, std::uint64_t reached,
                      const std::optional<OJson>& file = OJson(nullptr)) {
  OJson j;
  j["target"] = target;
  j["part"] = {{"path", part}, {"reached", reached}, {"sure", reached}, {"remote", nullptr}};
  if (file) j["part"]["file"] = *file;
  j["placed"] = false;
  j["source"] = nullptr;
  return j.dump() + "\n";
}

}  // namespace

TEST(JobLogs, ALeftDownloadRecordRemovesOnlyWhatItsJobLeft) {
  TempDir d;
  const fs::path dl = d.path() / "dl", victim = d.path() / "victim";
  const std::string file = (dl / "file.bin").string(), part = file + ".part", near = victim.string() + ".part";
  const std::string single = owner_line("down", file, "/r/file.bin", false);
  std::string grown = single;
  grown.insert(grown.size() - 3, ",\"more\":1");
  // The file the job made at the partial file's name, as its record says it.
  OJson made;
  auto make_part = [&] {
    put(part, std::string(10, 'p'));
    made = id_of(part);
  };
  // Whether the job's partial file name, and a file of the user's named like one outside the job,
  // are still there afterwards, and whether the record went. The record is written once the files
  // are in place.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string()> record;
    bool part_stays, near_stays, record_goes;
  } cases[] = {
      {"its own partial file", make_part, [&] { return single + part_line(file, part, 10, made); }, false, false, true},
      {"a last line cut short", make_part, [&] { return single + part_line(file, part, 10, made) + "{\"tar"; }, false,
       false, true},
      // Removed and made again, the name's file may well have the same inode number.
      {"a file saved at its name since",
       [&] {
         make_part();
         fs::remove(part);
         put(part, "the user's own");
       },
       [&] { return single + part_line(file, part, 10, made); }, true, false, true},
      {"a record that does not say which file it made", make_part,
       [&] { return single + part_line(file, part, 10, std::nullopt); }, true, false, true},
      {"a made file that is not one", make_part,
       [&] { return single + part_line(file, part, 10, OJson{{"dev", 1}, {"ino", 2}}); }, true, false, false},
      {"its file with another name as well",
       [&] {
         fs::create_directories(dl);
         fs::create_hard_link(victim, part);
       },
       [&] { return single + part_line(file, part, 10, id_of(victim)); }, true, false, true},
      {"a link in the partial file's place",
       [&] {
         fs::create_directories(dl);
         fs::create_symlink(victim, part);
       },
       [&] { return single + part_line(file, part, 10, id_of(victim)); }, true, false, true},
      {"a partial file outside what the job fetched into", [&] { put(near, "v"); },
       [&] { return single + part_line(victim.string(), near, 10, id_of(near)); }, false, true, true},
      {"a name not made like a partial one", [&] { put(near, "v"); },
       [&] { return single + part_line(file, near, 10, id_of(near)); }, false, true, true},
      {"a step out of the folder", [&] { put(near, "v"); },
       [&] {
         return owner_line("down", dl.string(), "/r/dl", true) +
                part_line((dl / ".." / "victim").string(), (dl / ".." / "victim.part").string(), 10, id_of(near));
       },
       false, true, true},
      {"a key the record never has", make_part, [&] { return grown + part_line(file, part, 10, made); }, true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(d.path());
    fs::create_directories(d.path() / "transfers");
    fs::permissions(d.path() / "transfers", fs::perms::owner_all);
    put(victim, "the user's own");
    c.arrange();
    const fs::path record = d.path() / "transfers" / "0123456789abcdef.log";
    put(record, c.record());
    JobLogs(d.path() / "transfers").load();
    EXPECT_EQ(fs::exists(fs::symlink_status(part)), c.part_stays);
    EXPECT_EQ(fs::exists(near), c.near_stays);
    EXPECT_EQ(fs::exists(record), !c.record_goes);
    EXPECT_EQ(fs::file_size(victim), 14u);
  }
}

// A record whose process still lives (it holds the record's lock) is not touched by another one
// starting, and an upload's record waits for its own job: only the same upload to the same place
// of the same connection takes it, with the partial files it could have made and no other.
TEST(JobLogs, RecordsOfLivingProcessesStayAndUploadsGoToTheirOwnJob) {
  TempDir d;
  const fs::path dir = d.path() / "transfers";
  const fs::path part = d.path() / "file.bin.part";
  put(part, "pp");
  {
    JobLogs living(dir);
    auto log = std::make_shared<WriteLog>();
    auto kept = living.keep(JobOwner{"", "down", (d.path() / "file.bin").string(), "/r/file.bin", false}, log);
    ASSERT_TRUE(kept);
    log->add((d.path() / "file.bin").string(), part.string());
    int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    log->made((d.path() / "file.bin").string(), file_id_of(fd).value());
    ::close(fd);
    JobLogs(dir).load();
    EXPECT_TRUE(fs::exists(part)) << "another process's record was acted on";
  }
  // Its process ended without ending the record: the next start removes the partial file.
  JobLogs(dir).load();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::is_empty(dir));

  const std::string tag = "0123456789ab";
  put(dir / "00000000000000aa.log",
      owner_line("up", "/home/u/up", "/srv/up", true) + part_line("/srv/up/a", "/srv/up/.a." + tag + ".part", 10) +
          part_line("/srv/up/b", "/srv/.b." + tag + ".part", 10) + part_line("/srv/other", "/srv/.other." + tag + ".part", 10));
  JobLogs logs(dir);
  logs.load();
  EXPECT_FALSE(logs.adopt(JobOwner{"s2", "up", "/home/u/up", "/srv/up", true})) << "another connection";
  EXPECT_FALSE(logs.adopt(JobOwner{"s1", "up", "/home/u/up", "/srv/up/", true})) << "another place";
  auto left = logs.adopt(JobOwner{"s1", "up", "/home/u/up", "/srv/up", true});
  ASSERT_TRUE(left);
  auto parts = left->log->parts_by_target();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts.begin()->second.path, "/srv/up/.a." + tag + ".part");
  // The log goes on under a record of the new job's; the old one is gone.
  ASSERT_TRUE(left->record);
  EXPECT_FALSE(fs::exists(dir / "00000000000000aa.log"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(logs.adopt(JobOwner{"s1", "up", "/home/u/up", "/srv/up", true})) << "taken twice";
}

// An upload's record is handed to whichever tab reaches its server (the same protocol, host, port
// and user, through any saved connection or none); one of the version before servers were named
// goes to its saved connection. While a tab's clean-up holds it nothing else takes it, and it goes
// from disk only once its partial files are gone.
TEST(JobLogs, AnUploadsRecordGoesToTheTabThatReachesItsServer) {
  TempDir d;
  const fs::path dir = d.path() / "transfers";
  const std::string tag = "0123456789ab";
  const Reach there{"sftp", "example.org", 2222, "u"};
  {
    JobLogs living(dir);
    auto log = std::make_shared<WriteLog>();
    ASSERT_TRUE(living.keep(JobOwner{"s1", "up", "/home/u/up", "/srv/up", true, there}, log));
    log->add("/srv/up/a", "/srv/up/.a." + tag + ".part");
  }
  put(dir / "00000000000000aa.log",
      owner_line("up", "/home/u/old", "/srv/old", true) + part_line("/srv/old/a", "/srv/old/.a." + tag + ".part", 10));
  JobLogs logs(dir);
  logs.load();
  for (const Reach& elsewhere : {Reach{"ftp", "example.org", 2222, "u"}, Reach{"sftp", "example.org", 22, "u"},
                                 Reach{"sftp", "example.org", 2222, "v"}, Reach{"sftp", "example.com", 2222, "u"}})
    EXPECT_TRUE(logs.take_left_on(elsewhere, std::string("s2")).empty()) << elsewhere.host << elsewhere.port;
  auto taken = logs.take_left_on(there, std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].owner.remote, "/srv/up");
  EXPECT_EQ(taken[0].log->parts().size(), 1u);
  EXPECT_TRUE(logs.take_left_on(there, std::nullopt).empty()) << "taken twice";
  EXPECT_FALSE(logs.adopt(JobOwner{"s9", "up", "/home/u/up", "/srv/up", true, there})) << "adopted while taken";
  // Not gone: it waits for the next time, and the same upload sent again may have it.
  logs.settle(taken[0], false);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  taken = logs.take_left_on(there, std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  logs.settle(taken[0], true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The older record, by its saved connection.
  EXPECT_TRUE(logs.take_left_on(there, std::string("s2")).empty());
  auto old = logs.take_left_on(Reach{"ftp", "elsewhere", 21, ""}, std::string("s1"));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].owner.remote, "/srv/old");
  logs.settle(old[0], true);
  EXPECT_TRUE(fs::is_empty(dir));
}

// A server under another name is the same one only by the host key it proved it holds, on the same
// port and for the same user, and another key under the same name is another server: a record that
// kept the key is found under the new name; one without
// (FTP, or a record of the version before keys were kept) waits for its old name, and the tab of
// its saved connection is handed it as waiting elsewhere, once.
TEST(JobLogs, AServerUnderAnotherNameIsKnownByTheHostKeyItProved) {
  const Reach then{"sftp", "127.0.0.1", 2222, "u", "SHA256:key"};
  struct Case {
    Reach now;
    bool same;
  };
  for (const Case& c : {Case{Reach{"sftp", "localhost", 2222, "u", "SHA256:key"}, true},
                        // Its name, answered with another key: another server.
                        Case{Reach{"sftp", "127.0.0.1", 2222, "u", "SHA256:other"}, false},
                        Case{Reach{"sftp", "127.0.0.1", 2222, "u", ""}, true},  // its name, no key checked
                        Case{Reach{"sftp", "localhost", 2222, "u", "SHA256:other"}, false},
                        Case{Reach{"sftp", "localhost", 2222, "u", ""}, false},
                        Case{Reach{"sftp", "localhost", 22, "u", "SHA256:key"}, false},
                        Case{Reach{"sftp", "localhost", 2222, "v", "SHA256:key"}, false},
                        Case{Reach{"ftp", "localhost", 2222, "u", "SHA256:key"}, false}})
    EXPECT_EQ(same_server(then, c.now), c.same) << c.now.host << " " << c.now.hostkey;
  EXPECT_FALSE(same_server(Reach{"ftp", "127.0.0.1", 21, "u"}, Reach{"ftp", "localhost", 21, "u"}));
  EXPECT_TRUE(same_server(Reach{"sftp", "127.0.0.1", 2222, "u"}, Reach{"sftp", "127.0.0.1", 2222, "u", "SHA256:key"}));

  TempDir d;
  const fs::path dir = d.path() / "transfers";
  {
    JobLogs living(dir);
    for (const Reach& r : {then, Reach{"ftp", "127.0.0.1", 21, "u"}}) {
      auto log = std::make_shared<WriteLog>();
      ASSERT_TRUE(living.keep(JobOwner{"s1", "up", "/home/u/up", "/srv/" + r.protocol, true, r}, log));
      log->add("/srv/" + r.protocol + "/a", "/srv/" + r.protocol + "/.a.0123456789ab.part");
    }
  }
  JobLogs logs(dir);
  logs.load();
  auto by_key = logs.take_left_on(Reach{"sftp", "localhost", 2222, "u", "SHA256:key"}, std::string("s1"));
  ASSERT_EQ(by_key.size(), 1u);
  EXPECT_EQ(by_key[0].owner.reach->hostkey, "SHA256:key");
  EXPECT_EQ(by_key[0].owner.remote, "/srv/sftp");
  logs.settle(by_key[0], true);
  const Reach ftp_now{"ftp", "localhost", 21, "u"};
  EXPECT_TRUE(logs.take_left_on(ftp_now, std::string("s1")).empty());
  EXPECT_TRUE(logs.take_left_elsewhere(ftp_now, "s2").empty()) << "another saved connection's";
  auto waiting = logs.take_left_elsewhere(ftp_now, "s1");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].owner.reach->host, "127.0.0.1");
  logs.settle(waiting[0], false, true);
  EXPECT_TRUE(logs.take_left_elsewhere(ftp_now, "s1").empty()) << "said twice";
  // The person says it is the same server: the job here goes on from it, and the old record goes.
  auto adopted = logs.adopt_named(waiting[0].name, JobOwner{"s1", "up", "/home/u/up", "/srv/ftp", true, ftp_now});
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->log->parts().size(), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir / waiting[0].name));
}

namespace {

// A folder upload to /srv/up whose record a living process keeps, in a folder of its own.
struct LivingUpload {
  // What a later process finds on record once this one has ended (its record's lock gone).
  std::map<std::string, WriteLog::Part> left_after_end() {
    log->keep_in(nullptr);
    kept.reset();
    JobLogs later(dir);
    later.load();
    auto taken = later.take_left_on(Reach{"sftp", "h", 22, "u"}, std::nullopt);
    EXPECT_EQ(taken.size(), 1u);
    return taken.empty() ? std::map<std::string, WriteLog::Part>{} : taken[0].log->parts_by_target();
  }
  TempDir d;
  const fs::path dir = d.path() / "transfers";
  JobLogs living{dir};
  std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
  std::shared_ptr<JobRecord> kept =
      living.keep(JobOwner{"s1", "up", "/home/u/up", "/srv/up", true, Reach{"sftp", "h", 22, "u"}}, log);
};

}  // namespace

// A record removed while its job runs is written again whole at the job's next change.
TEST(JobLogs, ARemovedRecordIsWrittenAgain) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  up.log->add("/srv/up/a", "/srv/up/.a.0123456789ab.part");
  for (const auto& e : fs::directory_iterator(up.dir)) fs::remove(e.path());
  up.log->add("/srv/up/b", "/srv/up/.b.0123456789ab.part");
  EXPECT_EQ(up.left_after_end().size(), 2u);
}

// The name a finished upload moves the old file aside to is on record with the target it came
// from, and a later process finds it so; a record naming any other file as moved aside (outside
// the upload, or not named after its target and a tag) is not the job's.
TEST(JobLogs, AFileMovedAsideIsOnRecordWithItsTarget) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  const std::string tag = "0123456789ab";
  up.log->aside("/srv/up/a", "/srv/up/.a." + tag + ".old");
  up.log->aside("/srv/elsewhere", "/srv/.elsewhere." + tag + ".old");
  up.log->aside("/srv/up/b", "/srv/up/.c." + tag + ".old");
  up.log->aside("/srv/up/d", "/srv/up/d");
  up.log->aside("/srv/up/e", "/srv/up/.e." + tag + ".part");
  // Its move known made: a later look that finds the name free is not a move still to come.
  up.log->moved("/srv/up/.a." + tag + ".old");
  const auto left = up.left_after_end();
  ASSERT_EQ(left.size(), 1u);
  const auto& [key, part] = *left.begin();
  EXPECT_EQ(key, "/srv/up/.a." + tag + ".old");
  EXPECT_EQ(part.path, key);
  EXPECT_EQ(part.aside, "/srv/up/a");
  EXPECT_TRUE(part.moved);
  EXPECT_EQ(part.reached, 0u);
  EXPECT_FALSE(WriteLog::may_come(key, part));
}

// A partial file's name found free while its create, never answered, may still come is watched: on
// record under itself with the target it lies beside, next to the partial file the job writes now,
// and kept by a later process only where it is named after one of the upload's targets and a tag.
TEST(JobLogs, AWatchedPartialFileNameIsOnRecordWithItsTarget) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  const std::string tag = "0123456789ab", mine = "/srv/up/.a." + tag + ".part";
  for (const auto& [target, part] : std::vector<std::pair<std::string, std::string>>{
           {"/srv/up/a", mine}, {"/srv/elsewhere", "/srv/.elsewhere." + tag + ".part"},
           {"/srv/up/b", "/srv/up/.c." + tag + ".part"}}) {
    up.log->add(target, part);
    up.log->watch(target);
  }
  up.log->add("/srv/up/a", "/srv/up/.a.ba9876543210.part");
  const auto left = up.left_after_end();
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left.contains(mine));
  EXPECT_TRUE(WriteLog::watched(mine, left.at(mine)));
  EXPECT_TRUE(WriteLog::may_come(mine, left.at(mine)));
  EXPECT_EQ(left.at(mine).linked, "/srv/up/a");
  ASSERT_TRUE(left.contains("/srv/up/a"));
  EXPECT_EQ(left.at("/srv/up/a").path, "/srv/up/.a.ba9876543210.part");
}

// What proves an upload put in place is on record, and a later process reads it back: the size of
// the whole partial file (an empty one as well), and that the old file moved aside was replaced.
// Another instance that started before the record's process ended takes it up when it looks again,
// never a record whose process still keeps it.
TEST(JobLogs, WhatProvesAPutInPlaceIsOnRecordForAnyLaterLook) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  const std::string tag = "0123456789ab", aside = "/srv/up/.b." + tag + ".old";
  up.log->add("/srv/up/a", "/srv/up/.a." + tag + ".part");
  up.log->whole("/srv/up/a", 0);
  up.log->aside("/srv/up/b", aside);
  up.log->superseded(aside);
  JobLogs beside(up.dir);
  beside.load();
  const Reach where{"sftp", "h", 22, "u"};
  beside.load(false);
  EXPECT_TRUE(beside.take_left_on(where, std::nullopt).empty()) << "a living process's record was taken";
  up.log->keep_in(nullptr);
  up.kept.reset();
  beside.load(false);
  auto taken = beside.take_left_on(where, std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  const auto left = taken[0].log->parts_by_target();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left.at("/srv/up/a").whole, std::optional<std::uint64_t>(0));
  EXPECT_FALSE(left.at("/srv/up/a").superseded);
  EXPECT_TRUE(left.at(aside).superseded);
  EXPECT_EQ(left.at(aside).whole, std::nullopt);
  // Taken once: looking again adds it no second time.
  beside.settle(taken[0], false);
  beside.load(false);
  EXPECT_EQ(beside.take_left_on(where, std::nullopt).size(), 1u);
}

// An upload sent to a link writes beside the file the link names: its partial file and a file it
// moved aside are on record with both names, and a later process finds them so. One is the job's
// only while the name it was sent to lies in the upload and the file is named after the real
// target and a tag.
TEST(JobLogs, PartialFilesBesideALinksFileAreOnRecordWithTheLink) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  const std::string tag = "0123456789ab", other = "ba9876543210";
  const std::string real = "/data/real/data.bin";
  up.log->add("/srv/up/ln", "/data/real/.data.bin." + tag + ".part", real);
  up.log->add("/srv/up/misnamed", "/data/real/.other.bin." + tag + ".part", real);
  up.log->add("/srv/outside", "/data/real/.data.bin." + other + ".part", real);
  up.log->aside(real, "/data/real/.data.bin." + tag + ".old", "/srv/up/ln");
  up.log->aside(real, "/data/real/.data.bin." + other + ".old", "/srv/outside");
  up.log->aside(real, "/data/real/.else.bin." + tag + ".old", "/srv/up/ln");
  const auto left = up.left_after_end();
  ASSERT_EQ(left.size(), 2u);
  ASSERT_TRUE(left.contains("/srv/up/ln"));
  EXPECT_EQ(left.at("/srv/up/ln").path, "/data/real/.data.bin." + tag + ".part");
  EXPECT_EQ(left.at("/srv/up/ln").linked, real);
  const std::string aside = "/data/real/.data.bin." + tag + ".old";
  ASSERT_TRUE(left.contains(aside));
  EXPECT_EQ(left.at(aside).aside, real);
  EXPECT_EQ(left.at(aside).linked, "/srv/up/ln");
}

// A record that cannot take a change says so at once, and once it has taken them all again says
// that too; what it missed is written then, whole.
TEST(JobLogs, ARecordThatCannotTakeAChangeSaysSoAtOnce) {
  LivingUpload up;
  ASSERT_TRUE(up.kept);
  const fs::path& dir = up.dir;
  auto& log = up.log;
  auto& kept = up.kept;
  std::vector<std::string> told;
  kept->on_trouble([&](const std::string& why) { told.push_back(why); });
  // Removed, and the name it would be written whole under taken: nothing can take the change.
  std::string name;
  for (const auto& e : fs::directory_iterator(dir)) name = e.path().filename().string();
  fs::remove(dir / name);
  fs::create_directory(dir / (name.substr(0, 16) + ".new"));
  log->add("/srv/up/a", "/srv/up/.a.0123456789ab.part");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], name.substr(0, 16) + ".new: File exists (os error 17)");
  EXPECT_EQ(kept->trouble(), told[0]);
  log->add("/srv/up/b", "/srv/up/.b.0123456789ab.part");
  EXPECT_EQ(told.size(), 1u) << "said again without a change";
  fs::remove(dir / (name.substr(0, 16) + ".new"));
  log->add("/srv/up/c", "/srv/up/.c.0123456789ab.part");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "");
  EXPECT_EQ(kept->trouble(), "");
  EXPECT_EQ(up.left_after_end().size(), 3u);
}

// A record that cannot be read any more, or a folder that cannot keep records, is never silent: an
// upload's unreadable record goes to the tab that reaches its server with the reason, and a link
// planted where the records live is named when a job cannot be kept.
TEST(JobLogs, WhatCannotBeReadOrKeptIsSaid) {
  TempDir d;
  const fs::path dir = d.path() / "transfers";
  put(dir / "00000000000000bb.log", owner_line("up", "/home/u/up", "/srv/up", true, "s1") + "not a line\n");
  JobLogs logs(dir);
  logs.load();
  auto taken = logs.take_left_on(Reach{"sftp", "h", 22, "u"}, std::string("s1"));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].log, nullptr);
  EXPECT_TRUE(taken[0].unreadable.starts_with("line 1 of the record is not JSON")) << taken[0].unreadable;
  EXPECT_FALSE(logs.adopt(JobOwner{"s1", "up", "/home/u/up", "/srv/up", true})) << "an unreadable log continued";

  const fs::path linked = d.path() / "linked";
  fs::create_directories(d.path() / "elsewhere");
  fs::create_directory_symlink(d.path() / "elsewhere", linked);
  JobLogs through(linked);
  EXPECT_FALSE(through.keep(JobOwner{"s1", "up", "/l", "/r", false}, std::make_shared<WriteLog>()));
  EXPECT_EQ(through.unkept(), linked.string() + " is a link, not a folder");
  EXPECT_TRUE(fs::is_empty(d.path() / "elsewhere"));
}

// An upload given up while its server could not be reached: its record, marked so, goes to the
// next tab that reaches that server, in this process and in a later one, and the same upload sent
// again never continues it. A mark not written by this program makes a record that is not ours.
TEST(JobLogs, AGivenUpUploadsRecordWaitsForItsServerAndIsNeverContinued) {
  TempDir d;
  const fs::path dir = d.path() / "transfers";
  const Reach there{"sftp", "h", 22, "u"};
  const JobOwner owner{"s1", "up", "/home/u/up", "/srv/up", true, there};
  {
    JobLogs living(dir);
    living.load();
    auto log = std::make_shared<WriteLog>();
    auto kept = living.keep(owner, log);
    ASSERT_TRUE(kept);
    log->add("/srv/up/a", "/srv/up/.a.0123456789ab.part");
    log->add("/srv/up/b", "/srv/up/.b.0123456789ab.part");
    EXPECT_TRUE(living.take_left_on(there, std::nullopt).empty()) << "a job still under way";
    ASSERT_TRUE(living.give_up(*kept, log));
    EXPECT_FALSE(living.adopt(owner)) << "a cancelled upload continued";
    EXPECT_TRUE(living.take_left_on(there, std::nullopt).empty()) << "taken while the canceller removes";
    log->settled("/srv/up/b");  // removed at once
    living.given_up_settled(*kept, log);
    auto taken = living.take_left_on(there, std::nullopt);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].given_up);
    EXPECT_EQ(taken[0].log->parts(), std::vector<std::string>{"/srv/up/.a.0123456789ab.part"});
    living.settle(taken[0], false);
  }
  JobLogs later(dir);
  later.load();
  EXPECT_FALSE(later.adopt(owner)) << "a cancelled upload continued after a restart";
  auto taken = later.take_left_on(there, std::nullopt);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].given_up);
  EXPECT_EQ(taken[0].log->parts(), std::vector<std::string>{"/srv/up/.a.0123456789ab.part"});
  later.settle(taken[0], true);
  EXPECT_TRUE(fs::is_empty(dir));

  std::string header = owner_line("up", "/home/u/up", "/srv/up", true);
  header.replace(header.size() - 2, 2, ",\"given_up\":false}\n");
  put(dir / "00000000000000cc.log", header + part_line("/srv/up/a", "/srv/up/.a.0123456789ab.part", 10));
  JobLogs other(dir);
  other.load();
  EXPECT_TRUE(other.take_left_on(there, std::string("s1")).empty());
  EXPECT_TRUE(fs::exists(dir / "00000000000000cc.log"));
}

// A record handed over with files left to name says past the process how its job ended: one
// that went through is never read back as cancelled or quit, nor one given up as gone through,
// also where a quit marked it before it went through after all.
TEST(JobLogs, AJobThatWentThroughIsToldFromOneGivenUpOnRecord) {
  const Reach there{"sftp", "h", 22, "u"};
  const JobOwner owner{"s1", "up", "/home/u/a", "/srv/up/a", false, there};
  struct Case {
    const char* what;
    bool quit_first, done;
    bool read_quit, read_done;
  };
  const Case cases[] = {{"cancelled", false, false, false, false},
                        {"quit", true, false, true, false},
                        {"done", false, true, false, true},
                        {"quit, then done", true, true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path dir = d.path() / "transfers";
    {
      JobLogs living(dir);
      living.load();
      auto log = std::make_shared<WriteLog>();
      auto kept = living.keep(owner, log);
      ASSERT_TRUE(kept);
      log->add("/srv/up/a", "/srv/up/.a.0123456789ab.part");
      log->watch("/srv/up/a");  // a create never answered: named until seen filled
      if (c.quit_first) {
        ASSERT_TRUE(living.give_up(*kept, log, true));
      }
      if (c.done || !c.quit_first) {
        ASSERT_TRUE(living.give_up(*kept, log, false, c.done));
      }
      living.given_up_settled(*kept, log, true);
    }
    JobLogs later(dir);
    later.load();
    auto taken = later.take_left_on(there, std::nullopt);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].given_up);
    EXPECT_EQ(taken[0].at_quit, c.read_quit);
    EXPECT_EQ(taken[0].done, c.read_done);
    EXPECT_EQ(taken[0].log->parts(), std::vector<std::string>{"/srv/up/.a.0123456789ab.part"});
    later.settle(taken[0], false);
  }
}
