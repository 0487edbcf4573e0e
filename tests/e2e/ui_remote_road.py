"""Two runs of the real application, each on its own Xvfb with its own home and data: one hosts, the
other views it through the fake meeting point on loopback (no ICE servers). The host's screen shows
four known quarters painted by a small X client that also records the key and button events that
reach it. Along the road of an attended session: the request prompt names the viewer, the picture
arrives, pointer and keys reach the host's display, files, clipboard text and images and chat go
both ways, the host ends the session and the viewer window says so; then a session allowed for
viewing only moves and types nothing, and the view's Stop ends it. Then, with both in one sync
account, the host with unattended access on is opened as one of the account's computers, with no
one asked, and the viewer's Disconnect ends it."""
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import Environment, check_no_leftovers, tempdir
from ui_helpers import (LOOPBACK_VIEWER, PASSPHRASE, QUARTERS, SYNC_SETUP_TOKEN, Ui, XPattern, close_dialogs, dialogs,
                        pick_in_dialog, sel, start_apps, start_keyring, start_meeting_point, start_sync_server, stop_process, wait_for)

ENDED_BY_HOST = "The other computer ended the session."
ENDED_NOTICE = "The remote session on this computer ended."
PASSWORD = "Unattended-Pass-42"

# The viewer's canvas at fractions of the picture; None while it shows nothing yet.
CANVAS_PROBE = """
    const c = document.querySelector('[data-testid="remote-viewer-canvas"]');
    if (!c || !c.width) return null;
    const g = c.getContext('2d');
    return arguments[0].map(([x, y]) =>
        Array.from(g.getImageData(Math.floor(c.width * x), Math.floor(c.height * y), 1, 1).data.slice(0, 3)));"""
# Offset from the canvas element's centre, in CSS pixels, of a point at fractions of the picture,
# which the element shows letterboxed.
CANVAS_OFFSET = """
    const c = document.querySelector('[data-testid="remote-viewer-canvas"]');
    const r = c.getBoundingClientRect();
    const scale = Math.min(r.width / c.width, r.height / c.height);
    return [(arguments[0] - 0.5) * c.width * scale, (arguments[1] - 0.5) * c.height * scale];"""
# Away from the points the test aims the pointer at: the host's picture shows its cursor.
PROBES = [[0.15, 0.15], [0.85, 0.15], [0.15, 0.85], [0.85, 0.85]]


def totp(secret):
    return subprocess.run(["oathtool", "--totp", "-b", secret], capture_output=True, text=True, check=True,
                          timeout=30).stdout.strip()


def png(w, h):
    """A PNG of random pixels: no two alike, so each one seen is the one sent."""
    rows = b"".join(b"\0" + os.urandom(w * 3) for _ in range(h))
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class Side:
    """One of the two applications: its session, environment and a few verbs on its display."""

    def __init__(self, app):
        self.app = app
        self.ui = Ui(app)
        self.d = app.driver
        self.env = app.env
        self.home = app.world.home
        self.main = self.d.current_window_handle

    def x(self, *cmd, data=None):
        return subprocess.run(cmd, env=self.env, input=data, capture_output=True, timeout=30).stdout

    def clip_set(self, data, kind=None):
        # xclip stays behind to serve the selection: no pipe of ours may stay open in it.
        subprocess.run(["xclip", "-selection", "clipboard", *(["-t", kind] if kind else []), "-i"], input=data,
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30, check=True)

    def clip_get(self, kind=None):
        return self.x("xclip", "-selection", "clipboard", "-o", *(["-t", kind] if kind else []))

    def pointer(self):
        m = re.search(rb"x:(\d+) y:(\d+)", self.x("xdotool", "getmouselocation"))
        return int(m.group(1)), int(m.group(2))

    def dialogs(self, title):
        return dialogs(self.x, title)

    def pick_in_dialog(self, dialog, path):
        return pick_in_dialog(self.x, dialog, path)

    def file_in_downloads(self, name, data):
        def whole():
            try:
                with open(os.path.join(self.home, "Downloads", name), "rb") as f:
                    return f.read() == data
            except OSError:
                return False
        wait_for(whole, 30, f"{name} whole in Downloads")


class Road(unittest.TestCase):
    """A host and a viewer application, the meeting point, and the pattern on the host's screen.
    With `account`, both are in one sync account (the fake sync server) with a keyring each."""

    account = False

    @classmethod
    def setUpClass(cls):
        cls.apps, cls.pattern, cls.servers, cls.worlds = [], None, [], []
        cls.tmp = tempdir("zd-road-")
        try:
            mp, url = start_meeting_point(cls.tmp)
            cls.servers.append(mp)
            if cls.account:
                sync, cls.sync_url = start_sync_server(cls.tmp)
                cls.servers.append(sync)
            cls.worlds = [Environment(), Environment()]
            if cls.account:
                for w in cls.worlds:
                    start_keyring(w.env)
            host, viewer = start_apps({"world": cls.worlds[0], "env": {"ZAVIKTERM_SYNC_SERVER": url}},
                                      {"world": cls.worlds[1], "env": dict(LOOPBACK_VIEWER, ZAVIKTERM_SYNC_SERVER=url)})
            cls.worlds = []
            cls.apps = [host, viewer]
            cls.host, cls.viewer = Side(host), Side(viewer)
            for side in (cls.host, cls.viewer):
                os.makedirs(os.path.join(side.home, "Downloads"))
            # The X server's own key repeat would add presses when a key's release comes late on a
            # slow machine; the viewer sends its repeats itself.
            cls.host.x("xset", "r", "off")
            cls.pattern = XPattern(cls.host.env)
            cls.host.ui.create_vault()
            cls.handles = []
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.pattern:
            cls.pattern.close()
        for a in cls.apps:
            a.close()
        for w in cls.worlds:
            w.close()
        for p in cls.servers:
            stop_process(p)
        shutil.rmtree(cls.tmp, ignore_errors=True)
        check_no_leftovers()

    def tearDown(self):
        # A failed step leaves both applications' logs beside the screenshots.
        result = self._outcome.result
        failed = [trace for test, trace in result.errors + result.failures if test is self]
        if failed:
            print(failed[0], file=sys.stderr, flush=True)
            # A file dialog left open would keep the host's driver from answering anything.
            close_dialogs(self.host.x)
            for role, side in (("host", self.host), ("viewer", self.viewer)):
                os.makedirs(side.app.artifacts, exist_ok=True)
                with open(os.path.join(side.app.artifacts, f"road-{self._testMethodName}-{role}.log"), "w") as f:
                    f.write(side.app.log())

    # --- steps shared by the sessions ---

    def hosting_code(self):
        """Turns hosting on in the host's remote desktops view when it is off; answers (ID, code) shown."""
        h = self.host
        h.d.switch_to.window(h.main)
        if not h.ui.visible("remote-desktops"):
            h.d.find_element(By.CSS_SELECTOR, '[data-testid="sidebar-tool"][data-tool="remote"]').click()
        h.ui.one("remote-desktops")
        if not h.ui.visible("remote-host-id"):
            h.ui.click("remote-allow")
        digits = lambda tid: "".join(c for c in h.ui.one(tid, 60).text if c.isdigit())
        return digits("remote-host-id"), digits("remote-host-code")

    def open_viewer(self, answer):
        """Opens a viewer window for the host's ID and code; the host answers its prompt with the
        button `answer`. Leaves the viewer's driver in the new window and answers its handle."""
        host_id, code = self.hosting_code()
        v = self.viewer
        v.d.switch_to.window(v.main)
        name = v.app.invoke("sync_default_name")
        before = set(v.d.window_handles)
        v.app.invoke("remote_view_open", {"id": host_id, "code": code[:4] + " " + code[4:], "relayOnly": False})
        [handle] = wait_for(lambda: list(set(v.d.window_handles) - before) or None, 30, "the viewer window")
        self.assertNotIn(handle, self.handles, "a new window for a new session")
        self.handles.append(handle)
        v.d.switch_to.window(handle)
        self.addCleanup(self.end_leftovers)
        shown = " ".join(host_id[i:i + 3] for i in (0, 3, 6))
        title = shown + " \u2014 Zavik Deck"
        self.assertTrue(v.x("xdotool", "search", "--name", "^" + title + "$").strip(), f"no window titled {title}")
        prompt = self.host.ui.one("remote-request", 60)
        self.assertIn(name, prompt.text)
        type(self).name = name
        self.host.ui.click(answer)
        self.host.ui.gone("remote-request")
        status = "Controlling " + shown if answer == "remote-allow-control" else f"Viewing {shown} (view only)"
        wait_for(lambda: self.status() == status, 60, status)
        return handle

    def end_leftovers(self):
        """After a step that failed midway: no session on the host, no viewer window, so that the
        next step starts clean. Does nothing after a step that went through."""
        h, v = self.host, self.viewer
        h.d.switch_to.window(h.main)
        if h.ui.visible("remote-strip"):
            h.app.call("remote_session_end")
            h.ui.gone("remote-strip")
        if h.ui.visible("confirm"):
            h.ui.click("confirm-ok")
        for extra in set(v.d.window_handles) - {v.main}:
            v.d.switch_to.window(extra)
            v.d.close()
        v.d.switch_to.window(v.main)

    def status(self):
        return self.viewer.d.find_element(By.CSS_SELECTOR, sel("remote-viewer-status")).text

    def viewer_text(self):
        return self.viewer.d.find_element(By.CSS_SELECTOR, sel("remote-viewer")).text

    def same_viewer_window(self, handle):
        v = self.viewer
        self.assertEqual(v.d.current_window_handle, handle)
        self.assertEqual(set(v.d.window_handles), {v.main, handle})

    def wait_painted(self):
        seen = []

        def painted():
            seen[:] = [self.viewer.d.execute_script(CANVAS_PROBE, PROBES)]
            px = seen[0]
            return px if px and all(all(abs(a - b) <= 40 for a, b in zip(p, q)) for p, q in zip(px, QUARTERS)) else None
        try:
            return wait_for(painted, 60, "the host's quarters on the viewer's canvas")
        except AssertionError as e:
            self.viewer.app.screenshot("road-viewer-unpainted")
            raise AssertionError(f"{e}; the canvas shows {seen}") from None

    def at_picture(self, fx, fy):
        """Pointer actions in the viewer window, moved to a point at fractions of the picture."""
        d = self.viewer.d
        dx, dy = d.execute_script(CANVAS_OFFSET, fx, fy)
        canvas = d.find_element(By.CSS_SELECTOR, sel("remote-viewer-canvas"))
        return ActionChains(d).move_to_element_with_offset(canvas, int(dx), int(dy))

    def paste_in_viewer(self):
        ActionChains(self.viewer.d).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()

    def host_ended_notice(self):
        h = self.host
        h.d.switch_to.window(h.main)
        h.ui.read_toast(ENDED_NOTICE)

    def close_viewer(self, handle):
        v = self.viewer
        end = lambda: v.d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end-text")).text
        wait_for(lambda: end() == ENDED_BY_HOST, 30, "the viewer's end sentence")
        self.same_viewer_window(handle)
        v.d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end")).click()
        wait_for(lambda: handle not in v.d.window_handles, 30, "the viewer window to close")
        v.d.switch_to.window(v.main)



class AttendedRoad(Road):

    def test_1_controlled_session_both_ways(self):
        h, v, pat = self.host, self.viewer, self.pattern
        handle = self.open_viewer("remote-allow-control")
        # The host's window came up for the prompt: the pattern goes back on top.
        pat.focus()
        self.wait_painted()
        v.app.screenshot("road-viewer-live")

        # The pointer and a click land where they were aimed on the host's screen (1400 x 900).
        mark = pat.drain()
        self.at_picture(0.25, 0.75).perform()
        wait_for(lambda: abs(h.pointer()[0] - 350) <= 3 and abs(h.pointer()[1] - 675) <= 3, 20,
                 f"the host's pointer at 350,675 (it is at {h.pointer()})")
        self.at_picture(0.75, 0.25).click().perform()
        pat.wait(lambda j: j.get("t") == "button" and not j["down"], 20, "the click on the host")
        clicks = pat.since(mark, "button")
        self.assertEqual([(c["button"], c["down"]) for c in clicks], [(1, True), (1, False)])
        for c in clicks:
            self.assertLessEqual(abs(c["x"] - 1050) + abs(c["y"] - 225), 6, c)

        # Keys arrive with their own key codes (the evdev ones of Xvfb's keymap), in order.
        mark = pat.drain()
        ActionChains(v.d).send_keys("k7").key_down(Keys.SHIFT).send_keys("a").key_up(Keys.SHIFT).perform()
        pat.wait(lambda j: j.get("t") == "key" and j["keysym"] == "Shift_L" and not j["down"], 20, "the keys")
        got = [(k["keycode"], k["keysym"], k["down"]) for k in pat.since(mark, "key")]
        self.assertEqual(got, [(45, "k", True), (45, "k", False), (16, "7", True), (16, "7", False),
                               (50, "Shift_L", True), (38, "a", True), (38, "a", False), (50, "Shift_L", False)])
        self.same_viewer_window(handle)

        # Clipboard text both ways: copied on the host it is on the viewer's desktop; copied at the
        # viewer it goes ahead of the paste key, which the host's display gets too.
        h.clip_set(b"copied on the host")
        wait_for(lambda: v.clip_get() == b"copied on the host", 30, "the host's text on the viewer's clipboard")
        v.clip_set(b"copied at the viewer")
        mark = pat.drain()
        self.paste_in_viewer()
        wait_for(lambda: h.clip_get() == b"copied at the viewer", 30, "the viewer's text on the host's clipboard")
        pat.wait(lambda j: j.get("t") == "key" and j["keysym"] == "Control_L" and not j["down"], 20, "the paste keys")
        self.assertEqual([(k["keysym"], k["down"]) for k in pat.since(mark, "key")],
                         [("Control_L", True), ("v", True), ("v", False), ("Control_L", False)])

        # A PNG both ways, the same bytes.
        image = png(48, 32)
        h.clip_set(image, "image/png")
        wait_for(lambda: v.clip_get("image/png") == image, 30, "the host's image on the viewer's clipboard")
        image = png(40, 24)
        v.clip_set(image, "image/png")
        time.sleep(0.5)  # the window's clipboard watch notices the new owner
        self.paste_in_viewer()
        wait_for(lambda: h.clip_get("image/png") == image, 30, "the viewer's image on the host's clipboard")

        # A file dropped on the viewer window lands whole in the host's Downloads.
        outgoing = os.path.join(self.tmp, "to-host.bin")
        data = os.urandom(150_000)
        with open(outgoing, "wb") as f:
            f.write(data)
        v.app.invoke("automation_drop", {"uris": "file://" + outgoing + "\r\n", "x": 200, "y": 200})
        h.file_in_downloads("to-host.bin", data)
        wait_for(lambda: "in their Downloads" in self.viewer_text(), 30, "the sent row saved")

        # A file from the host's strip, picked in its dialog, lands whole in the viewer's Downloads.
        h.d.switch_to.window(h.main)
        h.d.find_element(By.CSS_SELECTOR, '[data-testid="remote-desktops"] [aria-label="Close"]').click()
        h.ui.gone("remote-desktops")
        self.assertEqual(h.ui.one("remote-strip-text").get_attribute("textContent"),
                         f"{self.name} is controlling this computer")
        if not h.ui.visible("chat-panel"):  # the file that came in may have opened it
            h.ui.click("remote-strip-chat")
        h.ui.one("chat-panel")
        back = os.path.join(self.tmp, "to-viewer.bin")
        data = os.urandom(120_000)
        with open(back, "wb") as f:
            f.write(data)
        # Clicked without waiting: the driver answers nothing while the window has a modal dialog.
        h.d.execute_script("setTimeout(() => document.querySelector(arguments[0]).click(), 0)", sel("chat-send-files"))
        try:
            dialog = wait_for(lambda: h.dialogs("Send files"), 30, "the file dialog")[0]
        except AssertionError as e:
            shown = [e.get_attribute("textContent") for e in h.ui.all("chat-error")]
            raise AssertionError(f"{e}; the panel says {shown}") from None
        h.pick_in_dialog(dialog, back)
        v.file_in_downloads("to-viewer.bin", data)
        wait_for(lambda: "Show in folder" in self.viewer_text(), 30, "the received row")

        # Chat both ways: from the host's strip and from the viewer's side panel.
        h.ui.fill("chat-input", "hello viewer")
        h.ui.click("chat-send")
        wait_for(lambda: "hello viewer" in self.viewer_text(), 30, "the host's line at the viewer")
        field = v.d.find_element(By.CSS_SELECTOR, 'input[aria-label="Message"]')
        field.send_keys("hello host", Keys.ENTER)
        wait_for(lambda: "hello host" in " ".join(e.text for e in h.ui.visible("chat-line")), 30,
                 "the viewer's line in the host's strip")

        # The host ends it; the same viewer window says so.
        h.ui.click("remote-strip-end")
        h.ui.gone("remote-strip")
        self.close_viewer(handle)
        self.host_ended_notice()

    def test_2_view_only_moves_nothing_and_stop_ends_it(self):
        h, v, pat = self.host, self.viewer, self.pattern
        handle = self.open_viewer("remote-view-only")
        pat.focus()
        self.wait_painted()
        before = h.pointer()
        mark = pat.drain()
        self.at_picture(0.8, 0.8).click().perform()
        ActionChains(v.d).send_keys("q").perform()
        time.sleep(2)
        self.assertEqual(h.pointer(), before)
        self.assertEqual(pat.since(mark, "key") + pat.since(mark, "button"), [])
        h.d.switch_to.window(h.main)
        h.ui.click("remote-stop")
        v.d.switch_to.window(handle)
        self.close_viewer(handle)
        self.host_ended_notice()


class UnattendedRoad(Road):
    """Both applications in one sync account; the host has unattended access on, and the viewer
    opens it as one of the account's computers with its password and a code of its key."""

    account = True

    def test_1_one_of_the_accounts_computers(self):
        h, v, pat = self.host, self.viewer, self.pattern
        # The host in a sync account, with unattended access turned on in its settings with a code of
        # the new key; then the viewer joins that account.
        h.app.invoke("sync_setup_first", {"server": self.sync_url, "setupToken": SYNC_SETUP_TOKEN,
                                          "deviceName": "Host"})
        h.ui.click("settings-button")
        h.ui.one("settings")
        wait_for(lambda: next((b for b in h.ui.visible("settings-section")
                               if b.get_attribute("data-section") == "remote"), None)).click()
        h.ui.click("unattended-setup")
        secret = h.ui.text("unattended-secret").replace(" ", "")
        h.ui.fill("unattended-passphrase", PASSPHRASE)
        h.ui.fill("unattended-password", PASSWORD)
        h.ui.fill("unattended-repeat", PASSWORD)
        enrolled_step = int(time.time() // 30)
        h.ui.fill("unattended-code", totp(secret))
        h.ui.click("unattended-turn-on")
        h.ui.one("unattended-on", 120)
        h.ui.click("settings-close")
        h.ui.gone("settings")

        code = v.app.invoke("join_start", {"server": self.sync_url, "deviceName": "Viewer"})["code"]
        request = wait_for(lambda: next((p["request_id"] for p in h.app.invoke("sync_devices")["pending"]
                                         if p["name"] == "Viewer"), None), 30, "the viewer's join request")
        h.app.invoke("sync_approve", {"requestId": request, "code": code})
        wait_for(lambda: v.app.invoke("join_poll") == "approved", 30, "the approval")
        v.app.invoke("join_finish", {"passphrase": PASSPHRASE})

        # Each learns of the other through the account: the host's record says unattended.
        def host_row():
            v.app.invoke("remote_devices")
            v.app.invoke("sync_now")
            h.app.invoke("sync_now")
            h.app.invoke("remote_devices")
            return next((r for r in v.app.invoke("remote_devices") if not r["me"] and r["unattended"]), None)
        row = wait_for(host_row, 60, "the host among the viewer's computers with unattended access")
        viewer_name = wait_for(lambda: next((r["name"] for r in h.app.invoke("remote_devices") if not r["me"]), None),
                               30, "the viewer among the host's computers")

        # A code of a step after the enrolment's, which the host never takes twice.
        wait_for(lambda: int(time.time() // 30) > enrolled_step, 35, "the next code")
        before = set(v.d.window_handles)
        v.app.invoke("remote_view_open_mine", {"signPk": row["sign_pk"], "password": PASSWORD, "totp": totp(secret),
                                               "remember": True, "relayOnly": False})
        [handle] = wait_for(lambda: list(set(v.d.window_handles) - before) or None, 30, "the viewer window")
        v.d.switch_to.window(handle)
        self.addCleanup(self.end_leftovers)
        wait_for(lambda: self.status() == "Controlling " + row["name"], 60, "the session to go live")
        self.assertFalse(h.ui.visible("remote-request"), "nobody is asked")
        h.d.switch_to.window(h.main)
        wait_for(lambda: [e.get_attribute("textContent") for e in h.ui.all("remote-strip-text")]
                 == [f"{viewer_name} is controlling this computer (unattended)"], 30, "the host's strip")
        pat.focus()
        self.wait_painted()
        self.at_picture(0.25, 0.75).perform()
        wait_for(lambda: abs(h.pointer()[0] - 350) <= 3 and abs(h.pointer()[1] - 675) <= 3, 20,
                 f"the host's pointer at 350,675 (it is at {h.pointer()})")

        # The viewer's Disconnect ends it on both sides; the password is kept for the next time.
        button = next(b for b in v.d.find_elements(By.CSS_SELECTOR, "button") if b.text.strip() == "Disconnect")
        button.click()
        wait_for(lambda: handle not in v.d.window_handles, 30, "the viewer window to close")
        v.d.switch_to.window(v.main)
        h.ui.gone("remote-strip")
        self.host_ended_notice()
        mine = next(r for r in v.app.invoke("remote_devices") if r["sign_pk"] == row["sign_pk"])
        self.assertTrue(mine["password_saved"], mine)


if __name__ == "__main__":
    unittest.main()
