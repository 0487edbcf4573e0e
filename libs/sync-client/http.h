// The blocking HTTP client of the sync flows, on libcurl: one agent per client or per single
// request, one time limit for a whole exchange, no redirects, a bounded reply body, the proxy that
// the environment names (chosen here, not by libcurl), and the system's CA bundle.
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
#include "sync-client/error.h"
#include "sync-proto/device_keys.h"

namespace zd::sync_client {

constexpr std::chrono::seconds REQUEST_LIMIT{30};
constexpr std::size_t MAX_REPLY_BYTES = 10 * 1024 * 1024;
constexpr std::string_view CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct ProxyChoice {
  std::optional<std::string> proxy;
  std::optional<std::string> no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set
// (an empty value counts as unset), with NO_PROXY, else no_proxy, as the hosts that bypass it.
ProxyChoice proxy_from_env(const std::function<const char*(const char*)>& getenv);

struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  Bytes body;
};

struct Reply {
  std::uint16_t status = 0;
  Bytes body;
};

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
  explicit Agent(std::chrono::milliseconds limit = REQUEST_LIMIT);
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // Any status comes back as it is; transport failures, the time limit and an oversized body are
  // Network errors with libcurl's text.
  SResult<Reply> send(const Request& request);
  // Once `flag` is set, a request under way ends within about a second and none starts.
  void cancel_on(std::shared_ptr<const std::atomic<bool>> flag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline Agent new_agent() { return Agent(); }
inline SResult<Reply> send_request(Agent& agent, const Request& request) { return agent.send(request); }

// Seconds since 1970; 0 before it.
std::int64_t now();

}  // namespace zd::sync_client
