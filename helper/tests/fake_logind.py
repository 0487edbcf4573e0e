#!/usr/bin/python3
"""A stand-in for logind on a bus of its own: seat0 with a greeter session ("c1") and a user's
session ("2"). Which one is active is read from the file named first at every question: "greeter",
"user", "error" (the question is answered with an error) or anything else for none; each state read
is added as a line to the file of that name with ".asked" appended, as it is answered. Prints
the bus address on a line of its own, then serves until its standard input closes (its parent has
ended), and takes its bus with it."""
import os
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

LOGIND = "org.freedesktop.login1"
PROPS = "org.freedesktop.DBus.Properties"
SESSIONS = {"greeter": ("c1", "greeter"), "user": ("2", "user")}


def session_path(sid):
    return "/org/freedesktop/login1/session/" + ("_3" + sid if sid[0].isdigit() else sid)


class Seat(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/org/freedesktop/login1/seat/seat0")
        self.state = state

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != LOGIND + ".Seat" or name != "ActiveSession":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        try:
            with open(self.state) as f:
                state = f.read().strip()
        except OSError:
            state = ""
        with open(self.state + ".asked", "a") as f:
            f.write(state + "\n")
        if state == "error":
            raise dbus.exceptions.DBusException("logind failed", name="org.freedesktop.DBus.Error.Failed")
        active = SESSIONS.get(state)
        if not active:
            return dbus.Struct(("", dbus.ObjectPath("/")), signature="so", variant_level=1)
        return dbus.Struct((active[0], dbus.ObjectPath(session_path(active[0]))), signature="so", variant_level=1)


class Session(dbus.service.Object):
    def __init__(self, bus, sid, cls):
        super().__init__(bus, session_path(sid))
        self.cls = cls

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != LOGIND + ".Session" or name != "Class":
            raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")
        return dbus.String(self.cls, variant_level=1)


def main():
    r, w = os.pipe()
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], pass_fds=(w,),
                              stdin=subprocess.DEVNULL)
    os.close(w)
    address = b""
    while not address.endswith(b"\n"):
        chunk = os.read(r, 4096)
        if not chunk:
            break
        address += chunk
    os.close(r)
    address = address.decode().strip()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(LOGIND, bus)
    objects = [Seat(bus, sys.argv[1])] + [Session(bus, sid, cls) for sid, cls in SESSIONS.values()]
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                      lambda *_: loop.quit() if not os.read(sys.stdin.fileno(), 4096) else True)
    print(address, flush=True)
    try:
        loop.run()
    finally:
        del objects, name
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
