#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "platform/dirs.h"

namespace zd::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> autostart_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return fs::path(x) / "autostart";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart";
}

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return id.front() != '.';
}

}  // namespace

std::string desktop_exec(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& arg : command) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : arg) {
      // Inside quotes these four take a backslash; the key file's own escaping then doubles it.
      if (c == '\\') {
        out += "\\\\\\\\";
        continue;
      }
      if (c == '"' || c == '`' || c == '$') out += "\\\\";
      if (c == '%') {
        out += "%%";
        continue;
      }
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    out += '"';
  }
  return out;
}

std::optional<int> login_item_status(const std::string& id) {
  auto dir = autostart_dir();
  if (!dir || !valid_id(id)) return std::nullopt;
  std::ifstream in(*dir / (id + ".desktop"));
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return 0;
  }
  return 1;
}

std::optional<std::string> set_login_item(const LoginItem& item, bool on) {
  auto dir = autostart_dir();
  if (!dir) return "there is no home folder for the login item";
  if (!valid_id(item.id)) return "the login item's name is not usable";
  fs::path target = *dir / (item.id + ".desktop");
  std::error_code ec;
  if (!on) {
    if (!fs::remove(target, ec) && ec) return "could not remove " + target.string() + ": " + ec.message();
    return std::nullopt;
  }
  fs::create_directories(*dir, ec);
  if (ec) return "could not create " + dir->string() + ": " + ec.message();
  std::string body = "[Desktop Entry]\nType=Application\nName=" + item.name + "\nExec=" + desktop_exec(item.command) +
                     "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  std::random_device rd;
  fs::path tmp = *dir / ("." + item.id + "." + std::to_string(rd()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "could not write " + target.string() + ": " + std::strerror(errno);
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) fs::rename(tmp, target, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return "could not write " + target.string();
  }
  return std::nullopt;
}

}  // namespace zd::platform
