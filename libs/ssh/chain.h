// The hops of one connection as its I/O thread holds them, and the connect that builds them:
// hop 1 over TCP, each later hop over a socket pair bridged to a "direct-tcpip" channel of the
// hop before, each checked against the host-key callback and then authenticated.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/error.h"
#include "ssh/model.h"
#include "ssh/session.h"

namespace zd::ssh::detail {

// A hop's server identification, sanitised; the last hop's slot is the connection's banner.
struct BannerSlot {
  mutable std::mutex m;
  std::string text;
};

struct ForwardTarget {
  std::string host;
  std::uint16_t port = 0;
};

// Active remote forwards of a connection: server port to local target.
struct Forwards {
  std::mutex m;
  std::map<std::uint16_t, ForwardTarget> by_port;
  // Actor thread only: what answers the servers' forwarded channels, once a forward asked for it.
  std::shared_ptr<void> intake;
};

struct Hop {
  std::string host;
  std::uint16_t port = 0;
  std::chrono::nanoseconds keepalive{};
  std::shared_ptr<BannerSlot> banner = std::make_shared<BannerSlot>();
  std::unique_ptr<Session> session;
};

// Lives on the actor (Actor::chain); released last hop first.
struct Chain {
  std::vector<std::unique_ptr<Hop>> hops;
  std::shared_ptr<std::atomic<bool>> target_ended = std::make_shared<std::atomic<bool>>(false);
  ~Chain();
  Session& target() { return *hops.back()->session; }
};

// The keep-alive interval when a hop names none.
constexpr auto DEFAULT_KEEPALIVE = std::chrono::seconds{30};
// Unanswered keep-alive intervals tolerated; the session is dropped at the next silent one.
constexpr int KEEPALIVE_MAX_SILENT = 4;

// Builds actor.chain hop by hop. On failure the hops made so far stay in the chain, to be
// released with the actor.
rt::Task<std::expected<void, SshError>> connect_chain(Actor& actor, std::vector<ConnectParams> hops,
                                                      OtpPrompter prompter, HostKeyCheck check);

struct PipeOptions {
  // Set from any thread (then wake the actor): the pipe ends at once.
  std::shared_ptr<const std::atomic<bool>> stop;
  // Written to `fd` before anything the channel sends.
  Bytes first_out;
};

// Copies bytes both ways between `fd` and `channel` until both directions have ended, one side
// fails or the stop flag is set, then closes both.
rt::Task<void> pipe_fd_channel(Actor& actor, std::unique_ptr<Channel> channel, Fd fd, PipeOptions opts = {});

}  // namespace zd::ssh::detail
