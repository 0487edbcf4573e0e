// A saved tunnel (vault kind "tunnel"): one forward of kind local, remote or dynamic carried by one
// saved SSH connection. Values are stored as given; the validation checks only what a start needs.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zd {

struct TunnelRec {
  std::string id;
  std::string name;
  std::string session_id;
  std::string kind;  // "local", "remote" or "dynamic"
  std::string bind_host;
  std::uint16_t bind_port = 0;
  std::string dest_host;
  std::uint16_t dest_port = 0;

  // Unknown keys are ignored; the error is the reader's message ("missing field `name`", ...).
  static std::expected<TunnelRec, std::string> from_json(const Json& v);
  // The eight keys, in alphabetical order.
  Json to_json() const;
};

namespace tunnels {

inline constexpr std::string_view TUNNEL_KIND = "tunnel";
inline constexpr std::string_view UNKNOWN_TYPE = "unknown tunnel type";

// The bind host of a record that names none.
std::string loopback();
// The first rule a record breaks: "give the tunnel a name", "unknown tunnel type", or "destination
// host and port are required" (not asked of dynamic tunnels).
std::expected<void, std::string> validate(const TunnelRec& rec);
// The forward kind code of a record's kind text: local 0, dynamic 1, remote 2.
std::optional<std::uint8_t> kind_code(std::string_view kind);

}  // namespace tunnels
}  // namespace zd
