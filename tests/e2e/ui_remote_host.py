"""Hosting a remote session in the real application, on a private Xvfb with openbox, against the
independent viewer (aiortc and PyAV) of libs/remote/tests: the session bar's window (place, size,
hints, no focus) and page (texts, the panel growing the window once), then whole sessions (frames,
pointer, chat and files both ways) ended in each of the three ways, each with one end event and
nothing left behind: no thread, descriptor or key held, no partial file."""
import base64
import ctypes
import hashlib
import json
import os
import re
import subprocess
import threading
import time
import unittest

from selenium.webdriver.common.by import By

from harness import AppSession, tempdir
from ui_helpers import DesktopTestCase, close_dialogs, dialogs, pick_in_dialog, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIEWER = os.path.join(ROOT, "libs", "remote", "tests", "fixtures", "viewer.py")
SCREEN_W, SCREEN_H = 1400, 900  # the harness's Xvfb screen
ENDED_HERE = "the person at the other computer ended the session"
NO_STATUS_AREA = "tray: the desktop has no status area"
STRUCTURE_NOTIFY_MASK, CONFIGURE_NOTIFY = 1 << 17, 22

# Gathers what the back end emits to the main window's page, keys in their order.
EVENT_TAP = """
if (!window.__tap) {
  window.__tap = [];
  const orig = window.__zd.event;
  window.__zd.event = (n, p) => { window.__tap.push([n, JSON.stringify(p)]); return orig(n, p); };
}"""


class Viewer:
    """viewer.py with its JSON lines gathered by a thread."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", VIEWER, "--samples", "0.5,0.5"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines, self.cv = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                j = json.loads(raw)
            except ValueError:
                continue
            with self.cv:
                self.lines.append(j)
                self.cv.notify_all()

    def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        self.proc.stdin.flush()

    def msg(self, obj):
        self.send({"send": json.dumps(obj)})

    def wait(self, pred, timeout=60, what="a line from the viewer"):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for j in self.lines:
                    if pred(j):
                        return j
                if time.monotonic() > deadline:
                    raise AssertionError(f"viewer: no {what} within {timeout} s")
                self.cv.wait(0.2)

    def messages(self, t):
        with self.cv:
            out = []
            for j in self.lines:
                if "msg" in j:
                    try:
                        m = json.loads(j["msg"])
                    except ValueError:
                        continue
                    if m.get("t") == t:
                        out.append(m)
            return out

    def wait_msg(self, t, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.messages(t)
            if got:
                return got
            time.sleep(0.1)
        raise AssertionError(f"viewer: no {t!r} message within {timeout} s")

    def close(self):
        try:
            self.send({"quit": True})
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class XConfigureEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("above", ctypes.c_ulong), ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xconfigure", XConfigureEvent), ("pad", ctypes.c_long * 24)]


class XState:
    """Keys and buttons held on the X server, and the sizes a window is given, read through libX11."""
    errors = 0  # X errors anywhere in this process
    on_error = None

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        if not XState.on_error:
            # Xlib's own handler ends the whole process on an error (a window already gone).
            XState.on_error = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(XState.count_error)
            self.x.XSetErrorHandler(XState.on_error)
        self.d = self.x.XOpenDisplay(display.encode())
        assert self.d, "cannot open the display"

    @staticmethod
    def count_error(display, event):
        XState.errors += 1
        return 0

    def watch(self, wid):
        """Selects the structure events of `wid`, in place on the server once this returns: no change
        after it goes unseen, as one could while a separate xev was still starting under load."""
        before = XState.errors
        self.x.XSelectInput(self.d, wid, STRUCTURE_NOTIFY_MASK)
        self.x.XSync(self.d, False)
        assert XState.errors == before, f"cannot watch window {wid:#x}"

    def heights(self, wid):
        """The heights of every ConfigureNotify of `wid` since the last call: after the round trip
        of XSync everything the server sent before it is queued here."""
        self.x.XSync(self.d, False)
        out, ev = [], XEvent()
        while self.x.XPending(self.d):
            self.x.XNextEvent(self.d, ctypes.byref(ev))
            if ev.type == CONFIGURE_NOTIFY and ev.xconfigure.window == wid:
                out.append(ev.xconfigure.height)
        return out

    def keys_down(self):
        buf = ctypes.create_string_buffer(32)
        self.x.XQueryKeymap(self.d, buf)
        return [i * 8 + b for i, byte in enumerate(buf.raw) for b in range(8) if byte & (1 << b)]

    def buttons_down(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        mask = ctypes.c_uint()
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.x.XQueryPointer(self.d, self.x.XDefaultRootWindow(self.d), ctypes.byref(root), ctypes.byref(child),
                             ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return mask.value & 0x1F00  # Button1..5

    def close(self):
        self.x.XCloseDisplay(self.d)


class HostedSession(DesktopTestCase):
    rounds = 0

    @classmethod
    def setUpClass(cls):
        cls.start_desktop()
        cls.downloads = os.path.join(cls.world.home, "Downloads")
        os.makedirs(cls.downloads)
        cls.app = AppSession(world=cls.world)
        cls.main = cls.app.driver.current_window_handle
        cls.app.driver.execute_script(EVENT_TAP)
        cls.pid = wait_for(lambda: cls.app_pid(), 30, "the application's process")
        cls.tmp = tempdir("zd-host-files-")

    @classmethod
    def app_pid(cls):
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().strip() != "zavikterm":
                        continue
                with open(f"/proc/{p}/environ", "rb") as f:
                    if f"DISPLAY={cls.world.display}".encode() in f.read().split(b"\0"):
                        return int(p)
            except OSError:
                pass
        return None

    def counts(self):
        """Threads and open descriptors of the application."""
        return len(os.listdir(f"/proc/{self.pid}/task")), len(os.listdir(f"/proc/{self.pid}/fd"))

    def gst_threads(self):
        names = []
        for t in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{t}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return [n for n in names if re.match(r"(webrtcbin|nice|dtls|sctp|rtp|x264|appsrc|queue|GstBus|srtp)", n)]

    def events(self, name):
        self.app.driver.switch_to.window(self.main)
        tap = self.app.driver.execute_script("return window.__tap || []")
        return [p for n, p in tap if n == name]

    def host(self, name, control, unattended):
        v = Viewer(self.env)
        self.addCleanup(v.close)
        # Before the viewer goes: a test stopped half-way must not leave the next one a busy host.
        self.addCleanup(self.on_main, "remote_session_end")
        offer = v.wait(lambda j: "offer" in j, 30, "offer")["offer"]
        self.app.driver.switch_to.window(self.main)
        answer = self.app.invoke("automation_remote_host", {"offer": json.dumps(offer), "name": name,
                                                            "control": control, "unattended": unattended})
        v.send({"answer": json.loads(answer)})
        v.wait(lambda j: j.get("open"), 30, "open data channel")
        v.wait_msg("hello")
        return v

    def on_main(self, command, args=None):
        self.app.driver.switch_to.window(self.main)
        return self.app.invoke(command, args)

    def ends(self):
        return [json.loads(p) for p in self.events("remote-session") if not json.loads(p)["active"]]

    def window_of_role(self, role):
        out = self.x("xprop", "-root", "_NET_CLIENT_LIST")
        for wid in re.findall(r"0x[0-9a-f]+", out):
            if f'"{role}"' in self.x("xprop", "-id", wid, "WM_WINDOW_ROLE"):
                return wid
        return None

    def geometry(self, wid):
        info = self.x("xwininfo", "-id", wid)
        g = {k: int(re.search(k + r":\s+(-?\d+)", info).group(1))
             for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
        return (g["Absolute upper-left X"], g["Absolute upper-left Y"], g["Width"], g["Height"])

    # --- the session bar ---

    def test_1_session_bar_window_and_page(self):
        d = self.app.driver
        v = self.host("Ana", True, False)
        before = set(d.window_handles)
        self.app.invoke("automation_session_bar", {"show": True})
        self.app.invoke("automation_session_bar", {"show": True})
        self.addCleanup(self.on_main, "automation_session_bar", {"show": False})
        wid = wait_for(lambda: self.window_of_role("sessionbar"), 30, "the session bar's X window")
        wait_for(lambda: self.geometry(wid)[2:] == (460, 46), 10, "the bar's size")
        self.assertEqual(self.geometry(wid), ((SCREEN_W - 460) // 2, 34, 460, 46))
        self.assertIn("_NET_WM_STATE_ABOVE", self.x("xprop", "-id", wid, "_NET_WM_STATE"))
        # On every desktop: openbox keeps that in _NET_WM_DESKTOP (it has no _NET_WM_STATE_STICKY),
        # and the bar stays in sight when the desktop changes while the main window goes.
        self.assertIn("4294967295", self.x("xprop", "-id", wid, "_NET_WM_DESKTOP"))
        main_wid = self.window_of_role("main")
        self.x("xdotool", "set_desktop", "1")
        wait_for(lambda: "IsUnMapped" in self.x("xwininfo", "-id", main_wid), 10, "the main window to go")
        self.assertIn("IsViewable", self.x("xwininfo", "-id", wid))
        self.x("xdotool", "set_desktop", "0")
        wait_for(lambda: "IsViewable" in self.x("xwininfo", "-id", main_wid), 10, "the main window back")
        # No frame: the Motif hints ask for no decorations.
        self.assertRegex(self.x("xprop", "-id", wid, "_MOTIF_WM_HINTS"), r"= 0x2, 0x[0-9a-f]+, 0x0")
        # Shown without taking the keyboard focus.
        self.assertIn("= 0", self.x("xprop", "-id", wid, "_NET_WM_USER_TIME"))
        focused = self.x("xdotool", "getwindowfocus").strip()
        self.assertNotEqual(int(focused), int(wid, 16))
        self.assertEqual(len(set(d.window_handles) - before), 1, "one bar for two requests")

        [bar] = list(set(d.window_handles) - before)
        d.switch_to.window(bar)
        text = lambda: d.execute_script(
            "const e = document.querySelector('[data-testid=\"session-bar-text\"]'); return e ? e.textContent : null")
        wait_for(lambda: text() == "Ana is controlling this computer", 20, f"the bar's text (it reads {text()!r})")

        # The panel grows the window once, and closing it shrinks it once.
        xs = XState(self.world.display)
        self.addCleanup(xs.close)
        xs.watch(int(wid, 16))
        for opened, height in ((True, 420), (False, 46)):
            d.switch_to.window(bar)
            d.find_element(By.CSS_SELECTOR, '[data-testid="session-bar-chat"]').click()
            wait_for(lambda: self.geometry(wid)[3] == height, 10, f"the bar at {height} high")
            self.assertEqual(bool(d.find_elements(By.CSS_SELECTOR, '[data-testid="chat-panel"]')), opened)
            time.sleep(1)  # a second change would come within this
            heights = xs.heights(int(wid, 16))
            changes = [h for i, h in enumerate(heights) if i == 0 or h != heights[i - 1]]
            self.assertEqual(changes, [height], heights)
            self.assertEqual(self.geometry(wid)[:3], ((SCREEN_W - 460) // 2, 34, 460))

        self.app.driver.switch_to.window(self.main)
        self.app.invoke("remote_session_end")
        v.close()
        for name, control, unattended, expected in (("Bo", False, False, "Bo is viewing this computer"),
                                                    ("Cy", True, True, "Cy is controlling this computer (unattended)")):
            v = self.host(name, control, unattended)
            d.switch_to.window(bar)
            wait_for(lambda: text() == expected, 20, expected)
            d.switch_to.window(self.main)
            self.app.invoke("remote_session_end")
            v.close()
        self.app.invoke("automation_session_bar", {"show": False})
        wait_for(lambda: bar not in d.window_handles, 20, "the bar to close")
        d.switch_to.window(self.main)

    # --- whole sessions ---

    def session_round(self, how):
        """One controlled session through frames, pointer, clipboard, chat and files both ways, ended `how`;
        answers the end events it produced."""
        HostedSession.rounds += 1
        xs = XState(self.world.display)
        ends_before = len(self.ends())
        v = self.host("Dee", True, False)
        frame = v.wait(lambda j: "frame" in j, 60, "a decoded frame")["frame"]
        self.assertEqual((frame["w"], frame["h"]), (SCREEN_W, SCREEN_H))

        # Input moves the pointer of the X server.
        v.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
        def pointer():
            m = re.search(r"x:(\d+) y:(\d+)", self.x("xdotool", "getmouselocation"))
            return m and abs(int(m.group(1)) - 350) <= 1 and abs(int(m.group(2)) - 450) <= 1
        wait_for(pointer, 10, "the pointer at 350,450")

        # The clipboard both ways: copied here it reaches the viewer once; the viewer's lands here.
        mine = f"copied on the host {HostedSession.rounds}"
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=mine.encode(), env=self.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        wait_for(lambda: [m for m in v.messages("clipboard") if m["text"] == mine], 10, "the host's clipboard at the viewer")
        theirs = f"copied at the viewer {HostedSession.rounds}"
        v.msg({"t": "clipboard", "text": theirs})
        wait_for(lambda: self.x("xclip", "-selection", "clipboard", "-o") == theirs, 10, "the viewer's clipboard here")
        time.sleep(1.5)  # two turns of the watcher: what the viewer wrote does not come back
        self.assertEqual([m["text"] for m in v.messages("clipboard")], [mine])

        # Chat both ways.
        v.msg({"t": "chat", "text": "  hello host  "})
        wait_for(lambda: '{"from":"them","text":"hello host"}' in self.events("remote-chat"), 10, "the viewer's line")
        self.app.invoke("remote_session_chat", {"text": " hello viewer "})
        self.assertEqual(v.wait_msg("chat")[-1]["text"], "hello viewer")

        # A file from the viewer lands whole in Downloads.
        data = os.urandom(70_000)
        name = f"from-viewer-{HostedSession.rounds}-{how}.bin"
        v.msg({"t": "file", "id": 5, "name": name, "size": len(data)})
        for i in range(0, len(data), 30_000):
            v.msg({"t": "chunk", "id": 5, "data": base64.b64encode(data[i:i + 30_000]).decode()})
        v.msg({"t": "filedone", "id": 5})
        saved = v.wait_msg("filesaved")[-1]
        self.assertEqual(saved["name"], name)
        with open(os.path.join(self.downloads, name), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

        # A file to the viewer, chosen in the desktop's own dialog.
        out_data = os.urandom(100_000)
        out_path = os.path.join(self.tmp, f"to-viewer-{HostedSession.rounds}-{how}.bin")
        with open(out_path, "wb") as f:
            f.write(out_data)
        # Started without waiting: the driver answers nothing while the page's window has a modal dialog.
        self.app.driver.switch_to.window(self.main)
        self.app.driver.execute_script(
            "window.__sent = null; window.webkit.messageHandlers.zd.postMessage({cmd: 'remote_session_send_files', args: {}})"
            ".then(r => { window.__sent = typeof r === 'string' ? r : JSON.stringify(r); },"
            "      e => { window.__sent = 'failed: ' + e; });")
        try:
            dialog = wait_for(lambda: dialogs(self.x, "Send files"), 30, "the file dialog")[0]
            pick_in_dialog(self.x, dialog, out_path)
        except BaseException:
            close_dialogs(self.x)
            raise
        sent = wait_for(lambda: self.app.driver.execute_script("return window.__sent"), 30, "send_files' answer")
        self.assertEqual(json.loads(sent), {"ok": 1})
        done = v.wait_msg("filedone", 30)
        fid = done[-1]["id"]
        self.assertGreaterEqual(fid, 2 ** 31)
        got = b"".join(base64.b64decode(c["data"]) for c in v.messages("chunk") if c["id"] == fid)
        self.assertEqual(got, out_data)

        # A key left down by the viewer is let go at the end.
        v.msg({"t": "key", "code": "KeyQ", "down": True, "m": 0})
        wait_for(lambda: xs.keys_down(), 10, "the key held")

        if how == "command":
            self.app.invoke("remote_session_end")
            self.assertEqual(v.wait_msg("bye")[-1]["reason"], ENDED_HERE)
            reason = ENDED_HERE
        elif how == "tray":
            self.app.invoke("automation_tray_choose", {"item": "end"})
            self.assertEqual(v.wait_msg("bye")[-1]["reason"], ENDED_HERE)
            reason = ENDED_HERE
        else:
            v.send({"close": True})
            reason = "the session ended"
        wait_for(lambda: len(self.ends()) > ends_before, 40, "the end event")
        wait_for(lambda: not xs.keys_down() and not xs.buttons_down(), 10, "no key or button held")
        time.sleep(2)  # the loop's own end comes a tick later and must add nothing
        ends = self.ends()[ends_before:]
        self.assertEqual(ends, [{"active": False, "name": "", "control": False, "reason": reason, "unattended": False}])
        self.assertEqual([n for n in os.listdir(self.downloads) if n.endswith(".part") or n.startswith(".")], [])
        v.close()
        xs.close()
        return ends

    def test_2_sessions_end_each_way_and_leave_nothing(self):
        self.app.invoke("automation_tray", {"on": True})
        # A first session brings up what stays for the process (thread pools, the display's
        # connections); after it every session must give back what it took.
        self.session_round("command")
        wait_for(lambda: not self.gst_threads(), 30, "no media thread after the first session")
        base = self.counts()
        for how in ("tray", "viewer", "command"):
            with self.subTest(how=how):
                self.session_round(how)
                wait_for(lambda: not self.gst_threads(), 30, "no media thread")
                wait_for(lambda: self.counts()[0] <= base[0] and self.counts()[1] <= base[1], 30,
                         f"threads and descriptors back to {base} (now {self.counts()})")
        # No status area on this desktop: the tray said so once and nothing hung.
        self.assertEqual(self.app.log().count(NO_STATUS_AREA), 1, self.app.log()[-3000:])
        self.assertIsNone(self.app.invoke("remote_session_info"))


    def test_3_the_session_bar_is_in_sight_when_the_desktop_is_shown(self):
        """The person showed the desktop (Super+D) and a session begins in the background host: its bar
        is the only thing there that says who has the computer, so it must be in sight."""
        showing = lambda: re.findall(r"= (\d+)", self.x("xprop", "-root", "_NET_SHOWING_DESKTOP"))
        self.x("xdotool", "key", "--clearmodifiers", "super+d")
        self.addCleanup(lambda: showing() == ["1"] and self.x("xdotool", "key", "--clearmodifiers", "super+d"))
        wait_for(lambda: showing() == ["1"], 10, "the desktop shown")
        self.on_main("automation_session_bar", {"show": True})
        self.addCleanup(self.on_main, "automation_session_bar", {"show": False})
        wid = wait_for(lambda: self.window_of_role("sessionbar"), 30, "the session bar's X window")
        time.sleep(1.5)  # what the window manager does with the new window has landed by now
        self.assertIn("IsViewable", self.x("xwininfo", "-id", wid), "the session bar is off screen")


if __name__ == "__main__":
    unittest.main()
