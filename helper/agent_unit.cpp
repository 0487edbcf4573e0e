#include "helper/agent_unit.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "base/fsutil.h"
#include "helper/as_user.h"
#include "helper/caller.h"
#include "helper/run.h"

namespace zd::helper {
namespace fs = std::filesystem;

namespace {

// Neither file is ever this large; a larger one is rewritten.
constexpr std::uintmax_t UNIT_LIMIT_BYTES = 65'536;

// systemd's environment-file value: double-quoted, with the quote and backslash escaped.
std::expected<std::string, std::string> env_value(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return std::unexpected(std::string("the login screen's display cannot be named safely"));
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The display managers of Debian keep the login screen's authority file in these places.
std::string find_xauthority() {
  std::error_code ec;
  if (fs::exists("/var/run/lightdm/root/:0", ec)) return "/var/run/lightdm/root/:0";
  for (const char* gdm : {"Debian-gdm", "gdm"}) {
    char buf[4096];
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(gdm, &pw, buf, sizeof buf, &found) == 0 && found) {
      std::string p = "/run/user/" + std::to_string(pw.pw_uid) + "/gdm/Xauthority";
      if (fs::exists(p, ec)) return p;
    }
  }
  for (const auto& e : fs::directory_iterator("/run/sddm", ec)) {
    if (e.path().filename().string().starts_with("xauth_")) return e.path().string();
  }
  return {};
}

std::expected<void, std::string> systemctl(const Paths& p, std::vector<std::string> args) {
  args.insert(args.begin(), p.systemctl.string());
  auto rc = run_program(args);
  if (!rc) return std::unexpected(rc.error());
  if (*rc != 0)
    return std::unexpected("systemd refused to " + args[1] + " the " +
                           (args.back() == Paths::DAEMON_UNIT ? "helper" : "login-screen agent") + " (status " +
                           std::to_string(*rc) + ")");
  return {};
}

}  // namespace

std::optional<std::string> read_small(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > UNIT_LIMIT_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<void, std::string> write_root_file(const fs::path& file, std::string_view text, mode_t mode) {
  fs::path tmp = file.string() + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  auto fd = create_private(tmp);
  if (!fd) return std::unexpected(os_error_text(fd.error()));
  std::size_t off = 0;
  int err = 0;
  while (off < text.size() && err == 0) {
    ssize_t n = ::write(*fd, text.data() + off, text.size() - off);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) off += static_cast<std::size_t>(n);
  }
  if (err == 0 && (::fchmod(*fd, mode) != 0 || ::fsync(*fd) != 0)) err = errno;
  ::close(*fd);
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::expected<std::string, std::string> agent_unit_text(const Paths& p) {
  auto exec = unit_word(p.self.string());
  if (!exec) return std::unexpected(exec.error());
  auto env = unit_word(p.agent_env().string());
  auto log = unit_word(p.agent_log().string());
  if (!env || !log) return std::unexpected(std::string("the helper's folders cannot be written into a unit"));
  // EnvironmentFile= and StandardError= take the path unquoted; unit_word's quotes are dropped there.
  auto bare = [](const std::string& w) { return w.substr(1, w.size() - 2); };
  return "# Zavik Deck Helper at the login screen (Reachable before login). Installed and removed by Zavik Deck's "
         "helper.\n"
         "[Unit]\n"
         "Description=Zavik Deck Helper at the login screen\n"
         "After=display-manager.service\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "EnvironmentFile=" + bare(*env) + "\n"
         "ExecStart=" + *exec + " loginwindow\n"
         "Restart=always\n"
         "RestartSec=10\n"
         "RestartPreventExitStatus=" + std::to_string(NOT_INSTALLED_SAFELY_EXIT) + "\n"
         "StandardError=append:" + bare(*log) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical.target\n";
}

std::expected<std::string, std::string> agent_env_text(const Paths& p) {
  std::string display = p.login_display.empty() ? ":0" : p.login_display;
  std::string xauth = p.login_display.empty() ? find_xauthority() : p.login_xauthority;
  auto d = env_value(display);
  if (!d) return std::unexpected(d.error());
  std::string text = "DISPLAY=" + *d + "\n";
  if (!xauth.empty()) {
    auto x = env_value(xauth);
    if (!x) return std::unexpected(x.error());
    text += "XAUTHORITY=" + *x + "\n";
  }
  return text;
}

std::expected<void, std::string> install_agent(const Paths& p) {
  auto unit = agent_unit_text(p);
  if (!unit) return std::unexpected(unit.error());
  auto env = agent_env_text(p);
  if (!env) return std::unexpected(env.error());
  bool wrote = false;
  for (const auto& [file, text, mode] : {std::tuple{p.agent_env(), *env, mode_t{0644}},
                                         std::tuple{p.agent_unit(), *unit, mode_t{0644}}}) {
    if (read_small(file) == text) continue;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    if (auto w = write_root_file(file, text, mode); !w) return w;
    wrote = true;
  }
  std::error_code ec;
  fs::create_directories(p.log_dir(), ec);  // a failure only loses the agent's diagnostics
  if (!wrote) return {};
  if (auto r = systemctl(p, {"daemon-reload"}); !r) return r;
  return systemctl(p, {"enable", Paths::AGENT_UNIT});
}

std::expected<void, std::string> remove_agent(const Paths& p) {
  bool installed = agent_installed(p);
  if (installed) {
    if (auto r = systemctl(p, {"disable", "--now", Paths::AGENT_UNIT}); !r) return r;
  }
  std::error_code ec;
  fs::remove(p.agent_unit(), ec);
  fs::remove(p.agent_env(), ec);
  if (installed) (void)systemctl(p, {"daemon-reload"});
  return {};
}

std::expected<void, std::string> unregister_daemon(const Paths& p) { return systemctl(p, {"disable", Paths::DAEMON_UNIT}); }

std::expected<void, std::string> stop_daemon(const Paths& p) {
  return systemctl(p, {"stop", "--no-block", Paths::DAEMON_UNIT});
}

bool agent_installed(const Paths& p) {
  struct stat st {};
  return ::lstat(p.agent_unit().c_str(), &st) == 0;
}

}  // namespace zd::helper
