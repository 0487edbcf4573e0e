"""Whole flows of reachability and the connection test in the real application, on loopback only:
Home's dots for a server that listens, a closed port and a serial line (nothing to check), and the
editor's Test Connection against OpenSSH and against a closed port, saving nothing."""
import re
import socket
import unittest

from ui_helpers import SshdAppTestCase, Ui, free_port, wait_for


class Reachability(SshdAppTestCase):
    # One application and one server for the class; tests run in name order.

    def new_session(self, kind, name, host, port=None):
        ui = self.ui()
        ui.click("sidebar-new-session")
        ui.one("editor-kind").find_element("css selector", f'[data-kind="{kind}"]').click()
        ui.fill("editor-name", name)
        ui.fill("editor-host", host)
        if port is not None:
            ui.fill("editor-port", str(port))
        ui.click("editor-save")
        ui.gone("session-editor")

    def dots(self):
        """{connection name: (state, tooltip)} of the dots Home shows; each dot is matched to the
        smallest enclosing element that holds only that one dot, which carries the name."""
        rows = self.app.driver.execute_script("""
            const out = [];
            for (const dot of document.querySelectorAll('[data-testid="home-reach"]')) {
              if (!dot.offsetParent) continue;
              let box = dot;
              while (box.parentElement && box.parentElement.querySelectorAll('[data-testid="home-reach"]').length === 1)
                box = box.parentElement;
              out.push([box.textContent, dot.dataset.state, dot.title]);
            }
            return out;""")
        found = {}
        for text, state, title in rows:
            for name in ("listening", "closed", "console"):
                if name in text:
                    found[name] = (state, title)
        return found

    def test_1_home_dots_for_up_down_and_nothing_to_check(self):
        ui = self.ui()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        try:
            closed = free_port()
            self.new_session("telnet", "listening", "127.0.0.1", listener.getsockname()[1])
            self.new_session("telnet", "closed", "127.0.0.1", closed)
            self.new_session("serial", "console", "/dev/ttyS0")
            self.assertEqual(sorted(s["name"] for s in self.app.invoke("session_list")), ["closed", "console", "listening"])
            # The check that ran when the first connection appeared knew only that one: ask again.
            check = wait_for(lambda: next((b for b in self.app.driver.find_elements("css selector", 'button[title="Check now"]')
                                           if b.is_displayed() and b.is_enabled()), None), 30, "Check now")
            check.click()
            got = wait_for(lambda: (lambda d: d if len(d) == 3 and all(s != "unknown" for s, _ in d.values()) else None)(self.dots()),
                           30, "three checked dots")
            self.assertEqual({k: s for k, (s, _) in got.items()}, {"listening": "up", "closed": "down", "console": "na"})
            self.assertRegex(got["listening"][1], r"^Online · (<1|\d+) ms$")
            self.assertEqual(got["closed"][1], "Not reachable")
            self.assertEqual(got["console"][1], "Nothing to check")
        finally:
            listener.close()

    def editor_test(self):
        """Clicks Test Connection, accepts the server's key if it is asked about, and answers the
        result's text once it is there."""
        ui = self.ui()
        ui.gone("editor-test-result")
        ui.click("editor-test")

        def settled():
            for e in ui.visible("hostkey-fingerprint"):
                self.assertEqual(e.text, self.sshd.fingerprint)
                ui.click("hostkey-accept")
                return None
            r = ui.visible("editor-test-result")
            return r and r[0].text[:1] in ("✓", "✕") and r[0].text

        return wait_for(settled, 90, "the test's result")

    def test_2_test_connection_from_the_editor(self):
        ui = self.ui()
        before = self.app.invoke("session_list")
        ui.click("sidebar-new-session")
        ui.one("editor-kind").find_element("css selector", '[data-kind="ssh"]').click()
        ui.fill("editor-name", "trial")
        ui.fill("editor-host", "127.0.0.1")
        ui.fill("editor-port", str(self.sshd.port))
        ui.fill("editor-user", "root")
        ui.one("editor-auth").find_element("css selector", '[data-auth="key_file"]').click()
        ui.fill("editor-key-path", self.sshd.client_key)
        self.assertRegex(self.editor_test(), r"^✓ Logged in as root@127\.0\.0\.1 \((\d+ ms|\d+\.\d s)\)\.$")
        closed = free_port()
        ui.fill("editor-port", str(closed))
        text = self.editor_test()
        self.assertRegex(text, rf"^✕ .*127\.0\.0\.1:{closed}.*Connection refused")
        ui.click("editor-cancel")
        ui.gone("session-editor")
        self.assertEqual(self.app.invoke("session_list"), before)
        # Neither test left a shell behind on the server.
        self.assertFalse(ui.terminals())


if __name__ == "__main__":
    unittest.main()
