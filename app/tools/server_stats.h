// The health panel of an SSH tab's server (one remote command, its output read field by field)
// and the launch of remote desktops in the system's viewer.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/commands.h"

namespace zd::commands {

// The statistics script for one run, sent as one command line run by sh: eight sections, each
// after a line holding `marker`.
std::string stats_script(std::string_view marker);
inline constexpr auto STATS_LIMIT = std::chrono::seconds(8);

// The answer of server_stats: every key present, each null when the host gave nothing usable.
// `cut`: the output ended at its bound.
OJson parse_stats(std::string_view output, std::string_view marker, bool cut = false);
// Processor use in percent over two "cpu " lines of /proc/stat, or none.
std::optional<float> cpu_busy(std::string_view section);

rt::Task<Result> server_stats(Ctx ctx, Args a);

// The vnc:// or rdp:// address for a host (none: 127.0.0.1), a port and an optional user, or the
// sentence of the first check that fails.
std::expected<std::string, std::string> desktop_address(std::string_view kind, std::uint16_t port,
                                                        const std::optional<std::string>& host,
                                                        const std::optional<std::string>& user);
rt::Task<Result> open_desktop(Ctx ctx, Args a);

}  // namespace zd::commands
