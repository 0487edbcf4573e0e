"""Access at the login screen turned on and off from the real Settings window, as root.

The window's data folder lies in root's home (the helper accepts only a folder of the caller's own
home). "systemctl" and "pkexec" are fakes on the window's side: registering the helper starts the
real helper daemon as systemd would, on a socket and root prefix of the test's own, and the daemon's
own systemctl is a fake that writes down what it was asked. With access on, the helper's
login-screen mode is started on a second private X display, as systemd would at boot, and registers
at the fake meeting point with the owner's identity. Turning off while the helper is not running is
refused and the page keeps saying "On"; with the helper back it goes through.

Screenshots go to $ZD_ARTIFACTS/ui_login_screen.
"""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import ROOT, AppSession, check_no_leftovers, start_xvfb, tempdir
from ui_helpers import PASSPHRASE, Ui, sel, wait_for
from ui_remote_access import FAKE_MEETING_POINT, FAKE_SYNC, UNATTENDED_PASSWORD, World, start_server

BUILT_HELPER = os.environ.get("ZD_HELPER", os.path.join(ROOT, "build", "dev", "helper", "zavikterm-helper"))
ROOT_ONLY_BASE = "/var/lib/zavikdeck-tests"
FAKE_LOGIND = os.path.join(ROOT, "helper", "tests", "fake_logind.py")
AGENT_UNIT = "io.zavikworks.zavikterm.loginwindow.service"

SYSTEMCTL = """#!/bin/sh
S="$ZDT_SYS/unit.state"
case "$1" in
  is-enabled) cat "$S" 2>/dev/null || echo disabled ;;
  enable) echo enabled > "$S"; "$ZDT_HELPER" daemon </dev/null >/dev/null 2>>"$ZDT_SYS/daemon.log" &
          echo $! > "$ZDT_SYS/daemon.pid" ;;
  disable) echo disabled > "$S"; kill $(cat "$ZDT_SYS/daemon.pid") ;;
esac
exit 0
"""
PKEXEC = """#!/bin/sh
echo "$@" >> "$ZDT_SYS/pkexec.args"
exec "$@"
"""
AGENT_SYSTEMCTL = """#!/bin/sh
echo "$@" >> "$ZDT_SYS/agent-systemctl.args"
exit 0
"""


def root_only_copies(*programs):
    """Copies of the programs in a new folder that only root can write, every folder above it root's:
    root runs the helper only for such programs, and the clone may lie where others can write."""
    os.makedirs(ROOT_ONLY_BASE, mode=0o755, exist_ok=True)
    where = tempdir("zd-ui-login-", dir=ROOT_ONLY_BASE)
    os.chmod(where, 0o755)
    copies = []
    for program in programs:
        copy = os.path.join(where, os.path.basename(program))
        shutil.copyfile(program, copy)
        os.chmod(copy, 0o755)
        copies.append(copy)
    return where, copies


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper daemon runs as root and checks its caller as root")
class LoginScreenAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempdir("zd-ui-login-", dir="/root")
        cls.programs = None
        cls.servers = []
        cls.app = None
        cls.agent = None
        cls.login_display = None
        cls.logind = None
        try:
            sync, cls.sync_url = start_server(FAKE_SYNC, "PORT ", cls.root, "sync")
            cls.servers.append(sync)
            mp, cls.mp_url = start_server(FAKE_MEETING_POINT, "port ", cls.root, "meeting-point")
            cls.servers.append(mp)
            cls.programs, (app, helper) = root_only_copies(os.path.realpath(os.environ["ZD_APP"]), BUILT_HELPER)
            cls.helper = helper
            cls.sys = os.path.join(cls.root, "sys")
            os.makedirs(os.path.join(cls.sys, "bin"))
            for name, text in (("systemctl", SYSTEMCTL), ("pkexec", PKEXEC), ("agent-systemctl", AGENT_SYSTEMCTL)):
                script(os.path.join(cls.sys, "bin", name), text)
            # The unit as the installer writes it: registration takes no other.
            with open(os.path.join(ROOT, "helper", "io.zavikworks.zavikterm.daemon.service.in")) as f:
                unit = f.read().replace("@helper@", helper)
            with open(os.path.join(cls.sys, "unit.service"), "w") as f:
                f.write(unit)
            cls.socket = os.path.join(cls.sys, "helper.sock")
            cls.helper_root = os.path.join(cls.sys, "root")
            cls.login_display, display = start_xvfb()
            # logind's stand-in: the login screen's greeter is the seat's active session.
            with open(os.path.join(cls.sys, "seat"), "w") as f:
                f.write("greeter\n")
            cls.logind = subprocess.Popen(["/usr/bin/python3", FAKE_LOGIND, os.path.join(cls.sys, "seat")],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            logind_bus = cls.logind.stdout.readline().strip()
            cls.world = World(os.path.join(cls.root, "window"), cls.mp_url)
            helper_env = {
                "ZDT_SYS": cls.sys,
                "ZDT_HELPER": helper,
                "ZAVIKTERM_SYSTEMCTL": os.path.join(cls.sys, "bin", "systemctl"),
                "ZAVIKTERM_PKEXEC": os.path.join(cls.sys, "bin", "pkexec"),
                "ZAVIKTERM_HELPER_UNIT": os.path.join(cls.sys, "unit.service"),
                "ZAVIKTERM_HELPER_PROGRAM": helper,
                "ZAVIKTERM_HELPER_SOCKET": cls.socket,
                "ZAVIKTERM_HELPER_ROOT": cls.helper_root,
                "ZAVIKTERM_HELPER_APP": app,
                "ZAVIKTERM_HELPER_SYSTEMCTL": os.path.join(cls.sys, "bin", "agent-systemctl"),
                "ZAVIKTERM_HELPER_LOGIN_DISPLAY": display,
            }
            # The data folder is found as the application finds it without an override: in the
            # window's home, which lies in root's.
            cls.app = AppSession(binary=app, world=cls.world, env=dict(helper_env, ZAVIKTERM_DATA_DIR=None))
            cls.data = os.path.join(cls.world.home, ".local", "share", "io.zavikworks.zavikterm")
            cls.agent_env = dict(cls.app.env, **helper_env, DISPLAY=display, DBUS_SYSTEM_BUS_ADDRESS=logind_bus)
            cls.app.artifacts = os.path.join(os.environ.get("ZD_ARTIFACTS", os.path.join(ROOT, "build", "artifacts")),
                                             "ui_login_screen")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.agent:
            cls.agent.terminate()
            cls.agent.wait(10)
        cls.stop_daemon()
        if cls.app:
            cls.app.close()
        if cls.login_display:
            cls.login_display.terminate()
            cls.login_display.wait(10)
        if cls.logind:
            cls.logind.stdin.close()
            cls.logind.wait(10)
            cls.logind.stdout.close()
        for p in cls.servers:
            p.terminate()
            p.wait(10)
            p.stdout.close()
        try:
            check_no_leftovers()
        finally:
            shutil.rmtree(cls.root, ignore_errors=True)
            if cls.programs:
                shutil.rmtree(cls.programs, ignore_errors=True)

    @classmethod
    def stop_daemon(cls):
        try:
            with open(os.path.join(cls.sys, "daemon.pid")) as f:
                pid = int(f.read())
        except (OSError, ValueError, AttributeError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        for _ in range(100):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)

    def helper_answers(self):
        """The daemon is listening: this test is no caller it serves, but it is told so at once."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(self.socket)
                return s.recv(4096).startswith(b'{"ok":false,"error":"only Zavik Deck may ask"')
        except OSError:
            return False

    def record(self):
        with open(os.path.join(self.helper_root, "var", "lib", "zavikterm", "prelogin.json")) as f:
            return json.load(f)

    def block_text(self, ui):
        return ui.text("login-screen-block")

    def test_on_at_the_login_screen_and_off_honestly(self):
        ui = Ui(self.app)
        ui.create_vault()
        self.app.invoke("sync_setup_first", {"server": self.sync_url, "setupToken": "test-setup-token",
                                             "deviceName": "Desk"})
        enrolment = self.app.invoke("remote_unattended_begin")
        code = subprocess.run(["oathtool", "--totp", "-b", enrolment["secret"]], capture_output=True, text=True,
                              check=True, timeout=30).stdout.strip()
        self.app.invoke("remote_unattended_enable", {"passphrase": PASSPHRASE, "password": UNATTENDED_PASSWORD,
                                                     "code": code})

        ui.click("settings-button")
        ui.one("settings")
        wait_for(lambda: next((b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "remote"),
                              None)).click()
        ui.one("login-screen-block", 60)
        self.assertIn("After a restart this computer waits at the login screen.", self.block_text(ui))

        # On: the helper is registered through pkexec, started, and keeps the owner's record.
        ui.click("login-screen-turn-on")
        wait_for(lambda: "On: your other computers can reach this computer at the login screen." in self.block_text(ui),
                 120, "the block to say On")
        self.app.screenshot("on")
        with open(os.path.join(self.sys, "pkexec.args")) as f:
            self.assertEqual(f.read().split()[1:3], ["enable", "--now"])
        rec = self.record()
        self.assertEqual(rec["owner_uid"], 0)
        self.assertEqual(rec["user_dir"], os.path.realpath(self.data))
        self.assertEqual(rec["server"], self.mp_url)
        secret = base64.b32decode(enrolment["secret"] + "=" * (-len(enrolment["secret"]) % 8))
        self.assertEqual(base64.b64decode(rec["totp"]), secret)
        with open(os.path.join(self.sys, "agent-systemctl.args")) as f:
            self.assertEqual(f.read(), f"daemon-reload\nenable {AGENT_UNIT}\n")

        # What systemd does at the next boot: the agent on the login screen's display, with the
        # owner's identity from the owner's folder, registered at the meeting point.
        log_path = os.path.join(self.sys, "agent.log")
        with open(log_path, "wb") as log:
            type(self).agent = subprocess.Popen([self.helper, "loginwindow"], env=self.agent_env, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log)

        def agent_says(line):
            with open(log_path) as f:
                return line in f.read()
        wait_for(lambda: agent_says(" loginwindow: ready at the login screen\n"), 60, "the agent to be ready")

        # Off while the helper is not running: refused with its words, and the page still says On.
        self.stop_daemon()
        ui.click("login-screen-off")
        wait_for(lambda: ui.visible("login-screen-error"), 60, "the failure to show")
        self.assertTrue(ui.text("login-screen-error").startswith("the Zavik Deck helper is not running ("))
        self.assertIn("On: your other computers", self.block_text(ui))
        self.assertTrue(os.path.exists(os.path.join(self.helper_root, "var", "lib", "zavikterm", "prelogin.json")))
        with open(os.path.join(self.sys, "unit.state")) as f:
            self.assertEqual(f.read(), "enabled\n")
        self.app.screenshot("off-refused")

        # The helper back (systemd restarts it): off goes through and stops the agent's unit.
        subprocess.run([os.path.join(self.sys, "bin", "systemctl"), "enable"], env=self.agent_env, check=True,
                       timeout=30)
        wait_for(self.helper_answers, 30, "the helper to answer")
        ui.click("login-screen-off")
        ui.one("login-screen-turn-on", 60)
        self.assertFalse(ui.visible("login-screen-error"))
        self.assertFalse(os.path.exists(os.path.join(self.helper_root, "var", "lib", "zavikterm", "prelogin.json")))
        with open(os.path.join(self.sys, "agent-systemctl.args")) as f:
            self.assertIn(f"disable --now {AGENT_UNIT}\n", f.read())
        with open(os.path.join(self.sys, "unit.state")) as f:
            self.assertEqual(f.read(), "disabled\n")


if __name__ == "__main__":
    unittest.main()
