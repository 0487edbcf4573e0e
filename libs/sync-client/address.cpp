#include "sync-client/address.h"

#include "base/unicode.h"

namespace zd::sync_client {

namespace {
constexpr std::string_view PLAIN = "http://";
constexpr std::string_view SECURE = "https://";

bool has_white_space(std::string_view s) {
  for (char32_t c : unicode::decode(s))
    if (unicode::is_white_space(c)) return true;
  return false;
}
}  // namespace

SResult<std::string> validate_base(std::string_view address) {
  std::string_view base = unicode::trim(address);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  bool plain = base.starts_with(PLAIN);
  if (!plain && !base.starts_with(SECURE))
    return fail(SyncError::message("the server address must start with https://"));
  std::string_view rest = base.substr(plain ? PLAIN.size() : SECURE.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos || has_white_space(authority))
    return fail(SyncError::message("the server address is not valid"));

  if (plain) {
    std::string_view host;
    if (authority.front() == '[')
      host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                                 : authority.find(']') - 1);
    else
      host = authority.substr(0, authority.find(':'));
    if (host != "localhost" && host != "127.0.0.1" && host != "::1")
      return fail(SyncError::message("plain http:// is only allowed for localhost; use https://"));
  }
  return std::string(base);
}

}  // namespace zd::sync_client
