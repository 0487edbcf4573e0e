// Reachability of saved connections: which address stands for each one (its first jump host when
// that is a usable saved connection), one TCP connection per distinct address, at most 16 at once,
// each under one deadline for the name's resolution and the connect.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/commands.h"
#include "app/records/sessions.h"
#include "rt/runtime.h"

namespace zd::net {

// A failed TCP connection: the time limit ran out, or the system's sentence.
struct TcpFailure {
  bool timed_out = false;
  std::string text;
};
// Connects to host:port within `limit` (name resolution included), closes at once, and answers how
// long it took.
rt::Task<std::expected<std::chrono::milliseconds, TcpFailure>> tcp_connect(std::string host, std::uint16_t port,
                                                                           std::chrono::milliseconds limit);

}  // namespace zd::net

namespace zd::dashboard {

constexpr std::size_t STATUS_IDS_MAX = 1000;
constexpr std::size_t PROBES_AT_ONCE = 16;
constexpr auto PROBE_LIMIT = std::chrono::milliseconds{2500};

using Addr = std::pair<std::string, std::uint16_t>;

struct Target {
  std::string id;
  std::optional<Addr> addr;  // none: nothing to probe ("na")
  std::optional<std::string> via;
};

// The probe target of each asked id that names a saved connection, in the order asked.
std::vector<Target> targets(const std::vector<std::string>& ids, const std::map<std::string, SessionRec>& saved);

// Milliseconds of a successful connection within the probe limit, or nothing.
rt::Task<std::optional<std::uint32_t>> probe(std::string host, std::uint16_t port);

// Every distinct address probed once, at most PROBES_AT_ONCE at a time.
rt::Task<std::map<Addr, std::optional<std::uint32_t>>> probe_all(std::vector<Addr> addrs);

// One answer element: id, state, ms, via in that order.
OJson reach(const Target& t, const std::map<Addr, std::optional<std::uint32_t>>& results);

}  // namespace zd::dashboard

namespace zd::commands {

rt::Task<Result> sessions_status(Ctx ctx, Args a);

}  // namespace zd::commands
