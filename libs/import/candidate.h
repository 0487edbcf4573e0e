// One host that an OpenSSH client configuration offers for import, as the import dialog shows it
// and hands it back.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zd::import {

constexpr std::uint16_t SSH_PORT = 22;

struct Candidate {
  std::string name;  // the alias of a Host line
  std::string host;
  std::uint16_t port = SSH_PORT;
  std::string user;
  std::string folder;
  std::optional<std::string> identity_file;  // verbatim; "~" is not expanded
  std::vector<std::string> proxy_jump;       // first hop first, each as written
  // Per entry of `proxy_jump` that names a Host of the same file: "[user@]host:port" as that Host
  // resolves (used when that Host is not imported with it); "" for any other entry.
  std::vector<std::string> jump_targets;
  std::vector<std::string> warnings;

  OJson to_json() const;
  // Every key is required but `identity_file` (absent or null) and `jump_targets`; the error
  // names the fault.
  static std::expected<Candidate, std::string> from_json(const Json& v);
};

}  // namespace zd::import
