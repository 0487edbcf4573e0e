"""The window under a real pointer and real keys (xdotool through the X server): a click in the
middle of a connected tab switches to it and closes nothing; panes are never split so small that
their own buttons leave the page; a low window keeps the connections in sight beside the tools; the
keys land where the person types next (a refused passphrase selected, the safe answer of a question that
forgets something, the terminal after Follow is ticked)."""
import os
import unittest

from selenium.webdriver.common.action_chains import ActionChains

from ui_helpers import PASSPHRASE, RealInput, StepsAppTestCase, wait_for

# Where a run puts the pictures a person looks at (beside the test's own artifacts when unset).
SHOTS = os.environ.get("ZD_SHOTS")


class WindowUnderThePointer(RealInput, StepsAppTestCase):
    tmp_prefix = "zd-layout-"
    with_sshd = True

    def shot(self, name):
        path = self.app.screenshot(name)
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            os.replace(path, os.path.join(SHOTS, name + ".png"))

    def tabs(self):
        """(tab id, its terminal's back-end id or None) of each title-bar tab, in order."""
        return self.app.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=title-tab]')].map(t => {"
            "  const g = t.dataset.gid;"
            "  const term = document.querySelector(`[data-testid=work-area] > .tab:nth-child(${"
            "    [...t.parentElement.children].indexOf(t) + 1}) [data-testid=terminal]`);"
            "  return [g, term ? term.getAttribute('data-term-id') : null]; })")

    def row(self, name):
        return wait_for(lambda: next((r for r in self.ui().visible("sidebar-row") if name in (r.get_attribute("textContent") or "")), None),
                        20, f"the row of {name}")

    def test_1_a_click_in_the_middle_of_a_connected_tab_switches_to_it(self):
        ui = self.ui()
        ui.create_vault()
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "layout box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}, "sftp": True}})
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        ActionChains(self.app.driver).double_click(self.row("layout box")).perform()
        ui.click("hostkey-accept")
        ssh = ui.wait_connected(1)[0]
        ui.wait_term(ssh, "#")
        ui.click("new-local-shell")
        wait_for(lambda: len(self.tabs()) == 3 and all(t for _, t in self.tabs()[1:]), 30, "both tabs connected")
        before = self.tabs()
        [_, ssh_tab, local_tab] = ui.all("title-tab")
        self.assertEqual(local_tab.get_attribute("aria-selected"), "true")

        self.shot("tabs")

        self.click_at(ssh_tab)
        wait_for(lambda: ssh_tab.get_attribute("aria-selected") == "true", 10, "the SSH tab to be chosen")
        self.assertEqual(self.tabs(), before)
        self.assertEqual(ssh.get_attribute("data-state"), "connected")
        self.assertFalse(ui.visible("confirm"))

        # The close button lies at the tab's end; the title has the room before it.
        tab_box, close_box = (self.app.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.left, r.right];", e)
            for e in (ssh_tab, ssh_tab.find_element("css selector", "[data-testid=title-tab-close]")))
        self.assertLess(tab_box[1] - close_box[1], 12, "the close button is not at the tab's end")
        self.assertEqual(self.app.driver.execute_script(
            "const n = arguments[0]; return [n.textContent, n.scrollWidth <= n.clientWidth];",
            ssh_tab.find_element("css selector", ".name")), ["layout box", True], "the title is cut short")

    def test_2_ticking_follow_gives_the_keys_back_to_the_terminal(self):
        ui = self.ui()
        tab = next((t for t in ui.all("title-tab") if t.get_attribute("title") == "layout box"), None)
        if tab:
            tab.click()
        else:
            ActionChains(self.app.driver).double_click(self.row("layout box")).perform()
        term = ui.wait_connected(1)[0]
        self.click_at(ui.one("sftp-follow"))
        wait_for(lambda: ui.one("sftp-follow").is_selected(), 10, "Follow to be ticked")
        wait_for(self.in_terminal, 10, "the terminal to have the keys")
        self.type("echo followed-$((6*7))\n")
        ui.wait_term(term, "followed-42")

    def test_3_panes_are_not_split_below_the_size_their_buttons_need(self):
        ui = self.ui()
        ui.click("new-local-shell")
        first = wait_for(lambda: [t for t in ui.wait_connected(1) if t.is_displayed()][-1], 30, "the new shell")
        pane = first.find_element("xpath", "ancestor::section")
        ActionChains(self.app.driver).move_to_element(first).perform()
        pane.find_element("css selector", "[data-testid=pane-split-right]").click()
        for _ in range(5):
            # split the rightmost pane again, from its own head
            heads = [b for b in ui.visible("pane-split-right")]
            heads[-1].click()
        self.shot("panes")
        said = ui.one("toast").text
        self.assertIn("No room to split this pane right", said)
        width = self.app.driver.execute_script("return document.documentElement.clientWidth")
        for close in ui.visible("pane-close") + ui.visible("pane-detach"):
            box = self.app.driver.execute_script(
                "const r = arguments[0].getBoundingClientRect(), p = arguments[0].closest('section').getBoundingClientRect();"
                "return [r.left, r.right, p.left, p.right];", close)
            self.assertLessEqual(box[1], width, f"a pane's button lies outside the page: {box}")
            self.assertLessEqual(box[1], box[3] + 1, f"a pane's button lies outside its pane: {box}")
        panes = len(ui.visible("pane"))
        ui.visible("pane-close")[-1].click()
        wait_for(lambda: len(ui.visible("pane")) == panes - 1, 10, "a pane to close")

    def test_4_a_low_window_keeps_the_connections_beside_the_tools(self):
        ui = self.ui()
        d = self.app.driver
        size = d.get_window_size()
        try:
            d.set_window_size(640, 480)
            wait_for(lambda: d.execute_script("return window.innerHeight") <= 480, 10, "the window to be low")
            self.shot("sidebar-low")
            row = self.row("layout box")
            tools = ui.one("sidebar-trusted-hosts")
            covered = d.execute_script(
                "const r = arguments[0].getBoundingClientRect(), t = arguments[1].getBoundingClientRect();"
                "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "return [r.bottom <= t.top, arguments[0].contains(hit)];", row, tools)
            self.assertEqual(covered, [True, True], "the tools cover the connections")
            # the last tool can still be reached
            last = [b for b in ui.visible("sidebar-tool")][-1]
            d.execute_script("arguments[0].scrollIntoView({block: 'nearest'})", last)
            self.assertTrue(d.execute_script(
                "const r = arguments[0].getBoundingClientRect();"
                "return arguments[0].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))", last))
        finally:
            d.set_window_size(size["width"], size["height"])

    def test_5_forgetting_a_host_starts_on_keep(self):
        ui = self.ui()
        next(b for b in ui.visible("sidebar-trusted-hosts")).click()
        ui.one("trusted-hosts")
        wait_for(lambda: ui.visible("trusted-host-row"), 10, "the trusted host")
        self.click_at(ui.one("trusted-host-forget"))
        ui.one("confirm")
        wait_for(lambda: self.active() and self.app.driver.execute_script(
            "return document.activeElement.dataset.testid") == "confirm-cancel", 10, "the safe answer to have the focus")
        self.keys("Return")
        ui.gone("confirm")
        self.assertEqual(len(ui.visible("trusted-host-row")), 1, "Enter forgot the host")
        self.keys("Escape")
        ui.gone("trusted-hosts")

    def test_6_a_refused_passphrase_is_replaced_by_typing_again(self):
        ui = self.ui()
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        wait_for(lambda: self.active() and self.active()[1] == "password", 10, "the passphrase field to have the focus")
        self.type("not the passphrase")
        self.keys("Return")
        ui.one("vault-error")
        wait_for(lambda: self.app.driver.execute_script(
            "const a = document.activeElement; return a.type === 'password' && a.selectionStart === 0 && a.selectionEnd === a.value.length"),
            10, "the refused passphrase to be selected")
        self.type(PASSPHRASE)
        self.keys("Return")
        ui.gone("vault-gate")

    def test_7_many_tabs_and_a_small_window_keep_titles_buttons_and_status_readable(self):
        ui = self.ui()
        d = self.app.driver
        size = d.get_window_size()
        hit = ("const r = arguments[0].getBoundingClientRect();"
               "return r.width > 0 && r.right <= innerWidth && r.bottom <= innerHeight &&"
               " arguments[0].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))")
        try:
            while len(ui.all("title-tab")) < 14:
                ui.click("new-local-shell")
            wait_for(lambda: ui.all("title-tab")[-1].get_attribute("aria-selected") == "true", 10, "the last tab chosen")
            d.set_window_size(760, 520)
            wait_for(lambda: d.execute_script("return innerWidth") <= 760, 10, "the window to be small")
            self.shot("many-tabs-small-window")
            last = ui.all("title-tab")[-1]
            close = last.find_element("css selector", "[data-testid=title-tab-close]")
            wait_for(lambda: d.execute_script(hit, close), 10, "the last tab's close button in sight")
            names = [n for n in d.execute_script(
                "const s = document.querySelector('[role=tablist]').getBoundingClientRect();"
                "return [...document.querySelectorAll('[data-testid=title-tab] .name')].filter(n => {"
                "  const r = n.getBoundingClientRect(); return r.left >= s.left && r.right <= s.right; })"
                ".map(n => [n.textContent, n.scrollWidth <= n.clientWidth]);") if n[0] != "Home"]
            self.assertTrue(names, "no tab in sight")
            self.assertEqual([n for n in names if not n[1]], [], "titles cut short")
            for tid in ("status-bar", "status-settings", "cloud-sync-button"):
                self.assertTrue(d.execute_script(hit, ui.one(tid)), f"{tid} is cut")

            # An SSH tab adds the server's load to the status bar; its icons stay in sight.
            ssh = next((t for t in ui.all("title-tab") if t.get_attribute("title") == "layout box"), None)
            if ssh:
                ssh.click()
            else:
                ActionChains(d).double_click(self.row("layout box")).perform()
            ui.one("server-load")
            self.shot("small-window-server-load")
            for tid in ("status-settings", "cloud-sync-button"):
                self.assertTrue(d.execute_script(hit, ui.one(tid)), f"{tid} is cut beside the server load")
        finally:
            d.set_window_size(size["width"], size["height"])
            while len(ui.all("title-tab-close")) > 1:
                ui.all("title-tab-close")[-1].click()
                for ok in ui.visible("confirm-ok"):
                    ok.click()


if __name__ == "__main__":
    unittest.main()
