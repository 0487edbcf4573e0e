// SFTP transfer speed: one large file and a tree of many small files, downloaded and uploaded by
// our client and by OpenSSH's `sftp` and `scp` against the same loopback sshd in the same run.
// Every figure is a whole operation as a user starts it: connect, log in, open SFTP, move the
// bytes, end. Ratios above 1 mean ours was faster.
//
// After each transfer the copy's SHA-256 (of the file, or of every path and content of a tree)
// must equal the original's, or the run stops.
//
// The normal build compiles it; ctest does not run it. Measure with the optimised build:
//   cmake --preset release && cmake --build build/release -j3 --target sftp_transfer_bench
//   build/release/libs/ssh/sftp_transfer_bench [MiB of the large file, default 1024; 0 leaves its rows
//   out] [small files of 1 to 16 KiB, default 10000; 0 leaves their rows out] [runs of the table,
//   default 1] [files of 4 KiB each, one folder, default 2000; 0 leaves their rows out]
#include <sodium.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// `count` files of `size` bytes in one folder.
void make_flat(const fs::path& root, std::size_t count, std::size_t size, std::mt19937_64& g) {
  fs::create_directories(root);
  for (std::size_t i = 0; i < count; ++i) make_file(root / ("f" + std::to_string(i)), size, g);
}

// SHA-256 of a file, or of a tree: its regular files' relative paths and contents in path order.
std::string digest(const fs::path& p) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  auto feed_file = [&st](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(in.gcount()));
  };
  if (fs::is_directory(p)) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(p))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), p));
    std::ranges::sort(files);
    for (const auto& f : files) {
      std::string name = f.string() + '\0';
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
      feed_file(p / f);
    }
  } else {
    feed_file(p);
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  std::string hex;
  for (unsigned char b : out) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

void drop(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::size_t small = argc > 2 ? std::stoul(argv[2]) : 10000;
  int runs = argc > 3 ? std::stoi(argv[3]) : 1;
  std::size_t flat = argc > 4 ? std::stoul(argv[4]) : 2000;
  TempDir keys, data;
  KeyPair key = make_key(keys.path(), "id");
  Sshd sshd;
  sshd.authorize(key);
  Setup s{sshd, key};
  std::mt19937_64 g(42);
  fs::path big = data / "big.bin", tree = data / "tree", flat_tree = data / "flat", batch = keys / "batch";
  std::printf("making a %zu MiB file, %zu small files and %zu files of 4 KiB...\n", mib, small, flat);
  if (mib) make_file(big, mib << 20, g);
  if (small) make_tree(tree, small, g);
  if (flat) make_flat(flat_tree, flat, 4096, g);
  const std::string big_digest = mib ? digest(big) : "", tree_digest = small ? digest(tree) : "",
                    flat_digest = flat ? digest(flat_tree) : "";

  struct Row {
    std::string what;
    Op op;
    fs::path remote, local;
    const std::string& digest;  // of the original
    bool wanted;
  };
  const std::string flat_what = std::to_string(flat) + " files of 4 KiB";
  const Row rows[] = {
      {"download one large file", Op::GetFile, big, data / "got.bin", big_digest, mib > 0},
      {"upload one large file", Op::PutFile, data / "put.bin", big, big_digest, mib > 0},
      {"download the small files", Op::GetTree, tree, data / "got-tree", tree_digest, small > 0},
      {"upload the small files", Op::PutTree, data / "put-tree", tree, tree_digest, small > 0},
      {"download " + flat_what, Op::GetTree, flat_tree, data / "got-flat", flat_digest, flat > 0},
      {"upload " + flat_what, Op::PutTree, data / "put-flat", flat_tree, flat_digest, flat > 0},
  };
  std::printf("%-30s %9s %9s %9s %11s %11s\n", "", "ours s", "sftp s", "scp s", "sftp/ours", "scp/ours");
  for (int run = 0; run < runs; ++run)
  for (const auto& row : rows) {
    if (!row.wanted) continue;
    auto check = [&](const char* who) {
      // A tree put lands in the folder given or under its own name inside it, by client.
      fs::path copy = row.op == Op::GetFile || row.op == Op::GetTree ? row.local : row.remote;
      if (row.op == Op::PutTree && fs::exists(copy / row.local.filename())) copy /= row.local.filename();
      if (digest(copy) != row.digest)
        throw std::runtime_error(std::string(who) + ": " + row.what + ": the copy differs from the original");
    };
    auto clean = [&] {
      drop(row.op == Op::GetFile || row.op == Op::GetTree ? row.local : row.remote);
      if (row.op == Op::PutTree) fs::create_directories(row.remote);  // both clients copy into it
    };
    clean();
    double o = ours(s, row.op, row.remote, row.local);
    check("ours");
    clean();
    double f = openssh_sftp(s, row.op, row.remote, row.local, batch);
    check("sftp");
    clean();
    double c = openssh_scp(s, row.op, row.remote, row.local);
    check("scp");
    clean();
    std::printf("%-30s %9.2f %9.2f %9.2f %11.2f %11.2f  hashes equal\n", row.what.c_str(), o, f, c, f / o, c / o);
    std::fflush(stdout);
  }
  rt::shutdown();
  return 0;
}
