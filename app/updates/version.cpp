#include "app/updates/version.h"

#include <charconv>

#include "base/numbers.h"

namespace zd::updates {
namespace {

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rules) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (!ident_chars(part)) return std::nullopt;
    if (numeric_rules && all_digits(part) && !number(part)) return std::nullopt;  // leading zero
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

int cmp_num(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// One identifier: numbers numerically (then by length, for build metadata's leading zeros), numbers
// before words, words by bytes.
int cmp_ident(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    std::string_view ta = a, tb = b;
    while (ta.size() > 1 && ta[0] == '0') ta.remove_prefix(1);
    while (tb.size() > 1 && tb[0] == '0') tb.remove_prefix(1);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = ta.compare(tb)) return c < 0 ? -1 : 1;
    return cmp_num(a.size(), b.size());
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int cmp_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = cmp_ident(a[i], b[i])) return c;
  return cmp_num(a.size(), b.size());
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto b = identifiers(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto p = identifiers(text.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (int c = cmp_num(a.major, b.major)) return c;
  if (int c = cmp_num(a.minor, b.minor)) return c;
  if (int c = cmp_num(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = cmp_list(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return cmp_list(a.build, b.build);
}

bool is_newer(std::string_view offered, std::string_view running) {
  auto o = parse_version(offered), r = parse_version(running);
  return o && r && compare(*o, *r) > 0;
}

}  // namespace zd::updates
