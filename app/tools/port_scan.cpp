// The port scanner: at most 64 connection attempts at once, each under one deadline that covers
// the name's resolution and the connect. The name is resolved once for the whole scan, off the
// runtime, within the deadline of the first attempts, which start when it is known.
#include <algorithm>
#include <memory>
#include <mutex>

#include "app/tools/nettools.h"
#include "rt/sync.h"

namespace zd::nettools {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

// Long enough for any scan to end on its own; only a runtime that stops cuts it.
constexpr auto SCAN_WAIT_BOUND = std::chrono::hours{1};

struct ScanState {
  std::mutex m;
  std::vector<std::uint16_t> ports;
  std::size_t next = 0;
  std::size_t workers_left = 0;
  std::vector<std::uint16_t> open;
  Clock::time_point started;
  std::chrono::milliseconds limit{};
  rt::OneShot<bool> done;
  Endpoints endpoints;
};

// Connects to one endpoint list on its own strand; the deadline closes the socket.
rt::Task<bool> connect_before(Endpoints endpoints, std::uint16_t port, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& e) : socket(e) {}
    tcp::socket socket;
    bool expired = false;
  };
  auto attempt = std::make_shared<Attempt>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([attempt](std::error_code ec) {
    if (ec) return;
    attempt->expired = true;
    std::error_code ignored;
    attempt->socket.close(ignored);
  });
  bool open = false;
  for (auto ep : endpoints) {
    if (attempt->expired) break;
    ep.port(port);
    std::error_code ignored;
    attempt->socket.close(ignored);
    std::error_code ec;
    co_await attempt->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !attempt->expired) {
      open = true;
      break;
    }
  }
  timer.cancel();
  std::error_code ignored;
  attempt->socket.close(ignored);
  co_return open;
}

rt::Task<void> worker(std::shared_ptr<ScanState> s) {
  while (true) {
    std::uint16_t port;
    Clock::time_point deadline;
    {
      std::lock_guard l(s->m);
      if (s->next == s->ports.size()) break;
      // The first wave starts with the scan; the others when a place is free.
      deadline = (s->next < SCAN_AT_ONCE ? s->started : Clock::now()) + s->limit;
      port = s->ports[s->next++];
    }
    try {
      bool open = co_await asio::co_spawn(asio::make_strand(rt::io()),
                                          connect_before(s->endpoints, port, deadline), asio::use_awaitable);
      if (open) {
        std::lock_guard l(s->m);
        s->open.push_back(port);
      }
    } catch (const std::exception&) {
      // A probe that fails on its own contributes nothing.
    }
  }
  std::lock_guard l(s->m);
  if (--s->workers_left == 0) s->done.send(true);
}

}  // namespace

rt::Task<std::vector<std::uint16_t>> scan(std::string host, std::vector<std::uint16_t> ports,
                                          std::chrono::milliseconds limit) {
  auto s = std::make_shared<ScanState>();
  s->ports = std::move(ports);
  s->limit = limit;
  s->started = Clock::now();
  if (s->ports.empty()) co_return std::vector<std::uint16_t>{};
  // getaddrinfo blocks, and may for long: it runs on the blocking pool and nobody waits past the
  // first attempts' deadline for it.
  rt::OneShot<Endpoints> resolved;
  asio::post(rt::blocking_pool(), [host, resolved] {
    std::error_code ec;
    tcp::resolver resolver(rt::io());
    auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
    Endpoints eps;
    if (!ec)
      for (const auto& r : results) eps.push_back(r.endpoint());
    resolved.send(std::move(eps));
  });
  auto endpoints = co_await resolved.wait(limit);
  if (!endpoints || endpoints->empty()) co_return std::vector<std::uint16_t>{};
  s->endpoints = std::move(*endpoints);
  s->workers_left = std::min(SCAN_AT_ONCE, s->ports.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0, n = s->workers_left; i < n; ++i)
    // Owned by the scan: it waits below until every worker has ended.
    asio::co_spawn(ex, worker(s), asio::detached);
  co_await s->done.wait(SCAN_WAIT_BOUND);
  std::lock_guard l(s->m);
  std::sort(s->open.begin(), s->open.end());
  co_return s->open;
}

}  // namespace zd::nettools
