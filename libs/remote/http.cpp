#include "remote/http.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace zd::remote::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A host part of a loopback address: exactly the three spellings, with an optional numeric port.
bool loopback_authority(std::string_view auth) {
  std::string_view host = auth;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(":") || !all_digits(rest.substr(1)) || rest.size() > 6) return false;
      if (std::stoul(std::string(rest.substr(1))) > 65535) return false;
    }
    return host == "[::1]";
  }
  auto colon = auth.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) return false;
    host = auth.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost";
}

bool usable_proxy(std::string_view value) {
  if (value.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  std::string text(value);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  CurlStr scheme, host;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p) return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p) return false;
  std::string_view s(scheme.p);
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
}

}  // namespace

bool allowed_base(std::string_view base) {
  if (base.starts_with("https://")) return true;
  if (!base.starts_with("http://")) return false;
  std::string_view rest = base.substr(7);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // User information would make the part before "@" look like the host.
  if (auth.find('@') != std::string_view::npos) return false;
  return loopback_authority(auth);
}

ProxySettings proxy_from_env(const EnvLookup& getenv_fn) {
  ProxySettings out;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = getenv_fn(name);
    if (v && usable_proxy(v)) {
      out.proxy = v;
      break;
    }
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = getenv_fn(name)) {
      out.noproxy = v;
      break;
    }
  }
  return out;
}

ProxySettings proxy_from_env() {
  return proxy_from_env([](const char* n) { return static_cast<const char*>(std::getenv(n)); });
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

Agent::Agent(ProxySettings proxy, std::chrono::milliseconds limit)
    : proxy_(std::move(proxy)), limit_(limit) {
  global_init();
  shared_ = std::make_unique<Shared>();
}

Agent::~Agent() = default;

std::expected<Reply, Failure> Agent::request(std::string_view method, const std::string& url,
                                             const std::vector<std::pair<std::string, std::string>>& headers,
                                             std::string_view body) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy || !shared_->share) return std::unexpected(Failure{false, "could not start an HTTP request"});
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string reply_body;

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(Failure{true, "invalid header " + name});
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return std::unexpected(Failure{false, "out of memory"});
    (void)list.release();
    list.reset(next);
  }
  // curl would otherwise wait for a "100 Continue" before sending larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    (void)list.release();
    list.reset(next);
  }

  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Set even when empty, so that curl does not read the environment by rules of its own.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, proxy_.noproxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply_body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    return std::unexpected(Failure{true, "unsupported method " + std::string(method)});
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    bool invalid = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
    return std::unexpected(Failure{invalid, msg});
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return Reply{static_cast<std::uint16_t>(status), std::move(reply_body)};
}

}  // namespace zd::remote::http
