#include "sync-client/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/base64.h"
#include "sync-proto/canonical_request.h"

namespace zd::sync_client {

namespace {

// libcurl (and OpenSSL under it) is set up before main, on the main thread and before any other
// thread exists, as libcurl asks; OpenSSL's own exit handler then frees what it set up.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
const CurlInit curl_init;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool bad_header_value(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

struct Sink {
  Bytes body;
  bool too_long = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->body.size() + len > MAX_REPLY_BYTES) {
    sink->too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body.insert(sink->body.end(), data, data + len);
  return len;
}

}  // namespace

ProxyChoice proxy_from_env(const std::function<const char*(const char*)>& getenv) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  ProxyChoice out;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    if ((out.proxy = value(name))) break;
  if (out.proxy) {
    out.no_proxy = value("NO_PROXY");
    if (!out.no_proxy) out.no_proxy = value("no_proxy");
  }
  return out;
}

std::string signed_path(std::string_view url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t slash = url.find('/', from);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

SResult<Request> build_request(std::string_view method, std::string url, Bytes body, const Signing& signing) {
  global_init();
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char))
    return fail(SyncError::message("the HTTP method is not valid"));
  {
    UrlHandle u;
    if (!u.h) return fail(SyncError::message("out of memory"));
    if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
      return fail(SyncError::message(curl_url_strerror(rc)));
  }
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
    if (bad_header_value(value))
      return fail(SyncError::message("the header " + name + " holds a line break or NUL"));
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

struct Agent::Impl {
  CURL* curl = nullptr;
  std::chrono::milliseconds limit;
  ProxyChoice proxy;
  std::shared_ptr<const std::atomic<bool>> cancel;
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Agent::Agent(std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->curl = curl_easy_init();
  impl_->limit = limit;
  impl_->proxy = proxy_from_env([](const char* n) { return std::getenv(n); });
}
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

void Agent::cancel_on(std::shared_ptr<const std::atomic<bool>> flag) { impl_->cancel = std::move(flag); }

namespace {
// libcurl calls this about once a second even while nothing arrives; non-zero ends the transfer.
int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}
}  // namespace

SResult<Reply> Agent::send(const Request& request) {
  CURL* c = impl_->curl;
  if (!c) return fail(SyncError::network("the HTTP client could not start"));
  if (impl_->cancel && impl_->cancel->load()) return fail(SyncError::network("cancelled"));
  // Reset keeps the connection cache, so idle connections are reused between requests.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  Slist headers;
  for (const auto& [name, value] : request.headers)
    if (!headers.add(name + ": " + value)) return fail(SyncError::network("out of memory"));

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->limit.count()));
  curl_easy_setopt(c, CURLOPT_CAINFO, std::string(CA_BUNDLE).c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy also stops libcurl from reading the environment by its own rules.
  curl_easy_setopt(c, CURLOPT_PROXY, impl_->proxy.proxy ? impl_->proxy.proxy->c_str() : "");
  if (impl_->proxy.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, impl_->proxy.no_proxy->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (impl_->cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(impl_->cancel.get()));
  }
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.too_long) return fail(SyncError::network("the reply is larger than 10 MiB"));
  if (rc != CURLE_OK) return fail(SyncError::network(*errbuf ? std::string(errbuf) : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Reply{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

std::int64_t now() {
  auto t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return t < 0 ? 0 : static_cast<std::int64_t>(t);
}

}  // namespace zd::sync_client
