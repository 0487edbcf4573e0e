"""A day at the desk with real keys and a real pointer (xdotool through the X server, not the
driver's synthesized events) and the desktop's selections held by another X client (xclip):
following the terminal's folder never runs a half-typed command line; Control+Shift+V pastes what
another program copied, a middle click pastes the primary selection and a selection in the
terminal becomes it; dialogs start with a field focused and give the keys back to the terminal, as
does an unlock after Lock; a screen that no program on this computer opens is said, with its address."""
import os
import subprocess
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from ui_helpers import PASSPHRASE, RealInput, StepsAppTestCase, wait_for


class DeskDay(RealInput, StepsAppTestCase):
    tmp_prefix = "zd-desk-"
    with_sshd = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.holders = []

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "holders", []):
            p.terminate()
            p.wait(10)
        super().tearDownClass()

    # --- the X server, as another program ---
    def hold(self, selection, text):
        """Another X client owns `selection` with `text` until the class ends or it loses it."""
        p = subprocess.Popen(["xclip", "-quiet", "-selection", selection, "-i"], env=self.app.env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        p.stdin.write(text)
        p.stdin.close()
        self.holders.append(p)
        wait_for(lambda: self.x("xclip", "-o", "-selection", selection) == text, 10, f"{selection} to hold the text")

    def term(self):
        return self.ui().wait_connected(1)[0]

    def test_1_follow_waits_for_an_empty_command_line(self):
        ui = self.ui()
        ui.create_vault()
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "desk box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}}})
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if "desk box" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        ui.click("hostkey-accept")
        term = self.term()
        wait_for(lambda: ui.one("sftp-browser").get_attribute("data-path") == "/root", 60, "the home folder listed")
        ui.wait_term(term, "#")
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        wait_for(self.in_terminal, 10, "the terminal to have the focus")

        danger = os.path.join(self.tmp, "danger")
        self.type(f"echo half-typed > {danger}")
        ui.wait_term(term, f"half-typed > {danger}")
        ui.click("sftp-follow")
        # Until the echo of the typed text has settled the gate says a program runs.
        wait_for(lambda: "next prompt: something was typed" in ui.text("sftp-follow-wait"), 10, "the reason to show")
        time.sleep(2)
        self.assertFalse(os.path.exists(danger), "the half-typed line ran")

        # Control+U empties the line and Enter brings a fresh prompt: the hook goes, and the panel
        # follows the shell from then on.
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        self.keys("ctrl+u")
        time.sleep(1)
        self.assertIn("next prompt", ui.text("sftp-follow-wait"))
        self.keys("Return")
        ui.gone("sftp-follow-wait")
        self.type(f"cd {self.tmp}\n")
        wait_for(lambda: ui.one("sftp-browser").get_attribute("data-path") == self.tmp, 30, "the panel to follow the shell")
        self.assertFalse(os.path.exists(danger), "the half-typed line ran")

    def test_2_paste_from_another_program_and_the_primary_selection(self):
        ui = self.ui()
        term = self.term()
        self.hold("clipboard", "zdclip$((6*7))")
        self.hold("primary", "zdprim$((5*5))")
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        self.type("clear; echo pasted-")
        self.keys("ctrl+shift+v")
        ui.wait_term(term, "echo pasted-zdclip$((6*7))")
        self.keys("Return")
        ui.wait_term(term, "pasted-zdclip42")

        # A middle click pastes the primary selection, never the clipboard.
        self.type("clear; echo middle-")
        # As a person does, the click comes once the typing shows: a busy web view may hand the page
        # a click ahead of keys still queued before it.
        ui.wait_term(term, "echo middle-")
        x, y = self.screen_point(term.find_element(By.CSS_SELECTOR, ".xterm-screen"))
        self.x("xdotool", "mousemove", "--sync", str(x), str(y))
        self.x("xdotool", "click", "2")
        ui.wait_term(term, "echo middle-zdprim$((5*5))")
        self.keys("Return")
        ui.wait_term(term, "middle-zdprim25")
        self.assertNotIn("zdclip", ui.term_text(term))

        # Selecting a word in the terminal makes it the primary selection other programs paste.
        self.type("clear; echo zdselected\n")
        line = wait_for(lambda: [r for r in term.find_elements(By.CSS_SELECTOR, ".xterm-rows > div") if r.text == "zdselected"], 10, "the output line")[0]
        x, y = self.screen_point(line, 20)
        self.x("xdotool", "mousemove", "--sync", str(x), str(y))
        self.x("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        wait_for(lambda: self.x("xclip", "-o", "-selection", "primary") == "zdselected", 10, "the selection to be the primary one")

    def test_3_dialogs_and_the_lock_give_the_keys_where_they_belong(self):
        ui = self.ui()
        term = self.term()
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        wait_for(self.in_terminal, 10, "the terminal to have the focus")

        def typed_into_first_field(open_dialog, dialog):
            open_dialog()
            ui.one(dialog)
            wait_for(lambda: self.active() and self.active()[0] in ("INPUT", "SELECT", "TEXTAREA"), 10, "a field to have the focus")
            self.type("zdtyped")
            wait_for(lambda: self.active()[3] == "zdtyped", 10, f"the typing to land in a field of {dialog}")
            self.keys("Escape")
            ui.gone(dialog)
            wait_for(self.in_terminal, 10, f"the terminal to have the keys back after {dialog}")

        def tool(name):
            return lambda: next(b for b in ui.visible("sidebar-tool") if b.get_attribute("data-tool") == name).click()

        typed_into_first_field(lambda: ui.click("sidebar-new-session"), "session-editor")
        typed_into_first_field(tool("net"), "net-tools")

        # New tunnel: the button turns into a form, whose first field takes the keys.
        typed_into_first_field(lambda: (tool("tunnels")(), ui.click("tunnel-new")), "tunnels")

        # Lock: the passphrase field has the keys; after the unlock the terminal has them again.
        self.type("echo before-")
        ui.wait_term(term, "echo before-")
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        wait_for(lambda: self.active() and self.active()[1] == "password", 10, "the passphrase field to have the focus")
        self.type(PASSPHRASE)
        self.keys("Return")
        ui.gone("vault-gate")
        wait_for(self.in_terminal, 10, "the terminal to have the keys back after the unlock")
        self.type("after-unlock\n")
        ui.wait_term(term, "before-after-unlock")

    def test_4_a_screen_no_viewer_opens_is_said_with_its_address(self):
        # The desktop's own opener (xdg-open), on a computer with no VNC viewer.
        if self.x("xdg-mime", "query", "default", "x-scheme-handler/vnc").strip():
            self.skipTest("this computer has a VNC viewer")
        ui = self.ui()
        next(b for b in ui.visible("sidebar-tool") if b.get_attribute("data-tool") == "remote").click()
        form = ui.one("remote-once")
        if not form.is_displayed():
            self.app.driver.execute_script("arguments[0].closest('details').open = true", form)
        next(b for b in form.find_elements(By.CSS_SELECTOR, "button[type=submit]")).click()
        said = ui.one("remote-once-error", 60).text
        self.assertEqual(said, "no program on this computer opens vnc:// addresses: install a VNC viewer")
        address = ui.one("remote-once-address").find_element(By.CSS_SELECTOR, "code").text
        self.assertRegex(address, r"^vnc://127\.0\.0\.1:\d+$")
        self.assertFalse(ui.visible("remote-once-result"))

    def test_5_a_session_that_follows_the_shell_starts_in_its_folder(self):
        # The hook goes onto the first quiet prompt and the start-up lines follow it at once: they run
        # as typed, none of them is taken as part of the hook.
        start = os.path.join(self.tmp, "start here")
        os.mkdir(start)
        ui = self.ui()
        if ui.visible("remote-desktops"):
            self.keys("Escape")
            ui.gone("remote-desktops")
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "start box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None},
            "sftp": True, "follow": True, "start_dir": start, "startup": "echo started-$((6*7))"}})
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if "start box" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        term = wait_for(lambda: next((t for t in ui.terminals() if "started-42" in ui.term_text(t)), None), 60, "the start-up line to run")
        wait_for(lambda: ui.one("sftp-browser").get_attribute("data-path") == start, 30, "the panel to show the start folder")
        ui.wait_term(term, "start here#")


if __name__ == "__main__":
    unittest.main()
