#include "screen/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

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

// Premultiplied ARGB cursor pixels over BGRX screen pixels.
void blend_cursor(::Display* dpy, std::uint8_t* px, int stride, const Display& mon) {
  XFixesCursorImage* c = XFixesGetCursorImage(dpy);
  if (!c) return;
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
  XFree(c);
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
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  bool use_shm = false;
  bool fixes = false;
  Bytes scaled;

  ~Impl() {
    NoSigpipe quiet;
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
  c->thread_ = std::thread([p = c.get()] { p->run(); });
  return c;
}

Capture::~Capture() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Capture::run() {
  NoSigpipe quiet;  // for the thread's whole life
  Impl& im = *impl_;
  ::Display* dpy = im.x->dpy;
  const auto interval = std::chrono::microseconds(1000000 / fps_);
  const bool scale = out_.width != std::uint32_t(display_.width) || out_.height != std::uint32_t(display_.height);
  Frame f;
  f.width = out_.width;
  f.height = out_.height;
  f.nv12.resize(std::size_t(out_.width) * out_.height * 3 / 2);
  if (scale) im.scaled.resize(std::size_t(out_.width) * out_.height * 4);
  auto next = Clock::now();
  const auto t0 = next;
  while (!stop_) {
    if (im.x->lost()) {
      if (on_end_) on_end_(LOST_DISPLAY);
      return;
    }
    auto now = Clock::now();
    if (now < next) {
      // Short sleeps, so a stop is seen quickly.
      std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(20)));
      continue;
    }
    next += interval;
    if (next < now) next = now + interval;  // fell behind: skip, do not catch up in a burst

    XImage* img = nullptr;
    bool owned = false;
    if (im.use_shm) {
      im.x->reset_errors();
      if (!XShmGetImage(dpy, DefaultRootWindow(dpy), im.img, display_.x, display_.y, AllPlanes)) continue;
      img = im.img;
    } else {
      img = XGetImage(dpy, DefaultRootWindow(dpy), display_.x, display_.y, display_.width, display_.height, AllPlanes,
                      ZPixmap);
      if (!img) continue;
      owned = true;
      if (img->bits_per_pixel != 32) {
        XDestroyImage(img);
        continue;
      }
    }
    auto* px = reinterpret_cast<std::uint8_t*>(img->data);
    int stride = img->bytes_per_line;
    if (im.fixes) blend_cursor(dpy, px, stride, display_);
    const std::uint8_t* src = px;
    int src_stride = stride;
    if (scale) {
      libyuv::ARGBScale(px, stride, display_.width, display_.height, im.scaled.data(), int(out_.width) * 4,
                        int(out_.width), int(out_.height), libyuv::kFilterBox);
      src = im.scaled.data();
      src_stride = int(out_.width) * 4;
    }
    std::uint8_t* y = f.nv12.data();
    std::uint8_t* uv = y + std::size_t(out_.width) * out_.height;
    libyuv::ARGBToNV12(src, src_stride, y, int(out_.width), uv, int(out_.width), int(out_.width), int(out_.height));
    if (owned) XDestroyImage(img);
    f.pts_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (cb_) cb_(f);
  }
}

}  // namespace zd::screen
