// Host import: candidates from an OpenSSH client configuration for the user to review, and the
// commit that turns the chosen ones (and the jump hosts they name) into saved SSH connections.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/sessions.h"

namespace zd::imports {

// Folder (and group) of the connections made for jump hosts that were not imported themselves.
inline constexpr std::string_view JUMP_HOSTS_FOLDER = "Imported jump hosts";
// A configuration file larger than this is not offered for import.
constexpr std::uintmax_t PREVIEW_MAX_BYTES = 5'242'880;

// A saved SSH connection with the import's fixed defaults: agent authentication unless an identity
// file is given, SFTP on, no group yet.
SessionRec new_session(std::string name, std::string host, std::uint16_t port, std::string user,
                       std::string folder, const std::optional<std::string>& identity_file);

// The key by which an import recognises a connection that is already saved.
std::string duplicate_key(std::string_view name, std::string_view host, std::string_view user,
                          std::uint16_t port);

}  // namespace zd::imports
