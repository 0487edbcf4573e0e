// The connection test of the editor: the edited record prepared as saving would prepare it, then
// one check by kind (an SSH or FTP login, a TCP connection, a serial device's presence, a channel
// through an SSH connection), answered with one sentence. Nothing is kept.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "app/core/commands.h"
#include "app/records/sessions.h"
#include "ssh/connection.h"

namespace zd::conntest {

constexpr auto LOGIN_LIMIT = std::chrono::seconds{300};
constexpr auto PROBE_LIMIT = std::chrono::seconds{8};
constexpr auto CHANNEL_LIMIT = std::chrono::seconds{8};

inline constexpr std::string_view NO_JUMP_HOST = "a configured jump host no longer exists";
inline constexpr std::string_view NO_VIA_CONNECTION = "the SSH connection to go through no longer exists";
inline constexpr std::string_view NO_MOSH =
    "Mosh is not installed on this computer. Install it with `sudo apt install mosh` (the remote host also "
    "needs mosh-server), then reopen the tab.";

// The record as it would be saved (group defaults, the stored secret carried over), or why not.
std::expected<SessionRec, std::string> prepared(AppState& st, SessionRec rec);
// "245 ms" below a second, "1.4 s" from a second on.
std::string took(std::chrono::steady_clock::duration elapsed);
// A TCP connection within 8 seconds, closed at once; or the probe's sentence.
rt::Task<std::expected<void, std::string>> probe(std::string host, std::uint16_t port);
// The record's SSH login through its jump list, with the tab layer's host-key and code prompts.
rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, std::string>> login(shell::App& app,
                                                                                std::shared_ptr<AppState> st,
                                                                                SessionRec rec);

}  // namespace zd::conntest

namespace zd::commands {

rt::Task<Result> session_test(Ctx ctx, Args a);

}  // namespace zd::commands
