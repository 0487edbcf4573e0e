"""Whole flows of the keyboard-driven workspace in the real application: MultiExec repeats only
what the user types (a program's terminal query is answered in its own pane alone), a macro is
recorded and played back, the settings change the terminal's font and colours at once, the
palette opens a saved connection by a loose name, and a layout with an SSH pane comes back after
a restart when the vault is unlocked."""
import os
import signal
import time
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from ui_helpers import Sshd, StepsAppTestCase, children, process_ended, sel, wait_for, written_line


class Workspace(StepsAppTestCase):
    tmp_prefix = "zd-ws-"

    def chord(self, key, *mods):
        """A shortcut pressed with the keyboard focus outside any terminal."""
        self.app.driver.execute_script("document.activeElement && document.activeElement.blur()")
        chain = ActionChains(self.app.driver)
        for m in mods:
            chain = chain.key_down(m)
        chain = chain.send_keys(key)
        for m in mods:
            chain = chain.key_up(m)
        chain.perform()

    def palette(self, query):
        ui = self.ui()
        self.chord("p", Keys.CONTROL)
        ui.fill("palette-input", query)
        ui.one("palette-row")
        ui.one("palette-input").send_keys(Keys.ENTER)
        ui.gone("palette")

    def what_the_app_shows(self, term):
        """For a failure message: whether the page's bridge still answers, what the terminal shows,
        and the application's own last lines (a page that stopped, a command that failed)."""
        start = time.monotonic()
        try:
            self.app.invoke("app_info")
            bridge = f"the bridge answered in {time.monotonic() - start:.1f} s"
        except Exception as e:
            bridge = f"the bridge did not answer: {e}"
        try:
            shown = f"{term.get_attribute('data-state')}, showing:\n{self.ui().term_text(term)}"
        except WebDriverException as e:
            shown = f"<unreadable: {e}>"
        said = [line for line in self.app.log().splitlines() if "CONSOLE" not in line][-20:]
        return f"{bridge}; the terminal is {shown}\nthe application said:\n" + "\n".join(said)

    def close_all_tabs(self):
        ui = self.ui()
        for b in reversed(ui.visible("title-tab-close")):
            b.click()
        wait_for(lambda: not ui.visible("terminal"), 20, "the tabs to close")

    def test_1_multiexec_repeats_typing_but_not_a_programs_query(self):
        ui = self.ui()
        ui.create_vault()
        ui.click("new-local-shell")
        [a] = ui.wait_connected(1)
        ui.type_in(a, f"export ZDROLE=a DIR={self.tmp}\n")
        ActionChains(self.app.driver).move_to_element(a).perform()
        a.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, sel("pane-split-right")).click()
        a, b = ui.wait_connected(2)
        ui.type_in(b, f"export ZDROLE=b DIR={self.tmp}\n")
        ui.wait_term(b, "ZDROLE=b")

        self.palette("multiexec")
        self.assertEqual(ui.text("multiexec-status"), "MultiExec · 2 terminals")
        b.click()  # the active pane shows the banner
        banner = ui.one("multiexec-banner")
        self.assertIn("MULTIEXEC: typing goes to Local shell, Local shell",
                      self.app.driver.execute_script("return arguments[0].innerText", banner))
        # One line typed in the first pane runs in both; only the first pane asks its terminal for
        # its device attributes and reads the answer. The second reads until a "Z" typed there
        # alone once the first has its answer: anything of the answer sent its way is queued to it
        # before that, so it is in what the second read.
        ui.type_in(a, "touch $DIR/file_$ZDROLE; if [ $ZDROLE = a ]; then printf '\\033[c'; read -r -t 60 -n 7 x; "
                      "else read -r -t 60 -d Z x; fi; printf 'got[%q]\\n' \"$x\" > $DIR/read_$ZDROLE\n")
        path = lambda n: os.path.join(self.tmp, n)
        wait_for(lambda: all(os.path.exists(path(n)) for n in ("file_a", "file_b")), 20, "both files")

        read = lambda n, timeout: written_line(path(n), timeout, n)
        got = read("read_a", 90)
        answered = got.startswith("got[$'\\E[?1;2c")
        self.assertTrue(answered, "" if answered else f"the asking pane got its answer: {got!r}; {self.what_the_app_shows(a)}")
        self.app.screenshot("multiexec")
        ui.click("multiexec-off")
        ui.gone("multiexec-status")
        ui.type_in(b, "Z")
        self.assertEqual(read("read_b", 20), "got['']\n")
        self.close_all_tabs()

    def test_2_a_recorded_macro_plays_back(self):
        ui = self.ui()
        ui.click("new-local-shell")
        [t] = ui.wait_connected(1)
        self.palette("macros")
        ui.click("macro-record")
        ui.one("recording")
        ui.type_in(t, "echo $((6*7))macq")
        ui.type_in(t, Keys.BACKSPACE + "\n")
        ui.wait_term(t, "42mac")
        ui.click("recording-stop")
        wait_for(lambda: ui.one("macro-steps").get_attribute("value") == "echo $((6*7))mac", 10, "the draft")
        ui.fill("macro-name", "answer")
        self.app.screenshot("macro-draft")
        ui.click("macro-save")
        ui.one("macro-row")
        ui.click("macro-run")
        ui.gone("macros")
        wait_for(lambda: ui.term_text(t).count("42mac") >= 2, 20, "the macro's output")
        self.close_all_tabs()

    def test_3_settings_change_the_font_and_colours_at_once(self):
        ui = self.ui()
        ui.click("new-local-shell")
        [t] = ui.wait_connected(1)
        self.chord(",", Keys.CONTROL)
        ui.one("settings")
        next(b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "terminal").click()
        chips = wait_for(lambda: {c.get_attribute("data-font") for c in ui.visible("font-chip")}, 10, "font chips")
        # Debian's monospaced fonts that the test set-up installs are found by measuring them.
        for name in ("JetBrains Mono", "Hack", "Fira Code", "DejaVu Sans Mono"):
            self.assertIn(name, chips)
        self.assertNotIn("Cascadia Code", chips)
        next(c for c in ui.visible("font-chip") if c.get_attribute("data-font") == "JetBrains Mono").click()
        next(b for b in ui.visible("scheme-button") if b.get_attribute("data-scheme") == "nord").click()
        family = lambda: self.app.driver.execute_script(
            "return getComputedStyle(arguments[0].querySelector('.xterm-rows')).fontFamily", t)
        wait_for(lambda: "JetBrains Mono" in family(), 10, "the terminal's font")
        wait_for(lambda: self.app.driver.execute_script(
            "return arguments[0].style.getPropertyValue('--term-bg')", t) == "#2e3440", 10, "the terminal's colours")
        ui.click("font-field")  # a blinking caret makes WebKit paint for the screenshot
        self.app.screenshot("settings-terminal")
        ui.click("settings-close")
        ui.gone("settings")
        self.close_all_tabs()

    def restart(self):
        """The same application again, with the same home and data folder."""
        app = self.app
        pids = [p for p, comm in children(app.driver_proc.pid) if comm == "zavikterm"]
        app.driver.quit()
        app.driver = None
        for pid in pids:
            try:
                wait_for(lambda: process_ended(pid), 20, "the application to end")
            except AssertionError:
                os.kill(pid, signal.SIGTERM)
        app.driver_proc.terminate()
        app.driver_proc.wait(10)
        app._start([])

    def test_4_palette_connection_and_a_layout_that_comes_back_after_a_restart(self):
        ui = self.ui()
        type(self).sshd = Sshd()
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "lab box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}}})
        # a lock and an unlock read the saved connections again
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        self.palette("cnlabbox")
        ui.click("hostkey-accept")
        [t] = ui.wait_connected(1)
        ui.type_in(t, "echo ssh$((40+2))\n")
        ui.wait_term(t, "ssh42")
        ActionChains(self.app.driver).move_to_element(t).perform()
        t.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, sel("pane-split-down")).click()
        ui.wait_connected(2)

        self.chord(",", Keys.CONTROL)
        next(b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "security").click()
        ui.click("restore-last")
        ui.click("settings-close")
        # the web view's storage reaches its file shortly after a change
        time.sleep(2)
        self.palette("save layout")
        ui.fill("name-prompt-field", "lab layout")
        ui.click("name-prompt-ok")
        wait_for(lambda: [l["name"] for l in self.app.invoke("layout_list")] == ["lab layout"], 10, "the saved layout")
        wait_for(lambda: self.app.invoke("layout_last_get"), 10, "the last layout")
        last = self.app.invoke("layout_last_get")
        root = last["groups"][0]["root"]
        self.assertEqual((root["t"], root["dir"], root["a"]["pane"]["kind"]), ("split", "col", "ssh"))

        self.restart()
        ui = self.ui()
        ui.unlock()
        ui.gone("vault-gate")
        a, b = ui.wait_connected(2, 60)
        ui.type_in(b, "echo back$((40+2))\n")
        ui.wait_term(b, "back42")
        titles = self.app.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=title-tab]')].map(t => t.innerText.trim())")
        self.assertEqual(titles, ["Home", "lab box\n2"])
        self.app.screenshot("layout-restored")


if __name__ == "__main__":
    unittest.main()
