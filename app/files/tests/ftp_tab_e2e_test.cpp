// FTP tabs through the dispatcher and the FTP arm of the tab's file handle, against pyftpdlib with
// explicit FTPS and the scripted fake FTP server; the file panel's commands and the transfer queue
// on an FTP tab.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "app/core/files.h"
#include "app/core/tests/tabs_support.h"
#include "app/files/tests/killed_transfer.h"
#include "app/files/transfers.h"
#include "ftp/client.h"
#include "libs/ftp/tests/servers.h"

using namespace zd;
using namespace zd::testing;
namespace ft = zd::ftp::test;
namespace tt = zd::term::test;

namespace {

class FtpTabs : public ::testing::Test {
 protected:
  FtpTabs()
      : home_("HOME", home_dir_.path().string()), config_("XDG_CONFIG_HOME", std::nullopt),
        t_(vault_dir_.path() / "vault.json") {
    give_vault(t_, vault_dir_.path() / "vault.json");
  }
  ~FtpTabs() override { transfers::set_progress_hook({}); }

  std::string save(const ft::Server& s, const std::string& tls, Json auth = Json{{"type", "password"}, {"password", "secret"}}) {
    Json rec{{"name", "files " + tls}, {"kind", "ftp"},       {"host", "127.0.0.1"}, {"port", s.port},
             {"user", s.user},        {"auth", std::move(auth)}, {"ftp_tls", tls},   {"ftp_verify", false}};
    auto r = t_.call("session_save", {{"session", rec}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::string>() : "";
  }

  std::shared_ptr<ftp::FtpClient> client_of(std::uint32_t id) {
    return t_.state().terms.with([&](auto& m) -> std::shared_ptr<ftp::FtpClient> {
      auto it = m.find(id);
      if (it == m.end()) return nullptr;
      auto* c = std::get_if<std::shared_ptr<ftp::FtpClient>>(&it->second);
      return c ? *c : nullptr;
    });
  }

  std::vector<std::string> commands(const ft::Server& s) {
    static int marks = 0;
    std::string mark = std::to_string(++marks);
    s.proc->send_line("mark " + mark);
    EXPECT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "MARK " + mark; }));
    std::vector<std::string> out;
    for (const auto& l : s.proc->lines())
      if (l.starts_with("CMD ")) out.push_back(l.substr(4));
    return out;
  }

  // Every "sftp-progress" of one transfer, in order.
  std::vector<Json> progress_of(std::uint32_t id) {
    std::vector<Json> out;
    for (const auto& e : t_.app().events())
      if (e.name == "sftp-progress" && e.payload.at("transfer_id") == id) out.push_back(e.payload);
    return out;
  }
  Json wait_state(std::uint32_t id, std::string_view state) {
    Json found;
    eventually(
        [&] {
          for (const auto& v : progress_of(id))
            if (v.at("state") == state) found = v;
          return !found.is_null();
        },
        60s);
    EXPECT_FALSE(found.is_null()) << "transfer " << id << " never reached " << state;
    return found;
  }
  fs::path downloads() const { return home_dir_.path() / "Downloads"; }

  TempDir home_dir_, vault_dir_;
  ScopedEnv home_, config_;
  TabsApp t_;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; i += 4093) s[i] = static_cast<char>('a' + (i / 4093) % 26);
  return s;
}

TEST_F(FtpTabs, OpenUseAndCloseAnFtpsTab) {
  tt::TempDir tmp;
  ft::Cert cert = ft::make_cert(tmp.path());
  std::filesystem::create_directories(tmp / "root");
  ft::Server s = ft::start_pyftpd(tmp / "root", &cert);
  ASSERT_NE(s.port, 0);
  std::string saved = save(s, "explicit");
  auto opened = t_.call("ftp_open", {{"sessionId", saved}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  EXPECT_EQ(t_.state().tab_sessions.with([&](auto& m) { return m.at(id); }), saved);
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "ls\n"}}).error(), "an FTP tab has no terminal");
  EXPECT_TRUE(t_.call("term_resize", {{"id", id}, {"cols", 80}, {"rows", 24}}));

  auto client = client_of(id);
  ASSERT_TRUE(client);
  Files files(client);
  EXPECT_EQ(run_task(files.home()).get().value_or("?"), "/");
  ASSERT_TRUE(run_task(files.mkdir("/dir")).get());
  tt::write_file(tmp / "up.txt", "hello over FTPS");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto up = run_task(files.upload_opts(tmp / "up.txt", "/dir/up.txt",
                                       [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); }, cancel,
                                       true, true, false))
                .get();
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(*up, 15u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t{15}, std::uint64_t{15}));

  auto list = run_task(files.list("/")).get();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "dir");
  EXPECT_EQ((*list)[0].kind, "dir");
  auto st = run_task(files.stat("/dir/up.txt")).get();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 15u);
  EXPECT_TRUE(st->mtime);

  // A download asked to resume continues only what its own job wrote: a stale .part is someone
  // else's, and stays as it is.
  tt::write_file(tmp / "down.txt.part", "stale stale stale stale");
  auto down = run_task(files.download_opts("/dir/up.txt", tmp / "down.txt", nullptr, cancel, true, true, false)).get();
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(tt::read_file(tmp / "down.txt"), "hello over FTPS");
  EXPECT_EQ(tt::read_file(tmp / "down.txt.part"), "stale stale stale stale");
  auto tree = run_task(files.download_opts("/", tmp / "tree", nullptr, cancel, false, false, true)).get();
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(tt::read_file(tmp / "tree" / "dir" / "up.txt"), "hello over FTPS");

  auto missing = run_task(files.remove("/nope", false)).get();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("server replied: ")) << missing.error().text();
  EXPECT_TRUE(run_task(files.rename("/dir/up.txt", "/dir/moved.txt")).get());
  EXPECT_TRUE(run_task(files.chmod("/dir/moved.txt", 0100600)).get());
  EXPECT_TRUE(run_task(files.remove("/dir", true)).get());
  EXPECT_EQ(run_task(files.canonicalize("/")).get().value_or("?"), "/");

  EXPECT_TRUE(t_.call("term_close", {{"id", id}}));
  EXPECT_FALSE(client_of(id));
  EXPECT_EQ(t_.state().tab_sessions.with([&](auto& m) { return m.count(id); }), 0u);
  EXPECT_EQ(t_.call("term_write", {{"id", id}, {"data", "x"}}).error(), "no such terminal");
}

TEST_F(FtpTabs, SavedSettingsReachTheServerAndCloseSendsQuit) {
  ft::Server s = ft::start_fake({});
  // Only the exact lower-case words select TLS: the fake would refuse AUTH TLS.
  std::string plain = save(s, "Explicit", Json{{"type", "key_file"}, {"path", "~/.ssh/id_ed25519"}, {"passphrase", nullptr}});
  auto opened = t_.call("ftp_open", {{"sessionId", plain}});
  ASSERT_TRUE(opened) << opened.error();
  auto id = opened->get<std::uint32_t>();
  auto cmds = commands(s);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0], "USER tester");
  EXPECT_EQ(cmds[1], "PASS ");  // a key file gives no password
  EXPECT_TRUE(std::find(cmds.begin(), cmds.end(), "AUTH TLS") == cmds.end());

  // A failed open takes no tab id.
  std::string tls = save(s, "explicit");
  auto refused = t_.call("ftp_open", {{"sessionId", tls}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("TLS handshake with 127.0.0.1 failed: server replied: ")) << refused.error();
  EXPECT_EQ(t_.call("ftp_open", {{"sessionId", "ffffffffffffffffffffffff"}}).error(), "session not found");
  auto next = t_.call("ftp_open", {{"sessionId", plain}});
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->get<std::uint32_t>(), id + 1);

  EXPECT_TRUE(t_.call("term_close", {{"id", id}}));
  cmds = commands(s);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "QUIT"), 1);
  EXPECT_TRUE(t_.call("term_close", {{"id", id + 1}}));
  cmds = commands(s);
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "QUIT"), 2);
}

TEST_F(FtpTabs, FilePanelCommandsAndTheQueueRunOnAnFtpTab) {
  tt::TempDir tmp, local;
  std::filesystem::create_directories(tmp / "root");
  const fs::path root = tmp / "root";
  ft::Server s = ft::start_pyftpd(root, nullptr);
  ASSERT_NE(s.port, 0);
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();

  // Browsing: the login folder when no path is given.
  for (Json args : {Json{{"termId", tab}}, Json{{"termId", tab}, {"path", nullptr}}, Json{{"termId", tab}, {"path", ""}}}) {
    auto listed = t_.call("sftp_list", args);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, (Json{{"path", "/"}, {"entries", Json::array()}}));
  }
  ASSERT_EQ(t_.call("sftp_mkdir", {{"termId", tab}, {"path", "/dir"}}).value(), nullptr);
  ASSERT_EQ(t_.call("sftp_mkdir", {{"termId", tab}, {"path", "/dir/sub"}}).value(), nullptr);

  // Uploads of a file and a folder through the queue, with their events.
  const std::string notes = pattern(700'000, 'n');
  tt::write_file(local / "notes.txt", notes);
  std::filesystem::create_directories(local / "photos" / "deep");
  tt::write_file(local / "photos" / "a.jpg", pattern(300'000, 'a'));
  tt::write_file(local / "photos" / "deep" / "b.jpg", "bbbbb");
  auto ids = t_.call("sftp_upload", {{"termId", tab},
                                     {"localPaths", {(local / "notes.txt").string(), (local / "photos").string()}},
                                     {"remoteDir", "/dir"}});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  Json file_up = wait_state((*ids)[0], "done"), dir_up = wait_state((*ids)[1], "done");
  EXPECT_EQ(file_up, (Json{{"transfer_id", (*ids)[0]}, {"term_id", tab}, {"name", "notes.txt"}, {"direction", "up"},
                           {"done", 700'000}, {"total", 700'000}, {"state", "done"}, {"error", nullptr},
                           {"local", nullptr}, {"is_dir", false}}));
  EXPECT_EQ(dir_up.at("done"), 300'005);
  EXPECT_EQ(tt::read_file(root / "dir" / "notes.txt"), notes);
  EXPECT_EQ(tt::read_file(root / "dir" / "photos" / "deep" / "b.jpg"), "bbbbb");
  bool reported = false;
  for (const auto& v : progress_of((*ids)[0])) reported |= v.at("state") == "running" && v.at("total") == 700'000;
  EXPECT_TRUE(reported);

  // The listing: canonical path, folders first.
  auto listed = t_.call("sftp_list", {{"termId", tab}, {"path", "/dir/sub/.."}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("path"), "/dir");
  std::vector<std::string> names;
  for (const auto& e : listed->at("entries")) names.push_back(e.at("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "sub", "notes.txt"}));
  EXPECT_EQ(listed->at("entries")[2].at("size"), 700'000);

  // Downloads of a file and a folder land in Downloads under free names.
  auto down = t_.call("sftp_download", {{"termId", tab}, {"remote", "/dir/notes.txt"}, {"isDir", false}});
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(wait_state(down->get<std::uint32_t>(), "done").at("local"), (downloads() / "notes.txt").string());
  auto again = t_.call("sftp_download", {{"termId", tab}, {"remote", "/dir/notes.txt"}, {"isDir", false}});
  EXPECT_EQ(wait_state(again->get<std::uint32_t>(), "done").at("local"), (downloads() / "notes (1).txt").string());
  EXPECT_EQ(tt::read_file(downloads() / "notes (1).txt"), notes);
  auto folder = t_.call("sftp_download", {{"termId", tab}, {"remote", "/dir/photos"}, {"isDir", true}});
  EXPECT_EQ(wait_state(folder->get<std::uint32_t>(), "done").at("done"), 300'005);
  EXPECT_EQ(tt::read_file(downloads() / "photos" / "a.jpg"), pattern(300'000, 'a'));

  // Pause and cancel once a MiB is done. An FTP transfer keeps no partial data: the paused download
  // leaves no .part and its resumption starts again from byte 0.
  const std::string big = pattern(4u << 20, 'B');
  tt::write_file(root / "big.bin", big);
  std::mutex m;
  std::map<std::string, std::string> act;  // remote path -> command, each used once
  transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
    if (done < (1u << 20)) return;
    std::string remote = t_.state().queue.with([&](Queue& q) {
      const Job* j = q.find(id);
      return j ? j->remote : std::string();
    });
    std::string command;
    {
      std::lock_guard l(m);
      auto it = act.find(remote);
      if (it == act.end()) return;
      command = it->second;
      act.erase(it);
    }
    t_.call(command, {{"transferId", id}});
  });
  {
    std::lock_guard l(m);
    act["/big.bin"] = "transfer_pause";
  }
  auto big_id = t_.call("sftp_download", {{"termId", tab}, {"remote", "/big.bin"}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(big_id, "paused");
  EXPECT_FALSE(fs::exists(downloads() / "big.bin.part"));
  EXPECT_FALSE(fs::exists(downloads() / "big.bin"));
  std::size_t before = progress_of(big_id).size();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", big_id}}).value(), nullptr);
  wait_state(big_id, "done");
  EXPECT_EQ(tt::read_file(downloads() / "big.bin"), big);
  auto views = progress_of(big_id);
  ASSERT_GT(views.size(), before + 2);
  EXPECT_EQ(views[before + 1].at("state"), "running");
  EXPECT_LT(views[before + 2].at("done").get<std::uint64_t>(), 1u << 20);

  // A cancelled upload leaves no remote file, and someone else's file of another name stays.
  tt::write_file(local / "gone.bin", big);
  {
    std::lock_guard l(m);
    act["/dir/gone.bin"] = "sftp_cancel";
  }
  auto gone = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local / "gone.bin").string()}}, {"remoteDir", "/dir"}})
                  ->at(0).get<std::uint32_t>();
  EXPECT_EQ(wait_state(gone, "cancelled").at("error"), nullptr);
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "dir" / "gone.bin"); }));

  // Rename, chmod and the recursive remove through the dispatcher.
  ASSERT_EQ(t_.call("sftp_rename", {{"termId", tab}, {"from", "/dir/notes.txt"}, {"to", "/dir/moved.txt"}}).value(), nullptr);
  EXPECT_EQ(tt::read_file(root / "dir" / "moved.txt"), notes);
  ASSERT_EQ(t_.call("sftp_chmod", {{"termId", tab}, {"path", "/dir/moved.txt"}, {"mode", 0100640}}).value(), nullptr);
  EXPECT_EQ(fs::status(root / "dir" / "moved.txt").permissions(), fs::perms(0640));
  EXPECT_FALSE(t_.call("sftp_remove", {{"termId", tab}, {"path", "/nope"}, {"recursive", false}}));
  ASSERT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", "/dir"}, {"recursive", true}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(root / "dir"));

  // The list holds every job; an FTP tab's handle is its client, never a cached session.
  EXPECT_EQ(t_.call("transfers_list")->size(), 7u);
  EXPECT_EQ(t_.state().files.count(tab), 0u);

  // Once closed, the tab's commands and queued work find no file connection.
  EXPECT_TRUE(t_.call("term_close", {{"id", tab}}));
  EXPECT_FALSE(t_.call("sftp_list", {{"termId", tab}}));
  EXPECT_FALSE(t_.call("sftp_download", {{"termId", tab}, {"remote", "/big.bin"}, {"isDir", false}}));
  EXPECT_EQ(t_.call("transfers_list")->size(), 7u);
}

// A download the server ends short of its SIZE is an error, not "done"; its partial file stays,
// and Resume continues from it.
TEST_F(FtpTabs, AShortDownloadFailsAndResumeFinishesIt) {
  const std::string body = pattern(100'000, 's');
  ft::Server s = ft::start_fake({"--short-retr", "70000", "--file", "/home/user/f.bin=" + body});
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", "/home/user/f.bin"}, {"isDir", false}})
                ->get<std::uint32_t>();
  Json ended;
  eventually(
      [&] {
        for (const auto& v : progress_of(id))
          if (v.at("state") == "done" || v.at("state") == "error") ended = v;
        return !ended.is_null();
      },
      60s);
  EXPECT_EQ(ended.at("state"), "error");
  EXPECT_EQ(ended.at("error"), "the server ended the download after 70000 of 100000 bytes");
  EXPECT_FALSE(fs::exists(downloads() / "f.bin"));
  EXPECT_EQ(tt::read_file(downloads() / "f.bin.part"), body.substr(0, 70'000));

  s.proc->send_line("whole");
  ASSERT_TRUE(s.proc->wait_for_line([](const std::string& l) { return l == "WHOLE"; }));
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  EXPECT_EQ(wait_state(id, "done").at("done"), 100'000);
  EXPECT_EQ(tt::read_file(downloads() / "f.bin"), body);
  EXPECT_FALSE(fs::exists(downloads() / "f.bin.part"));
  auto cmds = commands(s);
  // From a little before the partial file's end: those bytes come again and must be the same.
  EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "REST " + std::to_string(70'000 - 65'536)), 1);
}

// A failed attempt shows the bytes it received, not the last count the throttle let out before.
TEST_F(FtpTabs, AShortDownloadShowsWhatItReceived) {
  ft::Server s = ft::start_fake({"--short-retr", "1048576", "--sized", "/home/user/g.bin=2097152"});
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", "/home/user/g.bin"}, {"isDir", false}})
                ->get<std::uint32_t>();
  Json failed = wait_state(id, "error");
  EXPECT_EQ(failed.at("done"), 1048576);
  EXPECT_EQ(failed.at("total"), 2097152);
  EXPECT_EQ(fs::file_size(downloads() / "g.bin.part"), 1048576u);
  EXPECT_EQ(t_.call("transfers_list")->at(0).at("done"), 1048576);
}

// One upload per place on an FTP server too, however the folder is written.
TEST_F(FtpTabs, OneUploadPerPlaceHoweverTheFolderIsWritten) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  std::filesystem::create_directories(root / "dir" / "sub");
  ft::Server s = ft::start_pyftpd(root, nullptr);
  ASSERT_NE(s.port, 0);
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  for (const char* d : {"one", "two"}) {
    std::filesystem::create_directories(local / d);
    tt::write_file(local / d / "a.txt", d);
  }
  // Uploads stay unfinished while a download holds the only slot.
  tt::write_file(root / "hold.bin", "hold");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  transfers::set_progress_hook([released](std::uint32_t, std::uint64_t) { (void)released.wait_for(60s); });
  auto held = t_.call("sftp_download", {{"termId", tab}, {"remote", "/hold.bin"}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(held, "running");
  auto upload = [&](const char* from, const std::string& dir) {
    return t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local / from / "a.txt").string()}}, {"remoteDir", dir}});
  };
  auto first = upload("one", "/dir");
  ASSERT_TRUE(first) << first.error();
  for (const char* dir : {"/dir/.", "//dir", "/dir/sub/.."}) {
    SCOPED_TRACE(dir);
    auto again = upload("two", dir);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find(" is already being uploaded; wait until that upload has ended"), std::string::npos);
  }
  release.set_value();
  wait_state(first->at(0).get<std::uint32_t>(), "done");
  EXPECT_EQ(tt::read_file(root / "dir" / "a.txt"), "one");
  t_.close_tab(tab);
}

// A folder upload paused once its small files are in place, while its big one is under way: the
// resumed job sends only the big one; the files it had finished stay as they are.
TEST_F(FtpTabs, AResumedFolderUploadSendsOnlyWhatItHadNotFinished) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  std::filesystem::create_directories(root);
  ft::Server s = ft::start_pyftpd(root, nullptr);
  ASSERT_NE(s.port, 0);
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  std::filesystem::create_directories(local / "set");
  const std::vector<std::string> small{"s0", "s1", "s2", "s3"};
  for (const auto& n : small) tt::write_file(local / "set" / n, pattern(3000, n[1]));
  const std::string big = pattern(32u << 20, 'z');
  tt::write_file(local / "set" / "z.bin", big);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  transfers::set_progress_hook([&, fired](std::uint32_t id, std::uint64_t) {
    bool ready = std::ranges::all_of(small, [&](const std::string& n) { return fs::exists(root / "set" / n); });
    if (ready && !fired->exchange(true)) t_.call("transfer_pause", {{"transferId", id}});
  });
  auto up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local / "set").string()}}, {"remoteDir", "/"}});
  ASSERT_TRUE(up) << up.error();
  std::uint32_t id = up->at(0).get<std::uint32_t>();
  wait_state(id, "paused");
  ASSERT_FALSE(fs::exists(root / "set" / "z.bin"));
  // Marked, so that a file sent again shows.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const auto& n : small) fs::last_write_time(root / "set" / n, long_ago);

  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  EXPECT_EQ(wait_state(id, "done").at("done"), big.size() + 4 * 3000);
  EXPECT_EQ(tt::read_file(root / "set" / "z.bin"), big);
  for (const auto& n : small) {
    EXPECT_EQ(fs::last_write_time(root / "set" / n), long_ago) << n << " was sent again";
    EXPECT_EQ(tt::read_file(root / "set" / n), pattern(3000, n[1]));
  }
  t_.close_tab(tab);
}

// A folder download that failed on a short transfer keeps that file's partial file for Resume;
// cancelling the job then removes it, and leaves the files it finished.
TEST_F(FtpTabs, CancellingAFailedFolderDownloadRemovesThePartialFileItLeft) {
  const std::string body = pattern(1000, 's');
  ft::Server s = ft::start_fake({"--short-retr", "400", "--dir", "/home/user/d", "--file", "/home/user/d/a.part=" + body.substr(0, 300),
                                 "--file", "/home/user/d/f.bin=" + body});
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", "/home/user/d"}, {"isDir", true}})->get<std::uint32_t>();
  EXPECT_EQ(wait_state(id, "error").at("error"), "the server ended the download after 400 of 1000 bytes");
  const fs::path local = downloads() / "d";
  ASSERT_TRUE(fs::exists(local / "f.bin.part"));
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
  wait_state(id, "cancelled");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.part"}));
  EXPECT_EQ(tt::read_file(local / "a.part"), body.substr(0, 300));
}

// A folder upload to vsftpd whose application was killed in the middle: sent again by the next
// run, it finishes, and no partial file of the first run stays.
TEST_F(FtpTabs, AFolderUploadKilledMidwayIsFinishedWhenSentAgain) {
  tt::TempDir top, local;
  ft::Server s = ft::start_vsftpd(top / "ftp", nullptr);
  if (!s.proc) GTEST_SKIP() << "vsftpd cannot run here (it needs root)";
  const std::string session = save(s, "none", Json{{"type", "password"}, {"password", ""}});
  const fs::path many = local / "many";
  fs::create_directories(many / "sub");
  std::uint64_t total = 0;
  for (int i = 0; i < 500; ++i) {
    std::string body = pattern(20'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    total += body.size();
    tt::write_file(many / (i % 5 == 0 ? "sub" : ".") / ("f" + std::to_string(i)), body);
  }
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_TRUE(kill_mid_transfer({vault, session, "ftp", many, s.base, total / 2}));
  auto partial_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(s.root)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".") && n.ends_with(".part")) out.push_back(e.path());
    }
    return out;
  };
  ASSERT_FALSE(partial_files().empty()) << "the kill left no partial file";

  // The application starts again, on the same data folder.
  TabsApp again{vault};
  unlock_vault(again);
  auto opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  auto up = again.call("sftp_upload", {{"termId", tab}, {"localPaths", {many.string()}}, {"remoteDir", s.base}});
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(eventually(
      [&] {
        auto list = again.call("transfers_list");
        return list && list->size() == 1 && (*list)[0].at("state") != "running" && (*list)[0].at("state") != "queued";
      },
      120s));
  auto list = again.call("transfers_list");
  EXPECT_EQ((*list)[0].at("state"), "done") << (*list)[0].dump();
  for (const auto& e : fs::recursive_directory_iterator(many)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), many);
    EXPECT_EQ(tt::read_file(s.root / "many" / rel), tt::read_file(e.path())) << rel;
  }
  EXPECT_EQ(partial_files(), std::vector<fs::path>{});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
  again.close_tab(tab);
}

// Pause and Resume pressed in one go on a running FTP job, either way, end with the job running
// again and then done, not paused.
TEST_F(FtpTabs, PauseThenResumeAtOnceEndsDone) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "up");
  ft::Server s = ft::start_pyftpd(root, nullptr);
  ASSERT_NE(s.port, 0);
  auto opened = t_.call("ftp_open", {{"sessionId", save(s, "none")}});
  ASSERT_TRUE(opened) << opened.error();
  auto tab = opened->get<std::uint32_t>();
  const std::string big = pattern(8u << 20, 'p');
  tt::write_file(root / "p.bin", big);
  tt::write_file(local / "p.bin", big);
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "upload" : "download");
    std::once_flag once;
    transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
      if (done == 0) return;
      std::call_once(once, [&] {
        EXPECT_EQ(t_.call("transfer_pause", {{"transferId", id}}).value(), nullptr);
        EXPECT_EQ(t_.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
      });
    });
    auto id = up ? t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local / "p.bin").string()}}, {"remoteDir", "/up"}})
                       ->at(0).get<std::uint32_t>()
                 : t_.call("sftp_download", {{"termId", tab}, {"remote", "/p.bin"}, {"isDir", false}})->get<std::uint32_t>();
    wait_state(id, "done");
    transfers::set_progress_hook({});
    bool paused = false;
    for (const auto& v : progress_of(id)) paused |= v.at("state") == "paused";
    EXPECT_FALSE(paused);
    EXPECT_TRUE(tt::read_file(up ? root / "up" / "p.bin" : downloads() / "p.bin") == big);
  }
}

// A folder of sixty files of about 200 kB each, long enough to be killed in the middle; answers
// their size.
std::uint64_t sixty_files(const fs::path& many) {
  fs::create_directories(many);
  std::uint64_t total = 0;
  for (int i = 0; i < 60; ++i) {
    std::string body = pattern(200'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    total += body.size();
    tt::write_file(many / ("f" + std::to_string(i)), body);
  }
  return total;
}

// Sixty files at `many` uploaded to the server's root through the saved connection `session`, the
// process killed half way: its record stays beside `vault`.
void kill_sixty_file_upload(const fs::path& vault, const std::string& session, const fs::path& many) {
  const std::uint64_t total = sixty_files(many);
  ASSERT_TRUE(kill_mid_transfer({vault, session, "ftp", many, "/", total / 2}));
}

// The hidden partial files under an FTP server's `root`, as the server names them.
std::vector<std::string> parts_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".") && n.ends_with(".part")) out.push_back("/" + fs::relative(e.path(), root).string());
  }
  return out;
}

// A pyftpdlib server serving `root`, and a folder upload of sixty files from local/many to it
// through a saved connection, its process killed half way: the one partial file it left, by the
// server's name.
struct KilledFtpUpload {
  tt::TempDir tmp, local;
  fs::path root = tmp / "root", many = local / "many", vault;
  ft::Server s;
  std::string session;
  std::vector<std::string> left;
};
void kill_ftp_upload(KilledFtpUpload& k, const fs::path& vault,
                     const std::function<std::string(const ft::Server&)>& save) {
  k.vault = vault;
  fs::create_directories(k.root);
  k.s = ft::start_pyftpd(k.root, nullptr);
  ASSERT_NE(k.s.port, 0);
  k.session = save(k.s);
  ASSERT_NO_FATAL_FAILURE(kill_sixty_file_upload(vault, k.session, k.many));
  k.left = parts_under(k.root);
  ASSERT_EQ(k.left.size(), 1u) << "the kill left no partial file";
}

// A folder upload killed in the middle, not sent again: the partial files it left go when the next
// run's tab reaches that server, and the person is told which went.
TEST_F(FtpTabs, AKilledUploadsPartialFilesGoWhenItsServerIsReachedAgain) {
  KilledFtpUpload k;
  ASSERT_NO_FATAL_FAILURE(kill_ftp_upload(k, vault_dir_.path() / "vault.json", [&](const ft::Server& s) { return save(s, "none"); }));
  auto& [tmp, local, root, many, vault, s, session, left] = k;

  TabsApp again{vault};
  unlock_vault(again);
  auto opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(parts_under(root), std::vector<std::string>{});
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("state"), "error");
  EXPECT_EQ(list[0].at("error"), "The application ended before this upload finished. The partial files it had left on "
                                 "the server were removed: " + left[0] + ". Press Resume to send it again.");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
  again.close_tab(opened->get<std::uint32_t>());
}

// A killed upload's partial file that the server will not let go (nothing may be deleted in its
// folder) stays on record, and each tab that reaches the server tries it again; one job stands for
// it however often, so that no two can be resumed at once onto one name.
TEST_F(FtpTabs, AKilledUploadWhosePartialFileStaysGivesOneJob) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "many");
  ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "many"});
  ASSERT_NE(s.port, 0);
  const std::string session = save(s, "none");
  const fs::path many = local / "many";
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(kill_sixty_file_upload(vault, session, many));
  bool left = false;
  for (const auto& e : fs::directory_iterator(root / "many")) left |= e.path().filename().string().ends_with(".part");
  ASSERT_TRUE(left) << "the kill left no partial file";

  TabsApp again{vault};
  unlock_vault(again);
  for (int reach = 1; reach <= 2; ++reach) {
    SCOPED_TRACE("reach " + std::to_string(reach));
    auto opened = again.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0].at("state"), "error");
    EXPECT_NE(list[0].at("error").get<std::string>().find(
                  "These could not be removed, and are tried again the next time this server is reached: "),
              std::string::npos)
        << list[0].dump();
    again.close_tab(opened->get<std::uint32_t>());
  }
}

// A killed upload's partial file on a server that will neither remove it nor say it is gone (busy:
// 450 to DELE, SIZE and MDTM) stays on record, however the server answers CWD: the row says it is
// tried again, and the next reach, the server well again, removes it.
TEST_F(FtpTabs, AKilledUploadsPartialFileOnABusyServerStaysOnRecord) {
  tt::TempDir local;
  ft::Server s = ft::start_fake({});
  const std::string session = save(s, "none");
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(kill_sixty_file_upload(vault, session, local / "many"));
  auto client = ftp::FtpClient::connect(s.settings());
  ASSERT_TRUE(client);
  auto parts = [&] {
    std::vector<std::string> out;
    if (auto listed = (*client)->list("/many"))
      for (const auto& e : *listed)
        if (e.name.starts_with(".") && e.name.ends_with(".part")) out.push_back("/many/" + e.name);
    return out;
  };
  const auto left = parts();
  ASSERT_EQ(left.size(), 1u) << "the kill left no partial file";
  auto answer = [&](const std::string& verb, const std::string& reply) {
    ASSERT_TRUE(ft::fake_answer(s, verb, reply));
  };
  for (const char* verb : {"DELE", "SIZE", "MDTM"}) answer(verb, "450 Busy.");

  TabsApp again{vault};
  unlock_vault(again);
  auto opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0].at("error"), "The application ended before this upload finished. These could not be removed, and "
                                 "are tried again the next time this server is reached: " +
                                     left[0] + ". Press Resume to send it again.");
  EXPECT_EQ(parts(), left);
  std::error_code ec;
  EXPECT_FALSE(fs::is_empty(vault_dir_.path() / "transfers", ec));
  again.close_tab(opened->get<std::uint32_t>());

  for (const char* verb : {"DELE", "SIZE", "MDTM"}) answer(verb, "");
  auto reached = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(parts(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
  again.close_tab(reached->get<std::uint32_t>());
}

// A paused upload whose partial file the server would not let go, cancelled after its tab closed:
// once the server lets it go, it goes the next time the server is reached, in the same run or
// after the application quit and started again, the person is told, and nothing comes back to be
// resumed.
TEST_F(FtpTabs, CancellingAPausedUploadOfAClosedTabRemovesItsPartialFileAtTheNextReach) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "nd");
  tt::write_file(local / "up.bin", pattern(8u << 20, 'c'));
  const fs::path vault = vault_dir_.path() / "vault.json", records = vault_dir_.path() / "transfers";
  auto partial_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "nd"))
      if (e.path().filename().string().ends_with(".part")) out.push_back("/nd/" + e.path().filename().string());
    return out;
  };
  std::error_code ec;
  ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "nd"});
  ASSERT_NE(s.port, 0);
  const std::uint16_t port = s.port;
  const std::string session = save(s, "none");
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    auto opened = t_.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    std::once_flag once;
    transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
      if (done > 0) std::call_once(once, [&] { t_.call("transfer_pause", {{"transferId", id}}); });
    });
    auto up = t_.call("sftp_upload", {{"termId", opened->get<std::uint32_t>()},
                                      {"localPaths", {(local / "up.bin").string()}},
                                      {"remoteDir", "/nd"}})
                  ->at(0).get<std::uint32_t>();
    wait_state(up, "paused");
    transfers::set_progress_hook({});
    const auto parts = partial_files();
    ASSERT_EQ(parts.size(), 1u) << "the pause removed its partial file";
    t_.close_tab(opened->get<std::uint32_t>());
    ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    EXPECT_EQ(wait_state(up, "cancelled").at("error"),
              "Its partial file could not be removed now; it is removed the next time this server is reached.");
    EXPECT_EQ(partial_files(), parts);
    EXPECT_FALSE(fs::is_empty(records, ec));
    // The same server, now letting the file go.
    s = {};
    s = ft::start_pyftpd(root, nullptr, {"--port", std::to_string(port)});
    ASSERT_EQ(s.port, port);

    std::optional<TabsApp> again;
    TabsApp* app = &t_;
    if (restart) {
      transfers::quit(t_.state_ptr(), 30s);
      t_.quit();
      again.emplace(vault);
      app = &*again;
      unlock_vault(*app);
    }
    opened = app->call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(partial_files(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(records, ec));
    const Json list = app->call("transfers_list").value();
    std::vector<Json> told;
    for (const Json& job : list) {
      EXPECT_EQ(job.at("state"), "cancelled") << job.dump();
      // The cancelled row of this run said so above.
      if (!job.at("error").is_null() && !(!restart && job.at("transfer_id") == up)) told.push_back(job);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("error"), "This upload was cancelled while its server could not be reached. The partial files "
                                   "it had left on the server were removed now: " + parts[0] + ".");
    app->close_tab(opened->get<std::uint32_t>());
    if (!restart) {
      t_.call("transfers_clear");
      s = {};
      s = ft::start_pyftpd(root, nullptr, {"--no-delete", "nd", "--port", std::to_string(port)});
      ASSERT_EQ(s.port, port);
    }
  }
  EXPECT_FALSE(fs::exists(root / "nd" / "up.bin"));
}

TEST(FErrFromFtp, CancelStaysACancel) {
  EXPECT_EQ(FErr::from(ftp::FtpErr::cancelled()), FErr::cancelled());
  EXPECT_EQ(FErr::from(ftp::FtpErr::message("server replied: no")).text(), "server replied: no");
  EXPECT_FALSE(FErr::from(ftp::FtpErr::message("cancelled")).is_cancelled());
}

}  // namespace

// A killed upload whose partial files stay, shown failed, then cancelled: sending it again starts
// afresh, and once the server lets them go they go at the next reach (here after a restart), shown
// cancelled, never to be resumed.
TEST_F(FtpTabs, CancellingAKilledUploadsRowGivesItUp) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "many");
  ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "many"});
  ASSERT_NE(s.port, 0);
  const std::uint16_t port = s.port;
  const std::string session = save(s, "none");
  const fs::path many = local / "many";
  const std::uint64_t total = sixty_files(many);
  const fs::path vault = vault_dir_.path() / "vault.json", records = vault_dir_.path() / "transfers";
  ASSERT_TRUE(kill_mid_transfer({vault, session, "ftp", many, "/", total / 2}));
  auto record_names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(records)) out.insert(e.path().filename().string());
    return out;
  };
  const auto left = record_names();
  ASSERT_EQ(left.size(), 1u);
  {
    TabsApp again{vault};
    unlock_vault(again);
    auto opened = again.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    ASSERT_EQ(list[0].at("state"), "error");
    ASSERT_EQ(again.call("sftp_cancel", {{"transferId", list[0].at("transfer_id")}}).value(), nullptr);
    std::string text = tt::read_file(records / *left.begin());
    EXPECT_NE(text.substr(0, text.find('\n')).find("\"given_up\":true"), std::string::npos) << text;
    auto sent = again.call("sftp_upload", {{"termId", opened->get<std::uint32_t>()},
                                           {"localPaths", {many.string()}}, {"remoteDir", "/"}});
    ASSERT_TRUE(sent) << sent.error();
    const auto id = sent->at(0).get<std::uint32_t>();
    ASSERT_TRUE(eventually(
        [&] {
          const Json jobs = again.call("transfers_list").value();
          for (const Json& job : jobs)
            if (job.at("transfer_id") == id) return job.at("state") == "done";
          return false;
        },
        60s));
    EXPECT_EQ(record_names(), left) << "the cancelled upload was continued";
    again.close_tab(opened->get<std::uint32_t>());
    transfers::quit(again.state_ptr(), 30s);
    again.quit();
  }
  // The same server, now letting the files go.
  s = {};
  s = ft::start_pyftpd(root, nullptr, {"--port", std::to_string(port)});
  ASSERT_EQ(s.port, port);
  TabsApp third{vault};
  unlock_vault(third);
  auto opened = third.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  const Json list = third.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0].at("state"), "cancelled") << list[0].dump();
  EXPECT_TRUE(record_names().empty());
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
  third.close_tab(opened->get<std::uint32_t>());
}

// The saved connection edited from 127.0.0.1 to localhost: an FTP server proves nothing of itself, so
// a killed upload's record under the old name is not taken for this server's. The row says where
// its partial files wait and leaves them alone; Resume, the person's word that it is the same
// server, goes on with the upload here and nothing is left behind.
TEST_F(FtpTabs, AKilledUploadOfARenamedConnectionSaysWhereItsRecordWaits) {
  KilledFtpUpload k;
  ASSERT_NO_FATAL_FAILURE(kill_ftp_upload(k, vault_dir_.path() / "vault.json", [&](const ft::Server& s) { return save(s, "none"); }));
  auto& [tmp, local, root, many, vault, s, session, left] = k;

  TabsApp again{vault};
  unlock_vault(again);
  Json renamed{{"id", session}, {"name", "files none"}, {"kind", "ftp"}, {"host", "localhost"}, {"port", s.port},
               {"user", s.user}, {"auth", {{"type", "password"}, {"password", "secret"}}}, {"ftp_tls", "none"},
               {"ftp_verify", false}};
  auto saved = again.call("session_save", {{"session", renamed}});
  ASSERT_TRUE(saved) << saved.error();
  for (int reach = 1; reach <= 2; ++reach) {
    SCOPED_TRACE("reach " + std::to_string(reach));
    auto opened = again.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(parts_under(root), left);
    // Said once, however often the server is reached.
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0].at("state"), "error");
    EXPECT_EQ(list[0].at("error"),
              "The application ended before this upload finished, and its partial files are on record for " + s.user +
                  "@127.0.0.1:" + std::to_string(s.port) +
                  ", which this connection no longer names (it now reaches " + s.user + "@localhost:" + std::to_string(s.port) + "), so they were not touched here. "
                  "If this is the same server, press Resume: the upload goes on here from them. Otherwise press "
                  "Cancel, and they are removed the next time " + s.user + "@127.0.0.1:" + std::to_string(s.port) +
                  " is reached.");
    if (reach == 1) again.close_tab(opened->get<std::uint32_t>());
  }
  const std::uint32_t id = again.call("transfers_list").value()[0].at("transfer_id");
  ASSERT_EQ(again.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  ASSERT_TRUE(eventually(
      [&] {
        auto now = again.call("transfers_list");
        return now && (*now)[0].at("state") != "running" && (*now)[0].at("state") != "queued";
      },
      120s));
  EXPECT_EQ(again.call("transfers_list").value()[0].at("state"), "done");
  for (const auto& e : fs::directory_iterator(many))
    EXPECT_EQ(tt::read_file(root / "many" / e.path().filename()), tt::read_file(e.path())) << e.path();
  EXPECT_EQ(parts_under(root), std::vector<std::string>{});
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
}

// The saved connection edited to another FTP server (another port): a killed upload's record waits
// for the server it ran on, and the row says Cancel removes its partial files the next time that
// server is reached. Cancel does not take this server's "no such file" for that server's: the
// record waits, and reaching that server again removes them.
TEST_F(FtpTabs, ACancelOfAnUploadWhoseRecordWaitsForAnotherServerLeavesItsRecordWaiting) {
  KilledFtpUpload k;
  ASSERT_NO_FATAL_FAILURE(kill_ftp_upload(k, vault_dir_.path() / "vault.json", [&](const ft::Server& s) { return save(s, "none"); }));
  auto& [tmp, local, root, many, vault, s, session, left] = k;
  tt::TempDir other_root;
  ft::Server other = ft::start_pyftpd(other_root.path(), nullptr);
  ASSERT_NE(other.port, 0);
  auto as_server = [&](TabsApp& app, const ft::Server& to) {
    Json rec{{"id", session}, {"name", "files none"}, {"kind", "ftp"}, {"host", "127.0.0.1"}, {"port", to.port},
             {"user", to.user}, {"auth", {{"type", "password"}, {"password", "secret"}}}, {"ftp_tls", "none"},
             {"ftp_verify", false}};
    auto saved = app.call("session_save", {{"session", rec}});
    ASSERT_TRUE(saved) << saved.error();
  };
  TabsApp again{vault};
  unlock_vault(again);
  ASSERT_NO_FATAL_FAILURE(as_server(again, other));
  auto opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const std::string said = list[0].at("error");
  ASSERT_NE(said.find("Otherwise press Cancel, and they are removed the next time " + s.user + "@127.0.0.1:" +
                      std::to_string(s.port) + " is reached."),
            std::string::npos)
      << said;
  const std::uint32_t id = list[0].at("transfer_id");
  ASSERT_EQ(again.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
  ASSERT_TRUE(eventually([&] { return again.call("transfers_list").value()[0].at("state") == "cancelled"; }));
  EXPECT_EQ(parts_under(root), left);
  std::string records;
  for (const auto& e : fs::directory_iterator(vault_dir_.path() / "transfers")) records += tt::read_file(e.path());
  EXPECT_NE(records.find(fs::path(left[0]).filename().string()), std::string::npos)
      << "no record names " << left[0] << ": " << records;
  again.close_tab(opened->get<std::uint32_t>());
  // The server it ran on, reached again.
  ASSERT_NO_FATAL_FAILURE(as_server(again, s));
  opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  std::size_t records_left = 0;
  for (const auto& e : fs::directory_iterator(vault_dir_.path() / "transfers")) records_left += !e.path().empty();
  EXPECT_TRUE(eventually([&] { return parts_under(root).empty(); }))
      << "left hidden: " << left[0] << "; records left: " << records_left
      << "; rows: " << again.call("transfers_list").value().dump();
  again.close_tab(opened->get<std::uint32_t>());
}

// A paused upload on a server that lets nothing be removed in its folder keeps its partial file
// there, on record. Resume cannot remove it either and writes another: the first stays on record
// until it is gone, and the finished row names it.
TEST_F(FtpTabs, AResumeThatCannotRemoveTheLastPartialFileKeepsItOnRecord) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "nd");
  tt::write_file(local / "up.bin", std::string(8u << 20, 'R'));
  const fs::path records = vault_dir_.path() / "transfers";
  auto partial_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "nd"))
      if (e.path().filename().string().ends_with(".part")) out.push_back("/nd/" + e.path().filename().string());
    return out;
  };
  ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "nd"});
  ASSERT_NE(s.port, 0);
  const std::string session = save(s, "none");
  auto opened = t_.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  std::once_flag once;
  transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
    if (done > 0) std::call_once(once, [&] { t_.call("transfer_pause", {{"transferId", id}}); });
  });
  auto up = t_.call("sftp_upload", {{"termId", opened->get<std::uint32_t>()},
                                    {"localPaths", {(local / "up.bin").string()}},
                                    {"remoteDir", "/nd"}})
                ->at(0).get<std::uint32_t>();
  wait_state(up, "paused");
  transfers::set_progress_hook({});
  const auto parts = partial_files();
  ASSERT_EQ(parts.size(), 1u) << "the pause removed its partial file";
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  const Json done = wait_state(up, "done");
  EXPECT_EQ(tt::read_file(root / "nd" / "up.bin"), tt::read_file(local / "up.bin"));
  EXPECT_EQ(partial_files(), parts);
  std::string kept;
  for (const auto& e : fs::directory_iterator(records)) kept += tt::read_file(e.path());
  EXPECT_NE(kept.find(parts[0]), std::string::npos) << "no record names " << parts[0] << "; the row: " << done.dump();
  EXPECT_TRUE(done.at("error").is_string() && done.at("error").get<std::string>().find(parts[0]) != std::string::npos)
      << done.dump();
  t_.close_tab(opened->get<std::uint32_t>());
}

// An upload that went through after its earlier attempt's partial file could not be removed: once
// the server lets that file go, the next start removes it and says what it was, a partial file the
// server made, never a name for one it had not said it made.
TEST_F(FtpTabs, ALeftoverPartialFileOfAnUploadThatWentThroughIsSaidAsOneTheServerMade) {
  tt::TempDir tmp, local;
  const fs::path root = tmp / "root";
  fs::create_directories(root / "nd");
  tt::write_file(local / "up.bin", std::string(8u << 20, 'L'));
  const fs::path vault = vault_dir_.path() / "vault.json";
  auto partial_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "nd"))
      if (e.path().filename().string().ends_with(".part")) out.push_back("/nd/" + e.path().filename().string());
    return out;
  };
  ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "nd"});
  ASSERT_NE(s.port, 0);
  const std::uint16_t port = s.port;
  const std::string session = save(s, "none");
  auto opened = t_.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  std::once_flag once;
  transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
    if (done > 0) std::call_once(once, [&] { t_.call("transfer_pause", {{"transferId", id}}); });
  });
  auto up = t_.call("sftp_upload", {{"termId", opened->get<std::uint32_t>()},
                                    {"localPaths", {(local / "up.bin").string()}},
                                    {"remoteDir", "/nd"}})
                ->at(0).get<std::uint32_t>();
  wait_state(up, "paused");
  transfers::set_progress_hook({});
  const auto parts = partial_files();
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  wait_state(up, "done");
  ASSERT_EQ(partial_files(), parts);
  t_.close_tab(opened->get<std::uint32_t>());
  // The same server, now letting the file go.
  s = {};
  s = ft::start_pyftpd(root, nullptr, {"--port", std::to_string(port)});
  ASSERT_EQ(s.port, port);
  transfers::quit(t_.state_ptr(), 30s);
  t_.quit();
  TabsApp again{vault};
  unlock_vault(again);
  opened = again.call("ftp_open", {{"sessionId", session}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(partial_files(), std::vector<std::string>{});
  Json told;
  ASSERT_TRUE(eventually([&] {
    const Json list = again.call("transfers_list").value();
    for (const Json& job : list)
      if (job.at("error").is_string()) told = job;
    return !told.is_null();
  }));
  EXPECT_EQ(told.at("error").get<std::string>().find("had not said it made"), std::string::npos) << told.dump();
  EXPECT_NE(told.at("error").get<std::string>().find(parts[0]), std::string::npos) << told.dump();
  again.close_tab(opened->get<std::uint32_t>());
}

// A paused upload keeps its partial file on the server it ran on, on record. Its saved connection is
// edited to another server, and Resume or Cancel is pressed there: the first server's partial file
// stays named by a record, for the next time that server is reached, whatever becomes of the upload.
TEST_F(FtpTabs, AResumeOrCancelOnAnotherServerTheConnectionWasEditedToForgetsNoPartialFile) {
  for (const std::string act : {"transfer_resume", "sftp_cancel"}) {
    SCOPED_TRACE(act);
    tt::TempDir tmp, other_tmp, local;
    const fs::path root = tmp / "root", other_root = other_tmp / "root";
    fs::create_directories(root / "nd");
    fs::create_directories(other_root / "nd");
    tt::write_file(local / "up.bin", std::string(8u << 20, 'E'));
    const fs::path records = vault_dir_.path() / "transfers";
    auto partial_files = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(root / "nd"))
        if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().filename().string());
      return out;
    };
    ft::Server s = ft::start_pyftpd(root, nullptr, {"--no-delete", "nd"});
    ASSERT_NE(s.port, 0);
    ft::Server other = ft::start_pyftpd(other_root, nullptr);
    ASSERT_NE(other.port, 0);
    const std::string session = save(s, "none");
    auto opened = t_.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    std::once_flag once;
    transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
      if (done > 0) std::call_once(once, [&] { t_.call("transfer_pause", {{"transferId", id}}); });
    });
    auto up = t_.call("sftp_upload", {{"termId", opened->get<std::uint32_t>()},
                                      {"localPaths", {(local / "up.bin").string()}},
                                      {"remoteDir", "/nd"}})
                  ->at(0).get<std::uint32_t>();
    wait_state(up, "paused");
    transfers::set_progress_hook({});
    const auto parts = partial_files();
    ASSERT_EQ(parts.size(), 1u) << "the pause removed its partial file";
    t_.close_tab(opened->get<std::uint32_t>());
    Json rec{{"id", session}, {"name", "files none"}, {"kind", "ftp"}, {"host", "127.0.0.1"}, {"port", other.port},
             {"user", other.user}, {"auth", {{"type", "password"}, {"password", "secret"}}}, {"ftp_tls", "none"},
             {"ftp_verify", false}};
    auto saved = t_.call("session_save", {{"session", rec}});
    ASSERT_TRUE(saved) << saved.error();
    opened = t_.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(t_.call(act, {{"transferId", up}}).value(), nullptr);
    Json row;
    ASSERT_TRUE(eventually(
        [&] {
          const Json list = t_.call("transfers_list").value();
          row = list.at(list.size() - 1);
          return row.at("state") != "queued" && row.at("state") != "running";
        },
        60s));
    ASSERT_EQ(partial_files(), parts);
    std::string kept;
    std::error_code ec;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec))
      kept += tt::read_file(it->path());
    EXPECT_NE(kept.find(parts[0]), std::string::npos)
        << "/nd/" << parts[0] << " is left hidden on the first server, and no record names it; the row: " << row.dump()
        << "; sent to the other server: " << fs::exists(other_root / "nd" / "up.bin");
    ASSERT_TRUE(row.at("error").is_string()) << row.dump();
    EXPECT_NE(row.at("error").get<std::string>().find("127.0.0.1:" + std::to_string(s.port)), std::string::npos)
        << row.dump();
    if (act == "transfer_resume") {
      EXPECT_EQ(row.at("state"), "error");
      EXPECT_FALSE(fs::exists(other_root / "nd" / "up.bin"));
      // The person says it is the same server: the upload goes on there.
      ASSERT_EQ(t_.call(act, {{"transferId", up}}).value(), nullptr);
      wait_state(up, "done");
      EXPECT_EQ(fs::file_size(other_root / "nd" / "up.bin"), 8u << 20);
    }
    t_.close_tab(opened->get<std::uint32_t>());
  }
}

namespace {

// The names and sizes in the fake server's folder `dir`, hidden ones too.
std::vector<std::pair<std::string, std::uint64_t>> listed_on(const ft::Server& s, const std::string& dir) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto client = ftp::FtpClient::connect(s.settings());
  if (!client) return out;
  if (auto l = (*client)->list(dir))
    for (const auto& e : *l) out.emplace_back(e.name, e.size);
  (*client)->close();
  return out;
}

using Listed = std::vector<std::pair<std::string, std::uint64_t>>;

}  // namespace

// The put-in-place of an upload over FTP follows the rules of SFTP's. A Cancel heard while RNFR
// waits unanswered stops there once the server answers: RNTO is never sent, the old file stays,
// and the row says cancelled. Once RNTO is sent and goes unanswered, the row says the upload may
// have been put in place; the server thawed, a Cancel finds it there and says so.
TEST_F(FtpTabs, APutInPlaceHeldAtRnfrOrRntoEndsAsItWouldOverSftp) {
  const std::string body = pattern(3u << 20, 'F'), old = "the old file";
  tt::TempDir local;
  tt::write_file(local / "doc.txt", body);
  const std::string target = "/home/user/doc.txt";
  for (const std::string verb : {"RNFR", "RNTO"}) {
    SCOPED_TRACE(verb);
    ft::Server s = ft::start_fake({"--file", target + "=" + old});
    const std::string session = save(s, "none");
    auto opened = t_.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    const std::uint32_t tab = opened->get<std::uint32_t>();
    s.proc->send_line("hold " + verb);
    ASSERT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "HOLD " + verb; }));
    auto up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local / "doc.txt").string()}},
                                      {"remoteDir", "/home/user"}});
    ASSERT_TRUE(up) << up.error();
    const std::uint32_t id = up->at(0).get<std::uint32_t>();
    ASSERT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "HELD " + verb; }, 60s));
    if (verb == "RNFR") {
      ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
      s.proc->send_line("release");
      const Json ended = wait_state(id, "cancelled");
      EXPECT_TRUE(ended.at("error").is_null()) << ended.dump();
      for (const Json& v : progress_of(id)) EXPECT_NE(v.at("state"), "done");
      for (const std::string& cmd : commands(s)) EXPECT_FALSE(cmd.starts_with("RNTO")) << cmd;
      EXPECT_EQ(listed_on(s, "/home/user"), (Listed{{"doc.txt", old.size()}}));
    } else {
      // Frozen at RNTO: said once the server has been silent for as long as a connection waits.
      Json failed;
      ASSERT_TRUE(eventually(
          [&] {
            for (const Json& v : progress_of(id))
              if (v.at("state") == "error") failed = v;
            return !failed.is_null();
          },
          150s));
      EXPECT_EQ(failed.at("error"), maybe_placed_text(target));
      s.proc->send_line("release");
      ASSERT_TRUE(eventually([&] { return listed_on(s, "/home/user") == Listed{{"doc.txt", body.size()}}; }));
      ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
      EXPECT_EQ(wait_state(id, "cancelled").at("error"),
                "The server put the upload in place after all, so there was nothing left to cancel: " + target +
                    " holds it now.");
      EXPECT_EQ(listed_on(s, "/home/user"), (Listed{{"doc.txt", body.size()}}));
    }
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
    t_.close_tab(tab);
    t_.call("transfers_clear");
  }
}

// An upload whose RNTO the server held while the application was killed, and carried out once it
// thawed: at the next reach the row says the upload is in place and done, and nothing is left to
// send again or to remove. An empty upload is proved by its size as well.
TEST_F(FtpTabs, APutInPlaceCarriedOutAfterTheApplicationEndedIsSeenAtTheNextReach) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string target = "/home/user/doc.txt";
  for (std::size_t size : {std::size_t{3u << 20}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    ft::Server s = ft::start_fake({"--file", target + "=the old file"});
    const std::string session = save(s, "none");
    tt::TempDir local;
    tt::write_file(local / "doc.txt", pattern(size, 'G'));
    s.proc->send_line("hold RNTO");
    ASSERT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "HOLD RNTO"; }));
    auto held = [&] {
      for (const auto& l : s.proc->lines())
        if (l == "HELD RNTO") return true;
      return false;
    };
    ASSERT_TRUE(kill_when({vault, session, "ftp", local / "doc.txt", "/home/user"}, held));
    s.proc->send_line("release");
    ASSERT_TRUE(eventually([&] { return listed_on(s, "/home/user") == Listed{{"doc.txt", size}}; }))
        << "the server never thawed";

    TabsApp again{vault};
    unlock_vault(again);
    auto opened = again.call("ftp_open", {{"sessionId", session}});
    ASSERT_TRUE(opened) << opened.error();
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("state"), "done");
    EXPECT_EQ(list[0].at("error"), "The application ended before it heard that this upload was put in place. The "
                                   "server had put the upload in place: " + target + " holds it.");
    EXPECT_EQ(listed_on(s, "/home/user"), (Listed{{"doc.txt", size}}));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(vault_dir_.path() / "transfers", ec));
    again.close_tab(opened->get<std::uint32_t>());
  }
}
