"""Whole flows of the tools around the saved connections in the real application, against OpenSSH
on loopback: a local tunnel is saved, started, fetched through and stopped; a key is generated and
installed on a saved connection (twice: added, then already there); a ~/.ssh/config with a jump host
is imported into the sidebar; ping and a port check run against loopback. Each dialog is saved as a
screenshot."""
import http.server
import os
import re
import secrets
import socket
import threading
import unittest
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from ui_helpers import SshdAppTestCase, Ui, wait_for


class _Page(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def _refused(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return False
    except OSError:
        return True


class Tools(SshdAppTestCase):
    # One application and one server for the class; tests run in name order.

    sshd_options = {"sftp_as_nobody": True}

    @classmethod
    def prepare(cls, ui):
        ui.click("sidebar-new-session")
        ui.fill("editor-name", "loopback")
        ui.fill("editor-host", "127.0.0.1")
        ui.fill("editor-port", str(cls.sshd.port))
        ui.fill("editor-user", "root")
        ui.one("editor-auth").find_element("css selector", '[data-auth="key_file"]').click()
        ui.fill("editor-key-path", cls.sshd.client_key)
        ui.click("editor-save")
        ui.gone("session-editor")

    def tool(self, name):
        ui = self.ui()
        wait_for(lambda: next((b for b in ui.visible("sidebar-tool") if b.get_attribute("data-tool") == name), None),
                 20, f"the {name} tool").click()

    def shot(self, name):
        """A screenshot: WebKit takes it at its next paint, so the page keeps changing an invisible
        pixel for a moment to make sure one comes."""
        self.app.driver.execute_script("""
            const dot = document.createElement('div');
            dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
            document.body.appendChild(dot);
            let n = 0;
            const t = setInterval(() => {
              dot.style.opacity = String((n % 2) * 0.01);
              if (++n > 40) { clearInterval(t); dot.remove(); }
            }, 50);""")
        self.app.screenshot(name)

    def home(self):
        return self.app.world.home

    def test_1_local_tunnel_fetches_through_the_server_and_stops(self):
        ui = self.ui()
        body = secrets.token_hex(8).encode()
        page = type("Page", (_Page,), {"body": body})
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.tool("tunnels")
            ui.one("tunnels")
            self.assertIn("No tunnels yet.", ui.text("tunnels"))
            ui.click("tunnel-new")
            ui.fill("tunnel-name", "web page")
            ui.fill("tunnel-bind-host", "0.0.0.0")
            self.assertIn("exposes this tunnel", ui.text("tunnel-warning"))
            ui.fill("tunnel-bind-host", "127.0.0.1")
            ui.gone("tunnel-warning")
            ui.fill("tunnel-dest-host", "127.0.0.1")
            ui.fill("tunnel-dest-port", str(server.server_address[1]))
            self.shot("tools-tunnel-form")
            ui.click("tunnel-save")
            route = wait_for(lambda: ui.visible("tunnel-route"), 20, "the saved tunnel")[0]
            self.assertEqual(route.text, f"127.0.0.1:auto → 127.0.0.1:{server.server_address[1]}")
            ui.click("tunnel-toggle")
            # the first connection to the server asks about its host key
            self.assertEqual(ui.text("hostkey-fingerprint"), self.sshd.fingerprint)
            ui.click("hostkey-accept")
            wait_for(lambda: ui.one("tunnel-row").get_attribute("data-state") == "running", 60, "the tunnel to run")
            m = wait_for(lambda: re.fullmatch(r"127\.0\.0\.1:(\d+) → .*", ui.text("tunnel-route")), 20, "the port in use")
            port = int(m.group(1))
            self.assertEqual(ui.text("tunnel-toggle"), "Stop")
            self.shot("tools-tunnels")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=20) as r:
                self.assertEqual(r.read(), body)
            ui.click("tunnel-toggle")
            wait_for(lambda: ui.one("tunnel-row").get_attribute("data-state") == "stopped", 30, "the tunnel to stop")
            self.assertEqual(ui.text("tunnel-toggle"), "Start")
            wait_for(lambda: _refused("127.0.0.1", port), 20, "the port to close")
            ui.click("modal-close")
            ui.gone("tunnels")
        finally:
            server.shutdown()
            server.server_close()

    def test_2_generate_a_key_and_install_it_twice(self):
        ui = self.ui()
        self.tool("keys")
        ui.one("ssh-keys")
        self.assertIn("No keys found in ~/.ssh yet.", ui.text("ssh-keys"))
        ui.click("ssh-key-generate")
        self.assertEqual(ui.one("ssh-key-name").get_attribute("value"), "id_ed25519_zavikterm")
        self.assertTrue(ui.one("ssh-key-comment").get_attribute("value").endswith("@zavikterm"))
        # two different passphrases stop before the back end
        ui.fill("ssh-key-pass", "one passphrase")
        ui.fill("ssh-key-pass2", "another one")
        ui.click("ssh-key-create")
        self.assertEqual(ui.text("ssh-keys-error"), "The two passphrases differ.")
        self.assertFalse(os.path.exists(os.path.join(self.home(), ".ssh", "id_ed25519_zavikterm")))
        for tid in ("ssh-key-pass", "ssh-key-pass2"):
            ui.one(tid).send_keys(Keys.CONTROL, "a")
            ui.one(tid).send_keys(Keys.BACKSPACE)
            wait_for(lambda: ui.one(tid).get_attribute("value") == "", 10, f"{tid} empty")
        ui.click("ssh-key-create")
        try:
            ok = wait_for(lambda: ui.visible("ssh-keys-ok") and re.fullmatch(
                r"Created id_ed25519_zavikterm \((SHA256:\S+)\)\.", ui.text("ssh-keys-ok")), 30, "the new key")
        except AssertionError as e:
            raise AssertionError(f"{e}; error line: {[x.text for x in ui.visible('ssh-keys-error')]}") from None
        row = wait_for(lambda: ui.visible("ssh-key-row"), 20, "the key's row")[0]
        self.assertIn(ok.group(1), row.text)
        self.assertIn("no passphrase", row.text)
        with open(os.path.join(self.home(), ".ssh", "id_ed25519_zavikterm.pub")) as f:
            public = f.read().split()

        authorized = os.path.join(self.sshd.remote_home, ".ssh", "authorized_keys")
        for answer in ("Installed id_ed25519_zavikterm on loopback.", "id_ed25519_zavikterm was already on loopback."):
            ui.click("ssh-key-install")
            self.assertEqual(Select(ui.one("ssh-key-install-target")).first_selected_option.text,
                             f"loopback (root@127.0.0.1)")
            ui.click("ssh-key-install-ok")
            wait_for(lambda: ui.text("ssh-keys-ok") == answer, 60, repr(answer))
            ui.gone("ssh-key-install-target")
            with open(authorized) as f:
                lines = [line.split()[:2] for line in f if line.strip()]
            self.assertEqual(lines, [public[:2]])
        self.shot("tools-ssh-keys")
        ui.click("ssh-keys-close")
        ui.gone("ssh-keys")

    def test_3_import_with_a_jump_host_fills_the_sidebar(self):
        ui = self.ui()
        ssh = os.path.join(self.home(), ".ssh")
        os.makedirs(ssh, mode=0o700, exist_ok=True)
        with open(os.path.join(ssh, "config"), "w") as f:
            f.write(f"""Host gate
  HostName 127.0.0.1
  Port {self.sshd.port}
  User root

Host inner
  HostName 10.20.0.7
  User deploy
  ProxyJump gate
  LocalForward 5432 localhost:5432

Host far
  HostName 10.30.0.9
  ProxyJump ops@bastion.example:2200
""")
        self.tool("import")
        ui.one("import")
        ui.click("import-read")
        rows = wait_for(lambda: ui.visible("import-candidate"), 20, "the candidates")
        self.assertEqual([r.get_attribute("data-name") for r in rows], ["gate", "inner", "far"])
        self.assertIn("deploy@10.20.0.7 via gate", rows[1].text)
        # what is not taken over is said on the host it belongs to, and only there
        self.assertIn("options not imported: LocalForward", rows[1].text)
        self.assertNotIn("not imported", rows[0].text + rows[2].text)
        self.assertIn("10.30.0.9 via ops@bastion.example:2200", rows[2].text)
        self.assertEqual(ui.text("import-count"), "3 of 3 selected")
        self.shot("tools-import")
        ui.click("import-commit")
        self.assertEqual(ui.text("import-result"), "Imported 3 sessions, created 1 jump host.")
        ui.click("import-done")
        ui.gone("import")

        def names():
            return [r.find_element("css selector", ".name").get_attribute("textContent") for r in ui.visible("sidebar-row")]
        wait_for(lambda: {"gate", "inner", "far", "ops@bastion.example:2200"} <= set(names()), 20, "the imported rows")
        section = wait_for(lambda: next((s for s in ui.visible("sidebar-section")
                                         if s.get_attribute("data-section") == "Imported jump hosts"), None), 20,
                           "the jump hosts' group")
        self.assertIn("1", section.text)
        saved = {s["name"]: s for s in self.app.invoke("session_list")}
        self.assertEqual(saved["inner"]["jump"], [saved["gate"]["id"]])
        self.assertEqual(saved["far"]["jump"], [saved["ops@bastion.example:2200"]["id"]])
        self.assertEqual((saved["ops@bastion.example:2200"]["user"], saved["ops@bastion.example:2200"]["port"]), ("ops", 2200))
        # reading the same file again skips what is there
        self.tool("import")
        ui.click("import-read")
        wait_for(lambda: len(ui.visible("import-candidate")) == 3, 20, "the candidates again")
        ui.click("import-commit")
        self.assertEqual(ui.text("import-result"), "Imported 0 sessions, skipped 3 already present.")
        ui.click("import-done")

    def test_4_ping_and_a_port_check_on_loopback(self):
        ui = self.ui()
        self.tool("net")
        dialog = ui.one("net-tools")
        self.assertEqual(dialog.find_element(By.CSS_SELECTOR, "h2").text, "Network tools")
        # The dialog stays where it opened whatever tab or result it shows.
        opened = dialog.rect
        ui.fill("net-host", "127.0.0.1")
        ui.click("net-run")
        out = wait_for(lambda: ui.visible("net-output"), 60, "the ping's output")[0]
        self.assertIn("127.0.0.1", out.text)
        self.assertRegex(out.text, r"\b0% packet loss")
        self.assertEqual(ui.one("net-tools").rect, opened, "after the ping's output")
        self.shot("tools-ping")

        # One listening port among closed neighbours (checked closed first: the machine is shared).
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            port = listener.getsockname()[1]
            lo, hi = port - 2, port + 2
            others = [p for p in range(lo, hi + 1) if p != port]
            wait_for(lambda: all(_refused("127.0.0.1", p) for p in others), 10, "closed neighbours")
            next(t for t in ui.visible("net-tab") if t.get_attribute("data-tool") == "scan").click()
            ui.gone("net-output")
            ui.fill("net-host", "127.0.0.1")
            ui.fill("net-ports", f"{lo}-{hi}")
            ui.click("net-run")
            rows = wait_for(lambda: ui.visible("net-scan-row"), 60, "the open ports")
            self.assertEqual([r.text.split()[0] for r in rows], [str(port)])
            self.assertIn("Open ports on 127.0.0.1:", ui.text("net-tools"))
            self.assertEqual(ui.one("net-tools").rect, opened, "after the port check")
            self.shot("tools-port-check")
        finally:
            listener.close()
        wait_for(lambda: _refused("127.0.0.1", port), 10, "the port to close")
        ui.click("net-run")
        self.assertEqual(ui.text("net-scan-none"), "None of the 5 ports answered.")
        ui.fill("net-ports", "1-2000")
        ui.click("net-run")
        self.assertIn("1024", ui.text("net-error"))
        next(t for t in ui.visible("net-tab") if t.get_attribute("data-tool") == "wol").click()
        ui.fill("net-mac", "aa:bb:cc:dd:ee:ff")
        ui.fill("net-wol-name", "nas")
        ui.click("net-wol-save")
        wait_for(lambda: [r.text.split()[0] for r in ui.visible("net-wol-row")] == ["nas"], 10, "the kept machine")
        self.assertEqual(ui.one("net-tools").rect, opened, "on Wake-on-LAN")
        self.shot("tools-wake-on-lan")
        ui.click("net-tools-close")
        ui.gone("net-tools")


if __name__ == "__main__":
    unittest.main()
