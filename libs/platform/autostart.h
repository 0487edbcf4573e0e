// Login items as XDG autostart entries: a desktop file in $XDG_CONFIG_HOME/autostart that the
// session starts at login.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zd::platform {

struct LoginItem {
  std::string id;    // the file is "<id>.desktop"
  std::string name;  // Name= of the entry
  std::vector<std::string> command;  // program and arguments
};

// 1 when the entry is there and enabled, 0 otherwise; none without a home folder.
std::optional<int> login_item_status(const std::string& id);
// Writes (on) or removes (off) the entry; none, or a sentence saying what failed.
std::optional<std::string> set_login_item(const LoginItem& item, bool on);
// The Exec= value of a command, each argument quoted as the desktop-entry rules ask.
std::string desktop_exec(const std::vector<std::string>& command);

}  // namespace zd::platform
