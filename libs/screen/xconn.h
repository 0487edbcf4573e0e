// Our own X connections and the process's X error handlers: an error on a connection of ours (a
// monitor that went away under a capture, a key code the server lacks) is counted on it instead of
// ending the process, and so is the loss of the server itself (Xlib would exit); errors on other
// connections (the toolkit's) go to the handlers found before.
#pragma once
#include <X11/Xlib.h>

#include <cstdint>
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
  // The connection to the server broke; every later call on it returns at once and does nothing.
  bool lost() const;
  std::uint64_t serial = 0;  // tells this connection apart from a later one at the same address
};

// Keeps SIGPIPE from the calling thread while it lives: Xlib writes to a server that went away
// would raise it and end the process. A SIGPIPE raised meanwhile is taken, not delivered later.
// Every thread that calls Xlib on our connections holds one around the calls.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  bool was_blocked_ = false;
};

// Opens $DISPLAY as a connection of ours; an error text when there is none.
std::unique_ptr<XConn> open_x(std::string* error);

}  // namespace zd::screen
