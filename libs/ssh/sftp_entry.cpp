#include "ssh/sftp_entry.h"

#include <algorithm>
#include <sstream>

#include "base/fsutil.h"
#include "base/peer_words.h"
#include "base/unicode.h"

namespace zd::ssh {

OJson Entry::to_json() const {
  OJson j = OJson::object();
  j["name"] = name;
  j["kind"] = kind;
  j["size"] = size;
  j["mtime"] = mtime ? OJson(*mtime) : OJson(nullptr);
  j["mode"] = mode;
  j["perms"] = perms;
  j["user"] = user ? OJson(*user) : OJson(nullptr);
  j["group"] = group ? OJson(*group) : OJson(nullptr);
  j["is_link"] = is_link;
  return j;
}

namespace sftp {
namespace {

// Owner and group as an "ls -l" line names them: "-rw-r--r--  1 alice staff  1234 ...".
std::optional<std::pair<std::string, std::string>> owner_names(std::string_view longname) {
  std::istringstream in{std::string(longname)};
  std::string perms, links, user, group, size;
  if (!(in >> perms >> links >> user >> group >> size)) return std::nullopt;
  if (perms.size() < 10 || !std::ranges::all_of(links, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::pair{user, group};
}

}  // namespace

std::string perm_string(std::uint32_t mode, bool is_dir, bool is_link) {
  std::string s(10, '-');
  s[0] = is_link ? 'l' : is_dir ? 'd' : '-';
  const char rwx[] = {'r', 'w', 'x'};
  for (int i = 0; i < 9; ++i)
    if (mode & (1u << (8 - i))) s[1 + i] = rwx[i % 3];
  return s;
}

Entry entry_from(std::string name, const Attrs& a, bool target_is_dir, std::string_view longname) {
  Entry e;
  e.name = std::move(name);
  std::uint32_t type = a.type();
  e.is_link = type == TYPE_LINK;
  e.kind = type == TYPE_FILE  ? "file"
           : type == TYPE_DIR ? "dir"
           : e.is_link        ? (target_is_dir ? "dir" : "symlink")
                              : "other";
  e.size = a.size.value_or(0);
  if (a.mtime) e.mtime = *a.mtime;
  e.mode = a.permissions.value_or(0) & 07777;
  e.perms = perm_string(e.mode, type == TYPE_DIR, e.is_link);
  auto names = longname.empty() ? std::nullopt : owner_names(longname);
  if (names) {
    e.user = names->first;
    e.group = names->second;
  } else {
    if (a.uid) e.user = std::to_string(*a.uid);
    if (a.gid) e.group = std::to_string(*a.gid);
  }
  return e;
}

void list_order(std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode::to_lower(entries[i].name), i);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    bool dx = entries[x].kind == "dir", dy = entries[y].kind == "dir";
    if (dx != dy) return dx;
    return keys[x].first < keys[y].first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

bool safe_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

SshError se_errno(int err) { return se(os_error_text(err)); }

std::string reason_in_sentence(const SshError& e) {
  // A standard text of ours for a status the server gave no words with needs no quote.
  if (!e.status() || e.detail() == status_text(*e.status(), "")) return e.text();
  return "channel error: " + quoted_words(e.detail());
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace sftp
}  // namespace zd::ssh
