"""Shared steps of the interface's whole-flow tests: finding elements by their test ids, waiting,
typing into a terminal pane, a throwaway OpenSSH server on loopback, and for remote desktops the
fake meeting point, two applications at once and a painted screen that records its input."""
import hashlib
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from contextlib import suppress

from harness import ROOT, AppSession, AppTestCase, Environment, InvokeError, check_no_leftovers, guard_process, tempdir
from x_pattern import QUARTERS  # noqa: F401 (what the pattern paints, for the tests that look at it)
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.file_detector import UselessFileDetector

PASSPHRASE = "correct horse battery"
WAIT_S = 30


def sel(tid):
    return f'[data-testid="{tid}"]'


def wait_for(fn, timeout=WAIT_S, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            v = fn()
            if v:
                return v
        except (StaleElementReferenceException, WebDriverException) as e:
            last = e
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last})" if last else ""))


def written_line(path, timeout=WAIT_S, what="the line"):
    """What a shell or script wrote to `path`, once its line has ended: the file is created before
    it is written."""
    def line():
        with suppress(FileNotFoundError), open(path) as f:
            text = f.read()
            return text if text.endswith("\n") else None
    return wait_for(line, timeout, what)


def _text(out):
    return out.decode() if isinstance(out, bytes) else out


def dialogs(x, title):
    """Visible windows titled `title`; `x` runs a command on the display and answers its output."""
    return _text(x("xdotool", "search", "--onlyvisible", "--name", "^" + title + "$")).split()


def pick_in_dialog(x, dialog, path, title="Send files"):
    """Types `path` into the location field of the desktop's file dialog and takes it; once more
    when a slow machine lost keys and the dialog is still open."""
    for _ in range(3):
        def focused():
            x("xdotool", "windowfocus", dialog)
            return _text(x("xdotool", "getwindowfocus")).strip() == dialog
        wait_for(focused, 10, "the dialog focused")
        time.sleep(0.5)
        x("xdotool", "key", "ctrl+l")
        time.sleep(0.5)
        x("xdotool", "type", "--delay", "20", path)
        time.sleep(0.5)
        x("xdotool", "key", "Return")
        try:
            return wait_for(lambda: dialog not in dialogs(x, title), 10, "the dialog to close")
        except AssertionError:
            pass
    raise AssertionError(f"the file dialog did not take {path}")


def close_dialogs(x, title="Send files"):
    """A file dialog left open by a failed step would keep the driver from answering anything."""
    for dialog in dialogs(x, title):
        x("xdotool", "windowfocus", dialog)
        x("xdotool", "key", "Escape")


class Ui:
    """Small verbs over one AppSession's driver."""

    def __init__(self, app):
        self.app = app
        self.d = app.driver
        # Key paths typed into fields are text, not uploads.
        self.d.file_detector = UselessFileDetector()

    def all(self, tid, root=None):
        # WebKitWebDriver can trip over a node that a virtual list replaces while it collects them.
        for _ in range(5):
            try:
                return (root or self.d).find_elements(By.CSS_SELECTOR, sel(tid))
            except StaleElementReferenceException:
                time.sleep(0.05)
        return (root or self.d).find_elements(By.CSS_SELECTOR, sel(tid))

    def visible(self, tid):
        return [e for e in self.all(tid) if e.is_displayed()]

    def one(self, tid, timeout=WAIT_S):
        return wait_for(lambda: (self.visible(tid) or [None])[0], timeout, tid)

    def gone(self, tid, timeout=WAIT_S):
        wait_for(lambda: not self.visible(tid), timeout, f"{tid} to go")

    def click(self, tid):
        self.one(tid).click()

    # --- the file panel ---
    def panel_path(self):
        return self.one("sftp-browser").get_attribute("data-path")

    def panel_row(self, name, timeout=WAIT_S):
        return wait_for(lambda: self.d.find_element(By.CSS_SELECTOR, f'{sel("sftp-row")}[data-name="{name}"]'),
                        timeout, f"row {name}")

    def panel_go(self, folder):
        """Lists a folder in the file panel from the root, by breadcrumbs, filter and double-clicks."""
        wait_for(lambda: [c for c in self.visible("sftp-crumb") if c.get_attribute("data-path") == "/"], 30, "the root crumb")[0].click()
        wait_for(lambda: self.panel_path() == "/", 30, "the root listing")
        at = ""
        for seg in [s for s in folder.split("/") if s]:
            self.fill("sftp-filter", seg)
            # Enter on the row: under load two clicks can come too far apart to make a double-click
            self.panel_row(seg).send_keys(Keys.ENTER)
            at += "/" + seg
            wait_for(lambda: self.panel_path() == at, 30, f"the listing of {at}")
        # emptied by keys: clearing the field alone sends the page no input event
        self.one("sftp-filter").send_keys(Keys.CONTROL, "a")
        self.one("sftp-filter").send_keys(Keys.BACKSPACE)

    def detach(self, term):
        """Clicks the detach button of `term`'s pane; returns the main window's handle and the new one's."""
        main = self.d.current_window_handle
        before = set(self.d.window_handles)
        # The pane's tools take the pointer only once the pointer over the pane has shown them.
        button = term.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, sel("pane-detach"))
        tools_shown = "return getComputedStyle(arguments[0].parentElement).pointerEvents !== 'none'"
        wait_for(lambda: ActionChains(self.d).move_to_element(term).move_by_offset(1, 1).perform()
                 or self.d.execute_script(tools_shown, button), 10, "the pane's tools")
        button.click()
        [handle] = wait_for(lambda: list(set(self.d.window_handles) - before) or None, 30, "the detached window")
        return main, handle

    def menu_pick(self, text):
        """Chooses an item of the native popup menu the page opens, once it is open."""
        def picked():
            try:
                return self.app.invoke("automation_menu_pick", {"text": text}) is not None
            except InvokeError as e:
                if str(e) != "no menu is open":
                    raise
                return False
        wait_for(picked, what=f"a menu with {text!r}")

    def fill(self, tid, text):
        # A field can be replaced while the view settles: type until it holds the text.
        def typed():
            e = self.one(tid)
            e.clear()
            if text:
                e.send_keys(text)
            return e.get_attribute("value") == text
        wait_for(typed, WAIT_S, f"{tid} to hold the text")

    def text(self, tid):
        return self.one(tid).text

    def toast_text(self):
        return " ".join(e.text for e in self.visible("toast"))

    def read_toast(self, text, timeout=WAIT_S):
        """Waits for the toast that says `text`, then closes it as the person does."""
        wait_for(lambda: text in self.toast_text(), timeout, f"the toast {text!r}")
        self.click("toast-close")
        self.gone("toast")

    def toast_after(self, act, timeout=10):
        """What the toast that `act` raises says. The page notes each toast as it shows: a loaded
        window can show one for less time than a few polls take. One still showing is closed
        first, so that the new one is a new toast even when it says the same."""
        self.d.execute_script("""
            document.querySelector('[data-testid="toast-close"]')?.click();
            window.__zdToastWatch?.disconnect();
            const said = window.__zdToasts = [];
            window.__zdToastWatch = new MutationObserver(() => {
              const text = document.querySelector('[data-testid="toast"]')?.innerText.trim();
              if (text && text !== said[said.length - 1]) said.push(text);
            });
            window.__zdToastWatch.observe(document.body, {subtree: true, childList: true, characterData: true});""")
        act()
        return wait_for(lambda: self.d.execute_script("return window.__zdToasts[0]"), timeout, "the toast")

    # --- vault ---
    def create_vault(self):
        self.fill("vault-passphrase", PASSPHRASE)
        self.fill("vault-repeat", PASSPHRASE)
        self.click("vault-submit")
        key = self.one("recovery-key", 90).text
        self.click("recovery-key-saved")
        self.click("recovery-key-continue")
        self.gone("vault-gate")
        return key

    def unlock(self, passphrase=PASSPHRASE):
        self.fill("vault-passphrase", passphrase)
        self.click("vault-submit")

    # --- terminals ---
    def terminals(self):
        return [t for t in self.all("terminal") if t.is_displayed()]

    def term_text(self, term):
        return self.d.execute_script("return arguments[0].querySelector('.xterm-rows').innerText", term)

    def type_in(self, term, text):
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").send_keys(text)

    def wait_term(self, term, needle, timeout=WAIT_S):
        try:
            return wait_for(lambda: needle in self.term_text(term), timeout, f"terminal to show {needle!r}")
        except AssertionError as e:
            try:
                shown = self.term_text(term)
            except WebDriverException as gone:
                shown = f"<unreadable: {gone}>"
            raise AssertionError(f"{e}; it shows:\n{shown}") from None

    def wait_connected(self, count=1, timeout=WAIT_S):
        return wait_for(
            lambda: [t for t in self.terminals() if t.get_attribute("data-state") == "connected"][:count]
            if len([t for t in self.terminals() if t.get_attribute("data-state") == "connected"]) >= count else None,
            timeout, f"{count} connected terminal(s)")


class RealInput:
    """The person at the keyboard and the pointer, through the X server (xdotool), for a test case
    whose `app` is an AppSession."""

    def x(self, *cmd, stdin=None):
        return subprocess.run(cmd, env=self.app.env, input=stdin, capture_output=True, text=True, timeout=30).stdout

    def window(self):
        ids = wait_for(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Zavik Deck$").split(), 20, "the main window")
        return ids[0]

    def keys(self, *chords):
        w = self.window()
        self.x("xdotool", "windowfocus", "--sync", w)
        self.x("xdotool", "key", "--clearmodifiers", "--delay", "40", *chords)

    def type(self, text):
        w = self.window()
        self.x("xdotool", "windowfocus", "--sync", w)
        self.x("xdotool", "type", "--delay", "30", text)

    def screen_point(self, el, from_left=None):
        """Where `el`'s centre (or a point `from_left` pixels into it) is on the X screen: the web view
        sits at the window's foot, below its menu bar."""
        geo = dict(l.split("=") for l in self.x("xdotool", "getwindowgeometry", "--shell", self.window()).split())
        x, y, inner = self.app.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(), d = arguments[1];"
            "return [d === null ? r.left + r.width / 2 : r.left + d, r.top + r.height / 2, window.innerHeight];", el, from_left)
        top = int(geo["Y"]) + int(geo["HEIGHT"]) - inner
        return int(geo["X"]) + int(x), top + int(y)

    def point_at(self, el, from_left=None):
        x, y = self.screen_point(el, from_left)
        self.x("xdotool", "mousemove", "--sync", str(x), str(y))

    def click_at(self, el, from_left=None):
        self.point_at(el, from_left)
        self.x("xdotool", "click", "1")

    def active(self):
        return self.app.driver.execute_script(
            "const a = document.activeElement;"
            "return a ? [a.tagName, a.getAttribute('type') || '', a.className || '', a.value || ''] : null;")

    def in_terminal(self):
        return self.app.driver.execute_script("return !!document.activeElement?.closest('.xterm')")


class SavedShells:
    """Saved SSH connections to a loopback `Sshd`, opened in the window like a person does, for a
    test case whose `app` is an AppSession and that has `ui()`."""

    def save(self, name, sshd, **fields):
        return self.app.invoke("session_save", {"session": {
            "id": "", "name": name, "kind": "ssh", "host": "127.0.0.1", "port": sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": sshd.client_key, "passphrase": None}, **fields}})

    def open(self, name):
        """Opens a saved connection in a new tab; its terminal, connected."""
        ui = self.ui()
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if name in (r.get_attribute("textContent") or "")), None), 20, name)
        # Enter on the row: under load the driver's two clicks can come further apart than the
        # double-click time, and the page then sees two single clicks, which open nothing
        row.send_keys(Keys.ENTER)

        def connected():
            for button in ui.visible("hostkey-accept"):
                button.click()
            return next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                         and t.get_attribute("data-term-id") not in before), None)
        return wait_for(connected, 60, f"{name} connected")

    def focus_terminal(self, term):
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        wait_for(lambda: self.app.driver.execute_script("return !!document.activeElement?.closest('.xterm')"), 10, "the terminal's focus")

    def hooked(self, term, folder):
        """Waits for the folder hook to be in: the panel follows a `cd` the person types (the test
        case types through RealInput)."""
        ui = self.ui()
        wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go in")
        ui.wait_term(term, "# ")
        self.focus_terminal(term)
        self.type(f"cd {folder}\n")
        wait_for(lambda: ui.panel_path() == folder, 30, "the panel to follow the shell")
        ui.wait_term(term, f"{folder}# ")

    def back_to(self, term_id, title):
        """Goes back to the tab titled `title` that holds terminal `term_id`; its terminal."""
        ui = self.ui()
        tab = next(t for t in ui.visible("title-tab") if title in (t.get_attribute("textContent") or "") and t.get_attribute("aria-selected") != "true")
        self.app.driver.execute_script("arguments[0].click()", tab)  # the tab, not its close button
        return wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") == term_id), None), 10, "the first tab")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """OpenSSH's server on a free loopback port, accepting one generated client key for root.
    With `sftp_as_nobody`, SFTP sessions run as the unprivileged user nobody in a home folder of
    their own (`remote_home`), so nothing a test writes over SFTP lands in root's real home."""

    def __init__(self, sftp_as_nobody=False, login=None, accounts=False, extra=""):
        """`login`: shell lines a login runs before the interactive shell starts (a slow login script).
        `accounts`: other local accounts log in with the same key, each in its own home with its own
        login shell; `extra`: sshd_config lines appended (Match blocks)."""
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # privilege separation folder sshd insists on
        self.remote_base = self.remote_home = None
        subsystem = "Subsystem sftp internal-sftp\n"
        if sftp_as_nobody:
            self.remote_base = tempdir("zd-remote-")
            os.chmod(self.remote_base, 0o755)
            self.remote_home = os.path.join(self.remote_base, "home")
            os.mkdir(self.remote_home)
            os.chown(self.remote_home, 65534, 65534)
            subsystem = ("Subsystem sftp /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                         f"/usr/lib/openssh/sftp-server -d {self.remote_home}\n")
        self.dir = tempdir("zd-sshd-")
        os.chmod(self.dir, 0o700)
        self.port = free_port()
        self.host_key = os.path.join(self.dir, "host_ed25519")
        self.client_key = os.path.join(self.dir, "client_ed25519")
        for k in (self.host_key, self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
        shutil.copy(self.client_key + ".pub", os.path.join(self.dir, "authorized_keys"))
        if accounts:
            # sshd reads the key list with the account's own rights
            os.chmod(self.dir, 0o711)
            os.chmod(os.path.join(self.dir, "authorized_keys"), 0o644)
        # Sessions start in root's home folder but read their start-up files from an empty one: the
        # account's own (a version manager's lock shared by every login, say) can hold a prompt back
        # for longer than any test waits while other tests log in at the same time.
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        if login:
            # Commands (the file panel's SFTP, statistics) run as asked; a shell runs `login` first.
            wrapper = os.path.join(self.dir, "login")
            with open(wrapper, "w") as f:
                f.write('#!/bin/bash\nif [ -n "$SSH_ORIGINAL_COMMAND" ]; then exec /bin/bash -c "$SSH_ORIGINAL_COMMAND"; fi\n'
                        + login + "\nexec /bin/bash -il\n")
            os.chmod(wrapper, 0o700)
            subsystem = f"Subsystem sftp /usr/lib/openssh/sftp-server\nForceCommand {wrapper}\n"
        cfg = os.path.join(self.dir, "sshd_config")
        with open(cfg, "w") as f:
            f.write(f"""ListenAddress 127.0.0.1
Port {self.port}
HostKey {self.host_key}
PidFile {self.dir}/sshd.pid
AuthorizedKeysFile {self.dir}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
""" + ("" if accounts else f"SetEnv HOME={self.home}\n") + subsystem + extra)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", cfg], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        guard_process(self.proc.pid)
        wait_for(lambda: self._listening(), 20, "sshd to listen")
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", self.host_key + ".pub"],
                             capture_output=True, text=True, check=True).stdout
        self.fingerprint = out.split()[1]

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.remote_base:
            shutil.rmtree(self.remote_base, ignore_errors=True)


def account(name, shell):
    """A local account whose login shell is `shell` (made once, kept), unlocked and without a
    password, so that sshd lets a key in; its home folder."""
    import fcntl
    import pwd
    with open("/tmp/zd-accounts.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            pwd.getpwnam(name)
        except KeyError:
            subprocess.run(["useradd", "-m", "-U", "-s", shell, name], check=True)
        subprocess.run(["usermod", "-s", shell, "-p", "*", name], check=True)
    return pwd.getpwnam(name).pw_dir


def sha(path):
    """The file's SHA-256, in hex."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _children_by_parent():
    """{parent pid: [(pid, command name)]} of every process readable now."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        kids.setdefault(int(fields[1]), []).append((int(entry), comm))
    return kids


def process_tree(root):
    """The process's descendants at any depth: {pid: command name}."""
    kids = _children_by_parent()
    out, todo = {}, [root]
    while todo:
        for c, comm in kids.get(todo.pop(), []):
            out[c] = comm
            todo.append(c)
    return out


def children(pid):
    """The (pid, command name) of each direct child of the process."""
    return _children_by_parent().get(pid, [])


def process_ended(pid):
    """True when the process is gone, or ended and only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class SshdAppTestCase(AppTestCase):
    """One application and one loopback OpenSSH server for the class, with the vault created;
    `prepare` adds what a class needs in the window before its tests run."""

    sshd_options = {}

    @classmethod
    def prepare(cls, ui):
        pass

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.sshd = Sshd(**cls.sshd_options)
            try:
                ui = Ui(cls.app)
                ui.create_vault()
                cls.prepare(ui)
            except BaseException:
                cls.sshd.close()
                raise
        except BaseException:
            # tearDownClass does not run when setUpClass fails
            cls.app.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sshd.close()
        super().tearDownClass()

    def ui(self):
        return Ui(self.app)


class StepsAppTestCase(AppTestCase):
    """One application for the class, a temporary folder, and a loopback OpenSSH server in `sshd`,
    started with the class when `with_sshd` is set or by a test; tests run in name order and build on
    each other."""

    tmp_prefix = "zd-"
    with_sshd = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempdir(cls.tmp_prefix)
        cls.sshd = None
        if cls.with_sshd:
            try:
                cls.sshd = Sshd()
            except BaseException:
                cls.tearDownClass()  # not run by unittest when setUpClass fails
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.sshd:
            cls.sshd.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        super().tearDownClass()

    def ui(self):
        return Ui(self.app)


# --- remote desktops ---

MEETING_POINT = os.path.join(ROOT, "libs", "remote", "tests", "fixtures", "meeting_point.py")
SYNC_SERVER = os.path.join(ROOT, "libs", "sync-client", "tests", "fake_server.py")
SYNC_SETUP_TOKEN = "test-setup-token"
X_PATTERN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "x_pattern.py")
# The ICE settings of a viewer on loopback: no servers, host candidates on 127.0.0.1 only. A host
# under --automation keeps to loopback by itself.
LOOPBACK_VIEWER = {"ZAVIKTERM_ICE_SERVERS": "[]", "ZAVIKTERM_ICE_BIND": "127.0.0.1"}


def start_server(script, first_line, log_dir=None, name="server"):
    """A fixture server on loopback that prints `first_line` and its port when it listens, its errors
    logged into `log_dir`/`name`.log (else to this process's); answers (process, URL)."""
    log = open(os.path.join(log_dir, name + ".log"), "wb") if log_dir else None
    try:
        proc = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE, stderr=log,
                                stdin=subprocess.DEVNULL)
    finally:
        if log:
            log.close()
    guard_process(proc.pid)
    line = proc.stdout.readline().decode()
    if not line.startswith(first_line):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{name} did not start")
    return proc, f"http://127.0.0.1:{int(line.split()[1])}"


def start_meeting_point(log_dir=None):
    """The fake meeting point; answers (process, URL)."""
    return start_server(MEETING_POINT, "port ", log_dir, "meeting-point")


def meeting_world(world):
    """The fake meeting point of `world` (logging into its folder); answers (process, URL, and the
    world's environment with the applications' server pointed at it)."""
    mp, url = start_meeting_point(world.root)
    return mp, url, dict(world.env, ZAVIKTERM_SYNC_SERVER=url)


def start_wm(env):
    """openbox on the display of `env` (so windows can be minimised and listed), once it manages the
    display; stop it with stop_process."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def managing():
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True, text=True,
                             timeout=30).stdout
        return "_NET_SUPPORTING_WM_CHECK(WINDOW)" in out
    wait_for(managing, 30, "openbox")
    return wm


class DesktopTestCase(unittest.TestCase):
    """One application on a private display with openbox and a private bus, for the whole class;
    `x` runs an X client there and answers its output."""

    @classmethod
    def start_desktop(cls):
        cls.world = Environment()
        cls.env = cls.world.env
        cls.wm = start_wm(cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        stop_process(cls.wm)
        check_no_leftovers()

    @classmethod
    def x(cls, *cmd):
        return subprocess.run(cmd, env=cls.env, capture_output=True, text=True, timeout=30).stdout


def start_sync_server(log_dir=None):
    """The fake sync server, which takes SYNC_SETUP_TOKEN; answers (process, URL)."""
    return start_server(SYNC_SERVER, "PORT ", log_dir, "sync-server")


def start_keyring(env):
    """An unlocked login keyring on the session bus of `env`; the daemon ends with the bus."""
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"test", env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    for f in (proc.stdin, proc.stdout):
        if f:
            f.close()


def start_apps(*kwargs):
    """Several AppSessions started at once (each with its own keyword arguments); all or none."""
    with ThreadPoolExecutor(len(kwargs)) as pool:
        futures = [pool.submit(AppSession, **k) for k in kwargs]
    apps = [f.result() if not f.exception() else None for f in futures]
    if None in apps:
        for a in apps:
            if a:
                a.close()
        raise next(f.exception() for f in futures if f.exception())
    return apps


class XPattern:
    """x_pattern.py on a display: the four quarters over the whole screen and the key and button
    events that reach them, gathered by a thread."""

    def __init__(self, env):
        self.proc = subprocess.Popen([sys.executable, X_PATTERN], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.window = self.wait(lambda j: "window" in j, 20, "the pattern window")["window"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.q.put(json.loads(line))
            except ValueError:
                pass

    def drain(self):
        """Gathers what arrived; answers the count, a mark for `since`."""
        while True:
            try:
                self.seen.append(self.q.get_nowait())
            except queue.Empty:
                return len(self.seen)

    def wait(self, pred, timeout=WAIT_S, what="an event"):
        return wait_for(lambda: self.drain() and next((j for j in self.seen if pred(j)), None), timeout, what)

    def since(self, mark, kind):
        self.drain()
        return [j for j in self.seen[mark:] if j.get("t") == kind]

    def focus(self):
        mark = self.drain()
        self.proc.stdin.write("focus\n")
        self.proc.stdin.flush()
        wait_for(lambda: self.drain() and any(j.get("focused") for j in self.seen[mark:]), 10, "the pattern focused")

    def close(self):
        stop_process(self.proc)
