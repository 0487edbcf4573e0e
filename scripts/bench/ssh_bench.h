// What the SSH throughput benchmarks share: a logged-in connection of ours to the loopback sshd,
// a byte rate timed from the first byte to the last, and the best of several rounds of ours
// against OpenSSH, each round printed as it ends.
#pragma once
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "ssh/connection.h"
#include "ssh/tests/fixtures/run_sync.h"
#include "ssh/tests/fixtures/sshd.h"

namespace zd::ssh::bench {

using Clock = std::chrono::steady_clock;

// The MiB to move and the rounds to run, from the command line: [MiB] [rounds].
struct Args {
  std::uint64_t mib;
  int rounds;
};
inline Args read_args(int argc, char** argv, std::uint64_t default_mib) {
  return {argc > 1 ? std::stoull(argv[1]) : default_mib, argc > 2 ? std::stoi(argv[2]) : 3};
}

// The loopback sshd, a folder of the run's own, and a key of ours that the server takes.
struct Loopback {
  testing::Sshd sshd;
  testing::TempDir dir;
  testing::KeyPair key = testing::make_key(dir.path(), "id");
  Loopback() { sshd.authorize(key); }
};

inline rt::Task<bool> accept_key(HostKeyFacts) { co_return true; }

inline std::shared_ptr<SshConnection> connect_ours(const testing::Sshd& sshd, const testing::KeyPair& key) {
  ConnectParams hop;
  hop.host = "127.0.0.1";
  hop.port = sshd.port();
  hop.user = testing::current_user();
  hop.auth = AuthMethod::key_file(key.private_key.string());
  auto conn = testing::run_sync(
      SshConnection::connect_chain_with({hop}, {}, [](HostKeyFacts f) { return accept_key(std::move(f)); }));
  if (!conn) throw std::runtime_error(conn.error().text());
  return *conn;
}

// Bytes moved, timed from the first one (or from start(), for a sender) to the end.
class Rate {
 public:
  void start() {
    if (!first_) first_ = Clock::now();
  }
  void add(std::uint64_t n) {
    start();
    bytes_ += n;
  }
  bool started() const { return first_.has_value(); }
  std::uint64_t bytes() const { return bytes_; }
  double per_second(Clock::time_point end = Clock::now()) const {
    if (!first_) throw std::runtime_error("nothing was moved");
    return static_cast<double>(bytes_) / std::chrono::duration<double>(end - *first_).count();
  }

 private:
  std::optional<Clock::time_point> first_;
  std::uint64_t bytes_ = 0;
};

struct Figure {
  std::uint64_t bytes = 0;
  double per_second = 0;
};

struct Best {
  Figure ours, theirs;
  double ratio() const { return ours.per_second / theirs.per_second; }
};

// Runs `ours` and then `theirs` (each answering a Figure) `rounds` times, printing each round
// under `what` with OpenSSH's side named `peer`, and keeps each side's fastest.
template <class Ours, class Theirs>
Best best_of(int rounds, const char* what, const char* peer, Ours ours, Theirs theirs) {
  Best best;
  for (int i = 0; i < rounds; ++i) {
    Figure a = ours();
    Figure b = theirs();
    std::printf("  %s round %d: ours %.1f MB/s (%llu bytes), %s %.1f MB/s (%llu bytes)\n", what, i + 1,
                a.per_second / 1e6, static_cast<unsigned long long>(a.bytes), peer, b.per_second / 1e6,
                static_cast<unsigned long long>(b.bytes));
    std::fflush(stdout);
    if (a.per_second > best.ours.per_second) best.ours = a;
    if (b.per_second > best.theirs.per_second) best.theirs = b;
  }
  return best;
}

}  // namespace zd::ssh::bench
