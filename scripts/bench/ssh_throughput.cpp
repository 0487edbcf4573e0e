// Throughput of terminal output over SSH: a large remote `cat` through a shell channel of ours
// against OpenSSH's `ssh -tt` on the same loopback sshd in the same run. Both read through a
// pseudo-terminal; each figure runs from the first output byte to the last, so connection set-up
// and log-in are left out of both. The OpenSSH client writes into a pipe that this program reads
// and throws away, as our shell's events are read and thrown away.
//
// The normal build compiles it; ctest does not run it. Measure with the optimised build:
//   cmake --preset release && cmake --build build/release -j4 --target ssh_throughput_bench
//   build/release/libs/ssh/ssh_throughput_bench [MiB, default 128] [rounds, default 3]
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "ssh/connection.h"
#include "ssh/tests/fixtures/run_sync.h"
#include "ssh/tests/fixtures/sshd.h"

extern char** environ;

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view DONE_MARK = "__ZD_BENCH_DONE__";

rt::Task<bool> accept_key(HostKeyFacts) { co_return true; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figure {
  std::uint64_t bytes = 0;
  double per_second = 0;
};

// `cat file` through our shell channel.
Figure ours(const Sshd& sshd, const KeyPair& key, const fs::path& file) {
  ConnectParams hop;
  hop.host = "127.0.0.1";
  hop.port = sshd.port();
  hop.user = current_user();
  hop.auth = AuthMethod::key_file(key.private_key.string());
  auto conn = run_sync(
      SshConnection::connect_chain_with({hop}, {}, [](HostKeyFacts f) { return accept_key(std::move(f)); }));
  if (!conn) throw std::runtime_error(conn.error().text());
  auto sh = run_sync((*conn)->open_shell(200, 50));
  if (!sh) throw std::runtime_error(sh.error().text());
  auto drain = [&] {
    while (sh->events.recv_blocking(std::chrono::milliseconds(300))) {
    }
  };
  sh->commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes("stty -echo\n")}});
  drain();
  std::string cmd = "cat " + file.string() + "; echo " + std::string(DONE_MARK) + "; exit\n";
  sh->commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes(cmd)}});
  Figure f;
  std::optional<Clock::time_point> first;
  std::string tail;
  for (;;) {
    auto ev = sh->events.recv_blocking(std::chrono::seconds(60));
    if (!ev) throw std::runtime_error("no output for a minute");
    auto* d = std::get_if<ShellEvent::Data>(&ev->v);
    if (!d) break;
    if (!first) first = Clock::now();
    f.bytes += d->bytes.size();
    tail.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    if (tail.find(DONE_MARK) != std::string::npos) break;
  }
  f.per_second = static_cast<double>(f.bytes) / seconds(Clock::now() - *first);
  return f;
}

// The same through `ssh -tt`, its output read from a pipe.
Figure theirs(const Sshd& sshd, const KeyPair& key, const fs::path& file) {
  std::vector<std::string> args{"/usr/bin/ssh",
                                "-tt",
                                "-q",
                                "-i",
                                key.private_key.string(),
                                "-p",
                                std::to_string(sshd.port()),
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "BatchMode=yes",
                                current_user() + "@127.0.0.1",
                                "stty -echo; cat " + file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start ssh");
  Figure f;
  std::optional<Clock::time_point> first;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!first) first = Clock::now();
    f.bytes += static_cast<std::uint64_t>(n);
  }
  auto end = Clock::now();
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!first || !WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("ssh failed");
  f.per_second = static_cast<double>(f.bytes) / seconds(end - *first);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 128;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  Sshd sshd;
  TempDir dir;
  auto key = make_key(dir.path(), "id");
  sshd.authorize(key);
  fs::path file = dir / "big.txt";
  // Terminal-like text: Base64 lines of random bytes.
  run_checked(
      {"/bin/sh", "-c",
       "head -c " + std::to_string(mib * 1024 * 1024 * 3 / 4) + " /dev/urandom | base64 > " + file.string()});
  Figure best_ours, best_theirs;
  for (int i = 0; i < rounds; ++i) {
    Figure a = ours(sshd, key, file), b = theirs(sshd, key, file);
    std::printf("round %d: ours %.1f MB/s (%llu bytes), openssh %.1f MB/s (%llu bytes)\n", i + 1,
                a.per_second / 1e6, static_cast<unsigned long long>(a.bytes), b.per_second / 1e6,
                static_cast<unsigned long long>(b.bytes));
    if (a.per_second > best_ours.per_second) best_ours = a;
    if (b.per_second > best_theirs.per_second) best_theirs = b;
  }
  std::printf("ssh shell output of `cat` (%llu MiB of text) through a pseudo-terminal, best of %d\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  ours:    %8.1f MB/s\n", best_ours.per_second / 1e6);
  std::printf("  openssh: %8.1f MB/s\n", best_theirs.per_second / 1e6);
  std::printf("  ratio (ours / openssh): %.2f\n", best_ours.per_second / best_theirs.per_second);
  rt::shutdown();
  return 0;
}
