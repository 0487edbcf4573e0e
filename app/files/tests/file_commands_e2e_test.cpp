// The file panel and the transfer queue through the dispatcher against OpenSSH on loopback:
// browsing, uploads and downloads of files and folders with their events, pause, resume and cancel
// stopped at a known point, the limit, jobs that move to another tab of their connection, and
// partial data that belongs to someone else.
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/files/file_commands.h"
#include "base/unicode.h"
#include "app/files/tests/killed_transfer.h"
#include "app/files/tests/sftp_tabs_support.h"
#include "ssh/connection.h"
#include "ssh/tests/fixtures/other_sshd.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::testing;
using sshfx::read_file;
using sshfx::write_file;
namespace tt = zd::term::test;

namespace {

std::string pattern(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; i += 4093) s[i] = static_cast<char>('a' + (i / 4093) % 26);
  return s;
}

// Acts on a transfer, picked by the remote path it moves, at its first progress report with bytes
// done. `hold` keeps a transfer inside its very first report, before it has asked the server for
// anything, until released (its slot stays taken).
class Hooks {
 public:
  explicit Hooks(AppState& st) : st_(st) {
    transfers::set_progress_hook([this](std::uint32_t id, std::uint64_t done) { on_progress(id, done); });
  }
  ~Hooks() {
    release();
    transfers::set_progress_hook({});
  }
  void at(std::string remote, std::function<void(std::uint32_t)> action, bool at_start = false) {
    std::lock_guard l(m_);
    actions_[std::move(remote)] = {std::move(action), at_start};
  }
  void hold(std::string remote) {
    at(std::move(remote), [f = released_](std::uint32_t) { (void)f.wait_for(60s); }, true);
  }
  void release() {
    std::call_once(once_, [&] { release_.set_value(); });
  }

 private:
  void on_progress(std::uint32_t id, std::uint64_t done) {
    std::string remote = st_.queue.with([&](Queue& q) {
      const Job* j = q.find(id);
      return j ? j->remote : std::string();
    });
    std::function<void(std::uint32_t)> action;
    {
      std::lock_guard l(m_);
      auto it = actions_.find(remote);
      if (it == actions_.end() || (done == 0 && !it->second.second)) return;
      action = std::move(it->second.first);
      actions_.erase(it);  // once
    }
    action(id);
  }

  AppState& st_;
  std::mutex m_;
  std::map<std::string, std::pair<std::function<void(std::uint32_t)>, bool>> actions_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
};

using sshfx::partial_files;

}  // namespace

TEST(FileNames, DownloadAndUploadNames) {
  using commands::download_name;
  using commands::upload_name;
  EXPECT_EQ(download_name("/var/log/"), "log");
  EXPECT_EQ(download_name("/var/log/syslog"), "syslog");
  EXPECT_EQ(download_name("plain"), "plain");
  EXPECT_EQ(download_name("/x/b\xFFr"), "b\xFFr");  // a local name is bytes too
  for (std::string_view bad : {"/", "", "/srv/..", "/srv/.", "a\\b"}) EXPECT_EQ(download_name(bad), "download") << bad;
  EXPECT_EQ(upload_name("/home/u/notes.txt"), "notes.txt");
  EXPECT_EQ(upload_name("/home/u/photos/"), "photos");
  EXPECT_EQ(upload_name("/home/u/photos/."), "photos");
  EXPECT_EQ(upload_name("/"), "");
  EXPECT_EQ(upload_name("/home/.."), "");
  EXPECT_EQ(upload_name(std::string("/x/b\xFFr")), "b\xFFr");  // a remote name is bytes
}

TEST_F(SftpTabsTest, BrowsingCommandsOpenOneSessionPerTabAndCloseItWithTheTab) {
  std::uint32_t tab = open_tab();
  std::string home = fs::canonical(::getpwuid(::getuid())->pw_dir).string();
  for (Json args : {Json{{"termId", tab}}, Json{{"termId", tab}, {"path", nullptr}}, Json{{"termId", tab}, {"path", ""}}}) {
    auto listed = t_.call("sftp_list", args);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("path"), home);
    EXPECT_TRUE(listed->at("entries").is_array());
  }
  EXPECT_EQ(sftp_servers(), 1u);
  Files cached = t_.state().files.at(tab);

  ASSERT_EQ(t_.call("sftp_mkdir", {{"termId", tab}, {"path", r("d")}}).value(), nullptr);
  ASSERT_EQ(t_.call("sftp_mkdir", {{"termId", tab}, {"path", r("d/b")}}).value(), nullptr);
  write_file(rroot() / "d" / "A.txt", "A");
  write_file(rroot() / "d" / "a.txt", "a");
  auto listed = t_.call("sftp_list", {{"termId", tab}, {"path", r("d/b/..")}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("path"), r("d"));
  const Json& e = listed->at("entries");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].at("name"), "b");
  EXPECT_EQ(e[0].at("kind"), "dir");
  EXPECT_EQ((std::set<std::string>{e[1].at("name"), e[2].at("name")}), (std::set<std::string>{"A.txt", "a.txt"}));
  EXPECT_EQ(e[1].at("size"), 1);

  ASSERT_EQ(t_.call("sftp_rename", {{"termId", tab}, {"from", r("d/A.txt")}, {"to", r("d/c.txt")}}).value(), nullptr);
  EXPECT_EQ(read_file(rroot() / "d" / "c.txt"), "A");
  ASSERT_EQ(t_.call("sftp_chmod", {{"termId", tab}, {"path", r("d/c.txt")}, {"mode", 0100755}}).value(), nullptr);
  EXPECT_EQ(fs::status(rroot() / "d" / "c.txt").permissions(), fs::perms(0755));

  // Failures are the server's sentences; nothing goes without "recursive".
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}, {"path", r("d/c.txt")}}).error(), "channel error: No such file");
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}, {"path", r("nope")}}).error(), "channel error: No such file");
  EXPECT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", r("d")}, {"recursive", false}}).error(),
            "channel error: Failure");
  EXPECT_TRUE(fs::exists(rroot() / "d" / "c.txt"));

  // A link to a folder goes alone; the tree goes whole.
  fs::create_directories(rroot() / "keep");
  write_file(rroot() / "keep" / "precious", "p");
  fs::create_directory_symlink(rroot() / "keep", rroot() / "d" / "b" / "to-keep");
  fs::create_directory_symlink(rroot() / "keep", rroot() / "link");
  ASSERT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", r("link")}, {"recursive", true}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(rroot() / "link")));
  ASSERT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", r("d")}, {"recursive", true}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(rroot() / "d")));
  EXPECT_EQ(read_file(rroot() / "keep" / "precious"), "p");

  // Every command used the one session opened first.
  EXPECT_EQ(sftp_servers(), 1u);
  EXPECT_EQ(std::get<Files::Sftp>(t_.state().files.at(tab).client()), std::get<Files::Sftp>(cached.client()));

  // Closing the tab closes its session: the server's sftp-server ends and the handle is closed.
  std::weak_ptr<ssh::SftpClient> client = std::get<Files::Sftp>(cached.client());
  cached = Files();
  t_.close_tab(tab);
  EXPECT_FALSE(t_.state().files.contains(tab));
  EXPECT_TRUE(eventually([&] { return sftp_servers() == 0; }));
  EXPECT_TRUE(eventually([&] { return client.expired(); }));
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}}).error(), "this tab has no SSH or FTP connection");
}

TEST_F(SftpTabsTest, TabsWithoutAFileConnectionQueueNothing) {
  auto ch = t_.app().new_channel();
  auto local = t_.call("term_open_local", {{"cols", 80}, {"rows", 24}, {"onData", HeadlessApp::channel_arg(*ch)}});
  ASSERT_TRUE(local) << local.error();
  write_file(local_.path() / "x.txt", "x");
  for (Json id : {*local, Json(4242)}) {
    EXPECT_EQ(t_.call("sftp_list", {{"termId", id}}).error(), "this tab has no SSH or FTP connection");
    EXPECT_EQ(t_.call("sftp_mkdir", {{"termId", id}, {"path", "/tmp/x"}}).error(),
              "this tab has no SSH or FTP connection");
    EXPECT_EQ(t_.call("sftp_upload", {{"termId", id}, {"localPaths", {(local_.path() / "x.txt").string()}}, {"remoteDir", "/"}})
                  .error(),
              "this tab has no SSH or FTP connection");
    EXPECT_EQ(t_.call("sftp_download", {{"termId", id}, {"remote", "/etc/hostname"}, {"isDir", false}}).error(),
              "this tab has no SSH or FTP connection");
    EXPECT_EQ(t_.call("sftp_edit", {{"termId", id}, {"remote", "/etc/hostname"}}).error(),
              "this tab has no SSH or FTP connection");
  }
  EXPECT_EQ(t_.call("transfers_list").value(), Json::array());
  EXPECT_EQ(count("sftp-progress"), 0u);
  t_.close_tab(local->get<std::uint32_t>());
}

// Dropbear, whose sessions run through the account's login shell: a .bashrc that writes to
// standard error leaves the panel listing the home folder; one that writes to standard output, a
// server without an SFTP program (whose shell's status could as well come from a forced command or a
// login file), and tinysshd beside the terminal (one session per connection), are said as what
// they may be.
TEST_F(SftpTabsTest, OtherServersListTheHomeOrSayWhyNot) {
  auto tab_on = [&](sshfx::AccountServer& server) {
    server.authorize(key_);
    Json rec = session_named("other");
    rec["port"] = server.port();
    auto saved = t_.call("session_save", {{"session", rec}});
    EXPECT_TRUE(saved) << saved.error();
    return open_tab_of(t_, saved ? saved->get<std::string>() : "", channels_);
  };
  sshfx::Dropbear noisy({.shell = "/bin/bash", .files = {{".bashrc", "stty erase ^H\n"}, {"notes.txt", "n"}}});
  std::uint32_t tab = tab_on(noisy);
  auto listed = t_.call("sftp_list", {{"termId", tab}, {"path", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at("path"), "/home/zd");
  std::set<std::string> names;
  for (const auto& e : listed->at("entries")) names.insert(e.at("name").get<std::string>());
  EXPECT_TRUE(names.contains("notes.txt") && names.contains(".bashrc"));
  t_.close_tab(tab);

  // A bare `echo` in .bashrc puts an empty line where SFTP begins.
  sshfx::Dropbear blank({.shell = "/bin/bash", .files = {{".bashrc", "echo\n"}}});
  tab = tab_on(blank);
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}, {"path", nullptr}}).error(),
            "SFTP could not start on this host: the server printed an empty line on standard output ahead of "
            "SFTP, which breaks SFTP: a login file of the account prints this (make it print only for interactive "
            "shells), or a command it forces on this key or account (command= in authorized_keys, or ForceCommand) "
            "prints it before it starts the SFTP server");
  t_.close_tab(tab);

  sshfx::Dropbear bare({.shell = "/bin/sh", .without_sftp_server = true});
  tab = tab_on(bare);
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}, {"path", nullptr}}).error(),
            "SFTP could not start on this host: the account's login shell stopped with status 127, as a shell "
            "does when it cannot find a program (it said \"sh: 1: /usr/lib/sftp-server: not found\"): the server "
            "may have no SFTP server program, a command it forces on this key or account (command= in "
            "authorized_keys, or ForceCommand) may not be found, or a login file of the account may stop the shell "
            "with this status");
  t_.close_tab(tab);

  sshfx::Tinysshd tiny;
  tab = tab_on(tiny);
  EXPECT_EQ(t_.call("sftp_list", {{"termId", tab}, {"path", nullptr}}).error(),
            "SFTP could not start on this host: the server takes one session per connection and the "
            "terminal holds it, so files cannot open beside it (it said \"only one 'session' channel allowed\")");
  t_.close_tab(tab);
}

// Names the server sends that are not UTF-8 reach the page as text (the bridge replaces what is not
// UTF-8), and what the page sends back names the entry it listed: a byte 0xFF and its U+FFFD
// look-alike stay two entries for listing, opening, downloading, renaming and removing.
TEST_F(SftpTabsTest, NamesThatAreNotUtf8AreActedOnAsListed) {
  std::uint32_t tab = open_tab();
  const std::string raw = "a\xFF", lookalike = "a\xEF\xBF\xBD", folder = "d\xFE";
  fs::create_directories(rroot() / folder);
  write_file(rroot() / raw, "raw");
  write_file(rroot() / lookalike, "lookalike");
  write_file(rroot() / folder / "inside", "in");
  // What the page holds: the answer as the bridge sends it.
  auto page = [&](const Json& args) {
    auto r = t_.call("sftp_list", args);
    EXPECT_TRUE(r) << r.error();
    return r ? Json::parse(r->dump(-1, ' ', false, Json::error_handler_t::replace)) : Json();
  };
  Json listed = page({{"termId", tab}, {"path", rroot().string()}});
  std::vector<std::string> names;
  for (const auto& e : listed.at("entries")) names.push_back(e.at("name"));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u) << "two entries read alike";
  const std::string dir = listed.at("path");
  auto child = [&](const std::string& name) { return dir + "/" + name; };

  // Each name the page got downloads the file it stands for, under the name's own bytes.
  std::map<std::string, std::string> content_of;
  for (const auto& n : names) {
    if (n.starts_with("d")) continue;
    auto down = t_.call("sftp_download", {{"termId", tab}, {"remote", child(n)}, {"isDir", false}});
    ASSERT_TRUE(down) << down.error();
    wait_state(down->get<std::uint32_t>(), "done");
    content_of[n] = read_file(downloads() / unicode::unescape_raw(n));
  }
  ASSERT_EQ(content_of.size(), 2u);
  std::string raw_name, lookalike_name;
  for (auto& [n, c] : content_of) (c == "raw" ? raw_name : lookalike_name) = n;
  ASSERT_FALSE(raw_name.empty());
  ASSERT_FALSE(lookalike_name.empty());
  EXPECT_EQ(lookalike_name, lookalike);
  EXPECT_EQ(unicode::unescape_raw(raw_name), raw);
  // The longest name there is, not UTF-8, whose place in Downloads is taken: the copy beside it
  // is cut to fit, never inside a character, and keeps its bytes.
  const std::string longest = std::string(250, 'l') + "\xE2\x82\xAC\xFF\xFE";
  const std::string beside = std::string(250, 'l') + " (1)";
  ASSERT_EQ(longest.size(), 255u);
  write_file(rroot() / longest, "longest");
  write_file(downloads() / longest, "already here");
  auto down = t_.call("sftp_download", {{"termId", tab}, {"remote", child(unicode::escape_raw(longest))}, {"isDir", false}});
  ASSERT_TRUE(down) << down.error();
  wait_state(down->get<std::uint32_t>(), "done");
  EXPECT_EQ(read_file(downloads() / beside), "longest");
  EXPECT_EQ(read_file(downloads() / longest), "already here");
  fs::remove(rroot() / longest);

  // The folder opens by the name it was listed with.
  std::string folder_name = *std::ranges::find_if(names, [](const std::string& n) { return n.starts_with("d"); });
  Json inside = page({{"termId", tab}, {"path", child(folder_name)}});
  ASSERT_EQ(inside.at("entries").size(), 1u);
  EXPECT_EQ(inside.at("entries")[0].at("name"), "inside");
  EXPECT_EQ(inside.at("path"), child(folder_name));

  // Renaming the raw one leaves its look-alike; removing the look-alike leaves the renamed one.
  ASSERT_EQ(t_.call("sftp_rename", {{"termId", tab}, {"from", child(raw_name)}, {"to", child("b")}}).value(), nullptr);
  EXPECT_EQ(read_file(rroot() / "b"), "raw");
  EXPECT_EQ(read_file(rroot() / lookalike), "lookalike");
  ASSERT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", child(lookalike_name)}, {"recursive", false}}).value(),
            nullptr);
  EXPECT_FALSE(fs::exists(rroot() / lookalike));
  EXPECT_EQ(read_file(rroot() / "b"), "raw");
  // And back: a name typed with the carried byte creates that byte on the server.
  ASSERT_EQ(t_.call("sftp_rename", {{"termId", tab}, {"from", child("b")}, {"to", child(raw_name)}}).value(), nullptr);
  EXPECT_EQ(read_file(rroot() / raw), "raw");
  ASSERT_EQ(t_.call("sftp_remove", {{"termId", tab}, {"path", child(folder_name)}, {"recursive", true}}).value(), nullptr);
  EXPECT_FALSE(fs::exists(rroot() / folder));
}

// Every path given for upload is queued, or the command says why not and queues none: a name that
// is not UTF-8 comes as the page holds it (escaped) and goes up as its bytes; "N/.." is N's folder.
TEST_F(SftpTabsTest, EveryPathGivenForUploadIsQueuedOrRefusedWithItsReason) {
  std::uint32_t tab = open_tab();
  const fs::path l = local_.path();
  write_file(l / "n\xFFm", "raw");
  fs::create_directories(l / "top" / "N");
  write_file(l / "top" / "f.txt", "f");
  fs::create_directories(l / "other");
  write_file(l / "other" / "f.txt", "g");
  ASSERT_EQ(::mkfifo((l / "pipe").c_str(), 0600), 0);
  auto upload = [&](std::vector<std::string> paths) {
    Json list = Json::array();
    for (auto& p : paths) list.push_back(unicode::escape_raw(p));
    return t_.call("sftp_upload", {{"termId", tab}, {"localPaths", list}, {"remoteDir", rroot().string()}});
  };
  struct Refused {
    std::vector<std::string> paths;
    std::string why;
  } refusals[] = {
      {{(l / "top" / "f.txt").string(), (l / "gone").string()}, "cannot upload " + (l / "gone").string() + ": No such file or directory"},
      {{(l / "pipe").string()}, "cannot upload " + (l / "pipe").string() + ": it is neither a file nor a folder"},
      {{"/"}, "cannot upload /: it has no name to give the copy"},
      {{(l / "top" / "f.txt").string(), (l / "n\xFFm").string(), (l / "other" / "f.txt").string()},
       (l / "top" / "f.txt").string() + " and " + (l / "other" / "f.txt").string() + " would both be uploaded to " +
           r("f.txt") + "; send them to different folders"},
  };
  for (const Refused& c : refusals) {
    auto r = upload(c.paths);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), c.why + "; nothing was uploaded");
  }
  EXPECT_EQ(t_.call("transfers_list")->size(), 0u);

  auto raw = upload({(l / "n\xFFm").string()});
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ(wait_state(raw->at(0).get<std::uint32_t>(), "done").at("done"), 3);
  EXPECT_EQ(read_file(rroot() / "n\xFFm"), "raw");

  auto up = upload({(l / "top" / "N" / "..").string()});
  ASSERT_TRUE(up) << up.error();
  ASSERT_EQ(up->size(), 1u);
  Json done = wait_state(up->at(0).get<std::uint32_t>(), "done");
  EXPECT_EQ(done.at("name"), "top");
  EXPECT_EQ(read_file(rroot() / "top" / "f.txt"), "f");
  EXPECT_TRUE(fs::is_directory(rroot() / "top" / "N"));
}

// A failed upload is no upload under way: sending the same file to the same place again resumes
// it, and another file for that place is told what holds it and how to free it.
TEST_F(SftpTabsTest, AFailedUploadIsTriedAgainBySendingItAgain) {
  std::uint32_t tab = open_tab();
  write_file(local_.path() / "f.txt", "mine");
  fs::create_directories(local_.path() / "other");
  write_file(local_.path() / "other" / "f.txt", "other");
  auto upload = [&](const fs::path& local) {
    return t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {local.string()}}, {"remoteDir", r("later")}});
  };
  auto first = upload(local_.path() / "f.txt");  // into a folder not made yet
  ASSERT_TRUE(first) << first.error();
  std::uint32_t id = first->at(0).get<std::uint32_t>();
  wait_state(id, "error");
  auto other = upload(local_.path() / "other" / "f.txt");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the upload to " + r("later/f.txt") +
                               " failed and can still be resumed; cancel it in the transfers to send another file there");
  fs::create_directories(rroot() / "later");
  auto again = upload(local_.path() / "f.txt");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json::array({id}));
  wait_state(id, "done");
  EXPECT_EQ(read_file(rroot() / "later" / "f.txt"), "mine");
  EXPECT_EQ(t_.call("transfers_list")->size(), 1u);
}

TEST_F(SftpTabsTest, UploadsAndDownloadsOfFilesAndFoldersWithTheirEvents) {
  std::uint32_t tab = open_tab();
  std::string notes = pattern(700'000, 'n');
  write_file(local_.path() / "notes.txt", notes);
  fs::create_directories(local_.path() / "photos" / "sub");
  write_file(local_.path() / "photos" / "a.jpg", pattern(300'000, 'a'));
  write_file(local_.path() / "photos" / "sub" / "b.jpg", pattern(5, 'b'));

  auto ids = t_.call("sftp_upload", {{"termId", tab},
                                     {"localPaths",
                                      {(local_.path() / "notes.txt").string(), (local_.path() / "photos").string()}},
                                     {"remoteDir", rroot().string() + "/"}});
  ASSERT_TRUE(ids) << ids.error();
  ASSERT_EQ(ids->size(), 2u);
  std::uint32_t up_file = (*ids)[0], up_dir = (*ids)[1];
  EXPECT_EQ(up_dir, up_file + 1);
  // Both were announced as queued before either started.
  {
    auto events = t_.app().events();
    std::vector<std::string> order;
    for (const auto& ev : events)
      if (ev.name == "sftp-progress") order.push_back(ev.payload.at("state").get<std::string>() + ":" +
                                                      std::to_string(ev.payload.at("transfer_id").get<int>()));
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "queued:" + std::to_string(up_file));
    EXPECT_EQ(order[1], "queued:" + std::to_string(up_dir));
  }
  Json file_done = wait_state(up_file, "done"), dir_done = wait_state(up_dir, "done");
  EXPECT_EQ(file_done, (Json{{"transfer_id", up_file}, {"term_id", tab}, {"name", "notes.txt"}, {"direction", "up"},
                             {"done", 700'000}, {"total", 700'000}, {"state", "done"}, {"error", nullptr},
                             {"local", nullptr}, {"is_dir", false}}));
  EXPECT_EQ(dir_done.at("name"), "photos");
  EXPECT_EQ(dir_done.at("is_dir"), true);
  EXPECT_EQ(dir_done.at("done"), 300'005);
  EXPECT_EQ(read_file(rroot() / "notes.txt"), notes);
  EXPECT_EQ(read_file(rroot() / "photos" / "sub" / "b.jpg"), pattern(5, 'b'));
  // Progress reached the interface while it ran: the first report goes out at once.
  bool reported = false;
  for (const auto& v : progress_of(up_file)) reported |= v.at("state") == "running" && v.at("total") == 700'000;
  EXPECT_TRUE(reported);

  // Downloads land in the Downloads folder under a free name.
  auto down = t_.call("sftp_download", {{"termId", tab}, {"remote", r("notes.txt")}, {"isDir", false}});
  ASSERT_TRUE(down) << down.error();
  Json got = wait_state(down->get<std::uint32_t>(), "done");
  EXPECT_EQ(got.at("local"), (downloads() / "notes.txt").string());
  EXPECT_EQ(got.at("done"), 700'000);
  EXPECT_EQ(read_file(downloads() / "notes.txt"), notes);
  auto again = t_.call("sftp_download", {{"termId", tab}, {"remote", r("notes.txt")}, {"isDir", false}});
  EXPECT_EQ(wait_state(again->get<std::uint32_t>(), "done").at("local"), (downloads() / "notes (1).txt").string());
  auto folder = t_.call("sftp_download", {{"termId", tab}, {"remote", r("photos/")}, {"isDir", true}});
  Json folder_done = wait_state(folder->get<std::uint32_t>(), "done");
  EXPECT_EQ(folder_done.at("name"), "photos");
  EXPECT_EQ(folder_done.at("done"), 300'005);
  EXPECT_EQ(read_file(downloads() / "photos" / "a.jpg"), pattern(300'000, 'a'));
  EXPECT_EQ(read_file(downloads() / "photos" / "sub" / "b.jpg"), pattern(5, 'b'));
  EXPECT_FALSE(fs::exists(downloads() / "notes.txt.part"));

  // The list shows them all, by id; clearing removes the finished ones and answers how many.
  auto list = t_.call("transfers_list");
  ASSERT_EQ(list->size(), 5u);
  for (std::size_t i = 1; i < list->size(); ++i) EXPECT_LT((*list)[i - 1].at("transfer_id"), (*list)[i].at("transfer_id"));
  EXPECT_EQ(t_.call("transfers_clear").value(), 5);
  EXPECT_EQ(t_.call("transfers_clear").value(), 0);
  EXPECT_EQ(t_.call("transfers_list").value(), Json::array());
}

TEST_F(SftpTabsTest, PauseKeepsThePartResumeContinuesFromItAndCancelRemovesIt) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'B');
  write_file(rroot() / "big.bin", big);
  Hooks hooks(t_.state());
  hooks.at(r("big.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });

  auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", r("big.bin")}, {"isDir", false}})->get<std::uint32_t>();
  Json paused = wait_state(id, "paused");
  fs::path part = downloads() / "big.bin.part";
  ASSERT_TRUE(fs::exists(part));
  std::uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  EXPECT_FALSE(fs::exists(downloads() / "big.bin"));
  // The pause answered at once with the job still running; it turned paused when the transfer stopped.
  auto views = progress_of(id);
  EXPECT_EQ(views[views.size() - 2].at("state"), "running");
  std::size_t before_resume = views.size();

  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  wait_state(id, "done");
  EXPECT_EQ(read_file(downloads() / "big.bin"), big);
  // The new attempt reported from the part's size on, never from the start.
  views = progress_of(id);
  EXPECT_EQ(views[before_resume].at("state"), "queued");
  EXPECT_EQ(views[before_resume + 1].at("state"), "running");
  std::uint64_t lowest = ~0ull;
  for (std::size_t i = before_resume + 2; i < views.size(); ++i) lowest = std::min<std::uint64_t>(lowest, views[i].at("done"));
  EXPECT_EQ(lowest, kept);

  // A cancelled download leaves nothing behind.
  hooks.at(r("big.bin"), [&](std::uint32_t id) { t_.call("sftp_cancel", {{"transferId", id}}); });
  auto second = t_.call("sftp_download", {{"termId", tab}, {"remote", r("big.bin")}, {"isDir", false}})->get<std::uint32_t>();
  Json cancelled = wait_state(second, "cancelled");
  EXPECT_EQ(cancelled.at("local"), (downloads() / "big (1).bin").string());
  EXPECT_FALSE(fs::exists(downloads() / "big (1).bin.part"));
  EXPECT_FALSE(fs::exists(downloads() / "big (1).bin"));
  EXPECT_EQ(cancelled.at("error"), nullptr);

  // Uploads: a paused one continues the partial file it wrote beside the target; a cancelled one
  // removes it.
  write_file(local_.path() / "up.bin", big);
  hooks.at(r("up.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
  auto up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "up.bin").string()}}, {"remoteDir", rroot().string()}})
                ->at(0).get<std::uint32_t>();
  wait_state(up, "paused");
  auto remote_parts = partial_files(rroot(), "up.bin");
  ASSERT_EQ(remote_parts.size(), 1u);
  std::uint64_t remote_kept = fs::file_size(remote_parts[0]);
  EXPECT_LT(remote_kept, big.size());
  before_resume = progress_of(up).size();
  t_.call("transfer_resume", {{"transferId", up}});
  wait_state(up, "done");
  EXPECT_EQ(read_file(rroot() / "up.bin"), big);
  views = progress_of(up);
  lowest = ~0ull;
  for (std::size_t i = before_resume + 2; i < views.size(); ++i) lowest = std::min<std::uint64_t>(lowest, views[i].at("done"));
  EXPECT_EQ(lowest, remote_kept);

  write_file(local_.path() / "gone.bin", big);
  hooks.at(r("gone.bin"), [&](std::uint32_t id) { t_.call("sftp_cancel", {{"transferId", id}}); });
  auto gone = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "gone.bin").string()}}, {"remoteDir", rroot().string()}})
                  ->at(0).get<std::uint32_t>();
  wait_state(gone, "cancelled");
  EXPECT_FALSE(fs::exists(rroot() / "gone.bin"));
  EXPECT_TRUE(partial_files(rroot(), "gone.bin").empty());
}

// Pause, Resume and Cancel pressed in one go on a running job end in the state of the last one,
// both ways, whether or not the transfer saw the first; a command that cannot act says why.
TEST_F(SftpTabsTest, CommandsPressedAtOnceEndInTheStateOfTheLast) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'P');
  write_file(rroot() / "p.bin", big);
  write_file(local_.path() / "p.bin", big);
  struct Case {
    std::vector<std::string> pressed;
    std::string state;
  };
  const Case cases[] = {{{"transfer_pause", "transfer_resume"}, "done"},
                        {{"sftp_cancel", "transfer_resume"}, "done"},
                        {{"transfer_pause", "transfer_resume", "transfer_pause"}, "paused"},
                        {{"transfer_pause", "transfer_resume", "sftp_cancel"}, "cancelled"}};
  for (bool up : {false, true}) {
    for (const Case& c : cases) {
      std::string what = up ? "up:" : "down:";
      for (const auto& p : c.pressed) what += " " + p;
      SCOPED_TRACE(what);
      fs::remove_all(downloads());
      fs::remove_all(rroot() / "up");
      fs::create_directories(rroot() / "up");
      Hooks hooks(t_.state());
      const std::string moved = up ? r("up/p.bin") : r("p.bin");
      hooks.at(moved, [&](std::uint32_t id) {
        for (const auto& p : c.pressed) EXPECT_EQ(t_.call(p, {{"transferId", id}}).value(), nullptr) << p;
      });
      auto id = up ? t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "p.bin").string()}},
                                             {"remoteDir", r("up")}})
                         ->at(0).get<std::uint32_t>()
                   : t_.call("sftp_download", {{"termId", tab}, {"remote", moved}, {"isDir", false}})->get<std::uint32_t>();
      wait_state(id, c.state);
      // Settled: no later view says otherwise.
      auto list = t_.call("transfers_list").value();
      Json last;
      for (const auto& v : list)
        if (v.at("transfer_id") == id) last = v;
      EXPECT_EQ(last.at("state"), c.state);
      if (c.state == "done") {
        EXPECT_EQ(read_file(up ? rroot() / "up" / "p.bin" : downloads() / "p.bin"), big);
      }
      if (c.state == "paused") {
        EXPECT_EQ(t_.call("transfer_pause", {{"transferId", id}}).error(),
                  "The transfer of p.bin is paused, so it cannot be paused.");
        EXPECT_TRUE(t_.call("sftp_cancel", {{"transferId", id}}));
        wait_state(id, "cancelled");
      }
      EXPECT_EQ(t_.call("transfer_resume", {{"transferId", id}}).error(),
                "The transfer of p.bin " + std::string(c.state == "done" ? "is done" : "was cancelled") +
                    ", so it cannot be resumed.");
    }
  }
  EXPECT_EQ(t_.call("transfer_resume", {{"transferId", 999}}).error(), "There is no such transfer.");
}

TEST_F(SftpTabsTest, TheLimitIsHonouredAndRaisingItStartsWaitingJobs) {
  for (auto [asked, applied] : std::vector<std::pair<std::uint64_t, int>>{{0, 1}, {4, 4}, {6, 6}, {100, 6}})
    EXPECT_EQ(t_.call("transfers_set_limit", {{"limit", asked}}).value(), applied);
  EXPECT_EQ(t_.call("transfers_set_limit", {{"limit", -1}}).error().find("invalid args"), 0u);

  std::uint32_t tab = open_tab();
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  Hooks hooks(t_.state());
  write_file(rroot() / "hold.bin", pattern(1u << 20, 'h'));
  hooks.hold(r("hold.bin"));
  auto held = t_.call("sftp_download", {{"termId", tab}, {"remote", r("hold.bin")}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(held, "running");
  std::vector<std::uint32_t> waiting;
  for (int i = 0; i < 3; ++i) {
    write_file(rroot() / ("w" + std::to_string(i)), pattern(200'000, 'w'));
    waiting.push_back(
        t_.call("sftp_download", {{"termId", tab}, {"remote", r("w" + std::to_string(i))}, {"isDir", false}})->get<std::uint32_t>());
  }
  // One slot, taken: the others wait. A pause of a waiting job applies at once.
  std::this_thread::sleep_for(300ms);
  for (auto id : waiting) EXPECT_EQ(progress_of(id).back().at("state"), "queued");
  ASSERT_EQ(t_.call("transfer_pause", {{"transferId", waiting[2]}}).value(), nullptr);
  EXPECT_EQ(progress_of(waiting[2]).back().at("state"), "paused");
  // Raising the limit starts the waiting ones while the first still holds its slot.
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 3}}).value(), 3);
  wait_state(waiting[0], "done");
  wait_state(waiting[1], "done");
  EXPECT_EQ(progress_of(held).back().at("state"), "running");
  EXPECT_EQ(progress_of(waiting[2]).back().at("state"), "paused");
  // A done job is past pausing: the answer says so, and no event.
  std::size_t events = count("sftp-progress");
  EXPECT_EQ(t_.call("transfer_pause", {{"transferId", waiting[0]}}).error(),
            "The transfer of w0 is done, so it cannot be paused.");
  EXPECT_EQ(t_.call("transfer_resume", {{"transferId", 999}}).error(), "There is no such transfer.");
  EXPECT_EQ(count("sftp-progress"), events);
  // Cancelled while it waited, it never ran: nothing to remove, no error.
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", waiting[2]}}).value(), nullptr);
  EXPECT_EQ(progress_of(waiting[2]).back().at("state"), "cancelled");
  hooks.release();
  wait_state(held, "done");

  // No more than the limit ever ran at once.
  std::map<int, std::string> state;
  std::size_t most = 0;
  for (const auto& ev : t_.app().events()) {
    if (ev.name != "sftp-progress") continue;
    state[ev.payload.at("transfer_id")] = ev.payload.at("state");
    most = std::max<std::size_t>(most, std::ranges::count_if(state, [](auto& e) { return e.second == "running"; }));
  }
  EXPECT_EQ(most, 3u);
}

// A job that failed before it opened its remote file, then cancelled: the remote file of that name
// is someone else's and stays.
TEST_F(SftpTabsTest, CancellingAnUploadThatNeverWroteKeepsTheRemoteFile) {
  std::uint32_t tab = open_tab();
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  write_file(local_.path() / "first.bin", pattern(2u << 20, 'f'));
  write_file(local_.path() / "second.txt", "mine");
  write_file(rroot() / "second.txt", "someone else's file");
  Hooks hooks(t_.state());
  // While the first runs, the second's local file goes away.
  hooks.at(r("first.bin"), [&](std::uint32_t) { fs::remove(local_.path() / "second.txt"); });
  auto ids = t_.call("sftp_upload", {{"termId", tab},
                                     {"localPaths", {(local_.path() / "first.bin").string(), (local_.path() / "second.txt").string()}},
                                     {"remoteDir", rroot().string()}});
  ASSERT_TRUE(ids) << ids.error();
  std::uint32_t second = (*ids)[1];
  Json failed = wait_state(second, "error");
  EXPECT_EQ(failed.at("error"), "channel error: No such file or directory (os error 2)");
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", second}}).value(), nullptr);
  EXPECT_EQ(wait_state(second, "cancelled").at("error"), nullptr);
  EXPECT_EQ(read_file(rroot() / "second.txt"), "someone else's file");
}

// Two downloads of one name queued together: the second must not get the path the first will
// write to.
TEST_F(SftpTabsTest, WaitingDownloadsOfOneNameGetTheirOwnPaths) {
  std::uint32_t tab = open_tab();
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  write_file(rroot() / "hold.bin", pattern(1u << 20, 'h'));
  fs::create_directories(rroot() / "one");
  fs::create_directories(rroot() / "two");
  write_file(rroot() / "one" / "same.txt", "from one");
  write_file(rroot() / "two" / "same.txt", "from two");
  Hooks hooks(t_.state());
  hooks.hold(r("hold.bin"));
  auto held = t_.call("sftp_download", {{"termId", tab}, {"remote", r("hold.bin")}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(held, "running");
  auto a = t_.call("sftp_download", {{"termId", tab}, {"remote", r("one/same.txt")}, {"isDir", false}})->get<std::uint32_t>();
  auto b = t_.call("sftp_download", {{"termId", tab}, {"remote", r("two/same.txt")}, {"isDir", false}})->get<std::uint32_t>();
  EXPECT_EQ(progress_of(a).front().at("local"), (downloads() / "same.txt").string());
  EXPECT_EQ(progress_of(b).front().at("local"), (downloads() / "same (1).txt").string());
  hooks.release();
  wait_state(a, "done");
  wait_state(b, "done");
  EXPECT_EQ(read_file(downloads() / "same.txt"), "from one");
  EXPECT_EQ(read_file(downloads() / "same (1).txt"), "from two");
}

TEST_F(SftpTabsTest, JobsOfAClosedTabRunOnAnotherTabOfTheConnectionOrWaitForOne) {
  std::uint32_t first = open_tab(), second = open_tab();
  ASSERT_LT(first, second);
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  write_file(rroot() / "hold.bin", pattern(1u << 20, 'h'));
  write_file(rroot() / "y.txt", "why");
  write_file(rroot() / "z.txt", "zed");
  {
    Hooks hooks(t_.state());
    hooks.hold(r("hold.bin"));
    auto held = t_.call("sftp_download", {{"termId", second}, {"remote", r("hold.bin")}, {"isDir", false}})->get<std::uint32_t>();
    wait_state(held, "running");
    auto y = t_.call("sftp_download", {{"termId", first}, {"remote", r("y.txt")}, {"isDir", false}})->get<std::uint32_t>();
    t_.close_tab(first);
    hooks.release();
    Json done = wait_state(y, "done");
    EXPECT_EQ(done.at("term_id"), second);
    EXPECT_EQ(read_file(downloads() / "y.txt"), "why");
    wait_state(held, "done");
  }
  // With no tab of its connection open, a job fails with the sentence that says what to do; once
  // the connection is open again, Resume runs it there.
  Hooks hooks(t_.state());
  hooks.hold(r("hold.bin"));
  auto held = t_.call("sftp_download", {{"termId", second}, {"remote", r("hold.bin")}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(held, "running");
  auto z = t_.call("sftp_download", {{"termId", second}, {"remote", r("z.txt")}, {"isDir", false}})->get<std::uint32_t>();
  t_.close_tab(second);
  hooks.release();
  Json failed = wait_state(z, "error");
  EXPECT_EQ(failed.at("error"), "The connection this transfer belongs to is closed. Open it again, then press Resume.");
  EXPECT_FALSE(progress_of(held).back().at("state") == "running");
  std::uint32_t third = open_tab();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", z}}).value(), nullptr);
  Json done = wait_state(z, "done");
  EXPECT_EQ(done.at("term_id"), third);
  EXPECT_EQ(read_file(downloads() / "z.txt"), "zed");
}

// Uploads a local file or folder into the remote root and cancels the job at its first block.
class CancelledUploads : public SftpTabsTest {
 protected:
  void upload_and_cancel(const std::string& name) {
    std::uint32_t tab = open_tab();
    Hooks hooks(t_.state());
    hooks.at(r(name), [&](std::uint32_t id) { t_.call("sftp_cancel", {{"transferId", id}}); });
    auto up = t_.call("sftp_upload", {{"termId", tab},
                                      {"localPaths", {(local_.path() / name).string()}},
                                      {"remoteDir", rroot().string()}});
    ASSERT_TRUE(up) << up.error();
    wait_state(up->at(0).get<std::uint32_t>(), "cancelled");
  }
};

// An upload through a link writes beside the link's target; giving it up removes what it wrote
// there, and a file of that name beside the link, someone else's, stays.
TEST_F(CancelledUploads, ThroughALinkRemoveWhatTheyWrote) {
  fs::create_directories(rroot() / "real");
  write_file(rroot() / "real" / "T.bin", "the target as it was");
  fs::create_symlink(rroot() / "real" / "T.bin", rroot() / "L.bin");
  write_file(rroot() / ".L.bin.part", "someone else's");
  write_file(local_.path() / "L.bin", pattern(24u << 20, 'L'));
  upload_and_cancel("L.bin");
  EXPECT_TRUE(partial_files(rroot() / "real", "T.bin").empty());
  EXPECT_EQ(read_file(rroot() / ".L.bin.part"), "someone else's");
  EXPECT_EQ(read_file(rroot() / "real" / "T.bin"), "the target as it was");
  EXPECT_TRUE(fs::is_symlink(rroot() / "L.bin"));
}

// A folder upload has several files under way at once; giving it up removes the partial file of
// each, and leaves the files it finished and everything it did not write.
TEST_F(CancelledUploads, OfAFolderRemoveEveryPartialFileTheyWrote) {
  fs::create_directories(local_.path() / "many");
  for (int i = 0; i < 8; ++i) write_file(local_.path() / "many" / ("f" + std::to_string(i)), pattern(6u << 20, 'm'));
  fs::create_directories(rroot() / "many");
  write_file(rroot() / "many" / ".other.part", "someone else's");
  upload_and_cancel("many");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(rroot() / "many")) left.insert(e.path().filename().string());
  for (const auto& name : left)
    EXPECT_TRUE(name == ".other.part" || read_file(rroot() / "many" / name) == pattern(6u << 20, 'm')) << name;
  EXPECT_TRUE(left.contains(".other.part"));
}

// One upload per place on the server, however the place is written: "." and ".." steps, doubled
// slashes, and a link to a file that is being uploaded all name that file.
TEST_F(SftpTabsTest, OneUploadPerPlaceHoweverItIsNamed) {
  std::uint32_t tab = open_tab();
  ASSERT_EQ(t_.call("transfers_set_limit", {{"limit", 1}}).value(), 1);
  const std::string R = rroot().string();
  fs::create_directories(rroot() / "d");
  fs::create_directories(rroot() / "sub");
  write_file(rroot() / "T.txt", "target");
  fs::create_symlink("T.txt", rroot() / "L.txt");
  for (const char* dir : {"one", "two", "d"}) fs::create_directories(local_.path() / dir);
  for (const char* file : {"one/a.txt", "two/a.txt", "d/x", "x", "T.txt", "L.txt", "b.txt"})
    write_file(local_.path() / file, file);
  // Uploads stay unfinished while a download holds the only slot.
  write_file(rroot() / "hold.bin", pattern(1u << 20, 'h'));
  Hooks hooks(t_.state());
  hooks.hold(r("hold.bin"));
  auto held = t_.call("sftp_download", {{"termId", tab}, {"remote", r("hold.bin")}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(held, "running");

  struct Upload {
    std::vector<const char*> locals;
    std::string dir;
  };
  struct Case {
    const char* what;
    std::vector<Upload> before;  // each accepted
    Upload last;
    bool refused;
    std::string says = " is already being uploaded; wait until that upload has ended";
  } cases[] = {
      {"a \".\" step", {{{"one/a.txt"}, R}}, {{"two/a.txt"}, R + "/."}, true},
      {"a \"..\" step", {{{"one/a.txt"}, R}}, {{"two/a.txt"}, R + "/sub/.."}, true},
      {"a doubled slash into a folder being uploaded", {{{"d"}, R}}, {{"x"}, R + "//d"}, true},
      {"a link to a file being uploaded", {{{"T.txt"}, R}}, {{"L.txt"}, R}, true},
      {"a link and its target together", {}, {{"T.txt", "L.txt"}, R}, true,
       (local_.path() / "T.txt").string() + " and " + (local_.path() / "L.txt").string() + " would both be uploaded to " +
           R + "/L.txt; send them to different folders; nothing was uploaded"},
      {"another name", {{{"one/a.txt"}, R}}, {{"b.txt"}, R + "/."}, false},
  };
  auto upload = [&](const Upload& u) {
    Json paths = Json::array();
    for (const char* l : u.locals) paths.push_back((local_.path() / l).string());
    return t_.call("sftp_upload", {{"termId", tab}, {"localPaths", paths}, {"remoteDir", u.dir}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> queued;
    for (const Upload& u : c.before) {
      auto ids = upload(u);
      ASSERT_TRUE(ids) << ids.error();
      for (const auto& id : *ids) queued.push_back(id);
    }
    auto last = upload(c.last);
    EXPECT_EQ(!last, c.refused);
    if (!last)
      EXPECT_NE(last.error().find(c.says), std::string::npos) << last.error();
    else
      for (const auto& id : *last) queued.push_back(id);
    // Given up before they ran: the next case starts with no upload in the way.
    for (auto id : queued) ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
  }
  hooks.release();
  wait_state(held, "done");
  EXPECT_EQ(read_file(rroot() / "T.txt"), "target");
}

// Local names that differ only in bytes that are not UTF-8 stay two files on the server.
TEST_F(SftpTabsTest, AFolderUploadKeepsNamesThatAreNotUtf8Apart) {
  std::uint32_t tab = open_tab();
  fs::create_directories(local_.path() / "raw");
  write_file(local_.path() / "raw" / "a\xFF.txt", "ff");
  write_file(local_.path() / "raw" / "a\xFE.txt", "fe");
  auto up = t_.call("sftp_upload",
                    {{"termId", tab}, {"localPaths", {(local_.path() / "raw").string()}}, {"remoteDir", rroot().string()}});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(wait_state(up->at(0).get<std::uint32_t>(), "done").at("done"), 4);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(rroot() / "raw")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a\xFF.txt", "a\xFE.txt"}));
  EXPECT_EQ(read_file(rroot() / "raw" / "a\xFF.txt"), "ff");
  EXPECT_EQ(read_file(rroot() / "raw" / "a\xFE.txt"), "fe");
}

namespace {

// Runs `action` on a transfer once, at the first progress report after `ready` holds.
void once_when(std::function<bool()> ready, std::function<void(std::uint32_t)> action) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  transfers::set_progress_hook([=](std::uint32_t id, std::uint64_t) {
    if (!*fired && ready() && !fired->exchange(true)) action(id);
  });
}

}  // namespace

// A folder upload paused once its small files are in place, while its big one is under way: the
// resumed job sends only the big one; the files it had finished stay as they are.
TEST_F(SftpTabsTest, AResumedFolderUploadSendsOnlyWhatItHadNotFinished) {
  std::uint32_t tab = open_tab();
  fs::create_directories(local_.path() / "set");
  const std::vector<std::string> small{"s0", "s1", "s2", "s3"};
  for (const auto& n : small) write_file(local_.path() / "set" / n, pattern(3000, n[1]));
  const std::string big = pattern(64u << 20, 'z');
  write_file(local_.path() / "set" / "z.bin", big);
  once_when(
      [&] {
        return std::ranges::all_of(small, [&](const std::string& n) { return fs::exists(rroot() / "set" / n); });
      },
      [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
  auto up = t_.call("sftp_upload", {{"termId", tab},
                                    {"localPaths", {(local_.path() / "set").string()}},
                                    {"remoteDir", rroot().string()}});
  ASSERT_TRUE(up) << up.error();
  std::uint32_t id = up->at(0).get<std::uint32_t>();
  wait_state(id, "paused");
  ASSERT_FALSE(fs::exists(rroot() / "set" / "z.bin"));
  // Marked, so that a file sent again shows.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const auto& n : small) fs::last_write_time(rroot() / "set" / n, long_ago);
  // One of them rewritten meanwhile at the same size: it is another file now, and goes again.
  const std::string rewritten = pattern(3000, 'R');
  write_file(local_.path() / "set" / "s0", rewritten);

  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  EXPECT_EQ(wait_state(id, "done").at("done"), big.size() + 4 * 3000);
  EXPECT_EQ(read_file(rroot() / "set" / "z.bin"), big);
  EXPECT_TRUE(read_file(rroot() / "set" / "s0") == rewritten) << "s0 was not sent again";
  for (const auto& n : small) {
    if (n == "s0") continue;
    EXPECT_EQ(fs::last_write_time(rroot() / "set" / n), long_ago) << n << " was sent again";
    EXPECT_EQ(read_file(rroot() / "set" / n), pattern(3000, n[1]));
  }
}

// A folder download cancelled while a file is under way removes that file's partial file, and
// only the partial files it wrote: a finished file whose name ends in ".part" stays.
TEST_F(SftpTabsTest, ACancelledFolderDownloadRemovesOnlyThePartialFilesItWrote) {
  std::uint32_t tab = open_tab();
  fs::create_directories(rroot() / "pack");
  write_file(rroot() / "pack" / "a.part", "a finished file named like a partial one");
  write_file(rroot() / "pack" / "b.bin", "b");
  write_file(rroot() / "pack" / "z.bin", pattern(64u << 20, 'z'));
  const fs::path local = downloads() / "pack";
  once_when([&] { return fs::exists(local / "z.bin.part"); },
            [&](std::uint32_t id) { t_.call("sftp_cancel", {{"transferId", id}}); });
  auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", r("pack")}, {"isDir", true}})->get<std::uint32_t>();
  wait_state(id, "cancelled");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(local)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.part", "b.bin"}));
  EXPECT_EQ(read_file(local / "a.part"), "a finished file named like a partial one");
}

// A transfer's views are made in the order of its changes but sent from several threads (the
// runner, a pump at the end of another transfer, the commands): one that reaches the interface
// after a later view of the same transfer is not sent, so the row never ends on a state it left.
// Another transfer's views are not held to it.
TEST(TransferViews, AViewOvertakenByALaterOneOfItsTransferIsNotSent) {
  struct Case {
    std::vector<int> sent;  // indexes into {queued, paused, other transfer's queued}
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {{0, 1}, {"queued", "paused"}},
      {{1, 0}, {"paused"}},
      {{1, 0, 1}, {"paused", "paused"}},
      {{0, 1, 0}, {"queued", "paused"}},
      {{1, 2}, {"paused", "queued"}},  // made before the first's pause, sent after it
  };
  for (const Case& c : cases) {
    TabsApp t;
    std::vector<JobView> views = t.state().queue.with([](Queue& q) {
      JobView other = q.add(1, std::nullopt, "y", "down", "/r/y", "/l/y", false);
      JobView queued = q.add(1, std::nullopt, "x", "down", "/r/x", "/l/x", false);
      JobView paused = *q.pause(queued.transfer_id);
      return std::vector<JobView>{queued, paused, other};
    });
    for (int i : c.sent) transfers::emit(t.app(), t.state(), views[i]);
    std::vector<std::string> seen;
    for (const auto& e : t.app().events())
      if (e.name == "sftp-progress") seen.push_back(e.payload.at("state"));
    EXPECT_EQ(seen, c.seen) << ::testing::PrintToString(c.sent);
  }
}

// Progress reaches the interface at most every 120 ms per job: the first report at once, a second
// one 50 ms later not, one after the interval again.
TEST_F(SftpTabsTest, ProgressIsThrottledPerJob) {
  auto events_of = [&](std::uint32_t id) { return progress_of(id).size(); };
  // A busy machine may stretch the 50 ms past the interval; such a round says nothing and is
  // tried again.
  for (int round = 0; round < 20; ++round) {
    JobView view = t_.state().queue.with(
        [](Queue& q) { return q.add(1, std::nullopt, "x", "down", "/r/x", "/l/x", false); });
    std::uint32_t id = view.transfer_id;
    ssh::ProgressFn report = transfers::throttle_progress(t_.app(), t_.state_ptr(), id);
    auto t0 = std::chrono::steady_clock::now();
    report(1, 100);
    EXPECT_EQ(events_of(id), 1u) << "the first report goes out at once";
    std::this_thread::sleep_for(50ms);
    report(2, 100);
    bool within = std::chrono::steady_clock::now() - t0 < transfers::PROGRESS_EVERY;
    std::size_t after_two = events_of(id);
    std::this_thread::sleep_for(transfers::PROGRESS_EVERY + 10ms);
    report(3, 100);
    EXPECT_EQ(events_of(id), after_two + 1) << "a report after the interval goes out";
    EXPECT_EQ(progress_of(id).back().at("done"), 3);
    if (!within) continue;
    EXPECT_EQ(after_two, 1u) << "two reports 50 ms apart give one event";
    EXPECT_EQ(progress_of(id).front().at("done"), 1);
    return;
  }
  FAIL() << "no round kept two reports within the interval";
}

namespace {

// Every upload's partial file under `root`, at any depth.
std::vector<fs::path> partial_files_under(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".") && n.ends_with(".part")) out.push_back(e.path());
  }
  return out;
}

// What the data folder beside `vault` keeps of transfers.
std::size_t records_beside(const fs::path& vault) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(vault.parent_path() / "transfers", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The application started again on the same vault, unlocked: what a later run sees.
class RunAgain : public TabsApp {
 public:
  explicit RunAgain(const fs::path& vault) : TabsApp(vault) { unlock_vault(*this); }
  // Opens an SSH tab on a saved connection; its output goes to a channel this run keeps.
  std::uint32_t open_tab(const std::string& session) { return open_tab_of(*this, session, channels_); }

 private:
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels_;
};

// Once the person removed the old file kept aside, the next reach (`reach` opens a tab) forgets it
// without a word.
void forgotten_once_removed(TabsApp& app, const std::function<std::uint32_t()>& reach, const fs::path& aside,
                            const fs::path& vault) {
  fs::remove(aside);
  const std::uint32_t tab = reach();
  EXPECT_EQ(records_beside(vault), 0u);
  EXPECT_EQ(app.call("transfers_list").value().size(), 1u);
  app.close_tab(tab);
}

}  // namespace

// Not a test of its own: the application that the tests of a killed transfer run and kill.
TEST(KilledApplication, TransfersUntilKilled) {
  const char* vault = std::getenv("ZD_KILLED_VAULT");
  if (!vault) GTEST_SKIP() << "run only by the tests that kill it";
  auto env = [](const char* name) { return std::string(std::getenv(name)); };
  TabsApp t{fs::path(vault)};
  unlock_vault(t);
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  std::uint32_t tab = 0;
  if (env("ZD_KILLED_KIND") == "ftp") {
    auto opened = t.call("ftp_open", {{"sessionId", env("ZD_KILLED_SESSION")}});
    ASSERT_TRUE(opened) << opened.error();
    tab = opened->get<std::uint32_t>();
  } else {
    tab = open_tab_of(t, env("ZD_KILLED_SESSION"), channels);
  }
  const std::uint64_t after = std::stoull(env("ZD_KILLED_AFTER"));
  transfers::set_progress_hook([after](std::uint32_t, std::uint64_t done) {
    if (done < after) return;
    std::printf("%s\n", std::string(KILL_ME).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(120s);
    std::_Exit(1);
  });
  auto started = env("ZD_KILLED_LOCAL").empty()
                     ? t.call("sftp_download", {{"termId", tab}, {"remote", env("ZD_KILLED_REMOTE")}, {"isDir", false}})
                     : t.call("sftp_upload", {{"termId", tab},
                                              {"localPaths", {env("ZD_KILLED_LOCAL")}},
                                              {"remoteDir", env("ZD_KILLED_REMOTE")}});
  ASSERT_TRUE(started) << started.error();
  std::this_thread::sleep_for(120s);
  std::_Exit(1);
}

// A folder upload whose application was killed in the middle: the next run of the application,
// sent the same folder again, finishes it from what the first one left, and no partial file stays
// anywhere once it is done.
TEST_F(SftpTabsTest, AFolderUploadKilledMidwayIsFinishedWhenSentAgain) {
  const fs::path many = local_.path() / "many";
  fs::create_directories(many / "sub");
  std::uint64_t total = 0;
  for (int i = 0; i < 500; ++i) {
    std::string body = pattern(20'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    total += body.size();
    write_file(many / (i % 5 == 0 ? "sub" : ".") / ("f" + std::to_string(i)), body);
  }
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_TRUE(kill_mid_transfer({vault, session_id_, "ssh", many, rroot().string(), total / 2}));
  ASSERT_FALSE(partial_files_under(rroot()).empty()) << "the kill left no partial file";

  // The application starts again, on the same data folder.
  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session_id_);
  auto up = again.call("sftp_upload", {{"termId", tab}, {"localPaths", {many.string()}}, {"remoteDir", rroot().string()}});
  ASSERT_TRUE(up) << up.error();
  std::uint32_t id = up->at(0).get<std::uint32_t>();
  ASSERT_TRUE(eventually(
      [&] {
        auto list = again.call("transfers_list");
        return list && list->size() == 1 && (*list)[0].at("state") != "running" && (*list)[0].at("state") != "queued";
      },
      120s));
  auto list = again.call("transfers_list");
  EXPECT_EQ((*list)[0].at("state"), "done") << (*list)[0].dump();
  EXPECT_EQ((*list)[0].at("transfer_id"), id);
  for (const auto& e : fs::recursive_directory_iterator(many)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), many);
    EXPECT_EQ(read_file(rroot() / "many" / rel), read_file(e.path())) << rel;
  }
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  again.close_tab(tab);
}

namespace {

// Folder upload of 200 files (local/many) whose process is killed half way: at least `parts` of
// its partial files on the test server, and its record beside the vault.
void leave_killed_upload(const fs::path& local, const fs::path& vault, const std::string& session,
                         const fs::path& remote, std::size_t parts = 1) {
  const fs::path many = local / "many";
  fs::create_directories(many);
  std::uint64_t total = 0;
  for (int i = 0; i < 200; ++i) {
    std::string body = pattern(40'000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
    total += body.size();
    write_file(many / ("f" + std::to_string(i)), body);
  }
  ASSERT_TRUE(kill_mid_transfer({vault, session, "ssh", many, remote.string(), total / 2}));
  ASSERT_GE(partial_files_under(remote).size(), parts) << "the kill left too few partial files";
  ASSERT_EQ(records_beside(vault), 1u);
}

}  // namespace

// A folder upload whose application was killed in the middle, not sent again: the next run removes
// the partial files it left as soon as a tab reaches that server, through another saved
// connection to it as well, and says which it removed; Resume then finishes the upload.
TEST_F(SftpTabsTest, AKilledUploadsPartialFilesGoWhenItsServerIsReachedAgain) {
  const fs::path many = local_.path() / "many";
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(leave_killed_upload(local_.path(), vault, session_id_, rroot(), 2));
  auto left = partial_files_under(rroot());
  std::ranges::sort(left);  // as named: by the file each was for
  // One name now holds a link to a file of someone else's: the link and its target stay.
  const fs::path linked = left.back(), victim = rroot() / "someone elses";
  write_file(victim, "not the upload's");
  fs::remove(linked);
  fs::create_symlink(victim, linked);
  left.pop_back();

  RunAgain again{vault};
  // Another saved connection to the same server and user.
  auto saved = again.call("session_save", {{"session", session_named("the same server")}});
  ASSERT_TRUE(saved) << saved.error();
  std::uint32_t tab = again.open_tab(saved->get<std::string>());
  // Gone before the tab was handed out.
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{linked});
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(victim), "not the upload's");
  EXPECT_EQ(records_beside(vault), 0u);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  const Json job = list[0];
  EXPECT_EQ(job.at("state"), "error");
  EXPECT_EQ(job.at("term_id"), tab);
  EXPECT_EQ(job.at("name"), "many");
  std::string told = job.at("error");
  EXPECT_TRUE(told.starts_with("The application ended before this upload finished. The partial files it had left on "
                               "the server were removed: "))
      << told;
  EXPECT_TRUE(told.ends_with(" Press Resume to send it again.")) << told;
  for (std::size_t i = 0; i < std::min<std::size_t>(left.size(), 10); ++i)
    EXPECT_NE(told.find(left[i].string()), std::string::npos) << left[i] << " not named in: " << told;
  EXPECT_NE(told.find(" These names now hold something other than a file, which was left as it is: " + linked.string() + "."),
            std::string::npos)
      << told;
  fs::remove(linked);

  ASSERT_EQ(again.call("transfer_resume", {{"transferId", job.at("transfer_id")}}).value(), nullptr);
  ASSERT_TRUE(eventually(
      [&] {
        auto now = again.call("transfers_list");
        return now && now->size() == 1 && (*now)[0].at("state") != "running" && (*now)[0].at("state") != "queued";
      },
      120s));
  EXPECT_EQ(again.call("transfers_list").value()[0].at("state"), "done");
  for (const auto& e : fs::directory_iterator(many))
    EXPECT_EQ(read_file(rroot() / "many" / e.path().filename()), read_file(e.path())) << e.path();
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  again.close_tab(tab);
}

// A download whose application was killed: the next start removes the partial file it left, and
// only while its name still holds that file; a file saved there since stays.
TEST_F(SftpTabsTest, AKilledDownloadsPartialFileGoesAtTheNextStartWhileItIsTheOneItMade) {
  write_file(rroot() / "k.bin", pattern(24u << 20, 'K'));
  const fs::path vault = vault_dir_.path() / "vault.json", part = downloads() / "k.bin.part";
  for (bool saved_since : {false, true}) {
    SCOPED_TRACE(saved_since ? "a file saved at its name since" : "left as it was");
    ASSERT_TRUE(kill_mid_transfer({vault, session_id_, "ssh", {}, r("k.bin"), 4u << 20}));
    ASSERT_GE(fs::file_size(part), 4u << 20) << "the kill left no partial file";
    if (saved_since) {
      fs::remove(part);
      write_file(part, "the person's own");
    }
    { TabsApp again{vault}; }
    EXPECT_EQ(fs::exists(part), saved_since);
    if (saved_since) {
      EXPECT_EQ(read_file(part), "the person's own");
    }
    EXPECT_FALSE(fs::exists(downloads() / "k.bin"));
    EXPECT_EQ(records_beside(vault), 0u);
    fs::remove(part);
  }
}

// A paused download's partial file name may hold a file of the person's by the time the job goes
// on: cancelling it leaves that file, and resuming starts the download over beside it.
TEST_F(SftpTabsTest, APartialFileReplacedDuringAPauseIsLeftToThePerson) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'R');
  write_file(rroot() / "r.bin", big);
  const fs::path part = downloads() / "r.bin.part";
  struct Case {
    std::string command, state;
    std::set<std::string> left;
  } cases[] = {{"sftp_cancel", "cancelled", {"r.bin.part"}}, {"transfer_resume", "done", {"r.bin", "r.bin.part"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Hooks hooks(t_.state());
    hooks.at(r("r.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
    auto id = t_.call("sftp_download", {{"termId", tab}, {"remote", r("r.bin")}, {"isDir", false}})->get<std::uint32_t>();
    wait_state(id, "paused");
    ASSERT_TRUE(fs::exists(part));
    // Shorter than what had arrived, as a partial file the job could continue.
    fs::remove(part);
    write_file(part, "mine");
    ASSERT_EQ(t_.call(c.command, {{"transferId", id}}).value(), nullptr);
    EXPECT_EQ(wait_state(id, c.state).at("error"), nullptr);
    EXPECT_EQ(read_file(part), "mine");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(downloads())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, c.left);
    if (c.state == "done") {
      EXPECT_EQ(read_file(downloads() / "r.bin"), big);
    }
    fs::remove_all(downloads());
  }
}

// At quit no job can be resumed any more: the partial files of a failed upload and of a paused
// download go, and nothing of them is kept for a later run.
TEST_F(SftpTabsTest, QuittingRemovesThePartialFilesOfJobsNotDone) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'Q');
  write_file(local_.path() / "up.bin", big);
  write_file(rroot() / "down.bin", big);
  Hooks hooks(t_.state());
  auto pause = [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); };
  hooks.at(r("up.bin"), pause);
  hooks.at(r("down.bin"), pause);
  auto up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "up.bin").string()}},
                                    {"remoteDir", rroot().string()}})
                ->at(0).get<std::uint32_t>();
  wait_state(up, "paused");
  // Its source gone, the upload fails on resume and keeps what it wrote.
  fs::remove(local_.path() / "up.bin");
  t_.call("transfer_resume", {{"transferId", up}});
  wait_state(up, "error");
  ASSERT_EQ(partial_files(rroot(), "up.bin").size(), 1u);
  auto down = t_.call("sftp_download", {{"termId", tab}, {"remote", r("down.bin")}, {"isDir", false}})->get<std::uint32_t>();
  wait_state(down, "paused");
  ASSERT_TRUE(fs::exists(downloads() / "down.bin.part"));

  transfers::quit(t_.state_ptr(), 30s);
  EXPECT_EQ(partial_files(rroot(), "up.bin"), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(downloads() / "down.bin.part"));
  EXPECT_FALSE(fs::exists(rroot() / "up.bin"));
  EXPECT_EQ(records_beside(vault_dir_.path() / "vault.json"), 0u);
}

// A paused upload cancelled after its tab closed cannot have its partial file removed then: it goes
// the next time the server is reached, in the same run through another saved connection to it, or
// after the application quit and started again, and the person is told; nothing comes back to be
// resumed. A paused download cancelled so loses its partial file at once.
TEST_F(SftpTabsTest, CancellingAPausedJobOfAClosedTabLeavesNothingBehind) {
  const std::string big = pattern(24u << 20, 'C');
  write_file(local_.path() / "up.bin", big);
  write_file(rroot() / "down.bin", big);
  const fs::path vault = vault_dir_.path() / "vault.json";
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    std::uint32_t tab = open_tab();
    std::uint32_t up = 0, down = 0;
    {
      Hooks hooks(t_.state());
      auto pause = [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); };
      hooks.at(r("up.bin"), pause);
      hooks.at(r("down.bin"), pause);
      up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "up.bin").string()}},
                                   {"remoteDir", rroot().string()}})
               ->at(0).get<std::uint32_t>();
      wait_state(up, "paused");
      down = t_.call("sftp_download", {{"termId", tab}, {"remote", r("down.bin")}, {"isDir", false}})->get<std::uint32_t>();
      wait_state(down, "paused");
    }
    const auto parts = partial_files(rroot(), "up.bin");
    ASSERT_EQ(parts.size(), 1u);
    ASSERT_TRUE(fs::exists(downloads() / "down.bin.part"));
    t_.close_tab(tab);
    for (std::uint32_t id : {up, down}) {
      ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
      wait_state(id, "cancelled");
    }
    EXPECT_FALSE(fs::exists(downloads() / "down.bin.part"));
    EXPECT_EQ(partial_files(rroot(), "up.bin"), parts) << "removed with no connection";
    EXPECT_EQ(records_beside(vault), 1u);
    EXPECT_EQ(progress_of(up).back().at("error"),
              "Its partial file could not be removed now; it is removed the next time this server is reached.");

    std::optional<TabsApp> again;
    TabsApp* app = &t_;
    if (restart) {
      transfers::quit(t_.state_ptr(), 30s);
      t_.quit();
      again.emplace(vault);
      app = &*again;
      unlock_vault(*app);
      tab = open_tab_of(*app, session_id_, channels_);
    } else {
      auto saved = t_.call("session_save", {{"session", session_named("the same server")}});
      ASSERT_TRUE(saved) << saved.error();
      tab = open_tab_of(t_, saved->get<std::string>(), channels_);
    }
    EXPECT_EQ(partial_files(rroot(), "up.bin"), std::vector<fs::path>{});
    EXPECT_EQ(records_beside(vault), 0u);
    std::vector<Json> told;
    const Json list = app->call("transfers_list").value();
    for (const Json& job : list) {
      EXPECT_EQ(job.at("state"), "cancelled") << job.dump();
      // The cancelled row of this run said so above.
      if (!job.at("error").is_null() && !(!restart && job.at("transfer_id") == up)) told.push_back(job);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].at("term_id"), tab);
    EXPECT_EQ(told[0].at("error"), "This upload was cancelled while its server could not be reached. The partial files "
                                   "it had left on the server were removed now: " + parts[0].string() + ".");
    app->close_tab(tab);
    // Said once: the next reach finds nothing.
    tab = open_tab_of(*app, session_id_, channels_);
    EXPECT_EQ(app->call("transfers_list").value().size(), restart ? 1u : 3u);
    app->close_tab(tab);
    if (restart) {
      again.reset();
    } else {
      t_.call("transfers_clear");
    }
  }
  EXPECT_FALSE(fs::exists(rroot() / "up.bin"));
  EXPECT_FALSE(fs::exists(downloads() / "down.bin"));
}

// An upload the application gave up as it quit, whose partial file could not go then (its tab was
// closed), is said at the next start as given up by the quit, not as cancelled by the person.
TEST_F(SftpTabsTest, AnUploadGivenUpAtQuitIsSaidSoAtTheNextStart) {
  write_file(local_.path() / "up.bin", pattern(24u << 20, 'U'));
  const fs::path vault = vault_dir_.path() / "vault.json";
  std::uint32_t tab = open_tab();
  upload_paused(tab, "up.bin");
  const auto parts = partial_files(rroot(), "up.bin");
  ASSERT_EQ(parts.size(), 1u);
  t_.close_tab(tab);
  transfers::quit(t_.state_ptr(), 30s);
  t_.quit();
  EXPECT_EQ(partial_files(rroot(), "up.bin"), parts);
  TabsApp again{vault};
  unlock_vault(again);
  tab = open_tab_of(again, session_id_, channels_);
  EXPECT_TRUE(eventually([&] { return again.call("transfers_list")->size() == 1; }));
  const Json job = again.call("transfers_list")->at(0);
  EXPECT_EQ(job.at("state"), "cancelled");
  EXPECT_EQ(job.at("error"), "The application quit before this upload finished. The partial files it had left on "
                             "the server were removed now: " + parts[0].string() + ".");
  EXPECT_EQ(partial_files(rroot(), "up.bin"), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  again.close_tab(tab);
}

// Something else put at an upload's partial name while the job runs or waits: giving the job up
// (Cancel while running, Quit while paused), sending it again, or its source changing while sent
// leaves it as it is.
TEST_F(SftpTabsTest, SomethingPutAtAnUploadsPartialNameStays) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'X');
  const fs::path victim = rroot() / "victim";
  write_file(victim, "someone's");
  struct Case {
    std::string name, kind, when;  // kind: link, folder; when: cancel, quit, resume
  } cases[] = {{"c1.bin", "link", "cancel"}, {"c2.bin", "folder", "cancel"}, {"r1.bin", "link", "resume"},
               {"r2.bin", "folder", "resume"}, {"s1.bin", "link", "changed"}, {"q1.bin", "link", "quit"}};
  auto replace = [&](const fs::path& p, const std::string& kind) {
    fs::remove(p);
    if (kind == "link") fs::create_symlink(victim, p);
    else { fs::create_directory(p); write_file(p / "inside", "x"); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.kind + " " + c.when);
    write_file(local_.path() / c.name, big);
    Hooks hooks(t_.state());
    std::vector<fs::path> parts;
    if (c.when == "cancel") {
      hooks.at(r(c.name), [&](std::uint32_t id) {
        parts = partial_files(rroot(), c.name);
        if (parts.size() == 1) replace(parts[0], c.kind);
        t_.call("sftp_cancel", {{"transferId", id}});
      });
    } else if (c.when == "changed") {
      hooks.at(r(c.name), [&](std::uint32_t) {
        parts = partial_files(rroot(), c.name);
        if (parts.size() == 1) replace(parts[0], c.kind);
        fs::last_write_time(local_.path() / c.name, fs::last_write_time(local_.path() / c.name) + 10s);
      });
    } else {
      hooks.at(r(c.name), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
    }
    auto id = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / c.name).string()}},
                                      {"remoteDir", rroot().string()}})
                  ->at(0).get<std::uint32_t>();
    if (c.when == "cancel") {
      wait_state(id, "cancelled");
    } else if (c.when == "changed") {
      EXPECT_NE(wait_state(id, "error").at("error").get<std::string>().find("changed while it was being sent"), std::string::npos);
    } else {
      wait_state(id, "paused");
      parts = partial_files(rroot(), c.name);
      ASSERT_EQ(parts.size(), 1u);
      replace(parts[0], c.kind);
      if (c.when == "quit") {
        transfers::quit(t_.state_ptr(), 30s);
      } else {
        t_.call("transfer_resume", {{"transferId", id}});
        wait_state(id, "done");
        EXPECT_EQ(read_file(rroot() / c.name), big);
      }
    }
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(read_file(victim), "someone's");
    if (c.kind == "link") {
      EXPECT_TRUE(fs::is_symlink(parts[0])) << parts[0] << " was removed";
    } else {
      EXPECT_TRUE(fs::is_directory(parts[0])) << parts[0] << " was removed";
      EXPECT_TRUE(fs::exists(parts[0] / "inside"));
    }
    std::error_code ec;
    fs::remove_all(parts[0], ec);
    if (c.when == "quit") break;  // nothing runs after quit
  }
}


namespace {

// The first line of each record in the data folder beside `vault`.
std::vector<std::string> record_headers(const fs::path& vault) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(vault.parent_path() / "transfers", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".log") {
      std::string text = read_file(it->path());
      out.push_back(text.substr(0, text.find('\n')));
    }
  return out;
}

bool one_given_up(const fs::path& vault) {
  auto headers = record_headers(vault);
  return headers.size() == 1 && headers[0].find("\"given_up\":true") != std::string::npos;
}

}  // namespace

// A given-up upload's record says so before its partial file is removed: a process that ends while
// the server is slow to answer the removal (after a cancel, or at quit) leaves nothing to resume.
TEST_F(SftpTabsTest, AGivenUpUploadIsMarkedSoBeforeItsPartialFileIsRemoved) {
  write_file(local_.path() / "up.bin", pattern(24u << 20, 'C'));
  const fs::path vault = vault_dir_.path() / "vault.json";
  for (bool at_quit : {false, true}) {
    SCOPED_TRACE(at_quit ? "at quit" : "cancelled");
    std::uint32_t tab = open_tab();
    const std::uint32_t up = upload_paused(tab, "up.bin");
    ASSERT_EQ(partial_files(rroot(), "up.bin").size(), 1u);
    ASSERT_FALSE(one_given_up(vault));
    sshd_.freeze();
    if (at_quit) {
      // The removal outlasts the quit's wait.
      transfers::quit(t_.state_ptr(), 500ms);
      EXPECT_TRUE(one_given_up(vault));
      sshd_.thaw();
    } else {
      auto cancel = t_.app().invoke("sftp_cancel", {{"transferId", up}});
      EXPECT_TRUE(eventually([&] { return one_given_up(vault); }));
      sshd_.thaw();
      ASSERT_EQ(cancel.wait_for(60s), std::future_status::ready);
      ASSERT_EQ(cancel.get().value(), nullptr);
    }
    // Once the server answers, the partial file goes, and the record with it.
    EXPECT_TRUE(eventually([&] { return partial_files(rroot(), "up.bin").empty() && records_beside(vault) == 0; }));
    t_.close_tab(tab);
  }
}

// A cancel that can neither remove the partial file now (its tab closed) nor leave a record of it
// marked cancelled says so with the job, and where the file lies.
TEST_F(SftpTabsTest, ACancelThatCannotBeRecordedSaysSo) {
  write_file(local_.path() / "up.bin", pattern(24u << 20, 'C'));
  struct Case {
    const char* name;
    bool link;  // the records folder is a link: nothing is kept
    std::string said;
  };
  for (const Case& c : {Case{"the mark cannot be written", false,
                             "Its partial files could not be removed now, and the record saying that it was "
                             "cancelled could not be written ("},
                        Case{"no record is kept", true, "Its partial files stay on the server, in "}}) {
    SCOPED_TRACE(c.name);
    TempDir data, elsewhere;
    fs::copy_file(vault_dir_.path() / "vault.json", data.path() / "vault.json");
    const fs::path records = data.path() / "transfers";
    if (c.link) fs::create_directory_symlink(elsewhere.path(), records);
    RunAgain app{data.path() / "vault.json"};
    std::uint32_t tab = app.open_tab(session_id_);
    std::uint32_t up = 0;
    {
      Hooks hooks(app.state());
      hooks.at(r("up.bin"), [&](std::uint32_t id) { app.call("transfer_pause", {{"transferId", id}}); });
      up = app.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "up.bin").string()}},
                                    {"remoteDir", rroot().string()}})
               ->at(0).get<std::uint32_t>();
      ASSERT_TRUE(eventually([&] { return app.call("transfers_list")->at(0).at("state") == "paused"; }, 60s));
    }
    const auto parts = partial_files(rroot(), "up.bin");
    ASSERT_EQ(parts.size(), 1u);
    // A folder where the record is rewritten, as a full disk would refuse it too.
    if (!c.link)
      for (const auto& e : fs::directory_iterator(records))
        fs::create_directory(records / (e.path().filename().string().substr(0, 16) + ".new"));
    app.close_tab(tab);
    ASSERT_EQ(app.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    const Json job = app.call("transfers_list")->at(0);
    EXPECT_EQ(job.at("state"), "cancelled");
    ASSERT_TRUE(job.at("error").is_string()) << job.dump();
    const std::string text = job.at("error").get<std::string>();
    EXPECT_TRUE(text.starts_with(c.said)) << text;
    EXPECT_NE(text.find(c.link ? "in " + parts[0].parent_path().string() + ": no record of them could be kept ("
                               : "), so after a restart it may come back as an upload to resume. Its partial files "
                                 "are in " + parts[0].parent_path().string() + "."),
              std::string::npos)
        << text;
    fs::remove(parts[0]);
  }
}

// A Resume that meets a frozen server learns nothing of the partial file the pause left: the job
// keeps it on record and says so, and once the server answers again the next Resume goes on from
// it. Nothing is left beside the finished file.
TEST_F(SftpTabsTest, AResumeOnAFrozenServerKeepsThePartialFileOnRecord) {
  std::uint32_t tab = open_tab();
  const std::string big = pattern(24u << 20, 'F');
  write_file(local_.path() / "up.bin", big);
  const std::uint32_t up = upload_paused(tab, "up.bin");
  const auto parts = partial_files(rroot(), "up.bin");
  ASSERT_EQ(parts.size(), 1u);
  const std::size_t before = progress_of(up).size();
  sshd_.freeze();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  const Json failed = error_after(up, before);
  ASSERT_FALSE(failed.is_null()) << "no failure";
  sshd_.thaw();
  EXPECT_EQ(failed.at("error"),
            "The server stopped answering during this transfer (the server did not answer for 10 seconds). Press "
            "Resume once it answers again; the transfer goes on from where it stopped.");
  EXPECT_EQ(partial_files(rroot(), "up.bin"), parts);
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  wait_state(up, "done");
  EXPECT_EQ(read_file(rroot() / "up.bin"), big);
  EXPECT_TRUE(partial_files(rroot(), "up.bin").empty());
}

// A link that drops mid-upload leaves its tab open with a dead session: Resume says to reconnect
// rather than failing on that session again, and once another tab of the connection is open it
// goes on there from the partial file, which is then the only one the upload ever made.
TEST_F(SftpTabsTest, AfterADroppedLinkResumeGoesOnOverALiveTabOrSaysToReconnect) {
  const std::string big = pattern(24u << 20, 'D');
  write_file(local_.path() / "up.bin", big);
  std::uint32_t dead = open_tab();
  std::uint32_t up = 0;
  {
    Hooks hooks(t_.state());
    hooks.at(r("up.bin"), [&](std::uint32_t) { sshd_.kill_sessions(); });
    up = t_.call("sftp_upload", {{"termId", dead}, {"localPaths", {(local_.path() / "up.bin").string()}},
                                 {"remoteDir", rroot().string()}})
             ->at(0).get<std::uint32_t>();
    Json failed = wait_state(up, "error");
    const std::string text = failed.at("error").get<std::string>();
    EXPECT_TRUE(text.starts_with("The connection to the server dropped during this transfer (")) << text;
    EXPECT_TRUE(text.ends_with("). Press Reconnect on its tab (or open the connection again), then press Resume."))
        << text;
  }
  ASSERT_TRUE(t_.term_exit(dead));
  ASSERT_TRUE(eventually([&] {
    return t_.state().terms.with([&](auto& m) {
      auto it = m.find(dead);
      return it != m.end() && std::get<SshTerm>(it->second).connection->target_ended();
    });
  }));
  // The dead tab is still open: Resume says what to do, each time.
  for (int i = 0; i < 2; ++i) {
    const std::size_t before = progress_of(up).size();
    ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
    ASSERT_TRUE(eventually([&] {
      auto views = progress_of(up);
      return views.size() > before + 1 && views.back().at("state") == "error";
    }));
    EXPECT_EQ(progress_of(up).back().at("error"), transfers::TAB_DROPPED);
  }
  // The browser of the dead tab says so too, instead of failing on the dead session.
  auto listed = t_.call("sftp_list", {{"termId", dead}, {"path", rroot().string()}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), commands::TAB_DROPPED);
  std::uint32_t live = open_tab();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  Json done = wait_state(up, "done");
  EXPECT_EQ(done.at("term_id"), live);
  EXPECT_EQ(read_file(rroot() / "up.bin"), big);
  EXPECT_TRUE(partial_files(rroot(), "up.bin").empty());
  t_.close_tab(dead);
}

namespace {

// An OpenSSH server whose SFTP requests of one kind wait, unanswered, while `hold` names that kind
// (sftp_hold.py), and are carried out once it is gone: a server that freezes on one request.
// `server` is OpenSSH's sftp-server with the options given.
struct HoldingServer {
  explicit HoldingServer(const sshfx::KeyPair& key, const std::string& server = "/usr/lib/openssh/sftp-server")
      : sshd(options(hold, server)) {
    sshd.authorize(key);
  }
  static sshfx::Sshd::Options options(const fs::path& hold, const std::string& server) {
    sshfx::Sshd::Options o;
    o.sftp_subsystem =
        "/usr/bin/python3 " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_hold.py " + hold.string() + " " + server;
    return o;
  }
  // Holds the first request of `kind` and every one after it until released.
  void hold_from(const std::string& kind) const { write_file(hold, kind); }
  void release() const { fs::remove(hold); }
  // Once released, holds the first request of `kind` sent after that, and every one after it.
  void then_hold(const std::string& kind) const { write_file(hold.string() + ".next", kind); }
  // True once a request is held.
  bool holding() const { return fs::exists(hold.string() + ".held"); }
  // The server dies instead of thawing: its sessions end, and so do the proxies that outlived theirs,
  // so that nothing held is carried out after a release.
  void kill_sessions() {
    sshd.kill_sessions();
    const std::vector<pid_t> pids = proxies();
    for (pid_t p : pids) ::kill(p, SIGKILL);
    ASSERT_TRUE(eventually([&] { return ended(pids); }));
  }
  // The proxies of every session so far, with their servers.
  std::vector<pid_t> proxies() const {
    std::vector<pid_t> pids;
    std::ifstream in(hold.string() + ".pids");
    for (pid_t p = 0; in >> p;) pids.push_back(p);
    return pids;
  }
  // Whether all of `pids` have ended: a proxy whose client went away ends once what it held is done.
  static bool ended(const std::vector<pid_t>& pids) {
    const auto gone = [](pid_t p) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    return std::all_of(pids.begin(), pids.end(), gone);
  }
  TempDir control;
  const fs::path hold = control.path() / "hold";
  sshfx::Sshd sshd;
};

// Puts `old` at `target`, has `held` hold from its first request of `kind`, and uploads `local` into
// the target's folder over it; answers the job.
std::uint32_t upload_over_held(TabsApp& t, const HoldingServer& held, std::uint32_t tab, const fs::path& local,
                               const fs::path& target, const std::string& old, const std::string& kind) {
  write_file(target, old);
  held.hold_from(kind);
  return t.call("sftp_upload", {{"termId", tab}, {"localPaths", {local.string()}},
                                {"remoteDir", target.parent_path().string()}})
      ->at(0)
      .get<std::uint32_t>();
}

// Whether a quit has marked a job's record in the data folder `data` given up.
bool quit_marked(const fs::path& data) {
  std::error_code ec;
  for (fs::directory_iterator it(data / "transfers", ec), end; !ec && it != end; it.increment(ec))
    if (read_file(it->path()).find("\"quit\":true") != std::string::npos) return true;
  return false;
}

// The next start on the data folder `data` a quit left, the process having ended right after the
// quit and its frozen server thawed since: the rows it shows once a tab of `session` reached the
// server again, which has cleared what the records name by then. Each says the quit gave its
// upload up; none offers Resume.
Json rows_after_quit(const fs::path& data, const std::string& session) {
  RunAgain next{data / "vault.json"};
  const std::uint32_t tab = next.open_tab(session);
  const Json rows = next.call("transfers_list").value();
  for (const Json& row : rows) {
    EXPECT_EQ(row.at("state"), "cancelled") << row.dump();
    EXPECT_TRUE(row.at("error").is_string() &&
                row.at("error").get<std::string>().starts_with("The application quit before this upload finished."))
        << row.dump();
  }
  next.close_tab(tab);
  return rows;
}

// What an upload to `name` leaves hidden beside it: its partial files, and an old file moved aside.
std::vector<fs::path> hidden_beside(const fs::path& folder, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("." + name + ".")) out.push_back(e.path());
  return out;
}

// `path` takes no change, not even from its owner, while this lives; `made` is false where this machine
// cannot do that (no chattr, or a file system without the attribute).
struct Immutable {
  explicit Immutable(fs::path p) : path(std::move(p)), made(chattr("+i")) {}
  ~Immutable() { lift(); }
  // Takes changes again from here on.
  void lift() {
    if (made) made = !chattr("-i");
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool chattr(const char* change) const {
    return std::system(("chattr " + std::string(change) + " '" + path.string() + "' 2>/dev/null").c_str()) == 0;
  }
  const fs::path path;
  bool made;
};

// `rec` saved as a connection to `held`; answers its id, or nothing where the save failed.
std::string saved_to(TabsApp& t, const HoldingServer& held, Json rec) {
  rec["port"] = held.sshd.port();
  auto saved = t.call("session_save", {{"session", rec}});
  if (!saved) {
    ADD_FAILURE() << saved.error();
    return {};
  }
  return saved->get<std::string>();
}

// Kills the application once `held` holds the put-in-place of its upload of `local` into `folder`,
// then the server's sessions, so that nothing held is carried out; answers the old file the upload
// moved aside, or nothing where it never got that far.
fs::path aside_after_a_kill_while_placing(HoldingServer& held, const fs::path& vault, const std::string& session,
                                          const fs::path& local, const fs::path& folder) {
  held.hold_from("placing");
  if (!kill_when({vault, session, "ssh", local, folder.string()}, [&] { return held.holding(); })) return {};
  held.kill_sessions();
  held.release();
  for (const fs::path& h : hidden_beside(folder, local.filename().string()))
    if (h.string().ends_with(".old")) return h;
  return {};
}

}  // namespace

// A request about a partial file that the server never answers tells nothing of it: a look at the
// one a pause left, or an exclusive create of a new one, which a frozen server may still carry out
// once it thaws. The name stays on record, the row says what to do, and the next attempt goes on
// from what it finds or removes it. Nothing is left beside the finished file.
TEST_F(SftpTabsTest, AnUnansweredRequestAboutAPartialFileKeepsItOnRecord) {
  HoldingServer held(key_);
  const fs::path& hold = held.hold;
  const std::uint32_t tab = open_tab_to(held.sshd, "holds a request").second;
  const std::string body = pattern(24u << 20, 'H');
  write_file(local_.path() / "held.bin", body);
  for (const std::string kind : {"create", "look"}) {
    SCOPED_TRACE(kind);
    std::uint32_t up = 0;
    if (kind == "look") {
      Hooks hooks(t_.state());
      hooks.at(r("held.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
      up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "held.bin").string()}},
                                   {"remoteDir", rroot().string()}})
               ->at(0).get<std::uint32_t>();
      wait_state(up, "paused");
      ASSERT_EQ(partial_files(rroot(), "held.bin").size(), 1u);
    }
    const auto before = partial_files(rroot(), "held.bin");
    write_file(hold, kind);
    std::size_t seen = 0;
    if (kind == "create") {
      up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "held.bin").string()}},
                                   {"remoteDir", rroot().string()}})
               ->at(0).get<std::uint32_t>();
    } else {
      seen = progress_of(up).size();
      ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
    }
    const Json failed = error_after(up, seen);
    ASSERT_FALSE(failed.is_null()) << "no failure";
    if (kind == "create")
      EXPECT_EQ(failed.at("error"),
                "The server stopped answering during this transfer (the server did not answer for 10 seconds). "
                "Press Resume once it answers again; the transfer goes on from where it stopped.");
    else
      EXPECT_EQ(failed.at("error"), "The partial file of the last attempt, " + before[0].string() +
                                        ", could not be looked at (the server did not answer for 10 seconds), so it "
                                        "is kept: press Resume once the server answers to go on from it, or Cancel "
                                        "to remove it.");
    // Thawed: what was held is carried out now (a create makes its file).
    fs::remove(hold);
    if (kind == "create") {
      ASSERT_TRUE(eventually([&] { return partial_files(rroot(), "held.bin").size() == 1; }));
    }
    ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
    wait_state(up, "done");
    EXPECT_EQ(read_file(rroot() / "held.bin"), body);
    EXPECT_TRUE(partial_files(rroot(), "held.bin").empty());
    fs::remove(rroot() / "held.bin");
  }
  t_.close_tab(tab);
}

// A finished upload whose putting in place the server does not answer: nothing more goes out
// behind that step, as the server may still carry it out, once it thaws, or never, as its session
// dies. The row says to look at the file. Where the server refuses posix-rename, the old file is
// moved aside first, on record before the move: the file put in place is never moved aside after
// it, and the next Resume, or a Cancel, puts the old file back or removes it once the new one is in
// place. Nothing hidden is left beside the file in the end; a move aside whose session died unanswered
// keeps its hidden name on record, as no later session can tell it will never be carried out.
TEST_F(SftpTabsTest, AnUnansweredPutInPlaceSendsNothingMoreAndLeavesTheFileFindable) {
  const std::string body = pattern(4u << 20, 'P'), old = "the file the upload replaces";
  write_file(local_.path() / "placed.bin", body);
  const fs::path target = rroot() / "placed.bin";
  const fs::path vault = vault_dir_.path() / "vault.json";
  auto record_names = [&](const std::string& name) {
    for (const auto& e : fs::directory_iterator(vault.parent_path() / "transfers"))
      if (read_file(e.path()).find(name) != std::string::npos) return true;
    return false;
  };
  struct Case {
    const char* name;
    bool posix_rename;  // offered and carried out; otherwise refused, and the old file moved aside
    bool thaws;         // the held step is carried out in the end; otherwise its session dies
    bool cancel;        // the person gives the upload up; otherwise Resume
    std::string at_target;  // after the server thaws or dies
    std::size_t hidden;
  };
  for (const Case& c : {Case{"replaced in one step, then the server thaws", true, true, false, body, 0},
                        Case{"replaced in one step, then the session dies", true, false, false, old, 1},
                        Case{"the old file moved aside, then the server thaws", false, true, false, "", 2},
                        Case{"the old file moved aside, the server thaws, Cancel", false, true, true, "", 2},
                        Case{"the old file moved aside, then the session dies", false, false, false, old, 1}}) {
    SCOPED_TRACE(c.name);
    HoldingServer held(key_, c.posix_rename ? "/usr/lib/openssh/sftp-server"
                                            : "/usr/lib/openssh/sftp-server -P posix-rename");
    auto [session, tab] = open_tab_to(held.sshd, "holds a rename");
    const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "placed.bin", target, old, "rename");
    const std::string said = wait_state(up, "error").at("error");
    if (c.posix_rename)
      EXPECT_EQ(said, "The server did not answer when the upload was being put in place as " + target.string() +
                          ", so it may have been put in place: look at that file before sending it again.");
    else
      EXPECT_TRUE(std::regex_match(said, std::regex(
                            "The server did not answer when the file at " + target.string() +
                            " was being moved aside to " + rroot().string() + "/\\.placed\\.bin\\.[0-9a-f]{12}\\.old to "
                            "make room for the upload, so it may be there now: press Resume once the server answers, "
                            "and it is put back before the upload goes on, or Cancel, and it is put back\\.")))
          << said;
    if (c.thaws) {
      held.release();
      // Answered after everything held before it: what the server was sent has been carried out.
      ASSERT_TRUE(t_.call("sftp_list", {{"termId", tab}, {"path", rroot().string()}}));
    } else {
      held.kill_sessions();
      held.release();
      ASSERT_TRUE(eventually([&] {
        return t_.state().terms.with([&](auto& m) {
          auto it = m.find(tab);
          return it != m.end() && std::get<SshTerm>(it->second).connection->target_ended();
        });
      }));
      t_.close_tab(tab);
      tab = open_tab_of(t_, session, channels_);
    }
    if (c.at_target.empty())
      EXPECT_FALSE(fs::exists(target));
    else
      EXPECT_EQ(read_file(target), c.at_target);
    const auto hidden = hidden_beside(rroot(), "placed.bin");
    EXPECT_EQ(hidden.size(), c.hidden);
    for (const fs::path& h : hidden)
      if (h.string().ends_with(".old")) {
        EXPECT_EQ(read_file(h), old);
        EXPECT_TRUE(record_names(h.filename().string())) << h << " moved aside without a record";
      }
    if (c.cancel) {
      ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
      const std::string told = wait_state(up, "cancelled").at("error");
      EXPECT_TRUE(std::regex_match(told, std::regex("The file that was at " + target.string() +
                                                    " had been moved aside to " + rroot().string() +
                                                    "/\\.placed\\.bin\\.[0-9a-f]{12}\\.old to make room for the "
                                                    "upload, and was put back\\.")))
          << told;
      EXPECT_EQ(read_file(target), old);
    } else {
      ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
      const Json row = wait_state(up, "done");
      EXPECT_EQ(read_file(target), body);
      // A move aside no one heard an answer to may still be carried out, for all a later session can
      // tell: its hidden name stays on record, and the row says so.
      if (!c.posix_rename && !c.thaws) {
        const std::string said = row.at("error").is_string() ? row.at("error").get<std::string>() : "";
        std::smatch named;
        ASSERT_TRUE(std::regex_search(said, named, std::regex("never answered the request moving the file at " +
                                                              target.string() + " aside to \\S*/(\\.placed\\.bin\\."
                                                              "[0-9a-f]{12}\\.old), and nothing is there so far")))
            << said;
        EXPECT_TRUE(record_names(named[1].str()));
      }
    }
    EXPECT_EQ(hidden_beside(rroot(), "placed.bin"), std::vector<fs::path>{});
    EXPECT_EQ(records_beside(vault), !c.posix_rename && !c.thaws ? 1u : 0u);
    t_.close_tab(tab);
    t_.call("transfers_clear");
  }
}

// A Cancel pressed while the finished file's put-in-place waits unanswered cannot take that step
// back: the server may carry it out once it thaws, so the row fails saying to look at the file, and
// its records stay. Once it has thawed, a Cancel finds the upload at the target, says so, and
// leaves nothing hidden beside it.
TEST_F(SftpTabsTest, ACancelCannotUndoAPutInPlaceTheServerWasSent) {
  const std::string body = pattern(4u << 20, 'P'), old = "the file the upload replaces";
  write_file(local_.path() / "placed.bin", body);
  const fs::path target = rroot() / "placed.bin";
  const fs::path vault = vault_dir_.path() / "vault.json";
  struct Case {
    const char* name;
    const char* server;
    const char* hold;
  };
  for (const Case& c : {Case{"replaced in one step", "/usr/lib/openssh/sftp-server", "rename"},
                        Case{"the old file moved aside first", "/usr/lib/openssh/sftp-server -P posix-rename",
                             "placing"}}) {
    SCOPED_TRACE(c.name);
    HoldingServer held(key_, c.server);
    auto [session, tab] = open_tab_to(held.sshd, "holds a put in place");
    const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "placed.bin", target, old, c.hold);
    // The whole file written, and its put-in-place sent: the Cancel comes while it is held.
    ASSERT_TRUE(eventually([&] { return held.holding(); }));
    ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    const std::string maybe = "The server did not answer when the upload was being put in place as " +
                              target.string() +
                              ", so it may have been put in place: look at that file before sending it again.";
    EXPECT_EQ(wait_state(up, "error").at("error"), maybe);
    EXPECT_EQ(records_beside(vault), 1u);
    held.release();
    ASSERT_TRUE(t_.call("sftp_list", {{"termId", tab}, {"path", rroot().string()}}));
    EXPECT_EQ(read_file(target), body);
    EXPECT_EQ(progress_of(up).back().at("error"), maybe);
    ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    Json told = wait_state(up, "cancelled");
    EXPECT_EQ(told.at("error"), "The server put the upload in place after all, so there was nothing left to "
                                "cancel: " + target.string() + " holds it now.");
    EXPECT_EQ(read_file(target), body);
    EXPECT_EQ(hidden_beside(rroot(), "placed.bin"), std::vector<fs::path>{});
    EXPECT_EQ(records_beside(vault), 0u);
    t_.close_tab(tab);
    t_.call("transfers_clear");
  }
}

// A Cancel pressed while the old file's move aside waits unanswered: the upload was not sent to
// its place, so it is cancelled, and once the server answers again on the same tab the old file
// is put back and the partial file goes. One row says so; a tab opened later finds nothing to do.
TEST_F(SftpTabsTest, ACancelDuringAnUnansweredMoveAsidePutsTheOldFileBackOnceTheServerAnswers) {
  const std::string body = pattern(4u << 20, 'Q'), old = "the file the upload replaces";
  write_file(local_.path() / "aside.bin", body);
  const fs::path target = rroot() / "aside.bin";
  const fs::path vault = vault_dir_.path() / "vault.json";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  auto [session, tab] = open_tab_to(held.sshd, "holds a move aside");
  const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "aside.bin", target, old, "rename");
  // The whole file written, and the old file's move aside sent: the Cancel comes while it is held.
  ASSERT_TRUE(eventually([&] { return held.holding(); }));
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
  // The old file is named as the person's own, never as a partial file.
  const std::string stays = wait_state(up, "cancelled").at("error");
  EXPECT_TRUE(std::regex_match(stays, std::regex("The file that was at " + target.string() + " before this upload, "
                                                 "which was being moved aside to " + rroot().string() +
                                                 "/\\.aside\\.bin\\.[0-9a-f]{12}\\.old to make room for it, could "
                                                 "not be put back now, as the server did not answer; it is put back "
                                                 "once the server answers again, or else the next time this server is "
                                                 "reached\\. Its partial file could not be removed now, as the server "
                                                 "did not answer; it is removed once the server answers again, or else "
                                                 "the next time this server is reached\\.")))
      << stays;
  // Nothing is settled while the server stays silent.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(records_beside(vault), 1u);
  held.release();
  EXPECT_TRUE(eventually([&] { return fs::exists(target) && hidden_beside(rroot(), "aside.bin").empty(); }, 30s));
  EXPECT_EQ(read_file(target), old);
  EXPECT_TRUE(eventually([&] { return records_beside(vault) == 0; }));
  EXPECT_TRUE(eventually([&] { return progress_of(up).back().at("error") != stays; }));
  const std::string told = progress_of(up).back().at("error");
  EXPECT_TRUE(std::regex_match(told, std::regex("The file that was at " + target.string() +
                                                " had been moved aside to " + rroot().string() +
                                                "/\\.aside\\.bin\\.[0-9a-f]{12}\\.old to make room for the "
                                                "upload, and was put back\\.")))
      << told;
  const std::uint32_t again = open_tab_to(held.sshd, "reached again").second;
  EXPECT_EQ(t_.call("transfers_list").value().size(), 1u);
  t_.close_tab(again);
  t_.close_tab(tab);
}

// A request the server was sent and never answered may still be carried out whenever it thaws,
// also after its session ended: another session that finds nothing at the name proves nothing of
// it. An old file's move aside, or the exclusive create of a partial file, held on one session,
// then a Cancel, a Resume or the next start on another while the first stays frozen: once the late
// request is carried out, the next reach finds the file at its name and nothing hidden beside it.
TEST_F(SftpTabsTest, ARequestCarriedOutAfterAnotherSessionLookedHidesNothing) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(4u << 20, 'M'), old = "the file the upload replaces";
  write_file(local_.path() / "late.bin", body);
  const fs::path target = rroot() / "late.bin";
  struct Case {
    const char* hold;   // what the first session holds
    const char* quiet;  // a kind of request no later session sends, so that only the first is frozen
    const char* then;   // on another session: "cancel", "resume", or "killed" (the next start reaches it)
    bool over_old;      // the upload replaces a file
    const std::string& at_target;
  };
  for (const Case& c : {Case{"rename", "create", "cancel", true, old}, Case{"rename", "create", "resume", true, body},
                        Case{"rename", "create", "killed", true, old},
                        Case{"create", "remove", "resume", false, body}}) {
    SCOPED_TRACE(std::string(c.hold) + " held, then " + c.then);
    const std::string then = c.then;
    HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
    const std::string session = saved_to(t_, held, session_named("freezes on one session"));
    ASSERT_FALSE(session.empty());
    if (c.over_old) write_file(target, old);
    held.hold_from(c.hold);
    std::uint32_t up = 0;
    std::optional<TabsApp> later;
    if (then == "killed") {
      ASSERT_TRUE(kill_when({vault, session, "ssh", local_.path() / "late.bin", rroot().string()},
                            [&] { return held.holding(); }));
      unlock_vault(later.emplace(vault));
    } else {
      const std::uint32_t first = open_tab_of(t_, session, channels_);
      up = t_.call("sftp_upload", {{"termId", first}, {"localPaths", {(local_.path() / "late.bin").string()}},
                                   {"remoteDir", rroot().string()}})
               ->at(0)
               .get<std::uint32_t>();
      wait_state(up, "error");
      t_.close_tab(first);
    }
    TabsApp& app = later ? *later : t_;
    held.hold_from(c.quiet);
    const std::vector<pid_t> frozen = held.proxies();
    std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
    std::uint32_t tab = open_tab_of(app, session, channels);
    // The row says which request may still come, and where it would leave its file.
    const std::string request = c.over_old ? "moving the file at " + target.string() + " aside to " : "creating the partial file ";
    const std::string hidden_name = "\\.late\\.bin\\.[0-9a-f]{12}\\." + std::string(c.over_old ? "old" : "part");
    auto says_pending = [&](const Json& row) {
      const std::string said = row.at("error").is_string() ? row.at("error").get<std::string>() : "";
      EXPECT_NE(said.find("The server never answered the request " + request + rroot().string() + "/."), std::string::npos)
          << said;
      EXPECT_TRUE(std::regex_search(said, std::regex(hidden_name + ", and nothing is there so far"))) << said;
    };
    if (then == "cancel") {
      ASSERT_EQ(app.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
      says_pending(wait_state(up, "cancelled"));
    } else if (then == "resume") {
      ASSERT_EQ(app.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
      says_pending(wait_state(up, "done"));
    }
    app.close_tab(tab);
    // The server thaws: what the first session was sent long ago is carried out now.
    held.release();
    ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
    tab = open_tab_of(app, session, channels);
    std::string hidden;
    for (const fs::path& h : hidden_beside(rroot(), "late.bin"))
      hidden += " " + h.string() + (read_file(h) == body ? " (the upload)" : read_file(h) == old ? " (the old file)" : "");
    EXPECT_TRUE(fs::exists(target)) << "nothing at " << target << "; hidden beside it:" << hidden
                                    << "; records: " << records_beside(vault);
    if (fs::exists(target)) {
      EXPECT_EQ(read_file(target), c.at_target);
    }
    EXPECT_EQ(hidden_beside(rroot(), "late.bin"), std::vector<fs::path>{});
    app.close_tab(tab);
    t_.call("transfers_clear");
    fs::remove(target);
    for (const fs::path& h : hidden_beside(rroot(), "late.bin")) fs::remove(h);
  }
}

// A quit while a running upload waits on a silent server gives the upload up like any other: the
// quit waits for it only so long, and the process then ends with the job still waiting. What the
// data folder holds at that moment is what the next start finds: the upload given up by a quit,
// said so, never one to Resume.
TEST_F(SftpTabsTest, ARunningUploadAQuitCouldNotWaitForIsSaidGivenUpAtTheNextStart) {
  const std::string body = pattern(3u << 20, 'Q'), old = "the file the upload replaces";
  write_file(local_.path() / "quit.bin", body);
  const fs::path target = rroot() / "quit.bin";
  HoldingServer held(key_);
  auto [session, tab] = open_tab_to(held.sshd, "silent at the quit");
  const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "quit.bin", target, old, "chmod");
  ASSERT_TRUE(eventually([&] { return held.holding(); }, 60s));
  ASSERT_EQ(partial_files(rroot(), "quit.bin").size(), 1u);
  const auto began = std::chrono::steady_clock::now();
  transfers::quit(t_.state_ptr(), 2s);
  ASSERT_LT(std::chrono::steady_clock::now() - began, 5s);
  ASSERT_EQ(t_.call("transfers_list")->at(0).at("transfer_id"), up);
  ASSERT_EQ(t_.call("transfers_list")->at(0).at("state"), "running");
  // The process ends here: its data folder as it is now.
  TempDir ended;
  fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
  RunAgain next{ended.path() / "vault.json"};
  const std::uint32_t later = next.open_tab(session);
  auto list = next.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("state"), "cancelled") << list[0].dump();
  EXPECT_TRUE(list[0].at("error").is_string() &&
              list[0].at("error").get<std::string>().starts_with("The application quit before this upload finished."))
      << list[0].dump();
  EXPECT_EQ(read_file(target), old);
  next.close_tab(later);
  held.release();
  EXPECT_TRUE(eventually([&] { return t_.call("transfers_list")->at(0).at("state") != "running"; }, 30s));
  EXPECT_EQ(read_file(target), old);
}

// A quit gives up a running folder upload at once: the put in place of a file of it that was
// already sent is answered after that, and no further file of the folder starts, so nothing is
// made that the given-up record would not name. Whatever the process left when it ended, the next
// start clears, and nothing stays hidden in the folder.
TEST_F(SftpTabsTest, AFolderUploadAQuitGaveUpStartsNoFurtherFile) {
  const fs::path tree = local_.path() / "tree";
  fs::create_directories(tree);
  // Sixteen files start at once: the one-byte file is put in place first, while the others are
  // still sent; the seventeenth would start after it.
  write_file(tree / "a", "1");
  for (int i = 1; i <= 15; ++i) write_file(tree / ("b" + std::to_string(100 + i)), pattern(2u << 20, 'F'));
  write_file(tree / "z", "the last file of the folder");
  HoldingServer held(key_);
  auto [session, tab] = open_tab_to(held.sshd, "silent past the quit");
  held.hold_from("rename");
  t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {tree.string()}}, {"remoteDir", rroot().string()}});
  ASSERT_TRUE(eventually([&] { return held.holding(); }, 60s));
  const std::vector<pid_t> frozen = held.proxies();
  auto quitting = std::async(std::launch::async, [&] { transfers::quit(t_.state_ptr(), 6s); });
  ASSERT_TRUE(eventually([&] { return quit_marked(vault_dir_.path()); }));
  // The put in place of "a" is answered now; a create sent after it is held, and stays undone.
  fs::remove(held.hold.string() + ".held");
  held.then_hold("create");
  held.release();
  quitting.get();
  // The process ends here: its data folder as it is now, and its connection gone.
  TempDir ended;
  fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
  EXPECT_TRUE(eventually([&] { return t_.state().transfers_alive.load() == 0; }, 30s)) << "the upload never ended";
  EXPECT_FALSE(held.holding()) << "a file of the folder was begun after the quit gave the upload up";
  std::string records;
  for (const auto& e : fs::directory_iterator(ended.path() / "transfers")) records += read_file(e.path());
  t_.close_tab(tab);
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  const Json rows = rows_after_quit(ended.path(), session);
  std::string hidden;
  for (const auto& e : fs::directory_iterator(rroot() / "tree"))
    if (e.path().filename().string().starts_with(".")) hidden += " " + e.path().filename().string();
  EXPECT_EQ(hidden, "") << "rows: " << rows.dump() << "\nrecords at the end: " << records;
}

// A quit gives up a running upload however far it got: one still waiting for its first answer, with
// no partial file yet, as well. It makes none after that, and the next start offers nothing to
// Resume.
TEST_F(SftpTabsTest, AnUploadThatHadNoPartialFileYetAtAQuitMakesNoneAfterIt) {
  // Named so that the server holds its first look at the target (a name ending in ".part").
  write_file(local_.path() / "notes.part", pattern(1u << 20, 'N'));
  HoldingServer held(key_);
  auto [session, tab] = open_tab_to(held.sshd, "silent before the first answer");
  held.hold_from("look");
  t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "notes.part").string()}},
                          {"remoteDir", rroot().string()}});
  ASSERT_TRUE(eventually([&] { return held.holding(); }, 30s));
  const std::vector<pid_t> frozen = held.proxies();
  auto quitting = std::async(std::launch::async, [&] { transfers::quit(t_.state_ptr(), 6s); });
  ASSERT_TRUE(eventually([&] { return quit_marked(vault_dir_.path()); })) << "the running upload was not given up";
  // The server answers the look; a create sent after it is held, and stays undone.
  fs::remove(held.hold.string() + ".held");
  held.then_hold("create");
  held.release();
  quitting.get();
  // The process ends here: its data folder as it is now, and its connection gone.
  TempDir ended;
  fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
  EXPECT_TRUE(eventually([&] { return t_.state().transfers_alive.load() == 0; }, 30s)) << "the upload never ended";
  EXPECT_FALSE(held.holding()) << "the partial file was made after the quit gave the upload up";
  t_.close_tab(tab);
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  (void)rows_after_quit(ended.path(), session);
  EXPECT_EQ(partial_files(rroot(), "notes.part"), std::vector<fs::path>{});
}

// A quit while the old file's move aside waits unanswered: the server answers it after the quit
// marked the upload given up, and the old file's way back is what it is silent on past the quit.
// The move was answered, and the next start, finding the old file back at its name, says nothing
// of a move still to come and keeps no record.
TEST_F(SftpTabsTest, AMoveAsideAnsweredAfterAQuitMarkedItsUploadIsNotSaidUnanswered) {
  const std::string body = pattern(3u << 20, 'A'), old = "the file the upload replaces";
  write_file(local_.path() / "back.bin", body);
  const fs::path target = rroot() / "back.bin";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  auto [session, tab] = open_tab_to(held.sshd, "silent on the way back");
  upload_over_held(t_, held, tab, local_.path() / "back.bin", target, old, "rename");
  ASSERT_TRUE(eventually([&] { return held.holding(); }, 60s));
  const std::vector<pid_t> frozen = held.proxies();
  auto quitting = std::async(std::launch::async, [&] { transfers::quit(t_.state_ptr(), 6s); });
  ASSERT_TRUE(eventually([&] { return quit_marked(vault_dir_.path()); }));
  // The move aside is answered now; the server freezes on the old file's way back.
  fs::remove(held.hold.string() + ".held");
  held.then_hold("rename");
  held.release();
  ASSERT_TRUE(eventually([&] { return held.holding(); }, 30s)) << "the old file's way back was never sent";
  quitting.get();
  // The process ends here: its data folder as it is now, and its connection gone.
  TempDir ended;
  fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
  t_.close_tab(tab);
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  ASSERT_EQ(read_file(target), old);
  RunAgain next{ended.path() / "vault.json"};
  const std::uint32_t later = next.open_tab(session);
  ASSERT_TRUE(eventually([&] { return next.call("transfers_list")->size() == 1; }));
  const Json row = next.call("transfers_list")->at(0);
  EXPECT_TRUE(row.at("error").is_string() &&
              row.at("error").get<std::string>().find("never answered") == std::string::npos)
      << row.dump();
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(hidden_beside(rroot(), "back.bin"), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(ended.path() / "vault.json"), 0u);
  next.close_tab(later);
}

// A Cancel of an upload whose earlier attempt's create went unanswered on another session: its
// name stays watched on record, and once the late create made that file, the next start removes
// it. The row it adds says what became of a cancelled upload, never that it went through.
TEST_F(SftpTabsTest, AWatchedNameOfACancelledUploadIsNeverSaidOfAnUploadThatWentThrough) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  write_file(local_.path() / "late.bin", pattern(24u << 20, 'W'));
  HoldingServer held(key_);
  const std::string session = saved_to(t_, held, session_named("freezes on one session"));
  ASSERT_FALSE(session.empty());
  held.hold_from("create");
  const std::uint32_t first = open_tab_of(t_, session, channels_);
  const std::uint32_t up = t_.call("sftp_upload", {{"termId", first}, {"localPaths", {(local_.path() / "late.bin").string()}},
                                                   {"remoteDir", rroot().string()}})
                               ->at(0)
                               .get<std::uint32_t>();
  wait_state(up, "error");
  t_.close_tab(first);
  // Only the first session stays frozen.
  held.hold_from("remove");
  const std::vector<pid_t> frozen = held.proxies();
  std::uint32_t tab = open_tab_of(t_, session, channels_);
  {
    Hooks hooks(t_.state());
    hooks.at(r("late.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
    ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
    wait_state(up, "paused");
  }
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
  wait_state(up, "cancelled");
  t_.close_tab(tab);
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  ASSERT_EQ(partial_files(rroot(), "late.bin").size(), 1u) << "the late create made nothing";
  transfers::quit(t_.state_ptr(), 30s);
  t_.quit();
  TabsApp again{vault};
  unlock_vault(again);
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  tab = open_tab_of(again, session, channels);
  EXPECT_TRUE(eventually([&] { return partial_files(rroot(), "late.bin").empty(); }));
  // Nothing of it was ever put in place.
  EXPECT_FALSE(fs::exists(rroot() / "late.bin"));
  const Json rows = again.call("transfers_list").value();
  for (const Json& row : rows) {
    EXPECT_NE(row.at("state"), "done") << row.dump();
    if (row.at("error").is_string()) {
      EXPECT_EQ(row.at("error").get<std::string>().find("went through"), std::string::npos) << row.dump();
    }
  }
  again.close_tab(tab);
}

// A killed upload's old file, moved aside by a request its process never heard answered, is seen
// at the next start holding the old file, kept as another file took the target; that process is
// killed. The person removes it, as the row says they may: a later start says nothing of a move
// still to come, and keeps no record of it.
TEST_F(SftpTabsTest, AMoveAsideSeenMadeIsNeverSaidUnansweredAfterARestart) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(4u << 20, 'K'), old = "the file the upload replaces";
  write_file(local_.path() / "seen.bin", body);
  const fs::path target = rroot() / "seen.bin";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("kept aside"));
  ASSERT_FALSE(session.empty());
  write_file(target, old);
  held.hold_from("rename");
  ASSERT_TRUE(kill_when({vault, session, "ssh", local_.path() / "seen.bin", rroot().string()},
                        [&] { return held.holding(); }));
  const std::vector<pid_t> frozen = held.proxies();
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  fs::path aside;
  for (const fs::path& h : hidden_beside(rroot(), "seen.bin"))
    if (h.string().ends_with(".old")) aside = h;
  ASSERT_FALSE(aside.empty()) << "the move aside was not carried out";
  // Another file came to the target meanwhile.
  write_file(target, "another file");
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  TempDir ended;
  {
    TabsApp second{vault};
    unlock_vault(second);
    const std::uint32_t tab = open_tab_of(second, session, channels);
    ASSERT_TRUE(eventually([&] { return second.call("transfers_list")->size() == 1; }));
    const std::string said = second.call("transfers_list")->at(0).at("error");
    ASSERT_NE(said.find("is kept as " + aside.string()), std::string::npos) << said;
    // The application is killed here: its data folder as it is now.
    fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
    second.close_tab(tab);
  }
  // The person looked at it, and removed it.
  fs::remove(aside);
  TabsApp third{ended.path() / "vault.json"};
  unlock_vault(third);
  const std::uint32_t tab = open_tab_of(third, session, channels);
  const Json rows = third.call("transfers_list").value();
  for (const Json& row : rows) {
    if (row.at("error").is_string()) {
      EXPECT_EQ(row.at("error").get<std::string>().find("never answered"), std::string::npos) << row.dump();
    }
  }
  EXPECT_EQ(read_file(target), "another file");
  EXPECT_EQ(records_beside(ended.path() / "vault.json"), 0u);
  third.close_tab(tab);
}

// A killed upload's old file is kept aside at the next start, as another file took the target; that
// start is killed too. The upload never went through and no one cancelled it: a later start says it
// ended before it finished, not that it was cancelled.
TEST_F(SftpTabsTest, AKilledUploadWhoseRecordKeepsOnlyAKeptOldFileIsNeverSaidCancelled) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(4u << 20, 'J'), old = "the file the upload replaces";
  write_file(local_.path() / "kept.bin", body);
  const fs::path target = rroot() / "kept.bin";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("kept aside twice"));
  ASSERT_FALSE(session.empty());
  write_file(target, old);
  held.hold_from("rename");
  ASSERT_TRUE(kill_when({vault, session, "ssh", local_.path() / "kept.bin", rroot().string()},
                        [&] { return held.holding(); }));
  const std::vector<pid_t> frozen = held.proxies();
  held.release();
  ASSERT_TRUE(eventually([&] { return HoldingServer::ended(frozen); }, 30s));
  write_file(target, "another file");
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  TempDir ended;
  {
    TabsApp second{vault};
    unlock_vault(second);
    const std::uint32_t tab = open_tab_of(second, session, channels);
    ASSERT_TRUE(eventually([&] { return second.call("transfers_list")->size() == 1; }));
    ASSERT_EQ(second.call("transfers_list")->at(0).at("state"), "error");
    // The application is killed here: its data folder as it is now.
    fs::copy(vault_dir_.path(), ended.path(), fs::copy_options::recursive);
    second.close_tab(tab);
  }
  TabsApp third{ended.path() / "vault.json"};
  unlock_vault(third);
  const std::uint32_t tab = open_tab_of(third, session, channels);
  ASSERT_TRUE(eventually([&] { return third.call("transfers_list")->size() == 1; }));
  const Json row = third.call("transfers_list").value()[0];
  EXPECT_EQ(row.at("state"), "error") << row.dump();
  EXPECT_EQ(read_file(target), "another file");
  // Resume sends it, and the old file stays where it was kept.
  const fs::path kept = hidden_beside(rroot(), "kept.bin").at(0);
  ASSERT_EQ(third.call("transfer_resume", {{"transferId", row.at("transfer_id")}}).value(), nullptr);
  ASSERT_TRUE(eventually([&] { return third.call("transfers_list")->at(0).at("state") == "done"; }, 60s))
      << third.call("transfers_list")->dump();
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(read_file(kept), old);
  third.close_tab(tab);
}

// A Cancel on a live tab of a server that refuses to remove files: the row says the partial file
// goes the next time the server is reached. Reaching it again says nothing untrue of that Cancel:
// the server was reached, and answered.
TEST_F(SftpTabsTest, ACancelARefusingServerAnsweredIsNeverSaidUnreached) {
  write_file(local_.path() / "kept.bin", pattern(24u << 20, 'D'));
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P remove");
  auto [session, tab] = open_tab_to(held.sshd, "removes nothing");
  std::uint32_t up = 0;
  {
    Hooks hooks(t_.state());
    hooks.at(r("kept.bin"), [&](std::uint32_t id) { t_.call("transfer_pause", {{"transferId", id}}); });
    up = t_.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "kept.bin").string()}},
                                 {"remoteDir", rroot().string()}})
             ->at(0)
             .get<std::uint32_t>();
    wait_state(up, "paused");
  }
  ASSERT_EQ(partial_files(rroot(), "kept.bin").size(), 1u);
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
  EXPECT_EQ(wait_state(up, "cancelled").at("error"),
            "Its partial file could not be removed now; it is removed the next time this server is reached.");
  t_.close_tab(tab);
  tab = open_tab_of(t_, session, channels_);
  const Json rows = t_.call("transfers_list").value();
  for (const Json& row : rows) {
    if (row.at("error").is_string()) {
      EXPECT_EQ(row.at("error").get<std::string>().find("could not be reached"), std::string::npos) << row.dump();
    }
  }
  t_.close_tab(tab);
}

// An old file moved aside goes only once the upload is seen in its place. Where the put-in-place
// never happened (its session died holding it) and another file came to the target meanwhile, a
// Cancel keeps the old file under its hidden name and the row names both; the partial file goes.
TEST_F(SftpTabsTest, AFileMovedAsideIsKeptWhenTheTargetHoldsAnotherFile) {
  const std::string body = pattern(4u << 20, 'P'), old = "the file the upload replaces",
                    other = "a file put there meanwhile";
  write_file(local_.path() / "placed.bin", body);
  const fs::path target = rroot() / "placed.bin";
  const fs::path vault = vault_dir_.path() / "vault.json";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  auto [session, tab] = open_tab_to(held.sshd, "holds a put in place");
  const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "placed.bin", target, old, "placing");
  EXPECT_EQ(wait_state(up, "error").at("error"),
            "The server did not answer when the upload was being put in place as " + target.string() +
                ", so it may have been put in place: look at that file before sending it again.");
  held.kill_sessions();
  held.release();
  ASSERT_TRUE(eventually([&] {
    return t_.state().terms.with([&](auto& m) {
      auto it = m.find(tab);
      return it != m.end() && std::get<SshTerm>(it->second).connection->target_ended();
    });
  }));
  t_.close_tab(tab);
  tab = open_tab_of(t_, session, channels_);
  fs::path aside;
  for (const fs::path& h : hidden_beside(rroot(), "placed.bin"))
    if (h.string().ends_with(".old")) aside = h;
  ASSERT_FALSE(aside.empty());
  ASSERT_FALSE(fs::exists(target));
  write_file(target, other);
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
  EXPECT_EQ(wait_state(up, "cancelled").at("error"),
            "The file that was at " + target.string() + " before this upload is kept as " + aside.string() +
                ", as what is at " + target.string() + " now could not be told to be the upload; it stays there "
                "until you remove it or put it back.");
  EXPECT_EQ(read_file(target), other);
  EXPECT_EQ(read_file(aside), old);
  EXPECT_EQ(hidden_beside(rroot(), "placed.bin"), std::vector<fs::path>{aside});
  // On record until it is gone: reaching the server again in this run adds no second row.
  EXPECT_EQ(records_beside(vault), 1u);
  t_.close_tab(tab);
  tab = open_tab_of(t_, session, channels_);
  EXPECT_EQ(records_beside(vault), 1u);
  EXPECT_EQ(t_.call("transfers_list").value().size(), 1u);
  t_.close_tab(tab);
  forgotten_once_removed(t_, [&] { return open_tab_of(t_, session, channels_); }, aside, vault);
}

// An old file is moved aside only once the record naming where it goes is on disk: with no record
// kept, or one that cannot take the change, it stays at its name, the row says why, and the whole
// upload waits hidden beside it for Resume, which puts it in place once the record can be written,
// or Cancel.
TEST_F(SftpTabsTest, AnOldFileIsMovedAsideOnlyOnceItsRecordIsOnDisk) {
  const std::string body = pattern(4u << 20, 'R'), old = "the file the upload replaces";
  write_file(local_.path() / "rec.bin", body);
  const fs::path target = rroot() / "rec.bin";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "no record is kept" : "the record cannot take the change");
    TempDir data, elsewhere;
    fs::copy_file(vault_dir_.path() / "vault.json", data.path() / "vault.json");
    const fs::path records = data.path() / "transfers";
    if (link) fs::create_directory_symlink(elsewhere.path(), records);
    write_file(target, old);
    RunAgain app{data.path() / "vault.json"};
    Json rec = session_named("no posix-rename");
    rec["port"] = held.sshd.port();
    auto saved = app.call("session_save", {{"session", rec}});
    ASSERT_TRUE(saved) << saved.error();
    const std::uint32_t tab = app.open_tab(saved->get<std::string>());
    auto job = [&] { return app.call("transfers_list")->at(0); };
    {
      Hooks hooks(app.state());
      // Midway the record goes, and its name cannot be written again (as on a full disk).
      if (!link)
        hooks.at(target.string(), [&](std::uint32_t) {
          std::vector<fs::path> kept;
          for (const auto& e : fs::directory_iterator(records)) kept.push_back(e.path());
          for (const fs::path& k : kept) {
            fs::create_directory(records / (k.filename().string().substr(0, 16) + ".new"));
            fs::remove(k);
          }
        });
      ASSERT_TRUE(app.call("sftp_upload", {{"termId", tab}, {"localPaths", {(local_.path() / "rec.bin").string()}},
                                           {"remoteDir", rroot().string()}}));
      ASSERT_TRUE(eventually([&] { return job().at("state") == "error"; }, 60s)) << job().dump();
    }
    const std::string said = job().at("error");
    EXPECT_TRUE(said.starts_with("The file at " + target.string() + " was not moved aside to make room for the "
                                 "upload, so it is as it was: the record naming where it would go could not be "
                                 "written (" + records.string() + (link ? " is a link, not a folder)" : "/")))
        << said;
    EXPECT_EQ(read_file(target), old);
    const auto hidden = hidden_beside(rroot(), "rec.bin");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_TRUE(hidden[0].string().ends_with(".part")) << hidden[0];
    EXPECT_EQ(read_file(hidden[0]), body);
    if (link) {
      ASSERT_EQ(app.call("sftp_cancel", {{"transferId", job().at("transfer_id")}}).value(), nullptr);
      EXPECT_TRUE(eventually([&] { return job().at("state") == "cancelled"; }));
      EXPECT_EQ(read_file(target), old);
    } else {
      for (const auto& e : fs::directory_iterator(records)) fs::remove(e.path());
      ASSERT_EQ(app.call("transfer_resume", {{"transferId", job().at("transfer_id")}}).value(), nullptr);
      EXPECT_TRUE(eventually([&] { return job().at("state") == "done"; }, 60s)) << job().dump();
      EXPECT_EQ(read_file(target), body);
    }
    EXPECT_EQ(hidden_beside(rroot(), "rec.bin"), std::vector<fs::path>{});
    app.close_tab(tab);
    fs::remove(target);
  }
}

// A server that lets no one remove a file (renames allowed, removals refused, no posix-rename):
// the upload takes the target's place by moving the old file aside, which then stays. The row says
// where it is, its record stays, and a later run of the application says so again, until the
// file is gone.
TEST_F(SftpTabsTest, AnOldFileTheServerWillNotRemoveIsNamedUntilItIsGone) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(1u << 20, 'N'), old = "the file the upload replaces";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  write_file(target, old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename,remove");
  Json rec = session_named("removes nothing");
  rec["port"] = held.sshd.port();
  auto saved = t_.call("session_save", {{"session", rec}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string session = saved->get<std::string>();
  fs::path aside;
  {
    // A run of the application that ends once the upload is done.
    RunAgain first{vault};
    std::uint32_t tab = first.open_tab(session);
    const std::uint32_t up = first.call("sftp_upload", {{"termId", tab},
                                                       {"localPaths", {(local_.path() / "doc.txt").string()}},
                                                       {"remoteDir", rroot().string()}})
                                 ->at(0)
                                 .get<std::uint32_t>();
    Json done;
    ASSERT_TRUE(eventually(
        [&] {
          done = first.call("transfers_list").value()[0];
          return done.at("transfer_id") == up && done.at("state") != "running" && done.at("state") != "queued";
        },
        60s));
    EXPECT_EQ(done.at("state"), "done") << done.dump();
    EXPECT_EQ(read_file(target), body);
    const auto hidden = hidden_beside(rroot(), "doc.txt");
    ASSERT_EQ(hidden.size(), 1u);
    aside = hidden[0];
    EXPECT_EQ(read_file(aside), old);
    ASSERT_TRUE(done.at("error").is_string()) << done.dump();
    const std::string told = done.at("error");
    EXPECT_TRUE(told.starts_with("The file that was at " + target.string() + " before this upload was moved aside to " +
                                 aside.string() + " to make room for it, and the server refused to remove it ("))
        << told;
    EXPECT_TRUE(told.ends_with("), so it is still there: it is tried again the next time this server is reached, or "
                               "remove it yourself."))
        << told;
    EXPECT_EQ(records_beside(vault), 1u);
    first.close_tab(tab);
    // Reached again in this run: tried, and no second row.
    tab = first.open_tab(session);
    EXPECT_EQ(first.call("transfers_list").value().size(), 1u);
    EXPECT_EQ(read_file(aside), old);
    first.close_tab(tab);
  }

  RunAgain again{vault};
  std::uint32_t later = again.open_tab(session);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("state"), "done");
  EXPECT_EQ(list[0].at("error"), "An earlier upload left a file it had moved aside hidden on the server. These old files "
                                 "it had moved aside and replaced could not be removed, and are tried again the next "
                                 "time this server is reached (or remove them yourself): " + aside.string() + ".");
  EXPECT_EQ(read_file(aside), old);
  EXPECT_EQ(records_beside(vault), 1u);
  again.close_tab(later);
  forgotten_once_removed(again, [&] { return again.open_tab(session); }, aside, vault);
}

// A folder upload that failed midway (one of its names is a folder on the server) after one file
// took its old file's place, whose old file the server will not remove, is cancelled. Nothing else
// of the folder was ever sent: the next start names the old file, and never says the upload done.
TEST_F(SftpTabsTest, ACancelledFolderUploadThatLeftOnlyAReplacedOldFileIsNeverSaidDone) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const fs::path tree = local_.path() / "tree";
  const std::string body = pattern(1u << 20, 'H'), old = "the file the upload replaces";
  fs::create_directories(tree);
  write_file(tree / "a.txt", body);
  write_file(tree / "d", "a file whose name is a folder on the server");
  const fs::path rtree = rroot() / "tree";
  fs::create_directories(rtree / "d");
  write_file(rtree / "a.txt", old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename,remove");
  Json rec = session_named("removes nothing");
  rec["port"] = held.sshd.port();
  auto saved = t_.call("session_save", {{"session", rec}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string session = saved->get<std::string>();
  {
    RunAgain first{vault};
    const std::uint32_t tab = first.open_tab(session);
    const std::uint32_t up = first.call("sftp_upload", {{"termId", tab}, {"localPaths", {tree.string()}},
                                                       {"remoteDir", rroot().string()}})
                                 ->at(0)
                                 .get<std::uint32_t>();
    Json row;
    ASSERT_TRUE(eventually(
        [&] {
          row = first.call("transfers_list").value()[0];
          return row.at("transfer_id") == up && row.at("state") != "running" && row.at("state") != "queued";
        },
        60s));
    ASSERT_EQ(row.at("state"), "error") << row.dump();
    ASSERT_EQ(read_file(rtree / "a.txt"), body);
    ASSERT_EQ(hidden_beside(rtree, "a.txt").size(), 1u);
    ASSERT_EQ(first.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    ASSERT_TRUE(eventually([&] { return first.call("transfers_list").value()[0].at("state") == "cancelled"; }));
    first.close_tab(tab);
  }
  ASSERT_EQ(records_beside(vault), 1u);
  RunAgain again{vault};
  const std::uint32_t later = again.open_tab(session);
  ASSERT_TRUE(eventually([&] { return again.call("transfers_list")->size() == 1; }));
  const Json row = again.call("transfers_list").value()[0];
  EXPECT_EQ(row.at("state"), "cancelled") << row.dump();
  EXPECT_FALSE(fs::exists(rtree / "d" / "d"));
  again.close_tab(later);
}

// A Cancel heard while a step before the put-in-place waits unanswered (the new file taking the
// old one's permissions, or the old file being moved aside) stops there once the server answers:
// nothing more is sent, the old file stays or is put back, and the row says cancelled.
TEST_F(SftpTabsTest, ACancelBeforeThePutInPlaceIsSentLeavesTheOldFile) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(4u << 20, 'C'), old = "the file the upload replaces";
  write_file(local_.path() / "keep.bin", body);
  const fs::path target = rroot() / "keep.bin";
  struct Case {
    const char* name;
    const char* server;
    const char* hold;
  };
  for (const Case& c : {Case{"its permissions, to be replaced in one step", "/usr/lib/openssh/sftp-server", "chmod"},
                        Case{"its permissions, to move the old file aside", "/usr/lib/openssh/sftp-server -P posix-rename",
                             "chmod"},
                        Case{"the old file's move aside", "/usr/lib/openssh/sftp-server -P posix-rename", "rename"}}) {
    SCOPED_TRACE(c.name);
    HoldingServer held(key_, c.server);
    auto [session, tab] = open_tab_to(held.sshd, "holds before the put in place");
    const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "keep.bin", target, old, c.hold);
    ASSERT_TRUE(eventually([&] { return held.holding(); }));
    ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
    held.release();
    const Json ended = wait_state(up, "cancelled");
    EXPECT_TRUE(ended.at("error").is_null()) << ended.dump();
    for (const Json& v : progress_of(up)) EXPECT_NE(v.at("state"), "done");
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(hidden_beside(rroot(), "keep.bin"), std::vector<fs::path>{});
    EXPECT_EQ(records_beside(vault), 0u);
    t_.close_tab(tab);
    t_.call("transfers_clear");
  }
}

// A killed upload whose put-in-place never happened (its session died holding it), while another
// file came to the target: the next reach keeps the old file it moved aside and names it, and so
// does the row once Resume has finished the upload. Its record stays until the file is gone.
TEST_F(SftpTabsTest, AKeptOldFileIsStillNamedAfterResumeUntilItIsGone) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'R'), old = "the file the upload replaces",
                    other = "a file put there meanwhile";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  write_file(target, old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("dies holding the put in place"));
  ASSERT_FALSE(session.empty());
  const fs::path aside =
      aside_after_a_kill_while_placing(held, vault, session, local_.path() / "doc.txt", rroot());
  ASSERT_FALSE(aside.empty());
  ASSERT_FALSE(fs::exists(target));
  write_file(target, other);
  const std::string kept = "The file that was at " + target.string() + " before this upload is kept as " +
                           aside.string() + ", as what is at " + target.string() +
                           " now could not be told to be the upload; it stays there until you remove it or put it "
                           "back.";

  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("state"), "error");
  const std::string told = list[0].at("error");
  EXPECT_NE(told.find(kept), std::string::npos) << told;
  EXPECT_TRUE(told.ends_with(" Press Resume to send it again.")) << told;
  ASSERT_EQ(again.call("transfer_resume", {{"transferId", list[0].at("transfer_id")}}).value(), nullptr);
  Json row;
  ASSERT_TRUE(eventually(
      [&] {
        row = again.call("transfers_list").value()[0];
        return row.at("state") != "running" && row.at("state") != "queued";
      },
      60s));
  EXPECT_EQ(row.at("state"), "done") << row.dump();
  ASSERT_TRUE(row.at("error").is_string()) << row.dump();
  EXPECT_NE(row.at("error").get<std::string>().find(kept), std::string::npos) << row.dump();
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(read_file(aside), old);
  EXPECT_EQ(hidden_beside(rroot(), "doc.txt"), std::vector<fs::path>{aside});
  EXPECT_EQ(records_beside(vault), 1u);
  again.close_tab(tab);
  forgotten_once_removed(again, [&] { return again.open_tab(session); }, aside, vault);
}

// An upload that went through after Resume, whose first attempt's old file is kept aside as another
// file had taken the target meanwhile: the next start names the old file again, and says the
// upload as it ended, done, never cancelled.
TEST_F(SftpTabsTest, AnUploadThatWentThroughWithAnOldFileKeptIsNeverSaidCancelledAfterARestart) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'T'), old = "the file the upload replaces",
                    other = "a file put there meanwhile";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  write_file(target, old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("dies holding the put in place"));
  ASSERT_FALSE(session.empty());
  const fs::path aside =
      aside_after_a_kill_while_placing(held, vault, session, local_.path() / "doc.txt", rroot());
  ASSERT_FALSE(aside.empty());
  write_file(target, other);
  {
    RunAgain again{vault};
    const std::uint32_t tab = again.open_tab(session);
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(again.call("transfer_resume", {{"transferId", list[0].at("transfer_id")}}).value(), nullptr);
    Json row;
    ASSERT_TRUE(eventually(
        [&] {
          row = again.call("transfers_list").value()[0];
          return row.at("state") != "running" && row.at("state") != "queued";
        },
        60s));
    ASSERT_EQ(row.at("state"), "done") << row.dump();
    ASSERT_EQ(read_file(target), body);
    ASSERT_EQ(read_file(aside), old);
    again.close_tab(tab);
  }
  RunAgain later{vault};
  const std::uint32_t tab = later.open_tab(session);
  ASSERT_TRUE(eventually([&] { return later.call("transfers_list")->size() == 1; }));
  const Json row = later.call("transfers_list").value()[0];
  EXPECT_EQ(row.at("state"), "done") << row.dump();
  EXPECT_EQ(read_file(aside), old);
  later.close_tab(tab);
}

// A killed upload whose old file was moved aside and whose put-in-place never happened, while a
// folder or a link came to the target: the old file is the person's only copy, so the next reach
// keeps it, names it as the old file it is, and keeps it on record until it is gone.
TEST_F(SftpTabsTest, AMovedAsideOldFileStaysNamedWhenSomethingElseTookItsName) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'W'), old = "the file the upload replaces";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  for (const char* in_way : {"folder", "link"}) {
    SCOPED_TRACE(in_way);
    write_file(target, old);
    HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
    const std::string session = saved_to(t_, held, session_named("dies holding the put in place"));
    ASSERT_FALSE(session.empty());
    const fs::path aside =
        aside_after_a_kill_while_placing(held, vault, session, local_.path() / "doc.txt", rroot());
    ASSERT_FALSE(aside.empty());
    ASSERT_FALSE(fs::exists(target));
    if (std::string(in_way) == "folder")
      fs::create_directory(target);
    else
      fs::create_symlink(rroot() / "elsewhere.txt", target);

    RunAgain again{vault};
    std::uint32_t tab = again.open_tab(session);
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u);
    const std::string told = list[0].at("error");
    EXPECT_NE(told.find(aside.string()), std::string::npos) << told;
    // The old file is not something else that took a name, nor left without its record.
    EXPECT_EQ(told.find("now hold something other than a file"), std::string::npos) << told;
    EXPECT_EQ(read_file(aside), old);
    EXPECT_EQ(records_beside(vault), 1u);
    again.close_tab(tab);
    again.call("transfers_clear");
    fs::remove_all(target);
    for (const fs::path& h : hidden_beside(rroot(), "doc.txt")) fs::remove(h);
    for (const auto& e : fs::directory_iterator(vault.parent_path() / "transfers")) fs::remove(e.path());
  }
}

// A killed upload whose old file was moved aside and whose put-in-place never happened, where the
// next reach cannot put the old file back (its folder takes no change): the old file is the
// person's only copy, so the row names it as such and never says it was replaced or to remove it.
TEST_F(SftpTabsTest, AMovedAsideOldFileThatCannotBePutBackIsNeverCalledReplaced) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'B'), old = "the file the upload replaces";
  write_file(local_.path() / "doc.txt", body);
  const fs::path folder = rroot() / "locked";
  fs::create_directories(folder);
  const fs::path target = folder / "doc.txt";
  write_file(target, old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("dies holding the put in place"));
  ASSERT_FALSE(session.empty());
  const fs::path aside = aside_after_a_kill_while_placing(held, vault, session, local_.path() / "doc.txt", folder);
  ASSERT_FALSE(aside.empty());
  ASSERT_FALSE(fs::exists(target));
  // A folder no one may change, not even its owner.
  const Immutable lock(folder);
  if (!lock.made) GTEST_SKIP() << "cannot make a folder immutable here";

  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  const std::string told = list[0].at("error");
  EXPECT_NE(told.find(aside.string()), std::string::npos) << told;
  EXPECT_EQ(told.find("replaced"), std::string::npos) << told;
  EXPECT_EQ(told.find("remove them yourself"), std::string::npos) << told;
  EXPECT_NE(told.find(" The file that was at " + target.string() + " before this upload, moved aside to " +
                      aside.string() + " to make room for it, could not be put back; it is tried again the next time "
                      "this server is reached, or put it back yourself."),
            std::string::npos)
      << told;
  EXPECT_EQ(read_file(aside), old);
  EXPECT_EQ(records_beside(vault), 1u);
  again.close_tab(tab);
}

// A Cancel of the row a killed upload left, whose old file (moved aside, its put-in-place never
// carried out) cannot be put back now: the record that names it is still there, marked cancelled,
// and the next reach puts it back. The row never says that nothing will, nor that it was only
// being moved aside.
TEST_F(SftpTabsTest, ACancelledLeftUploadsOldFileThatCannotBePutBackIsSaidToGoBackLater) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'L'), old = "the file the upload replaces";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  write_file(target, old);
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  const std::string session = saved_to(t_, held, session_named("dies holding the put in place"));
  ASSERT_FALSE(session.empty());
  const fs::path aside = aside_after_a_kill_while_placing(held, vault, session, local_.path() / "doc.txt", rroot());
  ASSERT_FALSE(aside.empty());
  // The old file alone takes no change for now (its folder does): the partial file can go.
  Immutable lock(aside);
  if (!lock.made) GTEST_SKIP() << "cannot make a file immutable here";

  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].at("state"), "error") << list[0].dump();
  const std::uint32_t id = list[0].at("transfer_id");
  ASSERT_EQ(again.call("sftp_cancel", {{"transferId", id}}).value(), nullptr);
  Json told;
  ASSERT_TRUE(eventually([&] {
    told = again.call("transfers_list")->at(0);
    return told.at("state") == "cancelled";
  }));
  ASSERT_TRUE(told.at("error").is_string()) << told.dump();
  const std::string said = told.at("error");
  EXPECT_NE(said.find(aside.string()), std::string::npos) << said;
  EXPECT_EQ(said.find("nothing will do it later"), std::string::npos) << said;
  EXPECT_EQ(said.find("no record of it could be kept"), std::string::npos) << said;
  EXPECT_EQ(said.find("which was being moved aside"), std::string::npos) << said;
  EXPECT_EQ(records_beside(vault), 1u);
  again.close_tab(tab);
  // Once it takes changes again, the next reach puts it back, as the record says.
  lock.lift();
  tab = again.open_tab(session);
  EXPECT_EQ(read_file(target), old);
  EXPECT_EQ(hidden_beside(rroot(), "doc.txt"), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  again.close_tab(tab);
}

// An upload that took its target's place, whose old file's removal (moved aside first) the server
// leaves unanswered: the upload is in place, as the server said, so the row never says it may not
// be, nor sends it again; the old file is named and goes at the next reach.
TEST_F(SftpTabsTest, AnUnansweredRemovalOfTheOldFileLeavesTheUploadDone) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const std::string body = pattern(3u << 20, 'U'), old = "the file the upload replaces";
  write_file(local_.path() / "doc.txt", body);
  const fs::path target = rroot() / "doc.txt";
  HoldingServer held(key_, "/usr/lib/openssh/sftp-server -P posix-rename");
  auto [session, tab] = open_tab_to(held.sshd, "holds the old file's removal");
  const std::uint32_t up = upload_over_held(t_, held, tab, local_.path() / "doc.txt", target, old, "remove");
  ASSERT_TRUE(eventually([&] { return held.holding(); }));
  Json ended;
  ASSERT_TRUE(eventually(
      [&] {
        ended = progress_of(up).back();
        return ended.at("state") != "running" && ended.at("state") != "queued";
      },
      60s));
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(ended.at("state"), "done") << ended.dump();
  ASSERT_TRUE(ended.at("error").is_string()) << ended.dump();
  const std::string told = ended.at("error");
  EXPECT_FALSE(says_maybe_placed(told)) << told;
  EXPECT_TRUE(std::regex_search(told, std::regex("moved aside to " + rroot().string() +
                                                 "/\\.doc\\.txt\\.[0-9a-f]{12}\\.old to make room for it")))
      << told;
  held.release();
  // The removal, carried out once the server answers, leaves nothing hidden and nothing on record.
  ASSERT_TRUE(t_.call("sftp_list", {{"termId", tab}, {"path", rroot().string()}}));
  EXPECT_EQ(hidden_beside(rroot(), "doc.txt"), std::vector<fs::path>{});
  t_.close_tab(tab);
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  t_.close_tab(open_tab_of(t_, session, channels));
  EXPECT_EQ(records_beside(vault), 0u);
}

// An upload whose put-in-place the server held while the application was killed, and carried out
// once it thawed: at the next reach the row says the upload is in place and done, the old file
// moved aside goes as what it is (never called a partial file), and nothing is left to send again
// or to remove. An empty upload is proved by its size as well. The reach may be a later start, or
// another instance on the same data folder that ran all along.
TEST_F(SftpTabsTest, APutInPlaceCarriedOutAfterTheApplicationEndedIsSeenAtTheNextReach) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  const fs::path target = rroot() / "doc.txt";
  struct Case {
    const char* name;
    const char* server;
    const char* hold;
    std::size_t size;
    bool later_start;  // otherwise the instance that ran beside the killed one
  };
  for (const Case& c : {Case{"replaced in one step", "/usr/lib/openssh/sftp-server", "rename", 3u << 20, true},
                        Case{"the old file moved aside first", "/usr/lib/openssh/sftp-server -P posix-rename",
                             "placing", 3u << 20, true},
                        Case{"an empty upload", "/usr/lib/openssh/sftp-server", "rename", 0, true},
                        Case{"reached by the other instance", "/usr/lib/openssh/sftp-server -P posix-rename",
                             "placing", 3u << 20, false}}) {
    SCOPED_TRACE(c.name);
    const std::string body = pattern(c.size, 'K');
    write_file(local_.path() / "doc.txt", body);
    write_file(target, "the file the upload replaces");
    HoldingServer held(key_, c.server);
    const std::string session = saved_to(t_, held, session_named("holds the put in place"));
    ASSERT_FALSE(session.empty());
    held.hold_from(c.hold);
    ASSERT_TRUE(kill_when({vault, session, "ssh", local_.path() / "doc.txt", rroot().string()},
                          [&] { return held.holding(); }));
    held.release();
    ASSERT_TRUE(eventually([&] { return read_file(target) == body; })) << "the server never thawed";

    std::optional<TabsApp> later;
    if (c.later_start) unlock_vault(later.emplace(vault));
    TabsApp& again = c.later_start ? *later : t_;
    std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
    std::uint32_t tab = open_tab_of(again, session, channels);
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("state"), "done");
    const std::string told = list[0].at("error");
    std::string expected = "The application ended before it heard that this upload was put in place\\. The server had "
                           "put the upload in place: " + target.string() + " holds it\\.";
    if (std::string(c.hold) == "placing")
      expected += " The file that was at " + target.string() + " before this upload, moved aside to " +
                  rroot().string() + "/\\.doc\\.txt\\.[0-9a-f]{12}\\.old to make room for it, was removed, as the "
                  "upload took its place\\.";
    EXPECT_TRUE(std::regex_match(told, std::regex(expected))) << told;
    EXPECT_EQ(read_file(target), body);
    EXPECT_EQ(hidden_beside(rroot(), "doc.txt"), std::vector<fs::path>{});
    EXPECT_EQ(records_beside(vault), 0u);
    again.close_tab(tab);
    again.call("transfers_clear");
  }
}

// A Cancel that meets a frozen server cannot remove the partial file now: the row says it goes the
// next time the server is reached, and once the server answers again, reaching it removes it.
TEST_F(SftpTabsTest, ACancelOnAFrozenServerSaysThePartialFileGoesAtTheNextReach) {
  write_file(local_.path() / "up.bin", pattern(24u << 20, 'F'));
  const fs::path vault = vault_dir_.path() / "vault.json";
  std::uint32_t tab = open_tab();
  const std::uint32_t up = upload_paused(tab, "up.bin");
  const auto parts = partial_files(rroot(), "up.bin");
  ASSERT_EQ(parts.size(), 1u);
  sshd_.freeze();
  // Answered once the removal has had no answer in time.
  ASSERT_EQ(t_.call("sftp_cancel", {{"transferId", up}}).value(), nullptr);
  const Json told = progress_of(up).back();
  sshd_.thaw();
  EXPECT_EQ(told.at("state"), "cancelled");
  EXPECT_EQ(told.at("error"),
            "Its partial file could not be removed now, as the server did not answer; it is removed once the server "
            "answers again, or else the next time this server is reached.");
  EXPECT_EQ(partial_files(rroot(), "up.bin"), parts);
  EXPECT_EQ(records_beside(vault), 1u);
  std::uint32_t again = open_tab();
  EXPECT_TRUE(eventually([&] { return partial_files(rroot(), "up.bin").empty() && records_beside(vault) == 0; }));
  EXPECT_FALSE(fs::exists(rroot() / "up.bin"));
  t_.close_tab(again);
  t_.close_tab(tab);
}

// The saved connection edited from 127.0.0.1 to localhost reaches the same server, port and user:
// a killed upload's record is found by the host key the server proved it holds then and now, and
// its partial files go as they would under the old name.
TEST_F(SftpTabsTest, AKilledUploadsPartialFilesGoWhenItsServerIsReachedUnderAnotherName) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(leave_killed_upload(local_.path(), vault, session_id_, rroot()));

  RunAgain again{vault};
  ASSERT_NO_FATAL_FAILURE(edit_connection(again, "host", "localhost"));
  std::uint32_t tab = again.open_tab(session_id_);
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  const std::string told = list[0].at("error");
  EXPECT_TRUE(told.starts_with("The application ended before this upload finished. The partial files it had left on "
                               "the server were removed: "))
      << told;
  again.close_tab(tab);
}

// A killed upload's record may list old files it moved aside to put its own in place: at the next
// reach one whose target holds the upload (its partial file's name free, a file of its size there)
// is removed, one whose target is gone is put back there, and the row says which became of each.
TEST_F(SftpTabsTest, AKilledUploadsRowSaysWhichMovedAsideFileWasPutBack) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(leave_killed_upload(local_.path(), vault, session_id_, rroot()));
  fs::path record;
  for (const auto& e : fs::directory_iterator(vault.parent_path() / "transfers")) record = e.path();
  fs::create_directories(rroot() / "many");
  const std::string back = (rroot() / "many" / "put back.txt").string();
  const std::string again_there = (rroot() / "many" / "replaced.txt").string();
  const std::string back_aside = upload_aside_path(back, partial_tag());
  const std::string gone_aside = upload_aside_path(again_there, partial_tag());
  write_file(back_aside, "the old file, whose name is free");
  write_file(again_there, "the new file");
  write_file(gone_aside, "the old file, replaced");
  // As the killed process would have listed them before each move.
  ssh::WriteLog moved;
  std::string lines;
  moved.keep_in([&](const std::string& line, const std::function<std::string()>&) { lines += line + "\n"; });
  moved.aside(back, back_aside);
  moved.aside(again_there, gone_aside);
  moved.add(again_there, upload_part_path(again_there, partial_tag()));
  moved.wrote(again_there, 12, 12);
  std::ofstream(record, std::ios::app) << lines;
  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session_id_);
  EXPECT_EQ(read_file(back), "the old file, whose name is free");
  EXPECT_EQ(read_file(again_there), "the new file");
  EXPECT_FALSE(fs::exists(back_aside));
  EXPECT_FALSE(fs::exists(gone_aside));
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  const std::string told = list[0].at("error");
  const std::string removed = "The application ended before this upload finished. The partial files it had left on "
                              "the server were removed: ";
  // An old file is said as what it is, never among the partial files.
  const std::string old_gone = " The file that was at " + again_there + " before this upload, moved aside to " +
                               gone_aside + " to make room for it, was removed, as the upload took its place.";
  const std::string put_back = " The file it had moved aside to " + back_aside + " was put back as " + back + ".";
  EXPECT_TRUE(told.starts_with(removed)) << told;
  EXPECT_TRUE(told.ends_with("." + old_gone + put_back + " Press Resume to send it again.")) << told;
  EXPECT_EQ(told.find(gone_aside), told.find(old_gone) + old_gone.find(gone_aside)) << told;
  EXPECT_EQ(told.find(back_aside), told.find(put_back) + std::string(" The file it had moved aside to ").size()) << told;
  again.close_tab(tab);
}

// An upload sent to a link writes beside the file the link names. Killed mid-upload, its partial
// file there is the job's own on record, and goes the next time the server is reached; the link
// and the file it names stay as they were.
TEST_F(SftpTabsTest, AKilledUploadThroughALinkLeavesNoPartialFileBesideTheLinksFile) {
  const fs::path vault = vault_dir_.path() / "vault.json";
  write_file(local_.path() / "ln.bin", pattern(24u << 20, 'L'));
  const fs::path real = rroot() / "real" / "data.bin";
  fs::create_directories(real.parent_path());
  write_file(real, "old");
  fs::create_symlink(real, rroot() / "ln.bin");
  ASSERT_TRUE(kill_mid_transfer({vault, session_id_, "ssh", local_.path() / "ln.bin", rroot().string(), 8u << 20}));
  const auto left = hidden_beside(real.parent_path(), "data.bin");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(left[0].string().ends_with(".part"));

  RunAgain again{vault};
  std::uint32_t tab = again.open_tab(session_id_);
  EXPECT_TRUE(eventually([&] { return hidden_beside(real.parent_path(), "data.bin").empty(); }));
  EXPECT_EQ(records_beside(vault), 0u);
  EXPECT_TRUE(fs::is_symlink(rroot() / "ln.bin"));
  EXPECT_EQ(read_file(real), "old");
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("error"), "The application ended before this upload finished. The partial files it had left "
                                 "on the server were removed: " + left[0].string() + ". Press Resume to send it again.");
  again.close_tab(tab);
}

namespace {

// Another server's sftp-server for paths named as this machine's: its own, empty file system at
// `root`, so that what a job does there never reaches the files under `root` here.
std::string own_fs_sftp(const fs::path& root) {
  return "/bin/sh " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_own_fs.sh " + root.string();
}

std::vector<fs::path> sorted(std::vector<fs::path> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool own_fs_possible() {
  return tt::Process({"/usr/bin/unshare", "-rm", "true"}, {.quiet_stderr = true}).wait() == 0;
}

void expect_another_server_said(const std::string& told, std::uint16_t then_port, std::uint16_t now_port) {
  const std::string user = sshfx::current_user();
  EXPECT_NE(told.find("are on record for " + user + "@127.0.0.1:" + std::to_string(then_port) + " (host key SHA256:"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("This connection now reaches a different server, " + user + "@127.0.0.1:" +
                      std::to_string(now_port) + " (host key SHA256:"),
            std::string::npos)
      << told;
  EXPECT_EQ(told.find("If this is the same server"), std::string::npos) << told;
}

}  // namespace

// A killed upload's server is restarted with another host key under the same name, port and user
// (the person accepts the new key), and with files of its own. Nothing there settles the record:
// it waits, said on the row, and the partial files go once the server with the recorded key is
// reached again.
TEST_F(SftpTabsTest, AnotherHostKeyUnderTheSameNameIsAnotherServerForAKilledUpload) {
  if (!own_fs_possible()) GTEST_SKIP() << "no mount namespace can be made here (unshare -rm fails)";
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(leave_killed_upload(local_.path(), vault, session_id_, rroot()));
  const auto left = sorted(partial_files_under(rroot()));

  const std::string original = read_file(sshd_.dir() / "sshd_config");
  auto other_key = sshfx::make_key(sshd_.dir(), "other_host_key");
  std::string changed;
  std::istringstream lines(original);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("HostKey ")) line = "HostKey " + other_key.private_key.string();
    if (line.starts_with("Subsystem ")) line = "Subsystem sftp " + own_fs_sftp(rroot());
    changed += line + "\n";
  }
  sshd_.kill();
  write_file(sshd_.dir() / "sshd_config", changed);
  sshd_.restart();
  {
    RunAgain again{vault};
    std::uint32_t tab = again.open_tab(session_id_);
    auto list = again.call("transfers_list").value();
    ASSERT_EQ(list.size(), 1u);
    expect_another_server_said(list[0].at("error"), sshd_.port(), sshd_.port());
    EXPECT_EQ(records_beside(vault), 1u);
    EXPECT_EQ(sorted(partial_files_under(rroot())), left);
    again.close_tab(tab);
  }
  sshd_.kill();
  write_file(sshd_.dir() / "sshd_config", original);
  sshd_.restart();
  RunAgain third{vault};
  std::uint32_t tab = third.open_tab(session_id_);
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  third.close_tab(tab);
}

// A killed upload's saved connection is edited to reach another server (another key, files of its
// own). The row says so, and offers no Resume from partial files that are not there: Resume sends
// the upload afresh there, and the partial files still go once the first server is reached.
TEST_F(SftpTabsTest, AKilledUploadUnderAConnectionEditedToAnotherServerIsNotContinuedThere) {
  if (!own_fs_possible()) GTEST_SKIP() << "no mount namespace can be made here (unshare -rm fails)";
  const fs::path vault = vault_dir_.path() / "vault.json";
  ASSERT_NO_FATAL_FAILURE(leave_killed_upload(local_.path(), vault, session_id_, rroot()));
  const auto left = sorted(partial_files_under(rroot()));
  sshfx::Sshd::Options o;
  o.sftp_subsystem = own_fs_sftp(rroot());
  sshfx::Sshd other(o);
  other.authorize(key_);

  RunAgain again{vault};
  ASSERT_NO_FATAL_FAILURE(edit_connection(again, "port", other.port()));
  std::uint32_t tab = again.open_tab(session_id_);
  auto list = again.call("transfers_list").value();
  ASSERT_EQ(list.size(), 1u);
  expect_another_server_said(list[0].at("error"), sshd_.port(), other.port());
  EXPECT_EQ(records_beside(vault), 1u);
  const auto id = list[0].at("transfer_id").get<std::uint32_t>();
  ASSERT_EQ(again.call("transfer_resume", {{"transferId", id}}).value(), nullptr);
  ASSERT_TRUE(eventually([&] { return again.call("transfers_list").value()[0].at("state") == "done"; }, 60s))
      << again.call("transfers_list").value().dump();
  EXPECT_EQ(sorted(partial_files_under(rroot())), left) << "the first server's partial files were touched";
  EXPECT_EQ(records_beside(vault), 1u);
  again.close_tab(tab);

  ASSERT_NO_FATAL_FAILURE(edit_connection(again, "port", sshd_.port()));
  tab = again.open_tab(session_id_);
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  EXPECT_EQ(records_beside(vault), 0u);
  again.close_tab(tab);
}

// A paused upload whose saved connection is then edited to reach another server (another key, files
// of its own) is not resumed there: the row says where its partial file waits, and Resume goes on
// from it once the connection reaches the first server again.
TEST_F(SftpTabsTest, APausedUploadIsNotResumedOnAnotherServerTheConnectionWasEditedTo) {
  if (!own_fs_possible()) GTEST_SKIP() << "no mount namespace can be made here (unshare -rm fails)";
  sshfx::Sshd::Options o;
  o.sftp_subsystem = own_fs_sftp(rroot());
  sshfx::Sshd other(o);
  other.authorize(key_);
  const std::string big = pattern(24u << 20, 'E');
  write_file(local_.path() / "up.bin", big);
  std::uint32_t tab = open_tab();
  const std::uint32_t up = upload_paused(tab, "up.bin");
  const auto part = partial_files(rroot(), "up.bin");
  ASSERT_EQ(part.size(), 1u);
  const auto size = fs::file_size(part[0]);
  ASSERT_NO_FATAL_FAILURE(edit_connection(t_, "port", other.port()));
  t_.close_tab(tab);
  std::uint32_t tab2 = open_tab();
  const std::size_t before = progress_of(up).size();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  ASSERT_TRUE(eventually([&] {
    auto v = progress_of(up);
    return v.size() > before && v.back().at("state") != "running" && v.back().at("state") != "queued";
  }));
  const Json row = progress_of(up).back();
  ASSERT_EQ(row.at("state"), "error") << row.dump();
  const std::string user = sshfx::current_user();
  EXPECT_EQ(row.at("error"), "This connection now reaches a different server, " + user + "@127.0.0.1:" +
                                 std::to_string(other.port()) + " (host key " + other.host_fingerprint() +
                                 "), not the one this transfer ran on, " + user + "@127.0.0.1:" +
                                 std::to_string(sshd_.port()) + " (host key " + sshd_.host_fingerprint() +
                                 "), so it was not continued there. Its partial files stay on the server with the "
                                 "key on record, in " + rroot().string() +
                                 ". Press Resume once the connection reaches that server again.");
  EXPECT_EQ(partial_files(rroot(), "up.bin"), part);
  EXPECT_EQ(fs::file_size(part[0]), size);
  EXPECT_EQ(records_beside(vault_dir_.path() / "vault.json"), 1u);
  t_.close_tab(tab2);

  ASSERT_NO_FATAL_FAILURE(edit_connection(t_, "port", sshd_.port()));
  std::uint32_t tab3 = open_tab();
  ASSERT_EQ(t_.call("transfer_resume", {{"transferId", up}}).value(), nullptr);
  wait_state(up, "done");
  EXPECT_EQ(read_file(rroot() / "up.bin"), big);
  EXPECT_EQ(partial_files_under(rroot()), std::vector<fs::path>{});
  t_.close_tab(tab3);
}

namespace {

// Writes into `folder` until its file system is full.
void fill_up(const fs::path& folder) {
  std::ofstream out(folder / "filler", std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
  }
}

}  // namespace

// Not a test of its own: the application that RecordsFolderTroubleIsSaidOnTheRunningRow runs in a
// mount namespace of its own, with the records folder on a small file system that is full from the
// start, read-only, or fills while a folder upload runs. It prints what the running row says.
TEST(RecordsFolder, UploadsOnAFolderInTrouble) {
  const char* vault = std::getenv("ZD_RECORDS_VAULT");
  if (!vault) GTEST_SKIP() << "run only by the test of a records folder in trouble";
  auto env = [](const char* name) { return std::string(std::getenv(name)); };
  const std::string trouble = env("ZD_RECORDS_TROUBLE");
  const fs::path records = fs::path(vault).parent_path() / "transfers";
  fs::create_directories(records);
  ASSERT_EQ(::mount("zd-records", records.c_str(), "tmpfs", trouble == "read-only" ? MS_RDONLY : 0,
                    "size=64k,mode=0700"),
            0)
      << std::strerror(errno);
  if (trouble == "full") fill_up(records);
  TabsApp t{fs::path(vault)};
  unlock_vault(t);
  std::vector<std::shared_ptr<shell::headless::MemoryChannel>> channels;
  std::uint32_t tab = open_tab_of(t, env("ZD_RECORDS_SESSION"), channels);
  // The transfer waits in its reports until the row has been read while it runs; a folder that
  // fills does so once the first file is under way.
  std::promise<void> read;
  std::shared_future<void> was_read = read.get_future().share();
  std::atomic<bool> filled{false};
  transfers::set_progress_hook([&](std::uint32_t id, std::uint64_t done) {
    if (done == 0) return;
    if (trouble == "fills" && !filled.exchange(true)) fill_up(records);
    bool said = t.state().queue.with([&](Queue& q) { return q.find(id) && q.find(id)->error.has_value(); });
    if (said) (void)was_read.wait_for(60s);
  });
  auto up = t.call("sftp_upload", {{"termId", tab}, {"localPaths", {env("ZD_RECORDS_LOCAL")}},
                                   {"remoteDir", env("ZD_RECORDS_REMOTE")}});
  ASSERT_TRUE(up) << up.error();
  Json row;
  ASSERT_TRUE(eventually(
      [&] {
        auto list = t.call("transfers_list");
        if (list && !list->empty() && (*list)[0].at("state") == "running" && (*list)[0].at("error").is_string())
          row = (*list)[0];
        return !row.is_null();
      },
      60s));
  std::printf("ROW %s\n", row.at("error").get<std::string>().c_str());
  std::fflush(stdout);
  read.set_value();
  ASSERT_EQ(t.call("sftp_cancel", {{"transferId", row.at("transfer_id")}}).value(), nullptr);
  EXPECT_TRUE(eventually([&] { return t.call("transfers_list").value()[0].at("state") == "cancelled"; }, 60s));
  transfers::set_progress_hook({});
  t.close_tab(tab);
}

// A records folder that cannot take the record of a transfer's partial files (a full or read-only
// file system) is said on the running row at once, not only when the job ends: an application
// that ends meanwhile leaves them unrecorded.
TEST_F(SftpTabsTest, RecordsFolderTroubleIsSaidOnTheRunningRow) {
  if (tt::Process({"/usr/bin/unshare", "-rm", "true"}, {.quiet_stderr = true}).wait() != 0)
    GTEST_SKIP() << "no mount namespace can be made here (unshare -rm fails)";
  write_file(local_.path() / "one.bin", pattern(24u << 20, 'R'));
  const fs::path many = local_.path() / "many";
  fs::create_directories(many);
  for (int i = 0; i < 64; ++i) write_file(many / ("f" + std::to_string(i)), pattern(512u << 10, static_cast<char>('a' + i % 26)));
  struct Case {
    const char* trouble;
    fs::path local;
    std::string said;
    std::string then;  // when the record is kept after all
  };
  for (const Case& c :
       {Case{"full", local_.path() / "one.bin", "No space left on device (os error 28)", "Once there is room"},
        Case{"read-only", local_.path() / "one.bin", "Read-only file system (os error 30)",
             "Once the folder can be written to again"},
        Case{"fills", many, "No space left on device (os error 28)", ""}}) {
    SCOPED_TRACE(c.trouble);
    TempDir data;
    fs::copy_file(vault_dir_.path() / "vault.json", data.path() / "vault.json");
    tt::Process child({"/usr/bin/unshare", "-rm", "/usr/bin/env",
                       "ZD_RECORDS_VAULT=" + (data.path() / "vault.json").string(),
                       "ZD_RECORDS_SESSION=" + session_id_, "ZD_RECORDS_TROUBLE=" + std::string(c.trouble),
                       "ZD_RECORDS_LOCAL=" + c.local.string(), "ZD_RECORDS_REMOTE=" + rroot().string(),
                       fs::read_symlink("/proc/self/exe").string(),
                       "--gtest_filter=RecordsFolder.UploadsOnAFolderInTrouble"},
                      {.pipe_stdout = true});
    std::string row;
    ASSERT_TRUE(child.wait_for_line([](const std::string& l) { return l.starts_with("ROW "); }, 120s, &row))
        << "the application never showed a running row that says so";
    const std::string records = (data.path() / "transfers").string();
    const std::string expected = c.trouble == std::string("fills")
                                     ? "ROW The record of this transfer's partial files cannot be written (" + records + "/"
                                     : "ROW The record of this transfer's partial files cannot be kept (" + records + ": " + c.said +
                                           "): should the application end before the transfer does, they would stay "
                                           "where they are. " + c.then + ", Pause and Resume keep it.";
    if (c.trouble == std::string("fills")) {
      EXPECT_TRUE(row.starts_with(expected)) << row;
      EXPECT_NE(row.find(c.said), std::string::npos) << row;
    } else {
      EXPECT_EQ(row, expected);
    }
    EXPECT_EQ(child.wait(120s), 0);
    for (const auto& e : fs::directory_iterator(rroot())) fs::remove_all(e.path());
  }
}
