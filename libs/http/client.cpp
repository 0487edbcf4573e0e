#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace zd::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl (and OpenSSL under it) is set up before main, on the main thread and before any other
// thread exists, as libcurl asks; set up from a worker, OpenSSL's per-thread state of that worker
// would be lost with it.
[[maybe_unused]] const bool curl_ready = (global_init(), true);

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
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
  CURL* curl;
  std::size_t max_bytes;
  const PieceFn* on_piece;
  const BodyFn* stream = nullptr;  // none: the body is kept
  Bytes body;
  bool too_long = false;
  bool streaming = false;  // decided at the first piece, once the status is known
  bool first = true;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->first) {
    sink->first = false;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    sink->streaming = sink->stream && status >= 200 && status <= 299;
  }
  if (sink->streaming) return (*sink->stream)(std::string_view(data, len)) ? len : 0;
  if (sink->body.size() + len > sink->max_bytes) {
    sink->too_long = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body.insert(sink->body.end(), data, data + len);
  if (*sink->on_piece && len > 0) {
    curl_off_t total = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*sink->on_piece)(
        len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return len;
}

// libcurl calls this about once a second even while nothing arrives; non-zero ends the transfer.
int on_progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t MIB = 1024 * 1024;
  if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool usable_proxy(std::string_view value) {
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  std::string text(value);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return false;
  CurlStr scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p) return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p) return false;
  std::string_view s(scheme.p);
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
}

}  // namespace

ProxyChoice proxy_from_env(const EnvLookup& getenv_fn) {
  ProxyChoice out;
  for (const char* name :
       {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = getenv_fn(name);
    if (v && usable_proxy(v)) {
      out.proxy = v;
      break;
    }
  }
  if (!out.proxy) return out;
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = getenv_fn(name);
    if (v && *v) {
      out.no_proxy = v;
      break;
    }
  }
  return out;
}

ProxyChoice proxy_from_env() {
  return proxy_from_env([](const char* n) { return static_cast<const char*>(std::getenv(n)); });
}

bool is_token(std::string_view s) {
  auto token_char = [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
}

bool is_header_value(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> url_problem(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return "out of memory";
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return std::string(curl_url_strerror(rc));
  return std::nullopt;
}

struct Agent::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  Shared() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

Agent::Agent(Options options) : shared_(std::make_unique<Shared>()), options_(std::move(options)) {
  if (!options_.proxy) options_.proxy = proxy_from_env();
}
Agent::~Agent() = default;
Agent::Agent(Agent&&) noexcept = default;
Agent& Agent::operator=(Agent&&) noexcept = default;

std::expected<Reply, Failure> Agent::send(const Request& request, const PieceFn& on_piece) const {
  return perform(request, on_piece, nullptr);
}

std::expected<Reply, Failure> Agent::stream(const Request& request, const BodyFn& body) const {
  return perform(request, {}, &body);
}

std::expected<Reply, Failure> Agent::perform(const Request& request, const PieceFn& on_piece,
                                             const BodyFn* body) const {
  auto invalid = [](std::string m) { return std::unexpected(Failure{Failure::Kind::Invalid, std::move(m)}); };
  auto transport = [](std::string m) {
    return std::unexpected(Failure{Failure::Kind::Transport, std::move(m)});
  };
  if (!is_token(request.method)) return invalid("the HTTP method is not valid");
  if (options_.cancel && options_.cancel->load()) return transport("cancelled");
  Slist headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return invalid("invalid header " + name);
    if (!headers.add(name + ": " + value)) return transport("out of memory");
  }
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  if (!headers.add("Expect:")) return transport("out of memory");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy || !shared_ || !shared_->share) return transport("the HTTP client could not start");
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink{c, options_.max_reply_bytes, &on_piece, body};
  const ProxyChoice& proxy = *options_.proxy;

  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.url.starts_with("https:") ? "https" : "http,https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.limit.count()));
  curl_easy_setopt(c, CURLOPT_CAINFO, std::string(CA_BUNDLE).c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Both set even when empty, so that libcurl does not read the environment by rules of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy ? proxy.no_proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options_.cancel) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options_.cancel.get()));
  }
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (sink.too_long)
    return std::unexpected(
        Failure{Failure::Kind::TooLarge, "the reply is larger than " + size_text(options_.max_reply_bytes)});
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return invalid(std::move(msg));
    if (rc == CURLE_COULDNT_RESOLVE_HOST) return std::unexpected(Failure{Failure::Kind::NoSuchHost, std::move(msg)});
    return transport(std::move(msg));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Reply{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

}  // namespace zd::http
