// Keeps one forward alive: a task watches the connection, and when its session ends it closes the
// forward, reconnects with back-off through a connector the caller supplies, and opens the forward
// again, publishing what it does in a status the interface polls. A stop flag ends it.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/sync.h"
#include "ssh/tunnel.h"

namespace zd::ssh {

struct TunnelStatus {
  std::string state = "running";          // "running" or "reconnecting"
  std::optional<std::string> last_error;  // why it is not running; none while running
  std::uint32_t attempt = 0;              // the reconnect attempt under way; 0 while running
  std::uint32_t reconnects = 0;           // successful reconnects since the start
  std::uint16_t active_port = 0;
};

// Called once per reconnect attempt for a fresh authenticated connection.
using Connector = std::function<rt::Task<std::expected<std::shared_ptr<SshConnection>, SshError>>()>;

// The handle of one supervised tunnel.
class Supervised {
 public:
  struct Shared {
    std::atomic<bool> stop{false};
    mutable std::mutex m;
    TunnelStatus status;
    std::shared_ptr<rt::Signal> ended;
    std::atomic<bool> joined{false};
  };
  explicit Supervised(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  TunnelStatus status() const;
  // Sets the stop flag and waits for the task to end; only the first caller waits.
  rt::Task<void> stop();
  bool stop_requested() const { return s_->stop.load(); }

 private:
  std::shared_ptr<Shared> s_;
};

namespace tunnel {

// Starts the supervising task over a connected `conn` and its opened `tunnel`. The status starts
// "running" with the tunnel's active port.
Supervised supervise(std::shared_ptr<SshConnection> conn, Tunnel tunnel, TunnelSpec spec, Connector connect);

// Waits `d` in slices of at most 100 ms; true as soon as `stop` is seen set, else its value at the end.
rt::Task<bool> sleep_or_stop(std::chrono::steady_clock::duration d, const std::atomic<bool>& stop);

// The pause before reconnect attempt `n` (1, 2, ...): base x 2^min(n-1, 8), at most `cap`.
std::chrono::steady_clock::duration retry_delay(const TunnelSpec& spec, std::uint32_t n);

}  // namespace tunnel
}  // namespace zd::ssh
