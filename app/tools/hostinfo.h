// Server identification: one fixed command run over a tab's SSH connection (or only the SSH
// banner, for network devices), its output turned into facts, and the facts kept in the saved
// connection when they say something new.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/commands.h"
#include "base/json.h"

namespace zd {

struct HostInfo {
  std::string os, name, kernel, arch, hostname;
  std::uint32_t cpus = 0;
  std::uint64_t mem_mb = 0;
  std::string virt, banner;
  std::uint64_t at = 0;

  // Every key optional on reading; unknown keys ignored.
  static HostInfo from_json(const Json& v);
  OJson to_json() const;
  bool same_facts(const HostInfo& o) const;
};

namespace hostinfo {

// The Unix command for one run: ten sections, each after a line holding `marker`.
std::string unix_command(std::string_view marker);
inline constexpr std::string_view WINDOWS_COMMAND =
    "cmd /c \"ver & hostname & echo %PROCESSOR_ARCHITECTURE% & echo %NUMBER_OF_PROCESSORS%\"";
constexpr auto COMMAND_LIMIT = std::chrono::seconds{8};
constexpr std::uint32_t CPUS_MAX = 4096;

// Control characters (below 32, and 127 to 159) removed, trimmed, cut to `limit` characters.
std::string clean(std::string_view text, std::size_t limit);
std::optional<std::pair<std::string, std::string>> device_from_banner(std::string_view banner);
bool is_windows_banner(std::string_view banner);
// `output` is the Unix command's, run with `marker`; empty when only the banner is known.
HostInfo parse_ident(std::string_view banner, std::string_view output, std::string_view marker);
void parse_windows(HostInfo& info, std::string_view output);

}  // namespace hostinfo

namespace dashboard {
// The facts to store, or nothing when the stored ones are kept.
std::optional<HostInfo> merge_info(const std::optional<HostInfo>& stored, HostInfo fresh, std::uint64_t now);
}  // namespace dashboard

namespace commands {
rt::Task<Result> session_identify(Ctx ctx, Args a);
}  // namespace commands

}  // namespace zd
