// The SSH key commands: the user's key folder (~/.ssh) listed, read and added to, and a key's
// public line installed on a server of a saved connection over SFTP.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "app/core/commands.h"

namespace zd::sshkeys {

// $HOME/.ssh, the home folder from HOME or else the user database; "no home folder" without one.
std::expected<std::filesystem::path, std::string> ssh_dir();

}  // namespace zd::sshkeys

namespace zd::commands {

Result ssh_keys_list(Ctx& ctx, const Args& a);
Result ssh_key_public(Ctx& ctx, const Args& a);
Result ssh_key_generate(Ctx& ctx, const Args& a);
rt::Task<Result> ssh_key_install(Ctx ctx, Args a);

}  // namespace zd::commands
