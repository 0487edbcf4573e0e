#include "app/remote/syskeys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace zd::syskeys {

namespace {

constexpr std::uint32_t KEYSYM_TAB = 0xff09;
constexpr auto VERDICT_WAIT = std::chrono::seconds(2);

std::atomic<bool> KEEP{false};
std::atomic<bool> RUNNING{false};
std::mutex start_m;
// Wakes the thread when the keep flag changes.
int wake_fd = -1;

bool wayland() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (type && std::string_view(type) == "wayland") || (std::getenv("WAYLAND_DISPLAY") && !std::getenv("DISPLAY"));
}

std::vector<xcb_keycode_t> tab_codes(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto first = setup->min_keycode;
  std::uint8_t count = setup->max_keycode - first + 1;
  std::vector<xcb_keycode_t> out;
  auto* reply = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (!reply) return out;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  int per = reply->keysyms_per_keycode;
  for (int k = 0; k < count; ++k)
    for (int i = 0; i < per; ++i)
      if (syms[k * per + i] == KEYSYM_TAB) {
        out.push_back(static_cast<xcb_keycode_t>(first + k));
        break;
      }
  free(reply);
  return out;
}

// Super with and without Shift, each with and without Caps Lock and Num Lock (Mod2).
std::vector<std::uint16_t> masks() {
  std::vector<std::uint16_t> out;
  for (int shift : {0, int(XCB_MOD_MASK_SHIFT)})
    for (int lock : {0, int(XCB_MOD_MASK_LOCK)})
      for (int num : {0, int(XCB_MOD_MASK_2)}) out.push_back(static_cast<std::uint16_t>(XCB_MOD_MASK_4 | shift | lock | num));
  return out;
}

bool grab(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_keycode_t>& codes) {
  bool ok = true;
  for (auto code : codes)
    for (auto m : masks()) {
      xcb_generic_error_t* e =
          xcb_request_check(c, xcb_grab_key_checked(c, 0, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (e) {
        ok = false;
        free(e);
      }
    }
  return ok;
}

void ungrab(xcb_connection_t* c, xcb_window_t root, const std::vector<xcb_keycode_t>& codes) {
  for (auto code : codes)
    for (auto m : masks()) xcb_ungrab_key(c, code, root, m);
  xcb_flush(c);
}

struct Verdict {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> value;
  bool abandoned = false;  // the starter stopped waiting: a late verdict is nobody's
  // False when nobody waits any more; a true verdict then marks the grab running in the same step.
  bool give(bool v) {
    {
      std::lock_guard l(m);
      if (abandoned) return false;
      if (!value) value = v;
      if (v) RUNNING.store(true);
    }
    cv.notify_all();
    return true;
  }
};

void run(std::shared_ptr<Verdict> verdict, std::function<void(bool, bool)> emit, int wake_read) {
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } closing{wake_read};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    verdict->give(false);
    return;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto codes = tab_codes(c);
  // A trial grab: another program holding Super+Tab refuses it here.
  if (codes.empty() || !grab(c, root, codes)) {
    ungrab(c, root, codes);
    xcb_disconnect(c);
    verdict->give(false);
    return;
  }
  // Its starter gave up waiting and closed the other end of the wake socket: end here rather than
  // poll a closed socket for ever.
  if (!verdict->give(true)) {
    xcb_disconnect(c);
    return;
  }
  bool grabbed = true;
  for (;;) {
    bool want = KEEP.load();
    if (want != grabbed) {
      if (want)
        grab(c, root, codes);
      else
        ungrab(c, root, codes);
      grabbed = want;
    }
    xcb_flush(c);
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[64];
      ssize_t n;
      while ((n = ::read(wake_read, buf, sizeof buf)) > 0) {
      }
      if (n == 0) break;  // nobody can wake this thread any more
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      std::uint8_t type = ev->response_type & 0x7f;
      // While Tab is down the whole keyboard is ours; only Tab itself is reported.
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && KEEP.load() &&
          std::find(codes.begin(), codes.end(), k->detail) != codes.end())
        emit(type == XCB_KEY_PRESS, (k->state & XCB_MOD_MASK_SHIFT) != 0);
      free(ev);
    }
    if (xcb_connection_has_error(c)) break;
  }
  RUNNING.store(false);
  xcb_disconnect(c);
}

}  // namespace

void keep(bool on) {
  KEEP.store(on);
  std::lock_guard l(start_m);
  // A socket, not a pipe: a thread that has ended must not take the process down with SIGPIPE.
  if (wake_fd >= 0) (void)::send(wake_fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool keeping() { return KEEP.load(); }
bool running() { return RUNNING.load(); }

bool start(std::function<void(bool down, bool shift)> emit) {
  std::lock_guard l(start_m);
  if (RUNNING.load()) return true;
  if (wayland()) return false;
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) != 0) return false;
  auto verdict = std::make_shared<Verdict>();
  try {
    // The thread stays for the rest of the process, as the grab does.
    std::thread([verdict, emit = std::move(emit), r = p[0]] { run(verdict, emit, r); }).detach();
  } catch (const std::system_error&) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  std::unique_lock vl(verdict->m);
  bool got = verdict->cv.wait_for(vl, VERDICT_WAIT, [&] { return verdict->value.has_value(); });
  if (!got) verdict->abandoned = true;
  if (got && *verdict->value) {
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = p[1];
    return true;
  }
  // The thread ends on its own; its end of the socket stays with it.
  ::close(p[1]);
  return false;
}

}  // namespace zd::syskeys
