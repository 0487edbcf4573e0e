"""Whole flows of the file panel beside an SSH terminal, against OpenSSH on loopback: browse, make a
folder, rename, change permissions, delete a tree, download with progress into Downloads, upload
by a (faked) drop from the desktop, pause and resume a large transfer, edit a file in place through
a recording opener, and a folder of 10,000 entries."""
import os
import shutil
import socket
import stat
import subprocess
import time
import unittest
import urllib.parse

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from harness import AppSession, AppTestCase, InvokeError, tempdir
from ui_helpers import Sshd, Ui, free_port, sel, sha, wait_for

BIG_BYTES = 384 << 20


def read(path):
    with open(path) as f:
        return f.read()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


class FilePanel(AppTestCase):
    # One application, one server and one remote folder for the class; tests run in name order.

    @classmethod
    def setUpClass(cls):
        cls.work = tempdir("zd-files-")
        cls.record = os.path.join(cls.work, "opened")
        cls.opener = os.path.join(cls.work, "opener.sh")
        with open(cls.opener, "w") as f:
            # The "editor": records what it was asked to open, then saves a change into it.
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{cls.record}'\nsleep 1\nprintf 'edited here\\n' >> \"$1\"\n")
        os.chmod(cls.opener, 0o755)
        cls.remote = tempdir("zdr-", dir="/tmp")
        try:
            cls.app = AppSession(env={"ZAVIKTERM_OPEN_CMD": cls.opener})
            try:
                cls.sshd = Sshd()
            except BaseException:
                cls.app.close()
                raise
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            shutil.rmtree(cls.remote, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()
        super().tearDownClass()
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.remote, ignore_errors=True)

    def ui(self):
        return Ui(self.app)

    def r(self, *parts):
        return os.path.join(self.remote, *parts)

    def panel(self):
        return self.ui().one("sftp-browser")

    def path(self):
        return self.ui().panel_path()

    def row(self, name, timeout=30):
        return self.ui().panel_row(name, timeout)

    def no_row(self, name):
        wait_for(lambda: not self.app.driver.find_elements(By.CSS_SELECTOR, f'{sel("sftp-row")}[data-name="{name}"]'),
                 30, f"row {name} to go")

    def action(self, name, tid):
        """Clicks one of a row's buttons, which show while the pointer is over the row."""
        row = self.row(name)
        button = row.find_element(By.CSS_SELECTOR, sel(tid))
        # by way of the footer: a move onto the spot the pointer already holds changes no hover
        ActionChains(self.app.driver).move_to_element(self.ui().one("sftp-footer")).move_to_element(row).perform()
        wait_for(lambda: button.is_displayed(), 10, f"the {tid} button of {name}")
        button.click()

    def refresh(self):
        self.ui().click("sftp-refresh")

    def go(self, folder):
        ui = self.ui()
        ui.panel_go(folder)
        wait_for(lambda: ui.one("sftp-filter").get_attribute("value") == "", 10, "an empty filter")

    def job(self, name):
        return next((j for j in self.app.invoke("transfers_list") if j["name"] == name), None)

    def test_1_browse_make_rename_chmod_and_delete(self):
        os.makedirs(self.r("tree", "deeper", "deepest"))
        for p in ("tree/one.txt", "tree/deeper/two.log", "tree/deeper/deepest/three.bin"):
            with open(self.r(p), "w") as f:
                f.write(p)
        with open(self.r("tool"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.r("tool"), 0o4755)
        with open(self.r("notes.txt"), "w") as f:
            f.write("notes\n")
        os.makedirs(self.r("dots"))
        for name in (".env", ".cache"):
            with open(self.r("dots", name), "w") as f:
                f.write(name)

        ui = self.ui()
        ui.create_vault()
        sid = self.app.invoke("session_save", {"session": {
            "id": "", "name": "files box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}}})
        type(self).sid = sid
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if "files box" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        ui.click("hostkey-accept")
        ui.wait_connected(1, 60)
        # the panel opens in the login's home folder
        wait_for(lambda: self.path() == "/root", 60, "the home folder listed")
        self.go(self.remote)
        for name in ("tree", "tool", "notes.txt"):
            self.row(name)
        self.assertIn("4 items", ui.text("sftp-footer"))
        self.assertEqual(self.row("tree").find_element(By.CSS_SELECTOR, ".fi").get_attribute("data-kind"), "folder")
        self.assertEqual(self.row("notes.txt").find_element(By.CSS_SELECTOR, ".fi").get_attribute("data-kind"), "text")

        # a folder of hidden names only says how many, and how to show them
        self.go(self.r("dots"))
        wait_for(lambda: "2 hidden items" in ui.text("sftp-empty"), 20, "the hidden-items note")
        self.assertIn("0 items · 2 hidden", ui.text("sftp-footer"))
        self.app.screenshot("file-panel-only-hidden")
        ui.click("sftp-hidden")
        self.row(".env")
        ui.click("sftp-hidden")
        self.go(self.remote)

        # a new folder
        ui.click("sftp-new-folder")
        ui.one("sftp-new-folder-input").send_keys("made here" + Keys.ENTER)
        self.row("made here")
        self.assertTrue(os.path.isdir(self.r("made here")))

        # rename
        self.action("notes.txt", "sftp-rename")
        field = ui.one("sftp-rename-input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("renamed.md" + Keys.ENTER)
        self.row("renamed.md")
        self.no_row("notes.txt")
        self.assertTrue(os.path.exists(self.r("renamed.md")))

        # permissions: the setuid bit survives a change of one box
        self.action("tool", "sftp-perms")
        self.assertEqual(ui.one("permissions-octal").get_attribute("value"), "4755")
        self.assertEqual(ui.text("permissions-preview"), "-rwsr-xr-x")
        self.app.driver.find_element(By.CSS_SELECTOR, 'input[aria-label="Group Write"]').click()
        self.assertEqual(ui.one("permissions-octal").get_attribute("value"), "4775")
        ui.click("permissions-apply")
        ui.gone("permissions-dialog")
        wait_for(lambda: stat.S_IMODE(os.stat(self.r("tool")).st_mode) == 0o4775, 20, "mode 4775 on the server")
        self.app.screenshot("file-panel")

        # delete a tree: the first click arms, the second deletes everything in it
        self.action("tree", "sftp-delete")
        self.assertEqual(self.row("tree").find_element(By.CSS_SELECTOR, sel("sftp-delete")).text, "Delete?")
        self.action("tree", "sftp-delete")
        self.no_row("tree")
        self.assertFalse(os.path.exists(self.r("tree")))

    def test_2_download_with_progress_and_upload_by_drop(self):
        ui, d = self.ui(), self.app.driver
        write_random(self.r("data.bin"), 24 << 20)
        self.refresh()
        self.row("data.bin")
        # every "sftp-progress" the page receives, in order
        d.execute_script("window.__prog = []; const ev = window.__zd.event;"
                         "window.__zd.event = (n, p) => { if (n === 'sftp-progress') window.__prog.push(p); ev(n, p); };")
        self.action("data.bin", "sftp-download")
        downloads = os.path.join(self.app.world.home, "Downloads")
        target = os.path.join(downloads, "data.bin")
        wait_for(lambda: (self.job("data.bin") or {}).get("state") == "done", 120, "the download to finish")
        self.assertEqual(sha(target), sha(self.r("data.bin")))
        self.assertEqual(self.job("data.bin")["local"], target)
        seen = [p for p in d.execute_script("return window.__prog") if p["name"] == "data.bin"]
        self.assertIn("running", [p["state"] for p in seen])
        self.assertEqual(seen[-1]["state"], "done")
        dones = [p["done"] for p in seen]
        self.assertEqual(dones, sorted(dones))
        self.assertEqual(dones[-1], 24 << 20)

        # a drop from the desktop onto the folder row "made here" uploads into it
        local = os.path.join(self.app.world.home, "dropped file.txt")
        with open(local, "w") as f:
            f.write("dropped\n")
        box = d.execute_script("const r = arguments[0].getBoundingClientRect();"
                               "return [r.left + r.width / 2, r.top + r.height / 2];", self.row("made here"))
        uri = "file://" + local.replace(" ", "%20")
        paths = self.app.invoke("automation_drop", {"uris": uri + "\r\n", "x": box[0], "y": box[1]})
        self.assertEqual(paths, [local])
        wait_for(lambda: os.path.exists(self.r("made here", "dropped file.txt")), 60, "the dropped file on the server")
        wait_for(lambda: read(self.r("made here", "dropped file.txt")) == "dropped\n", 30, "its content")
        # dropped below the rows: into the folder shown
        empty = d.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left + 20, r.bottom - 6];",
                                 ui.one("sftp-list"))
        self.app.invoke("automation_drop", {"uris": uri, "x": empty[0], "y": empty[1]})
        self.row("dropped file.txt", 60)
        ui.gone("sftp-drop-overlay")
        # a name that is not UTF-8 goes up as the bytes it is
        raw = os.path.join(os.fsencode(self.app.world.home), b"n\xffm.txt")
        with open(raw, "wb") as f:
            f.write(b"raw\n")
        self.app.invoke("automation_drop", {"uris": "file://" + urllib.parse.quote(raw), "x": empty[0], "y": empty[1]})
        there = os.path.join(os.fsencode(self.remote), b"n\xffm.txt")
        wait_for(lambda: os.path.exists(there) and open(there, "rb").read() == b"raw\n", 60,
                 "the dropped file with a name that is not UTF-8 on the server")

    def test_3_pause_and_resume_a_large_download(self):
        ui, d = self.ui(), self.app.driver
        write_random(self.r("big.bin"), BIG_BYTES)
        self.refresh()
        self.row("big.bin")
        self.action("big.bin", "sftp-download")
        # the page pauses it as soon as its row shows it running
        paused = d.execute_async_script("""
const done = arguments[arguments.length - 1];
const t0 = Date.now();
(function look() {
  const row = [...document.querySelectorAll('[data-testid="transfer-row"]')].find(r => r.textContent.includes('big.bin'));
  const b = row && row.querySelector('[data-testid="transfer-pause"]');
  if (b && row.dataset.state === 'running') { b.click(); return done(true); }
  if (Date.now() - t0 > 60000) return done(false);
  setTimeout(look, 5);
})();""")
        self.assertTrue(paused)
        job = wait_for(lambda: (lambda j: j if j and j["state"] in ("paused", "done") else None)(self.job("big.bin")), 60, "the pause")
        if job["state"] == "paused":
            self.assertLess(job["done"], BIG_BYTES)
            row = wait_for(lambda: next((r for r in ui.visible("transfer-row") if "big.bin" in (r.get_attribute("textContent") or "")), None), 30, "the paused row")
            self.assertEqual(row.get_attribute("data-state"), "paused")
            self.assertIn("paused", row.find_element(By.CSS_SELECTOR, sel("transfer-status")).text)
            time.sleep(1)
            self.assertEqual(self.job("big.bin")["state"], "paused")
            # the status bar counts it as waiting and opens the transfers dialog
            self.assertIn("1 waiting", ui.text("status-transfers"))
            ui.click("status-transfers")
            dialog = ui.one("transfers-panel")
            self.app.screenshot("transfers-panel")
            row = next(r for r in ui.all("transfer-row", dialog) if "big.bin" in (r.get_attribute("textContent") or ""))
            row.find_element(By.CSS_SELECTOR, sel("transfer-resume")).click()
            wait_for(lambda: (self.job("big.bin") or {}).get("state") == "done", 240, "the resumed download")
            ui.click("modal-close")
        else:
            print("note: the large download finished before it could be paused")
        target = os.path.join(self.app.world.home, "Downloads", "big.bin")
        self.assertEqual(os.path.getsize(target), BIG_BYTES)
        self.assertEqual(sha(target), sha(self.r("big.bin")))
        os.unlink(target)
        os.unlink(self.r("big.bin"))

    def test_4_edit_in_place(self):
        ui = self.ui()
        with open(self.r("config.ini"), "w") as f:
            f.write("[a]\n")
        self.refresh()
        self.action("config.ini", "sftp-edit")
        edit = ui.one("sftp-edit-row", 60)
        self.app.screenshot("file-panel-edit")
        self.assertIn("config.ini", edit.get_attribute("textContent"))
        # the opener saved a change: it reaches the server
        wait_for(lambda: read(self.r("config.ini")) == "[a]\nedited here\n", 60, "the saved change on the server")
        with open(self.record) as f:
            opened = f.read().split("\n")[0]
        self.assertTrue(opened.endswith("config.ini"), opened)
        ui.one("sftp-edit-row").find_element(By.CSS_SELECTOR, sel("sftp-edit-stop")).click()
        ui.gone("sftp-edit-row")
        wait_for(lambda: not os.path.exists(opened), 30, "the local copy to go")

    def test_5_ten_thousand_entries(self):
        ui, d = self.ui(), self.app.driver
        many = self.r("many")
        os.makedirs(many)
        for i in range(10_000):
            open(os.path.join(many, f"entry-{i:05}.log"), "w").close()
        self.refresh()
        self.row("many")
        first_paint_ms = d.execute_async_script("""
const done = arguments[arguments.length - 1];
const row = arguments[0];
const t0 = performance.now();
row.dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
(function look() {
  const foot = document.querySelector('[data-testid="sftp-footer"]');
  if (foot && foot.textContent.includes('10000 items') && document.querySelector('[data-testid="sftp-row"][data-name="entry-00000.log"]'))
    return requestAnimationFrame(() => done(performance.now() - t0));
  setTimeout(look, 5);
})();""", self.row("many"))
        drawn = len(ui.all("sftp-row"))
        self.assertLess(drawn, 120)
        # scrolling through it: the longest frame while the list moves
        longest = d.execute_async_script("""
const done = arguments[arguments.length - 1];
const list = document.querySelector('[data-testid="sftp-list"]');
let last = performance.now(), worst = 0, steps = 0;
(function step() {
  const now = performance.now();
  worst = Math.max(worst, now - last);
  last = now;
  list.scrollTop += 2600;
  if (++steps < 60) requestAnimationFrame(step); else done(worst);
})();""")
        print(f"10,000 entries: first paint {first_paint_ms:.0f} ms, {drawn} rows drawn, longest frame while scrolling {longest:.0f} ms")
        self.assertLess(len(ui.all("sftp-row")), 120)
        ui.click("sftp-up")
        wait_for(lambda: self.path() == self.remote, 30, "back up")
        shutil.rmtree(many)


FTP_SERVER = """
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
a = DummyAuthorizer()
a.add_user("files", "ftp secret", sys.argv[2], perm="elradfmwMT")
FTPHandler.authorizer = a
FTPHandler.passive_ports = range(int(sys.argv[3]), int(sys.argv[3]) + 20)
FTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler).serve_forever()
"""


class FtpFiles(AppTestCase):
    """The same browsing and downloading in an FTP tab, against pyftpdlib on loopback."""

    def test_browse_and_download_over_plain_ftp(self):
        ui = Ui(self.app)
        ui.create_vault()
        try:
            self.app.invoke("ftp_open", {})
        except InvokeError as e:
            if e.message == "command ftp_open not found":
                self.skipTest("this build has no FTP tabs")
        root = tempdir("zd-ftp-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "pub", "inner"))
        write_random(os.path.join(root, "pub", "payload.bin"), 3 << 20)
        port = free_port()
        server = subprocess.Popen(["/usr/bin/python3", "-c", FTP_SERVER, str(port), root, str(free_port())],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        wait_for(lambda: listening(port), 20, "the FTP server")
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "ftp box", "kind": "ftp", "host": "127.0.0.1", "port": port, "user": "files",
            "ftp_tls": "none", "auth": {"type": "password", "password": "ftp secret"}}})
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if "ftp box" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        ui.one("ftp-warning", 60)
        browser = ui.one("sftp-browser")
        wait_for(lambda: browser.get_attribute("data-path") == "/", 60, "the FTP root listed")
        d = self.app.driver
        find = lambda name: wait_for(lambda: d.find_element(By.CSS_SELECTOR, f'{sel("sftp-row")}[data-name="{name}"]'), 30, name)
        ActionChains(d).double_click(find("pub")).perform()
        wait_for(lambda: browser.get_attribute("data-path") == "/pub", 30, "the listing of /pub")
        find("inner")
        self.assertIn("FTP", ui.text("sftp-footer"))
        row = find("payload.bin")
        ActionChains(d).move_to_element(row).perform()
        row.find_element(By.CSS_SELECTOR, sel("sftp-download")).click()
        target = os.path.join(self.app.world.home, "Downloads", "payload.bin")
        wait_for(lambda: any(j["name"] == "payload.bin" and j["state"] == "done" for j in self.app.invoke("transfers_list")),
                 120, "the FTP download")
        self.assertEqual(sha(target), sha(os.path.join(root, "pub", "payload.bin")))
        self.app.screenshot("ftp-view")


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
