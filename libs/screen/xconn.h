// Our own X connections and the process's X error handler: an error on a connection of ours (a
// monitor that went away under a capture, a key code the server lacks) is counted on it instead of
// ending the process; errors on other connections (the toolkit's) go to the handler found before.
#pragma once
#include <X11/Xlib.h>

#include <memory>
#include <string>

namespace zd::screen {

struct XConn {
  explicit XConn(::Display* d) : dpy(d) {}
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;
  ::Display* dpy = nullptr;
  // Errors seen on this connection since the last reset (synchronise with XSync first).
  int errors() const;
  void reset_errors() const;
};

// Opens $DISPLAY as a connection of ours; an error text when there is none.
std::unique_ptr<XConn> open_x(std::string* error);

}  // namespace zd::screen
