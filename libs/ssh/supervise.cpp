#include "ssh/supervise.h"

#include <algorithm>

#include "ssh/connection.h"

namespace zd::ssh {
namespace {

using Duration = std::chrono::steady_clock::duration;

// The longest a stop waits to be seen during a sleep.
constexpr auto STOP_SLICE = std::chrono::milliseconds{100};
constexpr std::uint32_t RETRY_DOUBLINGS_MAX = 8;
constexpr const char* LOST = "connection lost";

template <class F>
void update(Supervised::Shared& s, F&& f) {
  std::lock_guard l(s.m);
  f(s.status);
}

rt::Task<void> run(std::shared_ptr<SshConnection> conn, Tunnel tunnel, TunnelSpec spec, Connector connect,
                   std::shared_ptr<Supervised::Shared> s) {
  struct Ended {
    rt::Signal& sig;
    ~Ended() { sig.fire(); }
  } ended{*s->ended};
  for (;;) {
    // Watch.
    for (;;) {
      if (co_await tunnel::sleep_or_stop(spec.watch_interval, s->stop)) {
        co_await std::move(tunnel).close();
        co_await conn->disconnect();
        co_return;
      }
      if (conn->target_ended()) break;
    }
    // Lost: the forward goes now; the dead connection goes when a new one replaces it.
    co_await std::move(tunnel).close();
    update(*s, [](TunnelStatus& st) {
      st.state = "reconnecting";
      st.last_error = LOST;
    });
    for (std::uint32_t n = 1;; ++n) {
      update(*s, [n](TunnelStatus& st) { st.attempt = n; });
      if (co_await tunnel::sleep_or_stop(tunnel::retry_delay(spec, n), s->stop)) co_return;
      auto fresh = co_await connect();
      if (!fresh) {
        update(*s, [&](TunnelStatus& st) { st.last_error = fresh.error().text(); });
        continue;
      }
      auto opened = co_await tunnel::open_tunnel(*fresh, spec);
      if (!opened) {
        update(*s, [&](TunnelStatus& st) { st.last_error = opened.error().text(); });
        continue;
      }
      conn = std::move(*fresh);
      tunnel = std::move(*opened);
      update(*s, [&](TunnelStatus& st) {
        st.state = "running";
        st.attempt = 0;
        st.last_error.reset();
        st.reconnects += 1;
        st.active_port = tunnel.active_port();
      });
      break;
    }
  }
}

}  // namespace

TunnelStatus Supervised::status() const {
  std::lock_guard l(s_->m);
  return s_->status;
}

rt::Task<void> Supervised::stop() {
  s_->stop.store(true);
  if (s_->joined.exchange(true)) co_return;
  co_await rt::Signal::wait(s_->ended);
}

namespace tunnel {

Duration retry_delay(const TunnelSpec& spec, std::uint32_t n) {
  std::uint32_t doublings = std::min(n == 0 ? 0 : n - 1, RETRY_DOUBLINGS_MAX);
  return std::min<Duration>(spec.retry_base * (std::int64_t{1} << doublings), spec.retry_cap);
}

rt::Task<bool> sleep_or_stop(Duration d, const std::atomic<bool>& stop) {
  auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (stop.load()) co_return true;
    auto left = end - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) co_return stop.load();
    co_await rt::sleep_for(std::min<Duration>(left, STOP_SLICE));
  }
}

Supervised supervise(std::shared_ptr<SshConnection> conn, Tunnel tunnel, TunnelSpec spec, Connector connect) {
  auto s = std::make_shared<Supervised::Shared>();
  s->ended = std::make_shared<rt::Signal>();
  s->status.active_port = tunnel.active_port();
  // Owned by the returned handle: its stop flag is the only way to end it.
  rt::spawn(run(std::move(conn), std::move(tunnel), std::move(spec), std::move(connect), s), "tunnel supervisor");
  return Supervised(std::move(s));
}

}  // namespace tunnel
}  // namespace zd::ssh
