"""The main window's close while unattended access is on, on a private Xvfb with openbox and a
session bus that has no status area (so no tray icon can show), the independent viewer of
libs/remote/tests as the other side. Alt+F4 during a session with control, attended or unattended,
leaves the window on screen with the session line and End session, and asks whether to end the
session; End session there ends it, and the viewer's input moves nothing any more. Without a
session the same close minimises the window, which stays in the window manager's list, instead of
hiding it where nothing would lead back to it."""
import json
import os
import re
import subprocess
import time
import unittest

from selenium.webdriver.common.by import By

import ui_remote_host as rh
from ui_attended import HostingWindow
from harness import AppSession, Environment, check_no_leftovers
from ui_helpers import Ui, meeting_world, start_wm, stop_process, wait_for

UNATTENDED = "remote-unattended.json"


class SeenByTheWindowManager:
    def x(self, *cmd):
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=30).stdout

    def pointer(self):
        out = dict(p.split(":") for p in self.x("xdotool", "getmouselocation").split() if ":" in p)
        return int(out["x"]), int(out["y"])

    def main_window(self):
        out = self.x("xprop", "-root", "_NET_CLIENT_LIST")
        for wid in re.findall(r"0x[0-9a-f]+", out):
            if '"main"' in self.x("xprop", "-id", wid, "WM_WINDOW_ROLE"):
                return wid
        return None

    def state(self, wid):
        """The window as the window manager keeps it: Normal, Iconic (minimised) or gone from its list
        (hidden, withdrawn)."""
        listed = wid in re.findall(r"0x[0-9a-f]+", self.x("xprop", "-root", "_NET_CLIENT_LIST"))
        m = re.search(r"window state: (\w+)", self.x("xprop", "-id", wid, "WM_STATE"))
        return (m.group(1) if m else "Withdrawn") if listed else "Withdrawn"

    def dialog(self):
        return " ".join(e.text for e in self.ui.visible("confirm"))

    def close_by_keys(self, wid):
        """Alt+F4 on the main window, as a person closes it."""
        self.x("xdotool", "windowactivate", "--sync", wid)
        wait_for(lambda: int(self.x("xdotool", "getactivewindow").strip() or 0) == int(wid, 16), 10,
                 "the main window active")
        self.x("xdotool", "key", "--clearmodifiers", "alt+F4")

    def host(self, name, unattended):
        v = rh.Viewer(self.env)
        self.addCleanup(v.close)
        self.addCleanup(lambda: self.app.invoke("remote_session_end"))
        offer = v.wait(lambda j: "offer" in j, 30, "offer")["offer"]
        self.d.switch_to.window(self.main)
        answer = self.app.invoke("automation_remote_host", {"offer": json.dumps(offer), "name": name,
                                                            "control": True, "unattended": unattended})
        v.send({"answer": json.loads(answer)})
        v.wait(lambda j: j.get("open"), 30, "open data channel")
        v.wait_msg("hello")
        return v


class CloseWhileHosting(SeenByTheWindowManager, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = Environment()
        # Hosting starts by itself with unattended access on: against a meeting point on loopback.
        cls.mp, cls.mp_url, cls.env = meeting_world(cls.world)
        cls.wm = start_wm(cls.env)
        os.makedirs(cls.world.data, exist_ok=True)
        doc = {"enabled": True, "salt": "", "hash": "", "trusted": {}, "fails": 0, "locked_until": 0, "last_step": 0,
               "telegram": False}
        with open(os.path.join(cls.world.data, UNATTENDED), "w") as f:
            json.dump(doc, f)
        cls.app = AppSession(world=cls.world, env={"ZAVIKTERM_SYNC_SERVER": cls.mp_url})
        cls.d = cls.app.driver
        cls.ui = Ui(cls.app)
        cls.main = cls.d.current_window_handle

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        stop_process(cls.wm)
        stop_process(cls.mp)
        check_no_leftovers()

    def line(self):
        # WebDriver reads no rendered text in the strip's status line; its text is what it holds.
        return " ".join(e.get_attribute("textContent") for e in self.ui.all("remote-strip-text"))

    def in_view(self, tid):
        """The element is drawn, inside the page, and the topmost thing at its centre."""
        return any(self.d.execute_script(
            "const e = arguments[0], r = e.getBoundingClientRect();"
            "if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;"
            "const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
            "return !!at && (at === e || e.contains(at));", e) for e in self.ui.all(tid))

    def test_a_session_that_begins_leaves_the_keyboard_with_the_program_typed_in(self):
        """An unattended session begins while the person types in another program: the keys they
        type next must reach that program, not the main window's terminal; a main window minimised
        comes back on screen all the same."""
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        other = subprocess.Popen(["xev", "-name", "typing-here"], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, other)
        typed_in = wait_for(lambda: (self.x("xdotool", "search", "--name", "typing-here").split() or [None])[0], 20,
                            "the other program's window")
        active = lambda: int(self.x("xdotool", "getactivewindow").strip() or 0)
        for minimised in (False, True):
            with self.subTest(minimised=minimised):
                if minimised:
                    self.close_by_keys(wid)
                    wait_for(lambda: self.state(wid) == "Iconic", 10, "the main window minimised")
                self.x("xdotool", "windowactivate", "--sync", typed_in)
                wait_for(lambda: active() == int(typed_in), 10, "the other program active")
                v = self.host("Night", True)
                try:
                    wait_for(lambda: self.line() == "Night is controlling this computer (unattended)", 30,
                             "the session line")
                    wait_for(lambda: self.state(wid) == "Normal", 20, "the main window on screen for the session")
                    time.sleep(1)  # a focus change the start asked for has landed by now
                    self.assertEqual(active(), int(typed_in), "the session's start took the keyboard for the main window")
                finally:
                    self.app.invoke("remote_session_end")
                    v.close()

    def test_a_session_that_begins_shows_a_main_window_left_on_another_desktop(self):
        """The person works on one desktop, the main window was left on another: a session that begins
        must be in sight where the person is, or nothing here shows who has the computer; the keys
        stay with the program the person types in there."""
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        number = lambda: self.x("xprop", "-root", "_NET_NUMBER_OF_DESKTOPS")
        self.x("xdotool", "set_num_desktops", "2")
        wait_for(lambda: number().strip().endswith("= 2"), 10, "two desktops")
        other = subprocess.Popen(["xev", "-name", "typing-here"], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, other)
        typed_in = wait_for(lambda: (self.x("xdotool", "search", "--name", "typing-here").split() or [None])[0], 20,
                            "the other program's window")
        active = lambda: int(self.x("xdotool", "getactivewindow").strip() or 0)
        on = lambda: re.findall(r"= (\d+)", self.x("xprop", "-id", wid, "_NET_WM_DESKTOP"))
        now = lambda: re.findall(r"= (\d+)", self.x("xprop", "-root", "_NET_CURRENT_DESKTOP"))
        for minimised in (False, True):
            with self.subTest(minimised=minimised):
                self.x("xdotool", "set_desktop", "1")
                self.x("xdotool", "set_desktop_for_window", wid, "1")
                wait_for(lambda: on() == ["1"] and now() == ["1"], 10, "the main window on the other desktop")
                if minimised:
                    self.close_by_keys(wid)
                    wait_for(lambda: self.state(wid) == "Iconic", 10, "the main window minimised")
                self.x("xdotool", "set_desktop", "0")
                wait_for(lambda: now() == ["0"], 10, "the person on the first desktop")
                self.x("xdotool", "set_desktop_for_window", typed_in, "0")
                self.x("xdotool", "windowactivate", "--sync", typed_in)
                wait_for(lambda: active() == int(typed_in), 10, "the other program active")
                v = self.host("Night", True)
                try:
                    wait_for(lambda: self.line() == "Night is controlling this computer (unattended)", 30, "the session line")
                    time.sleep(1.5)  # what the start asked of the window manager has landed by now
                    self.assertIn((on() or ["none"])[0], (now()[0], "4294967295"),
                                  "the main window stays on a desktop the person is not on: the session is not in sight")
                    self.assertEqual(now(), ["0"], "the person was taken to another desktop")
                    self.assertEqual(active(), int(typed_in), "the session's start took the keyboard for the main window")
                finally:
                    self.app.invoke("remote_session_end")
                    v.close()

    def test_a_session_that_begins_shows_a_main_window_the_desktop_was_shown_over(self):
        """The person showed the desktop (Super+D), which takes every window off screen without
        minimising it: a session that begins must still be in sight, or nothing here shows who has
        the computer. The keys stay with the program the person typed in."""
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        showing = lambda: re.findall(r"= (\d+)", self.x("xprop", "-root", "_NET_SHOWING_DESKTOP"))
        viewable = lambda: "IsViewable" in self.x("xwininfo", "-id", wid)
        other = subprocess.Popen(["xev", "-name", "typing-here"], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, other)
        typed_in = wait_for(lambda: (self.x("xdotool", "search", "--name", "typing-here").split() or [None])[0], 20,
                            "the other program's window")
        focus = lambda: int(self.x("xdotool", "getwindowfocus").strip() or 0)
        self.x("xdotool", "windowactivate", "--sync", wid)
        wait_for(viewable, 10, "the main window on screen")
        self.x("xdotool", "windowactivate", "--sync", typed_in)
        wait_for(lambda: focus() == int(typed_in), 10, "the other program has the keyboard")
        self.x("xdotool", "key", "--clearmodifiers", "super+d")
        self.addCleanup(lambda: showing() == ["1"] and self.x("xdotool", "key", "--clearmodifiers", "super+d"))
        wait_for(lambda: showing() == ["1"] and not viewable(), 10, "the desktop shown, the main window off screen")
        v = self.host("Night", True)
        try:
            wait_for(lambda: self.line() == "Night is controlling this computer (unattended)", 30, "the session line")
            time.sleep(1.5)  # what the start asked of the window manager has landed by now
            self.assertTrue(viewable(), "the main window stays off screen (%s, %s): nothing shows the session"
                            % (self.state(wid), self.x("xprop", "-id", wid, "_NET_WM_STATE").strip()))
            self.assertEqual(focus(), int(typed_in), "the keyboard is not back with the program the person typed in")
        finally:
            self.app.invoke("remote_session_end")
            v.close()

    def test_close_keeps_a_session_in_sight_and_minimises_without_one(self):
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        # The premise: this desktop shows no tray icon, and the application knows it.
        wait_for(lambda: rh.NO_STATUS_AREA in self.app.log(), 30, "the line on the missing status area")
        cases = [("Desk", False, "remote-strip-end", "Desk is controlling this computer"),
                 ("Night", True, "confirm-ok", "Night is controlling this computer (unattended)")]
        for name, unattended, end_by, line in cases:
            with self.subTest(unattended=unattended):
                v = self.host(name, unattended)
                try:
                    wait_for(lambda: self.line() == line, 30, "the session line")
                    v.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
                    wait_for(lambda: self.pointer() == (350, 450), 10, "the viewer's pointer at 350,450")

                    self.close_by_keys(wid)
                    wait_for(lambda: "A remote session is running" in self.dialog(), 20, "the question about the session")
                    self.assertIn(name, self.dialog())
                    time.sleep(1)  # what a hide would have done has been done by now
                    self.assertEqual(self.state(wid), "Normal")
                    self.assertIn("IsViewable", self.x("xwininfo", "-id", wid))
                    self.assertEqual(self.line(), line)
                    self.assertTrue(self.in_view("remote-strip-end"))
                    # The session still runs, under the person's eyes.
                    v.msg({"t": "move", "x": 0.5, "y": 0.5, "m": 0})
                    wait_for(lambda: self.pointer() == (700, 450), 10, "the viewer's pointer at 700,450")

                    self.ui.click(end_by)
                    self.assertEqual(v.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
                    wait_for(lambda: not self.ui.all("remote-strip-text"), 20, "the session line gone")
                    v.msg({"t": "move", "x": 0.1, "y": 0.1, "m": 0})
                    time.sleep(1.5)
                    self.assertEqual(self.pointer(), (700, 450), "input after the end moved the pointer")
                    # The question went with the session, and its end is said.
                    self.ui.gone("confirm", 20)
                    self.ui.read_toast("The remote session on this computer ended.", 20)
                finally:
                    self.app.invoke("remote_session_end")
                    v.close()

        # No session: minimised, still in the window manager's list, not withdrawn.
        self.close_by_keys(wid)
        wait_for(lambda: self.state(wid) != "Normal", 10, "the window to leave the screen")
        time.sleep(1)
        self.assertEqual(self.state(wid), "Iconic")
        self.assertIsNone(self.app.invoke("remote_session_info"))
        # It comes back from there.
        self.x("xdotool", "windowactivate", "--sync", wid)
        wait_for(lambda: self.state(wid) == "Normal", 10, "the window back")

    def test_a_window_out_of_sight_comes_back_for_what_happens_next(self):
        """Closed without a session, the window leaves the screen; whatever comes next while it is
        away (a session that starts, a request to answer) brings it back, or the person at this
        computer would not see who has it. Back to back: the question about a session that ended
        goes, and the one about the next names that one and ends that one."""
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        self.x("xdotool", "windowactivate", "--sync", wid)
        wait_for(lambda: self.state(wid) == "Normal", 10, "the window on screen")
        self.close_by_keys(wid)
        wait_for(lambda: self.state(wid) == "Iconic", 10, "the window minimised")

        first = self.host("Dawn", True)
        wait_for(lambda: self.state(wid) == "Normal", 20, "the window back on screen for the session")
        wait_for(lambda: self.in_view("remote-strip-end"), 20, "End session in sight")

        # A second close while the question shows, then "Keep the session": the window and the
        # session stay, and the question is asked again at the next close.
        self.close_by_keys(wid)
        wait_for(lambda: "Dawn" in self.dialog(), 20, "the question about Dawn")
        self.close_by_keys(wid)
        time.sleep(1)
        self.assertEqual(self.state(wid), "Normal")
        self.ui.click("confirm-cancel")
        self.ui.gone("confirm")
        self.assertEqual(self.state(wid), "Normal")
        self.close_by_keys(wid)
        wait_for(lambda: "Dawn" in self.dialog(), 20, "the question about Dawn again")

        # The session ends with the question open, and the next begins.
        self.app.invoke("remote_session_end")
        first.wait_msg("bye")
        wait_for(lambda: "A remote session is running" not in self.dialog(), 20, "the question gone with Dawn's session")
        second = self.host("Dusk", True)
        wait_for(lambda: self.line() == "Dusk is controlling this computer (unattended)", 30, "Dusk's session line")
        wait_for(lambda: "The remote session on this computer ended." not in self.ui.toast_text(), 20, "the word of Dawn's end gone")
        self.close_by_keys(wid)
        wait_for(lambda: "Dusk" in self.dialog(), 20, "the question about Dusk")
        self.assertNotIn("Dawn", self.dialog())
        self.ui.click("confirm-ok")
        self.assertEqual(second.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
        wait_for(lambda: not self.ui.all("remote-strip-text"), 20, "the session line gone")
        self.ui.read_toast("The remote session on this computer ended.", 20)


class CloseBesideAnotherWindow(SeenByTheWindowManager, HostingWindow):
    """Unattended access off, a session allowed at the request prompt, and a terminal in a window of
    its own: closing the main window does not quit the application, which still has a window, so it
    must not leave the session running where nothing shows it or ends it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ui.d.find_element(By.CSS_SELECTOR, '[data-testid="remote-desktops"] [aria-label="Close"]').click()
        cls.ui.gone("remote-desktops")
        cls.wm = start_wm(cls.env)
        cls.d = cls.app.driver
        cls.main = cls.d.current_window_handle

    @classmethod
    def tearDownClass(cls):
        stop_process(cls.wm)
        super().tearDownClass()

    def test_close_of_the_main_window_leaves_no_session_unseen(self):
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        self.ui.click("new-local-shell")
        [term] = self.ui.wait_connected(1)
        _, detached = self.ui.detach(term)
        self.d.switch_to.window(self.main)

        # Allowed at the prompt, and closed while the session starts: the viewer has not connected
        # yet, so nothing runs, but the window must not go with a session on its way.
        v, sig = self.send_offer("Desk")
        self.ui.one("remote-request", 60)
        self.ui.click("remote-allow-control")
        self.ui.gone("remote-request")
        got = self.outcome(sig)
        self.assertIn("answer", got, got)
        self.addCleanup(lambda: self.app.call("remote_session_end"))
        self.close_by_keys(wid)
        time.sleep(1.5)
        self.assertEqual(self.state(wid), "Normal", "the main window went while a session was starting")
        v.send({"answer": got["answer"]})
        v.wait(lambda j: j.get("open"), 30, "open data channel")
        v.wait_msg("hello")
        # Once it runs, the close is asked about, and the window stays with End session in sight.
        wait_for(lambda: "A remote session is running" in self.dialog(), 20, "the question about the session")
        self.assertIn("Desk", self.dialog())
        self.assertEqual(self.state(wid), "Normal")
        v.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
        wait_for(lambda: self.pointer() == (350, 450), 10, "the viewer's pointer at 350,450")

        # A close while it runs: the window stays, the question comes again.
        self.ui.click("confirm-cancel")
        self.ui.gone("confirm")
        self.close_by_keys(wid)
        wait_for(lambda: "A remote session is running" in self.dialog(), 20, "the question again")
        time.sleep(1)
        self.assertEqual(self.state(wid), "Normal", "the main window went during a session")
        self.ui.click("confirm-ok")
        self.assertEqual(v.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
        v.msg({"t": "move", "x": 0.5, "y": 0.5, "m": 0})
        time.sleep(1.5)
        self.assertEqual(self.pointer(), (350, 450), "the viewer's input still reaches this computer")
        self.d.switch_to.window(detached)
        self.assertIsNone(self.app.invoke("remote_session_info"))

    def test_keys_typed_in_a_terminal_as_a_session_ends_reach_it(self):
        """The end of a session comes from the other computer while the person here types a command:
        the notice that says so must not take the keys, or the space typed next dismisses it unread and
        the shell runs another command than the one typed."""
        self.d.switch_to.window(self.main)
        wid = wait_for(self.main_window, 30, "the main window in the window manager's list")
        self.ui.click("new-local-shell")
        term = wait_for(lambda: next((t for t in self.ui.terminals() if t.get_attribute("data-state") == "connected"), None),
                        60, "a connected terminal in the main window")
        v = self.host("Desk", False)
        wait_for(lambda: "Desk" in " ".join(e.get_attribute("textContent") for e in self.ui.all("remote-strip-text")),
                 30, "the session line")
        self.x("xdotool", "windowactivate", "--sync", wid)
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        wait_for(lambda: self.d.execute_script("return !!document.activeElement?.closest('.xterm')"), 10, "the terminal's focus")
        self.x("xdotool", "type", "--delay", "30", "echo one")
        self.ui.wait_term(term, "echo one")
        v.close()  # the viewer leaves
        wait_for(lambda: "The remote session on this computer ended." in self.ui.toast_text(), 30, "the notice of the end")
        self.x("xdotool", "type", "--delay", "60", " two three\n")
        time.sleep(2)
        out = self.ui.term_text(term)
        self.assertIn("one two three", out,
                      "the keys typed as the notice came did not all reach the terminal:\n" + out)
        self.assertIn("The remote session on this computer ended.", self.ui.toast_text(), "the notice went unread")


if __name__ == "__main__":
    unittest.main()
