#!/usr/bin/python3
"""Glass-to-glass latency of remote desktop between two instances of the application, run by hand.

One application hosts on its own Xvfb of 1920x1080 and another views it from its own Xvfb, both
through the fake meeting point on loopback with no ICE servers. Once the host has allowed control
(or view only, --view-only), a painter on the host's display fills a patch of pixels with one of
two colours in turn, with a pause between; after each fill (its XSync) the time is taken, and a
poller reads the pixel under the patch's middle on the viewer's display until it shows the colour.
Painter and poller are threads of this process and use its monotonic clock, so the latency is
from pixels on the host's screen to pixels on the viewer's screen.

Inside the viewer's page, hooks on the decoder's input and on the canvas's drawImage take the
page's own times for the same change (performance.timeOrigin + performance.now(), wall clock,
against time.time() here): when the access unit reached the decoder, when the drawing of its
picture on the canvas began (so decoding and drawImage apart) and when it was drawn. They split the latency into the road to the page (capture, encoding,
transport, the viewer's back end and its byte channel), decoding and drawing, and painting the
window onto its screen. The drawn picture is paired with its unit by the chunk's timestamp; the
glass-to-glass figure itself needs neither the page nor its clock.

Then nothing on the host's screen changes for a while (--still): the CPU time of the host's process
tree and of its X server over that spell, and the pictures the viewer decoded meanwhile.

Then the patch moves and changes colour 60 times per second for a while: the frames the viewer
drew per second, and the CPU time (user + system, from /proc) of each application's process tree
(its web and network processes included), divided by the frames drawn. The X servers' CPU is shown
apart.

Run: scripts/bench/remote_glass.py [--app build/release/app/zavikterm] [--rounds 50] [--json]
        [--still 10] [--moving 10] [--view-only] [--compositing on|off|auto] [--nice -10]
(WebKit's compositing is off by default, as in the whole-window tests: on Xvfb, GL would run in
software; --nice runs everything it starts ahead of other work on a busy machine)
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import AppSession, Environment, guard_process  # noqa: E402
from ui_helpers import Ui, process_tree, sel, wait_for  # noqa: E402

MEETING_POINT = os.path.join(ROOT, "libs", "remote", "tests", "fixtures", "meeting_point.py")
HOST_SCREEN = "1920x1080x24"
VIEWER_SCREEN = "1680x1050x24"
# The patch, in the host's screen coordinates (the viewer's picture has the same size), away from
# the middle, where the pointer rests and is drawn into the picture.
PATCH = (1200, 240, 240, 240)
COLOURS = [(250, 200, 0), (0, 200, 250)]
LOCATE = (200, 40, 200)
# What the run asks of the page and the application by name; --dry-run checks they are still there.
TESTIDS = ("sidebar-tool", "remote-allow", "remote-host-id", "remote-host-code", "remote-view-only",
           "remote-allow-control", "remote-viewer-status", "remote-viewer-canvas")
COMMANDS = ("remote_view_open",)
TOLERANCE = 40
MOVING_STEPS_PER_S = 60


# --- X through libX11 ---------------------------------------------------------------------------

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XInitThreads()
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.POINTER(XImage)
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
_x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
_x11.XCreateWindow.restype = ctypes.c_ulong
_x11.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                               ctypes.c_ulong, ctypes.POINTER(XSetWindowAttributes)]
_x11.XCreateGC.restype = ctypes.c_void_p
_x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
_x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
_x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint]
_x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
_x11.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
CW_BACK_PIXEL = 1 << 1
CW_OVERRIDE_REDIRECT = 1 << 9


class X:
    """One connection to an X display; used from one thread only."""

    def __init__(self, display):
        self.dpy = _x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = _x11.XDefaultRootWindow(self.dpy)

    def grab(self, x, y, w, h):
        """The area's pixels as rows of BGRX bytes: (bytes, bytes per line)."""
        img = _x11.XGetImage(self.dpy, self.root, x, y, w, h, ALL_PLANES, ZPIXMAP)
        if not img:
            raise RuntimeError("XGetImage failed")
        try:
            bpl = img.contents.bytes_per_line
            return ctypes.string_at(img.contents.data, bpl * h), bpl
        finally:
            _x11.XDestroyImage(img)

    def size(self):
        return _x11.XDisplayWidth(self.dpy, 0), _x11.XDisplayHeight(self.dpy, 0)

    def pixel(self, x, y):
        data, _ = self.grab(x, y, 1, 1)
        return data[2], data[1], data[0]

    def close(self):
        _x11.XCloseDisplay(self.dpy)


class Painter(X):
    """A window above everything on the host's display, filled with one colour at a time."""

    def __init__(self, display, rect):
        super().__init__(display)
        x, y, w, h = rect
        self.w, self.h = w, h
        a = XSetWindowAttributes()
        a.override_redirect = 1
        a.background_pixel = 0x202020
        self.win = _x11.XCreateWindow(self.dpy, self.root, x, y, w, h, 0, 0, 1, None,
                                      CW_OVERRIDE_REDIRECT | CW_BACK_PIXEL, ctypes.byref(a))
        self.gc = _x11.XCreateGC(self.dpy, self.win, 0, None)
        _x11.XMapRaised(self.dpy, self.win)
        _x11.XSync(self.dpy, 0)

    def fill(self, rgb, at=None):
        """Fills the window (moved first when `at` is given); returns once the server has done it."""
        if at is not None:
            _x11.XMoveWindow(self.dpy, self.win, at[0], at[1])
        _x11.XSetForeground(self.dpy, self.gc, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
        _x11.XFillRectangle(self.dpy, self.win, self.gc, 0, 0, self.w, self.h)
        _x11.XSync(self.dpy, 0)

    def close(self):
        _x11.XFreeGC(self.dpy, self.gc)
        _x11.XDestroyWindow(self.dpy, self.win)
        super().close()


def near(p, c, tol=TOLERANCE):
    return all(abs(a - b) <= tol for a, b in zip(p, c))


class Poller(threading.Thread):
    """Reads one pixel of the viewer's display over and over; notes the first time it shows the
    colour it is waiting for."""

    def __init__(self, display, point):
        super().__init__(daemon=True)
        self.display, self.point = display, point
        self.lock = threading.Lock()
        self.want = None
        self.seen = None
        self.event = threading.Event()
        self.stop = False
        self.reads = 0
        self.gaps = []

    def expect(self, rgb):
        with self.lock:
            self.want, self.seen = rgb, None
            self.event.clear()

    def run(self):
        x = X(self.display)
        last = time.monotonic()
        try:
            while not self.stop:
                p = x.pixel(*self.point)
                now = time.monotonic()
                self.reads += 1
                with self.lock:
                    if self.want is not None:
                        self.gaps.append(now - last)
                        if near(p, self.want):
                            self.seen, self.want = now, None
                            self.event.set()
                last = now
                time.sleep(0.0003)
        finally:
            x.close()


def find_colour(data, bpl, w, h, rgb, step=4):
    """Where `rgb` covers the screen's BGRX rows, seen on a grid of `step` pixels: (middle, box) or
    None when fewer than a 20x20 patch's worth of grid points show it."""
    xs, ys = [], []
    r, g, b = rgb
    for y in range(0, h, step):
        row = data[y * bpl:y * bpl + w * 4]
        for x in range(0, w, step):
            i = x * 4
            if abs(row[i + 2] - r) <= TOLERANCE and abs(row[i + 1] - g) <= TOLERANCE and abs(row[i] - b) <= TOLERANCE:
                xs.append(x)
                ys.append(y)
    if len(xs) * step * step <= 400:
        return None
    x0, x1, y0, y1 = min(xs), max(xs), min(ys), max(ys)
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2

    def shows(x, y):
        i = y * bpl + x * 4
        return near((data[i + 2], data[i + 1], data[i]), rgb)
    if not shows(cx, cy):
        return None
    # The edges to the pixel, along the lines through the middle.
    while x0 > 0 and shows(x0 - 1, cy):
        x0 -= 1
    while x1 + 1 < w and shows(x1 + 1, cy):
        x1 += 1
    while y0 > 0 and shows(cx, y0 - 1):
        y0 -= 1
    while y1 + 1 < h and shows(cx, y1 + 1):
        y1 += 1
    cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
    return (cx, cy), (x0, y0, x1 - x0 + 1, y1 - y0 + 1)


def screen_size(display):
    x = X(display)
    try:
        return x.size()
    finally:
        x.close()


def locate(display, screen, rgb, timeout=30):
    """The middle of the area of `rgb` on the viewer's display."""
    w, h = (int(v) for v in screen.split("x")[:2])
    if screen_size(display) != (w, h):
        raise RuntimeError(f"the viewer's display is {screen_size(display)}, not the {w}x{h} asked for")
    x = X(display)
    try:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data, bpl = x.grab(0, 0, w, h)
            found = find_colour(data, bpl, w, h, rgb)
            if found:
                return found
            time.sleep(0.2)
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "remote-glass-viewer.ppm")
        with open(path, "wb") as f:
            f.write(b"P6 %d %d 255\n" % (w, h))
            for y in range(h):
                row = data[y * bpl:y * bpl + w * 4]
                f.write(bytes(v for i in range(0, w * 4, 4) for v in (row[i + 2], row[i + 1], row[i])))
        raise RuntimeError(f"the patch did not show on the viewer's display (what it showed: {path})")
    finally:
        x.close()


# --- CPU from /proc ---------------------------------------------------------------------------------

TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pids):
    """{pid: (command name, CPU seconds)}, user and system time of each live process."""
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[p] = (comm, (int(fields[11]) + int(fields[12])) / TICK)
    return out


class CpuWatch:
    """CPU time of an application's process tree (the driver that started it excluded), and of its
    X server, between start() and stop()."""

    def __init__(self, app):
        self.app = app

    def tree(self):
        return list(process_tree(self.app.driver_proc.pid))

    def start(self):
        self.t0 = cpu_of(self.tree())
        self.x0 = cpu_of([self.app.world.xvfb.pid])

    def stop(self):
        t1 = cpu_of(self.tree())
        x1 = cpu_of([self.app.world.xvfb.pid])
        by = {}
        for p, (comm, s) in t1.items():
            by[comm] = by.get(comm, 0.0) + s - self.t0.get(p, (comm, 0.0))[1]
        xs = sum(s - self.x0.get(p, ("", 0.0))[1] for p, (_, s) in x1.items())
        return by, xs


# --- the viewer page's side -------------------------------------------------------------------------

# Times in the page's wall clock (ms since the epoch, fractional). The decoder's input is keyed by
# the chunk's timestamp, which the drawn frame carries.
HOOKS = r"""
if (!window.__glass) {
  const G = window.__glass = { want: null, probe: null, hit: null, draws: 0, decodes: 0, decIn: new Map() };
  const wall = () => performance.timeOrigin + performance.now();
  const near = (p, c) => Math.abs(p[0] - c[0]) <= 40 && Math.abs(p[1] - c[1]) <= 40 && Math.abs(p[2] - c[2]) <= 40;
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    G.decodes++;
    G.decIn.set(chunk.timestamp, [wall(), chunk.byteLength]);
    if (G.decIn.size > 240) G.decIn.delete(G.decIn.keys().next().value);
    return decode.call(this, chunk);
  };
  // Reading a picture's planes (to find what changed), when the page does.
  G.copies = new Map();
  if (typeof VideoFrame === 'function' && VideoFrame.prototype.copyTo) {
    const copyTo = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function (...a) {
      const t0 = wall(), ts = this.timestamp;
      const p = copyTo.apply(this, a);
      p.then(() => { G.copies.set(ts, [t0, wall()]); if (G.copies.size > 240) G.copies.delete(G.copies.keys().next().value); },
             () => {});
      return p;
    };
  }
  // A decoded picture is drawn whole (on the shown canvas or off screen), and then the shown
  // canvas gets it or the part of it that changed.
  const drawImage = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const start = wall();
    const out = drawImage.call(this, img, ...rest);
    const frame = typeof img.timestamp === 'number' && img.displayWidth > 0;
    if (frame) G.frame = { timestamp: img.timestamp, w: img.displayWidth, h: img.displayHeight, start };
    if (this.canvas.getAttribute('data-testid') !== 'remote-viewer-canvas' || !G.frame) return out;
    G.draws++;
    G.picture = [G.frame.w, G.frame.h];
    G.canvas = [this.canvas.width, this.canvas.height];
    if (G.want) {
      const drawn = wall();
      // The probe is in the picture's pixels, read in the canvas's own.
      const sx = this.canvas.width / G.frame.w, sy = this.canvas.height / G.frame.h;
      const p = this.getImageData(Math.floor(G.probe[0] * sx), Math.floor(G.probe[1] * sy), 1, 1).data;
      if (near(p, G.want)) {
        const unit = G.decIn.get(G.frame.timestamp);
        const copy = G.copies.get(G.frame.timestamp);
        G.hit = { decIn: unit ? unit[0] : null, size: unit ? unit[1] : null, start: G.frame.start, drawn,
                  copyStart: copy ? copy[0] : null, copyEnd: copy ? copy[1] : null,
                  area: rest.length === 8 ? rest[6] * rest[7] : this.canvas.width * this.canvas.height };
        G.want = null;
      }
    }
    return out;
  };
}
"""


def clock_resolution(d):
    """The smallest step of the page's performance.now(), in ms."""
    return d.execute_script("""
        let best = Infinity, last = performance.now();
        const end = last + 50;
        while (true) { const n = performance.now(); if (n !== last) { best = Math.min(best, n - last); last = n; }
                       if (n > end) break; }
        return best;""")


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else float("nan")


def summary(values):
    return {"median": statistics.median(values), "p95": pct(values, 0.95), "max": max(values), "n": len(values)} \
        if values else None


# --- the run ----------------------------------------------------------------------------------------

def world(screen):
    """An Environment whose Xvfb has `screen`; the reads of the screens below take its size for given."""
    w = Environment(screen)
    want = tuple(int(v) for v in screen.split("x")[:2])
    if screen_size(w.display) != want:
        got = screen_size(w.display)
        w.close()
        raise RuntimeError(f"asked for a {want[0]}x{want[1]} screen, the display has {got[0]}x{got[1]}")
    return w


def dry_run(app_bin, say):
    """What the run sets up before it starts the applications, and then nothing: the meeting point,
    both screens at their sizes, the patch painted on the host's screen and found by the same read
    that finds it on the viewer's, and the names the run uses in the page and the application."""
    testids = open(os.path.join(ROOT, "web", "src", "lib", "testid.ts")).read()
    commands = open(os.path.join(ROOT, "web", "src", "lib", "ipc", "backend.ts")).read()
    missing = [t for t in TESTIDS if f'"{t}"' not in testids] + [c for c in COMMANDS if f"{c}:" not in commands]
    if missing:
        raise SystemExit("the page no longer has: " + ", ".join(missing))
    if app_bin and not os.access(app_bin, os.X_OK):
        raise SystemExit(f"no application at {app_bin}")
    mp = start_meeting_point()
    worlds = []
    try:
        for screen in (HOST_SCREEN, VIEWER_SCREEN):
            worlds.append(world(screen))
        host, viewer = worlds
        painter = Painter(host.display, PATCH)
        try:
            painter.fill(LOCATE)
            w, h = (int(v) for v in HOST_SCREEN.split("x")[:2])
            x = X(host.display)
            try:
                data, bpl = x.grab(0, 0, w, h)
            finally:
                x.close()
            found = find_colour(data, bpl, w, h, LOCATE)
            want = (PATCH[0] + PATCH[2] // 2, PATCH[1] + PATCH[3] // 2)
            if not found or max(abs(a - b) for a, b in zip(found[0], want)) > 4:
                raise SystemExit(f"the patch painted at {PATCH} was found at {found}")
        finally:
            painter.close()
        x = X(viewer.display)
        try:
            x.grab(0, 0, *(int(v) for v in VIEWER_SCREEN.split("x")[:2]))
        finally:
            x.close()
    finally:
        for w in worlds:
            w.close()
        mp.kill()
        mp.wait()
    say("set-up ok: meeting point, screens " + HOST_SCREEN + " and " + VIEWER_SCREEN + ", patch found")


def start_meeting_point():
    mp = subprocess.Popen([sys.executable, MEETING_POINT], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL)
    guard_process(mp.pid)
    line = mp.stdout.readline().decode()
    if not line.startswith("port "):
        mp.kill()
        raise SystemExit("the meeting point did not start")
    mp.url = f"http://127.0.0.1:{int(line.split()[1])}"
    return mp


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--app", default=os.path.join(ROOT, "build", "release", "app", "zavikterm"))
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--still", type=float, default=10.0, help="seconds of a still screen for the idle CPU")
    ap.add_argument("--moving", type=float, default=10.0, help="seconds of steady change for frames and CPU")
    ap.add_argument("--view-only", action="store_true", help="the host allows viewing only")
    ap.add_argument("--json", action="store_true", help="the figures as JSON instead of a table")
    ap.add_argument("--compositing", choices=("on", "off", "auto"), default="off",
                    help="WebKit's compositing: off as in the whole-window tests, on, or the application's choice")
    ap.add_argument("--nice", type=int, default=0,
                    help="run everything this starts at this niceness (negative: ahead of other work on the machine)")
    ap.add_argument("--dry-run", action="store_true",
                    help="set up what the run needs (meeting point, screens, patch) and stop before the applications")
    a = ap.parse_args()
    if a.nice:
        os.nice(a.nice)
    app_bin = os.path.abspath(a.app)
    say = (lambda *m: print(*m, file=sys.stderr, flush=True)) if a.json else (lambda *m: print(*m, flush=True))

    if a.dry_run:
        dry_run(app_bin if a.app != ap.get_default("app") else None, say)
        return
    mp = start_meeting_point()
    url = mp.url
    env = {"ZAVIKTERM_SYNC_SERVER": url, "ZAVIKTERM_ICE_SERVERS": "[]", "ZAVIKTERM_ICE_BIND": "127.0.0.1",
           "WEBKIT_DISABLE_COMPOSITING_MODE": {"on": "0", "off": "1", "auto": None}[a.compositing]}
    host = viewer = painter = poller = None
    try:
        say("starting the host…")
        host = AppSession(binary=app_bin, env=env, world=world(HOST_SCREEN))
        hu = Ui(host)
        hu.create_vault()
        hu.d.find_element(By.CSS_SELECTOR, '[data-testid="sidebar-tool"][data-tool="remote"]').click()
        hu.click("remote-allow")
        host_id = "".join(c for c in hu.one("remote-host-id", 60).text if c.isdigit())
        code = "".join(c for c in hu.text("remote-host-code") if c.isdigit())

        say("starting the viewer…")
        viewer = AppSession(binary=app_bin, env=env, world=world(VIEWER_SCREEN))
        d = viewer.driver
        before = set(d.window_handles)
        viewer.invoke("remote_view_open", {"id": host_id, "code": code[:4] + " " + code[4:], "relayOnly": False})
        [handle] = wait_for(lambda: list(set(d.window_handles) - before) or None, 30, "the viewer window")
        d.switch_to.window(handle)
        wait_for(lambda: d.execute_script("return document.readyState") == "complete", 30, "the viewer page")
        hu.click("remote-view-only" if a.view_only else "remote-allow-control")
        status = lambda: d.find_element(By.CSS_SELECTOR, sel("remote-viewer-status")).text
        wait_for(lambda: status().startswith("Viewing " if a.view_only else "Controlling "), 60, "the session to go live")
        d.execute_script(HOOKS)
        wait_for(lambda: d.execute_script(
            "const c = document.querySelector('[data-testid=remote-viewer-canvas]');"
            "return c && !c.classList.contains('hidden');"), 60, "the picture")

        painter = Painter(host.world.display, PATCH)
        painter.fill(LOCATE)
        point, box = locate(viewer.world.display, VIEWER_SCREEN, LOCATE)
        pic, held = wait_for(lambda: d.execute_script(
            "const G = window.__glass; return G.picture ? [G.picture, G.canvas] : null;"), 30, "a drawn picture")
        say(f"live: picture {pic[0]}x{pic[1]}, held by the canvas at {held[0]}x{held[1]}")
        probe = (PATCH[0] + PATCH[2] // 2, PATCH[1] + PATCH[3] // 2)
        d.execute_script("window.__glass.probe = arguments[0];", list(probe))
        resolution = clock_resolution(d)
        say(f"patch shown at {box[2]}x{box[3]} on the viewer's display, read at {point}; "
            f"page clock step {resolution:.3f} ms")

        poller = Poller(viewer.world.display, point)
        poller.start()
        rng = random.Random(1)
        glass, to_page, decode, to_glass = [], [], [], []
        decoding, drawing, reading, areas = [], [], [], []
        samples = []
        missed = 0
        load0 = os.getloadavg()
        for i in range(a.rounds + 2):  # the first two warm the road up
            c = COLOURS[i % 2]
            d.execute_script("window.__glass.hit = null; window.__glass.want = arguments[0];", list(c))
            poller.expect(c)
            painter.fill(c)
            t_mono, t_wall = time.monotonic(), time.time() * 1000
            seen = poller.event.wait(3)
            hit = None
            if seen and i >= 2:
                try:
                    hit = wait_for(lambda: d.execute_script("return window.__glass.hit"), 3, "the page's times")
                except AssertionError:
                    pass  # the screen showed it; the split of this round is only missing
            if i >= 2:
                if not seen:
                    missed += 1
                else:
                    g = (poller.seen - t_mono) * 1000
                    glass.append(g)
                    samples.append({"painted_at": t_wall, "glass_ms": g, "page": hit})
                    if hit and hit.get("decIn") is not None:
                        to_page.append(hit["decIn"] - t_wall)
                        decode.append(hit["drawn"] - hit["decIn"])
                        decoding.append(hit["start"] - hit["decIn"])
                        areas.append(hit["area"])
                        if hit.get("copyStart") is not None:
                            reading.append(hit["copyEnd"] - hit["copyStart"])
                        drawing.append(hit["drawn"] - hit["start"])
                        to_glass.append(g - (hit["drawn"] - t_wall))
            time.sleep(0.15 + rng.random() * 0.2)
        load1 = os.getloadavg()
        gaps = [g * 1000 for g in poller.gaps]
        poller.stop = True
        poller.join(5)

        hw, vw = CpuWatch(host), CpuWatch(viewer)
        say(f"still screen for {a.still:.0f} s…")
        time.sleep(1.0)  # the last round's picture settles
        decodes0 = d.execute_script("return window.__glass.decodes")
        hw.start()
        t_still = time.monotonic()
        time.sleep(a.still)
        hcpu_still, hx_still = hw.stop()
        still_s = time.monotonic() - t_still
        still_decodes = d.execute_script("return window.__glass.decodes") - decodes0
        load_still = os.getloadavg()

        say(f"steady change for {a.moving:.0f} s…")
        step = 1.0 / MOVING_STEPS_PER_S
        stop_at = None
        draws0 = None
        n = 0
        t_next = time.monotonic()
        palette = [(250, 200, 0), (0, 200, 250), (220, 60, 60), (60, 220, 60)]
        span = 1920 - PATCH[2] - 200
        warm = 1.0
        t_begin = time.monotonic()
        while True:
            now = time.monotonic()
            if draws0 is None and now - t_begin >= warm:
                draws0 = d.execute_script("return window.__glass.draws")
                hw.start()
                vw.start()
                t0 = time.monotonic()
                stop_at = t0 + a.moving
            if stop_at is not None and now >= stop_at:
                break
            x = 100 + (n * 17) % span
            painter.fill(palette[n % len(palette)], at=(x, PATCH[1]))
            n += 1
            t_next += step
            time.sleep(max(0.0, t_next - time.monotonic()))
        draws1 = d.execute_script("return window.__glass.draws")
        t1 = time.monotonic()
        hcpu, hx = hw.stop()
        vcpu, vx = vw.stop()
        secs = t1 - t0
        frames = draws1 - draws0
        load2 = os.getloadavg()

        result = {
            "app": app_bin,
            "rounds": a.rounds, "missed": missed,
            "host_screen": HOST_SCREEN, "viewer_screen": VIEWER_SCREEN, "picture": pic, "canvas": held,
            "patch_on_viewer": box[2:],
            "clock": "CLOCK_MONOTONIC of this process for glass to glass; page times in performance.timeOrigin"
                     " + performance.now() against time.time()",
            "poll_period_ms": statistics.median(gaps) if gaps else None,
            "page_clock_step_ms": resolution,
            "glass_ms": summary(glass),
            "to_page_ms": summary(to_page), "decode_draw_ms": summary(decode),
            "decoding_ms": summary(decoding), "reading_planes_ms": summary(reading),
            "drawn_area_px": summary(areas), "draw_image_ms": summary(drawing), "drawn_to_glass_ms": summary(to_glass),
            "still_s": still_s,
            "still_host_cpu_ms_per_s": sum(hcpu_still.values()) * 1000 / still_s,
            "still_host_cpu_by_process_ms_per_s": {k: v * 1000 / still_s for k, v in hcpu_still.items() if v > 0},
            "still_host_xvfb_cpu_ms_per_s": hx_still * 1000 / still_s,
            "still_pictures_decoded": still_decodes,
            "moving_s": secs, "changes_per_s": n / (time.monotonic() - t_begin),
            "frames_per_s": frames / secs,
            "host_cpu_ms_per_frame": sum(hcpu.values()) * 1000 / frames if frames else None,
            "viewer_cpu_ms_per_frame": sum(vcpu.values()) * 1000 / frames if frames else None,
            "host_cpu_by_process_ms_per_frame": {k: v * 1000 / frames for k, v in hcpu.items() if v > 0} if frames else {},
            "viewer_cpu_by_process_ms_per_frame": {k: v * 1000 / frames for k, v in vcpu.items() if v > 0} if frames else {},
            "host_xvfb_cpu_ms_per_frame": hx * 1000 / frames if frames else None,
            "viewer_xvfb_cpu_ms_per_frame": vx * 1000 / frames if frames else None,
            "nice": a.nice, "compositing": a.compositing,
            "load_average": {"before": load0[0], "after_rounds": load1[0], "after_still": load_still[0],
                             "after_moving": load2[0]},
            "samples": samples,
        }
        if a.json:
            print(json.dumps(result, indent=1))
        else:
            report(result)
    finally:
        if poller:
            poller.stop = True
        if painter:
            painter.close()
        for s in (viewer, host):
            if s:
                s.close()
        mp.terminate()
        mp.wait(10)


def report(r):
    print(f"glass to glass: host {r['host_screen'].rsplit('x', 1)[0]} -> viewer window on "
          f"{r['viewer_screen'].rsplit('x', 1)[0]} (picture {r['picture'][0]}x{r['picture'][1]}, "
          f"canvas {r['canvas'][0]}x{r['canvas'][1]}, "
          f"patch shown {r['patch_on_viewer'][0]}x{r['patch_on_viewer'][1]}), "
          f"{r['glass_ms']['n'] if r['glass_ms'] else 0} of {r['rounds']} changes seen")
    print(f"  clock: monotonic clock of this process, painter's XSync on the host's display to the pixel read on the "
          f"viewer's display, read every {r['poll_period_ms']:.2f} ms (median)")
    print(f"  page times: performance.timeOrigin + performance.now() (step {r['page_clock_step_ms']:.3f} ms) "
          f"against this process's wall clock")
    print(f"  {'':34} {'median':>8} {'p95':>8} {'max':>8}")
    rows = [("glass to glass", "glass_ms"),
            ("  host screen -> decoder input", "to_page_ms"),
            ("  decoder input -> drawn on canvas", "decode_draw_ms"),
            ("    of it: decoding (and comparing)", "decoding_ms"),
            ("      in that: reading its planes", "reading_planes_ms"),
            ("    of it: drawImage", "draw_image_ms"),
            ("  drawn -> on the viewer's screen", "drawn_to_glass_ms")]
    for label, key in rows:
        s = r[key]
        if s:
            print(f"  {label:34} {s['median']:7.1f}  {s['p95']:7.1f}  {s['max']:7.1f}  ms")
    if r["drawn_area_px"]:
        a, whole = r["drawn_area_px"], r["picture"][0] * r["picture"][1]
        print(f"  area drawn on the shown canvas: {100 * a['median'] / whole:.1f}% of the picture (median), "
              f"{100 * a['p95'] / whole:.1f}% (p95)")
    parts = ", ".join(f"{k} {v:.1f}" for k, v in sorted(r["still_host_cpu_by_process_ms_per_s"].items(),
                                                          key=lambda kv: -kv[1]))
    print(f"still screen ({r['still_s']:.0f} s): host CPU {r['still_host_cpu_ms_per_s']:.1f} ms per second "
          f"(X server apart: {r['still_host_xvfb_cpu_ms_per_s']:.1f} ms per second), "
          f"{r['still_pictures_decoded']} pictures decoded by the viewer")
    print(f"    host: {parts}")
    print(f"steady change ({r['changes_per_s']:.0f} changes per second, {r['moving_s']:.0f} s): "
          f"{r['frames_per_s']:.1f} frames per second drawn by the viewer")
    print(f"  CPU per frame: host {r['host_cpu_ms_per_frame']:.1f} ms, viewer {r['viewer_cpu_ms_per_frame']:.1f} ms "
          f"(X servers apart: host {r['host_xvfb_cpu_ms_per_frame']:.1f} ms, viewer {r['viewer_xvfb_cpu_ms_per_frame']:.1f} ms)")
    for side in ("host", "viewer"):
        parts = ", ".join(f"{k} {v:.1f}" for k, v in sorted(r[f"{side}_cpu_by_process_ms_per_frame"].items(),
                                                              key=lambda kv: -kv[1]))
        print(f"    {side}: {parts}")
    la = r["load_average"]
    print(f"  load average (1 min): {la['before']:.1f} before, {la['after_rounds']:.1f} after the rounds, "
          f"{la['after_still']:.1f} after the still screen, {la['after_moving']:.1f} after the steady change" + (f"; run at niceness {r['nice']}" if r["nice"] else ""))


if __name__ == "__main__":
    main()
