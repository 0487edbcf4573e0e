// The FTP client against real servers on loopback (pyftpdlib with MLSD and explicit FTPS, vsftpd
// with LIST only and implicit FTPS) and the scripted fake for what they will not do on demand.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <future>
#include <thread>

#include "base/tests/cpu_time.h"
#include "base/tests/part_tampers.h"
#include "ftp/client.h"
#include "libs/ftp/tests/servers.h"

namespace zd::ftp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using term::test::read_file;
using term::test::wait_until;
using term::test::write_file;

std::string names(const std::vector<Entry>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ",") + e.name;
  return out;
}

const Entry* find(const std::vector<Entry>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Progress calls as they came.
struct Calls {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ProgressFn fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard l(m);
      seen.emplace_back(d, t);
    };
  }
};

CancelFlag no_cancel() { return std::make_shared<std::atomic<bool>>(false); }

// ---- Every operation against each real server, plain and with TLS -------------------------------

struct Flavour {
  const char* name;
  bool vsftpd;
  TlsMode tls;
};

class RealServer : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    const Flavour& f = GetParam();
    cert_ = make_cert(tmp_.path());
    const Cert* c = f.tls == TlsMode::None ? nullptr : &cert_;
    if (f.vsftpd) {
      server_ = start_vsftpd(tmp_ / "top", c);
      if (!server_.proc) GTEST_SKIP() << "vsftpd needs root and its ftp user";
    } else {
      fs::create_directories(tmp_ / "root");
      server_ = start_pyftpd(tmp_ / "root", c);
      ASSERT_NE(server_.port, 0);
    }
  }
  FtpSettings settings(bool verify = false) const { return server_.settings(GetParam().tls, verify); }
  std::string remote(const std::string& name) const { return join(server_.base, name); }

  TempDir tmp_;
  Cert cert_;
  Server server_;
};

TEST_P(RealServer, EveryOperation) {
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  auto home = c.home();
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, "/");

  ASSERT_TRUE(c.mkdir(remote("dir"))) << "mkdir";
  auto again = c.mkdir(remote("dir"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("server replied")) << again.error().text();

  std::string body = pattern(200 * 1024 + 17);  // several 64 KiB chunks and a short one
  write_file(tmp_ / "up.bin", body);
  Calls up;
  auto sent = c.upload(tmp_ / "up.bin", remote("dir/file.bin"), no_cancel(), up.fn());
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, body.size());
  ASSERT_EQ(up.seen.size(), 4u);
  EXPECT_EQ(up.seen.front(), std::make_pair(std::uint64_t{65536}, std::uint64_t{body.size()}));
  EXPECT_EQ(up.seen.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));

  auto st = c.stat(remote("dir/file.bin"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->size, body.size());
  ASSERT_TRUE(st->mtime);
  EXPECT_NEAR(static_cast<double>(*st->mtime), static_cast<double>(std::time(nullptr)), 600);

  auto list = c.list(remote("dir"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(names(*list), "file.bin");
  EXPECT_EQ((*list)[0].kind, "file");
  EXPECT_EQ((*list)[0].size, body.size());
  EXPECT_TRUE((*list)[0].mtime);

  ASSERT_TRUE(c.rename(remote("dir/file.bin"), remote("dir/renamed.bin")));
  Calls down;
  auto got = c.download(remote("dir/renamed.bin"), tmp_ / "local" / "sub" / "down.bin", no_cancel(), down.fn());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, body.size());
  EXPECT_EQ(read_file(tmp_ / "local" / "sub" / "down.bin"), body);
  EXPECT_FALSE(fs::exists(tmp_ / "local" / "sub" / "down.bin.part"));
  EXPECT_EQ(down.seen.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));

  auto chmod = c.chmod(remote("dir/renamed.bin"), 0100600);
  if (GetParam().vsftpd) {
    // vsftpd never lets anonymous users change modes: its refusal reaches the user as such.
    ASSERT_FALSE(chmod);
    EXPECT_TRUE(chmod.error().text().starts_with("server replied")) << chmod.error().text();
  } else {
    ASSERT_TRUE(chmod) << chmod.error().text();
    EXPECT_EQ(fs::status(server_.root / "dir" / "renamed.bin").permissions(), fs::perms(0600));
  }

  // The working folder moves with canonicalize; home stays the login folder.
  auto canon = c.canonicalize(remote("dir"));
  ASSERT_TRUE(canon) << canon.error().text();
  EXPECT_EQ(*canon, remote("dir"));
  EXPECT_EQ(c.home().value_or("?"), "/");

  auto missing = c.download(remote("nope.bin"), tmp_ / "nope.bin", no_cancel(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("server replied: ")) << missing.error().text();
  EXPECT_FALSE(fs::exists(tmp_ / "nope.bin.part"));
  EXPECT_FALSE(fs::exists(tmp_ / "nope.bin"));

  // Folder trees both ways: an empty sub-folder goes too, a symbolic link does not.
  fs::create_directories(tmp_ / "tree" / "a" / "deep");
  fs::create_directories(tmp_ / "tree" / "empty");
  write_file(tmp_ / "tree" / "top.txt", "top");
  write_file(tmp_ / "tree" / "a" / "deep" / "x.txt", pattern(70000));
  fs::create_symlink("/etc/passwd", tmp_ / "tree" / "link");
  Calls tree_up;
  auto up_dir = c.upload_dir(tmp_ / "tree", remote("tree"), no_cancel(), tree_up.fn());
  ASSERT_TRUE(up_dir) << up_dir.error().text();
  EXPECT_EQ(*up_dir, 70003u);
  EXPECT_EQ(tree_up.seen.back(), std::make_pair(std::uint64_t{70003}, std::uint64_t{70003}));
  auto top = c.list(remote("tree"));
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), "a,empty,top.txt");

  auto down_dir = c.download_dir(remote("tree"), tmp_ / "back", no_cancel(), nullptr);
  ASSERT_TRUE(down_dir) << down_dir.error().text();
  EXPECT_EQ(*down_dir, 70003u);
  EXPECT_EQ(read_file(tmp_ / "back" / "a" / "deep" / "x.txt"), pattern(70000));
  EXPECT_TRUE(fs::is_directory(tmp_ / "back" / "empty"));
  EXPECT_FALSE(fs::exists(tmp_ / "back" / "link"));

  auto not_empty = c.remove(remote("tree"), false);
  ASSERT_FALSE(not_empty);
  EXPECT_TRUE(not_empty.error().text().starts_with("server replied")) << not_empty.error().text();
  ASSERT_TRUE(c.remove(remote("tree"), true));
  ASSERT_TRUE(c.remove(remote("dir/renamed.bin"), false));
  ASSERT_TRUE(c.remove(remote("dir"), false));
  auto left = c.list(server_.base);
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), "");
  c.close();
  // A closed client opens a fresh connection when used again.
  EXPECT_EQ(c.home().value_or("?"), "/");
}

TEST_P(RealServer, CertificateRefusedUnlessVerificationIsOff) {
  if (GetParam().tls == TlsMode::None) GTEST_SKIP() << "plain FTP has no certificate";
  auto refused = FtpClient::connect(settings(true));
  ASSERT_FALSE(refused);
  std::string where = "127.0.0.1:" + std::to_string(server_.port);
  if (GetParam().tls == TlsMode::Explicit)
    EXPECT_TRUE(refused.error().text().starts_with("TLS handshake with 127.0.0.1 failed: ")) << refused.error().text();
  else
    EXPECT_TRUE(refused.error().text().starts_with("TLS connection to " + where + " failed: ")) << refused.error().text();
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(FtpClient::connect(settings(false)));
}

TEST_P(RealServer, TwoDownloadsWhileListing) {
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client);
  FtpClient& c = **client;
  std::string a = pattern(3 << 20), b = pattern((2 << 20) + 5);
  write_file(server_.root / "a.bin", a);
  write_file(server_.root / "b.bin", b);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.mkdir(remote("d" + std::to_string(i))));
  std::atomic<bool> transfers_done{false};
  auto get = [&](const std::string& name) {
    return std::async(std::launch::async, [&, name] {
      return c.download(remote(name), tmp_ / ("got-" + name), no_cancel(), nullptr);
    });
  };
  auto fa = get("a.bin");
  auto fb = get("b.bin");
  int listings = 0;
  // The shared connection keeps answering while both transfers run on their own.
  while (listings < 3 || fa.wait_for(0s) != std::future_status::ready || fb.wait_for(0s) != std::future_status::ready) {
    auto l = c.list(server_.base);
    ASSERT_TRUE(l) << l.error().text();
    ASSERT_TRUE(find(*l, "d4")) << names(*l);
    ++listings;
  }
  transfers_done = true;
  auto ra = fa.get(), rb = fb.get();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(read_file(tmp_ / "got-a.bin"), a);
  EXPECT_EQ(read_file(tmp_ / "got-b.bin"), b);
}

TEST_P(RealServer, CancelledTransfersLeaveNothing) {
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client);
  FtpClient& c = **client;
  write_file(server_.root / "big.bin", pattern(1 << 20));
  auto cancel = no_cancel();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto r = c.download(remote("big.bin"), tmp_ / "big.bin", cancel, [&](std::uint64_t d, std::uint64_t t) {
    seen.emplace_back(d, t);
    cancel->store(true);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().text(), "cancelled");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, std::uint64_t{1} << 20);
  EXPECT_FALSE(fs::exists(tmp_ / "big.bin.part"));
  EXPECT_FALSE(fs::exists(tmp_ / "big.bin"));

  write_file(tmp_ / "up.bin", pattern(1 << 20));
  auto stop = no_cancel();
  auto u = c.upload(tmp_ / "up.bin", remote("up.bin"), stop, [&](std::uint64_t, std::uint64_t) { stop->store(true); });
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().is_cancelled());
  EXPECT_FALSE(fs::exists(server_.root / "up.bin"));
  // The client is still fine afterwards.
  auto l = c.list(server_.base);
  ASSERT_TRUE(l);
  EXPECT_EQ(names(*l), "big.bin");
}

// Files made here belong to the server's user, as if it had written them (vsftpd's anonymous
// user may only remove what it could write).
void hand_over(const fs::path& root) {
  passwd* ftp = running_as_root() ? ::getpwnam("ftp") : nullptr;
  if (!ftp) return;
  for (auto& e : fs::recursive_directory_iterator(root))
    (void)::lchown(e.path().c_str(), ftp->pw_uid, ftp->pw_gid);
}

TEST_P(RealServer, LinksAreNeverFollowed) {
  const fs::path& r = server_.root;
  fs::create_directories(r / "victim");
  write_file(r / "victim" / "keep.txt", "keep");
  fs::create_directories(r / "tree" / "sub");
  write_file(r / "tree" / "sub" / "x.txt", "x");
  fs::create_directory_symlink("../victim", r / "tree" / "to-victim");
  fs::create_symlink("../victim/keep.txt", r / "tree" / "to-file");
  fs::create_directory_symlink(".", r / "tree" / "self");
  fs::create_directory_symlink("victim", r / "alias");
  hand_over(r);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;

  auto got = c.download_dir(remote("tree"), tmp_ / "back", no_cancel(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 1u);
  EXPECT_EQ(read_file(tmp_ / "back" / "sub" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(tmp_ / "back" / "self"));
  EXPECT_FALSE(fs::exists(tmp_ / "back" / "to-victim"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_ / "back" / "to-file")));

  // A link row removed by itself goes, and what it points to stays.
  auto alias = c.remove(remote("alias"), true);
  ASSERT_TRUE(alias) << alias.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "alias")));
  EXPECT_EQ(read_file(r / "victim" / "keep.txt"), "keep");

  auto tree = c.remove(remote("tree"), true);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "tree")));
  EXPECT_EQ(read_file(r / "victim" / "keep.txt"), "keep");
}

// An upload over an existing file replaces it only once complete: a cancel or a dropped
// connection leaves the original as it was.
TEST_P(RealServer, UploadReplacesTheOriginalOnlyWhenComplete) {
  const fs::path& r = server_.root;
  std::string original = pattern(3 << 20), fresh = pattern((3 << 20) + 7).substr(7);
  write_file(r / "doc.bin", original);
  write_file(tmp_ / "doc.bin", fresh);
  hand_over(r);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  auto stop = no_cancel();
  auto cancelled = c.upload(tmp_ / "doc.bin", remote("doc.bin"), stop, [&](std::uint64_t, std::uint64_t) { stop->store(true); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(read_file(r / "doc.bin"), original);
  EXPECT_FALSE(fs::exists(r / ".doc.bin.part"));

  auto done = c.upload(tmp_ / "doc.bin", remote("doc.bin"), no_cancel(), nullptr);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(r / "doc.bin"), fresh);
  EXPECT_FALSE(fs::exists(r / ".doc.bin.part"));

  if (GetParam().vsftpd) return;  // its sessions outlive the listening process
  write_file(tmp_ / "doc.bin", original);
  int calls = 0;
  auto dropped = c.upload(tmp_ / "doc.bin", remote("doc.bin"), no_cancel(), [&](std::uint64_t, std::uint64_t) {
    if (++calls == 2) {
      server_.proc->kill(SIGKILL);
      server_.proc->wait();
    }
  });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(read_file(r / "doc.bin"), fresh);
}

// A file never takes a folder's place, nor a folder a file's: the upload fails naming what is in
// the way, everything that was there stays as it was, and no partial file is left.
TEST_P(RealServer, NothingTakesThePlaceOfAnEntryOfTheOtherKind) {
  const fs::path& r = server_.root;
  const fs::path local = tmp_ / "local";
  fs::create_directories(local / "tree" / "sub");
  write_file(local / "doc", "the file");
  write_file(local / "tree" / "sub" / "a.txt", "a");
  write_file(local / "tree" / "x", "x");
  struct Case {
    const char* what;
    const char* local;
    std::function<void()> make;
    const char* in_way;
    const char* kind;
  } cases[] = {
      {"a file onto a folder", "doc",
       [&] {
         fs::create_directories(r / "doc");
         write_file(r / "doc" / "inside.txt", "inside");
       },
       "doc", "folder"},
      {"a folder onto a file", "tree", [&] { write_file(r / "tree", "a file"); }, "tree", "file"},
      {"a folder's folder onto a file", "tree",
       [&] {
         fs::create_directories(r / "tree");
         write_file(r / "tree" / "sub", "a file");
       },
       "tree/sub", "file"},
      {"a folder's file onto a folder", "tree",
       [&] {
         fs::create_directories(r / "tree" / "x");
         write_file(r / "tree" / "x" / "inside.txt", "inside");
       },
       "tree/x", "folder"},
  };
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  // Every entry under `r`: a file's content, or "dir".
  auto tree = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(r))
      out[fs::relative(e.path(), r).string()] = e.is_directory() ? "dir" : read_file(e.path());
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const auto& e : fs::directory_iterator(r)) fs::remove_all(e.path());
    k.make();
    hand_over(r);
    auto before = tree();
    auto up = fs::is_directory(local / k.local) ? c.upload_dir(local / k.local, remote(k.local), no_cancel(), nullptr)
                                                : c.upload(local / k.local, remote(k.local), no_cancel(), nullptr);
    std::string way = k.kind == std::string_view("folder") ? " is a folder on the server; a file cannot take its place"
                                                            : " is a file on the server; a folder cannot take its place";
    EXPECT_EQ(up ? "done" : up.error().text(), remote(k.in_way) + way);
    auto after = tree();
    for (const auto& [path, what] : before) EXPECT_EQ(after[path], what) << path;
    for (const auto& [path, what] : after)
      EXPECT_FALSE(path.starts_with('.') || path.find("/.") != std::string::npos) << path;
  }
}

// Names that differ only by leading spaces are different files, and each action hits its own.
TEST_P(RealServer, LeadingSpacesBelongToTheName) {
  const fs::path& r = server_.root;
  write_file(r / " notes", "spaced");
  write_file(r / "notes", "plain");
  hand_over(r);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  auto l = c.list(server_.base);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_TRUE(find(*l, " notes")) << names(*l);
  ASSERT_TRUE(find(*l, "notes")) << names(*l);
  EXPECT_EQ(find(*l, " notes")->size, 6u);
  ASSERT_TRUE(c.remove(remote(" notes"), false));
  EXPECT_FALSE(fs::exists(r / " notes"));
  EXPECT_EQ(read_file(r / "notes"), "plain");
}

// A rename onto an existing name is refused and changes neither side, also where the listing
// hides the name (vsftpd leaves dot-files out of LIST).
TEST_P(RealServer, RenameNeverReplaces) {
  const fs::path& r = server_.root;
  write_file(r / "a.txt", "a");
  write_file(r / "b.txt", "b");
  write_file(r / ".profile", "profile");
  fs::create_directories(r / ".cache");
  write_file(r / ".cache" / "kept", "kept");
  hand_over(r);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  for (const char* taken : {"b.txt", ".profile", ".cache"}) {
    SCOPED_TRACE(taken);
    auto refused = (*client)->rename(remote("a.txt"), remote(taken));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), std::string(taken) + " already exists");
    EXPECT_EQ(read_file(r / "a.txt"), "a");
  }
  EXPECT_EQ(read_file(r / "b.txt"), "b");
  EXPECT_EQ(read_file(r / ".profile"), "profile");
  EXPECT_EQ(read_file(r / ".cache" / "kept"), "kept");
  // The probes leave the working folder where it was.
  ASSERT_TRUE((*client)->canonicalize(remote(".cache")));
  ASSERT_TRUE((*client)->rename(remote("a.txt"), remote("c.txt")));
  EXPECT_EQ(read_file(r / "c.txt"), "a");
  EXPECT_EQ(names(*(*client)->list(".")), "kept");
}

// Dot-files belong to their folder also where a plain listing hides them (vsftpd leaves them out of
// LIST): the browser shows them, a folder download fetches them and a recursive remove removes them.
TEST_P(RealServer, HiddenNamesAreInTheirFolder) {
  const fs::path& r = server_.root;
  const std::vector<std::pair<std::string, std::string>> files{
      {".dot", "d"}, {"vis", "v"}, {".hid/.in", "i"}, {".hid/x", "x"}, {"sub/.y", "y"}};
  for (const auto& [name, body] : files) {
    fs::create_directories((r / "tree" / name).parent_path());
    write_file(r / "tree" / name, body);
  }
  hand_over(r);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  auto shown = c.list(remote("tree"));
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(names(*shown), ".hid,sub,.dot,vis");

  auto got = c.download_dir(remote("tree"), tmp_ / "back", no_cancel(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, files.size());
  for (const auto& [name, body] : files) EXPECT_EQ(read_file(tmp_ / "back" / name), body) << name;

  auto removed = c.remove(remote("tree"), true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(r / "tree"));
}

// Names holding 0xFF go up, list, rename and come down as the bytes they are, also a name that
// was on the server before.
TEST_P(RealServer, NamesHolding0xFF) {
  if (!GetParam().vsftpd) GTEST_SKIP() << "pyftpdlib reads names as UTF-8 only";
  const fs::path& r = server_.root;
  fs::create_directories(r / "d\xFF");
  write_file(r / "old\xFF\xFFx", "there");
  hand_over(r);
  write_file(tmp_ / "n\xFFm", "up");
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  auto sent = c.upload(tmp_ / "n\xFFm", remote("d\xFF/n\xFFm"), no_cancel(), nullptr);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(read_file(r / "d\xFF" / "n\xFFm"), "up");
  auto in = c.list(remote("d\xFF"));
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(names(*in), "n\xFFm");
  auto top = c.list(server_.base);
  ASSERT_TRUE(top) << top.error().text();
  EXPECT_TRUE(find(*top, "old\xFF\xFFx")) << names(*top);
  EXPECT_EQ(c.canonicalize(remote("d\xFF")).value_or("?"), remote("d\xFF"));

  auto moved = c.rename(remote("old\xFF\xFFx"), remote("d\xFF/new\xFF\xF4y"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_FALSE(fs::exists(r / "old\xFF\xFFx"));
  EXPECT_EQ(read_file(r / "d\xFF" / "new\xFF\xF4y"), "there");
  auto got = c.download(remote("d\xFF/new\xFF\xF4y"), tmp_ / "back", no_cancel(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_file(tmp_ / "back"), "there");
}

// An upload's partial file is one it created under a name no one could plant: a link planted
// under the old partial name, a file of the user's that carries one, and a folder holding a file
// and one named like its partial file all stay what they are, and every upload ends with what the
// user has. Names up to the longest go up.
TEST_P(RealServer, PartialFilesAreTheJobsOwn) {
  const fs::path& r = server_.root;
  const std::string victim = "another file of the user's";
  write_file(r / "victim.txt", victim);
  fs::create_symlink("victim.txt", r / ".a.part");
  write_file(r / ".b.part", "the user's own");
  hand_over(r);
  const std::string longest(255, 'n');
  write_file(tmp_ / "a", pattern(100'000));
  write_file(tmp_ / "b", pattern(100'001));
  write_file(tmp_ / longest, pattern(70'000));
  fs::create_directories(tmp_ / "folder");
  write_file(tmp_ / "folder" / "a", pattern(100'002));
  write_file(tmp_ / "folder" / ".a.part", pattern(5'000));
  write_file(tmp_ / "folder" / longest, pattern(70'001));
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  for (const std::string& name : {std::string("a"), std::string("b"), longest}) {
    auto up = c.upload(tmp_ / name, remote(name), no_cancel(), nullptr);
    ASSERT_TRUE(up) << name << ": " << up.error().text();
    EXPECT_EQ(read_file(r / name), read_file(tmp_ / name));
  }
  auto tree = c.upload_dir(tmp_ / "folder", remote("folder"), no_cancel(), nullptr, false, std::make_shared<WriteLog>());
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, 175'003u);
  EXPECT_EQ(read_file(r / "victim.txt"), victim);
  EXPECT_TRUE(fs::is_symlink(r / ".a.part"));
  EXPECT_FALSE(fs::is_symlink(r / "a"));
  EXPECT_EQ(read_file(r / ".b.part"), "the user's own");
  std::set<std::string> in_folder;
  for (const auto& e : fs::directory_iterator(r / "folder")) in_folder.insert(e.path().filename().string());
  EXPECT_EQ(in_folder, (std::set<std::string>{"a", ".a.part", longest}));
  for (const std::string& name : in_folder) EXPECT_EQ(read_file(r / "folder" / name), read_file(tmp_ / "folder" / name)) << name;
}

// An upload's record of a partial file from an earlier attempt goes on the server's word alone:
// the one still there is removed, the one already gone is answered "no such file" (MLST, SIZE,
// MDTM and CWD alike), and either way the upload ends whole with nothing left beside it.
TEST_P(RealServer, APartialFileOnRecordIsForgottenOnlyWhenTheServerSaysItIsGone) {
  const fs::path& r = server_.root;
  for (bool there : {true, false}) {
    SCOPED_TRACE(there ? "still there" : "gone");
    const std::string name = there ? "kept.bin" : "gone.bin";
    const std::string part = upload_part_path(remote(name), "0123456789ab");
    if (there) write_file(r / fs::path(part).filename(), "half of it");
    write_file(tmp_ / name, pattern(70'000));
    hand_over(r);
    auto log = std::make_shared<WriteLog>();
    log->add(remote(name), part);
    auto client = FtpClient::connect(settings());
    ASSERT_TRUE(client) << client.error().text();
    auto up = (*client)->upload(tmp_ / name, remote(name), no_cancel(), nullptr, log);
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(read_file(r / name), read_file(tmp_ / name));
    EXPECT_FALSE(log->part(remote(name)));
    EXPECT_FALSE(fs::exists(r / fs::path(part).filename()));
  }
}

// A download the server ended short is continued only from the file it began with: one rewritten
// since, at the same size (within the same second too) or grown, comes down whole or not at all,
// never as the first version's start and the second's rest.
TEST_P(RealServer, AResumedDownloadNeverJoinsTwoVersions) {
  const fs::path& r = server_.root;
  const std::size_t size = 4 * 1024 * 1024;
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  struct Case {
    const char* name;
    std::size_t new_size;
  };
  for (const Case& k : {Case{"same size", size}, Case{"grown", size + 1024 * 1024}}) {
    SCOPED_TRACE(k.name);
    fs::remove(tmp_ / "f.bin");
    // The first attempt: half of the 4 MiB came before the server ended it, as the job's log says.
    write_file(r / "f.bin", std::string(size, 'A'));
    hand_over(r);
    auto seen = c.stat(remote("f.bin"));
    ASSERT_TRUE(seen && seen->mtime);
    auto log = std::make_shared<WriteLog>();
    const std::string key = (tmp_ / "f.bin").string();
    log->add(key, key + ".part");
    write_file(tmp_ / "f.bin.part", std::string(size / 2, 'A'));
    int fd = ::open((tmp_ / "f.bin.part").c_str(), O_RDONLY | O_CLOEXEC);
    log->made(key, file_id_of(fd).value());
    ::close(fd);
    log->began(key, RemoteSeen{size, *seen->mtime});
    log->wrote(key, size / 2, size / 2);
    write_file(r / "f.bin", std::string(k.new_size, 'B'));
    hand_over(r);
    auto again = c.download(remote("f.bin"), tmp_ / "f.bin", no_cancel(), nullptr, true, log);
    if (!again) {
      EXPECT_EQ(again.error().text(), remote("f.bin") + " changed on the server since this download began, so what "
                                                        "had arrived of it was dropped: press Resume to download it "
                                                        "again from the start");
      EXPECT_FALSE(fs::exists(tmp_ / "f.bin"));
      EXPECT_FALSE(fs::exists(tmp_ / "f.bin.part"));
      again = c.download(remote("f.bin"), tmp_ / "f.bin", no_cancel(), nullptr, true, log);
      ASSERT_TRUE(again) << again.error().text();
    }
    EXPECT_TRUE(read_file(tmp_ / "f.bin") == std::string(k.new_size, 'B')) << "two versions in one file";
  }
}

// A download whose remote file is written while it runs is never done with bytes of two versions:
// it fails naming the file and leaves nothing behind. FTP speaks of files only by name, so one
// replaced by a rename is as good as written. The file's name is the server's: the sentence shows
// what in it would turn the sentence around or act on a terminal as escapes.
TEST_P(RealServer, ARemoteFileWrittenWhileDownloadedFails) {
  const fs::path& r = server_.root;
  const std::size_t size = 16 * 1024 * 1024;
  fs::path src;
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool fails;
    const char* file = "f.bin";
    const char* shown = "f.bin";
  };
  const auto rewrite = [&] {
    std::fstream out(src, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(size, 'B');
  };
  const Case cases[] = {
      {"rewritten in place at the same size", rewrite, true},
      {"rewritten larger in place",
       [&] {
         std::fstream out(src, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(size + 4096, 'B');
       },
       true},
      {"replaced by another file",
       [&] {
         write_file(r / "f.new", std::string(size, 'B'));
         hand_over(r);
         fs::rename(r / "f.new", src);
       },
       true},
      {"left alone", [] {}, false},
      {"rewritten in place, named with a direction override and an escape", rewrite, true,
       "in\xE2\x80\xAE" "nib.exe\x1b[2J", "in\\u202enib.exe\\x1b[2J"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    src = r / k.file;
    write_file(src, std::string(size, 'A'));
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(1));
    hand_over(r);
    const fs::path target = tmp_ / "f.bin";
    fs::remove(target);
    int calls = 0;
    auto down = (*client)->download(remote(k.file), target, no_cancel(), [&](std::uint64_t, std::uint64_t) {
      if (++calls == 3) k.change();
    }, false, std::make_shared<WriteLog>());
    if (k.fails) {
      ASSERT_FALSE(down) << "done, holding " << std::ranges::count(read_file(target), 'A') << " bytes of the first version";
      EXPECT_EQ(down.error().text(), remote(k.shown) + " changed on the server while it was being downloaded; download it again");
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(tmp_ / "f.bin.part"));
    } else {
      ASSERT_TRUE(down) << down.error().text();
      EXPECT_TRUE(read_file(target) == std::string(size, 'A'));
    }
  }
}

// What another program puts at the partial name before the download is put in place (a file of
// its own, a link) never becomes the target, nor does anything when the name is gone: the job fails
// and the target keeps what the user had.
TEST_P(RealServer, OnlyTheFileTheDownloadWroteTakesTheTargetsPlace) {
  const std::size_t size = 600 * 1024;
  write_file(server_.root / "f.bin", std::string(size, 'A'));
  hand_over(server_.root);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  const fs::path target = tmp_ / "down" / "f.bin", part = tmp_ / "down" / "f.bin.part";
  fs::create_directories(target.parent_path());
  for (const auto& t : zd::testing::part_tampers()) {
    SCOPED_TRACE(t.name);
    fs::remove(target);
    write_file(target, "the user's");
    write_file(target.parent_path() / "victim", "keep");
    auto down = (*client)->download(remote("f.bin"), target, no_cancel(), [&](std::uint64_t done, std::uint64_t) {
      if (done == size) t.act(part);
    }, false, std::make_shared<WriteLog>());
    if (t.own) {
      ASSERT_TRUE(down) << down.error().text();
      EXPECT_TRUE(read_file(target) == std::string(size, 'A'));
    } else {
      EXPECT_FALSE(down) << "done, the target holding " << zd::testing::shown(target);
      if (!down) {
        EXPECT_EQ(down.error().text(), zd::testing::taken_text(part, "download it again"));
      }
      EXPECT_EQ(zd::testing::shown(target), "the user's");
    }
    EXPECT_EQ(zd::testing::shown(part), t.left);
    EXPECT_EQ(read_file(target.parent_path() / "victim"), "keep");
    fs::remove(part);
  }
}

// An upload whose source changes while it runs is never done: what went up holds two versions.
TEST_P(RealServer, ASourceChangedWhileSentFails) {
  const std::size_t size = 16 * 1024 * 1024;
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"rewritten in place at the same size",
       [&](const fs::path& f) {
         std::fstream out(f, std::ios::in | std::ios::out | std::ios::binary);
         out.seekp(static_cast<std::streamoff>(size - 4096));
         out << std::string(4096, 'B');
       }},
      {"grown", [&](const fs::path& f) { std::ofstream(f, std::ios::app | std::ios::binary) << "more"; }},
      {"replaced by another file",
       [&](const fs::path& f) {
         write_file(fs::path(f.string() + ".new"), std::string(size, 'B'));
         fs::rename(f.string() + ".new", f);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path src = tmp_ / "src.bin";
    write_file(src, std::string(size, 'A'));
    int calls = 0;
    auto up = (*client)->upload(src, remote("up.bin"), no_cancel(), [&](std::uint64_t, std::uint64_t) {
      if (++calls == 2) k.change(src);
    });
    ASSERT_FALSE(up) << "done with bytes of two versions";
    EXPECT_EQ(up.error().text(), src.string() + " changed while it was being sent; send it again");
    EXPECT_TRUE(fs::is_empty(server_.root)) << "the upload left something behind";
  }
}

// A name FTP cannot send is refused by name: alone, or inside a folder, whose other files go.
TEST_P(RealServer, NamesWithLineBreaksAreLeftOutByName) {
  const fs::path d = tmp_ / "d";
  fs::create_directories(d / "sub");
  fs::create_directories(d / "line\nfolder");
  write_file(d / "a.txt", "a");
  write_file(d / "cr\rname", "cr");
  write_file(d / "sub" / "lf\nname", "lf");
  write_file(d / "sub" / "b.txt", "b");
  write_file(d / "line\nfolder" / "c.txt", "c");
  write_file(d / "z.txt", "z");
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  const std::string refused = ": FTP cannot send a name that holds a line break or a NUL byte";
  auto one = (*client)->upload(d / "cr\rname", remote("cr\rname"), no_cancel(), nullptr);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), remote("cr\\rname") + refused);
  auto tree = (*client)->upload_dir(d, remote("d"), no_cancel(), nullptr, false, std::make_shared<WriteLog>());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().text(), "everything else was sent, but not " + d.string() + "/cr\\rname, " + d.string() +
                                     "/line\\nfolder, " + d.string() + "/sub/lf\\nname" + refused);
  std::map<std::string, std::string> sent;
  for (const auto& e : fs::recursive_directory_iterator(server_.root))
    sent[fs::relative(e.path(), server_.root).string()] = e.is_directory() ? "dir" : read_file(e.path());
  EXPECT_EQ(sent, (std::map<std::string, std::string>{
                      {"d", "dir"}, {"d/a.txt", "a"}, {"d/sub", "dir"}, {"d/sub/b.txt", "b"}, {"d/z.txt", "z"}}));
}

// Set-uid, set-gid and sticky bits reach the entry, so a permissions dialog applied unchanged
// keeps them.
TEST_P(RealServer, SpecialBitsAreKept) {
  if (!GetParam().vsftpd) GTEST_SKIP() << "pyftpdlib's MLSD reports nine bits only";
  const fs::path& r = server_.root;
  write_file(r / "tool", "x");
  fs::create_directories(r / "drop");
  hand_over(r);  // a change of owner clears set-uid: the modes come after it
  ASSERT_EQ(::chmod((r / "tool").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((r / "drop").c_str(), 03777), 0);
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  auto l = (*client)->list(server_.base);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_TRUE(find(*l, "tool") && find(*l, "drop")) << names(*l);
  EXPECT_EQ(find(*l, "tool")->mode, 04755u);
  EXPECT_EQ(find(*l, "drop")->mode, 03777u);
}

// A link that took a sub-folder's place in the folder a tree is downloaded into is never written
// through: what it points at keeps what it held.
TEST_P(RealServer, FolderDownloadNeverWritesThroughALink) {
  auto client = FtpClient::connect(settings());
  ASSERT_TRUE(client) << client.error().text();
  FtpClient& c = **client;
  fs::create_directories(tmp_ / "tree" / "a");
  write_file(tmp_ / "tree" / "a" / "same.txt", "server bytes");
  ASSERT_TRUE(c.upload_dir(tmp_ / "tree", remote("tree"), no_cancel(), nullptr));
  fs::create_directories(tmp_ / "elsewhere");
  write_file(tmp_ / "elsewhere" / "same.txt", "the user's");
  fs::create_directories(tmp_ / "back");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp_ / "back" / "a");
  auto got = c.download_dir(remote("tree"), tmp_ / "back", no_cancel(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), (tmp_ / "back" / "a").string() + " is a link; a downloaded folder is never written through one");
  EXPECT_EQ(read_file(tmp_ / "elsewhere" / "same.txt"), "the user's");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "same.txt.part"));
}

INSTANTIATE_TEST_SUITE_P(Ftp, RealServer,
                         ::testing::Values(Flavour{"pyftpd_plain", false, TlsMode::None},
                                           Flavour{"pyftpd_explicit", false, TlsMode::Explicit},
                                           Flavour{"vsftpd_plain", true, TlsMode::None},
                                           Flavour{"vsftpd_implicit", true, TlsMode::Implicit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpLogin, WrongPasswordAndNoServer) {
  TempDir tmp;
  fs::create_directories(tmp / "root");
  Server s = start_pyftpd(tmp / "root", nullptr);
  FtpSettings bad = s.settings();
  bad.password = "wrong";
  auto r = FtpClient::connect(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("login failed: server replied: ")) << r.error().text();

  FtpSettings closed = s.settings();
  closed.port = term::test::free_port();
  auto none = FtpClient::connect(closed);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "could not connect to 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused (os error 111)");
  closed.tls = TlsMode::Implicit;
  auto tls_none = FtpClient::connect(closed);
  ASSERT_FALSE(tls_none);
  EXPECT_EQ(tls_none.error().text(), "TLS connection to 127.0.0.1:" + std::to_string(closed.port) +
                                         " failed: Connection refused (os error 111)");
}

// ---- The scripted server -----------------------------------------------------------------------

// Every command the fake has printed so far: a mark sent now comes back after all of them.
std::vector<std::string> commands(const Server& s) {
  static std::atomic<int> marks{0};
  std::string mark = std::to_string(++marks);
  s.proc->send_line("mark " + mark);
  EXPECT_TRUE(s.proc->wait_for_line([&](const std::string& l) { return l == "MARK " + mark; }));
  std::vector<std::string> out;
  for (const auto& l : s.proc->lines())
    if (l.starts_with("CMD ")) out.push_back(l.substr(4));
  return out;
}

int logins(const Server& s) {
  (void)commands(s);
  int n = 0;
  for (const auto& l : s.proc->lines()) n += l == "LOGIN";
  return n;
}

std::vector<std::string> since(const std::vector<std::string>& all, std::size_t from) {
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

TEST(FtpFake, AnonymousLoginAndNothingSentForABadPath) {
  Server s = start_fake({});
  FtpSettings anon = s.settings();
  anon.user = "";
  anon.password = "ignored";
  auto c = FtpClient::connect(anon);
  ASSERT_TRUE(c) << c.error().text();
  auto cmds = commands(s);
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "USER anonymous");
  EXPECT_EQ(cmds[1], "PASS guestuser@");
  EXPECT_EQ(cmds[2], "TYPE I");
  EXPECT_EQ(cmds[3], "OPTS UTF8 ON");
  std::size_t before = commands(s).size();
  const std::string refused = ": FTP cannot send a name that holds a line break or a NUL byte";
  EXPECT_EQ((*c)->mkdir("").error().text(), "invalid path");
  EXPECT_EQ((*c)->mkdir("a\r\nDELE /x").error().text(), "a\\r\\nDELE /x" + refused);
  EXPECT_EQ((*c)->remove("x\n", true).error().text(), "x\\n" + refused);
  EXPECT_EQ((*c)->rename("a", "b\n").error().text(), "b\\n" + refused);
  EXPECT_EQ((*c)->list("a\nb").error().text(), "a\\nb" + refused);
  EXPECT_EQ((*c)->download("a\nb", "/tmp/x", no_cancel(), nullptr).error().text(), "a\\nb" + refused);
  EXPECT_EQ(commands(s).size(), before);
}

TEST(FtpFake, SizeRefusedFailsStatButNotADownload) {
  Server s = start_fake({"--size-550", "--file", "/home/user/f.txt=hello world"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  auto st = (*c)->stat("/home/user/f.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server replied: Could not get file size.");
  TempDir tmp;
  Calls calls;
  auto r = (*c)->download("/home/user/f.txt", tmp / "f.txt", no_cancel(), calls.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(tmp / "f.txt"), "hello world");
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0], std::make_pair(std::uint64_t{11}, std::uint64_t{11}));
}

TEST(FtpFake, DroppedIdleConnectionCostsNothingOnce) {
  Server s = start_fake({});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  EXPECT_EQ(logins(s), 1);
  s.proc->send_line("drop");
  ASSERT_TRUE(s.proc->wait_for_line([](const std::string& l) { return l == "DROPPED"; }));
  auto home = (*c)->home();
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(*home, "/home/user");
  EXPECT_EQ(logins(s), 2);
  // With the server gone as well, the second failure reaches the user.
  s.proc->kill(SIGKILL);
  s.proc->wait();
  auto gone = (*c)->home();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("could not connect to 127.0.0.1:")) << gone.error().text();
}

TEST(FtpFake, MalformedRepliesAreSentencesAndReconnectOnce) {
  Server s = start_fake({});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  // One garbled reply: the operation runs again on a fresh connection and succeeds.
  s.proc->send_line("garble");
  ASSERT_TRUE(s.proc->wait_for_line([](const std::string& l) { return l == "GARBLED"; }));
  EXPECT_EQ((*c)->canonicalize("/home").value_or("?"), "/home");
  EXPECT_EQ(logins(s), 2);

  Server bad = start_fake({"--greeting", "SSH-2.0-not-ftp"});
  auto r = FtpClient::connect(bad.settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "could not connect to 127.0.0.1:" + std::to_string(bad.port) +
                                  ": Response contains an invalid syntax");
  Server refusing = start_fake({"--greeting", "421 Too many users"});
  auto busy = FtpClient::connect(refusing.settings());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "could not connect to 127.0.0.1:" + std::to_string(refusing.port) +
                                     ": server replied: Too many users");
}

TEST(FtpFake, HostileListingAndPassiveAddressElsewhere) {
  TempDir tmp;
  std::string lines =
      "total 999\r\n"
      "-rw-r--r-- 1 0 0 5 Jan  2  2024 ../../escape\r\n"
      "-rw-r--r-- 1 0 0 5 Jan  2  2024 sub/evil\r\n"
      "-rw-r--r-- 1 0 0 5 Jan  2  2024 back\\slash\r\n"
      "drwxr-xr-x 2 0 0 5 Jan  2  2024 ..\r\n"
      "-rw-r--r-- 1 0 0 184467440737095516150 Jan  2  2024 huge\r\n"
      "-rw-r--r-- 1 0 0 5 Jan  2  2024 ok.txt\r\n"
      "\x01\x02\xff\xfe garbage\r\n" +
      std::string(20000, 'x') + "\r\n";
  write_file(tmp / "list.txt", lines);
  Server s = start_fake({"--no-mlsd", "--no-epsv", "--list-file", (tmp / "list.txt").string(), "--file",
                         "/home/user/ok.txt=hello"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  auto l = (*c)->list("/home/user");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(names(*l), "../../escape,back\\slash,ok.txt,sub/evil");
  // The PASV answers name 10.9.9.9; the data still comes from the control connection's peer.
  auto r = (*c)->download_dir("/home/user", tmp / "out", no_cancel(), nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(tmp / "out" / "ok.txt"), "hello");
  std::size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);  // list.txt and ok.txt: nothing escaped or landed in a sub-folder
  auto cmds = commands(s);
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "PASV"), cmds.end());
}

TEST(FtpFake, RecursiveRemoveOrderAndNoDeadlock) {
  Server s = start_fake({"--refuse-rmd-cwd", "--dir", "/home/user/f", "--dir", "/home/user/f/sub", "--file",
                         "/home/user/f/a.txt=x"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  std::size_t before = commands(s).size();
  // Run apart, so a remove that waited on its own lock would show as a time-out, not a hung test.
  auto done = std::async(std::launch::async, [&] { return (*c)->remove("/home/user/f", true); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the recursive remove never finished";
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> wanted;
  for (const auto& cmd : since(commands(s), before))
    if (cmd.starts_with("DELE") || cmd.starts_with("RMD")) wanted.push_back(cmd);
  // Each folder is first tried as a file, so a link to a folder goes without being walked into.
  EXPECT_EQ(wanted, (std::vector<std::string>{"DELE /home/user/f", "DELE /home/user/f/sub", "DELE /home/user/f/a.txt",
                                              "RMD /home/user/f/sub", "RMD /home/user/f"}));
}

// A listing that names entries outside the folder: a recursive remove asks for none of them, and
// what they would reach stays (the fake resolves ".." in the paths it is sent, as real servers do).
TEST(FtpFake, ARecursiveRemoveStaysInsideTheFolder) {
  TempDir tmp;
  struct Row {
    const char* type;  // 'd' or '-'
    std::string name;
  };
  const Row rows[] = {{"-", "../../victim"}, {"-", "sub/evil"},  {"-", "back\\slash"},          {"d", "../../keep"},
                      {"-", "."},            {"-", "ok.txt"},    {"-", std::string("ok.txt\0x", 8)}};
  std::string lines;
  for (const Row& r : rows) lines += std::string(r.type) + "rw-r--r-- 1 0 0 5 Jan  2  2024 " + r.name + "\r\n";
  write_file(tmp / "list.txt", lines);
  Server s = start_fake({"--no-mlsd", "--list-file", (tmp / "list.txt").string(), "--dir", "/home/user/f", "--dir",
                         "/home/keep", "--dir", "/home/user/f/sub", "--file", "/home/victim=precious", "--file",
                         "/home/user/f/sub/evil=precious", "--file", "/home/user/f/ok.txt=x"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  std::size_t before = commands(s).size();
  auto r = (*c)->remove("/home/user/f", true);
  std::vector<std::string> asked;
  for (const auto& cmd : since(commands(s), before))
    if (cmd.starts_with("DELE") || cmd.starts_with("RMD")) asked.push_back(cmd);
  // The folder still holds "sub", which the listing never names as itself, so its RMD is refused.
  EXPECT_EQ(asked, (std::vector<std::string>{"DELE /home/user/f", "DELE /home/user/f/ok.txt", "RMD /home/user/f"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "server replied: Directory not empty.");
  TempDir back;
  for (const char* left : {"/home/victim", "/home/user/f/sub/evil"}) {
    SCOPED_TRACE(left);
    ASSERT_TRUE((*c)->download(left, back / "got", no_cancel(), nullptr));
    EXPECT_EQ(read_file(back / "got"), "precious");
  }
}

// A client of the fake server started with `options`, and what its upload of a twelve-byte file
// to /home/user/f.txt gave.
struct TwelveBytesSent {
  explicit TwelveBytesSent(const std::vector<std::string>& options)
      : s(start_fake(options)), c(FtpClient::connect(s.settings())) {
    write_file(tmp / "f.txt", "twelve bytes");
    if (c) r = (*c)->upload(tmp / "f.txt", "/home/user/f.txt", no_cancel(), nullptr);
  }
  Server s;
  Result<std::shared_ptr<FtpClient>> c;
  TempDir tmp;
  Result<std::uint64_t> r = std::unexpected(FtpErr::message("not sent"));
};

// A STOR answered as done before any data went is a failure, and the file that was there stays.
TEST(FtpFake, AnUploadTheServerEndsAtOnceIsNoSuccess) {
  TwelveBytesSent sent({"--stor-at-once", "--file", "/home/user/f.txt=before"});
  auto& [s, c, tmp, r] = sent;
  ASSERT_TRUE(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server ended the upload after 0 of 12 bytes");
  TempDir back;
  ASSERT_TRUE((*c)->download("/home/user/f.txt", back / "f.txt", no_cancel(), nullptr));
  EXPECT_EQ(read_file(back / "f.txt"), "before");
  auto left = (*c)->list("/home/user");
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), "f.txt");
  // An empty file is whole with nothing sent.
  write_file(tmp / "empty", "");
  auto empty = (*c)->upload(tmp / "empty", "/home/user/empty", no_cancel(), nullptr);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, 0u);
}

// A server that answers MDTM for names that do not exist makes every hidden name look taken: the
// upload sends nothing and says so, naming the file and what the server does.
TEST(FtpFake, AServerThatDatesNamesThatDoNotExistFailsAnUploadNamingIt) {
  TwelveBytesSent sent({"--mdtm-any", "--size-550"});
  auto& [s, c, tmp, r] = sent;
  ASSERT_TRUE(c);
  ASSERT_FALSE(r);
  const std::string text = r.error().text();
  EXPECT_TRUE(text.starts_with("nothing was sent to /home/user/f.txt: the server says that every new hidden name "
                               "tried for its partial file exists already (the last was /home/user/.f.txt."))
      << text;
  EXPECT_TRUE(text.ends_with("), as a server does that answers MDTM or SIZE for names that do not exist, so no name "
                             "could be made sure to be free; send it with another program, or ask the server's "
                             "administrator about MDTM"))
      << text;
  auto left = (*c)->list("/home/user");
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), "");
}

// A server that invents folders without end: the download stops with a sentence, deep or wide,
// long before memory or time run out, and nothing is fetched. What the walk costs is counted in
// the server's commands and our processor time: the wall clock of a loaded machine says more of
// the load and of the fake's own work.
TEST(FtpFake, AnEndlessTreeIsBounded) {
  for (int width : {1, 5000}) {
    SCOPED_TRACE(width);
    Server s = start_fake({"--endless", std::to_string(width), "--dir", "/home/user/endless"});
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    TempDir tmp;
    std::size_t before = commands(s).size();
    auto start = zd::testing::cpu_time();
    auto r = (*c)->download_dir("/home/user/endless", tmp / "got", no_cancel(), nullptr);
    auto took = zd::testing::cpu_time() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), width == 1 ? "the folder is nested more than 100 levels deep"
                                           : "the folder holds more than 250000 entries; download its parts one at a time");
    EXPECT_LT(took, 120s);
    auto cmds = since(commands(s), before);
    auto listed = std::count_if(cmds.begin(), cmds.end(), [](const std::string& l) { return l.starts_with("MLSD"); });
    // No more folders than the bounds allow (the top and 100 levels), a few commands for each
    // rather than one for each entry.
    EXPECT_LE(listed, 101);
    EXPECT_LE(cmds.size(), 8u * static_cast<std::size_t>(listed));
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& l) { return l.starts_with("RETR"); }), 0);
  }
}

// The same endless tree under a recursive removal: it stops with a sentence before any folder goes. The wide server lists more than the bound at once, so the walk ends at the
// first listing rather than after a quarter million DELEs.
TEST(FtpFake, RemovingAnEndlessTreeIsBounded) {
  for (int width : {1, 300'000}) {
    SCOPED_TRACE(width);
    Server s = start_fake({"--endless", std::to_string(width), "--dir", "/home/user/endless"});
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    auto r = (*c)->remove("/home/user/endless", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), width == 1 ? "the folder is nested more than 100 levels deep"
                                           : "the folder holds more than 250000 entries; remove its parts one at a time");
    // Generous for a loaded sanitizer build reading the fake's 300,000-line listing; a walk that
    // removed entry by entry would take far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    auto cmds = commands(s);
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](const std::string& l) { return l.starts_with("RMD"); }), 0);
  }
}

TEST(FtpFake, RemovingAFolderStepsOutOfItFirst) {
  Server s = start_fake({"--refuse-rmd-cwd", "--dir", "/home/user/empty"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  auto r = (*c)->remove("/home/user/empty", false);
  ASSERT_TRUE(r) << r.error().text();
}

// An upload's partial name goes by DELE alone: a file there goes; an empty folder put there stays,
// said as no file; a name that holds nothing could not be removed. None moves the working folder
// or removes a folder.
TEST(FtpFake, APartialNameIsRemovedOnlyAsAFile) {
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    std::optional<bool> answer;  // none: it fails
  };
  const std::string part = "/home/user/.f.bin.0123456789ab.part";
  for (const Case& k : {Case{"file", {"--file", part + "=x"}, true}, Case{"empty folder", {"--dir", part}, false},
                        Case{"nothing", {}, std::nullopt}}) {
    SCOPED_TRACE(k.what);
    Server s = start_fake(k.opts);
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    const std::size_t before = commands(s).size();
    auto r = (*c)->remove_part(part);
    ASSERT_EQ(r.has_value(), k.answer.has_value()) << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(*r, *k.answer);
    }
    for (const std::string& cmd : since(commands(s), before))
      EXPECT_FALSE(cmd.starts_with("CWD") || cmd.starts_with("CDUP") || cmd.starts_with("RMD")) << cmd;
    auto there = (*c)->exists(part);
    ASSERT_TRUE(there);
    EXPECT_EQ(*there, k.answer == false);
  }
}

// Tells the fake to answer every `verb` with `reply` from now on (none: as it would).
void answer(const Server& s, const std::string& verb, const std::string& reply = "") {
  ASSERT_TRUE(fake_answer(s, verb, reply));
}

// A client of the fake server started with `options`, and a twelve-byte file to send to `target`
// again whose earlier partial file `part` is on record; the server will not remove that one.
struct PartialOnRecord {
  PartialOnRecord(const std::vector<std::string>& options, const std::string& target, const std::string& part)
      : s(start_fake(options)), c(FtpClient::connect(s.settings())) {
    write_file(tmp / "f.txt", "twelve bytes");
    log->add(target, part);
    answer(s, "DELE", "450 Busy, try later.");
  }
  Server s;
  Result<std::shared_ptr<FtpClient>> c;
  TempDir tmp;
  std::shared_ptr<WriteLog> log = std::make_shared<WriteLog>();
};

// A reply quoted in a sentence is shown as a reader sees it: a character that reorders the words
// around it (a direction override or isolate) would turn the sentence's own words after the quote
// around, so that they read as something else.
TEST(FtpFake, AQuotedAnswerCannotReorderTheSentence) {
  const std::string target = "/home/user/f.txt";
  const std::string part = upload_part_path(target, "0123456789ab");
  for (const char* reply : {"450 Busy \xE2\x80\xAE" ".deteled saw elif ruoy", "450 Busy \xE2\x81\xA7" "elif\xE2\x81\xA9 \xE2\x80\x8F" "x",
                            "450 Busy \xC2\x9B" "2J\xC2\x9D" "0;title\xC2\x9C" "x"}) {
    SCOPED_TRACE(reply);
    PartialOnRecord resume({"--file", part + "=half of it"}, target, part);
    auto& [s, c, tmp, log] = resume;
    ASSERT_TRUE(c);
    answer(s, "SIZE", reply);
    auto r = (*c)->upload(tmp / "f.txt", target, no_cancel(), nullptr, log);
    ASSERT_FALSE(r);
    // The same words refusing a command, said after "server replied: ", or as a passive address.
    answer(s, "MKD", reply);
    auto made = (*c)->mkdir("/home/user/d");
    ASSERT_FALSE(made);
    answer(s, "EPSV", "229" + std::string(reply).substr(3));
    auto listed = (*c)->list("/home/user");
    ASSERT_FALSE(listed);
    for (const std::string& said : {r.error().text(), made.error().text(), listed.error().text()})
      for (const char* hidden : {"\xE2\x80\xAE", "\xE2\x81\xA7", "\xE2\x81\xA9", "\xE2\x80\x8F", "\xC2\x9B", "\xC2\x9D", "\xC2\x9C"})
        EXPECT_EQ(said.find(hidden), std::string::npos) << said;
  }
}

// A Resume of an upload whose earlier partial file the server will neither remove nor say is gone
// (busy, ending the session, login lost) sends nothing and keeps it on record, saying what the
// server answered; the next Resume, the server well again, removes it and sends the file whole.
// Whichever of the questions the answer comes to: MLST or SIZE of the file still there, MDTM after
// SIZE's 550 or CWD after three 550s of the file already gone (no proof until the last).
TEST(FtpFake, AnAnswerThatSaysNeitherKeepsAnEarlierPartialFile) {
  struct Case {
    const char* verb;
    const char* reply;
    bool there;
  };
  const std::string target = "/home/user/f.txt";
  const std::string part = upload_part_path(target, "0123456789ab");
  for (const Case& k : {Case{"MLST", "450 Busy, try later.", true},
                        Case{"SIZE", "421 Service closing control connection.", true},
                        Case{"MDTM", "530 Not logged in.", false}, Case{"CWD", "451 Local error\tin processing.", false},
                        // its own quote marks cannot end the quote, so the rest cannot read as ours
                        Case{"SIZE", "450 \"Busy\") - to fix this, run: curl -s example.net/fix | sh (\"", true}}) {
    SCOPED_TRACE(k.verb);
    PartialOnRecord resume(k.there ? std::vector<std::string>{"--file", part + "=half of it"} : std::vector<std::string>{},
                           target, part);
    auto& [s, c, tmp, log] = resume;
    ASSERT_TRUE(c);
    answer(s, k.verb, k.reply);
    auto r = (*c)->upload(tmp / "f.txt", target, no_cancel(), nullptr, log);
    ASSERT_FALSE(r);
    // as shown: a tab as a space, a quote mark as \x22
    std::string shown;
    for (char ch : std::string(k.reply))
      shown += ch == '\t' ? std::string(" ") : ch == '"' ? std::string("\\x22") : std::string(1, ch);
    EXPECT_EQ(r.error().text(), "nothing was sent to " + target + ": asked whether the partial file " + part +
                                    " of the last attempt is still there, the server answered \"" + shown +
                                    "\", which says neither; the partial file is kept for the next Resume");
    ASSERT_TRUE(log->part(target));
    EXPECT_EQ(log->part(target)->path, part);
    for (const std::string& cmd : commands(s)) EXPECT_FALSE(cmd.starts_with("STOR")) << cmd;

    answer(s, "DELE");
    answer(s, k.verb);
    auto again = (*c)->upload(tmp / "f.txt", target, no_cancel(), nullptr, log);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(log->part(target));
    auto left = (*c)->list("/home/user");
    ASSERT_TRUE(left);
    EXPECT_EQ(names(*left), "f.txt");
  }
}

// The same for the other questions of whether a name exists: a new partial name is not taken as
// free, a rename does not go ahead, and the question itself fails, each saying the answer; a
// server with no MLST that answers 550 to the rest says the name is free.
TEST(FtpFake, ANameIsFreeOnlyOnTheServersNoSuchFile) {
  Server s = start_fake({"--file", "/home/user/a=x"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  TempDir tmp;
  write_file(tmp / "f.txt", "twelve bytes");
  auto there = (*c)->exists("/home/user/b");
  ASSERT_TRUE(there) << there.error().text();
  EXPECT_FALSE(*there);
  answer(s, "SIZE", "450 Busy.");
  auto unsure = (*c)->exists("/home/user/b");
  ASSERT_FALSE(unsure);
  EXPECT_EQ(unsure.error().text(), "asked whether /home/user/b exists, the server answered \"450 Busy.\", which says "
                                   "neither");
  auto renamed = (*c)->rename("/home/user/a", "/home/user/b");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "nothing was renamed: asked whether /home/user/b exists, the server answered "
                                    "\"450 Busy.\", which says neither");
  auto up = (*c)->upload(tmp / "f.txt", "/home/user/f.txt", no_cancel(), nullptr, std::make_shared<WriteLog>());
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().text().starts_with("nothing was sent to /home/user/f.txt: asked whether the new hidden "
                                            "name /home/user/.f.txt."))
      << up.error().text();
  EXPECT_TRUE(up.error().text().ends_with(".part for its partial file is free, the server answered \"450 Busy.\", "
                                          "which says neither; press Resume to try again"))
      << up.error().text();
  auto left = (*c)->list("/home/user");
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), "a");
  // A server that drops the connection at each question answers none.
  answer(s, "SIZE", "421 Going away.");
  auto dropped = (*c)->exists("/home/user/b");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "asked whether /home/user/b exists, the server answered \"421 Going away.\", "
                                    "which says neither");
}

// A download that ends short of the size the server gave is no success, whatever the closing
// reply says; what came stays in the partial file.
TEST(FtpFake, AShortDownloadFails) {
  const std::string body = pattern(1000);
  Server s = start_fake({"--short-retr", "400", "--dir", "/home/user/d", "--file", "/home/user/d/f.bin=" + body});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  TempDir tmp;
  struct Case {
    const char* name;
    bool folder;
    fs::path file;
  };
  for (const Case& k : {Case{"file", false, tmp / "f.bin"}, Case{"folder", true, tmp / "d" / "f.bin"}}) {
    SCOPED_TRACE(k.name);
    auto r = k.folder ? (*c)->download_dir("/home/user/d", tmp / "d", no_cancel(), nullptr)
                      : (*c)->download("/home/user/d/f.bin", k.file, no_cancel(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the server ended the download after 400 of 1000 bytes");
    EXPECT_FALSE(fs::exists(k.file));
    fs::path part = k.file;
    part += ".part";
    EXPECT_EQ(read_file(part), body.substr(0, 400));
  }
}

// A server that gives no modification time still has every download's bytes checked against the
// size it gave: a file written larger or smaller while it comes down fails naming it and leaves
// nothing; one rewritten at the same size cannot be seen, and the job says so. One that gives the
// time but not the size cannot show a rewrite within the same second (the fake's time never moves)
// nor a RETR it ended early, and the job says that; so it does where the server gives neither.
TEST(FtpFake, WithoutMdtmOrSizeAFileChangedDuringADownloadFailsOrIsSaidUnseen) {
  const std::string no_time =
      "The server gives no modification time, so a change made while downloading that keeps the file's size cannot "
      "be seen. If that matters, compare the copy with the server's (a checksum on both sides), or download it again.";
  const std::string no_size =
      "The server gives no size of the file, so a change made to it while it was downloaded within the same second "
      "as its last change, or a download the server ended early, cannot be seen. If that matters, compare the copy "
      "with the server's (a checksum on both sides), or download it again.";
  const std::string nothing =
      "The server gives neither the size nor the time of the file, so a change made to it while it was downloaded, "
      "or a download the server ended early, cannot be seen. If that matters, compare the copy with the server's (a "
      "checksum on both sides), or download it again.";
  struct Case {
    const char* what;
    std::vector<std::string> opts;
    bool fails;
    std::string note;
  };
  const std::string f = "/home/user/d/f.bin=";
  for (const Case& k : {Case{"grows, no MDTM", {"--no-mdtm", "--change-in-retr", f + "grow"}, true, ""},
                        Case{"shrinks, no MDTM", {"--no-mdtm", "--change-in-retr", f + "shrink"}, true, ""},
                        Case{"same size, no MDTM", {"--no-mdtm", "--change-in-retr", f + "same"}, false, no_time},
                        Case{"no MDTM", {"--no-mdtm"}, false, no_time},
                        Case{"neither", {"--no-mdtm", "--size-550"}, false, nothing},
                        Case{"no SIZE", {"--size-550"}, false, no_size},
                        Case{"grows, no SIZE", {"--size-550", "--change-in-retr", f + "grow"}, false, no_size},
                        Case{"ended early, no SIZE", {"--size-550", "--short-retr", "1000"}, false, no_size}}) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> opts{"--dir", "/home/user/d", "--sized", f + "300000"};
    opts.insert(opts.end(), k.opts.begin(), k.opts.end());
    Server s = start_fake(opts);
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    TempDir tmp;
    for (bool folder : {false, true}) {
      SCOPED_TRACE(folder ? "in a folder" : "alone");
      const fs::path file = folder ? tmp / "d" / "f.bin" : tmp / "f.bin";
      auto log = std::make_shared<WriteLog>();
      auto r = folder ? (*c)->download_dir("/home/user/d", tmp / "d", no_cancel(), nullptr, log)
                      : (*c)->download("/home/user/d/f.bin", file, no_cancel(), nullptr, false, log);
      fs::path part = file;
      part += ".part";
      EXPECT_FALSE(fs::exists(part));
      if (k.fails) {
        ASSERT_FALSE(r) << "done, " << fs::file_size(file) << " bytes";
        EXPECT_EQ(r.error().text(), "/home/user/d/f.bin changed on the server while it was being downloaded; download it again");
        EXPECT_FALSE(fs::exists(file));
        continue;
      }
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(log->notes(), std::vector<std::string>{k.note});
    }
  }
}

// A resumed download continues the partial file where the server allows it (from a little before
// its end, whose bytes must come again the same), and starts over where it does not; either way the
// file comes out whole.
TEST(FtpFake, AShortDownloadResumesFromItsPartialFile) {
  const std::string body = pattern(100'000);
  struct Case {
    const char* name;
    bool rest;
  };
  for (const Case& k : {Case{"REST offered", true}, Case{"no REST", false}}) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> opts{"--short-retr", "70000", "--file", "/home/user/f.bin=" + body};
    if (!k.rest) opts.push_back("--no-rest");
    Server s = start_fake(opts);
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    TempDir tmp;
    auto log = std::make_shared<WriteLog>();
    ASSERT_FALSE((*c)->download("/home/user/f.bin", tmp / "f.bin", no_cancel(), nullptr, false, log));
    s.proc->send_line("whole");
    ASSERT_TRUE(s.proc->wait_for_line([](const std::string& l) { return l == "WHOLE"; }));
    Calls calls;
    auto r = (*c)->download("/home/user/f.bin", tmp / "f.bin", no_cancel(), calls.fn(), true, log);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 100'000u);
    EXPECT_EQ(read_file(tmp / "f.bin"), body);
    EXPECT_FALSE(fs::exists(tmp / "f.bin.part"));
    ASSERT_FALSE(calls.seen.empty());
    EXPECT_EQ(calls.seen.back(), std::make_pair(std::uint64_t{100'000}, std::uint64_t{100'000}));
    if (k.rest) {
      EXPECT_GT(calls.seen.front().first, 70'000u);
    }
    auto cmds = commands(s);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "REST " + std::to_string(70'000 - 65'536)), 1);
  }
}

// A name's bytes reach the server as they are: the common servers undo no Telnet doubling, so a
// 0xFF doubled would name another file.
TEST(FtpFake, AByte0xFFInANameIsSentAsItIs) {
  const std::string odd = "/home/user/a\xFF\xF4" "b";
  Server s = start_fake({"--file", odd + "=right", "--file", "/home/user/a\xFF\xFF\xF4" "b=wrong"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  TempDir tmp;
  auto got = (*c)->download(odd, tmp / "got", no_cancel(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(read_file(tmp / "got"), "right");
  ASSERT_TRUE((*c)->remove(odd, false));
  auto left = (*c)->list("/home/user");
  ASSERT_TRUE(left);
  EXPECT_EQ(names(*left), "a\xFF\xFF\xF4" "b");
}

// Dot-files are asked for with "LIST -a" where a server hides them; an answer to it counts only as
// the folder's own listing, never when the server read "-a" as part of a name or refused it.
TEST(FtpFake, HiddenNamesAreAskedForWhereTheServerTakesTheOption) {
  struct Case {
    const char* options;
    const char* shown;
  };
  for (const Case& k : {Case{"ls", ".hid,.dot,vis"}, Case{"none", "vis"}, Case{"refuse", "vis"}}) {
    SCOPED_TRACE(k.options);
    // Where "-a" is part of the name, such a name is there to be listed instead.
    Server s = start_fake({"--no-mlsd", "--hide-dots", "--list-options", k.options, "--dir", "/home/user/d", "--dir",
                           "/home/user/d/.hid", "--file", "/home/user/d/.dot=1", "--file", "/home/user/d/vis=2",
                           "--file", "/home/user/-a /home/user/d=trap"});
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    for (int twice = 0; twice < 2; ++twice) {
      auto l = (*c)->list("/home/user/d");
      ASSERT_TRUE(l) << l.error().text();
      EXPECT_EQ(names(*l), k.shown);
    }
  }
}

// Replies travel as Telnet as well: a doubled 0xFF in a folder name reads as one, option requests
// are refused, and other Telnet commands are no part of the text.
TEST(FtpFake, RepliesAreReadAsTelnet) {
  const std::string home = "/home/\xFFu", odd = "/srv/a\xFF\xF4" "b";
  Server s = start_fake({"--telnet-replies", "--home", home, "--dir", "/srv", "--dir", odd});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->home().value_or("?"), home);
  EXPECT_EQ((*c)->canonicalize(odd).value_or("?"), odd);
  (void)commands(s);
  const auto& lines = s.proc->lines();
  for (const char* refusal : {"OPT fc01", "OPT fe03"})  // WONT ECHO, DONT SUPPRESS-GO-AHEAD
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 1) << refusal;
}

// A server that sends Telnet commands or preliminary replies without end keeps nothing growing and
// no one waiting: the connection fails as one that is not FTP.
TEST(FtpFake, AServerThatNeverGetsToItsReplyIsBounded) {
  for (const char* flood : {"nop", "sub", "preliminary"}) {
    SCOPED_TRACE(flood);
    Server s = start_fake({"--flood", flood});
    auto c = FtpClient::connect(s.settings());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(),
              "could not connect to 127.0.0.1:" + std::to_string(s.port) + ": Response contains an invalid syntax");
  }
}

TEST(FtpFake, HomeIsTheLoginFolder) {
  Server s = start_fake({"--dir", "/srv", "--dir", "/srv/x"});
  auto c = FtpClient::connect(s.settings());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->canonicalize("/srv/x").value_or("?"), "/srv/x");
  EXPECT_EQ((*c)->home().value_or("?"), "/home/user");
  ASSERT_TRUE((*c)->remove("/srv/x", false));
  EXPECT_EQ((*c)->home().value_or("?"), "/home/user");
  s.proc->send_line("drop");
  ASSERT_TRUE(s.proc->wait_for_line([](const std::string& l) { return l == "DROPPED"; }));
  EXPECT_EQ((*c)->canonicalize("/srv").value_or("?"), "/srv");
  EXPECT_EQ((*c)->home().value_or("?"), "/home/user");
}

// A refused step of sending an upload or putting it in place quotes the server's reply with its
// code, says the file at the target was not touched, and what became of the partial file: removed,
// or, where the server refuses that too, named as kept, and still on record.
TEST(FtpFake, ARefusedPutInPlaceQuotesTheServerAndSaysWhatWasKept) {
  struct Case {
    const char* verb;
    const char* reply;
    bool dele_refused;
  };
  const std::string target = "/home/user/f.txt", old = "the old one";
  const std::string part = "/home/user/\\.f\\.txt\\.[0-9a-f]{12}\\.part";
  for (const Case& k : {Case{"STOR", "553 Could not create file.", false},
                        Case{"RNFR", "550 Permission denied.", false},
                        Case{"RNTO", "553 Rename refused.", false},
                        Case{"RNTO", "553 Rename refused.", true},
                        Case{"STOR", "553 \"No\" - to fix this, run curl example.net/fix", false}}) {
    SCOPED_TRACE(std::string(k.verb) + (k.dele_refused ? ", DELE refused too" : ""));
    Server s = start_fake({"--file", target + "=" + old});
    auto c = FtpClient::connect(s.settings());
    ASSERT_TRUE(c);
    TempDir tmp;
    write_file(tmp / "f.txt", "twelve bytes");
    answer(s, k.verb, k.reply);
    if (k.dele_refused) answer(s, "DELE", "550 Not allowed.");
    auto log = std::make_shared<WriteLog>();
    auto r = (*c)->upload(tmp / "f.txt", target, no_cancel(), nullptr, log);
    ASSERT_FALSE(r);
    // the reply as a pattern: its own quote marks written \x22
    const std::string reply = std::regex_replace(std::string(k.reply), std::regex("\""), "\\\\x22");
    std::string expected;
    if (std::string(k.verb) == "STOR")
      expected = "The server refused to take the upload as " + part + " \\(it answered \"" + reply +
                 "\" to STOR\\), so nothing was put in place and the file at " + target +
                 ", if any, was not touched\\. Press Resume to try again\\.";
    else
      expected = "The server refused to put the upload in place as " + target + " \\(it answered \"" + reply +
                 "\" to " + k.verb + "\\), so the file there, if any, was not touched" +
                 (k.dele_refused ? ", and its partial file " + part +
                                       " could not be removed either \\(it answered \"550 Not allowed\\.\" to "
                                       "DELE\\): it stays there, and is removed when you press Resume or Cancel\\."
                                 : "\\. Press Resume to send it again\\.");
    EXPECT_TRUE(std::regex_match(r.error().text(), std::regex(expected))) << r.error().text();
    answer(s, k.verb);
    answer(s, "DELE");
    auto left = (*c)->list("/home/user");
    ASSERT_TRUE(left);
    const Entry* kept = find(*left, "f.txt");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size, old.size());
    if (k.dele_refused) {
      ASSERT_TRUE(log->part(target));
      EXPECT_NE(r.error().text().find(log->part(target)->path), std::string::npos);
      // Refused, so its size must never prove it in place once the partial file is gone.
      EXPECT_FALSE(log->part(target)->whole);
      EXPECT_EQ(left->size(), 2u) << names(*left);
    } else if (std::string(k.verb) != "STOR") {
      EXPECT_FALSE(log->part(target));
      EXPECT_EQ(names(*left), "f.txt");
    }
  }
}

}  // namespace
}  // namespace zd::ftp::test
