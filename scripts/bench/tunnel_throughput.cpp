// Throughput of a local port forward: bytes per second through our forward against OpenSSH's
// `ssh -N -L` on the same loopback sshd in the same run, both ways. A loopback server at the far
// end either sends a fixed amount and closes (download) or reads until the end and then answers
// one byte (upload); the client side times from its first byte to the last (download) or from its
// first write to the answer (upload), so set-up is left out of both.
//
// The normal build compiles it; ctest does not run it. Measure with the optimised build:
//   cmake --preset release && cmake --build build/release -j4 --target tunnel_throughput_bench
//   build/release/libs/ssh/tunnel_throughput_bench [MiB, default 256] [rounds, default 3]
#include <chrono>
#include <cstdio>

#include "ssh/tests/fixtures/loopback.h"
#include "ssh/tunnel.h"
#include "ssh_bench.h"

using namespace zd;
using namespace zd::ssh;
using namespace zd::ssh::testing;
using namespace zd::ssh::bench;

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

// One loopback listener serving one connection at a time on its own thread.
class FarEnd {
 public:
  FarEnd(std::uint64_t bytes, bool upload) : bytes_(bytes), upload_(upload) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FarEnd() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::vector<char> buf(CHUNK, 'x');
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (upload_) {
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        ::send(c, "k", 1, MSG_NOSIGNAL);
      } else {
        for (std::uint64_t sent = 0; sent < bytes_;) {
          ssize_t n = ::send(c, buf.data(), std::min<std::uint64_t>(buf.size(), bytes_ - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::uint64_t>(n);
        }
      }
      ::close(c);
    }
  }
  std::uint64_t bytes_;
  bool upload_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Bytes per second through a forward listening on `port`.
Figure measure(std::uint16_t port, std::uint64_t bytes, bool upload) {
  int fd = tcp_dial(port);
  if (fd < 0) throw std::runtime_error("forward refused");
  std::vector<char> buf(CHUNK, 'y');
  Rate rate;
  if (upload) {
    rate.start();
    while (rate.bytes() < bytes) {
      ssize_t n = ::send(fd, buf.data(), std::min<std::uint64_t>(buf.size(), bytes - rate.bytes()), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("upload broke off");
      rate.add(static_cast<std::uint64_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    if (::recv(fd, buf.data(), 1, 0) != 1) throw std::runtime_error("no answer after the upload");
  } else {
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      rate.add(static_cast<std::uint64_t>(n));
    }
    if (rate.bytes() != bytes) throw std::runtime_error("download fell short");
  }
  Figure f{rate.bytes(), rate.per_second()};
  ::close(fd);
  return f;
}

Best run_direction(const Sshd& sshd, const KeyPair& key, std::uint64_t bytes, bool upload, int rounds) {
  FarEnd far(bytes, upload);
  auto conn = connect_ours(sshd, key);
  auto tunnel = run_sync(conn->forward_local("127.0.0.1", 0, "127.0.0.1", far.port()));
  if (!tunnel) throw std::runtime_error(tunnel.error().text());

  std::uint16_t theirs_port = free_port();
  Child ssh(spawn({"/usr/bin/ssh", "-N", "-q", "-i", key.private_key.string(), "-p", std::to_string(sshd.port()),
                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                   "-L", "127.0.0.1:" + std::to_string(theirs_port) + ":127.0.0.1:" + std::to_string(far.port()),
                   current_user() + "@127.0.0.1"}));
  if (!wait_for([&] { return port_open(theirs_port); }, std::chrono::seconds(20)))
    throw std::runtime_error("ssh -L did not start");

  Best best = best_of(rounds, upload ? "upload" : "download", "ssh -L",
                      [&] { return measure(tunnel->active_port(), bytes, upload); },
                      [&] { return measure(theirs_port, bytes, upload); });
  run_sync(std::move(*tunnel).close());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  auto [mib, rounds] = read_args(argc, argv, 256);
  Loopback lo;
  std::uint64_t bytes = mib * 1024 * 1024;
  std::printf("local forward, %llu MiB per transfer, best of %d\n", static_cast<unsigned long long>(mib), rounds);
  Best down = run_direction(lo.sshd, lo.key, bytes, false, rounds);
  Best up = run_direction(lo.sshd, lo.key, bytes, true, rounds);
  std::printf("  download: ours %8.1f MB/s, ssh -L %8.1f MB/s, ratio (ours / ssh -L) %.2f\n",
              down.ours.per_second / 1e6, down.theirs.per_second / 1e6, down.ratio());
  std::printf("  upload:   ours %8.1f MB/s, ssh -L %8.1f MB/s, ratio (ours / ssh -L) %.2f\n",
              up.ours.per_second / 1e6, up.theirs.per_second / 1e6, up.ratio());
  rt::shutdown();
  return 0;
}
