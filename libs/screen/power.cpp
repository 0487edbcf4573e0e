#include "screen/power.h"

#include <memory>
#include <mutex>

#include "screen/xconn.h"

namespace zd::screen::power {

void user_active() {
  static std::mutex m;
  static std::unique_ptr<XConn> x;
  std::lock_guard l(m);
  if (!x) x = open_x(nullptr);
  if (!x) return;
  XResetScreenSaver(x->dpy);
  XFlush(x->dpy);
}

}  // namespace zd::screen::power
