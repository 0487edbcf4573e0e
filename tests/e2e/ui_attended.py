"""Attended requests in the real window: hosting is turned on from the remote desktops view, the
aiortc viewer of libs/remote/tests (with the signalling half in remote_attended_viewer) asks
through a fake meeting point on loopback, the request prompt appears in the main window, and each
answer gives the viewer what it should: Decline a refusal that says so, View only a session whose
input moves nothing, Allow control one whose input moves the pointer. The session strip names it,
chat goes both ways through the strip's panel, and the view's Stop or the strip's End session ends
it with the viewer told why. Of two offers sent at once, after a stranger's entries that are no
messages at all, the one that reaches the meeting point first is asked about and the other waits its
turn behind it, then is asked about in its own right."""
import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from selenium.webdriver.common.by import By

import ui_remote_host as rh
from harness import ROOT, AppSession, Environment, check_no_leftovers
from ui_helpers import Ui, meeting_world, stop_process, wait_for

DECLINED = "declined by the person at the computer"
STOPPED = "the person at the other computer stopped remote access"
ENDED_HERE = rh.ENDED_HERE


def signalling_half():
    app = os.environ.get("ZD_APP", os.path.join(ROOT, "build", "dev", "app", "zavikterm"))
    return os.path.join(os.path.dirname(app), "remote", "remote_attended_viewer")


class HostingWindow(unittest.TestCase):
    """A main window hosting (its ID and code read), on a screen of `screen` if given, with a fake
    meeting point; viewers' offers sent to it through the signalling half."""
    screen = None

    @classmethod
    def setUpClass(cls):
        cls.world = Environment(screen=cls.screen) if cls.screen else Environment()
        cls.mp, cls.mp_url, cls.env = meeting_world(cls.world)
        cls.app = AppSession(world=cls.world, env={"ZAVIKTERM_SYNC_SERVER": cls.mp_url})
        cls.ui = Ui(cls.app)
        cls.ui.create_vault()
        cls.ui.d.find_element(By.CSS_SELECTOR, '[data-testid="sidebar-tool"][data-tool="remote"]').click()
        cls.ui.click("remote-allow")
        cls.id = "".join(c for c in cls.ui.one("remote-host-id", 60).text if c.isdigit())
        cls.code = "".join(c for c in cls.ui.text("remote-host-code") if c.isdigit())

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        stop_process(cls.mp)
        check_no_leftovers()

    def x(self, *cmd):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=30).stdout

    def pointer(self):
        out = dict(p.split(":") for p in self.x("xdotool", "getmouselocation").split() if ":" in p)
        return int(out["x"]), int(out["y"])

    def send_offer(self, name):
        """A viewer whose offer is on its way; answers (viewer, signalling process)."""
        v = rh.Viewer(self.env)
        self.addCleanup(v.close)
        offer = v.wait(lambda j: "offer" in j, 30, "offer")
        sig = subprocess.Popen([signalling_half(), self.mp_url, self.id, self.code, name], env=self.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: sig.poll() is None and sig.kill())
        sig.stdin.write((json.dumps({"offer": offer["offer"]}) + "\n").encode())
        sig.stdin.close()
        return v, sig

    def outcome(self, sig):
        out = sig.stdout.read()
        sig.stdout.close()
        sig.wait(60)
        return json.loads(out.decode().strip().splitlines()[-1])

    def open_session(self, v, sig, decision):
        """Answers the request on screen with `decision`; answers the viewer once its session is open."""
        self.ui.click(decision)
        self.ui.gone("remote-request")
        got = self.outcome(sig)
        self.assertIn("answer", got, got)
        self.addCleanup(lambda: self.app.call("remote_session_end"))
        v.send({"answer": got["answer"]})
        v.wait(lambda j: j.get("open"), 30, "open data channel")
        v.wait_msg("hello")
        return v


class Attended(HostingWindow):
    def ask(self, name):
        """A viewer whose offer is asked about; answers (viewer, signalling process)."""
        v, sig = self.send_offer(name)
        prompt = self.ui.one("remote-request", 60)
        self.assertIn(name, prompt.text)
        return v, sig

    def session(self, decision, name):
        v, sig = self.ask(name)
        return self.open_session(v, sig, decision)

    def strip_says(self, text):
        try:
            # Under the view's dimmed background the strip has no rendered text for WebDriver.
            wait_for(lambda: [e.get_attribute("textContent") for e in self.ui.all("remote-strip-text")] == [text], 30,
                     f"the strip saying {text!r}")
        except AssertionError:
            raise AssertionError(self.app.driver.execute_script(
                "return [...document.querySelectorAll('[data-testid=remote-strip]')].map(e => e.outerHTML).join('|')"
                " + ' / ' + (document.querySelector('[data-testid=remote-session-line]')?.textContent ?? 'no line')"))

    def admin(self, path, body=None):
        req = urllib.request.Request(self.mp_url + "/_admin/" + path, data=json.dumps(body or {}).encode(),
                                     method="POST")
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read())

    def ended_notice(self):
        self.ui.read_toast("The remote session on this computer ended.")

    def test_1_decline_refuses_the_viewer_with_the_reason(self):
        _, sig = self.ask("Laptop")
        self.ui.click("remote-decline")
        self.ui.gone("remote-request")
        got = self.outcome(sig)
        self.assertIn("refused", got, got)
        self.assertIn(DECLINED, got["refused"])
        self.assertFalse(self.ui.visible("remote-strip"))

    def test_2_view_only_moves_nothing_and_stop_ends_it(self):
        before = self.pointer()
        v = self.session("remote-view-only", "Tablet")
        self.strip_says("Tablet is viewing this computer")
        self.assertIn("Tablet", self.ui.text("remote-session-line"))
        v.msg({"t": "move", "x": 0.1, "y": 0.9, "m": 0})
        v.msg({"t": "chat", "text": "only looking"})
        wait_for(lambda: "only looking" in " ".join(e.text for e in self.ui.visible("chat-line")), 30,
                 "the viewer's line in the strip's panel")
        self.assertEqual(self.pointer(), before)
        self.ui.click("remote-stop")
        bye = v.wait_msg("bye")[-1]
        self.assertEqual(bye["reason"], STOPPED)
        self.ui.gone("remote-strip")
        self.ended_notice()
        # Hosting is off now; the view offers to turn it on again for the next test.
        self.ui.click("remote-allow")
        type(self).id = "".join(c for c in self.ui.one("remote-host-id", 60).text if c.isdigit())
        type(self).code = "".join(c for c in self.ui.text("remote-host-code") if c.isdigit())

    def test_3_allow_control_moves_the_pointer_and_chat_goes_both_ways(self):
        v = self.session("remote-allow-control", "Desk")
        self.strip_says("Desk is controlling this computer")
        v.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
        wait_for(lambda: self.pointer() == (350, 450), 10, "the pointer at 350,450")
        # The strip lies under the view: close the view and use the strip itself.
        self.ui.d.find_element(By.CSS_SELECTOR, '[data-testid="remote-desktops"] [aria-label="Close"]').click()
        self.ui.gone("remote-desktops")
        v.msg({"t": "chat", "text": "hello host"})
        wait_for(lambda: "hello host" in " ".join(e.text for e in self.ui.visible("chat-line")), 30,
                 "the viewer's line in the strip's panel")
        self.ui.fill("chat-input", "hello viewer")
        self.ui.click("chat-send")
        self.assertEqual(v.wait_msg("chat")[-1]["text"], "hello viewer")
        self.ui.click("remote-strip-end")
        self.assertEqual(v.wait_msg("bye")[-1]["reason"], ENDED_HERE)
        self.ui.gone("remote-strip")
        self.ended_notice()

    def test_4_junk_then_two_offers_at_once(self):
        host_key = next(k for k, d in self.admin("devices").items() if d.get("id") == self.id)
        offers = []
        for _ in range(2):
            v = rh.Viewer(self.env)
            self.addCleanup(v.close)
            offers.append(v.wait(lambda j: "offer" in j, 30, "offer")["offer"])
        # A stranger's entries come first; they wake the host's long poll and must cost the offers nothing.
        self.admin("inject", {"to": host_key, "messages": ["not a sealed message", {"nonsense": True}]})
        time.sleep(0.5)
        sigs = {}
        for name, offer in zip(("First", "Second"), offers):
            sig = subprocess.Popen([signalling_half(), self.mp_url, self.id, self.code, name], env=self.env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda s=sig: s.poll() is None and s.kill())
            sig.stdin.write((json.dumps({"offer": offer}) + "\n").encode())
            sig.stdin.close()
            sigs[name] = sig

        def showing(*names):
            """The one of `names` the prompt asks about."""
            def asked():
                texts = [p.text for p in self.ui.visible("remote-request")]
                return next((n for n in names if any(n in t for t in texts)), None)
            return wait_for(asked, 60, "the request of " + " or ".join(names))

        # Two processes race to the meeting point, so either may arrive first; the prompt asks about
        # requests in the order they came.
        first = showing("First", "Second")
        later = "Second" if first == "First" else "First"
        self.assertTrue(sigs[later].poll() is None, "the offer that came later is not refused at once")
        self.ui.click("remote-decline")
        got = self.outcome(sigs[first])
        self.assertIn(DECLINED, got.get("refused", ""), got)
        showing(later)
        self.ui.click("remote-decline")
        self.ui.gone("remote-request")
        got = self.outcome(sigs[later])
        self.assertIn(DECLINED, got.get("refused", ""), got)

    def test_5_sigterm_while_hosting_ends_at_once(self):
        """Last: the application ends. Its window leaves the screen within a second of SIGTERM, and
        the process is gone within 5 s, although the request loop's long poll waits at that moment."""
        pid = rh.HostedSession.app_pid.__func__(type(self))
        self.assertIsNotNone(pid)

        def polling():
            """The host's latest long poll of its inbox (no viewer runs now) waits at the meeting
            point: asked, and not answered yet."""
            with urllib.request.urlopen(self.mp_url + "/_admin/log", timeout=20) as r:
                log = json.loads(r.read())["requests"]
            polls = [e for e in log if e["method"] == "GET" and "/v1/rc/inbox" in e["path"]]
            return bool(polls) and "status" not in polls[-1]
        wait_for(polling, 30, "the long poll of the inbox")

        def visible():
            return self.x("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()

        def gone():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
            except OSError:
                return True

        self.assertTrue(visible(), "the main window is on screen")
        t0 = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        window_s = process_s = None
        while time.monotonic() - t0 < 40 and process_s is None:
            now = time.monotonic() - t0
            if window_s is None and not visible():
                window_s = now
            if gone():
                process_s = now
                window_s = window_s if window_s is not None else now
            time.sleep(0.05)
        print(f"SIGTERM while hosting: window gone after {window_s} s, process after {process_s} s", flush=True)
        self.assertIsNotNone(process_s, "the process still runs 40 s after SIGTERM")
        self.assertLess(window_s, 1.0, "the window stayed on screen")
        self.assertLess(process_s, 5.0, "the process took too long to end")


if __name__ == "__main__":
    unittest.main()
