"""Unattended access set up from the real Settings window, as its owner would.

The window has sync set up on the fake sync server and the fake meeting point as its meeting point,
and its own session bus with a gnome-keyring daemon. The QR code on the page is drawn to a PNG by
rsvg-convert and read back by zbarimg; the code typed is oathtool's for the key shown. Then Telegram
is linked (the fake meeting point reports the chat as linked while the page waits), the password is
changed, and unattended access is turned off again; the access log on the page shows each step.

Screenshots go to $ZD_ARTIFACTS/ui_remote_access.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By

from harness import ROOT, AppSession, app_env, check_no_leftovers, start_xvfb, tempdir
from ui_helpers import PASSPHRASE, Ui, sel, start_keyring, stop_process, wait_for, written_line

FAKE_SYNC = os.path.join(ROOT, "libs", "sync-client", "tests", "fake_server.py")
FAKE_MEETING_POINT = os.path.join(ROOT, "libs", "remote", "tests", "fixtures", "meeting_point.py")
KEYRING_SERVICE = "io.zavikworks.zavikterm.remote-2fa"
UNATTENDED_PASSWORD = "Unattended-Pass-42"
# Stands in for xdg-open on the window's PATH: what the page asks to open is written down, and
# nothing leaves the machine.
OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "$ZD_OPENED"
"""


def start_server(script, first_line_prefix, root, name):
    with open(os.path.join(root, name + ".log"), "wb") as log:
        p = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
    line = p.stdout.readline().decode()
    if not line.startswith(first_line_prefix):
        p.kill()
        raise RuntimeError(f"{name} did not start")
    return p, f"http://127.0.0.1:{int(line.split()[1])}"


def otpauth(secret, label):
    quoted = urllib.parse.quote(label.encode(), safe="-._~")
    return (f"otpauth://totp/Zavik Deck:{quoted}?secret={secret}"
            "&issuer=Zavik Deck&algorithm=SHA1&digits=6&period=30")


class World:
    """The display, folders, session bus and keyring daemon of the window."""

    def __init__(self, root, meeting_point):
        self.root = root
        self.home = os.path.join(root, "home")
        self.data = os.path.join(root, "data")
        runtime = os.path.join(root, "runtime")
        for d in (self.home, runtime):
            os.makedirs(d, mode=0o700)
        self.xvfb, display = start_xvfb()
        env = app_env(os.environ, self.home, runtime, self.data, display)
        self.opened = os.path.join(root, "opened")
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER)
        os.chmod(opener, 0o755)
        env.update({"ZAVIKTERM_SYNC_SERVER": meeting_point, "ZAVIKTERM_OPEN_CMD": opener, "ZD_OPENED": self.opened,
                    "PATH": bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin")})
        r, w = os.pipe()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,),
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().decode().strip()
        start_keyring(env)
        self.env = env

    def close(self):
        for p in (self.bus, self.xvfb):
            stop_process(p)


class RemoteAccessSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempdir("zd-ui-remote-")
        cls.servers = []
        cls.app = None
        try:
            sync, cls.sync_url = start_server(FAKE_SYNC, "PORT ", cls.root, "sync")
            cls.servers.append(sync)
            mp, cls.mp_url = start_server(FAKE_MEETING_POINT, "port ", cls.root, "meeting-point")
            cls.servers.append(mp)
            cls.world = World(os.path.join(cls.root, "window"), cls.mp_url)
            cls.app = AppSession(world=cls.world, env={})
            cls.app.artifacts = os.path.join(os.environ.get("ZD_ARTIFACTS", os.path.join(ROOT, "build", "artifacts")),
                                             "ui_remote_access")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.app:
            cls.app.close()
        for p in cls.servers:
            p.terminate()
            p.wait(10)
            p.stdout.close()
        try:
            check_no_leftovers()
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)

    def admin(self, path, body):
        req = urllib.request.Request(self.mp_url + "/_admin/" + path, data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read())

    def log_rows(self, ui):
        table = ui.one("unattended-log")
        return [[td.text for td in tr.find_elements(By.CSS_SELECTOR, "td")] for tr in table.find_elements(By.CSS_SELECTOR, "tr")]

    def test_enrol_link_telegram_and_turn_off(self):
        ui = Ui(self.app)
        ui.create_vault()
        self.app.invoke("sync_setup_first", {"server": self.sync_url, "setupToken": "test-setup-token",
                                             "deviceName": "Desk"})
        ui.click("settings-button")
        ui.one("settings")
        wait_for(lambda: next((b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "remote"),
                              None)).click()
        ui.click("unattended-setup")

        # The key shown in groups of four, and the QR code that reads back as its enrolment address.
        shown = ui.text("unattended-secret")
        self.assertRegex(shown, r"^([A-Z2-7]{4} ){7}[A-Z2-7]{4}$")
        secret = shown.replace(" ", "")
        svg = self.app.driver.execute_script(
            "return arguments[0].querySelector('svg').outerHTML", ui.one("unattended-qr"))
        svg_path, png_path = os.path.join(self.root, "qr.svg"), os.path.join(self.root, "qr.png")
        with open(svg_path, "w") as f:
            f.write(svg)
        subprocess.run(["rsvg-convert", "-o", png_path, svg_path], check=True, timeout=30)
        read = subprocess.run(["zbarimg", "--quiet", "--raw", png_path], capture_output=True, text=True, timeout=30)
        self.assertEqual(read.stdout.strip(), otpauth(secret, self.app.invoke("sync_default_name")))
        self.app.screenshot("enrolment")

        ui.fill("unattended-passphrase", PASSPHRASE)
        ui.fill("unattended-password", UNATTENDED_PASSWORD)
        ui.fill("unattended-repeat", UNATTENDED_PASSWORD)
        rules = ui.text("unattended-rules")
        self.assertEqual(rules.count("✓"), 4, rules)
        code = subprocess.run(["oathtool", "--totp", "-b", secret], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()
        ui.fill("unattended-code", code[:3] + " " + code[3:])
        ui.click("unattended-turn-on")
        ui.one("unattended-on", 120)

        # What turning on left behind: the configuration, the key in the keyring, the log line.
        with open(os.path.join(self.world.data, "remote-unattended.json")) as f:
            config = json.load(f)
        self.assertTrue(config["enabled"])
        self.assertFalse(config["telegram"])
        kept = subprocess.run(["secret-tool", "lookup", "service", KEYRING_SERVICE, "account",
                               os.path.join(self.world.data, "vault.json")],
                              env=self.world.env, capture_output=True, timeout=30).stdout
        self.assertEqual(subprocess.run(["base32"], input=kept, capture_output=True, timeout=10).stdout.decode()
                         .strip().rstrip("="), secret)
        wait_for(lambda: self.log_rows(ui) == [["just now", "Turned on", "this computer"]], what="the log's first row")

        # Telegram: the page waits for the chat, then turns approval on by itself.
        ui.click("telegram-link")
        ui.one("telegram-waiting")
        self.assertTrue(written_line(self.world.opened, what="the link to be opened").startswith("https://t.me/"))
        me = next(r for r in self.app.invoke("remote_devices") if r["me"])
        self.admin("tg", {"linked": {me["sign_pk"]: True}})
        switch = ui.one("telegram-switch", 30)
        wait_for(lambda: ui.one("telegram-switch").is_selected(), what="the Telegram switch to be on")
        self.assertTrue(switch.is_selected())
        with open(os.path.join(self.world.data, "remote-unattended.json")) as f:
            self.assertTrue(json.load(f)["telegram"])
        self.app.screenshot("managed")

        # A new password: the form's rules, the success line, and the log's newest row.
        ui.click("unattended-change")
        ui.fill("unattended-passphrase", PASSPHRASE)
        ui.fill("unattended-password", "Another-Pass-77")
        ui.fill("unattended-repeat", "Another-Pass-77")
        ui.click("unattended-change-submit")
        wait_for(lambda: "The unattended password was changed." in ui.text("remote-access"), 120,
                 "the password change to be confirmed")
        wait_for(lambda: [r[1:] for r in self.log_rows(ui)] == [["Password changed", "this computer"],
                                                                 ["Turned on", "this computer"]],
                 what="the log to show the change above the enrolment")

        ui.click("unattended-off")
        ui.one("unattended-setup")
        with open(os.path.join(self.world.data, "remote-unattended.json")) as f:
            self.assertFalse(json.load(f)["enabled"])
        status = self.app.invoke("remote_unattended_status")
        self.assertEqual([e["event"] for e in status["log"]], ["disabled", "password_changed", "enabled"])


if __name__ == "__main__":
    unittest.main()
