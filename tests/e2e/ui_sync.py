"""Device sync and quick unlock in three real application windows against the fake sync server.

A sets up sync and approves the others from its Cloud sync panel; B and C join from the vault gate
with their pairing codes; A removes B, and C answers the new-vault-key prompt; C has quick unlock on
(a real Secret Service: each window has its own session bus and gnome-keyring daemon; the owner
question goes to a stand-in for pkcheck, since no polkit agent runs under Xvfb), locks and unlocks
with the gate's quick-unlock button, and keeps its terminal tab across the lock.

Screenshots of the panel, the prompt and the gate go to $ZD_ARTIFACTS/ui_sync (ctest sets
ZD_ARTIFACTS to build/<preset>/artifacts).

Every process the run starts carries the harness's marker, so its guard ends them all once the test
process is gone, also when it was killed.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from selenium.webdriver.common.by import By

from harness import ROOT, AppSession, InvokeError, app_env, check_no_leftovers, start_xvfb, tempdir
from ui_helpers import PASSPHRASE, Ui, process_ended, sel, start_keyring, stop_process, wait_for

FAKE_SERVER = os.path.join(ROOT, "libs", "sync-client", "tests", "fake_server.py")
SETUP_TOKEN = "test-setup-token"  # the fake server's
KEY_SERVICE = "io.zavikworks.zavikterm.vault-key"

# Answers like pkcheck: the exit code in the answer file (0 granted, 3 dismissed) when asked to
# interact, 0 when only asked whether a check can be made; every question asked is logged.
FAKE_PKCHECK = """#!/bin/sh
for a; do
  if [ "$a" = --allow-user-interaction ]; then
    echo "$*" >> "$ZD_PKCHECK_LOG"
    exit "$(cat "$ZD_PKCHECK_ANSWER" 2>/dev/null || echo 0)"
  fi
done
exit 0
"""

class Run:
    """The shared pieces of one run: its folder, the pkcheck stand-in and the fake sync server."""

    def __init__(self):
        self.root = tempdir("zd-ui-sync-")
        self.base_env = dict(os.environ)
        self.procs = []
        self.pkcheck = os.path.join(self.root, "pkcheck")
        with open(self.pkcheck, "w") as f:
            f.write(FAKE_PKCHECK)
        os.chmod(self.pkcheck, 0o755)
        with open(os.path.join(self.root, "server.log"), "wb") as log:
            self.server = subprocess.Popen([sys.executable, FAKE_SERVER], env=self.base_env, stdout=subprocess.PIPE,
                                           stderr=log, stdin=subprocess.DEVNULL)
        self.procs.append(self.server)
        line = self.server.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the fake sync server did not start")
        self.server_url = f"http://127.0.0.1:{int(line.split()[1])}"

    def control(self, path, body=None):
        """One of the fake server's test controls: GET without a body, POST with one."""
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.server_url + path, data=data), timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.server.stdout:
            self.server.stdout.close()


class Device:
    """The display, folders, session bus and keyring daemon of one window. Each window has a display
    of its own: a window that another covers is not painted, and its screenshots wait for a paint."""

    def __init__(self, run, name):
        self.name = name
        self.root = os.path.join(run.root, name)
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        runtime = os.path.join(self.root, "runtime")
        for d in (self.home, runtime):
            os.makedirs(d, mode=0o700)
        self.answer = os.path.join(self.root, "pkcheck-answer")
        self.asked = os.path.join(self.root, "pkcheck-asked")
        self.xvfb, display = start_xvfb(run.base_env)
        env = app_env(run.base_env, self.home, runtime, self.data, display)
        env.update({
            "ZAVIKTERM_TEST_PKCHECK": run.pkcheck,
            "ZD_PKCHECK_ANSWER": self.answer,
            "ZD_PKCHECK_LOG": self.asked,
        })
        self.env = env
        # The bus stays in the foreground, a child of this process; the keyring daemon ends with it.
        r, w = os.pipe()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,),
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            address = f.readline().decode().strip()
        if not address:
            raise RuntimeError("no session bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        # With a password on its input the daemon creates and unlocks the login keyring.
        start_keyring(env)

    def answer_owner(self, code):
        with open(self.answer, "w") as f:
            f.write(str(code))

    def owner_questions(self):
        try:
            with open(self.asked) as f:
                return len(f.read().splitlines())
        except OSError:
            return 0

    def stored_key(self):
        """The bytes the keyring holds for this window's vault, or b"" when it holds none."""
        return subprocess.run(["secret-tool", "lookup", "service", KEY_SERVICE, "account",
                               os.path.join(self.data, "vault.json")],
                              env=self.env, capture_output=True, timeout=30).stdout

    def close(self):
        for p in (self.bus, self.xvfb):
            stop_process(p)


T0 = time.monotonic()


def mark_time(what):
    print(f"[{time.monotonic() - T0:6.1f}] {what}", file=sys.stderr, flush=True)


def in_row(ui, tid, name, inner=None, timeout=30):
    """The element `inner` (or the row itself) of the visible row `tid` whose data-name is `name`."""
    css = f'[data-testid="{tid}"][data-name="{name}"]' + (" " + sel(inner) if inner else "")

    def find():
        return next((e for e in ui.d.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()), None)
    return wait_for(find, timeout, css)


def row_names(ui, tid):
    return sorted(e.get_attribute("data-name") for e in ui.visible(tid))


def save_recovery_key(ui):
    """Ticks the recovery-key card's box and closes it; answers the key shown."""
    key = ui.one("recovery-key", 90).text
    ui.click("recovery-key-saved")
    ui.click("recovery-key-continue")
    return key


class SyncAndQuickUnlock(unittest.TestCase):
    # One run for the class: the tests run in name order and build on each other.

    @classmethod
    def setUpClass(cls):
        cls.run_ = Run()
        cls.devices = {}
        cls.apps = {}
        try:
            for name in "ABC":
                cls.devices[name] = Device(cls.run_, name)
            # The three windows start side by side.
            errors = []

            def start(name):
                try:
                    d = cls.devices[name]
                    cls.apps[name] = AppSession(world=_World(d), env={})
                except BaseException as e:  # reported below
                    errors.append(e)
            threads = [threading.Thread(target=start, args=(n,)) for n in "ABC"]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            if errors:
                raise errors[0]
        except BaseException:
            cls.tearDownClass()
            raise
        cls.artifacts = os.path.join(os.environ.get("ZD_ARTIFACTS", os.path.join(ROOT, "build", "artifacts")), "ui_sync")
        for app in cls.apps.values():
            app.artifacts = cls.artifacts

    @classmethod
    def tearDownClass(cls):
        for app in cls.apps.values():
            app.close()  # closes its device's display and bus too
        for name, d in cls.devices.items():
            if name not in cls.apps:
                d.close()
        cls.run_.close()
        try:
            check_no_leftovers()
        finally:
            shutil.rmtree(cls.run_.root, ignore_errors=True)

    def tearDown(self):
        # What each window showed when a step failed, beside the flow's own screenshots.
        result = self._outcome.result
        if any(test is self for test, _ in result.errors + result.failures):
            for name, app in self.apps.items():
                try:
                    app.screenshot(f"failed-{self._testMethodName}-{name}")
                except Exception:
                    pass

    def ui(self, name):
        return Ui(self.apps[name])

    def open_panel(self, name):
        ui = self.ui(name)
        if not ui.visible("cloud-sync-panel"):
            ui.click("cloud-sync-button")
        return ui.one("cloud-sync-panel")

    def join(self, name, approver="A"):
        """`name` asks to join from its vault gate; `approver` types the code in its panel and approves."""
        new, by = self.ui(name), self.ui(approver)
        by_app = self.apps[approver]
        self.assertIn("Create your vault", new.text("vault-gate"))
        new.click("vault-join")
        wait_for(lambda: new.one("join-step").get_attribute("data-step") == "", 10, "the join start")
        new.fill("join-server", self.run_.server_url)
        new.fill("join-device-name", name)
        new.click("join-request")
        wait_for(lambda: new.one("join-step").get_attribute("data-step") == "pending", 30, "a pairing code")
        code = new.text("join-code")
        self.assertRegex(code, r"^[A-Z2-7]{4}(-[A-Z2-7]{4}){3}$")

        self.open_panel(approver)
        in_row(by, "sync-pending", name)
        return new, by, by_app, code

    def approve(self, by, name, code):
        field = in_row(by, "sync-pending", name, "sync-pairing-code")
        field.clear()
        field.send_keys(code.lower())  # typed in capitals by the field
        wait_for(lambda: field.get_attribute("value") == code, 10, "the code in capitals")
        in_row(by, "sync-pending", name, "sync-approve").click()
        self.assertIn(f"“{name}” wants to join your account", by.text("confirm"))
        by.click("confirm-ok")
        by.gone("confirm")

    def finish_join(self, new):
        wait_for(lambda: new.one("join-step").get_attribute("data-step") == "approved", 30, "the approval")
        new.fill("join-passphrase", PASSPHRASE)
        new.fill("join-repeat", PASSPHRASE)
        new.click("join-finish")
        key = save_recovery_key(new)
        self.assertRegex(key, r"^[A-Z2-7]{4}(-[A-Z2-7]{4})+$")
        new.gone("vault-gate", 60)

    def test_1_first_device_sets_up_sync(self):
        a = self.ui("A")
        a.create_vault()
        # Something to find on the other devices.
        self.apps["A"].invoke("session_save", {"session": {
            "id": "", "name": "shared box", "kind": "ssh", "host": "127.0.0.1", "port": 22, "user": "root",
            "auth": {"type": "password", "password": ""}}})
        self.assertEqual(a.one("cloud-sync-button").get_attribute("data-light"), "off")
        self.open_panel("A")
        a.fill("sync-server", self.run_.server_url)
        a.fill("sync-device-name", "A")
        a.fill("sync-setup-token", SETUP_TOKEN)
        a.click("sync-setup")
        a.one("sync-status-line", 60)

        def line_text():
            return a.one("sync-status-line").get_attribute("textContent")
        # The address is shown since it is not the built-in server's.
        wait_for(lambda: "Up to date" in line_text() and self.run_.server_url in line_text(), 30, "the status line")
        in_row(a, "sync-device", "A")
        self.assertIn("(this device)", in_row(a, "sync-device", "A").text)
        wait_for(lambda: a.one("cloud-sync-button").get_attribute("data-light") == "ok", 30, "the light on")
        self.apps["A"].screenshot("1-panel-set-up")

    def test_2_second_device_joins_with_the_pairing_code(self):
        b, a, _, code = self.join("B")
        # The waiting device is counted on the status bar button once the join watch sees it.
        wait_for(lambda: a.one("cloud-sync-badge").text == "1", 45, "the waiting badge")
        self.assertEqual(a.one("cloud-sync-button").get_attribute("data-light"), "busy")
        self.apps["A"].screenshot("2-panel-request")
        self.approve(a, "B", code)
        self.finish_join(b)
        # B is unlocked with what A had saved.
        self.assertEqual(self.apps["B"].invoke("vault_status"), {"exists": True, "unlocked": True})
        wait_for(lambda: any("shared box" in (r.get_attribute("textContent") or "") for r in b.visible("sidebar-row")),
                 30, "A's saved connection on B")
        wait_for(lambda: row_names(a, "sync-device") == ["A", "B"], 30, "two devices in A's panel")
        a.gone("cloud-sync-badge")
        self.apps["A"].screenshot("3-panel-two-devices")

    def test_3_third_device_joins_and_turns_quick_unlock_on(self):
        c, a, _, code = self.join("C")
        self.approve(a, "C", code)
        self.finish_join(c)
        wait_for(lambda: row_names(a, "sync-device") == ["A", "B", "C"], 30, "three devices in A's panel")

        dev = self.devices["C"]
        dev.answer_owner(0)
        c.click("status-settings")
        c.one("settings")
        c.d.find_element(By.CSS_SELECTOR, '[data-testid="settings-section"][data-section="security"]').click()
        switch = c.one("quick-unlock-switch")
        self.assertFalse(switch.is_selected())
        switch.click()
        self.assertIn("Enter your vault passphrase", c.text("passphrase-dialog"))
        c.fill("passphrase-input", PASSPHRASE)
        c.click("passphrase-ok")
        c.gone("passphrase-dialog", 60)
        wait_for(lambda: c.one("quick-unlock-switch").is_selected(), 30, "the switch on")
        self.assertEqual(dev.owner_questions(), 1)
        self.assertEqual(len(dev.stored_key()), 32)
        c.click("settings-close")
        c.gone("settings")
        self.assertEqual(self.apps["C"].invoke("quick_unlock_status")["enabled"], True)

    def test_4_removing_a_device_changes_the_key_and_the_other_switches(self):
        a, c = self.ui("A"), self.ui("C")
        key_before = self.devices["C"].stored_key()
        self.open_panel("A")
        in_row(a, "sync-device", "B", "sync-device-remove").click()
        self.assertIn("Remove “B”?", a.text("passphrase-dialog"))
        a.fill("passphrase-input", PASSPHRASE)
        a.click("passphrase-ok")
        # C syncs on its own meanwhile: a record of its that lands while A prepares the key change
        # stops the removal with a sentence, and the person syncs and tries again, as it says.
        for _ in range(3):
            said = wait_for(lambda: a.visible("recovery-key") and "card"
                            or next((e.text for d in a.visible("passphrase-dialog")
                                     for e in d.find_elements(By.CSS_SELECTOR, "[role=alert]") if e.text), None),
                            90, "the removal's outcome")
            if said == "card":
                break
            self.assertIn("new changes arrived from another device", said)
            self.apps["A"].invoke("sync_now")
            a.click("passphrase-ok")
        save_recovery_key(a)  # the new vault recovery key; the account had no sync recovery key
        wait_for(lambda: row_names(a, "sync-device") == ["A", "C"], 30, "B gone from A's panel")
        self.apps["A"].screenshot("4-panel-after-removal")

        # C learns of the key change at its next sync (its automatic one may come first) and asks
        # for its passphrase.
        if not c.visible("vault-key-switch"):
            try:
                self.apps["C"].invoke("sync_now")
            except InvokeError as e:
                self.assertIn("replaced the vault key", e.message)
        prompt = c.one("vault-key-switch", 60)
        self.assertIn("New vault key", prompt.text)
        wait_for(lambda: c.one("cloud-sync-button").get_attribute("data-light") == "busy", 30, "the waiting light")
        self.apps["C"].screenshot("5-rotation-prompt")
        field = prompt.find_element(By.CSS_SELECTOR, sel("passphrase-input"))
        field.send_keys(PASSPHRASE)
        prompt.find_element(By.CSS_SELECTOR, sel("passphrase-ok")).click()
        save_recovery_key(c)
        c.gone("vault-key-switch", 30)
        wait_for(lambda: not self.apps["C"].invoke("sync_status")["ui"]["rotation_pending"], 30, "the switch done")
        # Quick unlock followed the new key.
        key_after = self.devices["C"].stored_key()
        self.assertEqual(len(key_after), 32)
        self.assertNotEqual(key_after, key_before)

    def test_5_quick_unlock_after_a_lock_keeps_the_tabs(self):
        c, dev, app = self.ui("C"), self.devices["C"], self.apps["C"]
        c.click("new-local-shell")
        [term] = c.wait_connected(1)
        tab = term.get_attribute("data-term-id")
        c.type_in(term, "echo before$((20+1))\n")
        c.wait_term(term, "before21")

        asked = dev.owner_questions()
        dev.answer_owner(3)  # the owner dismisses the question the gate asks at once
        c.click("sidebar-lock")
        c.one("vault-gate")
        self.assertEqual(c.text("vault-error"), "authentication was cancelled")
        self.assertEqual(dev.owner_questions(), asked + 1)
        self.assertEqual(app.invoke("vault_status"), {"exists": True, "unlocked": False})
        app.screenshot("6-gate-quick-unlock")

        # The button asks again: dismissed, then granted.
        c.click("vault-quick-unlock")
        wait_for(lambda: dev.owner_questions() == asked + 2, 30, "the second question")
        self.assertEqual(c.text("vault-error"), "authentication was cancelled")
        dev.answer_owner(0)
        c.click("vault-quick-unlock")
        c.gone("vault-gate", 60)
        self.assertEqual(dev.owner_questions(), asked + 3)
        self.assertEqual(app.invoke("vault_status"), {"exists": True, "unlocked": True})
        [again] = c.wait_connected(1)
        self.assertEqual(again.get_attribute("data-term-id"), tab)
        c.type_in(again, "echo after$((20+2))\n")
        c.wait_term(again, "after22")
        self.assertIn("before21", c.term_text(again))

    def test_6_quitting_waits_for_no_sync(self):
        # Every pull is held for 20 s; C quits while its sync_now waits on one.
        app = self.apps["C"]
        with open(os.path.join(self.devices["C"].data, "window-app.pid")) as f:
            pid = int(f.read().strip())
        device = app.invoke("sync_status")["device_id"]

        def from_c():  # the other windows keep syncing
            return [e for e in self.run_.control("/_test/log")
                    if any(k.lower() == "x-device" and v == device for k, v in e["headers"])]
        self.run_.control("/_test/faults", {"rules": [{"path": "/v1/changes", "delay": 20}]})
        self.run_.control("/_test/log/clear", {})
        def sync_now():
            try:
                app.call("sync_now")
            except Exception:  # the window goes while it waits
                pass
        threading.Thread(target=sync_now, daemon=True).start()
        wait_for(lambda: any(e["path"].startswith("/v1/changes") for e in from_c()), 30, "the held pull")
        sent = len(from_c())
        started = time.monotonic()
        os.kill(pid, signal.SIGTERM)

        wait_for(lambda: process_ended(pid), 30, "the application gone")
        self.assertLess(time.monotonic() - started, 5)
        time.sleep(0.5)
        self.assertEqual(len(from_c()), sent)  # nothing sent after the quit began
        self.run_.control("/_test/faults", {"rules": []})


class _World:
    """A Device in the shape AppSession runs in."""

    def __init__(self, device):
        self.device = device
        self.root = device.root
        self.env = device.env
        self.data = device.data

    def close(self):
        self.device.close()


if __name__ == "__main__":
    unittest.main()
