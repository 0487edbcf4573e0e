"""Whole flow of detached terminal windows in the real application: a running local shell moves
into a window of its own, takes input there and replays what it showed; closing that window ends
the shell, while handing it back first keeps the same shell in a new tab of the main window."""
import time
import unittest

from harness import AppTestCase, InvokeError
from ui_helpers import Ui, children, wait_for


class DetachedWindows(AppTestCase):
    def shells(self):
        [(pid, _)] = [c for c in children(self.app.driver_proc.pid) if c[1] == "zavikterm"]
        return len([c for c in children(pid) if not c[1].startswith("WebKit")])

    def detach(self, ui, term):
        """Clicks the pane's detach button and switches to the new window; returns its handle."""
        main, handle = ui.detach(term)
        ui.gone("terminal")  # the pane left the main window
        self.app.driver.switch_to.window(handle)
        return main, handle

    def test_detach_type_close_and_release(self):
        ui = Ui(self.app)
        d = self.app.driver
        ui.create_vault()
        ui.click("new-local-shell")
        [term] = ui.wait_connected(1)
        tab = term.get_attribute("data-term-id")
        ui.type_in(term, "echo first$((6*7))\n")
        ui.wait_term(term, "first42")

        # Detached: the same tab, its output replayed, input typed in the new window.
        main, handle = self.detach(ui, term)
        ui.one("detached-window")
        [moved] = ui.wait_connected(1)
        self.assertEqual(moved.get_attribute("data-term-id"), tab)
        ui.wait_term(moved, "first42")
        ui.type_in(moved, "echo second$((6*7))\n")
        ui.wait_term(moved, "second42")
        self.assertEqual(self.shells(), 1)
        self.app.screenshot("detached-window")

        # Closed without handing back: the tab and its shell end.
        d.close()
        d.switch_to.window(main)
        wait_for(lambda: self.shells() == 0, 30, "the shell to end")
        with self.assertRaises(InvokeError) as gone:
            self.app.invoke("term_write", {"id": int(tab), "data": "x"})
        self.assertEqual(gone.exception.message, "no such terminal")

        # Handed back: the same shell returns to a new tab here.
        ui.click("new-local-shell")
        [term] = ui.wait_connected(1)
        tab = term.get_attribute("data-term-id")
        ui.type_in(term, "echo third$((6*7))\n")
        ui.wait_term(term, "third42")
        main, handle = self.detach(ui, term)
        ui.wait_connected(1)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        [back] = ui.wait_connected(1)
        self.assertEqual(back.get_attribute("data-term-id"), tab)
        ui.wait_term(back, "third42")
        ui.type_in(back, "echo fourth$((6*7))\n")
        ui.wait_term(back, "fourth42")
        time.sleep(1)  # the window's end has been handled by now; the shell must still be there
        self.assertEqual(self.shells(), 1)


if __name__ == "__main__":
    unittest.main()
