#include "screen/xconn.h"

#include <map>
#include <mutex>

namespace zd::screen {

namespace {

std::mutex g_m;
std::map<::Display*, int>* g_errors = nullptr;
XErrorHandler g_prev = nullptr;

int on_error(::Display* d, XErrorEvent* e) {
  {
    std::lock_guard l(g_m);
    if (g_errors) {
      auto it = g_errors->find(d);
      if (it != g_errors->end()) {
        ++it->second;
        return 0;
      }
    }
  }
  return g_prev ? g_prev(d, e) : 0;
}

}  // namespace

std::unique_ptr<XConn> open_x(std::string* error) {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) {
    if (error) *error = "no X display to capture (DISPLAY is not set or not reachable)";
    return nullptr;
  }
  std::lock_guard l(g_m);
  if (!g_errors) {
    g_errors = new std::map<::Display*, int>();
    g_prev = XSetErrorHandler(on_error);
  }
  (*g_errors)[d] = 0;
  return std::make_unique<XConn>(d);
}

XConn::~XConn() {
  if (!dpy) return;
  XCloseDisplay(dpy);
  std::lock_guard l(g_m);
  if (g_errors) g_errors->erase(dpy);
}

int XConn::errors() const {
  std::lock_guard l(g_m);
  auto it = g_errors->find(dpy);
  return it == g_errors->end() ? 0 : it->second;
}

void XConn::reset_errors() const {
  std::lock_guard l(g_m);
  (*g_errors)[dpy] = 0;
}

}  // namespace zd::screen
