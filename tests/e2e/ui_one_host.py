"""Exactly one process hosts: a window app and a background host on one data folder, a fake meeting
point on loopback counting the registrations, unattended access turned on and off on disk. The
holder of the host lock is read from /proc/locks; every change of holder is one registration, and
no other process registers meanwhile: the background host hosts only with unattended access on, the
window app takes over from it, a window app killed with SIGKILL (its hand-over file left behind)
gives the lock back, a lock held from outside with flock(1) keeps everyone out, and an orderly exit
of the window app hands back too."""
import json
import os
import signal
import subprocess
import time
import unittest
import urllib.request

from harness import ROOT, AppSession, Environment, check_no_leftovers
from ui_helpers import meeting_world, stop_process, wait_for

PASS_S = 2  # the supervisor's and the hand-over's pace
SETTLE_S = 3 * PASS_S  # long enough for a pass that should change nothing to have changed it
UNATTENDED = "remote-unattended.json"


class SharedWorld:
    """The shared display, bus and data folder, kept open across several window apps."""

    def __init__(self, world, env):
        self.world = world
        self.root, self.data, self.env = world.root, world.data, env

    def close(self):
        pass


class OneHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = Environment()
        cls.mp, cls.mp_url, cls.env = meeting_world(cls.world)
        cls.shared = SharedWorld(cls.world, cls.env)
        os.makedirs(cls.world.data, exist_ok=True)
        cls.lock_file = os.path.join(cls.world.data, "remote-host.lock")
        cls.host = None
        cls.windows = []

    @classmethod
    def tearDownClass(cls):
        for w in cls.windows:
            w.close()
        if cls.host and cls.host.poll() is None:
            cls.host.send_signal(signal.SIGTERM)
            cls.host.wait(30)
        stop_process(cls.mp)
        cls.world.close()
        check_no_leftovers()

    # What the meeting point saw.
    def registrations(self):
        with urllib.request.urlopen(self.mp_url + "/_admin/log", timeout=20) as r:
            log = json.loads(r.read())["requests"]
        return sum(1 for e in log if e["method"] == "POST" and e["path"].endswith("/v1/rc/register"))

    def holder(self):
        """The process that holds the host lock, from the kernel's own table; None when free."""
        try:
            ino = os.stat(self.lock_file).st_ino
        except FileNotFoundError:
            return None
        with open("/proc/locks") as f:
            for line in f:
                parts = line.split()
                # "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a blocked waiter's line has "->".
                if "->" in parts or len(parts) < 6 or parts[1] != "FLOCK":
                    continue
                if int(parts[5].split(":")[2]) == ino:
                    return int(parts[4])
        return None

    def set_unattended(self, on):
        doc = {"enabled": on, "salt": "", "hash": "", "trusted": {}, "fails": 0, "locked_until": 0, "last_step": 0,
               "telegram": False}
        tmp = os.path.join(self.world.data, UNATTENDED + ".tmp")
        with open(tmp, "w") as f:
            json.dump(doc, f)
        os.rename(tmp, os.path.join(self.world.data, UNATTENDED))

    def window_pid(self):
        with open(os.path.join(self.world.data, "window-app.pid")) as f:
            return int(f.read().strip())

    def expect_holder(self, pid, registrations, what):
        """`pid` comes to hold the lock, with exactly `registrations` so far, and it stays so."""
        try:
            wait_for(lambda: self.holder() == pid, 30, what)
        except AssertionError:
            hf = os.path.join(self.world.data, "remote-host.handoff")
            raise AssertionError(f"{what}: holder {self.holder()}, wanted {pid}, hand-over file "
                                 f"{open(hf).read() if os.path.exists(hf) else None!r}"
                                 + (self.windows[-1].log()[-3000:] if self.windows else "")) from None
        wait_for(lambda: self.registrations() >= registrations, 30, what + ": its registration")
        time.sleep(SETTLE_S)
        self.assertEqual(self.holder(), pid, what + ": the holder changed again")
        self.assertEqual(self.registrations(), registrations, what + ": registrations")

    def expect_nobody(self, registrations, what):
        time.sleep(SETTLE_S)
        self.assertIsNone(self.holder(), what)
        self.assertEqual(self.registrations(), registrations, what + ": registrations")

    def test_exactly_one_process_hosts(self):
        cls = type(self)
        cls.host = subprocess.Popen([os.environ.get("ZD_APP", os.path.join(ROOT, "build", "dev", "app", "zavikterm")),
                                     "--background-host"], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        host = cls.host.pid
        wait_for(lambda: os.path.exists(os.path.join(self.world.data, "background-host.pid")), 60, "the background host")

        # Unattended access off: the background host leaves the lock alone and registers nothing.
        self.expect_nobody(0, "unattended access off: nobody hosts")
        self.set_unattended(True)
        self.expect_holder(host, 1, "unattended access on: the background host hosts")

        # The window app asks for the lock, gets it and hosts afresh.
        cls.windows.append(AppSession(world=self.shared))
        first = self.window_pid()
        self.expect_holder(first, 2, "the window app took over")
        self.assertFalse(os.path.exists(os.path.join(self.world.data, "remote-host.handoff")))

        # Turned off on disk: the window app keeps the lock while it runs; the host does not take it.
        self.set_unattended(False)
        self.expect_holder(first, 2, "unattended off while the window app hosts")
        self.set_unattended(True)

        # The window app dies while (as far as its file says) it still asks for the lock.
        with open(os.path.join(self.world.data, "remote-host.handoff"), "w") as f:
            f.write(str(first))
        os.kill(first, signal.SIGKILL)
        self.expect_holder(host, 3, "the window app killed: the background host hosts again")

        # Unattended off: the host lets go; a lock taken from outside then keeps it out.
        self.set_unattended(False)
        wait_for(lambda: self.holder() is None, 30, "the background host let go")
        # -o: the lock stays with flock itself, not with the command it runs.
        outside = subprocess.Popen(["flock", "-o", "--nonblock", self.lock_file, "sleep", "300"],
                                   start_new_session=True)
        try:
            wait_for(lambda: self.holder() is not None, 10, "flock's lock")
            outsider = self.holder()
            self.assertEqual(outsider, outside.pid)
            self.set_unattended(True)
            self.expect_holder(outsider, 3, "the lock held from outside")
        finally:
            os.killpg(outside.pid, signal.SIGKILL)
            outside.wait()
        self.expect_holder(host, 4, "the outside lock gone: the background host hosts")

        # Both ways once more: a window app takes over, and its orderly exit hands back.
        window = AppSession(world=self.shared)
        cls.windows.append(window)
        second = self.window_pid()
        self.assertNotEqual(second, first)
        self.expect_holder(second, 5, "the second window app took over")
        cls.windows.remove(window)
        window.close()
        self.expect_holder(host, 6, "the window app quit: the background host hosts")
        self.assertIsNone(cls.host.poll())


if __name__ == "__main__":
    unittest.main()
