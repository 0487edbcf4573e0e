"""Runs the real Zavik Deck under a private Xvfb display and session bus, driven through
WebKitWebDriver and Selenium, with a temporary data folder and home.

Whole-flow tests import this module:

    from harness import AppSession, AppTestCase

    class MyFlow(AppTestCase):
        def test_something(self):
            info = self.app.invoke("app_info")          # the page's own bridge, raises InvokeError
            self.app.screenshot("my-flow")              # into build/<preset>/artifacts/my-flow.png
            self.app.driver.find_element(...)           # plain Selenium

The application binary comes from ZD_APP (set by ctest), else build/dev/app/zavikterm.
Screenshots go to ZD_ARTIFACTS, else build/artifacts. Runs as root need no sandbox for WebKit's
web processes (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS), which this module sets.

Importing this module marks the test process's environment, so every process the test starts
(display, bus, driver, application, fixtures) carries the mark, and starts a guard outside the
test's process tree: once the test process is gone, also when it was killed, the guard ends every
marked process, and each process handed to `guard_process`, and removes the folders made with
`tempdir`. `check_no_leftovers` asserts that an orderly close left nothing running.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

import urllib3
from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options as WebKitGTKOptions

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_APP = os.path.join(ROOT, "build", "dev", "app", "zavikterm")
DEFAULT_ARTIFACTS = os.path.join(ROOT, "build", "artifacts")
PRODUCT_NAME = "Zavik Deck"
SCREEN = "1400x900x24"
START_TIMEOUT_S = 60
SCRIPT_TIMEOUT_S = 120
# The driver bounds a command by the page's load and then the script; past both, it is not coming.
DRIVER_ANSWER_S = 2 * SCRIPT_TIMEOUT_S + 30


RUN_MARK = "ZD_UI_RUN"

# Runs detached from the test's process tree (so a kill of the tree spares it): gathers what the test
# names on the pipe ("dir PATH", "pid PID STARTTIME") until the pipe closes with the test process;
# then ends every process whose environment carries the mark or that was named (the start time
# guards against a reused pid), and removes the folders.
GUARD = r"""
import os, shutil, signal, sys, time
mark, fd = sys.argv[1].encode(), int(sys.argv[2])
if os.fork():
    os._exit(0)
os.setsid()
data = b""
while True:
    chunk = os.read(fd, 4096)
    if not chunk:
        break
    data += chunk
lines = [l.split(" ", 1) for l in data.decode(errors="replace").splitlines() if " " in l]
named = {int(v.split()[0]): v.split()[1] for k, v in lines if k == "pid"}
def started(p):
    with open(f"/proc/{p}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[19]
def marked():
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                if named.get(int(p)) == started(p):
                    out.append(int(p))
                    continue
                with open(f"/proc/{p}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        out.append(int(p))
            except OSError:
                pass
    return out
for sig in (signal.SIGTERM, signal.SIGKILL, signal.SIGKILL):
    left = marked()
    if not left:
        break
    for p in left:
        try:
            os.kill(p, sig)
        except OSError:
            pass
    deadline = time.monotonic() + 3
    while marked() and time.monotonic() < deadline:
        time.sleep(0.1)
for k, v in lines:
    if k == "dir":
        shutil.rmtree(v, ignore_errors=True)
"""


class _RunGuard:
    def __init__(self):
        self.mark = f"{RUN_MARK}={uuid.uuid4().hex}"
        self.lock = threading.Lock()
        r, self.pipe = os.pipe()
        # The guard itself must not carry the mark, or its sweep would end it.
        env = {k: v for k, v in os.environ.items() if k != RUN_MARK}
        subprocess.run([sys.executable, "-c", GUARD, self.mark, str(r)], pass_fds=(r,), env=env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(r)
        name, value = self.mark.split("=", 1)
        os.environ[name] = value

    def tell(self, line):
        with self.lock:
            os.write(self.pipe, (line + "\n").encode())


_guard = _RunGuard()


def tempdir(prefix, dir=None):
    """A new temporary folder that the guard removes if the test cannot."""
    path = tempfile.mkdtemp(prefix=prefix, dir=dir)
    _guard.tell("dir " + os.path.abspath(path))
    return path


_named = {}


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, from the state on."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def _start_time(pid):
    return _stat_fields(pid)[19]


def guard_process(pid):
    """Has the guard end this process too: for programs (sshd) that overwrite the environment
    area with their process title, where the mark cannot be read."""
    try:
        _named[pid] = _start_time(pid)
    except OSError:
        return
    _guard.tell(f"pid {pid} {_named[pid]}")


def marked_processes():
    """(pid, command name) of each live process of this run other than the test process itself."""
    mark = _guard.mark.encode()
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) == os.getpid():
            continue
        try:
            fields = _stat_fields(p)
            if fields[0] == "Z":
                continue
            if _named.get(int(p)) != fields[19]:
                with open(f"/proc/{p}/environ", "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        out.append((int(p), comm))
    return out


def _parent(pid):
    try:
        return int(_stat_fields(pid)[1])
    except OSError:
        return None


def check_no_leftovers(timeout=15):
    """Fails when processes of this run are still alive `timeout` seconds after an orderly close."""
    deadline = time.monotonic() + timeout
    while True:
        left = marked_processes()
        if not left:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"processes of the run still alive after closing: {left}")
        time.sleep(0.2)


class InvokeError(Exception):
    """A command that the back end failed; the message is its sentence."""

    def __init__(self, command, message):
        super().__init__(message)
        self.command = command
        self.message = message


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb(env=None, screen=SCREEN):
    """A private X display (started with `env`, else this process's environment) of `screen`
    (WIDTHxHEIGHTxDEPTH); returns (process, display string)."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    os.close(w)
    number = b""
    deadline = time.monotonic() + START_TIMEOUT_S
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        if not select.select([r], [], [], max(0, deadline - time.monotonic()))[0]:
            break
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        proc.kill()
        raise RuntimeError(f"Xvfb gave no display number within {START_TIMEOUT_S} s")
    return proc, ":" + number.decode().strip()


def start_bus(env):
    """A private session bus; returns (pid, address)."""
    out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         env=env, capture_output=True, text=True, check=True, timeout=20).stdout.split("\n")
    return int(out[1]), out[0].strip()


def app_env(base, home, runtime, data, display):
    """What one application run sees: `base` without the caller's session bus and desktop session,
    its own display, home, XDG and data folders, and the settings every whole-flow run uses."""
    env = {k: v for k, v in base.items() if not k.startswith(("DBUS_", "XDG_", "WAYLAND"))}
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "XDG_RUNTIME_DIR": runtime,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "ZAVIKTERM_DATA_DIR": data,
        # A local tab runs $SHELL, and without it the first of zsh and bash found: the lines the
        # tests type are bash's, whatever the machine running them has set.
        "SHELL": "/bin/bash",
        "NO_AT_BRIDGE": "1",
        "GDK_BACKEND": "x11",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        # Xvfb has no GPU: WebKit's GL compositing would run on llvmpipe, which spends most of a
        # core on every caret blink and slows everything the tests time. Painting without it is
        # what the page looks like anyway.
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        # The sanitizer build reports the toolkit's own leaks at exit; they are not ours to judge here.
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    return env


def process_states(pids):
    """One line per process: pid, name, state and the kernel call it waits in."""
    lines = []
    for pid, comm in pids:
        try:
            state = _stat_fields(pid)[0]
            with open(f"/proc/{pid}/wchan") as f:
                wchan = f.read().strip()
        except OSError:
            continue
        lines.append(f"  {pid} {comm} {state} {wchan}")
    return "\n".join(lines)


class DriverTimeout(RuntimeError):
    """WebKitWebDriver gave no answer to a command within DRIVER_ANSWER_S."""


class _BoundedConnection(RemoteConnection):
    """The driver's connection, where every command ends: one the driver never answers raises with
    its name and what the run's processes were doing, instead of waiting for ever."""

    def __init__(self, url, session):
        self.session = session
        super().__init__(url, keep_alive=True)

    def _get_connection_manager(self):
        # Never sent twice: a click or a script repeated is another command, not the same one.
        return urllib3.PoolManager(timeout=urllib3.Timeout(connect=10, read=DRIVER_ANSWER_S), retries=False)

    def execute(self, command, params):
        try:
            return super().execute(command, params)
        except urllib3.exceptions.TimeoutError:
            self.session.stuck = True
            raise DriverTimeout(f"WebKitWebDriver did not answer {command} within {DRIVER_ANSWER_S} s; the run's "
                                f"processes:\n{process_states(marked_processes())}\n"
                                f"driver log (end):\n{self.session.log()[-3000:]}") from None


class Environment:
    """The display, bus and folders one application run lives in."""

    def __init__(self, screen=SCREEN):
        self.root = tempdir("zd-ui-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "data")
        runtime = os.path.join(self.root, "runtime")
        for d in (self.home, runtime):
            os.makedirs(d, mode=0o700)
        self.xvfb, self.display = start_xvfb(screen=screen)
        self.env = app_env(os.environ, self.home, runtime, self.data, self.display)
        self.bus_pid, bus = start_bus(self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus

    def close(self):
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.xvfb.terminate()
        try:
            self.xvfb.wait(10)
        except subprocess.TimeoutExpired:
            self.xvfb.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class AppSession:
    """One run of the application in window mode, with a WebDriver session on its main window."""

    def __init__(self, binary=None, args=(), env=None, world=None):
        """`world` (an Environment or anything with its root, env, data and close) is the display,
        bus and folders to run in; by default one of its own. Either way close() closes it."""
        self.binary = binary or os.environ.get("ZD_APP", DEFAULT_APP)
        self.artifacts = os.environ.get("ZD_ARTIFACTS", DEFAULT_ARTIFACTS)
        self.world = world or Environment()
        # A value of None removes that variable from the application's environment.
        self.env = {k: v for k, v in dict(self.world.env, **(env or {})).items() if v is not None}
        self.data_dir = self.world.data
        self.driver = None
        self.driver_proc = None
        self.stuck = False
        try:
            self._start(list(args))
        except BaseException:
            self.close()
            raise

    def _start(self, args):
        port = free_port()
        self.log_path = os.path.join(self.world.root, "driver.log")
        with open(self.log_path, "wb") as log:
            self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=local"],
                                                env=self.env, stdout=log, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            try:
                urllib.request.urlopen(url + "/status", timeout=2).read()
                break
            except OSError:
                if time.monotonic() > deadline or self.driver_proc.poll() is not None:
                    raise RuntimeError("WebKitWebDriver did not start:\n" + self.log())
                time.sleep(0.1)
        opts = WebKitGTKOptions()
        opts.set_capability("browserName", PRODUCT_NAME)  # what the application reports to the driver
        opts.binary_location = self.binary
        opts.add_argument("--automation")
        for a in args:
            opts.add_argument(a)
        self.driver = webdriver.Remote(command_executor=_BoundedConnection(url, self), options=opts)
        self.driver.set_script_timeout(SCRIPT_TIMEOUT_S)
        self.driver.set_page_load_timeout(SCRIPT_TIMEOUT_S)
        deadline = time.monotonic() + START_TIMEOUT_S
        try:
            while self.driver.execute_script("return document.readyState") != "complete":
                if time.monotonic() > deadline:
                    raise RuntimeError("the main window's page did not load")
                time.sleep(0.1)
        except TimeoutException:
            raise RuntimeError(f"the main window's page did not load within {SCRIPT_TIMEOUT_S} s") from None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def call(self, command, args=None):
        """The raw answer of one command through the page's bridge: {"ok": ...} or {"err": "..."}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.zd.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => done(typeof r === 'string' ? JSON.parse(r) : r), e => done({thrown: String(e)}));",
            command, args or {})

    def invoke(self, command, args=None):
        reply = self.call(command, args)
        if "err" in reply:
            raise InvokeError(command, reply["err"])
        if "ok" not in reply:
            raise RuntimeError(f"{command}: unexpected reply {reply!r}")
        return reply["ok"]

    def invoke_ordered(self, command, args=None):
        """The answer with its object keys in the order the page received them."""
        text = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.zd.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then(r => done(typeof r === 'string' ? r : JSON.stringify(r)),"
            "      e => done(JSON.stringify({thrown: String(e)})));",
            command, args or {})
        return json.loads(text, object_pairs_hook=lambda pairs: pairs)

    def screenshot(self, name):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, name + ".png")
        # The snapshot waits for the page's next paint, and a page where nothing moves (no caret, no
        # animation) may not paint for a minute: a pixel that all but vanishes changes for a few
        # frames so that one comes at once.
        self.driver.execute_script(
            "const d = document.createElement('div');"
            "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';"
            "document.body.appendChild(d);"
            "const end = performance.now() + 2000; let n = 0;"
            "(function tick() { d.style.background = n++ % 2 ? '#000' : '#fff';"
            "  if (performance.now() < end) requestAnimationFrame(tick); else d.remove(); })();")
        self.driver.get_screenshot_as_file(path)
        return path

    def close(self):
        if self.driver is not None:
            try:
                if not self.stuck:  # a driver that stopped answering would keep its quit waiting too
                    self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self.driver_proc is not None:
            # Without a quit the driver leaves the application running.
            left = [p for p, _ in marked_processes() if _parent(p) == self.driver_proc.pid] if self.stuck else []
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
            for p in left:
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.driver_proc = None
        self.world.close()


class AppTestCase(unittest.TestCase):
    """One application for the whole class; `self.app` is its AppSession."""

    app_args = ()

    @classmethod
    def setUpClass(cls):
        cls.app = AppSession(args=cls.app_args)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        check_no_leftovers()
