"""A saved VNC screen reached through a saved SSH connection, from the remote desktops view: a socat
listener on loopback stands in for the VNC server, the loopback OpenSSH server carries the tunnel,
and ZAVIKTERM_OPEN_CMD is a script that writes down the address the viewer would have been given.
The address leads to the listener through the tunnel; opening the screen again reuses the tunnel
and its port; the tunnel is saved once under its name."""
import os
import re
import socket
import subprocess
import unittest

from selenium.webdriver.common.by import By

from harness import AppSession, check_no_leftovers, tempdir
from ui_helpers import Sshd, Ui, free_port, wait_for

OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "$ZD_OPENED"
"""
BANNER = b"RFB 003.008\n"


class VncPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempdir("zd-vnc-")
        cls.opened = os.path.join(cls.tmp, "opened")
        cls.opener = os.path.join(cls.tmp, "opener.sh")
        with open(cls.opener, "w") as f:
            f.write(OPENER)
        os.chmod(cls.opener, 0o755)
        server = os.path.join(cls.tmp, "vnc.sh")
        with open(server, "w") as f:
            f.write("#!/bin/sh\nprintf 'RFB 003.008\\n'\n")
        os.chmod(server, 0o755)
        cls.vnc_port = free_port()
        cls.vnc = subprocess.Popen(["socat", f"TCP-LISTEN:{cls.vnc_port},bind=127.0.0.1,reuseaddr,fork",
                                    f"EXEC:{server}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.sshd = Sshd()
        cls.app = AppSession(env={"ZAVIKTERM_OPEN_CMD": cls.opener, "ZD_OPENED": cls.opened})
        cls.ui = Ui(cls.app)
        cls.ui.create_vault()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.sshd.close()
        cls.vnc.terminate()
        cls.vnc.wait(10)
        check_no_leftovers()

    def addresses(self):
        try:
            with open(self.opened) as f:
                return [l.strip() for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def banner(self, port):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            got = b""
            while not got.endswith(b"\n"):
                chunk = s.recv(64)
                if not chunk:
                    break
                got += chunk
            return got

    def open_from_view(self, name):
        ui = self.ui
        ui.d.find_element(By.CSS_SELECTOR, '[data-testid="sidebar-tool"][data-tool="remote"]').click()
        row = wait_for(lambda: next((r for r in ui.visible("remote-screen") if name in r.text), None), 20,
                       "the saved screen in the view")
        self.assertIn("through loopback", row.text)
        next(b for b in row.find_elements(By.TAG_NAME, "button") if b.text == "Open").click()

    def test_saved_screen_through_a_saved_ssh_connection(self):
        ui = self.ui
        ssh_id = self.app.invoke("session_save", {"session": {
            "id": "", "name": "loopback", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}}})
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "studio screen", "kind": "vnc", "host": "127.0.0.1", "port": self.vnc_port, "user": "",
            "jump": [ssh_id], "auth": {"type": "agent"}}})
        # Saved behind the page's back: a lock and unlock reads them in.
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")

        self.open_from_view("studio screen")
        ui.click("hostkey-accept")  # the first connection to the server asks about its host key
        first = wait_for(lambda: self.addresses(), 60, "the address given to the viewer")
        m = re.fullmatch(r"vnc://127\.0\.0\.1:(\d+)", first[0])
        self.assertIsNotNone(m, first)
        port = int(m.group(1))
        self.assertNotEqual(port, self.vnc_port)
        self.assertEqual(self.banner(port), BANNER)

        # Once more: the same tunnel, the same port.
        if not ui.visible("remote-screen"):
            self.open_from_view("studio screen")
        else:
            row = next(r for r in ui.visible("remote-screen") if "studio screen" in r.text)
            next(b for b in row.find_elements(By.TAG_NAME, "button") if b.text == "Open").click()
        wait_for(lambda: len(self.addresses()) == 2, 60, "the second address")
        self.assertEqual(self.addresses()[1], first[0])
        tunnels = self.app.invoke("tunnel_list")
        named = [t for t in tunnels if t["name"] == f"Remote desktop · loopback · VNC 127.0.0.1:{self.vnc_port}"]
        self.assertEqual(len(named), 1, tunnels)
        self.assertEqual(self.banner(port), BANNER)


if __name__ == "__main__":
    unittest.main()
