// Port forwarding over an SshConnection: local forwards (a listener here, each connection carried
// to a fixed destination), dynamic forwards (a listener here speaking SOCKS5) and remote forwards
// (the server listens and hands each connection back to be connected from here).
//
// Listeners and the SOCKS exchange run on the async runtime; every libssh call and the byte copy
// between a socket and its channel run on the connection's I/O thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ssh/error.h"
#include "rt/runtime.h"

namespace zd::ssh {

class SshConnection;

namespace detail {
struct TunnelState;
}

// What one forward is: its kind, where it listens and where it leads, and the supervisor's timings.
struct TunnelSpec {
  static constexpr std::uint8_t LOCAL = 0;
  static constexpr std::uint8_t DYNAMIC = 1;
  static constexpr std::uint8_t REMOTE = 2;

  std::string bind_host;
  std::string dest_host;  // dynamic forwards ignore it
  std::uint16_t bind_port = 0;  // 0: the system (or, for remote, the server) chooses
  std::uint16_t dest_port = 0;
  std::chrono::steady_clock::duration watch_interval = std::chrono::seconds{2};
  std::chrono::steady_clock::duration retry_base = std::chrono::seconds{1};
  std::chrono::steady_clock::duration retry_cap = std::chrono::seconds{30};
  std::uint8_t kind = LOCAL;

  // The one way the application builds a spec; the timings keep their fixed values.
  static TunnelSpec make(std::uint8_t kind, std::string bind_host, std::uint16_t bind_port, std::string dest_host,
                         std::uint16_t dest_port);
};

// One running forward. Dropping it ends its listener and every pipe it started, but leaves a remote
// forward registered on the server: that needs close().
class Tunnel {
 public:
  Tunnel() = default;  // none: closes nothing
  explicit Tunnel(std::shared_ptr<detail::TunnelState> s);
  Tunnel(Tunnel&&) noexcept = default;
  Tunnel& operator=(Tunnel&&) noexcept;
  ~Tunnel();

  std::uint8_t kind() const;
  // The port the listener got (local, dynamic) or the server listens on (remote).
  std::uint16_t active_port() const;

  // Ends the listener and its pipes; a remote forward is also unregistered and cancelled on the
  // server (failures ignored). Never fails.
  rt::Task<void> close() &&;

 private:
  void drop();
  std::shared_ptr<detail::TunnelState> s_;
};

namespace tunnel {
// Starts the forward `spec` describes on `conn`.
rt::Task<std::expected<Tunnel, SshError>> open_tunnel(std::shared_ptr<SshConnection> conn, const TunnelSpec& spec);
}  // namespace tunnel

}  // namespace zd::ssh
