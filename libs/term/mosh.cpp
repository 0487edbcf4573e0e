#include "term/mosh.h"

#include <locale.h>

#include <cstdlib>

#include "base/unicode.h"

namespace zd::term::mosh {

namespace {

// Folders searched after $PATH, where package managers put mosh.
constexpr const char* EXTRA_FOLDERS[] = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"};

// mosh re-splits its --ssh text on white space and quotes, so none of these may appear in a part.
bool has_forbidden(const std::string& s) {
  for (char32_t c : unicode::decode(s))
    if (unicode::is_white_space(c) || c == U'"' || c == U'\'' || c == U'\\') return true;
  return false;
}

bool dash_first(const std::string& s) { return !s.empty() && s.front() == '-'; }

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> build_args(const std::string& host,
                                                                const std::string& user, std::uint16_t port,
                                                                const std::optional<std::string>& key_path,
                                                                const std::vector<std::string>& jump_hosts) {
  if (host.empty() || dash_first(host) || has_forbidden(host)) return std::unexpected("invalid host name");
  if (!user.empty() && (dash_first(user) || has_forbidden(user))) return std::unexpected("invalid user name");
  std::string ssh = "ssh";
  if (port != 22) ssh += " -p " + std::to_string(port);
  if (key_path && !key_path->empty()) {
    if (has_forbidden(*key_path))
      return std::unexpected("the key path must not contain spaces or quotes when used with mosh");
    ssh += " -i " + *key_path;
  }
  std::string jumps;
  for (const auto& j : jump_hosts) {
    if (j.empty()) continue;
    if (has_forbidden(j) || dash_first(j)) return std::unexpected("invalid jump host");
  }
  if (!jump_hosts.empty()) {
    for (std::size_t i = 0; i < jump_hosts.size(); ++i) jumps += (i ? "," : "") + jump_hosts[i];
    ssh += " -J " + jumps;
  }
  std::vector<std::string> args;
  if (ssh != "ssh") args.push_back("--ssh=" + ssh);
  args.push_back("--");
  args.push_back(user.empty() ? host : user + "@" + host);
  return args;
}

std::optional<std::filesystem::path> find_mosh() {
  if (const char* forced = std::getenv("ZAVIKTERM_MOSH")) {
    if (regular_file(forced)) return std::filesystem::path(forced);
    return std::nullopt;
  }
  std::vector<std::filesystem::path> folders;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      auto colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* f : EXTRA_FOLDERS) folders.emplace_back(f);
  for (const auto& folder : folders)
    if (auto candidate = folder / "mosh"; regular_file(candidate)) return candidate;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> locale_env() {
  std::string name = "en_US.UTF-8";
  if (locale_t loc = ::newlocale(LC_CTYPE_MASK, name.c_str(), nullptr)) {
    ::freelocale(loc);
  } else {
    name = "C.UTF-8";
  }
  return {{"LANG", name}, {"LC_ALL", name}};
}

}  // namespace zd::term::mosh
