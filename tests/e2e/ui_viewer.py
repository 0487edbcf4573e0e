"""Whole flow of a viewer window in the real application: connected by ID and session code through
the fake meeting point to a scripted host of the remote library (its own X display, painted with
four known quarters; no ICE servers, host candidates on loopback), the host's screen shows on the
window's canvas, keys and clicks reach the host, chat arrives, and the host's end shows its sentence."""
import json
import os
import queue
import subprocess
import threading
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from harness import ROOT, AppSession, guard_process, start_xvfb, check_no_leftovers
from ui_helpers import sel, wait_for

BUILD = os.path.dirname(os.path.dirname(os.environ.get("ZD_APP", os.path.join(ROOT, "build", "dev", "app", "zavikterm"))))
HOST = os.path.join(BUILD, "libs", "remote", "remote_scripted_host")
MEETING_POINT = os.path.join(ROOT, "libs", "remote", "tests", "fixtures", "meeting_point.py")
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


class ViewerWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mp = subprocess.Popen(["/usr/bin/python3", MEETING_POINT], stdout=subprocess.PIPE, text=True)
        guard_process(cls.mp.pid)
        port = int(cls.mp.stdout.readline().split()[1])
        cls.url = f"http://127.0.0.1:{port}"
        cls.xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display)
        cls.host = subprocess.Popen([HOST, cls.url], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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

    def test_view_and_control_then_the_host_ends(self):
        self.assertIn("id", self.reg, self.reg)
        d = self.app.driver
        main = d.current_window_handle
        before = set(d.window_handles)
        code = self.reg["code"][:4] + " " + self.reg["code"][4:]
        self.app.invoke("remote_view_open", {"id": self.reg["id"], "code": code, "relayOnly": False})
        [handle] = wait_for(lambda: list(set(d.window_handles) - before) or None, 30, "the viewer window")
        d.switch_to.window(handle)
        wait_for(lambda: d.execute_script("return document.readyState") == "complete", 30, "the viewer page")
        title = " ".join(self.reg["id"][i:i + 3] for i in (0, 3, 6)) + " \u2014 Zavik Deck"
        found = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"], capture_output=True, text=True,
                               env=dict(os.environ, DISPLAY=self.app.world.display))
        self.assertTrue(found.stdout.strip(), f"no window titled {title}")
        status = lambda: d.find_element(By.CSS_SELECTOR, sel("remote-viewer-status")).text
        wait_for(lambda: status().startswith("Controlling "), 60, "the session to go live")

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

        # The host ends the session.
        self.host_says({"t": "bye", "reason": "the person at the other computer ended the session"})
        end = lambda: d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end-text")).text
        wait_for(lambda: end() == "The other computer ended the session.", 30, "the end sentence")
        self.app.screenshot("viewer-ended")
        self.host.stdin.close()
        self.lines.wait(lambda j: j.get("ended"), 60, "the host's channel to end")
        d.find_element(By.CSS_SELECTOR, sel("remote-viewer-end")).click()
        wait_for(lambda: handle not in d.window_handles, 30, "the window to close")
        d.switch_to.window(main)


if __name__ == "__main__":
    unittest.main()
