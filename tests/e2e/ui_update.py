"""Whole flow of an update in the real application, against a release server on loopback: the
automatic check finds a newer version, the sidebar offers it and the dialog shows its notes; an
archive signed by another key is refused in the dialog with nothing changed on disk, and the one
signed with the configured key replaces the bundle's contents once the application has ended and
starts the new program.

The application runs from a bundle made here (its program hard-linked, or copied, into
"Zavik Deck.app/Contents/MacOS"); test builds take the release server's addresses and the test key
from ZAVIKTERM_TEST_UPDATE_ENDPOINT, _BASE and _PUBKEY."""
import base64
import functools
import http.server
import io
import json
import os
import shutil
import signal
import subprocess
import tarfile
import threading
import unittest

from selenium.common.exceptions import WebDriverException

from harness import DEFAULT_APP, AppSession, check_no_leftovers, tempdir
from ui_helpers import Ui, children, process_ended, wait_for

CURRENT = "1.0.31"
OFFERED = "1.0.32"
ARCHIVE = f"zavik-deck-{OFFERED}-linux-x86_64.tar.gz"
NOTES = "## 1.0.32\n- Reconnects keep the scrollback\n- Faster vault unlock"
SIGNATURE_SENTENCE = "The downloaded update is not signed by Zavik Deck for this version, so it was not installed."


class ReleaseServer:
    """python's http.server on a free loopback port over a folder; remembers the paths asked for."""

    def __init__(self, root):
        self.requests = []
        seen = self.requests

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                seen.append(self.path)
                super().do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      functools.partial(Handler, directory=root))
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class SigningKey:
    """A minisign key pair made by Debian's minisign, without a password."""

    def __init__(self, folder, name):
        self.pub = os.path.join(folder, name + ".pub")
        self.sec = os.path.join(folder, name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def config(self):
        with open(self.pub, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, path, trusted_comment):
        sig = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", path, "-x", sig, "-t", trusted_comment],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()


def new_release_archive(path, marker):
    """The new bundle: its program only records that it ran, with which version and arguments."""
    program = f'#!/bin/sh\nprintf "{OFFERED} %s\\n" "$*" > "{marker}"\n'.encode()
    plist = f"<plist><dict><key>CFBundleShortVersionString</key><string>{OFFERED}</string></dict></plist>".encode()
    with tarfile.open(path, "w:gz") as tar:
        for name in ("Zavik Deck.app", "Zavik Deck.app/Contents", "Zavik Deck.app/Contents/MacOS"):
            info = tarfile.TarInfo(name)
            info.type, info.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(info)
        for name, data, mode in (("Zavik Deck.app/Contents/Info.plist", plist, 0o644),
                                 ("Zavik Deck.app/Contents/MacOS/zavikterm", program, 0o755)):
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def processes_under(folder):
    """Pids of processes whose program or arguments lie in the folder (the app, the swap step)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if folder.encode() in f.read():
                    out.append(int(entry))
        except OSError:
            continue
    return out


class UpdateFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempdir("zd-update-")
        cls.app = None
        cls.server = None
        try:
            cls._prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _prepare(cls):
        root = cls.root
        cls.bundle = os.path.join(root, "Applications", "Zavik Deck.app")
        macos = os.path.join(cls.bundle, "Contents", "MacOS")
        os.makedirs(macos)
        with open(os.path.join(cls.bundle, "Contents", "Info.plist"), "w") as f:
            f.write(f"<plist><dict><key>CFBundleShortVersionString</key><string>{CURRENT}</string></dict></plist>")
        cls.program = os.path.join(macos, "zavikterm")
        binary = os.environ.get("ZD_APP", DEFAULT_APP)
        try:
            os.link(binary, cls.program)
        except OSError:
            shutil.copy2(binary, cls.program)
        cls.tmp = os.path.join(root, "tmp")
        os.makedirs(cls.tmp)
        cls.marker = os.path.join(root, "relaunched")

        site = os.path.join(root, "site")
        os.makedirs(os.path.join(site, "download"))
        cls.site = site
        cls.archive = os.path.join(site, "download", ARCHIVE)
        new_release_archive(cls.archive, cls.marker)
        keys = os.path.join(root, "keys")
        os.makedirs(keys)
        cls.key = SigningKey(keys, "release")
        cls.stranger = SigningKey(keys, "stranger")
        cls.server = ReleaseServer(site)
        # First the archive is signed by a key the application does not trust.
        cls.publish(cls.stranger.sign(cls.archive, f"version:{OFFERED} file:{ARCHIVE}"))

        env = {
            "ZAVIKTERM_TEST_UPDATE_ENDPOINT": cls.server.base + "latest.json",
            "ZAVIKTERM_TEST_UPDATE_BASE": cls.server.base + "download/",
            "ZAVIKTERM_TEST_UPDATE_PUBKEY": cls.key.config(),
            "TMPDIR": cls.tmp,
            "no_proxy": "127.0.0.1",
            "NO_PROXY": "127.0.0.1",
        }
        cls.app = AppSession(binary=cls.program, env=env)

    @classmethod
    def publish(cls, signature):
        manifest = {
            "version": OFFERED,
            "notes": NOTES,
            "pub_date": "2026-12-01T09:00:00Z",
            "platforms": {"linux-x86_64": {"url": cls.server.base + "download/" + ARCHIVE, "signature": signature}},
        }
        with open(os.path.join(cls.site, "latest.json.new"), "w") as f:
            json.dump(manifest, f)
        os.replace(os.path.join(cls.site, "latest.json.new"), os.path.join(cls.site, "latest.json"))

    @classmethod
    def tearDownClass(cls):
        if cls.app is not None:
            cls.app.close()
        # Whatever still runs from the bundle (a swap step, a relaunched program) ends with the test.
        for pid in processes_under(cls.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if cls.server is not None:
            cls.server.close()
        shutil.rmtree(cls.root, ignore_errors=True)
        check_no_leftovers()

    def app_pid(self):
        found = [pid for pid, comm in children(self.app.driver_proc.pid) if comm == "zavikterm"]
        return found[0] if found else None

    def staging_folders(self):
        return [n for d in (self.tmp, os.path.dirname(self.bundle)) for n in os.listdir(d)
                if n.startswith("zavikterm-update")]

    def screenshot(self, name):
        # WebKit takes a screenshot at its next paint, and an open dialog over a still page gives
        # none: a nearly transparent pixel that keeps changing makes sure one comes.
        d = self.app.driver
        d.execute_script(
            "const p = document.createElement('div'); p.id = 'zd-paint';"
            "p.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;"
            "opacity:0.01;z-index:100000';"
            "document.body.appendChild(p); let n = 0;"
            "window.zdPaint = setInterval(() => { p.style.opacity = n++ % 2 ? '0.01' : '0.02'; }, 100);")
        try:
            return self.app.screenshot(name)
        finally:
            d.execute_script("clearInterval(window.zdPaint); document.getElementById('zd-paint')?.remove();")

    def test_offer_refusal_and_install(self):
        ui = Ui(self.app)
        ui.create_vault()
        program_inode = os.stat(self.program).st_ino

        # The automatic check runs 20 s after start and finds the offer.
        line = ui.one("sidebar-update", 120)
        self.assertEqual(line.text.strip(), f"Update to {OFFERED}")
        self.assertIn("/latest.json", self.server.requests)
        line.click()
        dialog = ui.one("update-dialog")
        self.assertIn(f"Zavik Deck {OFFERED} is available", dialog.text)
        self.assertIn(f"You have version {CURRENT}. Released on 2026-12-01.", dialog.text)
        notes = ui.text("update-notes")
        self.assertIn("Reconnects keep the scrollback", notes)
        self.assertIn("Faster vault unlock", notes)
        self.screenshot("update-dialog")

        # Signed by a stranger: refused after the download, in the dialog, with nothing changed.
        ui.click("update-install")
        self.assertEqual(ui.text("update-error"), SIGNATURE_SENTENCE)
        self.assertIn("/download/" + ARCHIVE, self.server.requests)
        wait_for(lambda: ui.one("update-install").is_enabled(), what="Install to be offered again")
        self.assertEqual(os.stat(self.program).st_ino, program_inode)
        self.assertEqual(self.staging_folders(), [])
        self.assertIsNotNone(self.app_pid())
        self.assertFalse(os.path.exists(self.marker))

        # Signed with the configured key: the application ends, then its contents are swapped and
        # the new program starts from the same bundle.
        self.publish(self.key.sign(self.archive, f"version:{OFFERED} file:{ARCHIVE}"))
        pid = self.app_pid()
        try:
            ui.click("update-install")
        except WebDriverException:
            # The click ends the application, which can happen before the driver answers it; the
            # application's end below is what shows the click took.
            pass
        wait_for(lambda: process_ended(pid), 120, "the application to end")
        self.app.driver = None  # its browser is gone with it
        wait_for(lambda: read(self.marker).endswith("\n"), 60, "the new program to start")
        self.assertEqual(read(self.marker), f"{OFFERED} \n")
        with open(self.program) as f:
            self.assertIn("printf", f.read())
        with open(os.path.join(self.bundle, "Contents", "Info.plist")) as f:
            self.assertIn(OFFERED, f.read())
        wait_for(lambda: self.staging_folders() == [], 30, "the staging folder to go")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.bundle))), ["Zavik Deck.app"])


if __name__ == "__main__":
    unittest.main()
