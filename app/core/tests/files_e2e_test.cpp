// The file handle of a tab over SFTP against OpenSSH's sftp-server: errors as the user reads them,
// the removal walk that never follows a link, and transfers that resume only what the job itself
// wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/files.h"
#include "base/tests/cpu_time.h"
#include "ssh/connection.h"
#include "ssh/tests/fixtures/run_sync.h"
#include "ssh/tests/fixtures/sshd.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::ssh::testing;
using namespace std::chrono_literals;

namespace {

rt::Task<bool> accept(ssh::HostKeyFacts) { co_return true; }

class FilesOverSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(keys_.path(), "id");
    sshd_.authorize(key_);
    ssh::ConnectParams hop;
    hop.host = "127.0.0.1";
    hop.port = sshd_.port();
    hop.user = current_user();
    hop.auth = ssh::AuthMethod::key_file(key_.private_key.string());
    auto c = run_sync(ssh::SshConnection::connect_chain_with(
        {hop}, {}, [](ssh::HostKeyFacts f) { return accept(std::move(f)); }));
    ASSERT_TRUE(c) << c.error().text();
    conn_ = *c;
    auto s = run_sync(conn_->open_sftp());
    ASSERT_TRUE(s) << s.error().text();
    files_ = Files(*s);
    root_ = remote_.path();
  }
  void TearDown() override {
    if (conn_) run_sync(files_.close());
  }
  std::string r(const std::string& rel) const { return (root_ / rel).string(); }

  TempDir keys_, remote_, local_;
  KeyPair key_;
  Sshd sshd_;
  std::shared_ptr<ssh::SshConnection> conn_;
  Files files_;
  fs::path root_;
};

TEST(FErrFrom, CancelStaysACancelEverythingElseIsItsSentence) {
  EXPECT_EQ(FErr::from(ssh::SshError::cancelled()), FErr::cancelled());
  EXPECT_EQ(FErr::from(ssh::SshError::cancelled()).text(), "cancelled");
  FErr e = FErr::from(ssh::SshError::channel("No such file"));
  EXPECT_FALSE(e.is_cancelled());
  EXPECT_EQ(e.text(), "channel error: No such file");
  EXPECT_FALSE(FErr::message("cancelled").is_cancelled());
}

TEST_F(FilesOverSftp, BrowsingOperationsAndTheirErrors) {
  auto home = run_sync(files_.home());
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, fs::canonical(::getpwuid(::getuid())->pw_dir).string());
  ASSERT_TRUE(run_sync(files_.mkdir(r("d"))));
  write_file(root_ / "d" / "f", "12345");
  auto st = run_sync(files_.stat(r("d/f")));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(st->mtime);
  // The type bits are masked away: only the permissions reach the server.
  ASSERT_TRUE(run_sync(files_.chmod(r("d/f"), 0100755)));
  EXPECT_EQ(fs::status(root_ / "d" / "f").permissions(), fs::perms(0755));
  ASSERT_TRUE(run_sync(files_.rename(r("d/f"), r("d/g"))));
  auto list = run_sync(files_.list(r("d")));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "g");
  auto missing = run_sync(files_.list(r("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "channel error: No such file");
  EXPECT_EQ(run_sync(files_.canonicalize(r("d/../d"))).value(), r("d"));
}

// Renaming or moving never puts an entry in the place of another, whatever either is: both stay.
TEST_F(FilesOverSftp, RenameNeverReplacesAnything) {
  struct Case {
    const char* what;
    std::function<void()> from, to;
  } cases[] = {
      {"a file onto a folder", [&] { write_file(root_ / "a", "a"); },
       [&] { fs::create_directories(root_ / "b" / "in"); }},
      {"a folder onto a file", [&] { fs::create_directories(root_ / "a" / "in"); }, [&] { write_file(root_ / "b", "b"); }},
      {"a folder onto an empty folder", [&] { fs::create_directories(root_ / "a" / "in"); },
       [&] { fs::create_directories(root_ / "b"); }},
      {"a file onto a file", [&] { write_file(root_ / "a", "a"); }, [&] { write_file(root_ / "b", "b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "a");
    fs::remove_all(root_ / "b");
    c.from();
    c.to();
    bool a_dir = fs::is_directory(root_ / "a"), b_dir = fs::is_directory(root_ / "b");
    EXPECT_FALSE(run_sync(files_.rename(r("a"), r("b"))));
    EXPECT_EQ(fs::is_directory(root_ / "a"), a_dir);
    EXPECT_EQ(fs::is_directory(root_ / "b"), b_dir);
    EXPECT_EQ(fs::exists(root_ / "a" / "in"), a_dir);
  }
}

TEST_F(FilesOverSftp, RemovalNeverFollowsALinkAndRefusesAFullFolderWithoutRecursion) {
  fs::create_directories(root_ / "keep" / "inside");
  write_file(root_ / "keep" / "inside" / "precious", "p");
  fs::create_directories(root_ / "tree" / "a" / "b");
  fs::create_directories(root_ / "tree" / "empty");
  write_file(root_ / "tree" / "x", "x");
  write_file(root_ / "tree" / "a" / "y", "y");
  write_file(root_ / "tree" / "a" / "b" / "z", "z");
  fs::create_directory_symlink(root_ / "keep", root_ / "tree" / "a" / "link-out");
  fs::create_directory_symlink(root_ / "keep", root_ / "top-link");

  for (bool recursive : {false, true}) {
    SCOPED_TRACE(recursive ? "recursive" : "plain");
    fs::create_directory_symlink(root_ / "keep", root_ / "l");
    ASSERT_TRUE(run_sync(files_.remove(r("l"), recursive)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "l")));
    EXPECT_TRUE(fs::exists(root_ / "keep" / "inside" / "precious"));
  }
  auto refused = run_sync(files_.remove(r("tree"), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "channel error: Failure");
  EXPECT_TRUE(fs::exists(root_ / "tree" / "x"));

  ASSERT_TRUE(run_sync(files_.remove(r("tree"), true)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  EXPECT_TRUE(fs::exists(root_ / "keep" / "inside" / "precious"));
  auto gone = run_sync(files_.remove(r("tree"), true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "channel error: No such file");
}

// Hostile trees under a recursive removal. One that invents folders without end, wide or deep,
// stops with a sentence, before anything goes, at a processor cost of seconds; the fake fails a
// walk far past the bounds with another sentence. One whose listing names entries outside it
// ("../victim", "a/b") has only itself removed. The fake refuses every other removal, so one
// asked for would fail with another sentence.
TEST(FilesOverSftpFake, RemovingAHostileTreeIsBoundedAndStaysInside) {
  TempDir keys, served;
  KeyPair key = make_key(keys.path(), "id");
  Sshd::Options o;
  o.sftp_subsystem = "/usr/bin/python3 " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_fake.py " + served.path().string();
  Sshd sshd(o);
  sshd.authorize(key);
  ssh::ConnectParams hop;
  hop.host = "127.0.0.1";
  hop.port = sshd.port();
  hop.user = current_user();
  hop.auth = ssh::AuthMethod::key_file(key.private_key.string());
  auto c = run_sync(
      ssh::SshConnection::connect_chain_with({hop}, {}, [](ssh::HostKeyFacts f) { return accept(std::move(f)); }));
  ASSERT_TRUE(c) << c.error().text();
  auto s = run_sync((*c)->open_sftp());
  ASSERT_TRUE(s) << s.error().text();
  Files files(*s);
  for (auto [from, sentence] :
       {std::pair{"/wide", "the folder holds more than 250000 entries; remove its parts one at a time"},
        std::pair{"/deep", "the folder is nested more than 100 levels deep"},
        std::pair{"/hostile", ""}}) {
    SCOPED_TRACE(from);
    auto start = zd::testing::cpu_time();
    auto r = run_sync(files.remove(from, true));
    EXPECT_EQ(r ? "" : r.error().text(), sentence);
    EXPECT_LT(zd::testing::cpu_time() - start, 10s);
  }
  run_sync(files.close());
}

TEST_F(FilesOverSftp, TransfersReportDoneBytesBothWays) {
  write_file(local_ / "one.txt", std::string(300'000, 'q'));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto record = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  auto up =
      run_sync(files_.upload_opts(local_ / "one.txt", r("one.txt"), record, nullptr, false, true, false));
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, 300'000u);
  auto down =
      run_sync(files_.download_opts(r("one.txt"), local_ / "back.txt", record, nullptr, false, true, false));
  ASSERT_TRUE(down);
  EXPECT_EQ(read_file(local_ / "back.txt"), std::string(300'000, 'q'));
  auto tree_up = run_sync(files_.upload_opts(local_.path(), r("copy"), record, nullptr, false, true, true));
  ASSERT_TRUE(tree_up);
  EXPECT_EQ(*tree_up, 600'000u);
  auto tree_down =
      run_sync(files_.download_opts(r("copy"), local_ / "again", record, nullptr, false, true, true));
  ASSERT_TRUE(tree_down);
  EXPECT_EQ(read_file(local_ / "again" / "back.txt"), std::string(300'000, 'q'));
  for (auto [d, t] : calls) EXPECT_LE(d, t);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto stopped =
      run_sync(files_.download_opts(r("one.txt"), local_ / "c.txt", record, cancel, false, false, false));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
}

// A resumed upload continues only files this job opened itself: a stale remote file, or one that
// an earlier attempt never reached, is rewritten from the start, not appended to.
TEST_F(FilesOverSftp, ResumedUploadsNeverAppendToFilesTheJobDidNotWrite) {
  std::string body(12'000'000, 'N');  // more than one file keeps in flight
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  write_file(local_ / "new.bin", body);
  write_file(root_ / "new.bin", "STALE CONTENT FROM BEFORE");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  auto record = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };

  auto single =
      run_sync(files_.upload_opts(local_ / "new.bin", r("new.bin"), record, nullptr, true, true, false));
  ASSERT_TRUE(single);
  EXPECT_EQ(read_file(root_ / "new.bin"), body);
  EXPECT_EQ(calls.front().first, 0u);

  // The same job, cancelled after its first block and resumed with its own log, continues.
  auto log = std::make_shared<ssh::WriteLog>();
  fs::remove(root_ / "new.bin");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  calls.clear();
  auto stop_after_first = [&](std::uint64_t d, std::uint64_t t) {
    calls.emplace_back(d, t);
    if (calls.size() == 2) *cancel = true;
  };
  auto first = run_sync(files_.upload_opts(local_ / "new.bin", r("new.bin"), stop_after_first, cancel, false,
                                           true, false, log));
  ASSERT_FALSE(first);
  // What it wrote sits beside the target until complete.
  EXPECT_FALSE(fs::exists(root_ / "new.bin"));
  auto kept = partial_files(root_, "new.bin");
  ASSERT_EQ(kept.size(), 1u);
  auto partial = fs::file_size(kept[0]);
  ASSERT_GT(partial, 0u);
  calls.clear();
  auto second =
      run_sync(files_.upload_opts(local_ / "new.bin", r("new.bin"), record, nullptr, true, true, false, log));
  ASSERT_TRUE(second);
  EXPECT_EQ(calls.front().first, partial);
  EXPECT_EQ(read_file(root_ / "new.bin"), body);

  // A folder: the file the log names resumes; the other starts over beside a stale partial file
  // that is not the job's, and leaves it as it is.
  fs::create_directories(local_ / "dir");
  write_file(local_ / "dir" / "mine", "0123456789");
  write_file(local_ / "dir" / "theirs", "abcdefghij");
  fs::create_directories(root_ / "dir");
  // The job wrote the first half of "mine": continued, the partial file itself becomes the target.
  write_file(root_ / "dir" / ".mine.part", "01234");
  auto inode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t mine_inode = inode_of(root_ / "dir" / ".mine.part");
  write_file(root_ / "dir" / ".theirs.part", "OLD");
  auto tree_log = std::make_shared<ssh::WriteLog>();
  tree_log->add(r("dir") + "/mine", r("dir") + "/.mine.part");
  tree_log->wrote(r("dir") + "/mine", 5, 5);
  calls.clear();
  auto tree =
      run_sync(files_.upload_opts(local_ / "dir", r("dir"), record, nullptr, true, true, true, tree_log));
  ASSERT_TRUE(tree);
  EXPECT_EQ(read_file(root_ / "dir" / "mine"), "0123456789");
  EXPECT_EQ(inode_of(root_ / "dir" / "mine"), mine_inode);
  EXPECT_EQ(read_file(root_ / "dir" / "theirs"), "abcdefghij");
  EXPECT_EQ(*tree, 20u);
  EXPECT_FALSE(fs::exists(root_ / "dir" / ".mine.part"));
  EXPECT_EQ(read_file(root_ / "dir" / ".theirs.part"), "OLD");
  EXPECT_TRUE(tree_log->parts().empty());
}

}  // namespace
