// The channel work of a connection on its I/O thread: the shell and its pump, remote commands,
// and the polite end of the target session.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "ssh/actor.h"
#include "ssh/error.h"
#include "ssh/shell.h"

namespace zd::ssh::detail {

rt::Task<std::expected<Shell, SshError>> open_shell(Actor& a, std::uint32_t cols, std::uint32_t rows,
                                                   std::optional<std::string> command);
rt::Task<std::expected<ExecOutput, SshError>> exec(Actor& a, std::string command,
                                                   Actor::Clock::time_point deadline);
void disconnect(Actor& a);

}  // namespace zd::ssh::detail
