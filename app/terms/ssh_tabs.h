// SSH terminal tabs: a saved connection becomes a chain of hops (its jump hosts, then itself), the
// chain is connected with the user's prompts at hand, and the shell's output is pumped into the
// tab's Output until the shell ends with "term-exit".
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/core/commands.h"
#include "app/records/sessions.h"
#include "ssh/connection.h"

namespace zd::commands {

// Keep-alive bounds for saved connections, in seconds; 0 means the SSH default.
constexpr std::uint32_t KEEPALIVE_MIN_SECS = 5;
constexpr std::uint32_t KEEPALIVE_MAX_SECS = 3600;

// One hop from one saved connection: "~/" in a key path becomes $HOME, the keep-alive is clamped.
ssh::ConnectParams params_for(const SessionRec& rec);

// The saved connections of `rec`'s jump list, in order; fails when one no longer exists.
std::expected<std::vector<SessionRec>, std::string> load_jump_hosts(AppState& st, const SessionRec& rec);

// Connects a saved connection through its jump list (one level deep). With `ask_codes` false no
// code prompter is supplied (automatic reconnects cannot ask). Fails with one sentence. With
// `target_key`, that is set to the fingerprint of the last hop's host key once it was accepted.
rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, std::string>> connect_saved(
    shell::App& app, std::shared_ptr<AppState> st, std::string session_id, bool ask_codes,
    std::shared_ptr<std::string> target_key = nullptr);
// The same, failing with the connection's own error; a failure before any connect (a record that
// is gone, a locked vault) is a sentence of its own (`SshError::said`).
rt::Task<std::expected<std::shared_ptr<ssh::SshConnection>, ssh::SshError>> connect_saved_chain(
    shell::App& app, std::shared_ptr<AppState> st, std::string session_id, bool ask_codes,
    std::shared_ptr<std::string> target_key = nullptr);

// Moves a shell's output into the tab's Output; emits "term-exit" with the exit status at the end.
// It holds a token of the tab activity while it runs, and emits only while its gate is open.
rt::Task<void> ssh_output_pump(shell::App& app, std::shared_ptr<TabActivity> activity,
                               ssh::Receiver<ssh::ShellEvent> events, std::shared_ptr<Output> out, std::uint32_t id);

// The longest folder path a new tab may be asked to start in: the command that carries it spells
// each byte in up to four characters, and a longer path is refused before any connection.
inline constexpr std::size_t OPEN_DIR_MAX_BYTES = 1536;

rt::Task<Result> term_open_ssh(Ctx ctx, Args a);

}  // namespace zd::commands
