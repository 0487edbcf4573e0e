#include "screen/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "screen/xconn.h"

namespace zd::screen {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Display> read_monitors(const XConn& x) {
  std::vector<Display> out;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(x.dpy, DefaultRootWindow(x.dpy), True, &n);
  for (int i = 0; i < n; ++i) {
    Display d;
    d.id = static_cast<std::uint32_t>(mons[i].name);
    d.x = mons[i].x;
    d.y = mons[i].y;
    d.width = mons[i].width;
    d.height = mons[i].height;
    if (char* s = XGetAtomName(x.dpy, mons[i].name)) {
      d.name = s;
      XFree(s);
    }
    if (mons[i].primary)
      out.insert(out.begin(), std::move(d));
    else
      out.push_back(std::move(d));
  }
  if (mons) XRRFreeMonitors(mons);
  if (out.empty()) {
    // A server without RandR monitors: the whole screen is the one display.
    ::Screen* s = DefaultScreenOfDisplay(x.dpy);
    out.push_back(Display{0, 0, 0, WidthOfScreen(s), HeightOfScreen(s), "screen"});
  }
  return out;
}

std::expected<Display, std::string> pick(const XConn& x, std::optional<std::uint32_t> id) {
  auto all = read_monitors(x);
  if (!id) return all.front();
  for (const Display& d : all)
    if (d.id == *id) return d;
  return std::unexpected(std::string(NO_DISPLAY));
}

// A rectangle of a display, right and bottom excluded; empty when it holds no pixel.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
  bool empty() const { return left >= right || top >= bottom; }
  void add(Box b) {
    if (b.empty()) return;
    if (empty()) {
      *this = b;
      return;
    }
    left = std::min(left, b.left);
    top = std::min(top, b.top);
    right = std::max(right, b.right);
    bottom = std::max(bottom, b.bottom);
  }
  // Whether reading whole rows of one overwrites part of the other.
  bool shares_rows(Box b) const { return !empty() && !b.empty() && top < b.bottom && b.top < bottom; }
  Box clip(const Display& mon) const {
    return {std::max(left, 0), std::max(top, 0), std::min(right, mon.width), std::min(bottom, mon.height)};
  }
};

// Where the pointer's image lies on the display.
struct Pointer {
  Box box;
  unsigned long serial = 0;
  bool operator==(const Pointer&) const = default;
};

// Output pixels on each side of a changed area that the scaling filter also reaches.
constexpr int FILTER_REACH = 2;

Pointer place(const XFixesCursorImage* c, const Display& mon) {
  if (!c) return {};
  int left = c->x - c->xhot - mon.x, top = c->y - c->yhot - mon.y;
  return {Box{left, top, left + c->width, top + c->height}.clip(mon), c->cursor_serial};
}

// Premultiplied ARGB cursor pixels over BGRX screen pixels.
void blend_cursor(const XFixesCursorImage* c, std::uint8_t* px, int stride, const Display& mon) {
  int left = c->x - c->xhot - mon.x, top = c->y - c->yhot - mon.y;
  for (int cy = 0; cy < c->height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= mon.height) continue;
    for (int cx = 0; cx < c->width; ++cx) {
      int xx = left + cx;
      if (xx < 0 || xx >= mon.width) continue;
      auto v = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);
      std::uint32_t a = v >> 24;
      if (a == 0) continue;
      std::uint8_t* d = px + std::size_t(y) * stride + std::size_t(xx) * 4;
      std::uint32_t inv = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v & 0xFF) + d[0] * inv / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((v >> 8) & 0xFF) + d[1] * inv / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((v >> 16) & 0xFF) + d[2] * inv / 255));
    }
  }
}

}  // namespace

std::expected<std::vector<Display>, std::string> displays() {
  std::string err;
  auto x = open_x(&err);
  if (!x) return std::unexpected(err);
  return read_monitors(*x);
}

std::expected<Display, std::string> find_display(std::optional<std::uint32_t> id) {
  std::string err;
  auto x = open_x(&err);
  if (!x) return std::unexpected(err);
  return pick(*x, id);
}

Size fit_size(std::int64_t w, std::int64_t h, std::uint32_t max_w, std::uint32_t max_h) {
  double W = static_cast<double>(std::max<std::int64_t>(w, 1)), H = static_cast<double>(std::max<std::int64_t>(h, 1));
  double s = std::min({static_cast<double>(max_w) / W, static_cast<double>(max_h) / H, 1.0});
  auto side = [s](double v) {
    auto n = static_cast<std::uint32_t>(v * s);
    n &= ~1u;
    return std::max<std::uint32_t>(n, 2);
  };
  return Size{side(W), side(H)};
}

struct Capture::Impl {
  std::unique_ptr<XConn> x;
  XImage* img = nullptr;  // the display's pixels in shared memory, kept between grabs
  XShmSegmentInfo shm{};
  bool use_shm = false;
  Bytes pixels;  // the same without shared memory
  bool fixes = false;
  int fixes_event = 0;
  Damage damage = 0;  // none: the server cannot tell changes, so every interval is read
  int damage_event = 0;
  XserverRegion parts = 0;
  int xi_opcode = -1;  // raw pointer motion, when XInput 2 is there
  int wake = -1;       // eventfd: stop or refresh
  Bytes scaled;

  ~Impl() {
    NoSigpipe quiet;
    if (x && !x->lost()) {
      if (damage) XDamageDestroy(x->dpy, damage);
      if (parts) XFixesDestroyRegion(x->dpy, parts);
    }
    if (img && x->lost()) {
      // Nothing to detach from a server that is gone; only our side of the memory.
      if (use_shm) {
        shmdt(shm.shmaddr);
        img->data = nullptr;
      }
      XDestroyImage(img);
    } else if (img) {
      if (use_shm) XShmDetach(x->dpy, &shm);
      XDestroyImage(img);
      if (use_shm) {
        XSync(x->dpy, False);
        shmdt(shm.shmaddr);
      }
    }
    if (wake >= 0) close(wake);
  }

  // Asks the server to report changes of the screen and of the pointer; whatever it lacks is
  // made up for by reading more often (no DAMAGE) or not at all (no pointer notices).
  void listen() {
    ::Display* dpy = x->dpy;
    Window root = DefaultRootWindow(dpy);
    int err = 0;
    if (fixes) {
      int ferr = 0;
      XFixesQueryExtension(dpy, &fixes_event, &ferr);
      XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    }
    int major = 0, minor = 0;
    if (fixes && XDamageQueryExtension(dpy, &damage_event, &err) &&
        XDamageQueryVersion(dpy, &major, &minor)) {
      x->reset_errors();
      damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
      parts = XFixesCreateRegion(dpy, nullptr, 0);
      XSync(dpy, False);
      if (x->errors() != 0) {
        if (damage) XDamageDestroy(dpy, damage);
        if (parts) XFixesDestroyRegion(dpy, parts);
        damage = 0;
        parts = 0;
      }
    }
    int ev = 0;
    major = 2;
    minor = 0;
    if (XQueryExtension(dpy, "XInputExtension", &xi_opcode, &ev, &err) &&
        XIQueryVersion(dpy, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(dpy, root, &mask, 1);
    } else {
      xi_opcode = -1;
    }
    XSync(dpy, False);
  }
};

std::expected<std::unique_ptr<Capture>, std::string> Capture::start(std::optional<std::uint32_t> display,
                                                                    std::uint32_t max_w, std::uint32_t max_h,
                                                                    std::uint32_t fps, FrameCallback cb,
                                                                    EndCallback on_end) {
  std::unique_ptr<Capture> c(new Capture());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  std::string err;
  im.x = open_x(&err);
  if (!im.x) return std::unexpected(err);
  ::Display* dpy = im.x->dpy;
  auto mon = pick(*im.x, display);
  if (!mon) return std::unexpected(mon.error());
  // Only the part of the monitor that lies on the screen can be read.
  ::Screen* scr = DefaultScreenOfDisplay(dpy);
  Display d = *mon;
  d.width = std::min(d.width, WidthOfScreen(scr) - d.x);
  d.height = std::min(d.height, HeightOfScreen(scr) - d.y);
  if (d.x < 0 || d.y < 0 || d.width < 2 || d.height < 2) return std::unexpected(std::string(NO_DISPLAY));
  c->display_ = d;
  c->out_ = fit_size(d.width, d.height, max_w, max_h);
  c->fps_ = std::max<std::uint32_t>(fps, 1);
  c->cb_ = std::move(cb);
  c->on_end_ = std::move(on_end);

  Visual* vis = DefaultVisualOfScreen(scr);
  int depth = DefaultDepthOfScreen(scr);
  if (depth != 24 && depth != 32) return std::unexpected("capture could not be set up: the screen's colour depth is not 24 bits");
  int ev = 0, er = 0;
  im.fixes = XFixesQueryExtension(dpy, &ev, &er);
  if (XShmQueryExtension(dpy)) {
    im.img = XShmCreateImage(dpy, vis, depth, ZPixmap, nullptr, &im.shm, d.width, d.height);
    if (im.img) {
      im.shm.shmid = shmget(IPC_PRIVATE, std::size_t(im.img->bytes_per_line) * im.img->height, IPC_CREAT | 0600);
      if (im.shm.shmid >= 0) {
        im.shm.shmaddr = im.img->data = static_cast<char*>(shmat(im.shm.shmid, nullptr, 0));
        im.shm.readOnly = False;
        im.x->reset_errors();
        bool ok = im.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &im.shm);
        XSync(dpy, False);
        // Marked for removal now: it goes when both sides have detached, however we end.
        shmctl(im.shm.shmid, IPC_RMID, nullptr);
        if (ok && im.x->errors() == 0) {
          im.use_shm = true;
        } else {
          if (im.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(im.shm.shmaddr);
          im.img->data = nullptr;
          XDestroyImage(im.img);
          im.img = nullptr;
        }
      } else {
        XDestroyImage(im.img);
        im.img = nullptr;
      }
    }
  }
  if (im.img && im.img->bits_per_pixel != 32) return std::unexpected("capture could not be set up: unexpected pixel layout");
  if (!im.use_shm) im.pixels.resize(std::size_t(d.width) * d.height * 4);
  im.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (im.wake < 0) return std::unexpected("capture could not be set up: no event descriptor");
  im.listen();
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

Capture::~Capture() {
  stop_ = true;
  if (impl_) {
    std::uint64_t one = 1;
    if (impl_->wake >= 0) (void)!write(impl_->wake, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void Capture::refresh() {
  refresh_ = true;
  std::uint64_t one = 1;
  if (impl_ && impl_->wake >= 0) (void)!write(impl_->wake, &one, sizeof one);
}

void Capture::run() {
  NoSigpipe quiet;  // for the thread's whole life
  Impl& im = *impl_;
  ::Display* dpy = im.x->dpy;
  const Window root = DefaultRootWindow(dpy);
  const auto interval = std::chrono::microseconds(1000000 / fps_);
  const bool scale = out_.width != std::uint32_t(display_.width) || out_.height != std::uint32_t(display_.height);
  Frame f;
  f.width = out_.width;
  f.height = out_.height;
  f.nv12.resize(std::size_t(out_.width) * out_.height * 3 / 2);
  if (scale) im.scaled.resize(std::size_t(out_.width) * out_.height * 4);
  std::uint8_t* px = im.use_shm ? reinterpret_cast<std::uint8_t*>(im.img->data) : im.pixels.data();
  const int stride = im.use_shm ? im.img->bytes_per_line : display_.width * 4;
  const Box all{0, 0, display_.width, display_.height};

  bool changed = true;                    // the first picture at once
  bool pointer = false;                   // the pointer may have moved or changed its image
  bool whole = true;                      // every row is read, not only those that changed
  std::optional<Clock::time_point> last;  // of the last frame
  Pointer drawn;                          // the pointer as the kept frame shows it
  const auto t0 = Clock::now();

  // Reads what changed into the kept pixels and frame and hands the frame on, stamped with the
  // moment the read began; false when nothing on this display changed.
  auto grab = [&](Clock::time_point at) -> bool {
    Box box = whole || !im.damage ? all : Box{};
    whole = false;
    if (im.damage) {
      // Emptied before the read: a change from now on is told again.
      XDamageSubtract(dpy, im.damage, None, im.parts);
      int n = 0;
      XRectangle b{};
      if (XRectangle* r = XFixesFetchRegionAndBounds(dpy, im.parts, &n, &b)) XFree(r);
      int left = b.x - display_.x, top = b.y - display_.y;
      if (n > 0) box.add(Box{left, top, left + b.width, top + b.height}.clip(display_));
    }
    XFixesCursorImage* cur = im.fixes ? XFixesGetCursorImage(dpy) : nullptr;
    Pointer now = place(cur, display_);
    if (!(now == drawn)) {
      box.add(drawn.box);  // where it was, now without it
      box.add(now.box);
    } else if (box.shares_rows(now.box)) {
      box.add(now.box);  // read again, so drawn again whole
    }
    drawn = now;
    if (box.empty()) {
      if (cur) XFree(cur);
      return false;
    }
    // Whole pairs of rows and columns, as 4:2:0 takes them.
    box.left &= ~1;
    box.top &= ~1;
    box.right = std::min(display_.width, (box.right + 1) & ~1);
    box.bottom = std::min(display_.height, (box.bottom + 1) & ~1);
    int h = box.bottom - box.top;
    bool read = false;
    if (im.use_shm) {
      // Whole rows of the kept image: the server writes them in place at its own row length.
      XImage band = *im.img;
      band.height = h;
      band.data = im.img->data + std::size_t(box.top) * stride;
      read = XShmGetImage(dpy, root, &band, display_.x, display_.y + box.top, AllPlanes);
    } else if (XImage* img = XGetImage(dpy, root, display_.x, display_.y + box.top, display_.width, h,
                                       AllPlanes, ZPixmap)) {
      if (img->bits_per_pixel == 32) {
        for (int r = 0; r < h; ++r)
          std::memcpy(px + std::size_t(box.top + r) * stride,
                      img->data + std::size_t(r) * img->bytes_per_line, std::size_t(display_.width) * 4);
        read = true;
      }
      XDestroyImage(img);
    }
    if (!read) {
      if (cur) XFree(cur);
      drawn = {};
      whole = true;
      return false;
    }
    if (cur && !now.box.empty() && now.box.top >= box.top && now.box.bottom <= box.bottom)
      blend_cursor(cur, px, stride, display_);
    if (cur) XFree(cur);
    // The part of the frame this changes; with scaling, what the filter reaches from it too.
    const int ow = int(out_.width), oh = int(out_.height);
    Box out = box;
    if (scale) {
      auto lo = [](int v, int o, int in) {
        return std::max(0, int(std::int64_t(v) * o / in) - FILTER_REACH) & ~1;
      };
      auto hi = [](int v, int o, int in) {
        return std::min(o, (int((std::int64_t(v) * o + in - 1) / in) + FILTER_REACH + 1) & ~1);
      };
      out = {lo(box.left, ow, display_.width), lo(box.top, oh, display_.height),
             hi(box.right, ow, display_.width), hi(box.bottom, oh, display_.height)};
      libyuv::ARGBScaleClip(px, stride, display_.width, display_.height, im.scaled.data(), ow * 4, ow, oh,
                            out.left, out.top, out.right - out.left, out.bottom - out.top,
                            libyuv::kFilterBox);
    }
    const std::uint8_t* src =
        scale ? im.scaled.data() + std::size_t(out.top) * ow * 4 + std::size_t(out.left) * 4
              : px + std::size_t(out.top) * stride + std::size_t(out.left) * 4;
    std::uint8_t* y = f.nv12.data();
    std::uint8_t* uv = y + std::size_t(ow) * oh;
    libyuv::ARGBToNV12(src, scale ? ow * 4 : stride, y + std::size_t(out.top) * ow + out.left, ow,
                       uv + std::size_t(out.top / 2) * ow + out.left, ow, out.right - out.left,
                       out.bottom - out.top);
    f.pts_us = std::chrono::duration_cast<std::chrono::microseconds>(at - t0).count();
    f.changed_top = std::uint32_t(out.top);
    f.changed_bottom = std::uint32_t(out.bottom);
    if (cb_) cb_(f);
    return true;
  };

  while (!stop_) {
    // XPending reads what the server sent; on a lost server it returns at once.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (im.damage && ev.type == im.damage_event + XDamageNotify)
        changed = true;
      else if (im.fixes && ev.type == im.fixes_event + XFixesCursorNotify)
        pointer = true;
      else if (ev.type == GenericEvent && ev.xcookie.extension == im.xi_opcode)
        pointer = true;
    }
    if (im.x->lost()) {
      if (on_end_) on_end_(LOST_DISPLAY);
      return;
    }
    if (refresh_.exchange(false)) changed = whole = true;
    if (!im.damage) changed = true;  // nothing tells us what changed: a clock it is
    auto now = Clock::now();
    std::optional<Clock::time_point> due;
    if (changed || pointer) {
      due = last ? *last + interval : now;
      if (now >= *due) {
        changed = pointer = false;
        // A read that found nothing to show does not hold the next change back.
        if (grab(now)) last = now;
        continue;
      }
    }
    XFlush(dpy);
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {im.wake, POLLIN, 0}};
    timespec ts{};
    timespec* limit = nullptr;
    if (due) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*due - now).count();
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      limit = &ts;
    }
    if (ppoll(fds, 2, limit, nullptr) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t n = 0;
      (void)!read(im.wake, &n, sizeof n);
    }
  }
}

}  // namespace zd::screen
