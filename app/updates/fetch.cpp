#include "app/updates/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zd::updates {
namespace {

// libcurl (and OpenSSL under it) is set up on the main thread at start, whose state lives until
// exit; set up from a worker, OpenSSL's per-thread state of that worker is lost with it.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
[[maybe_unused]] const bool curl_ready = (ensure_curl(), true);

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  Response* out;
  std::size_t max_bytes;
  const PieceFn* on_piece;
  CURL* curl;
  bool too_big = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->out->body.size() + len > s->max_bytes) {
    s->too_big = true;
    return 0;  // ends the transfer
  }
  s->out->body.insert(s->out->body.end(), data, data + len);
  if (*s->on_piece && len > 0) {
    curl_off_t total = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*s->on_piece)(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return len;
}

}  // namespace

std::expected<Response, UpdateError> http_get(const std::string& url, std::chrono::seconds timeout,
                                              std::size_t max_bytes, const PieceFn& on_piece) {
  ensure_curl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(UpdateError::network("the HTTP library did not start"));
  Response out;
  Sink sink{&out, max_bytes, &on_piece, curl.get()};
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Release hosts send downloads on to their storage; a redirect never leaves HTTPS for plain HTTP.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zavikterm-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c);
  if (sink.too_big) return std::unexpected(UpdateError::other("the server sent more than expected"));
  if (rc != CURLE_OK)
    return std::unexpected(UpdateError::network(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc))));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

}  // namespace zd::updates
