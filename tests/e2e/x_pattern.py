"""An X client for whole-flow tests of hosting: an override-redirect window over the whole screen of
$DISPLAY in four coloured quarters (painted by the server as window backgrounds, so no redraws are
needed), which keeps the keyboard focus and prints each key and button event it gets as a JSON line.
It raises itself whenever another window covers part of it, so that no click meant for it lands in
an application's window. Needs only libX11. A line "focus" on stdin raises it and takes the focus
again.

Quarters clockwise from the top left: QUARTERS below."""
import ctypes
import json
import os
import select
import sys

QUARTERS = [(230, 30, 30), (30, 200, 40), (240, 240, 240), (30, 40, 220)]

KeyPress, KeyRelease, ButtonPress, ButtonRelease, VisibilityNotify = 2, 3, 4, 5, 15
KeyPressMask, KeyReleaseMask, ButtonPressMask, ButtonReleaseMask = 1, 2, 4, 8
VisibilityChangeMask = 1 << 16
VisibilityUnobscured = 0
CWBackPixel, CWOverrideRedirect, CWEventMask = 1 << 1, 1 << 9, 1 << 11
RevertToParent = 2


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]


class XInputEvent(ctypes.Structure):
    """The shared head of XKeyEvent and XButtonEvent; `detail` is the keycode or the button."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("root", ctypes.c_ulong),
                ("subwindow", ctypes.c_ulong), ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("x_root", ctypes.c_int), ("y_root", ctypes.c_int), ("state", ctypes.c_uint),
                ("detail", ctypes.c_uint), ("same_screen", ctypes.c_int)]


class XVisibilityEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("state", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("input", XInputEvent), ("visibility", XVisibilityEvent),
                ("pad", ctypes.c_long * 24)]


def main():
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    for f in ("XDefaultScreen", "XConnectionNumber", "XPending", "XFlush"):
        getattr(x, f).argtypes = [ctypes.c_void_p]
    x.XRootWindow.restype = ctypes.c_ulong
    x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCreateWindow.restype = ctypes.c_ulong
    x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                                ctypes.c_ulong, ctypes.POINTER(XSetWindowAttributes)]
    x.XMapSubwindows.argtypes = x.XMapRaised.argtypes = x.XRaiseWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XLookupKeysym.restype = ctypes.c_ulong
    x.XLookupKeysym.argtypes = [ctypes.POINTER(XInputEvent), ctypes.c_int]
    x.XKeysymToString.restype = ctypes.c_char_p
    x.XKeysymToString.argtypes = [ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    d = x.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not d:
        sys.exit("cannot open the display")
    scr = x.XDefaultScreen(d)
    w, h = x.XDisplayWidth(d, scr), x.XDisplayHeight(d, scr)
    pixel = lambda rgb: (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]

    a = XSetWindowAttributes()
    a.override_redirect = 1
    a.background_pixel = pixel(QUARTERS[0])
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | VisibilityChangeMask
    CopyFromParent = 0
    top = x.XCreateWindow(d, x.XRootWindow(d, scr), 0, 0, w, h, 0, CopyFromParent, 1, None,
                          CWBackPixel | CWOverrideRedirect | CWEventMask, ctypes.byref(a))
    # Input events in the children go up to the top window, which alone selects them.
    hw, hh = w // 2, h // 2
    for rgb, (qx, qy) in zip(QUARTERS[1:], ((hw, 0), (0, hh), (hw, hh))):
        c = XSetWindowAttributes()
        c.background_pixel = pixel(rgb)
        x.XCreateWindow(d, top, qx, qy, w - hw if qx else hw, h - hh if qy else hh, 0, CopyFromParent, 1, None,
                        CWBackPixel, ctypes.byref(c))
    x.XMapSubwindows(d, top)
    x.XMapRaised(d, top)

    def focus():
        x.XRaiseWindow(d, top)
        x.XSetInputFocus(d, top, RevertToParent, 0)
        x.XSync(d, 0)

    x.XSync(d, 0)
    focus()
    print(json.dumps({"window": top, "w": w, "h": h}), flush=True)
    fd = x.XConnectionNumber(d)
    ev = XEvent()
    while True:
        while x.XPending(d):
            x.XNextEvent(d, ctypes.byref(ev))
            e = ev.input
            if ev.type in (KeyPress, KeyRelease):
                sym = x.XKeysymToString(x.XLookupKeysym(ctypes.byref(e), 0))
                print(json.dumps({"t": "key", "down": ev.type == KeyPress, "keycode": e.detail,
                                  "keysym": sym.decode() if sym else None, "state": e.state}), flush=True)
            elif ev.type == VisibilityNotify and ev.visibility.state != VisibilityUnobscured:
                x.XRaiseWindow(d, top)
                x.XFlush(d)
            elif ev.type in (ButtonPress, ButtonRelease):
                print(json.dumps({"t": "button", "down": ev.type == ButtonPress, "button": e.detail,
                                  "x": e.x_root, "y": e.y_root}), flush=True)
        ready, _, _ = select.select([fd, sys.stdin], [], [])
        if sys.stdin in ready:
            line = sys.stdin.readline()
            if not line:
                return
            if line.strip() == "focus":
                focus()
                print(json.dumps({"focused": True}), flush=True)


if __name__ == "__main__":
    main()
