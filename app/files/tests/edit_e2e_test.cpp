// Edit in place through the dispatcher against OpenSSH on loopback. The opener is a script that
// records its arguments and edits the copy the way editors do (in place, or by renaming the old
// file away and writing a new one); remote changes are made on the server's disk; the watcher
// polls fast and its clock can be moved.
#include <future>
#include <set>

#include "app/files/edit.h"
#include "app/files/tests/sftp_tabs_support.h"
#include "base/unicode.h"

using namespace zd;
using namespace zd::testing;
using sshfx::read_file;
using sshfx::write_file;

namespace {

class MovableClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead_.load());
  }
  void advance(std::chrono::steady_clock::duration d) { ahead_ += std::chrono::nanoseconds(d).count(); }

 private:
  std::atomic<std::int64_t> ahead_{0};
};

constexpr auto POLL = 100ms;
constexpr int MISSING_POLLS = 10;

class EditTest : public SftpTabsTest {
 protected:
  EditTest() : opener_("ZAVIKTERM_OPEN_CMD", (local_.path() / "opener.sh").string()) {
    write_file(local_.path() / "opener.sh",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" >> '" + (local_.path() / "args").string() + "'\n"
               "case \"$(cat '" + (local_.path() / "action").string() + "' 2>/dev/null)\" in\n"
               "  inplace) sleep 0.2; printf 'edited in place\\n' > \"$1\" ;;\n"
               "  rename) sleep 0.2; mv \"$1\" \"$1~\"; sleep 0.3; printf 'saved by rename\\n' > \"$1.new\";"
               " mv \"$1.new\" \"$1\"; rm -f \"$1~\" ;;\n"
               "esac\n",
               fs::perms(0755));
    commands::set_edit_timing({&clock_, POLL, std::chrono::hours(12), MISSING_POLLS});
  }

  void action(const std::string& a) { write_file(local_.path() / "action", a); }

  std::uint32_t edit(std::uint32_t tab, const std::string& remote) {
    auto r = t_.call("sftp_edit", {{"termId", tab}, {"remote", remote}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::uint32_t>() : 0;
  }
  fs::path folder(std::uint32_t id) const { return vault_dir_.path() / "edit" / std::to_string(id); }
  bool wait_states(std::uint32_t id, std::string_view state, std::size_t n) {
    return eventually([&] { return edit_states(id, state) >= n; }, 30s);
  }
  // A change on the server that the edit did not make: new content and a later time.
  void change_remote(const fs::path& p, const std::string& text) {
    write_file(p, text);
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(100));
  }
  void stop(std::uint32_t id) {
    ASSERT_EQ(t_.call("sftp_edit_stop", {{"editId", id}}).value(), nullptr);
    ASSERT_TRUE(wait_states(id, "stopped", 1));
  }

  MovableClock clock_;
  ScopedEnv opener_;
};

}  // namespace

TEST(EditNames, TheCopyIsNamedAfterTheRemoteFile) {
  EXPECT_EQ(commands::edit_name("/etc/nginx/nginx.conf"), "nginx.conf");
  EXPECT_EQ(commands::edit_name("notes"), "notes");
  for (std::string_view bad : {"/etc/", "/srv/..", "", "/a/b\\c"}) EXPECT_EQ(commands::edit_name(bad), "file") << bad;
}

TEST_F(EditTest, SavesAreUploadedARemoteChangeIsAConflictOnceAndForceSendsIt) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "conf.txt", "original\n");
  action("inplace");
  std::uint32_t id = edit(tab, r("conf.txt"));
  fs::path copy = folder(id) / "conf.txt";
  EXPECT_EQ(edit_events(id).at(0),
            (Json{{"edit_id", id}, {"name", "conf.txt"}, {"state", "watching"}, {"message", nullptr}}));
  EXPECT_EQ(fs::status(folder(id)).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(eventually([&] { return fs::exists(local_.path() / "args") && read_file(local_.path() / "args") == copy.string() + "\n"; }));

  // The opener's save reaches the server.
  ASSERT_TRUE(wait_states(id, "uploaded", 1));
  EXPECT_EQ(read_file(rroot() / "conf.txt"), "edited in place\n");
  std::vector<std::string> states;
  for (const auto& e : edit_events(id)) states.push_back(e.at("state"));
  EXPECT_EQ(states, (std::vector<std::string>{"watching", "uploading", "uploaded"}));

  // Someone changes the server's copy; the next local save is held back, and said so once.
  change_remote(rroot() / "conf.txt", "changed on the server\n");
  write_file(copy, "second local\n");
  ASSERT_TRUE(wait_states(id, "conflict", 1));
  std::this_thread::sleep_for(POLL * 6);
  EXPECT_EQ(edit_states(id, "conflict"), 1u);
  EXPECT_EQ(edit_events(id).back(),
            (Json{{"edit_id", id}, {"name", "conf.txt"}, {"state", "conflict"},
                  {"message", "The remote file changed since you opened it. Not uploaded."}}));
  EXPECT_EQ(read_file(rroot() / "conf.txt"), "changed on the server\n");

  // Forced, it goes; and the edit's own upload is no remote change at the next save.
  ASSERT_EQ(t_.call("sftp_edit_force", {{"editId", id}}).value(), nullptr);
  ASSERT_TRUE(wait_states(id, "uploaded", 2));
  EXPECT_EQ(read_file(rroot() / "conf.txt"), "second local\n");
  write_file(copy, "third local\n");
  ASSERT_TRUE(wait_states(id, "uploaded", 3));
  EXPECT_EQ(read_file(rroot() / "conf.txt"), "third local\n");
  EXPECT_EQ(edit_states(id, "conflict"), 1u);

  // Nothing pending: stopping removes the folder and forgets the id.
  stop(id);
  EXPECT_EQ(edit_events(id).back().at("message"), nullptr);
  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_TRUE(t_.state().edits.with([](auto& m) { return m.empty(); }));
  EXPECT_EQ(t_.call("sftp_edit_stop", {{"editId", id}}).value(), nullptr);
  EXPECT_EQ(t_.call("sftp_edit_force", {{"editId", 777}}).value(), nullptr);
}

// An editor that moves the old file away before it writes the new one leaves the copy missing for a
// moment; the edit goes on and sends the new file.
TEST_F(EditTest, ASaveByRenameIsUploadedAndDoesNotEndTheEdit) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "renamed.txt", "before\n");
  action("rename");
  std::uint32_t id = edit(tab, r("renamed.txt"));
  ASSERT_TRUE(wait_states(id, "uploaded", 1));
  EXPECT_EQ(read_file(rroot() / "renamed.txt"), "saved by rename\n");
  EXPECT_EQ(edit_states(id, "stopped"), 0u);
  stop(id);
  EXPECT_FALSE(fs::exists(folder(id)));

  // Gone for good, it ends the edit after a few polls.
  action("none");
  std::uint32_t again = edit(tab, r("renamed.txt"));
  fs::remove(folder(again) / "renamed.txt");
  ASSERT_TRUE(wait_states(again, "stopped", 1));
  EXPECT_EQ(edit_events(again).back().at("message"), nullptr);
  EXPECT_FALSE(fs::exists(folder(again)));
  EXPECT_EQ(edit_states(again, "uploading"), 0u);
}

// Changes that never reached the server are not thrown away when the edit ends: the copy is kept
// where it survives, and the "stopped" message says where.
TEST_F(EditTest, StoppingWithChangesNotUploadedKeepsTheCopy) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "held.txt", "server\n");
  std::uint32_t id = edit(tab, r("held.txt"));
  change_remote(rroot() / "held.txt", "server, changed\n");
  write_file(folder(id) / "held.txt", "my work\n");
  ASSERT_TRUE(wait_states(id, "conflict", 1));
  stop(id);
  fs::path kept = downloads() / "held.txt";
  EXPECT_EQ(edit_events(id).back().at("message"),
            "Your changes to held.txt were not uploaded. The file is kept at " + kept.string() + ".");
  EXPECT_EQ(read_file(kept), "my work\n");
  EXPECT_EQ(read_file(rroot() / "held.txt"), "server, changed\n");
  EXPECT_FALSE(fs::exists(folder(id)));

  // A save that had not settled yet when the tab closed counts the same.
  std::uint32_t second = edit(tab, r("held.txt"));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder(second) / "held.txt"); }));
  std::this_thread::sleep_for(POLL * 2);
  write_file(folder(second) / "held.txt", "typed just before closing\n");
  ASSERT_EQ(t_.call("sftp_edit_stop", {{"editId", second}}).value(), nullptr);
  ASSERT_TRUE(wait_states(second, "stopped", 1));
  EXPECT_EQ(read_file(downloads() / "held (1).txt"), "typed just before closing\n");
}

// A folder that took the file's place on the server while it was edited stays where it is, even
// when the save is forced: the save fails naming the folder, and nothing hidden is left beside it.
TEST_F(EditTest, AForcedSaveNeverReplacesAFolderThatTookTheFilesPlace) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "conf.txt", "original\n");
  std::uint32_t id = edit(tab, r("conf.txt"));
  ASSERT_TRUE(eventually([&] { return fs::exists(folder(id) / "conf.txt"); }));
  fs::remove(rroot() / "conf.txt");
  fs::create_directories(rroot() / "conf.txt");
  change_remote(rroot() / "conf.txt" / "inside.txt", "someone's\n");
  fs::last_write_time(rroot() / "conf.txt", fs::last_write_time(rroot() / "conf.txt") + std::chrono::seconds(100));
  write_file(folder(id) / "conf.txt", "my work\n");
  ASSERT_TRUE(wait_states(id, "conflict", 1));
  ASSERT_EQ(t_.call("sftp_edit_force", {{"editId", id}}).value(), nullptr);
  ASSERT_TRUE(eventually([&] { return edit_states(id, "error") + edit_states(id, "uploaded") > 0; }, 30s));
  EXPECT_EQ(edit_events(id).back().at("message"),
            r("conf.txt") + " is a folder on the server; a file cannot take its place");
  EXPECT_TRUE(fs::is_directory(rroot() / "conf.txt"));
  EXPECT_EQ(read_file(rroot() / "conf.txt" / "inside.txt"), "someone's\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(rroot())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"conf.txt"}));
  stop(id);
  EXPECT_EQ(read_file(downloads() / "conf.txt"), "my work\n");
}

// Twelve hours without a save or an upload end the edit; a save restarts the count.
TEST_F(EditTest, TheTimeLimitCountsFromTheLastActivity) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "long.txt", "start\n");
  std::uint32_t id = edit(tab, r("long.txt"));
  clock_.advance(std::chrono::hours(11));
  std::this_thread::sleep_for(POLL * 3);
  write_file(folder(id) / "long.txt", "eleven hours in\n");
  ASSERT_TRUE(wait_states(id, "uploaded", 1));
  clock_.advance(std::chrono::hours(11));  // 22 hours after the start, 11 after the save
  std::this_thread::sleep_for(POLL * 5);
  EXPECT_EQ(edit_states(id, "stopped"), 0u);
  clock_.advance(std::chrono::hours(2));
  ASSERT_TRUE(wait_states(id, "stopped", 1));
  EXPECT_EQ(edit_events(id).back().at("message"), nullptr);
  EXPECT_FALSE(fs::exists(folder(id)));
  EXPECT_EQ(read_file(rroot() / "long.txt"), "eleven hours in\n");
}

// A name that is not UTF-8, sent as the listing gave it, is fetched and saved back under its own
// bytes; its U+FFFD look-alike is not touched.
TEST_F(EditTest, AFileWhoseNameIsNotUtf8IsEditedUnderItsOwnName) {
  std::uint32_t tab = open_tab();
  write_file(rroot() / "e\xFF", "raw\n");
  write_file(rroot() / "e\xEF\xBF\xBD", "look-alike\n");
  action("inplace");
  std::uint32_t id = edit(tab, unicode::escape_raw(r("e\xFF")));
  ASSERT_TRUE(wait_states(id, "uploaded", 1));
  EXPECT_EQ(read_file(rroot() / "e\xFF"), "edited in place\n");
  EXPECT_EQ(read_file(rroot() / "e\xEF\xBF\xBD"), "look-alike\n");
  stop(id);
}

// Closing a tab while an edit's save is being uploaded: the save finishes within the grace, or is
// cancelled after it; either way no hidden upload file stays on the server and the remote file is
// whole, the old one or the new one. A save still being written when its upload began is the one
// that goes within the grace.
TEST_F(EditTest, ClosingTheTabDuringASaveFinishesOrCancelsItCleanly) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration grace;
    bool lands;
  };
  const Case cases[] = {{"waited for", std::chrono::seconds(120), true}, {"cancelled", std::chrono::seconds(0), false}};
  const std::string latest(std::size_t{96} << 20, 's');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    commands::set_edit_timing({&clock_, POLL, std::chrono::hours(12), MISSING_POLLS, c.grace});
    std::uint32_t tab = open_tab();
    write_file(rroot() / "big.txt", "original\n");
    std::uint32_t id = edit(tab, r("big.txt"));
    write_file(folder(id) / "big.txt", latest);
    ASSERT_TRUE(wait_states(id, "uploading", 1));
    // The close waits out the grace and then the cancel, on top of what a close takes anyway.
    t_.close_tab(tab, std::chrono::duration_cast<std::chrono::milliseconds>(c.grace + EDIT_CANCEL_LIMIT) + 60s);
    ASSERT_TRUE(wait_states(id, "stopped", 1));
    for (const auto& e : fs::directory_iterator(rroot()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
    EXPECT_EQ(read_file(rroot() / "big.txt") == latest, c.lands);
    if (c.lands) {
      EXPECT_EQ(edit_events(id).back().at("message"), nullptr);
    } else {
      EXPECT_EQ(read_file(rroot() / "big.txt"), "original\n");
      // The change that did not go is kept where the user can find it, and said so.
      fs::path kept = downloads() / "big.txt";
      EXPECT_EQ(edit_events(id).back().at("message"),
                "Your changes to big.txt were not uploaded. The file is kept at " + kept.string() + ".");
      EXPECT_EQ(read_file(kept) == latest, true);
    }
    EXPECT_TRUE(eventually([&] { return sftp_servers() == 0u; }));
  }
}

TEST_F(EditTest, ClosingTheTabEndsItsEditsAndItsSftpSession) {
  std::uint32_t tab = open_tab(), other = open_tab();
  write_file(rroot() / "one.txt", "1\n");
  write_file(rroot() / "two.txt", "2\n");
  std::uint32_t a = edit(tab, r("one.txt")), b = edit(tab, r("two.txt")), c = edit(other, r("one.txt"));
  EXPECT_EQ(sftp_servers(), 2u);
  t_.close_tab(tab);
  ASSERT_TRUE(wait_states(a, "stopped", 1));
  ASSERT_TRUE(wait_states(b, "stopped", 1));
  EXPECT_FALSE(fs::exists(folder(a)));
  EXPECT_FALSE(fs::exists(folder(b)));
  EXPECT_FALSE(t_.state().files.contains(tab));
  EXPECT_TRUE(eventually([&] { return sftp_servers() == 1u; }));
  // The other tab's edit goes on.
  std::this_thread::sleep_for(POLL * 3);
  EXPECT_EQ(edit_states(c, "stopped"), 0u);
  EXPECT_EQ(t_.state().edits.with([](auto& m) { return m.size(); }), 1u);
  stop(c);
}
