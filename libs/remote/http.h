// The meeting point's HTTP layer over libcurl: one easy handle per request, all requests of one
// agent sharing a connection cache (and DNS and TLS session caches), so consecutive calls reuse an
// open connection. Statuses of every kind come back to the caller; redirects are not followed.
#pragma once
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

namespace zd::remote::http {

// Where a meeting-point address may point: https:// anywhere, plain http:// only to this computer
// (exactly 127.0.0.1, localhost or [::1], with an optional port). Signed requests over plain HTTP
// to anything else would cross the network readable by all.
bool allowed_base(std::string_view base);

// The proxy settings the environment asks for: the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
// https_proxy, HTTP_PROXY, http_proxy that holds a usable proxy address, and the first of NO_PROXY,
// no_proxy that is set.
struct ProxySettings {
  std::string proxy;    // empty: direct
  std::string noproxy;  // hosts reached directly
};
using EnvLookup = std::function<const char*(const char*)>;
ProxySettings proxy_from_env(const EnvLookup& getenv_fn);
ProxySettings proxy_from_env();

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

struct Failure {
  bool invalid = false;  // the request could not be built (bad address or header), else transport
  std::string message;
};

class Agent {
 public:
  explicit Agent(ProxySettings proxy, std::chrono::milliseconds limit = std::chrono::seconds(40));
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // GET or POST; headers as (name, value) in the order they are to be sent; a body only with POST.
  std::expected<Reply, Failure> request(std::string_view method, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view body) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
  ProxySettings proxy_;
  std::chrono::milliseconds limit_;
};

}  // namespace zd::remote::http
