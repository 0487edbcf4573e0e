// What hosting can do on this desktop: read the screen and inject input. On X11 both are open to
// every client of the display, so the checks are whether the display answers a capture and offers
// XTEST; a Wayland session gives neither to X clients.
#pragma once
#include <string>

namespace zd::remote {

struct Permissions {
  bool input = false;
  bool screen = false;
  std::string why;  // empty when both are true
};

Permissions permission_status();

}  // namespace zd::remote
