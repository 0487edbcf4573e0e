// An authenticated SSH connection through one or more hops.
//
// Each connection has one I/O thread (see actor.h) that owns every libssh handle of it: the hop
// sessions, the channels, the jump bridges. The methods here post work to that thread and await
// the answer on the async runtime. While connecting, that thread asks the caller's callbacks:
// each HostKeyCheck and OtpPrompter call runs as a task of the async runtime, and the I/O thread
// goes on serving the hops already connected until its answer arrives; the callbacks may take as
// long as they like (a user at a prompt).
//
// The object is shared by reference count; releasing the last reference ends every hop's session
// and joins the I/O thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/error.h"
#include "ssh/model.h"
#include "ssh/shell.h"

namespace zd::ssh {

class SftpClient;
class Tunnel;

namespace detail {
class Actor;
struct BannerSlot;
struct Forwards;
}  // namespace detail

class SshConnection {
 public:
  // Hop 1 over TCP, every further hop through the one before, each authenticated with its own
  // method. No time-out of its own; cancelling the await (e.g. `||` with a timer) abandons the
  // connect, ending with SshError::cancelled.
  static rt::Task<std::expected<std::shared_ptr<SshConnection>, SshError>> connect_chain_with(
      std::vector<ConnectParams> hops, OtpPrompter prompter, HostKeyCheck check);

  // A shell with a pseudo-terminal "xterm-256color" of this size on the last hop. Returns once it
  // is started; its output and end arrive on `events`, input and size changes go to `commands`.
  // With `command`, the terminal runs that command in place of the login shell; a server that
  // refuses it fails the open with COMMAND_REFUSED.
  rt::Task<std::expected<Shell, SshError>> open_shell(std::uint32_t cols, std::uint32_t rows,
                                                      std::optional<std::string> command = std::nullopt);
  // Runs one command without a terminal, under `timeout` for the whole exchange.
  rt::Task<std::expected<ExecOutput, SshError>> exec(std::string command,
                                                     std::chrono::steady_clock::duration timeout);
  // Opens the "sftp" subsystem on the last hop and starts an SFTP session; gives up after 15 seconds.
  rt::Task<std::expected<std::shared_ptr<SftpClient>, SshError>> open_sftp();
  // Ends the target session politely; never fails. Jump hops end with the last reference.
  rt::Task<void> disconnect();

  // Port forwards (tunnel.h). Local and dynamic: a listener on (bind host, bind port) here;
  // remote: the target server listens there and its connections are carried to the destination.
  rt::Task<std::expected<Tunnel, SshError>> forward_local(std::string bind_host, std::uint16_t bind_port,
                                                          std::string dest_host, std::uint16_t dest_port);
  rt::Task<std::expected<Tunnel, SshError>> forward_dynamic(std::string bind_host, std::uint16_t bind_port);
  rt::Task<std::expected<Tunnel, SshError>> forward_remote(std::string bind_host, std::uint16_t bind_port,
                                                           std::string dest_host, std::uint16_t dest_port);

  // Opens a "direct-tcpip" channel from the last hop to host:port and closes it at once: whether
  // the server can reach that address. No time-out of its own.
  rt::Task<std::expected<void, SshError>> check_direct(std::string host, std::uint16_t port);

  // The last hop's identification line, sanitised.
  std::string server_banner() const;
  std::size_t jump_count() const { return hops_ - 1; }
  // The target session has ended (server, network, keep-alive or disconnect).
  bool target_ended() const { return ended_->load(); }

  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  struct Parts {
    std::shared_ptr<detail::BannerSlot> banner;
    std::shared_ptr<detail::Forwards> forwards;
    std::shared_ptr<std::atomic<bool>> ended;
    std::size_t hops = 0;
  };
  SshConnection(std::shared_ptr<detail::Actor> actor, Parts parts);

 private:
  std::shared_ptr<detail::Actor> actor_;
  std::shared_ptr<detail::BannerSlot> banner_;
  std::shared_ptr<detail::Forwards> forwards_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::size_t hops_;
};

}  // namespace zd::ssh
