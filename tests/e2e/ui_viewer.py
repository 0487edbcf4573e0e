"""Whole flow of a viewer window in the real application: connected by ID and session code through
the fake meeting point to a scripted host of the remote library (its own X display, painted with
four known quarters; no ICE servers, host candidates on loopback), the host's screen shows on the
window's canvas, keys and clicks reach the host, chat arrives, and the host's end shows its sentence."""
import base64
import json
import os
import queue
import subprocess
import threading
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import ROOT, AppSession, guard_process, start_xvfb, check_no_leftovers
from ui_helpers import sel, start_meeting_point, wait_for

BUILD = os.path.dirname(os.path.dirname(os.environ.get("ZD_APP", os.path.join(ROOT, "build", "dev", "app", "zavikterm"))))
HOST = os.path.join(BUILD, "libs", "remote", "remote_scripted_host")
# Clockwise from the top left, as the host paints them; probed top left, top right, bottom left, bottom right.
QUARTERS = [(230, 30, 30), (30, 200, 40), (240, 240, 240), (30, 40, 220)]


class Lines:
    """The JSON lines of a child, read by a thread."""

    def __init__(self, proc):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, f):
        for line in f:
            try:
                self.q.put(json.loads(line))
            except ValueError:
                pass

    def wait(self, pred, timeout=60, what="a line"):
        def found():
            while True:
                try:
                    self.seen.append(self.q.get_nowait())
                except queue.Empty:
                    break
            for j in self.seen:
                if pred(j):
                    return j
            return None
        return wait_for(found, timeout, what)


class HostedViewer(unittest.TestCase):
    """A scripted host saying it runs `host_os`, and one application viewing it."""
    host_os = "linux"

    @classmethod
    def setUpClass(cls):
        cls.mp, cls.url = start_meeting_point()
        cls.xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display)
        cls.host = subprocess.Popen([HOST, cls.url, cls.host_os], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        guard_process(cls.host.pid)
        cls.lines = Lines(cls.host)
        cls.reg = cls.lines.wait(lambda j: "id" in j or "error" in j, 60, "the host's ID")
        cls.app = AppSession(env={"ZAVIKTERM_SYNC_SERVER": cls.url, "ZAVIKTERM_ICE_SERVERS": "[]",
                                  "ZAVIKTERM_ICE_BIND": "127.0.0.1"})

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        for p in (cls.host, cls.mp):
            if p.poll() is None:
                p.kill()
            p.wait(10)
        cls.xvfb.kill()
        cls.xvfb.wait(10)
        check_no_leftovers()

    def host_says(self, msg):
        self.host.stdin.write(json.dumps(msg) + "\n")
        self.host.stdin.flush()

    def host_got(self, pred, what):
        return json.loads(self.lines.wait(lambda j: "msg" in j and pred(json.loads(j["msg"])), 30, what)["msg"])

    def open_viewer(self):
        """Opens the viewer window from the main window, switches to it and waits for control."""
        self.assertIn("id", self.reg, self.reg)
        d = self.app.driver
        self.main = d.current_window_handle
        before = set(d.window_handles)
        code = self.reg["code"][:4] + " " + self.reg["code"][4:]
        self.app.invoke("remote_view_open", {"id": self.reg["id"], "code": code, "relayOnly": False})
        [self.handle] = wait_for(lambda: list(set(d.window_handles) - before) or None, 30, "the viewer window")
        d.switch_to.window(self.handle)
        wait_for(lambda: d.execute_script("return document.readyState") == "complete", 30, "the viewer page")
        title = " ".join(self.reg["id"][i:i + 3] for i in (0, 3, 6)) + " \u2014 Zavik Deck"
        found = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"], capture_output=True, text=True,
                               env=dict(os.environ, DISPLAY=self.app.world.display))
        self.assertTrue(found.stdout.strip(), f"no window titled {title}")
        wait_for(lambda: self.status().startswith("Controlling "), 60, "the session to go live")

    def status(self):
        return self.app.driver.find_element(By.CSS_SELECTOR, sel("remote-viewer-status")).text

    def text(self):
        return self.app.driver.find_element(By.CSS_SELECTOR, sel("remote-viewer")).text

    def keys_after(self, mark):
        """The key messages the host printed after `mark` lines, as "Code↓"/"Code↑"."""
        out = []
        for j in self.lines.seen[mark:]:
            if "msg" in j:
                m = json.loads(j["msg"])
                if m["t"] == "key":
                    out.append(m["code"] + ("↓" if m["down"] else "↑"))
        return out

    def drain(self):
        while True:
            try:
                self.lines.seen.append(self.lines.q.get_nowait())
            except queue.Empty:
                return len(self.lines.seen)

    def end_by_host(self, sentence):
        d = self.app.driver
        self.host_says({"t": "bye", "reason": "the person at the other computer ended the session"})
        end = lambda: d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end-text")).text
        wait_for(lambda: end() == sentence, 30, "the end sentence")
        self.host.stdin.close()
        self.lines.wait(lambda j: j.get("ended"), 60, "the host's channel to end")
        d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end")).click()
        wait_for(lambda: self.handle not in d.window_handles, 30, "the window to close")
        d.switch_to.window(self.main)



class ViewerWindow(HostedViewer):
    def test_view_and_control_then_the_host_ends(self):
        self.open_viewer()
        d = self.app.driver

        # The host's quarters on the canvas, decoded by WebCodecs.
        probe = """
            const c = document.querySelector('[data-testid="remote-viewer-canvas"]');
            if (!c || !c.width) return null;
            const g = c.getContext('2d');
            return [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]].map(([x, y]) =>
                Array.from(g.getImageData(Math.floor(c.width * x), Math.floor(c.height * y), 1, 1).data.slice(0, 3)));"""

        def painted():
            px = d.execute_script(probe)
            return px if px and all(all(abs(a - b) <= 40 for a, b in zip(p, q)) for p, q in zip(px, QUARTERS)) else None
        wait_for(painted, 60, "the host's quarters on the canvas")
        self.app.screenshot("viewer-live")

        # Keys and a click reach the host; the keyframe asked for on opening did too.
        self.host_got(lambda m: m["t"] == "keyframe", "the keyframe request")
        canvas = d.find_element(By.CSS_SELECTOR, sel("remote-viewer-canvas"))
        ActionChains(d).move_to_element(canvas).click().perform()
        down = self.host_got(lambda m: m["t"] == "down", "the click")
        self.assertTrue(0.4 < down["x"] < 0.6 and 0.4 < down["y"] < 0.6, down)
        self.host_got(lambda m: m["t"] == "up", "the release")
        ActionChains(d).send_keys("k").perform()
        self.host_got(lambda m: m["t"] == "key" and m["code"] == "KeyK" and m["down"], "K down")
        self.host_got(lambda m: m["t"] == "key" and m["code"] == "KeyK" and not m["down"], "K up")

        # Chat from the host opens the panel.
        self.host_says({"t": "chat", "text": "hello from the host"})
        wait_for(lambda: "hello from the host" in d.find_element(By.CSS_SELECTOR, sel("remote-viewer")).text, 30, "the chat line")

        # A file each way, byte-equal.
        os.makedirs(os.path.join(self.app.world.home, "Downloads"), exist_ok=True)
        sent = os.urandom(100_000)
        fid = 2 ** 31 + 1
        self.host_says({"t": "file", "id": fid, "name": "from-host.bin", "size": len(sent)})
        for at in range(0, len(sent), 30_000):
            self.host_says({"t": "chunk", "id": fid, "data": base64.b64encode(sent[at:at + 30_000]).decode()})
        self.host_says({"t": "filedone", "id": fid})
        landed = os.path.join(self.app.world.home, "Downloads", "from-host.bin")
        def landed_whole():
            try:
                with open(landed, "rb") as f:
                    return f.read() == sent
            except OSError:
                return False
        wait_for(landed_whole, 30, "the host's file in Downloads")
        wait_for(lambda: "Show in folder" in self.text(), 30, "the received row")

        outgoing = os.path.join(self.app.world.root, "to-host.bin")
        data = os.urandom(70_000)
        with open(outgoing, "wb") as f:
            f.write(data)
        self.app.invoke("automation_drop", {"uris": "file://" + outgoing + "\r\n", "x": 200, "y": 200})
        announced = self.host_got(lambda m: m["t"] == "file", "the viewer's file")
        self.assertEqual((announced["name"], announced["size"]), ("to-host.bin", len(data)))
        self.host_got(lambda m: m["t"] == "filedone" and m["id"] == announced["id"], "the viewer's file to end")
        got = b"".join(base64.b64decode(json.loads(j["msg"])["data"]) for j in self.lines.seen
                       if "msg" in j and json.loads(j["msg"]).get("t") == "chunk" and json.loads(j["msg"])["id"] == announced["id"])
        self.assertEqual(got, data)

        # Clipboard text both ways, through the desktop's clipboard (xclip on the viewer's display).
        xenv = dict(os.environ, DISPLAY=self.app.world.display)
        self.host_says({"t": "clipboard", "text": "from the host"})
        clip = lambda: subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, env=xenv, timeout=5).stdout
        wait_for(lambda: clip() == "from the host", 30, "the host's text on this clipboard")
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="from the viewer", text=True, env=xenv, check=True, timeout=5)
        mark = self.drain()
        ActionChains(d).key_down(Keys.CONTROL).send_keys("v").key_up(Keys.CONTROL).perform()
        self.host_got(lambda m: m["t"] == "key" and m["code"] == "KeyV" and m["down"], "the paste key")
        msgs = [json.loads(j["msg"]) for j in self.lines.seen[mark:] if "msg" in j]
        clip_at = next(i for i, m in enumerate(msgs) if m["t"] == "clipboard")
        key_at = next(i for i, m in enumerate(msgs) if m["t"] == "key" and m["code"] == "KeyV")
        self.assertEqual(msgs[clip_at]["text"], "from the viewer")
        self.assertLess(clip_at, key_at, "the clipboard goes ahead of the key that pastes it")

        # View only: keys and clicks stay here.
        self.host_says({"t": "mode", "control": False})
        wait_for(lambda: self.status().startswith("Viewing "), 30, "view only")
        mark = self.drain()
        ActionChains(d).send_keys("q").move_to_element(canvas).click().perform()
        time.sleep(1)
        self.drain()
        self.assertEqual([json.loads(j["msg"])["t"] for j in self.lines.seen[mark:] if "msg" in j and json.loads(j["msg"])["t"] in ("key", "down", "up")], [])

        self.end_by_host("The other computer ended the session.")


class PcViewerWindow(HostedViewer):
    """A peer that says it is a PC: PC wording and the Windows keys."""
    host_os = "windows"

    def test_pc_wording_and_windows_keys(self):
        self.open_viewer()
        d = self.app.driver
        wait_for(lambda: "go to the PC while this window is in front" in self.text(), 30, "the PC wording")
        find = lambda label: next((b for b in d.find_elements(By.CSS_SELECTOR, "button") if b.text.strip() == label), None)

        def item(label):
            # The menu's buttons come a frame after its toggle, and a click on the toggle can be lost
            # when the tool row moves under it (the path chip appears): open it again until it shows.
            for _ in range(3):
                wait_for(lambda: find("Windows keys ▾"), 10, "the Windows keys menu").click()
                try:
                    return wait_for(lambda: find(label), 5, label)
                except AssertionError:
                    pass
            raise AssertionError(f"the Windows keys menu never showed {label!r}")
        mark = self.drain()
        item("Switch apps (Alt+Tab)").click()
        self.host_got(lambda m: m["t"] == "key" and m["code"] == "AltLeft" and not m["down"], "Alt+Tab")
        self.drain()
        self.assertEqual(self.keys_after(mark), ["AltLeft↓", "Tab↓", "Tab↑", "AltLeft↑"])
        mark = self.drain()
        item("Task Manager (Ctrl+Shift+Esc)").click()
        self.host_got(lambda m: m["t"] == "key" and m["code"] == "ControlLeft" and not m["down"], "Ctrl+Shift+Esc")
        self.drain()
        self.assertEqual(self.keys_after(mark), ["ControlLeft↓", "ShiftLeft↓", "Escape↓", "Escape↑", "ShiftLeft↑", "ControlLeft↑"])
        mark = self.drain()
        item("Ctrl+Alt+Del").click()
        wait_for(lambda: "Windows accepts Ctrl+Alt+Del only from the PC's own keyboard" in self.text(), 10, "the notice")
        time.sleep(1)
        self.drain()
        self.assertEqual(self.keys_after(mark), [])
        self.end_by_host("The PC ended the session.")


if __name__ == "__main__":
    unittest.main()
