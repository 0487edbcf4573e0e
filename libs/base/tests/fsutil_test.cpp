// Private file writes: a name someone else prepared (a link, a leftover temporary, a file that
// appeared meanwhile) is never written through, and new files are private from their first byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fsutil.h"

using namespace zd;
namespace fs = std::filesystem;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "zd-fsutil-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(SecretFile, ALinkAtTheTemporaryNameIsRemovedNotFollowed) {
  Dir d;
  fs::path target = d.path / "vault.json", tmp = d.path / "vault.tmp", elsewhere = d.path / "elsewhere";
  spit(elsewhere, "someone else's file");
  spit(target, "old");
  fs::create_symlink(elsewhere, tmp);
  ASSERT_TRUE(write_secret_file(target, as_bytes("new"), tmp));
  EXPECT_EQ(slurp(elsewhere), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));

  // A dangling link (a file the writer would have created elsewhere) and a leftover temporary that
  // others could read are treated alike.
  fs::create_symlink(d.path / "created-elsewhere", tmp);
  ASSERT_TRUE(write_secret_file(target, as_bytes("newer"), tmp));
  EXPECT_FALSE(fs::exists(d.path / "created-elsewhere"));
  spit(tmp, "leftover");
  fs::permissions(tmp, fs::perms::all);
  ASSERT_TRUE(write_secret_file(target, as_bytes("newest"), tmp));
  EXPECT_EQ(slurp(target), "newest");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(SecretFile, CreationNeverReplacesWhatHoldsTheName) {
  Dir d;
  fs::path target = d.path / "vault.json";
  ASSERT_TRUE(create_secret_file(target, as_bytes("first")));
  EXPECT_EQ(mode_of(target), 0600u);
  auto second = create_secret_file(target, as_bytes("second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().err, EEXIST);
  EXPECT_EQ(slurp(target), "first");
  // The refused creation left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);
  // A link under the name counts as taken, dangling or not.
  fs::path link = d.path / "link.json";
  fs::create_symlink(d.path / "nowhere", link);
  EXPECT_EQ(create_secret_file(link, as_bytes("x")).error().err, EEXIST);
  EXPECT_FALSE(fs::exists(d.path / "nowhere"));
}

TEST(SecretFile, CreatePrivateRefusesLinksAndExistingFiles) {
  Dir d;
  fs::path p = d.path / "log.txt";
  auto fd = create_private(p);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(create_private(p).error(), EEXIST);
  fs::path link = d.path / "link.txt";
  fs::create_symlink(d.path / "target.txt", link);
  EXPECT_EQ(create_private(link).error(), EEXIST);
  EXPECT_FALSE(fs::exists(d.path / "target.txt"));
}

namespace zd {
namespace {

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low{std::min<rlim_t>(256, saved.rlim_max), saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace zd
