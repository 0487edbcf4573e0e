// Turning configuration text into import candidates: Host and Match sections, the first value of
// each keyword that applies to an alias, jump hosts from ProxyJump or a relaying ProxyCommand.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/candidate.h"
#include "import/config_text.h"

namespace zd::import {

// One section of a parsed file.
struct Block {
  std::vector<std::string> patterns;  // the implicit first section has "*"; a Match section none
  std::vector<std::pair<std::string, std::string>> options;                // lower-cased keyword, value
  std::vector<std::pair<std::string, std::vector<std::string>>> criteria;  // Match only
  bool is_match = false;
  // A section of an included file whose Include line stood in another section: it applies only
  // where that one does too.
  std::optional<std::size_t> within;
  std::string header;  // the Host or Match line as written (a long one cut); empty for the implicit section
};

// What the tokens of IdentityFile and HostName stand for on this computer.
struct LocalUser {
  std::string home;  // %d
  std::string name;  // %u, and %r when the host names no user
  std::string uid;   // %i
};

// The candidates of `text` in order of first appearance of their aliases. The "%" tokens that
// OpenSSH expands in HostName and IdentityFile are expanded as it would; one it would take from
// the network or the running connection is left and warned about. `included` says which lines
// came from included files: as in OpenSSH, an included file read inside a Host or Match section
// applies only where that section does (a Host line in it narrows further), and the lines after
// it belong to that section again.
std::vector<Candidate> parse_ssh_config(std::string_view text, const LocalUser& local = {},
                                        std::span<const IncludedLines> included = {});

// Called now and then while aliases are resolved: how many are done, of how many.
using ParseProgress = std::function<void(std::size_t done, std::size_t total)>;

// The same, refused with a sentence when matching every alias against every wildcard Host pattern
// and every Match section that names no exact alias, host or user would take more than
// `max_comparisons` (a hostile file freezes nothing).
inline constexpr std::uint64_t MAX_COMPARISONS = 20'000'000;
std::expected<std::vector<Candidate>, std::string> parse_ssh_config_bounded(
    std::string_view text, const LocalUser& local, std::uint64_t max_comparisons = MAX_COMPARISONS,
    const ParseProgress& progress = {}, std::span<const IncludedLines> included = {});

// The jump host of a ProxyCommand that only relays through another SSH host ("ssh ... -W %h:%p
// host"), as written; nothing for any other command.
std::optional<std::string> proxy_command_host(std::string_view command);

}  // namespace zd::import
