#include "app/remote/permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

#include "screen/xconn.h"

namespace zd::remote {
namespace {
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::string_view(type) == "wayland";
}
}  // namespace

Permissions permission_status() {
  Permissions p;
  if (wayland_session()) {
    p.why = "This desktop runs Wayland, which lets no program read the screen or send input to it; "
            "log in to an X11 session to host remote desktop.";
    return p;
  }
  std::string error;
  auto x = screen::open_x(&error);
  if (!x) {
    p.why = error;
    return p;
  }
  ::Window root = DefaultRootWindow(x->dpy);
  XImage* img = XGetImage(x->dpy, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
  XSync(x->dpy, False);
  p.screen = img != nullptr && x->errors() == 0;
  if (img) XDestroyImage(img);
  int ev = 0, err = 0, major = 0, minor = 0;
  p.input = XTestQueryExtension(x->dpy, &ev, &err, &major, &minor) != 0;
  if (!p.screen) p.why = "The X display refused to show its screen to this program.";
  else if (!p.input) p.why = "The X display has no XTEST extension, so input cannot be sent to it.";
  return p;
}

}  // namespace zd::remote
