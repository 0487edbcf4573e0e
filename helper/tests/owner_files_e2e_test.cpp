// Root acting in the owner's data folder: every link the owner can plant (at each temporary name,
// at the files, in place of the folder) is tried, and nothing outside the folder may change owner
// or content. Needs root and real users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/as_user.h"
#include "helper/owner_files.h"
#include "support.h"

namespace zd::helper {
namespace {

namespace fs = std::filesystem;
using testing::TestUser;
using testing::read_file;
using testing::write_file;

struct Snapshot {
  uid_t uid;
  gid_t gid;
  std::string text;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snap(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid, read_file(p)};
}

// The fs uid of one thread as the kernel reports it (the fourth number of "Uid:").
uid_t fsuid_of_this_thread() {
  std::ifstream in("/proc/thread-self/status");
  std::string key;
  while (in >> key) {
    if (key == "Uid:") {
      uid_t r, e, s, f;
      in >> r >> e >> s >> f;
      return f;
    }
  }
  return static_cast<uid_t>(-1);
}

class OwnerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's writes in a user's folder are what is checked";
    owner_ = testing::ensure_user("zdh-owner");
    char tmpl[] = "/tmp/zdh-victims-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    victims_ = tmpl;
    ::chmod(victims_.c_str(), 0755);
    write_file(victims_ / "passwd", "root:x:0:0\n", 0644);
    write_file(victims_ / "shadow", "root:secret-hash\n", 0600);
    fs::create_directory(victims_ / "rootonly");
    ::chmod((victims_ / "rootonly").c_str(), 0755);
    static std::atomic<int> n{0};
    dir_ = owner_.home / ("zdh-folder-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directory(dir_);
    ::chown(dir_.c_str(), owner_.uid, owner_.gid);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(victims_, ec);
  }
  void plant(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, dir_ / name);
    ::lchown((dir_ / name).c_str(), owner_.uid, owner_.gid);
  }

  TestUser owner_;
  fs::path victims_, dir_;
};

TEST_F(OwnerFolderTest, IdentityChangesOnlyTheCallingThread) {
  uid_t inside = 0, beside = 0;
  std::atomic<bool> entered{false}, checked{false};
  std::thread t([&] {
    auto user = lookup_user(owner_.uid);
    ASSERT_TRUE(user);
    auto as = AsUser::enter(*user);
    ASSERT_TRUE(as) << as.error();
    inside = fsuid_of_this_thread();
    entered = true;
    while (!checked) std::this_thread::yield();
  });
  while (!entered) std::this_thread::yield();
  beside = fsuid_of_this_thread();
  checked = true;
  t.join();
  EXPECT_EQ(inside, owner_.uid);
  EXPECT_EQ(beside, 0u);
  EXPECT_EQ(fsuid_of_this_thread(), 0u);
}

// Links at each temporary name and at each file: the writes land in the folder, owned by the owner,
// and the files the links point at keep their owner and content.
TEST_F(OwnerFolderTest, LinksAtEveryNameReachNothingOutside) {
  for (const char* tmp : {"remote-unattended.tmp", "remote-log.tmp", "remote-peers.tmp"})
    plant(tmp, victims_ / "passwd");
  plant("remote-unattended.json", victims_ / "passwd");
  plant("remote-log.jsonl", victims_ / "shadow");
  const Snapshot passwd = snap(victims_ / "passwd"), shadow = snap(victims_ / "shadow");

  OwnerFolder folder(owner_.uid, dir_);
  unattended::Config c;
  c.enabled = true;
  ASSERT_TRUE(folder.save(c));
  folder.log("connected", "Desk (at the login screen)");

  EXPECT_EQ(snap(victims_ / "passwd"), passwd);
  EXPECT_EQ(snap(victims_ / "shadow"), shadow);
  for (const char* name : {"remote-unattended.json", "remote-log.jsonl"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_uid, owner_.uid) << name;
    EXPECT_EQ(st.st_gid, owner_.gid) << name;
  }
  EXPECT_EQ(read_file(dir_ / "remote-log.jsonl").find("secret-hash"), std::string::npos);
  EXPECT_TRUE(folder.load().enabled);
}

// The folder itself swapped for a link to a folder of root's: as the owner, nothing can be made there.
TEST_F(OwnerFolderTest, FolderSwappedForALinkToRootsFolder) {
  fs::path swapped = dir_ / "data";
  fs::create_directory_symlink(victims_ / "rootonly", swapped);
  ::lchown(swapped.c_str(), owner_.uid, owner_.gid);
  OwnerFolder folder(owner_.uid, swapped);
  EXPECT_FALSE(folder.save(unattended::Config{}));
  folder.log("connected", "x");
  EXPECT_TRUE(fs::is_empty(victims_ / "rootonly"));
}

TEST_F(OwnerFolderTest, IdentityIsExactly64BytesAndNeverALink) {
  OwnerFolder folder(owner_.uid, dir_);
  EXPECT_FALSE(folder.identity());
  for (std::size_t size : {63u, 65u}) {
    write_file(dir_ / "remote-identity.key", std::string(size, 'k'), 0600);
    ::chown((dir_ / "remote-identity.key").c_str(), owner_.uid, owner_.gid);
    EXPECT_FALSE(folder.identity()) << size;
  }
  write_file(dir_ / "remote-identity.key", std::string(64, 'k'), 0600);
  ::chown((dir_ / "remote-identity.key").c_str(), owner_.uid, owner_.gid);
  auto id = folder.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  fs::remove(dir_ / "remote-identity.key");
  write_file(victims_ / "key", std::string(64, 'r'), 0600);
  plant("remote-identity.key", victims_ / "key");
  EXPECT_FALSE(folder.identity());
}

// Handing a file over goes through a descriptor of the name itself: a link or a second hard link
// (someone else's file linked in, where the system allows it) is left alone.
TEST_F(OwnerFolderTest, GiveToOwnerNeverFollows) {
  plant("remote-log.jsonl", victims_ / "shadow");
  ASSERT_EQ(::link((victims_ / "passwd").c_str(), (dir_ / "remote-unattended.json").c_str()), 0);
  write_file(dir_ / "remote-peers.json", "[]", 0600);
  const Snapshot passwd = snap(victims_ / "passwd"), shadow = snap(victims_ / "shadow");
  int dfd = ::open(dir_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  for (const char* name : {"remote-log.jsonl", "remote-unattended.json", "remote-peers.json"})
    give_to_owner(dfd, name, owner_.uid);
  ::close(dfd);
  EXPECT_EQ(snap(victims_ / "passwd"), passwd);
  EXPECT_EQ(snap(victims_ / "shadow"), shadow);
  EXPECT_EQ(snap(dir_ / "remote-peers.json").uid, owner_.uid);
}

}  // namespace
}  // namespace zd::helper
