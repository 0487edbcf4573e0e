#include "platform/menu_entry.h"

#include <fstream>

#include "platform/autostart.h"
#include "platform/dirs.h"
#include "platform/linux/desktop_files.h"

namespace zd::platform {
namespace fs = std::filesystem;
namespace {

// What is read of a file already there to compare it: more than any entry or icon we write.
constexpr std::size_t COMPARE_MAX_BYTES = 1024 * 1024;

// A value of the key file on one line: its escapes for the characters that would break the line.
std::string key_value(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

bool holds(const fs::path& p, std::string_view body) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::string have;
  have.resize(COMPARE_MAX_BYTES + 1);
  in.read(have.data(), static_cast<std::streamsize>(have.size()));
  have.resize(static_cast<std::size_t>(in.gcount()));
  return have == body;
}

std::optional<std::string> write_if_changed(const fs::path& p, std::string_view body) {
  if (holds(p, body)) return std::nullopt;
  return replace_file(p, body);
}

}  // namespace

std::string menu_entry_text(const MenuEntry& e) {
  std::string program = e.program.string();
  return "[Desktop Entry]\nType=Application\nName=" + key_value(e.name) + "\nComment=" + key_value(e.comment) +
         "\nExec=" + desktop_exec({program}) + "\nTryExec=" + key_value(program) + "\nIcon=" + e.id +
         "\nTerminal=false\nCategories=Network;RemoteAccess;\nStartupNotify=true\n";
}

std::optional<std::string> install_menu_entry(const MenuEntry& e) {
  auto base = data_home();
  if (!base) return "there is no home folder for the menu entry";
  if (!valid_desktop_id(e.id)) return "the menu entry's name is not usable";
  // Icons first: a menu that sees the entry finds its icon.
  for (const auto& icon : e.icons) {
    std::string size = std::to_string(icon.size);
    fs::path file = *base / "icons" / "hicolor" / (size + "x" + size) / "apps" / (e.id + ".png");
    if (auto err = write_if_changed(file, icon.png)) return err;
  }
  return write_if_changed(*base / "applications" / (e.id + ".desktop"), menu_entry_text(e));
}

}  // namespace zd::platform
