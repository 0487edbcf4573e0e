#include "app/tools/server_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/tools/marked.h"
#include "app/tools/nettools.h"
#include "base/unicode.h"
#include "platform/opener.h"
#include "ssh/connection.h"

namespace zd::commands {

namespace {
constexpr std::string_view STATS_PARTS[] = {
    "cat /proc/loadavg 2>/dev/null | cut -d\" \" -f1-3",
    "free -m 2>/dev/null | sed -n 2p",
    "df -Pk / 2>/dev/null | tail -1",
    "(uptime -p 2>/dev/null || uptime 2>/dev/null)",
    "(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null)",
    "if [ -r /proc/stat ]; then head -1 /proc/stat; sleep 0.5; head -1 /proc/stat; fi",
    "free -m 2>/dev/null | sed -n 3p",
    "(uptime -s 2>/dev/null || who -b 2>/dev/null)"};
static_assert(std::ranges::all_of(STATS_PARTS, marked::one_word));
}  // namespace

std::string stats_script(std::string_view marker) { return marked::command(marker, STATS_PARTS); }

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> tokens(std::string_view s, bool commas = false) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto sep = [&](char c) { return space(c) || (commas && c == ','); };
  while (i < s.size()) {
    while (i < s.size() && sep(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !sep(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> whole(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<float> real(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // "nan" and "inf" read as floats but are no figures; JSON would carry them as null.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A 32-bit float as JSON, written with its shortest decimal form (0.3, not 0.30000001192...).
OJson float_json(float f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return OJson(nullptr);
  return OJson(std::strtod(std::string(buf, end).c_str(), nullptr));
}

std::optional<std::vector<float>> three_floats(const std::vector<std::string_view>& toks) {
  std::vector<float> v;
  for (auto t : toks)
    if (auto f = real(t)) v.push_back(*f);
  if (v.size() < 3) return std::nullopt;
  v.resize(3);
  return v;
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::u32string cps = unicode::decode(s);
  if (cps.size() > n) cps.resize(n);
  return unicode::encode(cps);
}

}  // namespace

std::optional<float> cpu_busy(std::string_view section) {
  std::vector<std::vector<std::uint64_t>> samples;
  std::size_t start = 0;
  while (start <= section.size()) {
    std::size_t end = section.find('\n', start);
    std::string_view line = section.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with("cpu ")) {
      auto toks = tokens(line);
      std::vector<std::uint64_t> nums;
      for (std::size_t i = 1; i < toks.size() && i <= 8; ++i)
        if (auto n = whole<std::uint64_t>(toks[i])) nums.push_back(*n);
      samples.push_back(std::move(nums));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (samples.size() < 2) return std::nullopt;
  const auto &a = samples[0], &b = samples[1];
  if (a.size() <= 3 || b.size() <= 3) return std::nullopt;
  std::uint64_t ta = 0, tb = 0;
  for (auto n : a) ta += n;
  for (auto n : b) tb += n;
  if (tb < ta) return std::nullopt;
  auto idle = [](const std::vector<std::uint64_t>& s) { return s[3] + (s.size() > 4 ? s[4] : 0); };
  std::uint64_t ia = idle(a), ib = idle(b);
  if (ib < ia || ta == tb) return std::nullopt;
  float use = (1.0f - static_cast<float>(ib - ia) / static_cast<float>(tb - ta)) * 100.0f;
  return std::clamp(use, 0.0f, 100.0f);
}

OJson parse_stats(std::string_view output, std::string_view marker, bool cut) {
  // Without every marker in its place no section can be trusted: all figures stay unknown. Output
  // cut at its bound leaves its last section unknown rather than read from a part of it.
  const std::vector<std::string_view> sec =
      marked::split(output, marker, std::size(STATS_PARTS), cut).value_or(std::vector<std::string_view>{});
  // A login file's lines may come before or after a command's own (the server sends the two
  // streams as they come): each section is read from the line its reader knows, and as a whole
  // only when it has none.
  auto section = [&](std::size_t i, auto knows) -> std::optional<std::string_view> {
    if (i >= sec.size()) return std::nullopt;
    for (std::size_t start = 0; start < sec[i].size();) {
      std::size_t end = std::min(sec[i].find('\n', start), sec[i].size());
      std::string_view line = unicode::trim(sec[i].substr(start, end - start));
      if (!line.empty() && knows(line)) return line;
      start = end + 1;
    }
    return sec[i];
  };
  auto starts = [](std::string_view word) {
    return [word](std::string_view l) { return l.starts_with(word); };
  };
  auto figures = [](std::string_view l) {
    auto t = tokens(l);
    return t.size() >= 3 && std::ranges::all_of(t, [](std::string_view w) {
             float v{};
             auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
             return !w.empty() && end == w.data() + w.size();
           });
  };
  auto disk = [](std::string_view l) {
    auto t = tokens(l);
    return t.size() >= 4 && whole<std::uint64_t>(t[1]) && whole<std::uint64_t>(t[2]);
  };
  auto uptime_line = [](std::string_view l) {
    return l.find("up ") != std::string_view::npos || l.find("load average") != std::string_view::npos;
  };
  auto number = [](std::string_view l) { return whole<std::uint32_t>(l).has_value(); };
  auto boot = [](std::string_view l) {
    return l.find("boot") != std::string_view::npos || (l[0] >= '0' && l[0] <= '9');
  };
  auto none = [](std::string_view) { return false; };

  std::optional<std::vector<float>> load;
  std::optional<std::uint64_t> mem_total, mem_used, disk_total, disk_used, swap_total, swap_used;
  std::optional<std::string> uptime, booted;
  std::optional<std::uint32_t> cpus;
  std::optional<float> cpu_pct;

  if (auto s = section(0, figures)) load = three_floats(tokens(*s));
  if (auto s = section(1, starts("Mem"))) {
    auto t = tokens(*s);
    if (t.size() >= 3 && t[0].starts_with("Mem")) {
      auto total = whole<std::uint64_t>(t[1]), used = whole<std::uint64_t>(t[2]);
      if (total && used) {
        if (t.size() >= 7)
          if (auto avail = whole<std::uint64_t>(t[6])) used = *avail > *total ? 0 : *total - *avail;
        mem_total = total;
        mem_used = used;
      }
    }
  }
  if (auto s = section(2, disk)) {
    auto t = tokens(*s);
    if (t.size() >= 4) {
      auto size = whole<std::uint64_t>(t[1]), used = whole<std::uint64_t>(t[2]);
      if (size && used) {
        disk_total = size;
        disk_used = used;
      }
    }
  }
  if (auto s = section(3, uptime_line)) {
    std::string_view text = unicode::trim(*s);
    if (!text.empty()) {
      if (!load) {
        if (auto at = text.find("load average"); at != std::string_view::npos) {
          std::string_view from = text.substr(at);
          auto colon = from.find(':');
          std::string_view figures = colon == std::string_view::npos ? std::string_view() : from.substr(colon + 1);
          if (auto next = figures.find(':'); next != std::string_view::npos) figures = figures.substr(0, next);
          load = three_floats(tokens(figures, true));
        }
      }
      uptime = first_chars(text, 120);
    }
  }
  if (auto s = section(4, number)) {
    if (auto n = whole<std::uint32_t>(unicode::trim(*s)); n && *n > 0) cpus = n;
  }
  if (auto s = section(5, none)) cpu_pct = cpu_busy(*s);
  if (auto s = section(6, starts("Swap"))) {
    auto t = tokens(*s);
    if (t.size() >= 3 && t[0].starts_with("Swap")) {
      auto total = whole<std::uint64_t>(t[1]), used = whole<std::uint64_t>(t[2]);
      if (total && used) {
        swap_total = total;
        swap_used = used;
      }
    }
  }
  if (auto s = section(7, boot)) {
    std::string_view text = unicode::trim(*s);
    if (auto at = text.find("boot"); at != std::string_view::npos) text = unicode::trim(text.substr(at + 4));
    if (!text.empty()) booted = first_chars(text, 40);
  }

  auto opt = [](const auto& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson j = OJson::object();
  if (load) {
    OJson arr = OJson::array();
    for (float f : *load) arr.push_back(float_json(f));
    j["load"] = arr;
  } else {
    j["load"] = nullptr;
  }
  j["mem_total_mb"] = opt(mem_total);
  j["mem_used_mb"] = opt(mem_used);
  j["disk_total_kb"] = opt(disk_total);
  j["disk_used_kb"] = opt(disk_used);
  j["uptime"] = opt(uptime);
  j["cpus"] = opt(cpus);
  j["cpu_pct"] = cpu_pct ? float_json(*cpu_pct) : OJson(nullptr);
  j["swap_total_mb"] = opt(swap_total);
  j["swap_used_mb"] = opt(swap_used);
  j["booted"] = opt(booted);
  return j;
}

rt::Task<Result> server_stats(Ctx ctx, Args a) {
  const std::uint32_t id = a.u32("termId");
  auto connection = ctx.state->terms.with([&](auto& m) -> std::shared_ptr<ssh::SshConnection> {
    auto it = m.find(id);
    if (it == m.end()) return nullptr;
    const auto* ssh = std::get_if<SshTerm>(&it->second);
    return ssh ? ssh->connection : nullptr;
  });
  if (!connection) co_return Result(std::unexpected(std::string("server stats need an SSH connection")));
  const std::string marker = marked::new_marker();
  auto out = co_await connection->exec(stats_script(marker), STATS_LIMIT);
  constexpr std::string_view SO = "so the statistics cannot be read";
  if (!out && out.error().is_session_refused())
    co_return Result(std::unexpected(out.error().refusal_text("the statistics cannot be read")));
  // Printed, yet none of its own lines by the time-out: what answered is not the command.
  if (out && out->timed_out && !out->out_cut && marked::found(out->out, marker, false) == 0)
    co_return Result(std::unexpected(marked::answered_instead(out->text, "statistics", STATS_LIMIT, SO)));
  // The channel's label and its bare "timed out" say nothing a person can act on.
  if (!out && out.error().reason() == ssh::EXEC_TIMED_OUT)
    co_return Result(std::unexpected(marked::silent("statistics", STATS_LIMIT, SO)));
  if (out && out->timed_out)
    co_return Result(std::unexpected(
        "the statistics command did not finish within 8 seconds, " + std::string(SO) +
        ": the server may be too busy, or a login file of the account may start another shell (such as exec zsh) "
        "that waits for input instead of running the command"));
  if (!out) co_return Result(std::unexpected(s(out.error())));
  // Only standard output is read: a login file's trace there (set -x) holds the markers too.
  if (!marked::split(out->out, marker, std::size(STATS_PARTS), out->out_cut)) {
    // Output cut before its last marker (a login file's noise) would show as unknown figures.
    if (out->out_cut) co_return Result(std::unexpected(marked::cut_short(ssh::EXEC_OUTPUT_LIMIT, SO)));
    co_return Result(
        std::unexpected(marked::unread(out->out, out->text, marker, std::size(STATS_PARTS), false, SO, out->status)));
  }
  co_return Result(parse_stats(out->out, marker, out->out_cut));
}

std::expected<std::string, std::string> desktop_address(std::string_view kind, std::uint16_t port,
                                                        const std::optional<std::string>& host_in,
                                                        const std::optional<std::string>& user_in) {
  if (port == 0) return std::unexpected(std::string("the tunnel has no port yet"));
  std::string host(unicode::trim(host_in.value_or("127.0.0.1")));
  if (!nettools::valid_host(host)) return std::unexpected(std::string("that is not a host name or IP address"));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string user(unicode::trim(user_in.value_or("")));
  std::u32string cps = unicode::decode(user);
  bool control = std::ranges::any_of(cps, [](char32_t c) { return c <= 31 || (c >= 127 && c <= 159); });
  if (cps.size() > 64 || control) return std::unexpected(std::string("the user name is too long or has a line break"));
  const std::string at = host + ":" + std::to_string(port);
  const std::string enc = nettools::pct(user);
  if (kind == "vnc") return user.empty() ? "vnc://" + at : "vnc://" + enc + "@" + at;
  if (kind == "rdp")
    return user.empty() ? "rdp://full%20address=s:" + at : "rdp://full%20address=s:" + at + "&username=s:" + enc;
  return std::unexpected(std::string("unknown remote desktop type"));
}

// The opener is watched for a moment: one that finds no viewer says so at once, and that is told
// rather than "opened". The desktop is asked first whether any program takes the address, so that
// is said however long the opener would take to fail. Runs on the blocking pool.
rt::Task<Result> open_desktop(Ctx, Args a) {
  std::string kind = a.text("kind");
  auto address = desktop_address(kind, a.u16("port"), a.opt_text("host"), a.opt_text("user"));
  if (!address) co_return std::unexpected(address.error());
  std::vector<std::string> argv;
  const char* cmd = std::getenv("ZAVIKTERM_OPEN_CMD");
  const bool system = !(cmd && unicode::valid_utf8(cmd));
  if (!system)
    argv = {cmd, *address};
  else
    argv = platform::system_open_argv(*address, false);
  auto work = [argv, kind, system]() -> std::expected<void, std::string> {  // named: see rt::blocking
    if (system && platform::scheme_handled(kind) == false) return std::unexpected(platform::opener_failure(kind, 3));
    return platform::open_watched(argv, kind);
  };
  auto opened = co_await rt::blocking(std::move(work));
  if (!opened) co_return std::unexpected(opened.error());
  co_return OJson(*address);
}

}  // namespace zd::commands
