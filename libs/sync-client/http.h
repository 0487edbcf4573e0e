// The sync flows' side of the HTTP client: signed requests, and one agent per client or per single
// request with the sync server's limits (30 s for a whole exchange, replies of at most 10 MiB).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "http/client.h"
#include "sync-client/error.h"
#include "sync-proto/device_keys.h"

namespace zd::sync_client {

constexpr std::chrono::seconds REQUEST_LIMIT{30};
constexpr std::size_t MAX_REPLY_BYTES = http::MAX_REPLY_BYTES;

using Request = http::Request;
// Set once to end a flow: see Agent::cancel_on.
using Cancel = std::shared_ptr<const std::atomic<bool>>;
using Reply = http::Reply;

struct Signing {
  const sync_proto::DeviceKeys* keys = nullptr;  // unsigned when null
  std::optional<std::string> device_id;
  std::int64_t timestamp = 0;
  std::string nonce;
};

// The part of the URL a signature covers: from the first "/" after "://", query included.
std::string signed_path(std::string_view url);

// Refuses a method that is no HTTP token, a URL libcurl cannot parse and header values with CR,
// LF or NUL (ids in headers come from the server).
SResult<Request> build_request(std::string_view method, std::string url, Bytes body, const Signing& signing);

class Agent {
 public:
  explicit Agent(std::chrono::milliseconds limit = REQUEST_LIMIT)
      : http_(http::Options{.limit = limit, .max_reply_bytes = MAX_REPLY_BYTES}) {}

  // Any status comes back as it is; transport failures, the time limit and an oversized body are
  // Network errors with libcurl's text.
  SResult<Reply> send(const Request& request) const;
  // Once `flag` is set, a request under way ends within about a second and none starts.
  void cancel_on(Cancel flag) { http_.cancel_on(std::move(flag)); }

 private:
  http::Agent http_;
};

inline Agent new_agent(const Cancel& cancel = {}) {
  Agent a;
  if (cancel) a.cancel_on(cancel);
  return a;
}
inline SResult<Reply> send_request(Agent& agent, const Request& request) { return agent.send(request); }

// Seconds since 1970; 0 before it.
std::int64_t now();

}  // namespace zd::sync_client
