// The transfer queue in motion: queued jobs start while slots are free, each runs as a task on its
// tab (or on another open tab of the same saved connection), reports progress at most every
// 120 ms, and settles its final state; plus the commands that list, pause, resume, cancel and
// clear jobs and set how many run at once. Every change the user should see goes out as
// "sftp-progress" with the job's view.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/commands.h"
#include "app/core/queue.h"

namespace zd::transfers {

inline constexpr std::string_view TAB_CLOSED =
    "The connection this transfer belongs to is closed. Open it again, then press Resume.";
// Its tab is still there, with its SSH connection gone, and no other tab of the connection is open.
inline constexpr std::string_view TAB_DROPPED =
    "The connection this transfer belongs to has dropped. Press Reconnect on its tab (or open the connection "
    "again), then press Resume.";
inline constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(120);

// Starts queued jobs while slots are free; announces and spawns each.
void pump(shell::App& app, std::shared_ptr<AppState> st);
// The open tab with a live file connection to run the job on: its own, else the lowest-numbered
// open tab of its saved connection. A tab whose SSH connection has dropped is passed over.
std::optional<std::uint32_t> live_term(AppState& st, const Job& job);
// Removes what a cancelled job left: the partial files it created itself and has not put in place
// (local ones for a download, remote ones for an upload). Never fails; what the person must know
// of what stays, when anything must be said, is answered. With `app`, what a server that stopped
// answering kept from going is tried again once it answers, and the job's row told.
rt::Task<std::optional<std::string>> discard_partial(std::shared_ptr<AppState> st, Job job, shell::App* app);
// At quit, before the tabs close: every job not done is given up and its partial data removed,
// waiting at most `limit`. Blocks.
void quit(std::shared_ptr<AppState> st, std::chrono::steady_clock::duration limit);
void emit(shell::App& app, AppState& st, const JobView& view);

// The server a tab reaches, as its uploads' records name it.
Reach reach_of(std::string protocol, std::string_view host, std::uint16_t port, std::string user,
               std::string hostkey = {});
// The server the open tab `term` reached; none for a tab of another kind, or gone.
std::optional<Reach> reach_of_tab(AppState& st, std::uint32_t term);
// The tab `term` has reached its server: the partial files that uploads of ended processes left
// there are removed before the tab is handed out (so that the same upload sent at once goes on
// from there), and each such upload shows as a failed job naming what was removed, which Resume
// or sending it again sends again.
rt::Task<void> reached(shell::App& app, std::shared_ptr<AppState> st, std::uint32_t term);

// The progress callable of one job: at most one report per 120 ms, the first at once.
ssh::ProgressFn throttle_progress(shell::App& app, std::shared_ptr<AppState> st, std::uint32_t id);

#ifdef ZD_TEST_HOOKS
// Called from every progress report of a transfer before it is throttled (tests stop transfers
// at a known point with it). Empty: nothing.
void set_progress_hook(std::function<void(std::uint32_t id, std::uint64_t done)> hook);
#endif

}  // namespace zd::transfers

namespace zd::commands {

Result transfers_list(Ctx& ctx, const Args& a);
Result transfers_set_limit(Ctx& ctx, const Args& a);
Result transfers_clear(Ctx& ctx, const Args& a);
Result transfer_pause(Ctx& ctx, const Args& a);
Result transfer_resume(Ctx& ctx, const Args& a);
rt::Task<Result> sftp_cancel(Ctx ctx, Args a);

}  // namespace zd::commands
