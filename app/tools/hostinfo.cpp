#include "app/tools/hostinfo.h"

#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "app/core/commands_app.h"
#include "app/core/state.h"
#include "app/records/sessions.h"
#include "app/tools/marked.h"
#include "base/unicode.h"
#include "ssh/connection.h"
#include "vault/vault.h"

namespace zd {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) { return unicode::trim(s); }

std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view UNIX_PARTS[] = {
    "uname -s 2>/dev/null",
    "uname -r 2>/dev/null",
    "uname -m 2>/dev/null",
    "cat /etc/os-release 2>/dev/null || sw_vers 2>/dev/null",
    "hostname 2>/dev/null || cat /proc/sys/kernel/hostname 2>/dev/null",
    "nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null",
    "grep MemTotal /proc/meminfo 2>/dev/null || sysctl -n hw.memsize 2>/dev/null || sysctl -n hw.physmem 2>/dev/null",
    "systemd-detect-virt 2>/dev/null",
    "pveversion 2>/dev/null",
    "cat /etc.defaults/VERSION 2>/dev/null"};
static_assert(std::ranges::all_of(UNIX_PARTS, marked::one_word));

// The ten sections, all empty (nothing known) unless every marker is in its place.
std::array<std::string_view, 10> sections(std::string_view out, std::string_view marker) {
  std::array<std::string_view, 10> s{};
  if (auto parts = marked::split(out, marker, s.size()))
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (*parts)[i];
  return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// KEY=value: the first trimmed line that starts with the key and "=", the rest trimmed and
// stripped of double quotes, then of single quotes.
std::optional<std::string> key_value(std::string_view section, std::string_view key) {
  for (std::string_view line : lines(section)) {
    line = trim(line);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      std::string_view v = trim(line.substr(key.size() + 1));
      for (char q : {'"', '\''})
        if (v.size() >= 2 && v.front() == q && v.back() == q) v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The first line of `section` (trimmed) for which `has_form` holds, else its first line.
template <class Pred>
std::string_view line_where(std::string_view section, Pred has_form) {
  for (std::string_view line : lines(section))
    if (!trim(line).empty() && has_form(trim(line))) return trim(line);
  return trim(first_line(section));
}

// The first line that is one word: a kernel release, a machine, a host name, a virtualisation.
std::string_view word_line(std::string_view section) {
  return line_where(section,
                    [](std::string_view l) { return l.find_first_of(" \t") == std::string_view::npos; });
}

// Kernel names the systems table knows, lower-cased.
const std::set<std::string> KNOWN_KERNELS = {"linux",   "darwin", "sunos",    "freebsd",
                                             "openbsd", "netbsd", "dragonfly"};

bool valid_kernel_name(std::string_view k) {
  if (k.empty() || k.size() > 24) return false;
  // A line of dashes is a banner's rule, not a kernel.
  if (!((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= 'A' && k[0] <= 'Z') || (k[0] >= '0' && k[0] <= '9'))) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::string distro(std::string_view id) {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ol", "oracle"},         {"arch", "arch"},        {"archarm", "arch"},
      {"amzn", "amazon"},       {"rhel", "rhel"},        {"sles", "suse"},
      {"sled", "suse"},         {"opensuse", "suse"},    {"opensuse-leap", "suse"},
      {"opensuse-tumbleweed", "suse"}, {"almalinux", "alma"}, {"linuxmint", "mint"},
      {"kali", "kali"},         {"void", "void"},        {"rocky", "rocky"},
      {"nixos", "nixos"},       {"ubuntu", "ubuntu"},    {"debian", "debian"},
      {"centos", "centos"},     {"fedora", "fedora"},    {"alpine", "alpine"},
      {"gentoo", "gentoo"},     {"photon", "photon"},    {"manjaro", "manjaro"},
      {"openwrt", "openwrt"},   {"truenas", "truenas"},  {"raspbian", "raspbian"},
      {"cloudlinux", "cloudlinux"}};
  std::string lower = ascii_lower(id);
  for (const auto& [k, v] : table)
    if (lower == k) return std::string(v);
  return "linux";
}

std::string json_text(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
template <class T>
T json_number(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer() || (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return 0;
  auto n = it->get<std::uint64_t>();
  return n > std::numeric_limits<T>::max() ? T{0} : static_cast<T>(n);
}

}  // namespace

HostInfo HostInfo::from_json(const Json& v) {
  HostInfo h;
  if (!v.is_object()) return h;
  h.os = json_text(v, "os");
  h.name = json_text(v, "name");
  h.kernel = json_text(v, "kernel");
  h.arch = json_text(v, "arch");
  h.hostname = json_text(v, "hostname");
  h.cpus = json_number<std::uint32_t>(v, "cpus");
  h.mem_mb = json_number<std::uint64_t>(v, "mem_mb");
  h.virt = json_text(v, "virt");
  h.banner = json_text(v, "banner");
  h.at = json_number<std::uint64_t>(v, "at");
  return h;
}

OJson HostInfo::to_json() const {
  OJson j;
  j["os"] = os;
  j["name"] = name;
  j["kernel"] = kernel;
  j["arch"] = arch;
  j["hostname"] = hostname;
  j["cpus"] = cpus;
  j["mem_mb"] = mem_mb;
  j["virt"] = virt;
  j["banner"] = banner;
  j["at"] = at;
  return j;
}

bool HostInfo::same_facts(const HostInfo& o) const {
  return os == o.os && name == o.name && kernel == o.kernel && arch == o.arch && hostname == o.hostname &&
         cpus == o.cpus && mem_mb == o.mem_mb && virt == o.virt && banner == o.banner;
}

namespace hostinfo {

std::string unix_command(std::string_view marker) { return marked::command(marker, UNIX_PARTS); }

std::string clean(std::string_view text, std::size_t limit) {
  std::string valid = unicode::lossy(text);
  std::string kept;
  for (std::size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = b;
    if (len == 2) cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
    bool control = cp < 32 || (cp >= 127 && cp <= 159);
    if (!control) kept.append(valid, i, len);
    i += len;
  }
  std::string_view t = trim(kept);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size() && chars < limit; ++chars) {
    auto b = static_cast<unsigned char>(t[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.append(t.substr(i, len));
    i += len;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> device_from_banner(std::string_view banner) {
  static const std::vector<std::array<std::string_view, 3>> table = {
      {"rosssh", "routeros", "MikroTik RouterOS"}, {"mikrotik", "routeros", "MikroTik RouterOS"},
      {"cisco", "cisco", "Cisco"},                 {"huawei", "huawei", "Huawei VRP"},
      {"comware", "hpe", "HPE Comware"},           {"fortissh", "fortinet", "FortiOS"},
      {"netscreen", "juniper", "Juniper ScreenOS"}, {"zyxel", "zyxel", "Zyxel"},
      {"lancom", "lancom", "LANCOM"},              {"aruba", "aruba", "ArubaOS"},
      {"adtran", "adtran", "Adtran"},              {"data ontap", "netapp", "NetApp ONTAP"},
      {"sun_ssh", "solaris", "Solaris"}};
  std::string lower = ascii_lower(banner);
  for (const auto& row : table)
    if (lower.find(row[0]) != std::string::npos) return std::pair{std::string(row[1]), std::string(row[2])};
  return std::nullopt;
}

bool is_windows_banner(std::string_view banner) { return ascii_lower(banner).find("for_windows") != std::string::npos; }

HostInfo parse_ident(std::string_view banner, std::string_view output, std::string_view marker) {
  HostInfo h;
  std::string_view b = trim(banner);
  if (b.starts_with("SSH-2.0-"))
    b.remove_prefix(8);
  else if (b.starts_with("SSH-1.99-"))
    b.remove_prefix(9);
  h.banner = clean(b, 80);

  auto s = sections(output, marker);
  // A login file's lines may come before or after the command's own (the server sends the two
  // streams as they come): the kernel's name is a known one, else the last line of its form.
  std::string_view kname;
  for (std::string_view line : lines(s[0])) {
    line = trim(line);
    if (!valid_kernel_name(line)) continue;
    kname = line;
    if (KNOWN_KERNELS.contains(ascii_lower(line))) break;
  }
  if (!valid_kernel_name(kname)) {
    if (auto dev = device_from_banner(banner)) {
      h.os = dev->first;
      h.name = dev->second;
    } else if (is_windows_banner(banner)) {
      h.os = "windows";
      h.name = "Windows";
    } else {
      h.os = "unknown";
    }
    return h;
  }
  std::string release = clean(word_line(s[1]), 60);
  h.kernel = clean(std::string(kname) + " " + release, 80);
  h.arch = clean(word_line(s[2]), 24);
  h.hostname = clean(word_line(s[4]), 80);
  auto cpus = number(line_where(s[5], [](std::string_view l) { return number(l).has_value(); }));
  h.cpus = cpus && *cpus <= CPUS_MAX ? static_cast<std::uint32_t>(*cpus) : 0;
  std::string_view mem = line_where(s[6], [](std::string_view l) {
    return l.find("MemTotal") != std::string_view::npos || number(l).has_value();
  });
  if (mem.find("MemTotal") != std::string_view::npos) {
    std::vector<std::string_view> words;
    std::string_view rest = mem;
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find_first_of(" \t");
      words.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    auto kib = words.size() > 1 ? number(words[1]) : std::nullopt;
    h.mem_mb = kib ? *kib / 1024 : 0;
  } else {
    auto bytes = number(mem);
    h.mem_mb = bytes ? *bytes / 1'048'576 : 0;
  }
  h.virt = clean(word_line(s[7]), 24);
  if (h.virt == "none") h.virt.clear();

  std::string lk = ascii_lower(kname);
  if (lk == "linux") {
    h.os = distro(key_value(s[3], "ID").value_or(""));
    auto pretty = key_value(s[3], "PRETTY_NAME");
    if (!pretty) pretty = key_value(s[3], "NAME");
    h.name = clean(pretty.value_or("Linux"), 80);
    std::string_view pve = line_where(s[8], [](std::string_view l) { return l.starts_with("pve-manager/"); });
    if (pve.starts_with("pve-manager/")) {
      pve.remove_prefix(12);
      h.os = "proxmox";
      h.name = clean("Proxmox VE " + std::string(pve.substr(0, pve.find('/'))), 80);
    } else if (auto dsm = key_value(s[9], "productversion")) {
      h.os = "synology";
      h.name = clean("Synology DSM " + *dsm, 80);
    }
  } else if (lk == "darwin") {
    h.os = "macos";
    std::string product = "macOS", version;
    bool got_product = false, got_version = false;
    for (std::string_view line : lines(s[3])) {
      if (!got_product && line.starts_with("ProductName:")) {
        product = std::string(trim(line.substr(12)));
        got_product = true;
      } else if (!got_version && line.starts_with("ProductVersion:")) {
        version = std::string(trim(line.substr(15)));
        got_version = true;
      }
    }
    h.name = clean(product + " " + version, 80);
  } else {
    if (lk == "sunos")
      h.os = "solaris";
    else if (lk == "freebsd" || lk == "openbsd" || lk == "netbsd" || lk == "dragonfly")
      h.os = lk;
    else
      h.os = "unix";
    auto pretty = key_value(s[3], "PRETTY_NAME");
    h.name = clean(pretty ? *pretty : std::string(kname) + " " + release, 80);
  }
  return h;
}

void parse_windows(HostInfo& info, std::string_view output) {
  std::vector<std::string> kept;
  for (std::string_view line : lines(output)) {
    std::string c = clean(line, 100);
    if (!c.empty()) kept.push_back(std::move(c));
  }
  std::size_t others = 0;
  bool named = false;
  for (const std::string& line : kept) {
    if (line.find("Windows") != std::string::npos) {
      if (named) continue;
      named = true;
      info.name = line;
      auto v = line.find("Version");
      if (v == std::string::npos) {
        info.kernel.clear();
      } else {
        std::string_view rest = trim(std::string_view(line).substr(v + 7));
        while (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
        info.kernel = "NT " + std::string(rest);
      }
      continue;
    }
    switch (others++) {
      case 0: info.hostname = clean(line, 80); break;
      case 1: info.arch = ascii_lower(clean(line, 24)); break;
      case 2:
        if (auto n = number(line)) info.cpus = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, CPUS_MAX));
        break;
      default: break;
    }
  }
}

}  // namespace hostinfo

namespace dashboard {

std::optional<HostInfo> merge_info(const std::optional<HostInfo>& stored, HostInfo fresh, std::uint64_t now) {
  if (stored) {
    if (stored->same_facts(fresh)) return std::nullopt;
    if (fresh.os == "unknown" && stored->os != "unknown") return std::nullopt;
  }
  fresh.at = now;
  return fresh;
}

}  // namespace dashboard

namespace commands {

rt::Task<Result> session_identify(Ctx ctx, Args a) {
  AppState& st = *ctx.state;
  std::uint32_t id = a.u32("termId");
  std::shared_ptr<ssh::SshConnection> conn = st.terms.with([&](auto& m) -> std::shared_ptr<ssh::SshConnection> {
    auto it = m.find(id);
    if (it == m.end()) return nullptr;
    auto* sh = std::get_if<SshTerm>(&it->second);
    return sh ? sh->connection : nullptr;
  });
  if (!conn) co_return Result(std::unexpected(std::string("identifying a server needs an open SSH tab")));
  auto session_id = st.tab_sessions.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!session_id) co_return Result(std::unexpected(std::string("this tab does not belong to a saved connection")));

  std::string banner = conn->server_banner();
  HostInfo facts;
  if (hostinfo::device_from_banner(banner)) {
    facts = hostinfo::parse_ident(banner, "", "");
  } else {
    // A command that failed otherwise, or whose output was cut at its bound (a cut section would give a
    // wrong value), leaves the banner's facts: an "unknown" system never replaces stored facts.
    const bool windows = hostinfo::is_windows_banner(banner);
    const std::string marker = windows ? std::string() : marked::new_marker();
    // Named, not a conditional inside the co_await: g++ 12 destroys such a temporary twice.
    std::string command = windows ? std::string(hostinfo::WINDOWS_COMMAND) : hostinfo::unix_command(marker);
    auto out = co_await conn->exec(std::move(command), hostinfo::COMMAND_LIMIT);
    // A command that printed nothing by its time-out, or ran and left none of its sections, is
    // said, never answered as no facts at all.
    constexpr std::string_view SO = "so the server cannot be identified";
    if (!windows) {
      if (!out && out.error().reason() == ssh::EXEC_TIMED_OUT)
        co_return Result(std::unexpected(marked::silent("identification", hostinfo::COMMAND_LIMIT, SO)));
      if (out && out->timed_out && !out->out_cut && marked::found(out->out, marker, false) == 0)
        co_return Result(std::unexpected(
            marked::answered_instead(out->text, "identification", hostinfo::COMMAND_LIMIT, SO)));
      if (out && !out->timed_out && !out->out_cut && !marked::split(out->out, marker, std::size(UNIX_PARTS)))
        co_return Result(std::unexpected(
            marked::unread(out->out, out->text, marker, std::size(UNIX_PARTS), false, SO, out->status)));
    }
    // Unix: standard output alone, where no login file's trace (set -x) can hold a marker. Output
    // given up on at the time-out may end inside a section.
    const bool whole = out && !out->timed_out && !(windows ? out->cut : out->out_cut);
    facts = hostinfo::parse_ident(banner, whole && !windows ? std::string_view(out->out) : std::string_view(), marker);
    if (windows && whole) hostinfo::parse_windows(facts, out->text);
  }
  conn.reset();

  auto rec = load_session(st, *session_id);
  if (!rec) co_return Result(std::unexpected(rec.error()));
  std::optional<HostInfo> stored;
  if (rec->info) stored = HostInfo::from_json(*rec->info);
  auto merged = dashboard::merge_info(stored, facts, now_secs());
  if (!merged) co_return Result(stored->to_json());
  rec->info = Json::parse(merged->to_json().dump());
  auto put = with_vault(st, [&](vault::Vault& v) { return put_session(v, *rec); });
  if (!put) co_return Result(std::unexpected(put.error()));
  st.sync_notify.notify_one();
  co_return Result(merged->to_json());
}

}  // namespace commands
}  // namespace zd
