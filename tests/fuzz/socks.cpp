// What a local program sends a dynamic forward: the SOCKS 5 greeting and CONNECT request, fed
// through a real socket. The parser agrees with a plain reading of the bytes: an accepted request
// names a non-empty host without NUL and a non-zero port, and leaves exactly the bytes after the
// request unread; every refusal is one of the replies the protocol defines, sent once.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/unicode.h"
#include "ssh/socks.h"
#include "tests/fuzz/fuzz.h"

namespace {

using namespace zd;
using namespace zd::ssh;

struct Expect {
  std::optional<socks::Target> target;
  std::size_t used = 0;  // bytes of the input the request takes
  std::string replies;
};

std::string as_text(const auto& reply) { return std::string(reply.begin(), reply.end()); }

// The request as the bytes say it, without the parser.
Expect model(ByteView in) {
  Expect e;
  auto have = [&](std::size_t n) { return in.size() - e.used >= n; };
  if (!have(2) || in[0] != socks::VERSION) return e;
  std::size_t n = in[1];
  e.used = 2;
  if (!have(n)) return e;
  auto methods = in.subspan(2, n);
  e.used += n;
  if (std::ranges::find(methods, socks::METHOD_NONE) == methods.end()) {
    e.replies = as_text(socks::NO_ACCEPTABLE_METHOD);
    return e;
  }
  e.replies = as_text(socks::METHOD_ACCEPTED);
  if (!have(4)) return e;
  auto head = in.subspan(e.used, 4);
  e.used += 4;
  if (head[0] != socks::VERSION || head[1] != socks::CMD_CONNECT) {
    e.replies += as_text(socks::COMMAND_NOT_SUPPORTED);
    return e;
  }
  std::string host;
  if (head[3] == socks::ATYP_IPV4 || head[3] == socks::ATYP_IPV6) {
    std::size_t len = head[3] == socks::ATYP_IPV4 ? 4 : 16;
    if (!have(len)) return e;
    host = *socks::address_text(head[3], in.subspan(e.used, len));
    e.used += len;
  } else if (head[3] == socks::ATYP_DOMAIN) {
    if (!have(1)) return e;
    std::size_t len = in[e.used++];
    if (!have(len)) return e;
    host.assign(as_chars(in.subspan(e.used, len)));
    e.used += len;
    if (host.empty() || host.find('\0') != std::string::npos) {
      e.replies += as_text(socks::GENERAL_FAILURE);
      return e;
    }
    if (!unicode::valid_utf8(host)) return e;
  } else {
    e.replies += as_text(socks::ADDRESS_NOT_SUPPORTED);
    return e;
  }
  if (!have(2)) return e;
  auto port = static_cast<std::uint16_t>(in[e.used] << 8 | in[e.used + 1]);
  e.used += 2;
  if (port == 0) {
    e.replies += as_text(socks::GENERAL_FAILURE);
    return e;
  }
  e.target = socks::Target{host, port};
  return e;
}

std::string drain(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A request is at most 2 + 255 + 4 + 1 + 255 + 2 bytes; more is only what follows it.
  ByteView in(data, std::min<std::size_t>(size, 1024));
  int fds[2];
  ZD_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  ZD_CHECK(::send(fds[1], in.data(), in.size(), 0) == static_cast<ssize_t>(in.size()));
  ::shutdown(fds[1], SHUT_WR);  // the end of the input is the end of the stream: nothing to read past

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.assign(asio::ip::tcp::v4(), fds[0]);
  std::optional<std::optional<socks::Target>> got;
  asio::co_spawn(io, socks::read_request(sock), [&](std::exception_ptr e, std::optional<socks::Target> t) {
    ZD_CHECK(!e);
    got = std::move(t);
  });
  io.run();
  ZD_CHECK(got.has_value());

  Expect want = model(in);
  ZD_CHECK(drain(fds[1]) == want.replies);
  if (*got) {
    const auto& t = **got;
    ZD_CHECK(!t.host.empty() && t.host.find('\0') == std::string::npos && t.port != 0);
    ZD_CHECK(want.target && want.target->host == t.host && want.target->port == t.port);
    // What follows the request is left for the tunnel.
    std::size_t left = 0;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) left += static_cast<std::size_t>(n);
    ZD_CHECK(left == in.size() - want.used);
  } else {
    ZD_CHECK(!want.target);
  }
  ::close(fds[1]);
  return 0;
}
