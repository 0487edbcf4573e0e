"""One running copy per mode: a second start of the window app or of the background host, on the
same data folder and session bus, brings the first one forward and ends at once with status 0,
leaving exactly the processes that ran before. Without a session bus every start runs on its own.
Runs on a private Xvfb with openbox (so that a window can be minimised) and a private bus."""
import os
import signal
import subprocess
import time
import unittest

from harness import AppSession
from ui_helpers import DesktopTestCase, wait_for

SECOND_START_S = 20  # the second start opens the display and the bus, then ends


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


class SingleInstance(DesktopTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_desktop()
        cls.app = AppSession(world=cls.world)
        cls.binary = os.path.realpath(cls.app.binary)
        cls.window_pid = wait_for(lambda: cls.ours() and cls.ours()[0], 30, "the window app's process")

    @classmethod
    def ours(cls):
        """Process ids of the program on this run's display, oldest first."""
        found = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                if os.path.realpath(f"/proc/{p}/exe") != cls.binary:
                    continue
                with open(f"/proc/{p}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                with open(f"/proc/{p}/environ", "rb") as f:
                    if f"DISPLAY={cls.world.display}".encode() in f.read().split(b"\0"):
                        found.append(int(p))
            except OSError:
                continue
        return sorted(found)

    def main_window(self):
        out = self.x("xdotool", "search", "--all", "--pid", str(self.window_pid), "--name", "Zavik Deck")
        ids = [w for w in out.split() if w.strip()]
        for w in ids:
            if "Map State" in self.x("xwininfo", "-id", w):
                geometry = self.x("xwininfo", "-id", w)
                if "Width: 1 " not in geometry:
                    return w
        return ids[0] if ids else None

    def viewable(self, w):
        return "Map State: IsViewable" in self.x("xwininfo", "-id", w)

    def second_start(self, *args, env=None):
        t0 = time.monotonic()
        p = subprocess.run([self.binary, *args], env=env or self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=SECOND_START_S)
        return p.returncode, time.monotonic() - t0, p.stderr.decode(errors="replace")

    def minimise_main(self):
        w = wait_for(self.main_window, 30, "the main window")
        wait_for(lambda: self.viewable(w), 30, "the main window on screen")
        self.x("xdotool", "windowminimize", w)
        wait_for(lambda: not self.viewable(w), 30, "the main window minimised")
        return w

    def test_1_second_window_app_raises_the_first_and_ends(self):
        w = self.minimise_main()
        before = self.ours()
        self.assertEqual(before, [self.window_pid])
        code, took, err = self.second_start()
        self.assertEqual(code, 0, err)
        self.assertLess(took, SECOND_START_S)
        wait_for(lambda: self.viewable(w), 30, "the first window app's main window shown again")
        self.assertEqual(self.ours(), before, "the second start left a process behind or ended the first")
        self.app.invoke("app_info")  # the same window app still answers its page

    def test_2_second_background_host_raises_the_first_which_hands_over_to_the_window_app(self):
        host = subprocess.Popen([self.binary, "--background-host"], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            pid_file = os.path.join(self.world.data, "background-host.pid")
            wait_for(lambda: read_text(pid_file) == str(host.pid), 60,
                     "the background host's pid file")
            w = self.minimise_main()
            before = self.ours()
            self.assertEqual(before, sorted([self.window_pid, host.pid]))
            code, _, err = self.second_start("--background-host")
            self.assertEqual(code, 0, err)
            # The first host gets the activation and hands it to the window app: it starts one, which
            # finds the window app running, raises it and ends.
            wait_for(lambda: self.viewable(w), 30, "the window app's main window shown by the host's hand-over")
            wait_for(lambda: self.ours() == before, 30, "only the processes that ran before")
            self.assertIsNone(host.poll(), "the first background host ended")
        finally:
            host.send_signal(signal.SIGTERM)
            host.wait(30)

    def test_3_without_a_session_bus_each_start_runs_on_its_own(self):
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.world.root, "no-bus"))
        before = self.ours()
        host = subprocess.Popen([self.binary, "--background-host"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            pid_file = os.path.join(self.world.data, "background-host.pid")
            wait_for(lambda: read_text(pid_file) == str(host.pid), 60,
                     "the background host's pid file")
            second = subprocess.Popen([self.binary, "--background-host"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: read_text(pid_file) == str(second.pid), 60,
                         "the second background host running on its own")
                self.assertIsNone(second.poll())
                self.assertIsNone(host.poll())
            finally:
                second.send_signal(signal.SIGTERM)
                second.wait(30)
        finally:
            host.send_signal(signal.SIGTERM)
            host.wait(30)
        wait_for(lambda: self.ours() == before, 30, "the processes that ran before")


if __name__ == "__main__":
    unittest.main()
