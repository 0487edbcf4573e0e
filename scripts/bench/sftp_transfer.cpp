// SFTP transfer speed: one large file and a tree of many small files, downloaded and uploaded by
// our client and by OpenSSH's `sftp` and `scp` against the same loopback sshd in the same run.
// Every figure is a whole operation as a user starts it: connect, log in, open SFTP, move the
// bytes, end. Ratios above 1 mean ours was faster.
//
// The normal build compiles it; ctest does not run it. Measure with the optimised build:
//   cmake --preset release && cmake --build build/release -j4 --target sftp_transfer_bench
//   build/release/libs/ssh/sftp_transfer_bench [MiB of the large file, default 1024] [small files, default
//   10000]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "ssh/sftp_client.h"
#include "ssh_bench.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;
using namespace zd::ssh::bench;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Setup {
  const Sshd& sshd;
  const KeyPair& key;
};

std::shared_ptr<SftpClient> open_ours(const Setup& s, std::shared_ptr<SshConnection>& conn) {
  conn = connect_ours(s.sshd, s.key);
  auto sftp = run_sync(conn->open_sftp(), std::chrono::seconds(30));
  if (!sftp) throw std::runtime_error(sftp.error().text());
  return *sftp;
}

enum class Op { GetFile, PutFile, GetTree, PutTree };

double ours(const Setup& s, Op op, const fs::path& remote, const fs::path& local) {
  auto t0 = Clock::now();
  std::shared_ptr<SshConnection> conn;
  auto sftp = open_ours(s, conn);
  ProgressFn none;
  std::uint64_t done = 0;
  std::expected<void, SshError> r;
  if (op == Op::GetFile) {
    auto st = run_sync(sftp->stat(remote.string()));
    if (!st) throw std::runtime_error(st.error().text());
    r = run_sync(sftp->download(remote.string(), local, st->size, st->size, done, none, nullptr, {}),
                 std::chrono::seconds(3600));
  } else if (op == Op::PutFile) {
    auto size = fs::file_size(local);
    r = run_sync(sftp->upload(local, remote.string(), size, size, done, none, nullptr, {}),
                 std::chrono::seconds(3600));
  } else if (op == Op::GetTree) {
    auto t =
        run_sync(sftp->download_tree(remote.string(), local, none, nullptr, {}), std::chrono::seconds(3600));
    if (!t) r = std::unexpected(t.error());
  } else {
    auto t =
        run_sync(sftp->upload_tree(local, remote.string(), none, nullptr, {}), std::chrono::seconds(3600));
    if (!t) r = std::unexpected(t.error());
  }
  if (!r) throw std::runtime_error(r.error().text());
  run_sync(sftp->close());
  run_sync(conn->disconnect());
  return seconds_since(t0);
}

std::vector<std::string> ssh_options(const Setup& s) {
  return {"-i", s.key.private_key.string(),
          "-o", "StrictHostKeyChecking=no",
          "-o", "UserKnownHostsFile=/dev/null",
          "-o", "LogLevel=ERROR",
          "-o", "BatchMode=yes"};
}

double timed(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  auto r = run(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
  return seconds_since(t0);
}

double openssh_sftp(const Setup& s, Op op, const fs::path& remote, const fs::path& local,
                    const fs::path& batch) {
  std::string cmd = op == Op::GetFile   ? "get \"" + remote.string() + "\" \"" + local.string() + "\""
                    : op == Op::PutFile ? "put \"" + local.string() + "\" \"" + remote.string() + "\""
                    : op == Op::GetTree ? "get -r \"" + remote.string() + "\" \"" + local.string() + "\""
                                        : "put -r \"" + local.string() + "\" \"" + remote.string() + "\"";
  write_file(batch, cmd + "\n");
  std::vector<std::string> argv{"/usr/bin/sftp", "-q", "-b",
                                batch.string(),  "-P", std::to_string(s.sshd.port())};
  auto o = ssh_options(s);
  argv.insert(argv.end(), o.begin(), o.end());
  argv.push_back(current_user() + "@127.0.0.1");
  return timed(argv);
}

double openssh_scp(const Setup& s, Op op, const fs::path& remote, const fs::path& local) {
  std::vector<std::string> argv{"/usr/bin/scp", "-q", "-P", std::to_string(s.sshd.port())};
  auto o = ssh_options(s);
  argv.insert(argv.end(), o.begin(), o.end());
  if (op == Op::GetTree || op == Op::PutTree) argv.push_back("-r");
  std::string at = current_user() + "@127.0.0.1:";
  if (op == Op::GetFile || op == Op::GetTree) {
    argv.push_back(at + remote.string());
    argv.push_back(local.string());
  } else {
    argv.push_back(local.string());
    argv.push_back(at + remote.string());
  }
  return timed(argv);
}

void make_file(const fs::path& p, std::size_t bytes, std::mt19937_64& g) {
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  while (bytes > 0) {
    for (auto& w : block) w = g();
    std::size_t n = std::min(bytes, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// `count` files of 1 to 16 KiB, 100 to a folder.
void make_tree(const fs::path& root, std::size_t count, std::mt19937_64& g) {
  for (std::size_t i = 0; i < count; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    make_file(dir / ("f" + std::to_string(i)), 1024 + g() % (15 * 1024), g);
  }
}

void drop(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::size_t small = argc > 2 ? std::stoul(argv[2]) : 10000;
  TempDir keys, data;
  KeyPair key = make_key(keys.path(), "id");
  Sshd sshd;
  sshd.authorize(key);
  Setup s{sshd, key};
  std::mt19937_64 g(42);
  fs::path big = data / "big.bin", tree = data / "tree", batch = keys / "batch";
  std::printf("making a %zu MiB file and %zu small files...\n", mib, small);
  make_file(big, mib << 20, g);
  make_tree(tree, small, g);

  struct Row {
    const char* what;
    Op op;
    fs::path remote, local;
  };
  const Row rows[] = {
      {"download one large file", Op::GetFile, big, data / "got.bin"},
      {"upload one large file", Op::PutFile, data / "put.bin", big},
      {"download the small files", Op::GetTree, tree, data / "got-tree"},
      {"upload the small files", Op::PutTree, data / "put-tree", tree},
  };
  std::printf("%-26s %9s %9s %9s %11s %11s\n", "", "ours s", "sftp s", "scp s", "sftp/ours", "scp/ours");
  for (const auto& row : rows) {
    auto clean = [&] {
      drop(row.op == Op::GetFile || row.op == Op::GetTree ? row.local : row.remote);
      if (row.op == Op::PutTree) fs::create_directories(row.remote);  // both clients copy into it
    };
    clean();
    double o = ours(s, row.op, row.remote, row.local);
    clean();
    double f = openssh_sftp(s, row.op, row.remote, row.local, batch);
    clean();
    double c = openssh_scp(s, row.op, row.remote, row.local);
    clean();
    std::printf("%-26s %9.2f %9.2f %9.2f %11.2f %11.2f\n", row.what, o, f, c, f / o, c / o);
    std::fflush(stdout);
  }
  rt::shutdown();
  return 0;
}
