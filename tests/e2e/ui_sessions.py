"""Whole flows of saved connections, host-key prompts and trusted hosts, against OpenSSH on
loopback."""
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from ui_helpers import SshdAppTestCase, Ui, wait_for


class SavedConnections(SshdAppTestCase):
    # One application and one server for the class; tests run in name order.

    def row(self, name):
        ui = self.ui()
        return wait_for(lambda: next((r for r in ui.visible("sidebar-row") if name in (r.get_attribute("textContent") or "")), None), 20, f"row {name}")

    def test_1_empty_vault_shows_the_welcome(self):
        ui = self.ui()
        self.assertTrue(ui.one("home-welcome"))
        self.assertEqual(len(ui.visible("home-tile")), 7)

    def test_2_bad_input_shows_the_sentence_and_saves_nothing(self):
        ui = self.ui()
        ui.click("sidebar-new-group")
        ui.fill("editor-name", "Lab")
        ui.fill("editor-host", "two words")
        ui.click("editor-save")
        self.assertEqual(ui.text("editor-error"), "the default host cannot contain spaces")
        ui.click("editor-cancel")
        self.assertEqual(self.app.invoke("group_list"), [])

    def test_3_group_and_ssh_connection_in_the_editor(self):
        ui = self.ui()
        ui.click("sidebar-new-group")
        ui.fill("editor-name", "Lab")
        ui.fill("editor-host", "127.0.0.1")
        ui.fill("editor-port", str(self.sshd.port))
        ui.click("editor-save")
        ui.gone("group-editor")
        ui.click("sidebar-new-session")
        ui.fill("editor-name", "loopback")
        ui.fill("editor-group", "lab")
        ui.fill("editor-user", "root")
        auth = ui.one("editor-auth")
        auth.find_element("css selector", '[data-auth="key_file"]').click()
        ui.fill("editor-key-path", self.sshd.client_key)
        ui.click("editor-save")
        ui.gone("session-editor")
        [s] = self.app.invoke("session_list")
        self.assertEqual((s["host"], s["port"], s["folder"], s["inherit"]), ("127.0.0.1", self.sshd.port, "Lab", ["host", "port", "follow"]))

    def test_4_search_open_and_accept_the_host_key(self):
        ui = self.ui()
        ui.fill("sidebar-search", "loop")
        ActionChains(self.app.driver).double_click(self.row("loopback")).perform()
        self.assertEqual(ui.text("hostkey-fingerprint"), self.sshd.fingerprint)
        ui.click("hostkey-accept")
        [term] = ui.wait_connected(1, 60)
        ui.type_in(term, "echo ssh$((3*3))ok\n")
        ui.wait_term(term, "ssh9ok")
        # From Home, Enter on the row goes back to the open tab instead of connecting again.
        ui.all("title-tab")[0].click()
        wait_for(lambda: not ui.terminals(), 20, "Home in front")
        self.row("loopback").send_keys(Keys.ENTER)
        self.assertEqual(ui.wait_connected(1), [term])
        self.assertEqual(len(ui.all("title-tab")), 2)
        ui.click("sidebar-trusted-hosts")
        rows = wait_for(lambda: ui.visible("trusted-host-row"), 20, "trusted host")
        self.assertIn(self.sshd.fingerprint, rows[0].text)
        ui.click("modal-close")

    def test_5_refused_host_key_after_forget(self):
        ui = self.ui()
        ui.click("sidebar-trusted-hosts")
        ui.click("trusted-host-forget")
        ui.click("confirm-ok")
        wait_for(lambda: not ui.visible("trusted-host-row"), 20, "forgotten")
        ui.click("modal-close")
        ActionChains(self.app.driver).context_click(self.row("loopback")).perform()
        ui.menu_pick("Open New Connection")
        ui.click("hostkey-cancel")
        self.assertIn("host key rejected", ui.text("terminal-error"))
        self.assertEqual(self.app.invoke("hostkeys_list"), [])

    def row_action(self, name, action):
        """A row's action button; focusing the row shows its actions, as hovering does."""
        row = self.row(name)
        self.app.driver.execute_script("arguments[0].focus()", row)
        return row.find_element("css selector", f'[data-testid="{action}"]')

    def test_6_edit_favourite_and_delete_with_two_clicks(self):
        ui = self.ui()
        ui.fill("sidebar-search", "")
        self.row_action("loopback", "sidebar-edit").click()
        ui.fill("editor-name", "loopback renamed")
        ui.click("editor-save")
        ui.gone("session-editor")
        self.row_action("loopback renamed", "sidebar-favourite").click()
        wait_for(lambda: self.app.invoke("session_list")[0].get("fav") is True, 20, "favourite")
        ui.one("sidebar-section")
        wait_for(lambda: len(ui.visible("sidebar-row")) == 2, 20, "favourites row")
        # the row under its group, which has the delete button
        delete = wait_for(lambda: next((b for b in ui.all("sidebar-delete")), None), 20, "delete button")
        self.app.driver.execute_script("arguments[0].closest('[data-testid=sidebar-row]').focus()", delete)
        delete.click()
        self.assertEqual(delete.text, "Delete?")
        self.assertEqual(len(self.app.invoke("session_list")), 1)
        delete.click()
        wait_for(lambda: self.app.invoke("session_list") == [], 20, "deleted")
        ui.gone("sidebar-row")

    def test_7_a_field_pastes_through_its_native_context_menu(self):
        # Last: after a native menu, WebKitWebDriver's synthesised Shift no longer reaches the page,
        # so no test after this one types capitals.
        ui = self.ui()
        groups = self.app.invoke("group_list")
        ui.click("sidebar-new-group")
        wrote = self.app.driver.execute_async_script(
            "navigator.clipboard.writeText(arguments[0]).then(() => arguments[1](true), (e) => arguments[1](String(e)))", "Pasted Lab")
        self.assertIs(wrote, True)
        ActionChains(self.app.driver).context_click(ui.one("editor-name")).perform()
        ui.menu_pick("Paste")
        wait_for(lambda: ui.one("editor-name").get_attribute("value") == "Pasted Lab", 10, "the pasted name")
        ui.click("editor-cancel")
        self.assertEqual(self.app.invoke("group_list"), groups)


if __name__ == "__main__":
    unittest.main()
