// The network-tool commands: each checks what the user typed before anything runs or is sent.
#include <string>
#include <vector>

#include "app/tools/commands_tools.h"
#include "app/tools/nettools.h"
#include "base/unicode.h"

namespace zd::commands {
namespace {

// iputils ping takes its reply wait in seconds (fractions allowed): 1.5 s per reply.
const std::vector<std::string> PING_ARGS = {"-c", "4", "-n", "-W", "1.5"};
const std::vector<std::string> TRACEROUTE_ARGS = {"-n", "-m", "20", "-w", "2", "-q", "1"};

rt::Task<Result> run_for_host(const Args& a, std::string program, std::vector<std::string> args,
                              std::chrono::steady_clock::duration limit) {
  std::string host = a.text("host");
  if (!nettools::valid_host(host)) co_return std::unexpected(std::string(nettools::BAD_HOST));
  args.emplace_back(unicode::trim(host));
  auto out = co_await nettools::run_tool(std::move(program), std::move(args), limit);
  if (!out) co_return std::unexpected(out.error());
  co_return OJson(std::move(*out));
}

}  // namespace

rt::Task<Result> net_ping(Ctx, Args a) {
  co_return co_await run_for_host(a, "ping", PING_ARGS, nettools::PING_LIMIT);
}

rt::Task<Result> net_traceroute(Ctx, Args a) {
  co_return co_await run_for_host(a, "traceroute", TRACEROUTE_ARGS, nettools::TRACEROUTE_LIMIT);
}

rt::Task<Result> net_scan(Ctx, Args a) {
  std::string given = a.text("host");
  if (!nettools::valid_host(given)) co_return std::unexpected(std::string(nettools::BAD_HOST));
  std::string host(unicode::trim(given));
  auto ports = nettools::parse_ports(a.text("ports"));
  if (!ports) co_return std::unexpected(ports.error());
  const std::size_t scanned = ports->size();
  auto open = co_await nettools::scan(host, std::move(*ports), nettools::SCAN_PROBE_LIMIT);
  OJson list = OJson::array();
  for (std::uint16_t port : open) {
    OJson p;
    p["port"] = port;
    p["service"] = nettools::service_name(port);
    list.push_back(std::move(p));
  }
  OJson out;
  out["host"] = host;
  out["scanned"] = scanned;
  out["open"] = std::move(list);
  co_return out;
}

rt::Task<Result> net_wol(Ctx, Args a) {
  auto mac = nettools::parse_mac(a.text("mac"));
  if (!mac) co_return std::unexpected(mac.error());
  auto broadcast = nettools::parse_broadcast(a.opt_text("broadcast"));
  if (!broadcast) co_return std::unexpected(broadcast.error());
  std::expected<std::string, std::string> sent;
  try {
    // A named callable: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto send = [b = *broadcast, m = *mac] { return nettools::send_magic_packet(b, m); };
    sent = co_await rt::blocking(std::move(send));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!sent) co_return std::unexpected(sent.error());
  co_return OJson(std::move(*sent));
}

}  // namespace zd::commands
