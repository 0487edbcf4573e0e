// Being reachable: registering at the meeting point, the request loop with its attended requests
// that wait for the person at this computer, and which of the two processes of one data folder
// hosts (the host lock, the hand-over, the background host's supervisor and presence reports).
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/commands.h"
#include "app/remote/hostlock.h"
#include "app/remote/unattended.h"
#include "base/guarded.h"
#include "base/json.h"
#include "remote/host.h"
#include "rt/sync.h"
#include "shell/shell.h"

namespace zd::remote {

// A viewer gives up after 120 s; a request nobody answered by then is gone.
constexpr auto PENDING_TTL = std::chrono::seconds(120);
// Anyone who knows the ID may ask, each sender with one request at a time; more waiting requests
// than this are refused as busy.
constexpr std::size_t PENDING_MAX = 8;
// A stranger can mint a new key for every offer: senders that are not among the account's computers
// share fewer places, so that a flood of them never keeps the owner's own computers out.
constexpr std::size_t PENDING_KEPT_FOR_ACCOUNT = 2;

constexpr std::string_view DECLINED = "declined by the person at the computer";
constexpr std::string_view SCREEN_NOT_ALLOWED = "screen recording is not allowed on that computer yet";
constexpr std::string_view GONE = "that request is gone";
constexpr std::string_view OFF = "remote access is off";
constexpr std::string_view HOST_BUSY_ELSEWHERE =
    "Zavik Deck's background host is in a remote session right now; try again when it ends.";
constexpr std::string_view STOPPED_BY_USER = "the person at the other computer stopped remote access";
constexpr std::string_view TAKEN_OVER = "the other computer's Zavik Deck took over";
constexpr std::string_view NO_SCREEN =
    "Zavik Deck cannot read the screen of this desktop: log in to an X11 session, then restart Zavik Deck.";

struct Registration {
  std::shared_ptr<Host> host;
  std::shared_ptr<rt::Signal> stop;  // ends the request loop
  // Ends the meeting-point calls under way, the inbox's long poll among them.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct PendingRequest {
  Request request;
  std::chrono::steady_clock::time_point at;
  bool account = false;  // sent by one of the account's computers
};

// Hosting of one process: each field behind its own lock, never two held together.
struct HostingState {
  explicit HostingState(std::filesystem::path folder) : lock(std::move(folder)) {}
  hostlock::HostLock lock;
  Guarded<std::optional<Registration>> registration;
  Guarded<std::map<std::string, PendingRequest>> pending;
  // The meeting point's waits; tests shorten them.
  Timings timings;
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(5);
  // Set at quit: the hosting loops end without touching the application, which may be gone.
  std::atomic<bool> quitting{false};
  // Why hosting stopped last: what a session accepted before the stop tells its viewer.
  Guarded<std::string> stopped_because;
};

// Registers (when not registered yet) and starts the request loop; answers what the view shows.
rt::Task<std::expected<OJson, std::string>> start_hosting(shell::App& app);
// Ends the registration and its loop, forgets waiting requests and ends a running session.
void stop_hosting(shell::App& app, std::string_view reason);
// Stopping at quit: the meeting-point calls under way end too (the long poll within about a second),
// so nothing of hosting holds the exit.
void quit_hosting(shell::App& app);
bool hosting(shell::App& app);
// Empty while `host` is the registration this process hosts with; else why hosting stopped since.
std::string hosting_stopped(shell::App& app, const std::shared_ptr<Host>& host);

// Keeps a new attended request (moved in) under `id`, dropping expired ones, and answers the id it is
// kept under: a sender with a request waiting has that one replaced and its id kept. None, leaving
// `req` alone, when too many wait already: PENDING_MAX in all, or, for a sender that is not one of
// the account's computers (`account` false), PENDING_MAX - PENDING_KEPT_FOR_ACCOUNT of such senders.
std::optional<std::string> keep_request(HostingState& hs, std::string id, Request& req,
                                        std::chrono::steady_clock::time_point now, bool account = false);
// Takes a request that has not expired.
std::optional<Request> take_request(HostingState& hs, std::string_view id, std::chrono::steady_clock::time_point now);

// An attended request still waiting, as a page loaded again shows it.
struct Waiting {
  std::string id;
  std::string name;
  bool account = false;
  std::int64_t age_ms = 0;  // since it came
};
// The requests that have not expired, oldest first.
std::vector<Waiting> waiting_requests(HostingState& hs, std::chrono::steady_clock::time_point now);

// Whether unattended access is on, read afresh from the data folder.
bool unattended_enabled(shell::App& app);
// The login item that starts the background host at login: 1 on, 0 off, -1 when not asked
// (a data folder set by the environment).
int host_agent_status();
// "background-host.pid" in the data folder: the running background host's process id.
std::filesystem::path host_pid_file(shell::App& app);
// Turns the background host on or off: its login item and the tray icon.
void apply_background(shell::App& app, bool on);
// A background host of this data folder runs now: the pid file names a live process of this program.
bool background_host_running(shell::App& app);
// The window app of this data folder that runs now, if any.
std::optional<pid_t> running_window_app(shell::App& app);
// In the background host: hands the user over to the window app, starting one when none runs.
void open_window_app(shell::App& app);
// After the program moved: the background host that runs is ended and started again from here.
void kickstart_host(shell::App& app);

// Gives the process its hosting state (once the application state is registered).
void register_hosting(shell::App& app);

// One pass of the background host's supervisor (run every 2 s).
rt::Task<void> supervise_once(shell::App& app);

}  // namespace zd::remote

namespace zd::commands {
rt::Task<Result> remote_host_start(Ctx ctx, Args a);
Result remote_host_stop(Ctx& ctx, const Args& a);
rt::Task<Result> remote_host_answer(Ctx ctx, Args a);
// The attended requests still waiting ([{request_id, name, account, age_ms}], oldest first): a page
// loaded again while one waits shows it.
Result remote_host_requests(Ctx& ctx, const Args& a);
Result remote_permissions(Ctx& ctx, const Args& a);
Result remote_request_permission(Ctx& ctx, const Args& a);
Result remote_background_open_settings(Ctx& ctx, const Args& a);
}  // namespace zd::commands
