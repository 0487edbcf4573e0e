#include "ftp/listing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/numbers.h"
#include "base/unicode.h"

namespace zd::ftp {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

template <class T>
std::optional<T> number(std::string_view s, int base = 10) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date (any year the parsers can produce).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> utc_seconds(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Splits off the next run of non-blank characters; `rest` moves past it.
std::string_view token(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && is_space(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !is_space(rest[e])) ++e;
  std::string_view t = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return t;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::optional<unsigned> month_of(std::string_view t) {
  static constexpr std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
  for (unsigned i = 0; i < names.size(); ++i)
    if (iequal(t, names[i])) return i + 1;
  return std::nullopt;
}

// "rwxr-x---" with s, S, t and T in the execute places: set-uid, set-gid and sticky, with the
// execute bit (lower case) or without it (upper case).
std::optional<std::uint32_t> unix_perms(std::string_view p) {
  if (p.size() < 9) return std::nullopt;
  std::uint32_t mode = 0;
  for (int i = 0; i < 9; ++i) {
    char c = p[static_cast<std::size_t>(i)];
    int place = i % 3;
    std::uint32_t bit = 1u << (8 - i);
    // The special bit of this triple: 04000 for the owner, 02000 for the group, 01000 for others.
    std::uint32_t special = 01000u << (2 - i / 3);
    bool special_char = (i / 3 < 2 && (c == 's' || c == 'S')) || (i / 3 == 2 && (c == 't' || c == 'T'));
    if (place == 0 && c == 'r') mode |= bit;
    else if (place == 1 && c == 'w') mode |= bit;
    else if (place == 2 && c == 'x') mode |= bit;
    else if (place == 2 && special_char) mode |= special | (c == 's' || c == 't' ? bit : 0);
    else if (c == '-') continue;
    else return std::nullopt;
  }
  return mode;
}

}  // namespace

std::optional<Parsed> parse_mlsd(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  std::string_view facts = line.substr(0, sp);
  std::string_view name = line.substr(sp + 1);
  if (name.empty()) return std::nullopt;
  Parsed p;
  p.name = std::string(name);
  bool typed = false;
  while (!facts.empty()) {
    std::size_t semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    std::size_t eq = fact.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string_view key = fact.substr(0, eq), val = fact.substr(eq + 1);
    if (iequal(key, "type")) {
      typed = true;
      if (iequal(val, "file")) p.kind = Parsed::Kind::File;
      else if (iequal(val, "dir")) p.kind = Parsed::Kind::Dir;
      // The listed folder itself and its parent, sometimes under their full path.
      else if (iequal(val, "cdir") || iequal(val, "pdir")) return std::nullopt;
      else if (val.size() >= 13 && iequal(val.substr(0, 13), "OS.unix=slink")) p.kind = Parsed::Kind::Link;
      else if (iequal(val, "OS.unix=symlink")) p.kind = Parsed::Kind::Link;
      else p.kind = Parsed::Kind::Other;
    } else if (iequal(key, "size")) {
      auto v = number<std::uint64_t>(val);
      if (!v) return std::nullopt;
      p.size = *v;
    } else if (iequal(key, "modify")) {
      std::string_view t = val.substr(0, val.find('.'));
      if (t.size() != 14 || !all_digits(t)) return std::nullopt;
      auto n = [&](std::size_t at, std::size_t len) { return *number<unsigned>(t.substr(at, len)); };
      p.mtime = utc_seconds(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2));
      if (!p.mtime) return std::nullopt;
    } else if (iequal(key, "unix.mode")) {
      auto v = number<std::uint32_t>(val, 8);
      if (!v) return std::nullopt;
      p.mode = *v & 07777;
    } else if (iequal(key, "unix.uid") || iequal(key, "unix.owner")) {
      if (auto v = number<std::uint32_t>(val)) p.uid = v;
    } else if (iequal(key, "unix.gid") || iequal(key, "unix.group")) {
      if (auto v = number<std::uint32_t>(val)) p.gid = v;
    }
  }
  if (!typed) p.kind = Parsed::Kind::File;
  return p;
}

std::optional<Parsed> parse_unix(std::string_view line, std::time_t now) {
  std::string_view rest = line;
  std::string_view perms = token(rest);
  if (perms.size() < 10) return std::nullopt;
  Parsed p;
  switch (perms[0]) {
    case 'd': p.kind = Parsed::Kind::Dir; break;
    case 'l': p.kind = Parsed::Kind::Link; break;
    case '-': p.kind = Parsed::Kind::File; break;
    case 'b': case 'c': case 'p': case 's': case 'D': p.kind = Parsed::Kind::Other; break;
    default: return std::nullopt;
  }
  p.mode = unix_perms(perms.substr(1, 9));
  if (!p.mode) return std::nullopt;
  // An ACL or security-context marker may follow the permissions.
  if (perms.size() > 11 || (perms.size() == 11 && perms[10] != '+' && perms[10] != '@' && perms[10] != '.'))
    return std::nullopt;

  // Then: [links] owner [group] size month day time-or-year name. The date decides where the size is.
  std::vector<std::string_view> toks;
  std::vector<std::string_view> after;  // what follows each token
  for (int i = 0; i < 9; ++i) {
    std::string_view t = token(rest);
    if (t.empty()) break;
    toks.push_back(t);
    after.push_back(rest);
  }
  for (std::size_t m = 2; m + 2 < toks.size(); ++m) {
    auto month = month_of(toks[m]);
    auto day = number<unsigned>(toks[m + 1]);
    if (!month || !day || *day < 1 || *day > 31 || !all_digits(toks[m - 1])) continue;
    std::string_view when = toks[m + 2];
    std::int64_t year = 0;
    unsigned hh = 0, mm = 0;
    bool has_time = when.size() == 5 && when[2] == ':';
    if (has_time) {
      auto h = number<unsigned>(when.substr(0, 2));
      auto mi = number<unsigned>(when.substr(3, 2));
      if (!h || !mi) continue;
      hh = *h;
      mm = *mi;
    } else if (when.size() == 4 && all_digits(when)) {
      year = *number<unsigned>(when);
    } else {
      continue;
    }
    auto size = number<std::uint64_t>(toks[m - 1]);
    if (!size) return std::nullopt;
    // One blank separates the date from the name; any further ones belong to the name.
    std::string_view name = after[m + 2];
    if (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    if (has_time) {
      // The listing leaves the year out for the last half year: this year, unless that is ahead.
      std::tm t{};
      gmtime_r(&now, &t);
      year = t.tm_year + 1900;
      auto at = utc_seconds(year, *month, *day, hh, mm, 0);
      if (at && *at > static_cast<std::int64_t>(now) + 86400) --year;
    }
    p.mtime = utc_seconds(year, *month, *day, hh, mm, 0);
    if (!p.mtime) return std::nullopt;
    p.size = *size;
    // Owner and group sit between the link count and the size.
    std::size_t first = all_digits(toks[0]) && m - 1 >= 2 ? 1 : 0;
    if (first < m - 1) {
      if (auto v = number<std::uint32_t>(toks[first])) p.uid = v;
      if (first + 1 < m - 1)
        if (auto v = number<std::uint32_t>(toks[first + 1])) p.gid = v;
    }
    if (p.kind == Parsed::Kind::Link) {
      std::size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (name.empty()) return std::nullopt;
    p.name = std::string(name);
    return p;
  }
  return std::nullopt;
}

std::optional<Parsed> parse_dos(std::string_view line) {
  std::string_view rest = line;
  std::string_view date = token(rest);
  std::string_view time = token(rest);
  std::string_view what = token(rest);
  std::string_view name = skip_blanks(rest);
  if (name.empty()) return std::nullopt;
  // MM-DD-YY or MM-DD-YYYY (or with "/").
  if (date.size() != 8 && date.size() != 10) return std::nullopt;
  char sep = date[2];
  if ((sep != '-' && sep != '/') || date[5] != sep) return std::nullopt;
  auto mo = number<unsigned>(date.substr(0, 2));
  auto d = number<unsigned>(date.substr(3, 2));
  auto y = number<unsigned>(date.substr(6));
  if (!mo || !d || !y) return std::nullopt;
  std::int64_t year = *y;
  if (date.size() == 8) year += year < 70 ? 2000 : 1900;
  // HH:MM with AM or PM, or a 24-hour HH:MM.
  if (time.size() < 5 || time[2] != ':') return std::nullopt;
  auto h = number<unsigned>(time.substr(0, 2));
  auto mi = number<unsigned>(time.substr(3, 2));
  if (!h || !mi) return std::nullopt;
  unsigned hour = *h;
  std::string_view ampm = time.substr(5);
  if (iequal(ampm, "PM") || iequal(ampm, "AM")) {
    if (hour < 1 || hour > 12) return std::nullopt;
    hour %= 12;
    if (iequal(ampm, "PM")) hour += 12;
  } else if (!ampm.empty()) {
    return std::nullopt;
  }
  Parsed p;
  p.mtime = utc_seconds(year, *mo, *d, hour, *mi, 0);
  if (!p.mtime) return std::nullopt;
  if (iequal(what, "<DIR>")) {
    p.kind = Parsed::Kind::Dir;
  } else {
    auto size = number<std::uint64_t>(what);
    if (!size) return std::nullopt;
    p.kind = Parsed::Kind::File;
    p.size = *size;
  }
  p.name = std::string(name);
  return p;
}

std::string perm_string(std::uint32_t mode, bool is_dir, bool is_link) {
  std::string s(10, '-');
  s[0] = is_link ? 'l' : is_dir ? 'd' : '-';
  static constexpr char rwx[] = "rwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) s[static_cast<std::size_t>(i + 1)] = rwx[i % 3];
  return s;
}

Entry to_entry(const Parsed& p, bool from_mlsd) {
  Entry e;
  e.name = p.name;
  switch (p.kind) {
    case Parsed::Kind::Dir: e.kind = "dir"; break;
    case Parsed::Kind::File: e.kind = "file"; break;
    case Parsed::Kind::Link: e.kind = "symlink"; break;
    case Parsed::Kind::Other: e.kind = "other"; break;
  }
  e.size = p.size;
  if (p.mtime && *p.mtime >= 0 && *p.mtime <= std::numeric_limits<std::uint32_t>::max())
    e.mtime = static_cast<std::uint32_t>(*p.mtime);
  e.mode = p.mode.value_or(0) & 07777;
  e.is_link = p.kind == Parsed::Kind::Link;
  if (!(from_mlsd && e.mode == 0)) e.perms = perm_string(e.mode, p.kind == Parsed::Kind::Dir, e.is_link);
  if (p.uid) e.user = std::to_string(*p.uid);
  if (p.gid) e.group = std::to_string(*p.gid);
  return e;
}

void list_order(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode::to_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool da = entries[a].kind == "dir", db = entries[b].kind == "dir";
    if (da != db) return da;
    return keys[a].first < keys[b].first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

std::vector<Entry> parse_listing(std::string_view body, bool mlsd, std::time_t now, bool* lists_itself) {
  std::vector<Entry> out;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view{} : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::optional<Parsed> p = mlsd ? parse_mlsd(line) : parse_unix(line, now);
    if (!p && !mlsd) p = parse_dos(line);
    if (p && p->name == "." && p->kind == Parsed::Kind::Dir && lists_itself) *lists_itself = true;
    if (!p || p->name == "." || p->name == "..") continue;
    out.push_back(to_entry(*p, mlsd));
  }
  list_order(out);
  return out;
}

}  // namespace zd::ftp
