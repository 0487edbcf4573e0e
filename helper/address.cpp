#include "helper/address.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace zd::helper {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* s) const { curl_free(s); }
};
using Text = std::unique_ptr<char, TextFree>;

// One part of the parsed address; none when it is absent.
Text part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK) return nullptr;
  return Text(out);
}

}  // namespace

bool meeting_point_allowed(std::string_view server) {
  for (char c : server) {
    // White space, control characters and backslashes are read differently by different parsers.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return false;
  std::string text(server);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
      part(url.get(), CURLUPART_OPTIONS) || part(url.get(), CURLUPART_QUERY) || part(url.get(), CURLUPART_FRAGMENT))
    return false;
  // The text must spell the scheme itself: curl guesses one for "example.com".
  std::string s = scheme.get();
  if (s == "https") return server.starts_with("https://");
  if (s == "http") return server.starts_with("http://127.0.0.1") && std::string_view(host.get()) == "127.0.0.1";
  return false;
}

}  // namespace zd::helper
