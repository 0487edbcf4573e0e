"""The person at a hosting computer with a small screen (1024 x 768) always sees a running session
and can end it, and every request reaches them, whatever the window shows: the window opens within
the screen with its session controls in reach; locking the vault mid-session keeps the session's line
and End session over the lock screen, and ending it there stops the viewer's input; a request that
comes while locked is shown over the lock screen and answered without unlocking; a page loaded again
shows the request still waiting; a second viewer during a session is asked about with the running
session named and offered only what can happen, Decline, while the first session goes on; once that
ends the same request is allowed and connects, and the notice of the first one's end goes with it."""
import unittest

from selenium.webdriver.common.by import By

import ui_remote_host as rh
from ui_attended import DECLINED, HostingWindow
from ui_helpers import wait_for

SCREEN_W, SCREEN_H = 1024, 768


class HostOverLock(HostingWindow):
    screen = f"{SCREEN_W}x{SCREEN_H}x24"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ui.d.find_element(By.CSS_SELECTOR, '[data-testid="remote-desktops"] [aria-label="Close"]').click()
        cls.ui.gone("remote-desktops")

    def in_view(self, tid):
        """The element is drawn, inside the page, and the topmost thing at its centre."""
        el = self.ui.one(tid)
        return self.app.driver.execute_script(
            "const e = arguments[0], r = e.getBoundingClientRect();"
            "if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;"
            "const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
            "return !!at && (at === e || e.contains(at));", el)

    def strip_text(self):
        # WebDriver reads no rendered text in the strip's status line; its text is what it holds.
        return " ".join(e.get_attribute("textContent") for e in self.ui.all("remote-strip-text"))

    def asked(self, name):
        wait_for(lambda: any(name in p.text for p in self.ui.visible("remote-request")), 60, f"the request of {name}")

    def session(self, name):
        v, sig = self.send_offer(name)
        self.asked(name)
        return self.open_session(v, sig, "remote-allow-control")

    def ended_notice(self):
        wait_for(lambda: "The remote session on this computer ended." in self.ui.toast_text(), 30, "the end said")
        self.assertTrue(self.in_view("toast"))
        self.ui.read_toast("The remote session on this computer ended.")

    def test_1_the_window_opens_within_the_small_screen(self):
        w = wait_for(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Zavik Deck$").split(), 20, "the main window")[0]
        geo = dict(l.split("=") for l in self.x("xdotool", "getwindowgeometry", "--shell", w).split())
        self.assertLessEqual(int(geo["X"]) + int(geo["WIDTH"]), SCREEN_W, geo)
        self.assertLessEqual(int(geo["Y"]) + int(geo["HEIGHT"]), SCREEN_H, geo)
        self.assertTrue(self.in_view("sidebar-lock"))

    def test_2_locked_mid_session_the_line_and_end_session_stay_and_end_it(self):
        v = self.session("Desk")
        self.assertTrue(self.in_view("remote-strip-end"))
        self.ui.click("sidebar-lock")
        self.ui.one("vault-gate")
        wait_for(lambda: self.strip_text() == "Desk is controlling this computer", 30, "the strip")
        self.assertTrue(self.in_view("remote-strip-text"))
        self.assertTrue(self.in_view("remote-strip-end"))
        # still in control: the person sees why the pointer moves
        v.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
        wait_for(lambda: self.pointer() == (256, 384), 10, "the pointer at 256,384")
        self.ui.click("remote-strip-end")
        self.assertEqual(v.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
        self.ui.gone("remote-strip")
        v.msg({"t": "move", "x": 0.75, "y": 0.25, "m": 0})
        self.ended_notice()
        self.assertEqual(self.pointer(), (256, 384))
        self.ui.one("vault-gate")

    def locked(self):
        if not self.ui.visible("vault-gate"):
            self.ui.click("sidebar-lock")
        self.ui.one("vault-gate")

    def test_3_a_request_while_locked_is_shown_over_the_lock_screen(self):
        self.locked()
        _, sig = self.send_offer("Laptop")
        self.asked("Laptop")
        self.assertTrue(self.in_view("remote-decline"))
        self.ui.click("remote-decline")
        self.ui.gone("remote-request")
        got = self.outcome(sig)
        self.assertIn(DECLINED, got.get("refused", ""), got)
        self.ui.one("vault-gate")

    def test_4_a_page_loaded_again_shows_the_request_still_waiting(self):
        _, sig = self.send_offer("Tablet")
        self.asked("Tablet")
        self.app.driver.refresh()
        wait_for(lambda: self.app.driver.execute_script("return document.readyState") == "complete", 30, "the page")
        self.asked("Tablet")
        self.ui.click("remote-decline")
        got = self.outcome(sig)
        self.assertIn(DECLINED, got.get("refused", ""), got)

    def test_5_a_second_viewer_waits_for_the_first_session_and_then_connects(self):
        if self.ui.visible("vault-gate"):
            self.ui.unlock()
            self.ui.gone("vault-gate", 90)
        v = self.session("First")
        v2, sig = self.send_offer("Second")
        self.asked("Second")
        busy = self.ui.text("remote-request-busy")
        self.assertIn("First is in a remote session with this computer now", busy)
        self.assertIn("you can allow this request once that session ends", busy)
        self.assertEqual(self.ui.visible("remote-allow-control") + self.ui.visible("remote-view-only"), [])
        self.assertTrue(self.in_view("remote-decline"))
        self.assertEqual(self.strip_text(), "First is controlling this computer")
        v.msg({"t": "move", "x": 0.5, "y": 0.5, "m": 0})
        wait_for(lambda: self.pointer() == (512, 384), 10, "the first viewer still in control")
        self.assertIsNone(sig.poll(), "the second viewer was answered before the person did")
        self.ui.click("remote-strip-end")
        self.assertEqual(v.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
        wait_for(lambda: "The remote session on this computer ended." in self.ui.toast_text(), 30, "the end said")
        # The request that waited can be allowed now, and the word of the first end is withdrawn
        # once the second session runs.
        self.open_session(v2, sig, "remote-allow-control")
        wait_for(lambda: self.strip_text() == "Second is controlling this computer", 30, "the strip")
        self.ui.gone("toast")
        v2.msg({"t": "move", "x": 0.25, "y": 0.5, "m": 0})
        wait_for(lambda: self.pointer() == (256, 384), 10, "the second viewer in control")
        self.ui.click("remote-strip-end")
        self.assertEqual(v2.wait_msg("bye")[-1]["reason"], rh.ENDED_HERE)
        self.ended_notice()

if __name__ == "__main__":
    unittest.main()
