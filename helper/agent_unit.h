// The login-screen agent's systemd unit and its environment file (the login screen's X display and
// authority file), which the daemon installs on "enable" and removes on "disable".
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "helper/paths.h"
#include "remote-host/helper_install.h"

namespace zd::helper {

using daemon::unit_word;

std::expected<std::string, std::string> agent_unit_text(const Paths& p);
// DISPLAY and XAUTHORITY of the display manager's X server; fails when neither is known safely.
std::expected<std::string, std::string> agent_env_text(const Paths& p);

// Writes the unit and its environment when their texts changed, then has systemd reload and enable
// the unit (it starts with the login screen after the next boot). Fails with the system's text.
std::expected<void, std::string> install_agent(const Paths& p);
// Stops and disables the agent, then removes its files. When systemd cannot stop it, nothing is
// removed and the failure is answered: the agent may still be serving.
std::expected<void, std::string> remove_agent(const Paths& p);
bool agent_installed(const Paths& p);

// The daemon's own unit, as root: disabled (it does not start again), or stopped without waiting
// (systemd ends this process). Fail with the system's text.
std::expected<void, std::string> unregister_daemon(const Paths& p);
std::expected<void, std::string> stop_daemon(const Paths& p);

// A small file of root's, when it exists and is no larger than the files the daemon writes.
std::optional<std::string> read_small(const std::filesystem::path& file);
// Root's own file: a fresh temporary (never through a link) with its final mode, then a rename.
std::expected<void, std::string> write_root_file(const std::filesystem::path& file, std::string_view text, mode_t mode);

}  // namespace zd::helper
