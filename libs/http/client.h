// The one HTTP client of the program (sync server, meeting point, updater), on libcurl. Blocking:
// callers run it on the runtime's blocking pool. Every agent has one time limit for a whole
// exchange, a bounded reply body, no redirects unless asked for, the proxy the environment names
// (chosen here, not by libcurl's own rules), and the system's CA bundle. Any status comes back as
// it is; only the transport fails.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace zd::http {

constexpr std::size_t MAX_REPLY_BYTES = 10 * 1024 * 1024;
constexpr std::string_view CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct ProxyChoice {
  std::optional<std::string> proxy;     // none: direct
  std::optional<std::string> no_proxy;  // hosts that bypass the proxy; only with a proxy
  bool operator==(const ProxyChoice&) const = default;
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that holds a
// usable proxy address (empty, blank or unparsable values are passed over), with the first of
// NO_PROXY, no_proxy that is set and not empty as the hosts that bypass it.
using EnvLookup = std::function<const char*(const char*)>;
ProxyChoice proxy_from_env(const EnvLookup& getenv_fn);
ProxyChoice proxy_from_env();

// A method or header name: an HTTP token.
bool is_token(std::string_view s);
// A header value that cannot end its line early or add a header of its own: no CR, LF or NUL.
bool is_header_value(std::string_view v);
// Why libcurl cannot parse `url`, or nothing when it can.
std::optional<std::string> url_problem(const std::string& url);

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

struct Failure {
  enum class Kind {
    Invalid,    // the request cannot be sent as given (method, header, address)
    Transport,  // connecting, the time limit, TLS, a broken transfer: libcurl's text
    TooLarge,   // the reply body is over the agent's limit
    NoSuchHost, // the host name of the address is not known to the resolver
  };
  Kind kind = Kind::Transport;
  std::string message;
};

// Called with each received piece's length and the announced total (none when not announced).
using PieceFn = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
// Takes the body of a 2xx reply piece by piece as it arrives; false ends the transfer.
using BodyFn = std::function<bool(std::string_view piece)>;

struct Options {
  std::chrono::milliseconds limit = std::chrono::seconds(30);
  std::size_t max_reply_bytes = MAX_REPLY_BYTES;
  // Redirects followed at most; never from https:// to plain http://. 0: a 3xx comes back as it is.
  long max_redirects = 0;
  // None: read from the environment when the agent is made.
  std::optional<ProxyChoice> proxy;
  // Once set, a request under way ends within about a second and none starts.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Requests of one agent share a connection cache (and DNS and TLS session caches), so consecutive
// requests reuse an open connection; an agent may be used from several threads at once.
class Agent {
 public:
  explicit Agent(Options options = {});
  ~Agent();
  Agent(Agent&&) noexcept;
  Agent& operator=(Agent&&) noexcept;

  // A body is sent with every method but a GET without one.
  std::expected<Reply, Failure> send(const Request& request, const PieceFn& on_piece = {}) const;
  // The same, but the body of a 2xx reply goes to `body` instead of being kept, so no size limit
  // applies to it (the time limit does); the reply comes back without it. Any other status keeps
  // its body as `send` does. A transfer `body` ended fails as Transport.
  std::expected<Reply, Failure> stream(const Request& request, const BodyFn& body) const;
  // Sets the agent's cancel flag (see Options); call it before the agent is used.
  void cancel_on(std::shared_ptr<const std::atomic<bool>> flag) { options_.cancel = std::move(flag); }

 private:
  struct Shared;
  std::expected<Reply, Failure> perform(const Request& request, const PieceFn& on_piece,
                                        const BodyFn* body) const;
  std::unique_ptr<Shared> shared_;
  Options options_;
};

}  // namespace zd::http
