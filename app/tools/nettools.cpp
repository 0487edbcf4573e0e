#include "app/tools/nettools.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "base/numbers.h"
#include "base/unicode.h"

namespace zd::nettools {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A range may add ports only while the list stays below this; beyond, the list is refused at once
// rather than built (a range of 1-65535 never allocates).
constexpr std::size_t RANGE_GROWTH_LIMIT = 2 * SCAN_PORTS_MAX;

std::string too_many() { return "too many ports (the limit is " + std::to_string(SCAN_PORTS_MAX) + ")"; }

std::expected<std::uint16_t, std::string> read_port(std::string_view written) {
  auto p = parse_u16(unicode::trim(written));
  if (!p || *p == 0)
    return std::unexpected("'" + std::string(written) + "' is not a port between 1 and 65535");
  return *p;
}

constexpr char HEX_UPPER[] = "0123456789ABCDEF";

}  // namespace

std::string first_line_or(std::string_view text, std::string_view fallback) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line.empty() ? fallback : line);
}

std::string tool_text(std::string_view err, std::string_view out) {
  std::string text = unicode::lossy(err) + unicode::lossy(out);
  if (text.size() > TOOL_OUTPUT_MAX_BYTES) {
    std::size_t cut = TOOL_OUTPUT_MAX_BYTES;
    // Back to the start of the character the limit falls in, so the answer stays UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n\u2026";
  }
  if (unicode::is_blank(text)) return first_line_or("", "(no output)");
  return text;
}

std::expected<std::vector<std::uint16_t>, std::string> parse_ports(std::string_view text) {
  std::string_view list = unicode::trim(text);
  if (list.empty()) list = DEFAULT_PORTS;
  std::vector<std::uint16_t> ports;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view piece = unicode::trim(
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      auto p = read_port(piece);
      if (!p) return std::unexpected(p.error());
      ports.push_back(*p);
      continue;
    }
    auto first = read_port(piece.substr(0, dash));
    if (!first) return std::unexpected(first.error());
    auto last = read_port(piece.substr(dash + 1));
    if (!last) return std::unexpected(last.error());
    if (*last < *first) return std::unexpected("the range " + std::string(piece) + " is backwards");
    if (ports.size() + (*last - *first) >= RANGE_GROWTH_LIMIT) return std::unexpected(too_many());
    for (std::uint32_t p = *first; p <= *last; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.size() > SCAN_PORTS_MAX) return std::unexpected(too_many());
  return ports;
}

std::string_view service_name(std::uint16_t port) {
  static constexpr std::pair<std::uint16_t, std::string_view> SERVICES[] = {
      {21, "ftp"},        {22, "ssh"},    {23, "telnet"},  {25, "smtp"},       {53, "dns"},
      {80, "http"},       {110, "pop3"},  {143, "imap"},   {443, "https"},     {445, "smb"},
      {993, "imaps"},     {995, "pop3s"}, {1433, "mssql"}, {3306, "mysql"},    {3389, "rdp"},
      {5432, "postgres"}, {5900, "vnc"},  {6379, "redis"}, {8080, "http-alt"}, {8443, "https-alt"},
      {27017, "mongodb"},
  };
  for (const auto& [p, name] : SERVICES)
    if (p == port) return name;
  return "";
}

std::expected<Mac, std::string> parse_mac(std::string_view text) {
  std::string digits;
  for (char c : unicode::trim(text))
    if (c != ':' && c != '-' && c != '.') digits.push_back(c);
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Mac mac{};
  if (digits.size() != 2 * mac.size() ||
      !std::all_of(digits.begin(), digits.end(), [&](char c) { return hex(c) >= 0; }))
    return std::unexpected(std::string("a MAC address looks like aa:bb:cc:dd:ee:ff"));
  for (std::size_t i = 0; i < mac.size(); ++i)
    mac[i] = static_cast<std::uint8_t>(hex(digits[2 * i]) * 16 + hex(digits[2 * i + 1]));
  return mac;
}

std::expected<Ipv4, std::string> parse_broadcast(const std::optional<std::string>& text) {
  std::string_view given = text ? unicode::trim(*text) : std::string_view();
  if (given.empty()) return Ipv4{255, 255, 255, 255};
  Ipv4 a{};
  if (inet_pton(AF_INET, std::string(given).c_str(), a.data()) != 1)
    return std::unexpected(
        std::string("the broadcast address must be an IPv4 address such as 192.168.1.255"));
  return a;
}

std::array<std::uint8_t, MAGIC_PACKET_BYTES> magic_packet(const Mac& mac) {
  std::array<std::uint8_t, MAGIC_PACKET_BYTES> packet{};
  std::fill_n(packet.begin(), 6, 0xFF);
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * mac.size());
  return packet;
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string mac_text(const Mac& mac) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", mac[i]);
    out += buf;
  }
  return out;
}

std::string pct(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX_UPPER[c >> 4]);
      out.push_back(HEX_UPPER[c & 0xF]);
    }
  }
  return out;
}

}  // namespace zd::nettools
