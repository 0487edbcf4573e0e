#include "app/core/host_name.h"

#include <algorithm>

#include "base/unicode.h"

namespace zd::nettools {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_host(std::string_view text) {
  std::string_view h = unicode::trim(text);
  if (h.empty() || h.size() > HOST_MAX_BYTES || h.front() == '-') return false;
  return std::all_of(h.begin(), h.end(),
                     [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

}  // namespace zd::nettools
