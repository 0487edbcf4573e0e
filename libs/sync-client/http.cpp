#include "sync-client/http.h"

#include "base/base64.h"
#include "sync-proto/canonical_request.h"

namespace zd::sync_client {

std::string signed_path(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

SResult<Request> build_request(std::string_view method, std::string url, Bytes body, const Signing& signing) {
  if (!http::is_token(method)) return fail(SyncError::message("the HTTP method is not valid"));
  if (auto problem = http::url_problem(url)) return fail(SyncError::message(*problem));
  Request r;
  r.method = std::string(method);
  r.headers.emplace_back("content-type", "application/json");
  if (signing.keys) {
    std::string text = sync_proto::canonical_request(method, signed_path(url), signing.timestamp, signing.nonce, body);
    sync_proto::Signature sig = signing.keys->sign(as_bytes(text));
    if (signing.device_id) r.headers.emplace_back("x-device", *signing.device_id);
    r.headers.emplace_back("x-ts", std::to_string(signing.timestamp));
    r.headers.emplace_back("x-nonce", signing.nonce);
    r.headers.emplace_back("x-sig", b64_encode(sig));
  }
  for (const auto& [name, value] : r.headers)
    if (!http::is_header_value(value))
      return fail(SyncError::message("the header " + name + " holds a line break or NUL"));
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

SResult<Reply> Agent::send(const Request& request) const {
  auto reply = http_.send(request);
  if (!reply) return fail(SyncError::network(reply.error().message));
  return std::move(*reply);
}

std::int64_t now() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace zd::sync_client
