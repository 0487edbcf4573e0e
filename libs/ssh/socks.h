// The server side of a SOCKS version 5 exchange (RFC 1928) as a dynamic forward speaks it: no
// authentication, CONNECT only, IPv4, domain and IPv6 addresses. Every reply names 0.0.0.0:0 as
// the bound address.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "rt/runtime.h"

namespace zd::ssh::socks {

inline constexpr std::uint8_t VERSION = 5;
inline constexpr std::uint8_t METHOD_NONE = 0;
inline constexpr std::uint8_t CMD_CONNECT = 1;
inline constexpr std::uint8_t ATYP_IPV4 = 1;
inline constexpr std::uint8_t ATYP_DOMAIN = 3;
inline constexpr std::uint8_t ATYP_IPV6 = 4;

using Reply = std::array<std::uint8_t, 10>;
inline constexpr std::array<std::uint8_t, 2> METHOD_ACCEPTED{0x05, 0x00};
inline constexpr std::array<std::uint8_t, 2> NO_ACCEPTABLE_METHOD{0x05, 0xFF};
inline constexpr Reply SUCCEEDED{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Reply GENERAL_FAILURE{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Reply REFUSED{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0};  // any failure to open the channel
inline constexpr Reply COMMAND_NOT_SUPPORTED{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr Reply ADDRESS_NOT_SUPPORTED{0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Where a CONNECT request leads: an IPv4 address in dotted form, a domain name as sent, or an IPv6
// address in its standard text form without brackets.
struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// The text form of an address of type `atyp` (IPv4 or IPv6 bytes); none for other lengths.
std::optional<std::string> address_text(std::uint8_t atyp, ByteView raw);

// Runs the exchange up to the CONNECT request on `sock`. Answers the target, or nothing when the
// exchange ended (the refusal, if any, already sent; the caller closes the socket).
rt::Task<std::optional<Target>> read_request(asio::ip::tcp::socket& sock);

}  // namespace zd::ssh::socks
