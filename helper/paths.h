// Where the helper keeps its state and which programs it runs. Everything root owns lies under one
// root prefix ("/" when installed), so that tests run the real daemon inside a folder of their own.
#pragma once
#include <filesystem>
#include <string>

namespace zd::helper {

struct Paths {
  std::filesystem::path root = "/";
  std::string socket;                      // the helper socket
  std::filesystem::path self;              // this program
  std::filesystem::path app_program;       // the only program served on the socket
  std::filesystem::path daemon_unit;       // the daemon's own unit file, which registration enabled
  std::filesystem::path shutdown = "/sbin/shutdown";
  std::filesystem::path systemctl = "/bin/systemctl";
  std::filesystem::path pkcheck = "/usr/bin/pkcheck";
  // The login screen's X display and its authority file; empty: found at enable time.
  std::string login_display;
  std::string login_xauthority;

  std::filesystem::path state_dir() const { return root / "var/lib/zavikterm"; }
  std::filesystem::path record() const { return state_dir() / "prelogin.json"; }
  std::filesystem::path conf_dir() const { return root / "etc/zavikterm"; }
  std::filesystem::path agent_env() const { return conf_dir() / "loginwindow.env"; }
  std::filesystem::path unit_dir() const { return root / "etc/systemd/system"; }
  std::filesystem::path agent_unit() const { return unit_dir() / AGENT_UNIT; }
  std::filesystem::path log_dir() const { return root / "var/log/zavikterm"; }
  std::filesystem::path agent_log() const { return log_dir() / "loginwindow.log"; }
  std::filesystem::path polkit_action() const { return root / "usr/share/polkit-1/actions" / POLKIT_FILE; }

  static constexpr const char* AGENT_UNIT = "io.zavikworks.zavikterm.loginwindow.service";
  static constexpr const char* DAEMON_UNIT = "io.zavikworks.zavikterm.daemon.service";
  static constexpr const char* POLKIT_FILE = "io.zavikworks.zavikterm.policy";
};

// The installed layout: the application program sits four folders above the helper, in the
// bundle's Contents/MacOS, and the daemon's unit in its Contents/Resources. Test builds let the
// environment move the root, the socket, the application program, the daemon's unit, the system
// programs and the login display.
Paths installed_paths();

}  // namespace zd::helper
