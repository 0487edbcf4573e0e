#include "remote/address.h"

#include <string>

#include "base/numbers.h"

namespace zd::remote {
namespace {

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

}  // namespace zd::remote
