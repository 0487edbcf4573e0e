#include "platform/autostart.h"

#include <cstdlib>
#include <fstream>

#include "platform/dirs.h"
#include "platform/linux/desktop_files.h"

namespace zd::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> autostart_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') return fs::path(x) / "autostart";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart";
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
  if (!dir || !valid_desktop_id(id)) return std::nullopt;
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
  if (!valid_desktop_id(item.id)) return "the login item's name is not usable";
  fs::path target = *dir / (item.id + ".desktop");
  std::error_code ec;
  if (!on) {
    if (!fs::remove(target, ec) && ec) return "could not remove " + target.string() + ": " + ec.message();
    return std::nullopt;
  }
  std::string body = "[Desktop Entry]\nType=Application\nName=" + item.name + "\nExec=" + desktop_exec(item.command) +
                     "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  if (auto err = replace_file(target, body)) return err;
  return std::nullopt;
}

}  // namespace zd::platform
