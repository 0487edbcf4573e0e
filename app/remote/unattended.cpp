#include "app/remote/unattended.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "app/core/state.h"
#include "app/remote/devices.h"
#include "app/remote/host_hook.h"
#include "app/remote/hosting.h"
#include "app/remote/permissions.h"
#include "app/remote/remote.h"
#include "app/remote/supervisor.h"
#include "app/sync/sync.h"
#include "base/base64.h"
#include "remote-host/unattended.h"
#include "remote-host/unattended_keyring.h"
#include "remote-proto/codes.h"

namespace zd::unattended {

std::optional<Secret> load_secret(const AppState& st) { return load_secret(st.vault_path); }
std::expected<void, std::string> store_secret(const AppState& st, ByteView secret) {
  return store_secret(st.vault_path, secret);
}

}  // namespace zd::unattended

namespace zd::remote {

namespace {

struct Decided {
  unattended::Verdict verdict;
  unattended::Config config;
};

bool busy(const UnattendedEnv& env) { return env.gate->starting.load() || env.session_running(); }

// Refusals are not retried; a failure to deliver one is dropped.
rt::Task<void> refuse(const std::shared_ptr<Host>& host, const Request& req, std::string_view code,
                      std::string_view reason) {
  auto r = co_await host->refuse_with(req, std::string(code), std::string(reason));
  (void)r;
}

// Claims the session start when nothing is running or starting; released when it goes.
class StartClaim {
 public:
  explicit StartClaim(std::shared_ptr<UnattendedGate> gate) : gate_(std::move(gate)) {}
  StartClaim(StartClaim&& o) noexcept : gate_(std::move(o.gate_)) {}
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  ~StartClaim() {
    if (gate_) gate_->starting.store(false);
  }

 private:
  std::shared_ptr<UnattendedGate> gate_;
};

rt::Task<void> handle(UnattendedEnv env, std::shared_ptr<Host> host, Request req) {
  const std::filesystem::path& dir = env.dir;
  std::string sender = b64_encode(ByteView(req.from_sign.data(), req.from_sign.size()));
  std::string who = unattended::stranger_who(req.name);
  bool known = false;
  for (const auto& p : unattended::load_peers(dir)) {
    if (p.sign_pk == sender) {
      who = p.name;
      known = true;
      break;
    }
  }
  // Taken out of the offer; wiped when this task ends, however it ends.
  Secret password, code;
  if (req.offer.unattended) {
    password = std::move(req.offer.unattended->password);
    code = std::move(req.offer.unattended->totp);
    req.offer.unattended.reset();
  }

  bool telegram = false;
  std::optional<Decided> decided;
  {
    // Busy check, load, decide and save as one step: a request decided meanwhile would otherwise
    // save over this one's failure count or accept the same code. A sender the account does not
    // know is refused whatever it sends and changes nothing: it never waits in that queue, so no
    // number of strangers holds the account's computers back.
    rt::AsyncMutex::Guard guard;
    if (known) guard = co_await env.gate->mutex.lock();
    if (busy(env)) {
      guard.release();
      unattended::log(dir, "refused:busy", who);
      co_await refuse(host, req, "busy", BUSY_REASON);
      co_return;
    }
    unattended::Config cfg = unattended::load(dir);
    telegram = cfg.telegram;
    const bool enabled = cfg.enabled;
    auto deciding = [&env, &cfg, &sender, known, &password, &code]() -> std::optional<Decided> {
      try {
        std::optional<Secret> secret;
        if (cfg.enabled) secret = env.load_secret();
        std::optional<ByteView> secret_view;
        if (secret) secret_view = secret->reveal();
        unattended::Verdict v = unattended::decide(cfg, secret_view, sender, known, password.reveal_text(),
                                                   code.reveal_text(), env.now());
        return Decided{std::move(v), cfg};
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    decided = co_await rt::blocking(std::move(deciding));
    if (decided && enabled && known) (void)unattended::save(dir, decided->config);
  }
  if (!decided) {
    unattended::log(dir, "refused:busy", who);
    co_await refuse(host, req, "busy", RETRY_REASON);
    co_return;
  }
  const unattended::Verdict& verdict = decided->verdict;
  if (!verdict.accepted) {
    unattended::log(dir, "refused:" + verdict.code, who);
    co_await refuse(host, req, verdict.code, verdict.reason);
    co_return;
  }

  if (!env.screen_allowed()) {
    unattended::log(dir, "refused:screen", who);
    co_await refuse(host, req, "busy", SCREEN_REFUSED);
    co_return;
  }

  if (telegram) {
    unattended::log(dir, "telegram:asked", who);
    std::string number = remote_proto::match_number(as_bytes(req.offer.sdp));
    std::string name = env.host_name();
    // A failure of the blocking work itself counts as an error with its text.
    Result<bool> approved = fail(Error::network("no answer"));
    try {
      approved = co_await telegram_approval(host->signal(), name, who, number, env.timings);
    } catch (const std::exception& e) {
      approved = fail(Error::network(e.what()));
    }
    if (!approved) {
      std::string text = approved.error().text();
      unattended::log(dir, "refused:telegram:" + text, who);
      co_await refuse(host, req, "telegram", "Telegram approval could not be asked (" + text + ")");
      co_return;
    }
    if (!*approved) {
      unattended::log(dir, "refused:telegram", who);
      co_await refuse(host, req, "telegram", TELEGRAM_DENIED);
      co_return;
    }
    unattended::log(dir, "telegram:approved", who);
  }

  // What was decided holds only while hosting goes on with this registration and unattended access
  // is still on: a stop or a turn-off while Telegram was asked, or while the peer came up, means no
  // session. Asked again at the start itself.
  auto still = [stopped = env.hosting_stopped, host, dir]() -> std::string {
    if (stopped)
      if (std::string why = stopped(host); !why.empty()) return why;
    if (!unattended::load(dir).enabled) return std::string(unattended::SENTENCE_OFF);
    return {};
  };
  if (std::string why = still(); !why.empty()) {
    unattended::log(dir, "refused:off", who);
    co_await refuse(host, req, "off", why);
    co_return;
  }

  // A session may have started while this request waited for Telegram; claiming the start under the
  // mutex keeps a second accepted request from starting another beside it.
  std::optional<StartClaim> claim;
  {
    auto guard = co_await env.gate->mutex.lock();
    // Claimed and checked in one step with an attended start's count and check.
    std::lock_guard one_step(env.gate->start);
    if (!env.gate->starting.load()) {
      StartClaim mine(env.gate);
      env.gate->starting.store(true);
      if (!env.session_running()) claim.emplace(std::move(mine));
    }
  }
  std::shared_ptr<void> starting = claim && env.mark_starting ? env.mark_starting() : nullptr;
  if (!claim) {
    unattended::log(dir, "refused:busy", who);
    co_await refuse(host, req, "busy", BUSY_REASON);
    co_return;
  }

  Result<Session> session = fail(Error::channel("no answer"));
  try {
    session = co_await env.accept(host, req, verdict.trusted_until);
  } catch (const std::exception& e) {
    session = fail(Error::channel(e.what()));
  }
  if (!session) {
    unattended::log(dir, "failed:" + session.error().text(), who);
    co_return;
  }
  unattended::log(dir, "connected", who);
  auto begun = env.begin_session(std::move(*session), who, still);
  if (!begun) unattended::log(dir, "failed:" + begun.error(), who);
}

}  // namespace

AcceptFn accept_with(PeerOptions options) {
  return [options](std::shared_ptr<Host> host, const Request& req, std::int64_t until) {
    return host->accept_with_video_trust(req, options, until);
  };
}

UnattendedEnv unattended_env(shell::App& app) {
  UnattendedEnv e;
  auto st = app.state().get<AppState>();
  auto rs = app.state().get<RemoteState>();
  if (st) e.dir = data_dir(*st);
  std::filesystem::path vault_path = st ? st->vault_path : std::filesystem::path();
  // Without the managed state nothing can host: every request reads as busy.
  e.gate = rs ? rs->unattended : std::make_shared<UnattendedGate>();
  std::weak_ptr<RemoteState> weak = rs;
  // An attended session accepted and not running yet counts: this request's code would be spent
  // on a start refused as busy.
  e.session_running = [weak] {
    auto r = weak.lock();
    return !r || r->starting.load() > 0 || r->hosted.with([](const std::optional<Hosted>& h) { return h.has_value(); });
  };
  e.screen_allowed = [] { return permission_status().screen; };
  e.load_secret = [vault_path] { return unattended::load_secret(vault_path); };
  e.host_name = [] { return sync::sync_default_name(); };
  e.now = [] { return unattended::now(); };
  e.accept = accept_with(host_peer_options());
  e.mark_starting = [weak, &app]() -> std::shared_ptr<void> { return std::make_shared<StartingSession>(weak.lock(), &app); };
  e.begin_session = [&app](Session s, std::string who, std::function<std::string()> still) {
    return begin_session(app, media_of(std::move(s), true), std::move(who), true, true, std::move(still));
  };
  e.hosting_stopped = [&app](const std::shared_ptr<Host>& host) { return hosting_stopped(app, host); };
  return e;
}

rt::Task<void> handle_unattended(shell::App& app, std::shared_ptr<Host> host, Request req) {
  co_await handle_unattended(unattended_env(app), std::move(host), std::move(req));
}

rt::Task<void> handle_unattended(UnattendedEnv env, std::shared_ptr<Host> host, Request req) {
  try {
    co_await handle(std::move(env), std::move(host), std::move(req));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unattended request: %s\n", e.what());
  }
}

}  // namespace zd::remote
