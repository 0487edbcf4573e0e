#include "app/remote/supervisor.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "app/remote/devices.h"
#include "app/remote/host_hook.h"
#include "app/remote/hosting.h"
#include "app/remote/permissions.h"
#include "app/remote/remote.h"
#include "app/remote/sessionbar.h"
#include "base/base64.h"
#include "base/fsutil.h"
#include "platform/autostart.h"
#include "remote-host/unattended.h"

extern char** environ;

namespace zd::remote {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

constexpr auto SUPERVISOR_EVERY = std::chrono::seconds(2);
constexpr auto HANDOVER_EVERY = std::chrono::seconds(2);
constexpr auto AUTOSTART_RETRY = std::chrono::seconds(20);
constexpr auto PRESENCE_EVERY = std::chrono::seconds(50);
// How long a restart of the background host waits for the old one to end, and how often it looks.
constexpr auto OLD_HOST_EXIT_WAIT = std::chrono::seconds(10);
constexpr auto OLD_HOST_EXIT_STEP = std::chrono::milliseconds(100);
constexpr std::string_view HOST_AGENT_ID = "io.zavikworks.zavikterm.host";
constexpr std::string_view HOST_PID_FILE = "background-host.pid";
constexpr std::string_view WINDOW_PID_FILE = "window-app.pid";

// A data folder named by the environment (tests, portable use) touches no login item.
bool data_dir_from_env() {
  const char* v = std::getenv("ZAVIKTERM_DATA_DIR");
  return v && *v;
}

std::shared_ptr<AppState> app_state_of(shell::App& app) { return app.state().get<AppState>(); }

std::shared_ptr<HostingState> hosting_state(shell::App& app) { return app.state().get<HostingState>(); }

bool session_running(shell::App& app) {
  auto rs = app.state().get<RemoteState>();
  return rs && rs->hosted.with([](std::optional<Hosted>& h) { return h.has_value(); });
}

// 9 random bytes as standard Base64 (12 characters); zeros when the random source fails.
std::string request_id() {
  std::array<std::uint8_t, 9> bytes{};
  std::random_device rd;
  try {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  } catch (...) {
    bytes.fill(0);
  }
  return b64_encode(ByteView(bytes.data(), bytes.size()));
}

Json permissions_json() {
  Permissions p = permission_status();
  return Json{{"input", p.input}, {"screen", p.screen}};
}

OJson host_info(const Host& host) { return info(host.id(), host.code(), permissions_json()); }

void show_request(shell::App& app, const std::string& id, const std::string& name, bool account) {
  rt::post_main([&app] { background::show_main(app); });
  OJson ev;
  ev["request_id"] = id;
  ev["name"] = name;
  ev["account"] = account;  // the page puts the account's computers ahead of strangers
  app.emit("remote-request", ev);
}

// The signing keys of the account's computers, as the data folder lists them now.
std::set<std::string> account_keys(shell::App& app) {
  std::set<std::string> keys;
  auto st = app_state_of(app);
  if (!st) return keys;
  for (const auto& p : unattended::load_peers(data_dir(*st))) keys.insert(p.sign_pk);
  return keys;
}

rt::Task<void> refuse_busy(std::shared_ptr<Host> host, Request req,
                           [[maybe_unused]] std::shared_ptr<void> turn) {
  auto sent = co_await host->refuse_with(req, "", std::string(BUSY));
  (void)sent;
}

// Runs `work` holding `turn` until it ends.
rt::Task<void> holding([[maybe_unused]] std::shared_ptr<void> turn, rt::Task<void> work) {
  co_await std::move(work);
}

rt::Task<void> request_loop(shell::App& app, std::shared_ptr<HostingState> hs, std::shared_ptr<Host> host,
                            std::shared_ptr<rt::Signal> stop) {
  auto strangers = Turns::make(STRANGERS_AT_ONCE);
  while (!stop->fired()) {
    std::variant<Result<Request>, std::monostate> got;
    std::set<std::string> keys = account_keys(app);
    try {
      // The account's computers first when one reply brings several offers.
      Host::Preferred ours = [keys](const Key32& sender) {
        return keys.contains(b64_encode(ByteView(sender.data(), sender.size())));
      };
      auto next_offer = host->next_request(std::move(ours));  // named: see rt::blocking
      got = co_await (std::move(next_offer) || rt::Signal::wait(stop));
    } catch (const std::exception&) {
      co_return;  // cancelled with the registration
    }
    if (stop->fired() || got.index() == 1) co_return;
    auto& next = std::get<0>(got);
    if (!next) {
      co_await rt::sleep_for(hs->retry_pause);
      continue;
    }
    Request req = std::move(*next);
    bool account = keys.contains(b64_encode(ByteView(req.from_sign.data(), req.from_sign.size())));
    // Whatever a stranger's offer costs runs beside this loop, a bounded number at a time.
    std::shared_ptr<void> turn;
    if (!account && !(turn = strangers->take())) continue;
    if (req.offer.unattended) {
      rt::spawn(holding(std::move(turn), handle_unattended(app, host, std::move(req))),
                "an unattended remote request");
      continue;
    }
    std::string name = req.name;
    auto id = keep_request(*hs, request_id(), req, std::chrono::steady_clock::now(), account);
    if (!id) {
      // Anyone who knows the ID can ask: past the bound the newcomer hears the busy answer.
      rt::spawn(refuse_busy(host, std::move(req), std::move(turn)), "a busy answer");
      continue;
    }
    show_request(app, *id, name, account);
  }
}

}  // namespace

std::optional<std::string> keep_request(HostingState& hs, std::string id, Request& req,
                                        std::chrono::steady_clock::time_point now, bool account) {
  return hs.pending.with([&](std::map<std::string, PendingRequest>& m) -> std::optional<std::string> {
    std::erase_if(m, [&](const auto& kv) { return now - kv.second.at >= PENDING_TTL; });
    // The sender's newer offer is the one it still waits for; it keeps the place of the older.
    auto same = std::find_if(m.begin(), m.end(), [&](const auto& kv) { return kv.second.request.from_sign == req.from_sign; });
    if (same != m.end()) {
      same->second = PendingRequest{std::move(req), now, account};
      return same->first;
    }
    // An entry under the same id (a failed random source) is replaced, so it takes no place.
    std::size_t all = 0, strangers = 0;
    for (const auto& [key, p] : m) {
      if (key == id) continue;
      ++all;
      if (!p.account) ++strangers;
    }
    if (all >= PENDING_MAX || (!account && strangers >= PENDING_MAX - PENDING_KEPT_FOR_ACCOUNT)) return std::nullopt;
    m.insert_or_assign(id, PendingRequest{std::move(req), now, account});
    return id;
  });
}

std::optional<Request> take_request(HostingState& hs, std::string_view id, std::chrono::steady_clock::time_point now) {
  return hs.pending.with([&](std::map<std::string, PendingRequest>& m) -> std::optional<Request> {
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::nullopt;
    PendingRequest p = std::move(it->second);
    m.erase(it);
    if (now - p.at >= PENDING_TTL) return std::nullopt;
    return std::move(p.request);
  });
}

std::vector<Waiting> waiting_requests(HostingState& hs, std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<std::chrono::steady_clock::time_point, Waiting>> found;
  hs.pending.with([&](std::map<std::string, PendingRequest>& m) {
    for (const auto& [id, p] : m) {
      if (now - p.at >= PENDING_TTL) continue;
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - p.at).count();
      found.emplace_back(p.at, Waiting{id, p.request.name, p.account, std::max<std::int64_t>(0, age)});
    }
  });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Waiting> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

rt::Task<std::expected<OJson, std::string>> start_hosting(shell::App& app) {
  auto hs = hosting_state(app);
  auto st = app_state_of(app);
  if (!hs || !st) co_return std::unexpected(std::string(OFF));
  if (auto existing = hs->registration.with([](std::optional<Registration>& r) { return r ? r->host : nullptr; }))
    co_return host_info(*existing);
  // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto load = [st] { return identity(*st); };
  auto keys = co_await rt::blocking(std::move(load));
  auto signal = signal_for(*st, std::move(keys));
  if (!signal) co_return std::unexpected(signal.error());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  (*signal)->cancel_on(cancel);
  auto started = co_await Host::start(*signal, hs->timings);
  if (!started) co_return std::unexpected(started.error().text());
  std::shared_ptr<Host> host = *started;
  auto stop = std::make_shared<rt::Signal>();
  OJson shown = host_info(*host);
  std::shared_ptr<Host> winner = hs->registration.with([&](std::optional<Registration>& r) -> std::shared_ptr<Host> {
    if (r) return r->host;
    r = Registration{host, stop, cancel};
    return nullptr;
  });
  if (winner) co_return host_info(*winner);  // another start registered meanwhile
  rt::spawn(request_loop(app, hs, host, stop), "the remote request loop");
  co_return shown;
}

void stop_hosting(shell::App& app, std::string_view reason) {
  auto hs = hosting_state(app);
  if (!hs) return;
  // Said before the registration goes: a start that sees it gone finds the reason.
  hs->stopped_because.with([&](std::string& r) { r = std::string(reason); });
  auto reg = hs->registration.with([](std::optional<Registration>& r) { return std::exchange(r, std::nullopt); });
  if (reg) {
    reg->stop->fire();
    reg->host->leave();
  }
  hs->pending.with([](auto& m) { m.clear(); });
  if (auto rs = app.state().get<RemoteState>()) end_session(app, *rs, reason);
}

void quit_hosting(shell::App& app) {
  // Only at quit: a long poll left to run out hands what it brings to whoever hosts next, while a
  // cancelled one may leave the meeting point answering into a closed connection.
  if (auto hs = hosting_state(app)) {
    hs->quitting.store(true);
    hs->registration.with([](std::optional<Registration>& r) {
      if (r) r->cancel->store(true);
    });
  }
  stop_hosting(app, STOPPED_BY_USER);
}

bool hosting(shell::App& app) {
  auto hs = hosting_state(app);
  return hs && hs->registration.with([](std::optional<Registration>& r) { return r.has_value(); });
}

std::string hosting_stopped(shell::App& app, const std::shared_ptr<Host>& host) {
  auto hs = hosting_state(app);
  if (!hs) return std::string(OFF);
  if (hs->registration.with([&](std::optional<Registration>& r) { return r && r->host == host; })) return {};
  std::string why = hs->stopped_because.with([](std::string& r) { return r; });
  return why.empty() ? std::string(OFF) : why;
}

bool unattended_enabled(shell::App& app) {
  auto st = app_state_of(app);
  return st && unattended::load(data_dir(*st)).enabled;
}

int host_agent_status() {
  if (data_dir_from_env()) return -1;
  return platform::login_item_status(std::string(HOST_AGENT_ID)).value_or(-1);
}

namespace {
std::string self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The login item that starts this program as the background host.
platform::LoginItem host_login_item() {
  return {std::string(HOST_AGENT_ID), "Zavik Deck host", {self_exe(), "--background-host"}};
}
}  // namespace

void apply_background(shell::App& app, bool on) {
  if (!data_dir_from_env()) {
    platform::LoginItem item = host_login_item();
    if (item.command.front().empty()) {
      std::fprintf(stderr, "background host: this program's own path is unknown\n");
    } else if (auto err = platform::set_login_item(item, on)) {
      std::fprintf(stderr, "background host: %s\n", err->c_str());
    }
  }
  rt::post_main([&app, on] { background::tray(app, on); });
}

std::optional<pid_t> running_window_app(shell::App& app) {
  auto st = app_state_of(app);
  if (!st) return std::nullopt;
  return hostlock::live_other_pid(st->vault_path.parent_path() / WINDOW_PID_FILE);
}

namespace {
// Starts this program again with these arguments, in a session of its own; failures are the
// caller's silence.
void spawn_self(std::vector<std::string> args) {
  std::string exe = self_exe();
  if (exe.empty()) return;
  std::vector<char*> argv{exe.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ) == 0) {
    // Reaped on a thread of its own: the new process outlives nothing of ours.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  }
  posix_spawnattr_destroy(&attr);
}
}  // namespace

bool background_host_running(shell::App& app) {
  auto st = app_state_of(app);
  if (!st) return false;
  auto pid = hostlock::live_other_pid(st->vault_path.parent_path() / HOST_PID_FILE);
  if (!pid) return false;
  // A live id in a stale file may be anyone's: only this program is the background host.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec);
  std::string mine = self_exe();
  return !ec && !mine.empty() && exe == fs::path(mine);
}

void open_window_app(shell::App&) {
  // A window app that runs already is raised by the desktop's single-instance activation, and the
  // process started here ends at once; otherwise it is the new window app.
  spawn_self({});
}

void kickstart_host(shell::App& app) {
  if (data_dir_from_env()) return;
  auto st = app_state_of(app);
  if (host_agent_status() == 1 && st) {
    if (auto pid = hostlock::live_other_pid(st->vault_path.parent_path() / HOST_PID_FILE)) {
      ::kill(*pid, SIGTERM);
      // The new host would find the old one still holding the host's id on the bus, raise it and
      // end; so it starts only once the old one is gone.
      for (auto waited = std::chrono::milliseconds(0); waited < OLD_HOST_EXIT_WAIT && ::kill(*pid, 0) == 0;
           waited += OLD_HOST_EXIT_STEP)
        std::this_thread::sleep_for(OLD_HOST_EXIT_STEP);
    }
    spawn_self({"--background-host"});
    return;
  }
  if (self_exe().empty()) return;
  if (auto err = platform::set_login_item(host_login_item(), true))
    std::fprintf(stderr, "background host after the rename: %s\n", err->c_str());
}

rt::Task<void> supervise_once(shell::App& app) {
  auto hs = hosting_state(app);
  if (!hs) co_return;
  const bool enabled = unattended_enabled(app);
  // A session accepted and not running yet counts too: its viewer, let in, is not refused for a hand-over.
  auto rs = app.state().get<RemoteState>();
  const bool in_session = session_running(app) || (rs && rs->starting.load() > 0);
  if (!hs->lock.held()) {
    if (enabled && !hs->lock.handoff_requested() && hs->lock.try_take()) {
      rt::post_main([&app] { background::tray(app, true); });
      (void)co_await start_hosting(app);
    }
    co_return;
  }
  if (!enabled || (hs->lock.handoff_requested() && !in_session)) {
    stop_hosting(app, TAKEN_OVER);
    rt::post_main([&app] { background::tray(app, false); });
    hs->lock.release();
    co_return;
  }
  if (!hosting(app)) (void)co_await start_hosting(app);
}

namespace {

// Each loop holds its own HostingState: after a quit it ends before looking at the application.
rt::Task<void> supervisor(shell::App& app, std::shared_ptr<HostingState> hs) {
  while (!hs->quitting.load()) {
    co_await supervise_once(app);
    co_await rt::sleep_for(SUPERVISOR_EVERY);
  }
}

rt::Task<void> autostart(shell::App& app, std::shared_ptr<HostingState> hs) {
  while (!hs->quitting.load()) {
    // Awaited into a variable: g++ 12 built this coroutine's frame wrongly with the await inside
    // the condition, and it crashed on its first resume.
    auto started = co_await start_hosting(app);
    if (started) co_return;
    co_await rt::sleep_for(AUTOSTART_RETRY);
  }
}

rt::Task<void> handover(shell::App& app, std::shared_ptr<HostingState> hs) {
  while (!hs->lock.try_take()) {
    (void)hs->lock.request_handoff();
    co_await rt::sleep_for(HANDOVER_EVERY);
    if (hs->quitting.load()) co_return;
  }
  hs->lock.clear_handoff();
  if (hs->quitting.load()) co_return;
  if (unattended_enabled(app)) {
    apply_background(app, true);
    rt::spawn(autostart(app, hs), "starting to host");
  }
}

rt::Task<void> presence(shell::App& app, std::shared_ptr<HostingState> hs) {
  while (!hs->quitting.load()) {
    auto st = app_state_of(app);
    std::error_code ec;
    if (st && fs::exists(st->vault_path.parent_path() / PRESENCE_FILE, ec)) {
      auto report = [st] {
        auto signal = signal_for(*st, identity(*st));
        if (signal) (void)(*signal)->seen();
      };
      co_await rt::blocking(std::move(report));
    }
    co_await rt::sleep_for(PRESENCE_EVERY);
  }
}

void write_host_pid(shell::App& app) {
  auto st = app_state_of(app);
  if (!st) return;
  (void)write_secret_file(st->vault_path.parent_path() / HOST_PID_FILE, as_bytes(std::to_string(::getpid())));
}

}  // namespace

fs::path host_pid_file(shell::App& app) {
  auto st = app_state_of(app);
  return st ? st->vault_path.parent_path() / HOST_PID_FILE : fs::path();
}

void register_hosting(shell::App& app) {
  auto st = app_state_of(app);
  if (!st || hosting_state(app)) return;
  app.state().manage(std::make_shared<HostingState>(st->vault_path.parent_path()));
}

void background_host(shell::App& app) {
  register_hosting(app);
  write_host_pid(app);
  if (auto hs = hosting_state(app)) rt::spawn(supervisor(app, hs), "the background host's supervisor");
}

void window_app_hosting(shell::App& app) {
  register_hosting(app);
  if (auto hs = hosting_state(app)) rt::spawn(handover(app, hs), "taking over hosting");
}

void spawn_presence(shell::App& app) {
  if (auto hs = hosting_state(app)) rt::spawn(presence(app, hs), "presence at the meeting point");
}

bool keep_hosting_on_close(shell::App& app, std::string_view label, shell::WindowEvent event) {
  if (label != "main" || event != shell::WindowEvent::CloseRequested) return true;
  // This window is the only place that shows a running session and ends it: it stays, and the
  // page asks whether to end the session. Whatever unattended access says: with another window
  // open (a detached terminal, a viewer) the close would not end the application, and so not the
  // session either. A session accepted and not running yet counts as running; the starting count
  // is read before the slot, so a start that ends between the two reads is seen as the session.
  auto rs = app.state().get<RemoteState>();
  auto viewer_name = [&rs] {
    return rs ? rs->hosted.with([](std::optional<Hosted>& h) { return h ? std::optional(h->name) : std::nullopt; })
              : std::nullopt;
  };
  auto ask = [&app](const std::string& name) {
    OJson p;
    p["name"] = name;
    app.emit_to("main", CLOSE_HELD_EVENT, p);
  };
  const bool starting = rs && rs->starting.load() > 0;
  if (auto viewer = viewer_name()) {
    background::show_main(app);
    ask(*viewer);
    return false;
  }
  if (starting) {
    background::show_main(app);
    // Asked by the session's start once it runs, or carried out by the last start to fail; a start
    // that finished meanwhile is asked about here, and one that failed meanwhile leaves the close
    // to go on below, unless that start took it to carry it out.
    rs->close_held.store(true);
    if (auto viewer = viewer_name()) {
      if (rs->close_held.exchange(false)) ask(*viewer);
      return false;
    }
    if (rs->starting.load() > 0 || !rs->close_held.exchange(false)) return false;
  }
  if (!unattended_enabled(app)) return true;
  // With the background host's login item on and that host running, the close ends the window app
  // and the background host takes over; but beside another window the application goes on, hosting
  // with no window to show a session in. A login item alone starts nobody before the next login.
  if (host_agent_status() == 1 && background_host_running(app)) {
    auto labels = app.window_labels();
    if (std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return l == "main"; })) return true;
  }
  // A hidden window comes back through the tray icon; where the desktop shows none, the taskbar
  // keeps it within reach.
  if (app.tray_shown(background::TRAY_ID))
    app.hide_window("main");
  else
    app.minimize_window("main");
  return false;
}

}  // namespace zd::remote

namespace zd::commands {

rt::Task<Result> remote_host_start(Ctx ctx, Args) {
  auto hs = ctx.app->state().get<remote::HostingState>();
  if (!hs) co_return std::unexpected(std::string(remote::OFF));
  if (!hs->lock.try_take()) {
    (void)hs->lock.request_handoff();
    co_return std::unexpected(std::string(remote::HOST_BUSY_ELSEWHERE));
  }
  co_return co_await remote::start_hosting(*ctx.app);
}

Result remote_host_stop(Ctx& ctx, const Args&) {
  remote::stop_hosting(*ctx.app, remote::STOPPED_BY_USER);
  return OJson(nullptr);
}

rt::Task<Result> remote_host_answer(Ctx ctx, Args a) {
  using namespace remote;
  shell::App& app = *ctx.app;
  auto hs = app.state().get<HostingState>();
  if (!hs) co_return std::unexpected(std::string(GONE));
  auto req = take_request(*hs, a.text("requestId"), std::chrono::steady_clock::now());
  if (!req) co_return std::unexpected(std::string(GONE));
  auto host = hs->registration.with([](std::optional<Registration>& r) { return r ? r->host : nullptr; });
  if (!host) co_return std::unexpected(std::string(OFF));
  const std::string decision = a.text("decision");
  auto refuse = [&](std::string_view reason) -> rt::Task<Result> {
    auto sent = co_await host->refuse_with(*req, "", std::string(reason));
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return OJson(nullptr);
  };
  if (decision == "decline") co_return co_await refuse(DECLINED);
  auto rs = app.state().get<RemoteState>();
  // From here until the session runs or fails, the main window's close treats it as running.
  std::optional<StartingSession> starting;
  bool busy = false;
  {
    // Counted and checked in one step with an unattended start's claim and check.
    std::unique_lock<std::mutex> one_step;
    if (rs && rs->unattended) one_step = std::unique_lock(rs->unattended->start);
    starting.emplace(rs, &app);
    // A session accepted and not running yet is one too: this viewer would be let in only to hear it.
    busy = rs && (rs->starting.load() > 1 || (rs->unattended && rs->unattended->starting.load()) ||
                  rs->hosted.with([](auto& h) { return h.has_value(); }));
  }
  if (busy) co_return co_await refuse(BUSY);
  const bool control = decision == "control";
  if (!permission_status().screen) {
    (void)co_await host->refuse_with(*req, "", std::string(SCREEN_NOT_ALLOWED));
    co_return std::unexpected(std::string(NO_SCREEN));
  }
  if (!hosting_stopped(app, host).empty()) co_return std::unexpected(std::string(OFF));
  auto accepted = co_await host->accept_with_video_trust(*req, host_peer_options(), 0);
  if (!accepted) co_return std::unexpected(accepted.error().text());
  // A stop of hosting while this request was accepted means no session.
  StartCheck still = [&app, host] { return hosting_stopped(app, host); };
  auto begun = begin_session(app, media_of(std::move(*accepted), control), req->name, control, false, std::move(still));
  if (!begun) co_return std::unexpected(begun.error());
  co_return OJson(nullptr);
}

Result remote_host_requests(Ctx& ctx, const Args&) {
  auto hs = ctx.app->state().get<remote::HostingState>();
  OJson list = OJson::array();
  if (!hs) return list;
  auto waiting = remote::waiting_requests(*hs, std::chrono::steady_clock::now());
  for (auto& w : waiting) {
    OJson r;
    r["request_id"] = std::move(w.id);
    r["name"] = std::move(w.name);
    r["account"] = w.account;
    r["age_ms"] = w.age_ms;
    list.push_back(std::move(r));
  }
  return list;
}

Result remote_permissions(Ctx&, const Args&) {
  remote::Permissions p = remote::permission_status();
  OJson j;
  j["input"] = p.input;
  j["screen"] = p.screen;
  return j;
}

Result remote_request_permission(Ctx&, const Args& a) {
  const std::string kind = a.text("kind");
  remote::Permissions p;
  if (kind == "input" || kind == "screen") p = remote::permission_status();
  if (kind == "input") return OJson(p.input);
  if (kind == "screen") return OJson(p.screen);
  return OJson(false);
}

// There is no settings page of login items to open on this desktop.
Result remote_background_open_settings(Ctx&, const Args&) { return OJson(nullptr); }

}  // namespace zd::commands
