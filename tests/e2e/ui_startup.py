"""Start-up of the real program: window mode and its pid file, the background host that a
termination signal ends, and the one-time rename of a former bundle."""
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
from ui_helpers import process_ended

APP = os.environ.get("ZD_APP", harness.DEFAULT_APP)
STARTED_TIMEOUT_S = 60


def catches(pid, sig):
    """Whether the process has a handler for the signal (the caught mask in /proc)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (int(sig) - 1) & 1)
    except OSError:
        pass
    return False


def wait_for(predicate, timeout=STARTED_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def read(path):
    with open(path) as f:
        return f.read()


def app_bus_names(env):
    """The program's names on the session bus: a start while one is owned hands itself to its owner."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                         env=env, capture_output=True, text=True).stdout
    return [n for n in out.split('"')[1::2] if n.startswith("io.zavikworks.zavikterm")]


def top_level_titles(env):
    """Names of the windows on the display (no window manager: every top level is a root child)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], env=env, capture_output=True, text=True).stdout
    return [line.split('"')[1] for line in out.splitlines() if line.count('"') >= 2]


class StartUp(unittest.TestCase):
    def setUp(self):
        self.world = harness.Environment()
        self.env = self.world.env
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.world.close()
        harness.check_no_leftovers()

    def start(self, program, *args, env=None):
        p = subprocess.Popen([program, *args], env=env or self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def test_window_mode_writes_its_pid_file_and_removes_it_on_quit(self):
        p = self.start(APP)
        pid_file = os.path.join(self.world.data, "window-app.pid")
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file)), p.stderr.read1().decode() if p.poll() else "")
        with open(pid_file) as f:
            self.assertEqual(f.read(), str(p.pid))  # decimal, no newline
        self.assertTrue(wait_for(lambda: "Zavik Deck" in top_level_titles(self.env)))
        p.send_signal(signal.SIGTERM)  # a termination signal: the window app ends in order
        self.assertEqual(p.wait(30), 0)
        self.assertFalse(os.path.exists(pid_file))

    def test_background_host_has_no_window_and_ends_on_a_termination_signal(self):
        # Only a quit request without a code is refused; kill, a logout or a service stop end it.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                p = self.start(APP, "--background-host")
                self.assertTrue(wait_for(lambda: os.path.isdir(self.world.data)))
                # Its signal handlers are in place (a signal before that ends any program), and
                # long enough has passed for a window to have shown.
                self.assertTrue(wait_for(lambda: catches(p.pid, sig)))
                time.sleep(3)
                self.assertIsNone(p.poll())
                self.assertNotIn("Zavik Deck", top_level_titles(self.env))
                self.assertFalse(os.path.exists(os.path.join(self.world.data, "window-app.pid")))
                p.send_signal(sig)
                self.assertEqual(p.wait(30), 0, f"the background host on {sig.name}")

    def bundle(self, name):
        """A copy of the program inside a bundle of the given name, in a folder of its own."""
        folder = os.path.join(self.world.root, "Applications")
        macos = os.path.join(folder, name, "Contents", "MacOS")
        os.makedirs(macos, exist_ok=True)
        program = os.path.join(macos, "zavikterm")
        shutil.copy2(APP, program)
        return folder, program

    def test_a_former_bundle_is_renamed_once_and_relaunched(self):
        env = {k: v for k, v in self.env.items() if k != "ZAVIKTERM_DATA_DIR"}
        folder, program = self.bundle("ZavikTerm.app")
        p = self.start(program, env=env)
        self.assertEqual(p.wait(30), 0)
        self.assertFalse(os.path.exists(os.path.join(folder, "ZavikTerm.app")))
        self.assertTrue(os.path.exists(os.path.join(folder, "Zavik Deck.app", "Contents", "MacOS", "zavikterm")))
        # The relaunched program runs from the new name with "--renamed" and writes its pid file.
        data = os.path.join(env["XDG_DATA_HOME"], "io.zavikworks.zavikterm")
        pid_file = os.path.join(data, "window-app.pid")
        self.assertTrue(wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read()))
        pid = int(open(pid_file).read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
        self.assertTrue(argv[0].endswith(b"Zavik Deck.app/Contents/MacOS/zavikterm"), argv)
        self.assertIn(b"--renamed", argv)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not os.path.exists(pid_file), 30))
        # Unattended access was never turned on: the relaunch starts no background host.
        autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart")
        self.assertEqual(os.listdir(autostart) if os.path.isdir(autostart) else [], [])

    def test_an_installed_copy_is_in_the_desktops_menu_and_the_entry_follows_it(self):
        env = {k: v for k, v in self.env.items() if k != "ZAVIKTERM_DATA_DIR"}
        data = os.path.join(env["XDG_DATA_HOME"], "io.zavikworks.zavikterm")
        pid_file = os.path.join(data, "window-app.pid")
        entry = os.path.join(env["XDG_DATA_HOME"], "applications", "io.zavikworks.zavikterm.desktop")
        folder, program = self.bundle("Zavik Deck.app")
        moved = folder + " moved"
        # First run from the tree, then the tree moved and started from its new place, then the
        # desktop starting it from the menu by the entry's id.
        for how, start in (("installed", lambda: self.start(program, env=env)),
                           ("moved", lambda: self.start(os.path.join(moved, "Zavik Deck.app", "Contents", "MacOS",
                                                                     "zavikterm"), env=env)),
                           ("from the menu", lambda: self.start("gtk-launch", "io.zavikworks.zavikterm", env=env))):
            with self.subTest(how):
                if how == "moved":
                    os.rename(folder, moved)
                want = os.path.join(moved if how != "installed" else folder, "Zavik Deck.app", "Contents", "MacOS",
                                    "zavikterm")
                p = start()
                if not wait_for(lambda: os.path.exists(pid_file) and read(pid_file)):
                    self.fail(f"no pid file; the start's exit: {p.poll()}; the bus: {app_bus_names(env)}")
                pid = int(read(pid_file))
                self.assertEqual(os.readlink(f"/proc/{pid}/exe"), want)
                # The start writes the entry just after its pid file.
                wait_for(lambda: os.path.exists(entry) and f'\nExec="{want}"\n' in read(entry))
                self.assertIn(f'\nExec="{want}"\n', read(entry))
                check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
                for size in (32, 128, 256):
                    icon = os.path.join(env["XDG_DATA_HOME"], "icons", "hicolor", f"{size}x{size}", "apps",
                                        "io.zavikworks.zavikterm.png")
                    with open(icon, "rb") as f:
                        head = f.read(24)
                    self.assertEqual((head[:8], int.from_bytes(head[16:20], "big")), (b"\x89PNG\r\n\x1a\n", size))
                os.kill(pid, signal.SIGTERM)
                # Gone for good before the next start, which would otherwise hand itself to this one.
                self.assertTrue(wait_for(lambda: process_ended(pid), 30))
                # The bus lets go of its name a moment after the process ends.
                self.assertTrue(wait_for(lambda: not app_bus_names(env), 30), app_bus_names(env))

    def test_no_rename_beside_a_new_bundle_or_with_a_data_folder(self):
        cases = [("new bundle beside", True, False), ("data folder set", False, True)]
        for name, beside, data_env in cases:
            with self.subTest(name):
                env = dict(self.env)
                if not data_env:
                    del env["ZAVIKTERM_DATA_DIR"]
                folder, program = self.bundle("ZavikTerm.app")
                if beside:
                    os.makedirs(os.path.join(folder, "Zavik Deck.app"), exist_ok=True)
                p = self.start(program, env=env)
                data = env.get("ZAVIKTERM_DATA_DIR") or os.path.join(env["XDG_DATA_HOME"], "io.zavikworks.zavikterm")
                pid_file = os.path.join(data, "window-app.pid")
                self.assertTrue(wait_for(lambda: os.path.exists(pid_file)))
                self.assertEqual(open(pid_file).read(), str(p.pid))  # this process started normally
                self.assertTrue(os.path.exists(program))
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(30), 0)
                shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
