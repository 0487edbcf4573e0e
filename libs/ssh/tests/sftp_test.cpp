// The SFTP client against real servers: OpenSSH's internal-sftp and sftp-server, servers that
// refuse, close or never answer the subsystem, and a scripted server that answers out of order
// with short reads. Transfers: progress, resumption, cancel, folder trees; and what is left after
// close, a dropped connection and a cancel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include "base/tests/part_tampers.h"
#include "base/transfers.h"
#include "ssh/sftp_client.h"
#include "ssh/tests/e2e_util.h"
#include "zd_paths.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;

namespace {

std::string pattern(std::size_t n, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

using Call = std::pair<std::uint64_t, std::uint64_t>;

// `log` lists `part` as the partial file the job made for `target`.
void made_by_job(WriteLog& log, const fs::path& target, const fs::path& part) {
  log.add(target.string(), part.string());
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  auto file = file_id_of(fd);
  ::close(fd);
  ASSERT_TRUE(file);
  log.made(target.string(), *file);
}

struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::function<void()> on_call;
  ProgressFn fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      calls.emplace_back(d, t);
      if (on_call) on_call();
    };
  }
};

class Sftp : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(keys_.path(), "id");
    root_ = fs::path(dir_.path()) / "srv";
    fs::create_directories(root_);
  }
  std::unique_ptr<Sshd> server(std::string subsystem, bool plain_shell = true) {
    Sshd::Options o;
    o.sftp_subsystem = std::move(subsystem);
    o.plain_shell = plain_shell;
    auto s = std::make_unique<Sshd>(o);
    s->authorize(key_);
    return s;
  }
  std::shared_ptr<SshConnection> connect_to(Sshd& s) {
    auto r = connect({hop(s.port(), AuthMethod::key_file(key_.private_key.string()))});
    EXPECT_TRUE(r) << error_text(r);
    return r ? *r : nullptr;
  }
  std::shared_ptr<SftpClient> open(SshConnection& c) {
    auto r = run_sync(c.open_sftp());
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : nullptr;
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }
  // A session on a server whose SFTP subsystem is `subsystem` (OpenSSH's sftp-server unless named).
  struct Session {
    std::unique_ptr<Sshd> sshd;
    std::shared_ptr<SshConnection> conn;
    std::shared_ptr<SftpClient> sftp;
  };
  Session session(std::string subsystem = "/usr/lib/openssh/sftp-server") {
    Session s;
    s.sshd = server(std::move(subsystem));
    s.conn = connect_to(*s.sshd);
    if (s.conn) s.sftp = open(*s.conn);
    return s;
  }
  // An upload of `local` (`size` bytes) cancelled after its first block, its partial file kept.
  void upload_cancelled(SftpClient& sftp, const fs::path& local, const std::string& remote, std::size_t size,
                        std::shared_ptr<WriteLog> log) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 2) *cancel = true;
    };
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp.upload(local, remote, size, size, done, fn, cancel, {.resume = false, .keep_partial = true},
                                  std::move(log)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cancelled");
  }

  TempDir keys_, dir_, local_;
  KeyPair key_;
  fs::path root_;
};

// internal-sftp runs inside sshd, so sessions keep the login shell (a forced command would
// replace it).
TEST_F(Sftp, EveryOperationOnBothOpenSshServers) {
  for (const char* subsystem : {"internal-sftp", "/usr/lib/openssh/sftp-server"}) {
    SCOPED_TRACE(subsystem);
    bool internal = std::string_view(subsystem) == "internal-sftp";
    auto sshd = server(subsystem, !internal);
    auto conn = connect_to(*sshd);
    ASSERT_TRUE(conn);
    auto sftp = open(*conn);
    ASSERT_TRUE(sftp);
    EXPECT_EQ(sftp->read_chunk(), 255u * 1024) << "the limits extension sizes reads";

    fs::remove_all(root_);
    fs::create_directories(root_ / "Zeta" / "deep");
    fs::create_directories(root_ / "empty");
    write_file(root_ / "b.txt", "bee", fs::perms(0644));
    write_file(root_ / "A.txt", "ay", fs::perms(0600));
    write_file(root_ / "suid", "#!/bin/sh\n", fs::perms(0755));
    ::chmod((root_ / "suid").c_str(), 04755);
    write_file(root_ / "back\\slash", "x");
    fs::create_directory_symlink(root_ / "Zeta", root_ / "link-to-dir");
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");

    auto home = run_sync(sftp->home());
    ASSERT_TRUE(home) << home.error().text();
    EXPECT_EQ(*home, fs::canonical(::getpwuid(::getuid())->pw_dir).string());
    EXPECT_EQ(*run_sync(sftp->canonicalize(p("Zeta/deep/.."))), p("Zeta"));

    auto list = run_sync(sftp->list(root_.string()));
    ASSERT_TRUE(list) << list.error().text();
    std::vector<std::string> names;
    for (auto& e : *list) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "link-to-dir", "Zeta", "A.txt", "b.txt",
                                               "back\\slash", "dangling", "suid"}));
    auto find = [&](const std::string& n) {
      return *std::ranges::find_if(*list, [&](const Entry& e) { return e.name == n; });
    };
    EXPECT_EQ(find("link-to-dir").kind, "dir");
    EXPECT_TRUE(find("link-to-dir").is_link);
    EXPECT_EQ(find("link-to-dir").perms[0], 'l');
    EXPECT_EQ(find("dangling").kind, "symlink");
    EXPECT_EQ(find("suid").mode, 04755u);
    EXPECT_EQ(find("suid").perms, "-rwxr-xr-x");
    EXPECT_EQ(find("b.txt").size, 3u);
    EXPECT_EQ(find("b.txt").user, current_user());
    EXPECT_TRUE(find("b.txt").mtime.has_value());

    auto st = run_sync(sftp->stat(p("b.txt")));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, 3u);
    auto missing = run_sync(sftp->stat(p("nope")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "channel error: No such file");

    ASSERT_TRUE(run_sync(sftp->mkdir(p("made"))));
    EXPECT_TRUE(fs::is_directory(root_ / "made"));
    EXPECT_FALSE(run_sync(sftp->mkdir(p("made"))));
    ASSERT_TRUE(run_sync(sftp->rename(p("b.txt"), p("made/c.txt"))));
    EXPECT_EQ(read_file(root_ / "made" / "c.txt"), "bee");
    ASSERT_TRUE(run_sync(sftp->chmod(p("made/c.txt"), 0100751)));
    EXPECT_EQ(fs::status(root_ / "made" / "c.txt").permissions(), fs::perms(0751));
    EXPECT_FALSE(run_sync(sftp->remove_dir(p("made"))));  // not empty
    ASSERT_TRUE(run_sync(sftp->remove_file(p("made/c.txt"))));
    ASSERT_TRUE(run_sync(sftp->remove_dir(p("made"))));
    EXPECT_FALSE(fs::exists(root_ / "made"));

    std::string body = pattern(700'000);
    ASSERT_TRUE(run_sync(sftp->write_file(p("w.bin"), to_bytes(body))));
    EXPECT_EQ(read_file(root_ / "w.bin"), body);
    ASSERT_TRUE(run_sync(sftp->write_file(p("w.bin"), to_bytes("short"))));
    EXPECT_EQ(read_file(root_ / "w.bin"), "short");
    write_file(root_ / "r.bin", body);
    auto back = run_sync(sftp->read_file(p("r.bin")));
    ASSERT_TRUE(back);
    EXPECT_EQ(as_chars(*back), body);
    EXPECT_EQ(sftp->in_flight(), 0u);

    run_sync(sftp->close());
    auto after = run_sync(sftp->stat(p("A.txt")));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "the SFTP session is closed");
    EXPECT_EQ(run_sync(conn->exec("echo still", 8s))->text, "still\n");
  }
}

TEST_F(Sftp, OpeningFailsWithTheSentenceForEachWayAServerCanSayNo) {
  struct Case {
    const char* name;
    std::string subsystem;
    const char* text;
  };
  const Case cases[] = {
      {"refused", "", "channel error: the server refused the SFTP subsystem"},
      {"closed", "/bin/true",
       "channel error: the server closed the SFTP channel with status 0 before SFTP began: a command it forces on "
       "this key or account (command= in authorized_keys, or ForceCommand) may run in the SFTP server's place and "
       "have ended, a login file of the account may end the shell, or the server's SFTP program ended at once"},
      // Reads and never answers; ends with the connection (a sleep would outlive the test).
      {"silent", "/bin/cat >/dev/null",
       "channel error: timed out opening SFTP: no SFTP answer came; a command it forces on this key or account "
       "(command= in authorized_keys, or ForceCommand) may run in the SFTP server's place and wait for input, a login "
       "file of the account may wait or start another shell (such as exec zsh) before SFTP starts, or the server may "
       "be too busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sshd = server(c.subsystem);
    auto conn = connect_to(*sshd);
    ASSERT_TRUE(conn);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_sync(conn->open_sftp());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    if (c.subsystem.starts_with("/bin/cat")) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 14s);
    }
    // The connection goes on serving.
    EXPECT_EQ(run_sync(conn->exec("echo fine", 8s))->text, "fine\n");
  }
}

TEST_F(Sftp, DownloadReportsBlocksResumesAndCancels) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  const std::size_t size = 614'400;
  std::string body = pattern(size, 7);
  write_file(root_ / "f.bin", body);
  fs::path target = local_ / "f.bin";
  fs::path part = local_ / "f.bin.part";
  auto log = std::make_shared<WriteLog>();
  auto download = [&](Progress& pr, CancelFlag cancel, TransferFlags flags) {
    std::uint64_t done = 0;
    ProgressFn fn = pr.fn();
    auto r = run_sync(sftp->download(p("f.bin"), target, size, size, done, fn, cancel, flags, nullptr, log));
    return std::pair{r, done};
  };

  Progress fresh;
  auto [ok, done] = download(fresh, nullptr, {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(done, size);
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(fs::exists(part));
  ASSERT_GE(fresh.calls.size(), 3u);
  EXPECT_EQ(fresh.calls.front(), Call(0, size));
  EXPECT_EQ(fresh.calls.back(), Call(size, size));
  for (std::size_t i = 1; i < fresh.calls.size(); ++i) {
    EXPECT_GT(fresh.calls[i].first, fresh.calls[i - 1].first);
    EXPECT_LE(fresh.calls[i].first - fresh.calls[i - 1].first, 256u * 1024);
  }

  // Resumed from a .part of 300,000 bytes that the job wrote: the rest is asked for from there on.
  fs::remove(target);
  write_file(part, body.substr(0, 300'000));
  made_by_job(*log, target, part);
  log->wrote(target.string(), 300'000, 300'000);
  struct stat remote_st {};
  ASSERT_EQ(::stat(p("f.bin").c_str(), &remote_st), 0);
  log->began(target.string(), RemoteSeen{size, remote_st.st_mtime});
  Progress resumed;
  auto [ok2, done2] = download(resumed, nullptr, {.resume = true});
  ASSERT_TRUE(ok2) << ok2.error().text();
  EXPECT_EQ(resumed.calls.front(), Call(300'000, size));
  EXPECT_EQ(done2, size);
  EXPECT_EQ(read_file(target), body);
  EXPECT_FALSE(fs::exists(part));

  // A .part longer than the job wrote is not the job's any more: it starts over beside it, and
  // leaves it as it is.
  write_file(part, std::string(size + 10, 'x'));
  made_by_job(*log, target, part);
  log->wrote(target.string(), 300'000, 300'000);
  Progress over;
  auto [ok3, done3] = download(over, nullptr, {.resume = true});
  ASSERT_TRUE(ok3);
  EXPECT_EQ(over.calls.front().first, 0u);
  EXPECT_EQ(read_file(target), body);
  EXPECT_EQ(read_file(part), std::string(size + 10, 'x'));
  fs::remove(part);

  // Cancel from inside the progress callback, after the first block.
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "keep partial" : "discard partial");
    fs::remove(target);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 2) *cancel = true;
    };
    auto [r, d] = download(pr, cancel, {.resume = false, .keep_partial = keep});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cancelled");
    EXPECT_EQ(pr.calls.size(), 2u) << "nothing moves after the flag";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::exists(part), keep);
    if (keep) {
      EXPECT_EQ(fs::file_size(part), d);
      EXPECT_EQ(read_file(part), body.substr(0, d));
    }
    EXPECT_EQ(sftp->in_flight(), 0u);
  }
}

TEST_F(Sftp, UploadReplacesWholeResumesAndCancels) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  // Larger than the writes one file keeps in flight, so that a cancel lands mid-file.
  const std::size_t size = 12'000'000;
  std::string body = pattern(size, 3);
  write_file(local_ / "up.bin", body);
  auto log = std::make_shared<WriteLog>();
  auto upload = [&](Progress& pr, CancelFlag cancel, TransferFlags flags) {
    std::uint64_t done = 0;
    ProgressFn fn = pr.fn();
    auto r = run_sync(sftp->upload(local_ / "up.bin", p("up.bin"), size, size, done, fn, cancel, flags, log));
    return std::pair{r, done};
  };
  auto parts = [&] { return partial_files(root_, "up.bin"); };
  // The old file is replaced whole and its permission bits carry over.
  write_file(root_ / "up.bin", std::string(size + 1000, 'o'));
  fs::permissions(root_ / "up.bin", fs::perms(0750));
  Progress fresh;
  auto [ok, done] = upload(fresh, nullptr, {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_file(root_ / "up.bin"), body);
  EXPECT_EQ(fs::status(root_ / "up.bin").permissions(), fs::perms(0750));
  EXPECT_TRUE(parts().empty());
  EXPECT_EQ(fresh.calls.back(), Call(size, size));

  // Through a link, the file it names gets the content and the link stays a link.
  write_file(root_ / "real.bin", "old");
  fs::create_symlink("real.bin", root_ / "ln.bin");
  {
    std::uint64_t d = 0;
    Progress pr;
    ProgressFn fn = pr.fn();
    auto r = run_sync(sftp->upload(local_ / "up.bin", p("ln.bin"), size, size, d, fn, nullptr, {}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(fs::is_symlink(root_ / "ln.bin"));
    EXPECT_EQ(read_file(root_ / "real.bin"), body);
  }

  // Cancelled with or without keeping its partial file: the original stays; a kept partial file is
  // continued by the next attempt of the same job, from where it ends.
  auto cancel_early = [&](bool keep) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 2) *cancel = true;
    };
    auto [r, d] = upload(pr, cancel, {.resume = false, .keep_partial = keep});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cancelled");
    EXPECT_EQ(sftp->in_flight(), 0u);
  };
  write_file(root_ / "up.bin", "original");
  cancel_early(false);
  EXPECT_EQ(read_file(root_ / "up.bin"), "original");
  EXPECT_TRUE(parts().empty());

  cancel_early(true);
  EXPECT_EQ(read_file(root_ / "up.bin"), "original");
  auto kept = parts();
  ASSERT_EQ(kept.size(), 1u);
  const std::uint64_t had = fs::file_size(kept[0]);
  EXPECT_EQ(read_file(kept[0]), body.substr(0, had));
  Progress half;
  auto [ok3, done3] = upload(half, nullptr, {.resume = true});
  ASSERT_TRUE(ok3) << ok3.error().text();
  EXPECT_EQ(half.calls.front().first, had);
  EXPECT_EQ(read_file(root_ / "up.bin"), body);
  EXPECT_TRUE(parts().empty());

  // A partial copy of the job's that holds everything: nothing is sent, it takes the target's place.
  write_file(root_ / "up.bin", "old");
  cancel_early(true);
  kept = parts();
  ASSERT_EQ(kept.size(), 1u);
  write_file(kept[0], body);
  log->wrote(p("up.bin"), size, size);
  Progress again;
  auto [ok2, done2] = upload(again, nullptr, {.resume = true});
  ASSERT_TRUE(ok2) << ok2.error().text();
  EXPECT_EQ(again.calls, (std::vector<Call>{{size, size}}));
  EXPECT_EQ(read_file(root_ / "up.bin"), body);
  EXPECT_TRUE(parts().empty());
}

// The connection drops in the middle of an upload: the file that was there is untouched.
TEST_F(Sftp, ADroppedUploadLeavesTheOriginal) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  const std::size_t size = 8'000'000;
  std::string original = pattern(size, 5);
  write_file(root_ / "doc.bin", original);
  write_file(local_ / "doc.bin", pattern(size, 6));
  Progress pr;
  pr.on_call = [&] {
    if (pr.calls.size() == 2) sshd->kill();
  };
  ProgressFn fn = pr.fn();
  std::uint64_t done = 0;
  auto r = run_sync(sftp->upload(local_ / "doc.bin", p("doc.bin"), size, size, done, fn, nullptr, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(root_ / "doc.bin"), original);
}

// A server that refuses a write (here a file-size limit on sftp-server, as a full disk would)
// answers only "Failure": the sentence says that the server refused and which file.
TEST_F(Sftp, AWriteTheServerRefusesSaysWhereItFailed) {
  write_file(dir_ / "limited-sftp-server",
             "#!/bin/sh\ntrap '' XFSZ\nulimit -f 200\nexec /usr/lib/openssh/sftp-server\n", fs::perms(0755));
  auto [sshd, conn, sftp] = session((dir_ / "limited-sftp-server").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  const std::size_t size = 1'000'000;  // past the limit of 200 blocks of 512 bytes
  write_file(local_ / "big.bin", pattern(size, 7));
  ProgressFn none;
  std::uint64_t done = 0;
  auto r = run_sync(sftp->upload(local_ / "big.bin", p("big.bin"), size, size, done, none, nullptr, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the server refused to write " + p("big.bin") + ": Failure");
  EXPECT_FALSE(fs::exists(root_ / "big.bin"));
}

TEST_F(Sftp, FolderTreesBothWays) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  fs::create_directories(root_ / "tree" / "sub" / "inner");
  fs::create_directories(root_ / "tree" / "empty");
  write_file(root_ / "tree" / "b.txt", "bb");
  write_file(root_ / "tree" / "a.txt", "a");
  write_file(root_ / "tree" / "sub" / "inner" / "z.bin", pattern(300'000));
  write_file(root_ / "tree" / "bad\\name", "no");
  fs::create_symlink(root_ / "tree" / "a.txt", root_ / "tree" / "link.txt");
  fs::create_directory_symlink(root_ / "tree" / "sub", root_ / "tree" / "link-dir");

  Progress pr;
  ProgressFn fn = pr.fn();
  fs::path down = local_ / "down";
  auto r = run_sync(sftp->download_tree(p("tree"), down, fn, nullptr, {}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 300'003u);
  EXPECT_EQ(read_file(down / "a.txt"), "a");
  EXPECT_EQ(read_file(down / "sub" / "inner" / "z.bin"),
            read_file(root_ / "tree" / "sub" / "inner" / "z.bin"));
  EXPECT_TRUE(fs::is_directory(down / "empty"));
  EXPECT_FALSE(fs::exists(down / "bad\\name"));
  EXPECT_FALSE(fs::exists(down / "link.txt"));
  EXPECT_FALSE(fs::exists(down / "link-dir"));
  // Files in byte order of their remote paths: a.txt, b.txt, then sub/inner/z.bin.
  EXPECT_EQ(pr.calls.front(), Call(0, 300'003));
  EXPECT_EQ(pr.calls[1], Call(1, 300'003));
  EXPECT_EQ(pr.calls.back(), Call(300'003, 300'003));

  // Resumed with everything present: nothing moves, one call per file.
  Progress again;
  ProgressFn fn2 = again.fn();
  auto r2 = run_sync(sftp->download_tree(p("tree"), down, fn2, nullptr, {.resume = true}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 300'003u);
  EXPECT_EQ(again.calls.size(), 3u);

  // A link that took a sub-folder's place here is never written through: what it points at keeps
  // what it held.
  fs::remove_all(down / "sub");
  fs::create_directories(local_ / "elsewhere" / "inner");
  write_file(local_ / "elsewhere" / "inner" / "z.bin", "the user's");
  fs::create_directory_symlink(local_ / "elsewhere", down / "sub");
  Progress linked;
  ProgressFn fn3 = linked.fn();
  auto r3 = run_sync(sftp->download_tree(p("tree"), down, fn3, nullptr, {}));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text(),
            (down / "sub").string() + " is a link; a downloaded folder is never written through one");
  EXPECT_EQ(read_file(local_ / "elsewhere" / "inner" / "z.bin"), "the user's");
  EXPECT_FALSE(fs::exists(local_ / "elsewhere" / "inner" / "z.bin.part"));

  // Upload: links, pipes and sockets are left out; an existing remote folder is fine.
  fs::path up = local_ / "up";
  fs::create_directories(up / "d" / "e");
  fs::create_directories(up / "nothing");
  write_file(up / "d" / "e" / "f.txt", "deep");
  write_file(up / "top.txt", "top");
  fs::create_symlink(up / "top.txt", up / "ln");
  ::mkfifo((up / "pipe").c_str(), 0600);
  fs::create_directories(root_ / "upto");
  Progress upr;
  ProgressFn ufn = upr.fn();
  auto u = run_sync(sftp->upload_tree(up, p("upto") + "/", ufn, nullptr, {}));
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(*u, 7u);
  EXPECT_EQ(read_file(root_ / "upto" / "d" / "e" / "f.txt"), "deep");
  EXPECT_EQ(read_file(root_ / "upto" / "top.txt"), "top");
  EXPECT_TRUE(fs::is_directory(root_ / "upto" / "nothing"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "upto" / "ln")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "upto" / "pipe")));
}

// Everything under `root` as (relative path, what it is): a file's content, "dir", or a link's target.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "dir";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// A file never takes a folder's place, nor a folder a file's, whether the server replaces in one
// step or the old entry has to be moved aside first: the upload fails naming what is in the way,
// everything that was there stays as it was, and no partial or moved-aside file is left.
TEST_F(Sftp, NothingTakesThePlaceOfAnEntryOfTheOtherKind) {
  write_file(local_ / "doc", "the file");
  fs::create_directories(local_ / "tree" / "sub");
  write_file(local_ / "tree" / "sub" / "a.txt", "a");
  write_file(local_ / "tree" / "x", "x");
  struct Case {
    const char* what;
    const char* local;
    const char* remote;
    std::function<void()> make;
    const char* in_way;  // under the remote root
    const char* kind;
  } cases[] = {
      {"a file onto a folder", "doc", "doc",
       [&] {
         fs::create_directories(root_ / "doc");
         write_file(root_ / "doc" / "inside.txt", "inside");
       },
       "doc", "folder"},
      {"a file onto a link to a folder", "doc", "ln",
       [&] {
         fs::create_directories(root_ / "real");
         write_file(root_ / "real" / "inside.txt", "inside");
         fs::create_directory_symlink("real", root_ / "ln");
       },
       "ln", "folder"},
      {"a folder onto a file", "tree", "tree", [&] { write_file(root_ / "tree", "a file"); }, "tree", "file"},
      {"a folder onto a link to a file", "tree", "ln",
       [&] {
         write_file(root_ / "real.txt", "a file");
         fs::create_symlink("real.txt", root_ / "ln");
       },
       "ln", "file"},
      {"a folder's folder onto a file", "tree", "tree",
       [&] {
         fs::create_directories(root_ / "tree");
         write_file(root_ / "tree" / "sub", "a file");
       },
       "tree/sub", "file"},
      {"a folder's file onto a folder", "tree", "tree",
       [&] {
         fs::create_directories(root_ / "tree" / "x");
         write_file(root_ / "tree" / "x" / "inside.txt", "inside");
       },
       "tree/x", "folder"},
  };
  for (const char* subsystem : {"/usr/lib/openssh/sftp-server", "/usr/lib/openssh/sftp-server -P posix-rename"}) {
    auto sshd = server(subsystem);
    auto conn = connect_to(*sshd);
    ASSERT_TRUE(conn);
    auto sftp = open(*conn);
    ASSERT_TRUE(sftp);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(subsystem) + ": " + c.what);
      fs::remove_all(root_);
      fs::create_directories(root_);
      c.make();
      auto before = tree_of(root_);
      Progress pr;
      ProgressFn fn = pr.fn();
      // Partial data kept, as the queue asks: nothing of it may stay here all the same.
      TransferFlags flags{.resume = false, .keep_partial = true};
      std::expected<void, SshError> r;
      if (fs::is_directory(local_ / c.local)) {
        auto tree = run_sync(sftp->upload_tree(local_ / c.local, p(c.remote), fn, nullptr, flags));
        if (!tree) r = std::unexpected(tree.error());
      } else {
        std::uint64_t done = 0;
        auto size = fs::file_size(local_ / c.local);
        r = run_sync(sftp->upload(local_ / c.local, p(c.remote), size, size, done, fn, nullptr, flags));
      }
      std::string way = c.kind == std::string_view("folder") ? " is a folder on the server; a file cannot take its place"
                                                              : " is a file on the server; a folder cannot take its place";
      EXPECT_EQ(r ? "done" : r.error().text(), p(c.in_way) + way);
      auto after = tree_of(root_);
      for (const auto& [path, what] : before) EXPECT_EQ(after[path], what) << path;
      for (const auto& [path, what] : after)
        EXPECT_FALSE(path.starts_with('.') || path.find("/.") != std::string::npos) << path;
      EXPECT_EQ(sftp->in_flight(), 0u);
    }
  }
}

// A server that lets no one rename or remove files: the upload is refused its place, and its
// partial file, which stays, is on record without what would prove it in place once gone, since
// the file at the target may be as large as the upload.
TEST_F(Sftp, APartialFileRefusedItsPlaceNeverProvesItself) {
  auto [sshd, conn, sftp] = session("/usr/lib/openssh/sftp-server -P posix-rename,rename,remove");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  const std::string body = pattern(200000), old(body.size(), 'o');
  write_file(local_ / "up.bin", body);
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "over an old file of its size" : "to a free name");
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (there) write_file(root_ / "up.bin", old);
    auto log = std::make_shared<WriteLog>();
    Progress pr;
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp->upload(local_ / "up.bin", p("up.bin"), body.size(), body.size(), done, fn, nullptr, {},
                                   log));
    ASSERT_FALSE(r);
    auto part = log->part(p("up.bin"));
    ASSERT_TRUE(part);
    EXPECT_TRUE(fs::exists(part->path)) << part->path;
    EXPECT_FALSE(part->whole);
    if (there) {
      EXPECT_EQ(read_file(root_ / "up.bin"), old);
    }
  }
}


// Close, a dropped connection and a cancel each leave no thread, descriptor or request behind.
TEST_F(Sftp, NothingIsLeftBehind) {
  auto before = Baseline::take();
  {
    auto sshd = server("/usr/lib/openssh/sftp-server");
    write_file(root_ / "big.bin", pattern(8 * 1024 * 1024));
    auto conn = connect_to(*sshd);
    ASSERT_TRUE(conn);
    auto sftp = open(*conn);
    ASSERT_TRUE(sftp);
    ASSERT_TRUE(run_sync(sftp->stat(p("big.bin"))));
    run_sync(sftp->close());
    EXPECT_EQ(sftp->in_flight(), 0u);

    // Dropped while a download runs: the transfer fails, every request is answered.
    auto sftp2 = open(*conn);
    ASSERT_TRUE(sftp2);
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 2) sshd->kill();
    };
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(
        sftp2->download(p("big.bin"), local_ / "big.bin", 8u << 20, 8u << 20, done, fn, nullptr, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(sftp2->in_flight(), 0u);
    EXPECT_FALSE(fs::exists(local_ / "big.bin.part"));
    EXPECT_FALSE(run_sync(sftp2->stat(p("big.bin"))));
  }
  expect_nothing_left(before);
}

// A server that is not OpenSSH: every burst of requests answered in reverse order, and reads
// that return a third of what was asked.
// A server that invents folders without end, wide or deep: the download stops with a sentence
// and nothing is written; browsing such a folder says what is left to do when browsing.
TEST_F(Sftp, AnEndlessTreeIsBounded) {
  auto sshd =
      server("/usr/bin/python3 " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_fake.py " + root_.string());
  auto conn = connect_to(*sshd);
  ASSERT_TRUE(conn);
  auto sftp = open(*conn);
  ASSERT_TRUE(sftp);
  const std::string wide = "the folder holds more than 250000 entries; ";
  struct Case {
    bool browse;
    const char* from;
    std::string sentence;
  };
  for (const Case& c : {Case{false, "/wide", wide + "download its parts one at a time"},
                        Case{false, "/deep", "the folder is nested more than 100 levels deep"},
                        Case{true, "/wide", wide + "list it in the terminal instead"}}) {
    SCOPED_TRACE(c.from);
    std::string failure;
    if (c.browse) {
      auto r = run_sync(sftp->list(c.from));
      ASSERT_FALSE(r);
      failure = r.error().text();
    } else {
      Progress pr;
      ProgressFn fn = pr.fn();
      auto r = run_sync(sftp->download_tree(c.from, local_ / "got", fn, nullptr, {}));
      ASSERT_FALSE(r);
      failure = r.error().text();
    }
    EXPECT_EQ(failure, c.sentence);
    EXPECT_FALSE(fs::exists(local_ / "got"));
    EXPECT_EQ(sftp->in_flight(), 0u);
  }
}

// A server whose ATTRS give the time of a file but not its size: a download rewritten within the
// same second, or one the server ends early, would look whole, so the job says that cannot be seen,
// once for a whole folder.
TEST_F(Sftp, WithoutASizeADownloadSaysWhatItCannotSee) {
  auto [sshd, conn, sftp] = session("/usr/bin/python3 " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_no_size.py");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(sftp);
  const std::string body = pattern(300'000, 5);
  fs::create_directories(root_ / "d");
  write_file(root_ / "d" / "a.bin", body);
  write_file(root_ / "d" / "b.bin", body);
  const std::vector<std::string> note{
      "The server gives no size of the file, so a change made to it while it was downloaded within the same second "
      "as its last change, or a download the server ended early, cannot be seen. If that matters, compare the copy "
      "with the server's (a checksum on both sides), or download it again."};
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    auto log = std::make_shared<WriteLog>();
    Progress pr;
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    std::expected<void, SshError> r;
    if (folder) {
      auto tree = run_sync(sftp->download_tree(p("d"), local_ / "d", fn, nullptr, {}, log));
      if (!tree) r = std::unexpected(tree.error());
    } else {
      r = run_sync(sftp->download(p("d/a.bin"), local_ / "a.bin", 0, 0, done, fn, nullptr, {}, nullptr, log));
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_file(folder ? local_ / "d" / "b.bin" : local_ / "a.bin"), body);
    EXPECT_EQ(log->notes(), note);
  }
}

TEST_F(Sftp, OutOfOrderAnswersAndShortReads) {
  auto sshd =
      server("/usr/bin/python3 " ZD_SOURCE_DIR "/libs/ssh/tests/fixtures/sftp_fake.py " + root_.string());
  auto conn = connect_to(*sshd);
  ASSERT_TRUE(conn);
  auto sftp = open(*conn);
  ASSERT_TRUE(sftp);
  EXPECT_EQ(sftp->read_chunk(), 32768u);
  std::string body = pattern(3'000'001, 11);
  write_file(root_ / "big.bin", body);
  fs::create_directories(root_ / "dir");
  write_file(root_ / "dir" / "x", "x");
  write_file(root_ / "dir" / "y", "yy");
  write_file(root_ / "dir" / "Q", "");
  fs::create_directory_symlink(root_ / "dir", root_ / "dir" / "self");

  Progress pr;
  ProgressFn fn = pr.fn();
  std::uint64_t done = 0;
  auto r = run_sync(
      sftp->download("/big.bin", local_ / "big.bin", body.size(), body.size(), done, fn, nullptr, {}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_file(local_ / "big.bin"), body);
  EXPECT_EQ(pr.calls.back(), Call(body.size(), body.size()));

  auto list = run_sync(sftp->list("/dir"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "self");
  EXPECT_EQ((*list)[0].kind, "dir");
  EXPECT_EQ((*list)[1].name, "Q");
  EXPECT_EQ((*list)[1].user, std::to_string(::getuid()));

  auto tree = run_sync(sftp->download_tree("/dir", local_ / "dir", fn, nullptr, {}));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, 3u);
  EXPECT_EQ(read_file(local_ / "dir" / "y"), "yy");
  EXPECT_EQ(sftp->in_flight(), 0u);
}

// A partial file is one the job created, never a name someone else holds: a link planted under a
// partial name, a file of the user's that happens to carry one, and a folder holding a file and
// one named like its partial file all stay what they are, and every upload and download ends with
// what the user has.
TEST_F(Sftp, PartialFilesAreTheJobsOwn) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::string victim = "another file of the user's";
  write_file(root_ / "victim.txt", victim);
  fs::create_symlink("victim.txt", root_ / ".a.part");
  write_file(root_ / ".b.part", "the user's own");
  write_file(local_ / "a", pattern(100'000, 1));
  write_file(local_ / "b", pattern(100'000, 2));
  fs::create_directories(local_ / "folder");
  write_file(local_ / "folder" / "a", pattern(100'000, 3));
  write_file(local_ / "folder" / ".a.part", pattern(5'000, 4));
  for (const char* name : {"a", "b"}) {
    std::uint64_t done = 0;
    Progress pr;
    ProgressFn fn = pr.fn();
    auto r = run_sync(sftp->upload(local_ / name, p(name), 100'000, 100'000, done, fn, nullptr, {},
                                   std::make_shared<WriteLog>()));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }
  Progress pr;
  ProgressFn fn = pr.fn();
  auto tree = run_sync(sftp->upload_tree(local_ / "folder", p("folder"), fn, nullptr, {}, std::make_shared<WriteLog>()));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(*tree, 105'000u);
  EXPECT_EQ(tree_of(root_), (std::map<std::string, std::string>{{".a.part", "-> victim.txt"},
                                                                {".b.part", "the user's own"},
                                                                {"a", pattern(100'000, 1)},
                                                                {"b", pattern(100'000, 2)},
                                                                {"folder", "dir"},
                                                                {"folder/.a.part", pattern(5'000, 4)},
                                                                {"folder/a", pattern(100'000, 3)},
                                                                {"victim.txt", victim}}));

  // Downloads alike: the partial file beside the target is created here, not opened.
  fs::create_directories(local_ / "down");
  write_file(local_ / "mine.txt", victim);
  fs::create_symlink(local_ / "mine.txt", local_ / "down" / "a.part");
  write_file(local_ / "down" / "b.part", "the user's own");
  for (const char* name : {"a", "b"}) {
    std::uint64_t done = 0;
    Progress dp;
    ProgressFn dfn = dp.fn();
    auto r = run_sync(sftp->download(p(name), local_ / "down" / name, 100'000, 100'000, done, dfn, nullptr, {},
                                     nullptr, std::make_shared<WriteLog>()));
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }
  EXPECT_EQ(tree_of(local_ / "down"), (std::map<std::string, std::string>{{"a", pattern(100'000, 1)},
                                                                        {"a.part", "-> " + (local_ / "mine.txt").string()},
                                                                        {"b", pattern(100'000, 2)},
                                                                        {"b.part", "the user's own"}}));
  EXPECT_EQ(read_file(local_ / "mine.txt"), victim);

  // A resume continues the job's own partial file only while it is a plain file no longer than
  // what was written to it and holds what was written: one replaced by a link, grown since, or
  // replaced by a hard link to another file given its size and time, is left alone and the upload
  // starts over.
  const std::size_t size = 12'000'000;
  std::string body = pattern(size, 5);
  write_file(local_ / "c.bin", body);
  for (const char* how : {"link", "grown", "hard link"}) {
    SCOPED_TRACE(how);
    fs::remove(root_ / "c.bin");
    auto log = std::make_shared<WriteLog>();
    upload_cancelled(*sftp, local_ / "c.bin", p("c.bin"), size, log);
    auto kept = partial_files(root_, "c.bin");
    ASSERT_EQ(kept.size(), 1u);
    std::string in_place;
    if (std::string(how) == "link") {
      fs::remove(kept[0]);
      fs::create_symlink("victim.txt", kept[0]);
    } else if (std::string(how) == "hard link") {
      in_place = std::string(fs::file_size(kept[0]), 'v');
      write_file(root_ / "other.bin", in_place);
      fs::last_write_time(root_ / "other.bin", fs::last_write_time(kept[0]));
      fs::remove(kept[0]);
      fs::create_hard_link(root_ / "other.bin", kept[0]);
    } else {
      in_place = read_file(kept[0]) + std::string(size, 'x');
      write_file(kept[0], in_place);
    }
    Progress rp;
    ProgressFn rfn = rp.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp->upload(local_ / "c.bin", p("c.bin"), size, size, done, rfn, nullptr, {.resume = true}, log));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rp.calls.front().first, 0u);
    EXPECT_TRUE(read_file(root_ / "c.bin") == body);
    EXPECT_EQ(read_file(root_ / "victim.txt"), victim);
    if (in_place.empty())
      EXPECT_TRUE(fs::is_symlink(kept[0]));
    else
      EXPECT_TRUE(read_file(kept[0]) == in_place);
    if (fs::exists(root_ / "other.bin")) {
      EXPECT_TRUE(read_file(root_ / "other.bin") == in_place) << "written through";
    }
    fs::remove(kept[0]);
    fs::remove(root_ / "other.bin");
  }
}

// A resume trusts nothing of a local file that changed since the job first read it, even at the
// same size: a single file starts over, and a folder's finished file is sent again.
TEST_F(Sftp, ASourceChangedSinceStartsOver) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::size_t size = 12'000'000;
  const std::string before = pattern(size, 6), after = pattern(size, 7);
  write_file(local_ / "one.bin", before);
  auto log = std::make_shared<WriteLog>();
  upload_cancelled(*sftp, local_ / "one.bin", p("one.bin"), size, log);
  ASSERT_EQ(partial_files(root_, "one.bin").size(), 1u);
  write_file(local_ / "one.bin", after);
  Progress again;
  ProgressFn afn = again.fn();
  std::uint64_t done = 0;
  auto r = run_sync(sftp->upload(local_ / "one.bin", p("one.bin"), size, size, done, afn, nullptr, {.resume = true}, log));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(again.calls.front().first, 0u);
  EXPECT_TRUE(read_file(root_ / "one.bin") == after) << "the server's file is not what the user has";
  EXPECT_TRUE(partial_files(root_, "one.bin").empty());

  fs::create_directories(local_ / "set");
  for (const char* n : {"x", "y"}) write_file(local_ / "set" / n, n + std::string(999, '-'));
  auto tlog = std::make_shared<WriteLog>();
  Progress tp;
  ProgressFn tfn = tp.fn();
  ASSERT_TRUE(run_sync(sftp->upload_tree(local_ / "set", p("set"), tfn, nullptr, {}, tlog)));
  write_file(local_ / "set" / "x", std::string(1000, 'X'));
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(root_ / "set" / "y", long_ago);
  auto t = run_sync(sftp->upload_tree(local_ / "set", p("set"), tfn, nullptr, {.resume = true}, tlog));
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(read_file(root_ / "set" / "x"), std::string(1000, 'X'));
  EXPECT_EQ(fs::last_write_time(root_ / "set" / "y"), long_ago) << "an unchanged file was sent again";
}

// A resumed download continues only the remote file it began with: one rewritten while it was
// paused, at the same size (within the same second too) or grown, comes down whole or not at all,
// never as the first version's start and the second's rest.
TEST_F(Sftp, AResumedDownloadNeverJoinsTwoVersions) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::size_t size = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    std::size_t new_size;
  };
  for (const Case& k : {Case{"same size", size}, Case{"grown", size + 1024 * 1024}}) {
    SCOPED_TRACE(k.name);
    write_file(root_ / "f.bin", std::string(size, 'A'));
    fs::path target = local_ / "f.bin";
    fs::remove(target);
    auto log = std::make_shared<WriteLog>();
    auto download = [&](std::uint64_t limit, CancelFlag cancel, Progress& pr, bool resume) {
      std::uint64_t done = 0;
      ProgressFn fn = pr.fn();
      return run_sync(sftp->download(p("f.bin"), target, limit, limit, done, fn, cancel,
                                     {.resume = resume, .keep_partial = true}, nullptr, log));
    };
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Progress first;
    first.on_call = [&] {
      if (first.calls.size() == 3) *cancel = true;
    };
    ASSERT_FALSE(download(size, cancel, first, false));
    ASSERT_TRUE(fs::exists(local_ / "f.bin.part"));
    write_file(root_ / "f.bin", std::string(k.new_size, 'B'));
    Progress again;
    auto r = download(k.new_size, nullptr, again, true);
    if (!r) {
      EXPECT_EQ(r.error().text(), p("f.bin") + " changed on the server since this download began, so what had "
                                               "arrived of it was dropped: press Resume to download it again from the start");
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(local_ / "f.bin.part"));
      Progress third;
      r = download(k.new_size, nullptr, third, true);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(third.calls.front().first, 0u);
    }
    EXPECT_TRUE(read_file(target) == std::string(k.new_size, 'B')) << "two versions in one file";
  }
}

// A download whose remote file is written while it runs is never done with bytes of two versions:
// it fails naming the file and leaves nothing behind. One replaced by a rename still comes down
// whole, as the file that was open.
TEST_F(Sftp, ARemoteFileWrittenWhileDownloadedFails) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::size_t size = 16 * 1024 * 1024;
  const fs::path src = root_ / "f.bin";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool fails;
  };
  const Case cases[] = {
      {"rewritten in place at the same size",
       [&] {
         std::fstream out(src, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(size, 'B');
       },
       true},
      {"rewritten larger in place",
       [&] {
         std::fstream out(src, std::ios::in | std::ios::out | std::ios::binary);
         out << std::string(size + 4096, 'B');
       },
       true},
      {"cut short", [&] { fs::resize_file(src, size / 2); }, true},
      {"replaced by another file",
       [&] {
         write_file(root_ / "f.new", std::string(size, 'B'));
         fs::rename(root_ / "f.new", src);
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_file(src, std::string(size, 'A'));
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path target = local_ / "f.bin";
    fs::remove(target);
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 3) k.change();
    };
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp->download(p("f.bin"), target, size, size, done, fn, nullptr, {.keep_partial = true},
                                     nullptr, std::make_shared<WriteLog>()));
    if (k.fails) {
      ASSERT_FALSE(r) << "done, holding " << std::ranges::count(read_file(target), 'A') << " bytes of the first version";
      EXPECT_EQ(r.error().text(),
                p("f.bin") + " changed on the server while it was being downloaded; download it again");
      EXPECT_FALSE(fs::exists(target));
      EXPECT_TRUE(fs::is_empty(local_.path())) << "a partial file left behind";
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(read_file(target) == std::string(size, 'A'));
    }
  }
}

// What another program puts at the partial name before the download is put in place (a file of
// its own, a link) never becomes the target, nor does anything when the name is gone: the job fails
// and the target keeps what the user had.
TEST_F(Sftp, OnlyTheFileTheDownloadWroteTakesTheTargetsPlace) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::size_t size = 600 * 1024;
  write_file(root_ / "f.bin", std::string(size, 'A'));
  const fs::path target = local_ / "f.bin", part = local_ / "f.bin.part";
  for (const auto& t : zd::testing::part_tampers()) {
    SCOPED_TRACE(t.name);
    fs::remove(target);
    write_file(target, "the user's");
    write_file(local_ / "victim", "keep");
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.back().first == size) t.act(part);
    };
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp->download(p("f.bin"), target, size, size, done, fn, nullptr, {.keep_partial = true}, nullptr,
                                     std::make_shared<WriteLog>()));
    if (t.own) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(read_file(target) == std::string(size, 'A'));
    } else {
      EXPECT_FALSE(r) << "done, the target holding " << zd::testing::shown(target);
      if (!r) {
        EXPECT_EQ(r.error().text(), zd::testing::taken_text(part, "download it again"));
      }
      EXPECT_EQ(zd::testing::shown(target), "the user's");
    }
    EXPECT_EQ(zd::testing::shown(part), t.left);
    EXPECT_EQ(read_file(local_ / "victim"), "keep");
    fs::remove(part);
  }
}

// An upload whose source changes while it runs is never done: what went up holds two versions.
TEST_F(Sftp, ASourceChangedWhileSentFails) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  const std::size_t size = 16 * 1024 * 1024;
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
    fs::path src = local_ / "src.bin";
    write_file(src, std::string(size, 'A'));
    Progress pr;
    pr.on_call = [&] {
      if (pr.calls.size() == 2) k.change(src);
    };
    ProgressFn fn = pr.fn();
    std::uint64_t done = 0;
    auto r = run_sync(sftp->upload(src, p("up.bin"), size, size, done, fn, nullptr, {.keep_partial = true},
                                   std::make_shared<WriteLog>()));
    ASSERT_FALSE(r) << "done with bytes of two versions";
    EXPECT_EQ(r.error().text(), src.string() + " changed while it was being sent; send it again");
    EXPECT_FALSE(fs::exists(root_ / "up.bin"));
    EXPECT_TRUE(partial_files(root_, "up.bin").empty());
  }
}

// Any name the server takes goes up and comes down, up to the longest: the partial file's name is
// made to fit. A folder holding such a file goes whole.
TEST_F(Sftp, NamesOfEveryLengthGoUpAndComeDown) {
  auto [sshd, conn, sftp] = session();
  ASSERT_TRUE(sftp);
  std::string accents;
  while (accents.size() < 254) accents += "\xC3\xA9";  // é, two bytes each
  for (const std::string& name : {std::string(250, 'n'), std::string(255, 'm'), accents}) {
    SCOPED_TRACE(name.size());
    const std::string body = pattern(70'000, static_cast<unsigned>(name.size()));
    write_file(local_ / name, body);
    std::uint64_t done = 0;
    Progress pr;
    ProgressFn fn = pr.fn();
    auto up = run_sync(sftp->upload(local_ / name, p(name), body.size(), body.size(), done, fn, nullptr, {},
                                    std::make_shared<WriteLog>()));
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(read_file(root_ / name), body);
    done = 0;
    auto down = run_sync(sftp->download(p(name), local_ / "back", body.size(), body.size(), done, fn, nullptr, {}));
    ASSERT_TRUE(down) << down.error().text();
    fs::create_directories(local_ / "back.d");
    done = 0;
    auto down_named = run_sync(
        sftp->download(p(name), local_ / "back.d" / name, body.size(), body.size(), done, fn, nullptr, {}));
    ASSERT_TRUE(down_named) << down_named.error().text();
    EXPECT_EQ(read_file(local_ / "back.d" / name), body);

    fs::create_directories(local_ / "holder");
    write_file(local_ / "holder" / name, body);
    auto tree = run_sync(sftp->upload_tree(local_ / "holder", p("holder"), fn, nullptr, {}, std::make_shared<WriteLog>()));
    ASSERT_TRUE(tree) << tree.error().text();
    EXPECT_EQ(read_file(root_ / "holder" / name), body);
    fs::remove_all(local_ / "holder");
  }
  // Nothing partial is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
}

}  // namespace
