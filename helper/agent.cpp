#include "helper/agent.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "base/base64.h"
#include "remote-host/engine.h"
#include "remote-host/media.h"
#include "remote-proto/codes.h"
#include "remote-proto/control.h"
#include "rt/sync.h"
#include "helper/service.h"
#include "sync-proto/device_keys.h"

namespace zd::helper {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view WHO_SUFFIX = " (at the login screen)";

struct Agent {
  Agent(Paths p, std::shared_ptr<const PreLogin> r, AgentTimings t)
      : paths(std::move(p)), record(std::move(r)), folder(record->owner_uid, record->user_dir), timings(std::move(t)) {}
  Paths paths;
  std::shared_ptr<const PreLogin> record;
  OwnerFolder folder;
  AgentTimings timings;
  std::atomic<bool> busy{false};
  std::shared_ptr<Seat> seat;
  std::atomic<SeatState> seat_state{SeatState::Unknown};
  bool at_greeter() const { return seat_state == SeatState::Greeter; }
  // What a viewer is told when the agent does not serve: only logind's word says someone logged in.
  std::string away_reason() const {
    return std::string(seat_state == SeatState::LoggedIn ? LOGGED_IN_REASON : UNCONFIRMED_REASON);
  }
  // The stop flag of the session being served and the end of the registration's inbox poll, both
  // given when someone logs in.
  std::mutex live_m;
  std::shared_ptr<std::atomic<bool>> live_stop;
  std::shared_ptr<rt::Signal> left;
};

// Follows the seat; when someone's session becomes active, the session being served ends.
rt::Task<void> watch_seat(std::shared_ptr<Agent> a) {
  for (;;) {
    auto seat = a->seat;
    auto ask = [seat] { return seat->active(); };  // named: see rt::blocking
    SeatState now = co_await rt::blocking(std::move(ask));
    SeatState before = a->seat_state.exchange(now);
    if (before != now) {
      log_line(now == SeatState::Greeter    ? "the login screen is shown"
               : now == SeatState::LoggedIn ? "the login screen is not shown: serving nothing until it is"
                                            : "the login screen could not be confirmed: serving nothing until it is");
      if (before == SeatState::Greeter) {
        std::lock_guard l(a->live_m);
        if (a->live_stop) a->live_stop->store(true);
        if (a->left) a->left->fire();
      }
    }
    co_await rt::sleep_for(a->timings.seat_poll);
  }
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string b64_key(const remote::Key32& k) { return b64_encode(ByteView(k.data(), k.size())); }

rt::Task<void> presence(std::shared_ptr<Agent> a, std::shared_ptr<remote::Signal> signal) {
  for (;;) {
    if (a->at_greeter()) {
      auto work = [signal] { (void)signal->seen(); };  // named: see rt::blocking
      co_await rt::blocking(std::move(work));
    }
    co_await rt::sleep_for(a->at_greeter() ? a->timings.presence : a->timings.seat_poll);
  }
}

// g++ 12 may destroy temporaries of a co_await expression twice: arguments are named locals.
rt::Task<void> refuse(std::shared_ptr<remote::Host> host, const remote::Request& req, std::string code,
                      std::string reason) {
  auto sent = co_await host->refuse_with(req, std::move(code), std::move(reason));
  (void)sent;
}

rt::Task<void> refuse_away(std::shared_ptr<Agent> a, std::shared_ptr<remote::Host> host,
                           std::shared_ptr<remote::Request> req) {
  std::string code(remote::BUSY_CODE), reason = a->away_reason();
  co_await refuse(host, *req, code, reason);
}

// Restart requests of a viewer in control: an ordinary restart a minute from now.
remote_host::SessionSink sink_for(std::shared_ptr<Agent> a, std::shared_ptr<remote::Channel> channel) {
  return [a, channel](remote_host::SinkEvent ev) {
    auto* restart_ev = std::get_if<remote_host::sink::Restart>(&ev);
    if (!restart_ev) return;
    auto done = restart(a->paths);
    restart_ev->password.clear();
    remote_proto::host::Restarting r{done.has_value(), done ? std::string() : done.error()};
    auto send = [](std::shared_ptr<remote::Channel> ch, std::string text) -> rt::Task<void> {
      Bytes msg(text.begin(), text.end());
      auto sent = co_await ch->send(std::move(msg));
      (void)sent;
    };
    rt::spawn(send(channel, remote_proto::write(remote_proto::HostMsg(r))), "restarting notice");
  };
}

rt::Task<void> handle_offer(std::shared_ptr<Agent> a, std::shared_ptr<remote::Host> host,
                            std::shared_ptr<remote::Request> req,
                            [[maybe_unused]] std::shared_ptr<void> turn) {
  if (!a->at_greeter()) {
    co_await refuse_away(a, host, req);
    co_return;
  }
  if (!req->offer.unattended) {
    std::string code = "busy", reason(AT_LOGIN_SCREEN_REASON);
    co_await refuse(host, *req, code, reason);
    co_return;
  }
  std::string sender = b64_key(req->from_sign);
  auto peers = a->folder.peers();
  std::string who = unattended::stranger_who(req->offer.name);
  bool known = false;
  for (const auto& p : peers) {
    if (p.sign_pk == sender) {
      who = p.name + std::string(WHO_SUFFIX);
      known = true;
      break;
    }
  }
  // A sender the account does not know is refused whatever it sends and changes nothing, so it is
  // decided without taking the one session's place: a stranger's offer never makes the owner's busy.
  if (!known && a->busy.load()) {
    std::string code(remote::BUSY_CODE), reason(remote::BUSY_REASON);
    co_await refuse(host, *req, code, reason);
    co_return;
  }
  if (known && a->busy.exchange(true)) {
    std::string code(remote::BUSY_CODE), reason(remote::BUSY_REASON);
    co_await refuse(host, *req, code, reason);
    co_return;
  }
  struct Release {
    Agent* a;
    bool held;
    void now() {
      if (std::exchange(held, false)) a->busy = false;
    }
    ~Release() { now(); }
  } release{a.get(), known};

  // The decision's Argon2id run goes to the blocking pool; the owner's files are read and written
  // as the owner on that thread.
  auto decide = [a, req, sender, known]() {
    auto cfg = a->folder.load();
    auto secret_bytes = b64_decode(a->record->totp.reveal_text());
    Secret secret = secret_bytes ? Secret::take(std::move(*secret_bytes)) : Secret();
    std::optional<ByteView> key;
    if (!secret.empty()) key = secret.reveal();
    auto v = unattended::decide(cfg, key, sender, known, req->offer.unattended->password.reveal_text(),
                                req->offer.unattended->totp.reveal_text(), unattended::now());
    if (cfg.enabled && known) (void)a->folder.save(cfg);
    return std::make_pair(v, cfg.telegram);
  };
  auto [verdict, telegram] = co_await rt::blocking(std::move(decide));
  if (!verdict.accepted) {
    a->folder.log("refused:" + verdict.code, who);
    // The place is free before the refusal travels.
    release.now();
    co_await refuse(host, *req, verdict.code, verdict.reason);
    co_return;
  }
  if (telegram) {
    a->folder.log("telegram:asked", who);
    std::string number = remote_proto::match_number(as_bytes(req->offer.sdp));
    auto approved = co_await remote::telegram_approval(host->signal(), a->record->name, who, number,
                                                       a->timings.host);
    if (!approved) {
      a->folder.log("refused:telegram:" + approved.error().text(), who);
      release.now();
      std::string code = "telegram", reason = "Telegram approval could not be asked (" + approved.error().text() + ")";
      co_await refuse(host, *req, code, reason);
      co_return;
    }
    if (!*approved) {
      a->folder.log("refused:telegram", who);
      release.now();
      std::string code = "telegram", reason = "not approved on Telegram";
      co_await refuse(host, *req, code, reason);
      co_return;
    }
    a->folder.log("telegram:approved", who);
  }
  if (!a->at_greeter()) {
    co_await refuse_away(a, host, req);
    co_return;
  }
  auto accepted = co_await host->accept_with_video_trust(*req, a->timings.peer, verdict.trusted_until);
  if (!accepted) {
    a->folder.log("failed:" + accepted.error().text(), who);
    co_return;
  }
  a->folder.log("connected", who);
  auto channel = accepted->channel;
  auto session = remote_host::Session::create(sink_for(a, channel));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard l(a->live_m);
    a->live_stop = stop;
  }
  if (!a->at_greeter()) *stop = true;  // someone logged in while it was being accepted
  // No disk unlock to pass at boot on this system: a restart needs nothing typed.
  Bytes restartable = bytes_of(remote_proto::write(remote_proto::HostMsg(remote_proto::host::Restartable{false})));
  auto greeted = co_await channel->send(std::move(restartable));
  (void)greeted;
  remote_host::Desktop desktop;
  desktop.screen = remote_host::x11_screen();
  // Nobody's clipboard or Downloads folder at the login screen: neither is shared.
  auto engine_channel = remote_host::channel_of(channel);
  auto engine_video = remote_host::video_of(accepted->video);
  std::string reason = co_await remote_host::run(session, engine_channel, engine_video, stop, true, desktop);
  *stop = true;
  {
    std::lock_guard l(a->live_m);
    a->live_stop.reset();
  }
  if (!a->at_greeter()) reason = a->away_reason();
  Bytes bye = bytes_of(remote_proto::write(remote_proto::HostMsg(remote_proto::host::Bye{reason})));
  auto said_bye = co_await channel->send(std::move(bye));
  (void)said_bye;
  co_await rt::sleep_for(a->timings.bye_delivery);
  co_await channel->close();
  a->folder.log("ended", who);
  log_line("session ended: " + reason);
}

}  // namespace

rt::Task<int> run_agent(Paths paths, std::shared_ptr<const PreLogin> record, AgentTimings timings,
                        std::shared_ptr<Seat> seat) {
  auto a = std::make_shared<Agent>(std::move(paths), record, timings);
  a->seat = seat ? std::move(seat) : logind_seat();
  rt::spawn(watch_seat(a), "seat at the login screen");
  std::optional<Secret> identity;
  for (;;) {
    auto read = [a] { return a->folder.identity(); };  // named: see rt::blocking
    identity = co_await rt::blocking(std::move(read));
    if (identity) break;
    log_line("the owner's remote-control identity is not readable yet; trying again");
    co_await rt::sleep_for(timings.identity_retry);
  }
  auto keys = sync_proto::DeviceKeys::from_stored(identity->reveal());
  identity.reset();
  if (!keys) {
    log_line("meeting point address: the owner's identity is not usable");
    co_return 1;
  }
  auto signal = remote::Signal::create(record->server, std::move(*keys));
  if (!signal) {
    log_line("meeting point address " + record->server + ": " + signal.error().text());
    co_return 1;
  }
  rt::spawn(presence(a, *signal), "presence at the login screen");
  for (;;) {
    while (!a->at_greeter()) co_await rt::sleep_for(timings.seat_poll);
    // Registered afresh each time the login screen comes back: the owner's own session may have
    // hosted with the same identity meanwhile.
    std::shared_ptr<remote::Host> host;
    while (!host && a->at_greeter()) {
      auto h = co_await remote::Host::start(*signal, timings.host);
      if (h) {
        host = *h;
        break;
      }
      log_line("meeting point not reachable (" + h.error().text() + "); trying again");
      co_await rt::sleep_for(timings.register_retry);
    }
    if (!host) continue;
    auto left = std::make_shared<rt::Signal>();
    {
      std::lock_guard l(a->live_m);
      a->left = left;
    }
    if (a->at_greeter()) log_line("ready at the login screen");
    auto strangers = remote::Turns::make(remote::STRANGERS_AT_ONCE);
    while (a->at_greeter()) {
      std::variant<remote::Result<remote::Request>, std::monostate> got;
      std::set<std::string> keys;
      for (const auto& p : a->folder.peers()) keys.insert(p.sign_pk);
      try {
        // The owner's own computers first when one reply brings several offers: the first
        // unattended offer decided holds the one session's place while it is.
        remote::Host::Preferred ours = [keys](const remote::Key32& sender) {
          return keys.contains(b64_key(sender));
        };
        auto next_offer = host->next_request(std::move(ours));  // named: see rt::blocking
        got = co_await (std::move(next_offer) || rt::Signal::wait(left));
      } catch (const std::exception&) {
        break;
      }
      if (got.index() == 1) break;
      auto& next = std::get<0>(got);
      if (!next) {
        co_await rt::sleep_for(timings.poll_pause);
        continue;
      }
      auto req = std::make_shared<remote::Request>(std::move(*next));
      // Each offer is a task of its own, so that attended and busy ones are refused at once. One
      // that arrives as someone logs in is told so. Strangers' run a bounded number at a time.
      std::shared_ptr<void> turn;
      if (!keys.contains(b64_key(req->from_sign)) && !(turn = strangers->take())) continue;
      rt::spawn(handle_offer(a, host, req, std::move(turn)), "login-screen offer");
    }
    // What a poll still running brings goes to nobody here.
    host->leave();
  }
}

}  // namespace zd::helper
