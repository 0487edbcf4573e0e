#include "screen/xconn.h"

#include <signal.h>

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

namespace zd::screen {

namespace {

struct State {
  int errors = 0;
  bool lost = false;
  std::uint64_t serial = 0;
};

std::mutex g_m;
std::map<::Display*, State>* g_conns = nullptr;
XErrorHandler g_prev = nullptr;
XIOErrorHandler g_prev_io = nullptr;
std::uint64_t g_serial = 0;
// Connections whose server went away: Xlib cannot close them (XCloseDisplay waits forever on the
// broken connection's lock), so only their socket is closed and the rest is kept, a few kilobytes
// per lost server.
std::vector<::Display*>* g_lost_conns = nullptr;

int on_error(::Display* d, XErrorEvent* e) {
  {
    std::lock_guard l(g_m);
    if (g_conns) {
      auto it = g_conns->find(d);
      if (it != g_conns->end()) {
        ++it->second.errors;
        return 0;
      }
    }
  }
  return g_prev ? g_prev(d, e) : 0;
}

bool mark_lost(::Display* d) {
  std::lock_guard l(g_m);
  if (!g_conns) return false;
  auto it = g_conns->find(d);
  if (it == g_conns->end()) return false;
  it->second.lost = true;
  return true;
}

// The toolkit's handler exits the process on any broken connection; ours only note it.
int on_io_error(::Display* d) {
  if (mark_lost(d)) return 0;
  return g_prev_io ? g_prev_io(d) : 0;
}

// Xlib's default here is exit(1); returning leaves the connection marked broken, so that each later
// call on it returns at once.
void on_io_exit(::Display* d, void*) { mark_lost(d); }

}  // namespace

NoSigpipe::NoSigpipe() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

NoSigpipe::~NoSigpipe() {
  if (was_blocked_) return;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigemptyset(&pending);
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

std::unique_ptr<XConn> open_x(std::string* error) {
  NoSigpipe quiet;
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) {
    if (error) *error = "no X display to capture (DISPLAY is not set or not reachable)";
    return nullptr;
  }
  std::lock_guard l(g_m);
  if (!g_conns) {
    g_conns = new std::map<::Display*, State>();
    g_prev = XSetErrorHandler(on_error);
    g_prev_io = XSetIOErrorHandler(on_io_error);
  }
  (*g_conns)[d] = State{0, false, ++g_serial};
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  auto x = std::make_unique<XConn>(d);
  x->serial = g_serial;
  return x;
}

XConn::~XConn() {
  if (!dpy) return;
  NoSigpipe quiet;
  // A server that went away unnoticed shows itself here rather than inside the close.
  if (!lost()) XSync(dpy, False);
  if (lost()) {
    close(ConnectionNumber(dpy));
    std::lock_guard l(g_m);
    if (!g_lost_conns) g_lost_conns = new std::vector<::Display*>();
    g_lost_conns->push_back(dpy);
    auto it = g_conns->find(dpy);
    if (it != g_conns->end() && it->second.serial == serial) g_conns->erase(it);
    return;
  }
  // Still registered while closing: a server lost during the close is only noted.
  XCloseDisplay(dpy);
  std::lock_guard l(g_m);
  auto it = g_conns->find(dpy);
  if (it != g_conns->end() && it->second.serial == serial) g_conns->erase(it);
}

int XConn::errors() const {
  std::lock_guard l(g_m);
  auto it = g_conns->find(dpy);
  return it == g_conns->end() ? 0 : it->second.errors;
}

void XConn::reset_errors() const {
  std::lock_guard l(g_m);
  (*g_conns)[dpy].errors = 0;
}

bool XConn::lost() const {
  std::lock_guard l(g_m);
  auto it = g_conns->find(dpy);
  return it != g_conns->end() && it->second.lost;
}

}  // namespace zd::screen
