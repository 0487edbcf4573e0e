// Network tools: the checks of what the user typed (host, port list, MAC and broadcast address),
// the runner of the system's ping and traceroute, the port scanner, the Wake-on-LAN sender and the
// percent-encoding of user names in desktop addresses.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/host_name.h"
#include "rt/runtime.h"

namespace zd::nettools {

// What ping and traceroute print is cut to this many bytes; "\n…" marks the cut.
constexpr std::size_t TOOL_OUTPUT_MAX_BYTES = 16'384;
constexpr auto PING_LIMIT = std::chrono::seconds{20};
constexpr auto TRACEROUTE_LIMIT = std::chrono::seconds{70};

// Runs `program` (found through PATH) with `args`; answers standard error then standard output,
// cut and never empty, or the sentence of a start failure, the time limit or a wait error. The
// exit status is not looked at. The child never outlives the call.
rt::Task<std::expected<std::string, std::string>> run_tool(std::string program, std::vector<std::string> args,
                                                           std::chrono::steady_clock::duration limit);
// The collected output as answered: UTF-8 (invalid bytes replaced), cut on a character boundary.
std::string tool_text(std::string_view err, std::string_view out);
// The first line of `text` when it is not empty, else `fallback`.
std::string first_line_or(std::string_view text, std::string_view fallback);

// Ports a scan probes at most.
constexpr std::size_t SCAN_PORTS_MAX = 1'024;
constexpr std::size_t SCAN_AT_ONCE = 64;
constexpr auto SCAN_PROBE_LIMIT = std::chrono::milliseconds{800};
inline constexpr std::string_view DEFAULT_PORTS =
    "21,22,23,25,53,80,110,143,443,445,993,995,3306,3389,5432,5900,8080";

// The port list, sorted and without duplicates, or the sentence that says what is wrong.
std::expected<std::vector<std::uint16_t>, std::string> parse_ports(std::string_view text);
// The well-known service on a port, or "".
std::string_view service_name(std::uint16_t port);
// The ports of `host` that accepted a TCP connection within `limit` each, ascending; at most 64
// attempts at once.
rt::Task<std::vector<std::uint16_t>> scan(std::string host, std::vector<std::uint16_t> ports,
                                          std::chrono::milliseconds limit);

using Mac = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;
constexpr std::array<std::uint16_t, 2> WOL_PORTS = {9, 7};
constexpr std::size_t MAGIC_PACKET_BYTES = 102;

std::expected<Mac, std::string> parse_mac(std::string_view text);
// Absent or blank: the limited broadcast address; otherwise a dotted IPv4 address.
std::expected<Ipv4, std::string> parse_broadcast(const std::optional<std::string>& text);
std::array<std::uint8_t, MAGIC_PACKET_BYTES> magic_packet(const Mac& mac);
std::string ipv4_text(const Ipv4& a);
std::string mac_text(const Mac& mac);
// Sends the packet to ports 9 and then 7 of `broadcast` (blocking); answers the success sentence.
std::expected<std::string, std::string> send_magic_packet(const Ipv4& broadcast, const Mac& mac);

// Where magic packets really go: tests point every destination at a receiver on loopback.
struct Destination {
  Ipv4 address;
  std::uint16_t port;
};
void set_wol_route(std::function<Destination(Destination)> route);

// Bytes outside the unreserved set of RFC 3986 as "%" and two upper-case hex digits.
std::string pct(std::string_view text);

}  // namespace zd::nettools
