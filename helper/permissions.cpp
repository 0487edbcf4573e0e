#include "helper/permissions.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "screen/xconn.h"

namespace zd::helper {

Permissions read_permissions() {
  Permissions out;
  std::string err;
  auto x = screen::open_x(&err);
  if (!x) return out;
  int ev = 0, er = 0, major = 0, minor = 0;
  out.input = XTestQueryExtension(x->dpy, &ev, &er, &major, &minor) == True;
  // One pixel of the root window: refused by a server whose access control forbids reading it.
  x->reset_errors();
  XImage* img = XGetImage(x->dpy, DefaultRootWindow(x->dpy), 0, 0, 1, 1, AllPlanes, ZPixmap);
  XSync(x->dpy, False);
  out.screen = img != nullptr && x->errors() == 0;
  if (img) XDestroyImage(img);
  return out;
}

std::string permissions_json(const Permissions& p) {
  return std::string("{\"input\":") + (p.input ? "true" : "false") + ",\"screen\":" + (p.screen ? "true" : "false") +
         "}";
}

}  // namespace zd::helper
