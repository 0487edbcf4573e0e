"""Whole flow of split panes in the real application: a pane's terminal lives exactly as long as
the pane, through splits, a dragged gutter, a closed neighbour and a font size that arrives by
preference sync; the local shells running always match the panes."""
import time
import unittest

from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from harness import AppTestCase
from ui_helpers import Ui, children, sel, wait_for


class PanesKeepTheirTerminals(AppTestCase):
    def app_pid(self):
        [(pid, _)] = [c for c in children(self.app.driver_proc.pid) if c[1] == "zavikterm"]
        return pid

    def shells(self):
        # The application's own children other than WebKit's processes are its local shells.
        return len([c for c in children(self.app_pid()) if not c[1].startswith("WebKit")])

    def assert_shells(self, ui, n):
        self.assertEqual(len(ui.terminals()), n)
        wait_for(lambda: self.shells() == n, 30, f"{n} shell(s) running")

    def pane_of(self, term):
        return term.find_element(By.XPATH, "ancestor::section")

    def font_px(self, term):
        return self.app.driver.execute_script(
            "return getComputedStyle(arguments[0].querySelector('.xterm-rows')).fontSize", term)

    def test_split_drag_close_and_font_size_keep_the_first_pane(self):
        ui = Ui(self.app)
        ui.create_vault()
        # WebKit takes a screenshot at its next paint: a blinking caret makes sure one comes
        ui.click("sidebar-search")
        self.app.screenshot("home")
        ui.click("sidebar-new-session")
        ui.one("session-editor")
        self.app.screenshot("editor")
        ui.click("modal-close")
        ui.gone("session-editor")

        ui.click("new-local-shell")
        [first] = ui.wait_connected(1)
        tab_id = first.get_attribute("data-term-id")
        ui.type_in(first, "echo first$((6*7))\n")
        ui.wait_term(first, "first42")
        self.assert_shells(ui, 1)

        def unchanged():
            self.assertEqual(first.get_attribute("data-term-id"), tab_id)
            self.assertEqual(first.get_attribute("data-state"), "connected")
            self.assertIn("first42", ui.term_text(first))

        ActionChains(self.app.driver).move_to_element(first).perform()
        self.pane_of(first).find_element(By.CSS_SELECTOR, sel("pane-split-right")).click()
        a, b = ui.wait_connected(2)
        self.assertEqual(a, first)
        unchanged()
        self.assert_shells(ui, 2)

        gutter = ui.one("gutter")
        width = self.pane_of(first).size["width"]
        ActionChains(self.app.driver).click_and_hold(gutter).move_by_offset(-150, 0).release().perform()
        wait_for(lambda: self.pane_of(first).size["width"] < width - 100, 10, "the gutter to move")
        unchanged()
        self.assert_shells(ui, 2)
        self.app.screenshot("split-panes")

        self.pane_of(b).find_element(By.CSS_SELECTOR, sel("pane-close")).click()
        wait_for(lambda: len(ui.terminals()) == 1, 10, "the pane to close")
        unchanged()
        self.assert_shells(ui, 1)

        # A font size from another device, as preference sync brings it.
        before = self.font_px(first)
        self.app.invoke("settings_put", {"settings": {"v": 1, "updated": int(time.time() * 1000) + 3600_000,
                                                      "prefs": {"fontSize": 19}}})
        self.app.invoke("automation_emit", {"event": "sync-status", "payload": None})
        wait_for(lambda: self.font_px(first) == "19px", 20, f"the font size to change from {before}")
        unchanged()
        self.assert_shells(ui, 1)

    def test_z_a_plain_click_on_a_program_marked_link_opens_nothing(self):
        ui = Ui(self.app)
        [term] = ui.wait_connected(1)
        ui.type_in(term, "printf '\\033]8;;https://example.invalid/\\033\\\\os%slink\\033]8;;\\033\\\\\\n' c\n")
        ui.wait_term(term, "osclink")
        row = wait_for(lambda: [r for r in term.find_elements(By.CSS_SELECTOR, ".xterm-rows > div")
                                if r.text.startswith("osclink")], 10, "the link's row")[0]
        # The rows take no pointer events; the click goes to the screen above them, on the link's text.
        screen = term.find_element(By.CSS_SELECTOR, ".xterm-screen")
        dx, dy = self.app.driver.execute_script("""
const [screen, row] = arguments, s = screen.getBoundingClientRect(), r = row.getBoundingClientRect();
return [Math.round(r.left + 12 - (s.left + s.width / 2)), Math.round(r.top + r.height / 2 - (s.top + s.height / 2))];
""", screen, row)
        ActionChains(self.app.driver).move_to_element_with_offset(screen, dx, dy).pause(0.3).click().perform()
        time.sleep(0.5)
        with self.assertRaises(NoAlertPresentException):
            self.app.driver.switch_to.alert.text
        self.assertEqual(term.get_attribute("data-state"), "connected")


if __name__ == "__main__":
    unittest.main()
