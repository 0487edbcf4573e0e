#include "app/tools/reach.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "app/core/commands_app.h"
#include "base/unicode.h"
#include "rt/sync.h"
#include "vault/vault.h"

namespace zd::net {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Resolved = std::expected<std::vector<tcp::endpoint>, std::string>;

struct Attempt {
  explicit Attempt(const asio::any_io_executor& e) : socket(e) {}
  tcp::socket socket;
  bool expired = false;
};

}  // namespace

rt::Task<std::expected<std::chrono::milliseconds, TcpFailure>> tcp_connect(std::string host, std::uint16_t port,
                                                                           std::chrono::milliseconds limit) {
  using Out = std::expected<std::chrono::milliseconds, TcpFailure>;
  const auto started = Clock::now();
  const auto deadline = started + limit;
  // getaddrinfo blocks, and may for long: it runs on the blocking pool and nobody waits for it past
  // the deadline.
  rt::OneShot<Resolved> resolved;
  asio::post(rt::blocking_pool(), [host, port, resolved] {
    std::error_code ec;
    tcp::resolver resolver(rt::io());
    auto results = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
    if (ec) {
      resolved.send(std::unexpected(ec.message()));
      return;
    }
    std::vector<tcp::endpoint> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    resolved.send(std::move(eps));
  });
  auto endpoints = co_await resolved.wait(limit);
  if (!endpoints) co_return Out(std::unexpected(TcpFailure{true, {}}));
  if (!*endpoints) co_return Out(std::unexpected(TcpFailure{false, endpoints->error()}));

  auto ex = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(ex);
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([attempt](std::error_code ec) {
    if (ec) return;
    attempt->expired = true;
    std::error_code ignored;
    attempt->socket.close(ignored);
  });
  std::error_code last = asio::error::host_not_found;
  bool open = false;
  for (const auto& ep : **endpoints) {
    if (attempt->expired) break;
    std::error_code ignored;
    attempt->socket.close(ignored);
    std::error_code ec;
    co_await attempt->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !attempt->expired) {
      open = true;
      break;
    }
    last = ec;
  }
  timer.cancel();
  std::error_code ignored;
  attempt->socket.close(ignored);
  if (open) co_return Out(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
  if (attempt->expired) co_return Out(std::unexpected(TcpFailure{true, {}}));
  co_return Out(std::unexpected(TcpFailure{false, last.message()}));
}

}  // namespace zd::net

namespace zd::dashboard {
namespace {

bool usable(const SessionRec& s) { return !unicode::is_blank(s.host) && s.port != 0; }

}  // namespace

std::vector<Target> targets(const std::vector<std::string>& ids, const std::map<std::string, SessionRec>& saved) {
  std::vector<Target> out;
  for (const std::string& id : ids) {
    auto it = saved.find(id);
    if (it == saved.end()) continue;
    const SessionRec& s = it->second;
    Target t{id, std::nullopt, std::nullopt};
    if (s.kind != "serial" && usable(s)) {
      const SessionRec* jump = nullptr;
      if (!s.jump.empty())
        if (auto j = saved.find(s.jump.front()); j != saved.end() && usable(j->second)) jump = &j->second;
      if (jump) {
        t.addr = Addr{jump->host, jump->port};
        t.via = jump->name;
      } else {
        t.addr = Addr{s.host, s.port};
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

rt::Task<std::optional<std::uint32_t>> probe(std::string host, std::uint16_t port) {
  auto r = co_await net::tcp_connect(std::move(host), port, PROBE_LIMIT);
  if (!r) co_return std::nullopt;
  auto ms = static_cast<std::uint64_t>(r->count());
  co_return static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

struct Probes {
  std::mutex m;
  std::vector<Addr> addrs;
  std::size_t next = 0;
  std::size_t workers_left = 0;
  std::map<Addr, std::optional<std::uint32_t>> results;
  rt::OneShot<bool> done;
};

// One of the permits: probes addresses until none is left.
rt::Task<void> prober(std::shared_ptr<Probes> p) {
  for (;;) {
    Addr addr;
    {
      std::lock_guard l(p->m);
      if (p->next == p->addrs.size()) break;
      addr = p->addrs[p->next++];
    }
    try {
      auto ms = co_await probe(addr.first, addr.second);
      std::lock_guard l(p->m);
      p->results[addr] = ms;
    } catch (const std::exception&) {
      // A probe that ends abnormally leaves no result: "down".
    }
  }
  std::lock_guard l(p->m);
  if (--p->workers_left == 0) p->done.send(true);
}

}  // namespace

rt::Task<std::map<Addr, std::optional<std::uint32_t>>> probe_all(std::vector<Addr> addrs) {
  auto p = std::make_shared<Probes>();
  std::set<Addr> seen;
  for (auto& a : addrs)
    if (seen.insert(a).second) p->addrs.push_back(std::move(a));
  if (p->addrs.empty()) co_return p->results;
  p->workers_left = std::min(PROBES_AT_ONCE, p->addrs.size());
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0, n = p->workers_left; i < n; ++i) asio::co_spawn(ex, prober(p), asio::detached);
  // Every probe ends within its limit; the bound only guards against a runtime that stops.
  co_await p->done.wait(std::chrono::hours{1});
  std::lock_guard l(p->m);
  co_return p->results;
}

OJson reach(const Target& t, const std::map<Addr, std::optional<std::uint32_t>>& results) {
  OJson j;
  j["id"] = t.id;
  std::optional<std::uint32_t> ms;
  if (t.addr)
    if (auto it = results.find(*t.addr); it != results.end()) ms = it->second;
  j["state"] = !t.addr ? "na" : ms ? "up" : "down";
  j["ms"] = ms ? OJson(*ms) : OJson(nullptr);
  j["via"] = t.addr && t.via ? OJson(*t.via) : OJson(nullptr);
  return j;
}

}  // namespace zd::dashboard

namespace zd::commands {

rt::Task<Result> sessions_status(Ctx ctx, Args a) {
  std::vector<std::string> ids = a.texts("ids");
  if (ids.size() > dashboard::STATUS_IDS_MAX) ids.resize(dashboard::STATUS_IDS_MAX);
  auto saved = with_vault(*ctx.state, [](vault::Vault& v) -> vault::VResult<std::map<std::string, SessionRec>> {
    auto records = v.list(SESSION_KIND);
    if (!records) return std::unexpected(records.error());
    std::map<std::string, SessionRec> out;
    for (const auto& r : *records) {
      auto rec = SessionRec::from_json(r.data);
      if (!rec) continue;
      rec->id = r.id;
      out.emplace(r.id, std::move(*rec));
    }
    return out;
  });
  if (!saved) co_return std::unexpected(saved.error());
  auto wanted = dashboard::targets(ids, *saved);
  std::vector<dashboard::Addr> addrs;
  for (const auto& t : wanted)
    if (t.addr) addrs.push_back(*t.addr);
  auto results = co_await dashboard::probe_all(std::move(addrs));
  OJson out = OJson::array();
  for (const auto& t : wanted) out.push_back(dashboard::reach(t, results));
  co_return out;
}

}  // namespace zd::commands
