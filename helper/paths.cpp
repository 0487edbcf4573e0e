#include "helper/paths.h"

#include <cstdlib>
#include <system_error>

#include "remote-host/daemon.h"

namespace zd::helper {
namespace fs = std::filesystem;

Paths installed_paths() {
  Paths p;
  p.socket = std::string(daemon::SOCKET_PATH);
  std::error_code ec;
  p.self = fs::read_symlink("/proc/self/exe", ec);
  // <bundle>/Contents/Helpers/<helper>.app/Contents/MacOS/<helper program>
  fs::path contents = p.self.parent_path().parent_path().parent_path().parent_path().parent_path();
  p.app_program = contents / "MacOS" / ZD_APP_PROGRAM_NAME;
  p.daemon_unit = contents / "Resources" / Paths::DAEMON_UNIT;
#ifdef ZD_TEST_HOOKS
  auto env = [](const char* name, auto& out) {
    if (const char* v = std::getenv(name); v && *v) out = v;
  };
  env("ZAVIKTERM_HELPER_ROOT", p.root);
  env("ZAVIKTERM_HELPER_SOCKET", p.socket);
  env("ZAVIKTERM_HELPER_APP", p.app_program);
  env("ZAVIKTERM_HELPER_UNIT", p.daemon_unit);
  env("ZAVIKTERM_HELPER_SHUTDOWN", p.shutdown);
  env("ZAVIKTERM_HELPER_SYSTEMCTL", p.systemctl);
  env("ZAVIKTERM_HELPER_PKCHECK", p.pkcheck);
  env("ZAVIKTERM_HELPER_LOGIN_DISPLAY", p.login_display);
  env("ZAVIKTERM_HELPER_LOGIN_XAUTHORITY", p.login_xauthority);
#endif
  return p;
}

}  // namespace zd::helper
