#include "ssh/socks.h"

#include <arpa/inet.h>

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>

#include "base/unicode.h"

namespace zd::ssh::socks {
namespace {

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads exactly `n` bytes; false on end of stream or failure.
rt::Task<bool> read_exact(asio::ip::tcp::socket& sock, std::uint8_t* out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(sock, asio::buffer(out, n), as_tuple);
  co_return !ec && got == n;
}

template <std::size_t N>
rt::Task<void> send(asio::ip::tcp::socket& sock, const std::array<std::uint8_t, N>& bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), as_tuple);
}

}  // namespace

std::optional<std::string> address_text(std::uint8_t atyp, ByteView raw) {
  char text[INET6_ADDRSTRLEN] = {};
  if (atyp == ATYP_IPV4 && raw.size() == 4 && ::inet_ntop(AF_INET, raw.data(), text, sizeof text)) return text;
  if (atyp == ATYP_IPV6 && raw.size() == 16 && ::inet_ntop(AF_INET6, raw.data(), text, sizeof text)) return text;
  return std::nullopt;
}

rt::Task<std::optional<Target>> read_request(asio::ip::tcp::socket& sock) {
  std::array<std::uint8_t, 2> greeting{};
  if (!co_await read_exact(sock, greeting.data(), greeting.size())) co_return std::nullopt;
  if (greeting[0] != VERSION) co_return std::nullopt;
  std::array<std::uint8_t, 255> methods{};
  if (!co_await read_exact(sock, methods.data(), greeting[1])) co_return std::nullopt;
  auto offered = std::span(methods).first(greeting[1]);
  if (std::ranges::find(offered, METHOD_NONE) == offered.end()) {
    co_await send(sock, NO_ACCEPTABLE_METHOD);
    co_return std::nullopt;
  }
  co_await send(sock, METHOD_ACCEPTED);

  std::array<std::uint8_t, 4> head{};  // version, command, reserved, address type
  if (!co_await read_exact(sock, head.data(), head.size())) co_return std::nullopt;
  if (head[0] != VERSION || head[1] != CMD_CONNECT) {
    co_await send(sock, COMMAND_NOT_SUPPORTED);
    co_return std::nullopt;
  }
  Target t;
  std::array<std::uint8_t, 255> addr{};
  switch (head[3]) {
    case ATYP_IPV4:
    case ATYP_IPV6: {
      std::size_t len = head[3] == ATYP_IPV4 ? 4 : 16;
      if (!co_await read_exact(sock, addr.data(), len)) co_return std::nullopt;
      t.host = *address_text(head[3], std::span(addr).first(len));
      break;
    }
    case ATYP_DOMAIN: {
      std::uint8_t len = 0;
      if (!co_await read_exact(sock, &len, 1)) co_return std::nullopt;
      if (!co_await read_exact(sock, addr.data(), len)) co_return std::nullopt;
      t.host.assign(reinterpret_cast<const char*>(addr.data()), len);
      // A NUL would cut the name short on its way to the server: another host than asked for. An
      // empty name names no host at all.
      if (t.host.empty() || t.host.find('\0') != std::string::npos) {
        co_await send(sock, GENERAL_FAILURE);
        co_return std::nullopt;
      }
      if (!unicode::valid_utf8(t.host)) co_return std::nullopt;
      break;
    }
    default:
      co_await send(sock, ADDRESS_NOT_SUPPORTED);
      co_return std::nullopt;
  }
  std::array<std::uint8_t, 2> port{};
  if (!co_await read_exact(sock, port.data(), port.size())) co_return std::nullopt;
  t.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  // Port 0 is no destination; asking the server for it only wastes a channel.
  if (t.port == 0) {
    co_await send(sock, GENERAL_FAILURE);
    co_return std::nullopt;
  }
  co_return t;
}

}  // namespace zd::ssh::socks
