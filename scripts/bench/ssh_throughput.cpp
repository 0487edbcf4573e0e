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

#include "ssh_bench.h"

extern char** environ;

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;
using namespace zd::ssh::bench;

namespace {

constexpr std::string_view DONE_MARK = "__ZD_BENCH_DONE__";

// `cat file` through our shell channel.
Figure ours(const Sshd& sshd, const KeyPair& key, const fs::path& file) {
  auto conn = connect_ours(sshd, key);
  auto sh = run_sync(conn->open_shell(200, 50));
  if (!sh) throw std::runtime_error(sh.error().text());
  auto drain = [&] {
    while (sh->events.recv_blocking(std::chrono::milliseconds(300))) {
    }
  };
  sh->commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes("stty -echo\n")}});
  drain();
  std::string cmd = "cat " + file.string() + "; echo " + std::string(DONE_MARK) + "; exit\n";
  sh->commands.send_blocking(ShellCmd{ShellCmd::Data{to_bytes(cmd)}});
  Rate rate;
  std::string tail;
  for (;;) {
    auto ev = sh->events.recv_blocking(std::chrono::seconds(60));
    if (!ev) throw std::runtime_error("no output for a minute");
    auto* d = std::get_if<ShellEvent::Data>(&ev->v);
    if (!d) break;
    rate.add(d->bytes.size());
    tail.append(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
    if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
    if (tail.find(DONE_MARK) != std::string::npos) break;
  }
  return {rate.bytes(), rate.per_second()};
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
  Rate rate;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rate.add(static_cast<std::uint64_t>(n));
  }
  auto end = Clock::now();
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!rate.started() || !WIFEXITED(st) || WEXITSTATUS(st) != 0) throw std::runtime_error("ssh failed");
  return {rate.bytes(), rate.per_second(end)};
}

}  // namespace

int main(int argc, char** argv) {
  auto [mib, rounds] = read_args(argc, argv, 128);
  Loopback lo;
  fs::path file = lo.dir / "big.txt";
  // Terminal-like text: Base64 lines of random bytes.
  run_checked(
      {"/bin/sh", "-c",
       "head -c " + std::to_string(mib * 1024 * 1024 * 3 / 4) + " /dev/urandom | base64 > " + file.string()});
  std::printf("ssh shell output of `cat` (%llu MiB of text) through a pseudo-terminal, best of %d\n",
              static_cast<unsigned long long>(mib), rounds);
  Best best = best_of(rounds, "output", "openssh", [&] { return ours(lo.sshd, lo.key, file); },
                      [&] { return theirs(lo.sshd, lo.key, file); });
  std::printf("  ours:    %8.1f MB/s\n", best.ours.per_second / 1e6);
  std::printf("  openssh: %8.1f MB/s\n", best.theirs.per_second / 1e6);
  std::printf("  ratio (ours / openssh): %.2f\n", best.ratio());
  rt::shutdown();
  return 0;
}
