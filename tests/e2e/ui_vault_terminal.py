"""Whole flows of the vault gate and local terminals in the real application."""
import glob
import os
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import AppTestCase
from ui_helpers import PASSPHRASE, Ui, wait_for


class VaultAndLocalShell(AppTestCase):
    # One application for the class: the tests run in name order and build on each other.

    def test_1_create_vault_shows_the_recovery_key_once(self):
        ui = Ui(self.app)
        self.assertIn("Create your vault", ui.text("vault-gate"))
        self.app.screenshot("vault-gate")
        ui.fill("vault-passphrase", "short")
        ui.fill("vault-repeat", "short")
        ui.click("vault-submit")
        self.assertEqual(ui.text("vault-error"), "Use at least 8 characters.")
        key = ui.create_vault()
        self.assertRegex(key, r"^[A-Z2-7]{4}(-[A-Z2-7]{4})+$")
        self.assertFalse(ui.visible("recovery-key"))
        self.assertTrue(ui.one("home-welcome"))
        self.assertNotIn(key, self.app.driver.page_source)

    def test_2_lock_and_unlock(self):
        ui = Ui(self.app)
        ui.click("sidebar-lock")
        self.assertIn("Unlock Zavik Deck", ui.text("vault-gate"))
        ui.unlock("not the passphrase")
        self.assertEqual(ui.text("vault-error"), "wrong passphrase or recovery key")
        ui.unlock(PASSPHRASE)
        ui.gone("vault-gate", 90)
        self.assertEqual(self.app.invoke("vault_status"), {"exists": True, "unlocked": True})

    def test_3_local_shell_runs_a_command(self):
        ui = Ui(self.app)
        ui.click("new-local-shell")
        [term] = ui.wait_connected(1)
        ui.type_in(term, "echo $((6*7))zd\n")
        ui.wait_term(term, "42zd")
        self.app.screenshot("main-window")

    def test_3_m_a_flood_leaves_its_last_lines_in_the_scrollback_in_order(self):
        # Most of a flood scrolls out before it could be shown; the scrollback then holds exactly
        # its last lines, none lost, doubled or out of order.
        ui = Ui(self.app)
        [term] = ui.wait_connected(1)
        ui.type_in(term, "clear; seq 1 200000; echo flood''done\n")
        ui.wait_term(term, "flooddone", 120)
        rows = len(term.find_elements(By.CSS_SELECTOR, ".xterm-rows > div"))
        # Control-P with the focus outside the terminal (inside, it is the shell's) opens the palette
        self.app.driver.execute_script("document.activeElement && document.activeElement.blur()")
        ActionChains(self.app.driver).key_down(Keys.CONTROL).send_keys("p").key_up(Keys.CONTROL).perform()
        ui.fill("palette-input", "Save terminal text")
        ui.one("palette-row")
        ui.one("palette-input").send_keys(Keys.ENTER)
        ui.click("confirm-ok")
        [saved] = glob.glob(os.path.join(self.app.world.home, "Downloads", "*"))
        with open(saved) as f:
            lines = f.read().split("\n")
        numbers = [int(x) for x in lines if x.isdigit()]
        self.assertEqual(numbers, list(range(numbers[0], 200001)))
        # the whole scrollback (10,000 lines by default) and the screen, less the last two lines
        self.assertEqual(len(numbers), 10000 + rows - 2)
        self.assertIn("flooddone", lines[-3:])

    def test_4_split_and_type_into_both_panes(self):
        ui = Ui(self.app)
        [first] = ui.wait_connected(1)
        ActionChains(self.app.driver).move_to_element(first).perform()
        first.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, '[data-testid="pane-split-right"]').click()
        a, b = ui.wait_connected(2)
        ui.type_in(a, "echo left$((1+1))\n")
        ui.type_in(b, "echo right$((2+2))\n")
        ui.wait_term(a, "left2")
        ui.wait_term(b, "right4")
        self.assertNotIn("right4", ui.term_text(a))
        self.assertEqual(len(ui.visible("gutter")), 1)
        self.app.screenshot("split-terminal")

    def test_5_closing_the_shell_shows_the_closed_bar_and_r_reconnects(self):
        ui = Ui(self.app)
        a, _ = ui.wait_connected(2)
        ui.type_in(a, "exit\n")
        ui.one("terminal-closed-bar")
        self.assertIn("The local shell was closed.", ui.term_text(a))
        old_id = a.get_attribute("data-term-id")
        # R typed into the closed terminal reconnects, as the bar's button does, once its pane is the
        # active one (a pointer-down in a pane makes it active); pressed on its own, as a person who
        # has read the message does
        a.click()
        time.sleep(1)
        ui.type_in(a, "r")
        wait_for(lambda: a.get_attribute("data-state") == "connected", 30, "reconnect")
        self.assertNotEqual(a.get_attribute("data-term-id"), old_id)
        ui.type_in(a, "echo again$((5*5))\n")
        ui.wait_term(a, "again25")


if __name__ == "__main__":
    unittest.main()
