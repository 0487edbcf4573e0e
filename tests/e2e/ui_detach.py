"""Whole flow of detached terminal windows in the real application: a running local shell moves
into a window of its own, takes input there and replays what it showed; closing that window ends
the shell, while handing it back first keeps the same shell in a new tab of the main window."""
import itertools
import os
import string
import threading
import time
import unittest

from selenium.webdriver.common.by import By

from harness import AppSession, AppTestCase, Environment, InvokeError, check_no_leftovers
from ui_helpers import PASSPHRASE, RealInput, Ui, children, start_wm, stop_process, wait_for


def first_shell(app):
    """A new vault and a local shell in the main window: the Ui, the driver and the shell's pane."""
    ui = Ui(app)
    ui.create_vault()
    ui.click("new-local-shell")
    [term] = ui.wait_connected(1)
    return ui, app.driver, term


def read_log(path):
    with open(path, "rb") as f:
        return f.read()


class DetachedWindows(AppTestCase):
    def shells(self):
        [(pid, _)] = [c for c in children(self.app.driver_proc.pid) if c[1] == "zavikterm"]
        return len([c for c in children(pid) if not c[1].startswith("WebKit")])

    def detach(self, ui, term):
        """Clicks the pane's detach button and switches to the new window; returns its handle."""
        main, handle = ui.detach(term)
        ui.gone("terminal")  # the pane left the main window
        self.app.driver.switch_to.window(handle)
        return main, handle

    def test_detach_type_close_and_release(self):
        ui, d, term = first_shell(self.app)
        tab = term.get_attribute("data-term-id")
        ui.type_in(term, "echo first$((6*7))\n")
        ui.wait_term(term, "first42")

        # Detached: the same tab, its output replayed, input typed in the new window.
        main, handle = self.detach(ui, term)
        ui.one("detached-window")
        [moved] = ui.wait_connected(1)
        self.assertEqual(moved.get_attribute("data-term-id"), tab)
        ui.wait_term(moved, "first42")
        ui.type_in(moved, "echo second$((6*7))\n")
        ui.wait_term(moved, "second42")
        self.assertEqual(self.shells(), 1)
        self.app.screenshot("detached-window")

        # Closed without handing back: the tab and its shell end.
        d.close()
        d.switch_to.window(main)
        wait_for(lambda: self.shells() == 0, 30, "the shell to end")
        with self.assertRaises(InvokeError) as gone:
            self.app.invoke("term_write", {"id": int(tab), "data": "x"})
        self.assertEqual(gone.exception.message, "no such terminal")

        # Handed back: the same shell returns to a new tab here.
        ui.click("new-local-shell")
        [term] = ui.wait_connected(1)
        tab = term.get_attribute("data-term-id")
        ui.type_in(term, "echo third$((6*7))\n")
        ui.wait_term(term, "third42")
        main, handle = self.detach(ui, term)
        ui.wait_connected(1)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        [back] = ui.wait_connected(1)
        self.assertEqual(back.get_attribute("data-term-id"), tab)
        ui.wait_term(back, "third42")
        ui.type_in(back, "echo fourth$((6*7))\n")
        ui.wait_term(back, "fourth42")
        time.sleep(1)  # the window's end has been handled by now; the shell must still be there
        self.assertEqual(self.shells(), 1)


class ReplaysAnswerNothing(AppTestCase):
    def test_moving_a_terminal_out_and_back_types_nothing_into_the_program_that_reads_it(self):
        ui, d, term = first_shell(self.app)
        tab = int(term.get_attribute("data-term-id"))
        target = os.path.join(self.app.artifacts, "replay-typed.txt")
        # A program asks where the cursor is, what the terminal is, its colours and a mode, and
        # turns focus reports on and off; the answers it gets now are read away. Then `cat` takes
        # whatever reaches the terminal from here on.
        queries = r"\033[c\033[>c\033[6n\033]10;?\033\\\033]11;?\033\\\033[?2004$p\033[?1004h\033[?1004l"
        ui.type_in(term, f"printf '{queries}'; read -rs -t 2 -d Z _; echo ready$((6*7)); cat > {target}\n")
        ui.wait_term(term, "ready42")
        time.sleep(0.5)

        main, handle = ui.detach(term)
        d.switch_to.window(handle)
        [moved] = ui.wait_connected(1)
        ui.wait_term(moved, "ready42")
        time.sleep(1)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        [back] = ui.wait_connected(1)
        ui.wait_term(back, "ready42")
        time.sleep(1)

        self.app.invoke("term_write", {"id": tab, "data": "\x04"})  # ends cat's input
        ui.type_in(back, "echo done$((6*7))\n")
        ui.wait_term(back, "done42")
        with open(target, encoding="utf-8", errors="replace") as f:
            self.assertEqual(f.read(), "")


# Asks for the device attributes again and again, each once the last was answered or given up
# after 20 s (a move on a loaded machine can hold an answer for seconds; late is not lost), until
# `seconds` have passed or the file named third exists; writes how many were answered whole, how
# many never, and any other bytes that came.
ASKER = r"""
import os, select, sys, termios, time, tty
out, seconds = sys.argv[1], float(sys.argv[2])
stop = sys.argv[3] if len(sys.argv) > 3 else None
fd = sys.stdin.fileno()
saved = termios.tcgetattr(fd)
tty.setraw(fd)
answered = lost = 0
other = b""
def read_for(limit, done):
    buf, end = b"", time.time() + limit
    while not done(buf) and time.time() < end:
        if select.select([fd], [], [], 0.05)[0]:
            buf += os.read(fd, 256)
    return buf
try:
    end = time.time() + seconds
    while time.time() < end and not (stop and os.path.exists(stop)):
        os.write(1, b"\033[c")
        got = read_for(20, lambda b: b.endswith(b"c"))
        if got == b"\033[?1;2c":
            answered += 1
        elif got:
            other += got
        else:
            lost += 1
        time.sleep(0.05)
    other += read_for(1, lambda b: False)
finally:
    termios.tcsetattr(fd, termios.TCSADRAIN, saved)
with open(out, "w") as f:
    f.write(f"{answered} {lost} {other!r}")
"""


class MovesAnswerWhatIsAskedNow(AppTestCase):
    def test_a_program_that_asks_while_its_terminal_moves_gets_every_answer_once(self):
        ui, d, term = first_shell(self.app)
        script = os.path.join(self.app.artifacts, "asker.py")
        result = os.path.join(self.app.artifacts, "asker.txt")
        os.makedirs(self.app.artifacts, exist_ok=True)
        with open(script, "w") as f:
            f.write(ASKER)
        if os.path.exists(result):
            os.remove(result)
        ui.type_in(term, f"clear; python3 {script} {result} 14; echo asked$((6*7))\n")
        time.sleep(1)

        main, handle = ui.detach(term)
        d.switch_to.window(handle)
        ui.wait_connected(1)
        time.sleep(1)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        [back] = ui.wait_connected(1)
        ui.wait_term(back, "asked42", timeout=60)
        with open(result) as f:
            answered, lost, other = f.read().split(" ", 2)
        # none lost (the program would hang on it), none twice (it would read it as keys)
        self.assertEqual((lost, other), ("0", "b''"))
        self.assertGreater(int(answered), 10)


# Reads its terminal raw and appends every byte that reaches it to the file named first.
LOGGER = r"""
import os, sys, tty
fd = sys.stdin.fileno()
tty.setraw(fd)
os.write(1, b"logging%d\r\n" % (6 * 7))
with open(sys.argv[1], "ab", buffering=0) as f:
    while True:
        f.write(os.read(fd, 256))
"""


class MovesOnADesktop(RealInput, unittest.TestCase):
    """Under a window manager, which gives a new window the keyboard when it maps and gives it back
    to the main window when the detached one closes, as a desktop does; keys are typed through the
    X server at once, as a person types on."""

    @classmethod
    def setUpClass(cls):
        cls.world = Environment()
        cls.wm = start_wm(cls.world.env)
        try:
            cls.app = AppSession(world=cls.world)
        except BaseException:
            stop_process(cls.wm)
            raise
        cls.ui = Ui(cls.app)
        cls.ui.create_vault()
        cls.main_handle = cls.app.driver.current_window_handle

    def setUp(self):
        # Each test starts in the main window: one that failed may have left the driver in a window
        # of its own, where the next test would find no main-window button.
        self.app.driver.switch_to.window(self.main_handle)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        stop_process(cls.wm)
        check_no_leftovers()

    def script(self, name, text):
        path = os.path.join(self.world.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def new_shell(self):
        ui = self.ui
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        ui.click("new-local-shell")
        return wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                                      and t.get_attribute("data-term-id") not in before), None), 30, "the new shell")

    def terminal(self, tab):
        return wait_for(lambda: next((t for t in self.ui.terminals() if t.get_attribute("data-term-id") == tab
                                      and t.get_attribute("data-state") == "connected"), None), 30, f"terminal {tab}")

    def active_window(self):
        return self.x("xdotool", "getactivewindow").strip()

    def point(self, win, el):
        """Where `el`'s centre is on the X screen, in window `win` of the driver's current page."""
        info = dict(l.strip().split(":", 1) for l in self.x("xwininfo", "-id", win).splitlines() if ":" in l)
        left, top, height = (int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Height"))
        x, y, inner = self.app.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2, window.innerHeight];", el)
        return str(left + int(x)), str(top + height - inner + int(y))

    def point_outside(self, win, el, other):
        """A point of `el` (in window `win` of the driver's current page) on the X screen that window
        `other`, with room for its frame, does not cover."""
        info = dict(l.strip().split(":", 1) for l in self.x("xwininfo", "-id", win).splitlines() if ":" in l)
        left, top, height = (int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Height"))
        x, y, w, h, inner = self.app.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height, window.innerHeight];", el)
        top += height - inner
        o = dict(l.strip().split(":", 1) for l in self.x("xwininfo", "-id", other).splitlines() if ":" in l)
        ox, oy, ow, oh = (int(o[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
        frame = 40
        for fx, fy in itertools.product((0.5, 0.1, 0.9), (0.5, 0.1, 0.9)):
            px, py = left + int(x + w * fx), top + int(y + h * fy)
            if not (ox - frame <= px < ox + ow + frame and oy - frame <= py < oy + oh + frame):
                return str(px), str(py)
        self.fail(f"window {other} covers all of the element")

    def test_1_keys_typed_while_a_terminal_moves_reach_it_and_no_other(self):
        ui, d = self.ui, self.app.driver
        # three shells that log what reaches them: one stays in the main window, one moves while
        # letters are typed, one sits in a window of its own meanwhile
        tabs, logs = self.logging_shells("other", "moved", "apart")
        tab = tabs["moved"]
        main, main_handle = self.window(), d.current_window_handle
        ui.detach(self.terminal(tabs["apart"]))
        apart = wait_for(lambda: (w := self.active_window()) != main and w, 30, "the first detached window's keyboard")

        def logged(name):
            return read_log(logs[name])

        def all_reached(want):
            try:
                wait_for(lambda: len(logged("moved")) >= len(want), 30, "the letters in the moved terminal")
            finally:
                self.assertEqual({n: logged(n) for n in logs}, {"other": b"", "moved": want, "apart": b""})

        self.x("xdotool", "windowactivate", "--sync", main)
        wait_for(lambda: d.execute_script("return document.hasFocus() && document.activeElement?.closest('[data-testid=terminal]')"
                                          "?.dataset.termId") == tab, 10, "the keyboard on the terminal")
        handles = set(d.window_handles)
        # Control+Shift+E, and the letters at once, 40 ms apart: the main window has the keyboard
        # first, the new one once it maps.
        lower = string.ascii_lowercase
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e", "type", "--delay", "40", lower)
        all_reached(lower.encode())
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        win = wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")

        # Reattach, clicked, and the letters at once: the detached window has the keyboard until the
        # main window has the terminal, then the main window (not the other detached window, which
        # the desktop would give it to once this one closes).
        d.switch_to.window(handle)
        ui.wait_connected(1)
        # the person looked at the other detached window on the way
        for w in (apart, win):
            self.x("xdotool", "windowactivate", "--sync", w)
        upper = string.ascii_uppercase
        self.x("xdotool", "mousemove", "--sync", *self.point(win, ui.one("detached-reattach")), "click", "1",
               "type", "--delay", "40", upper)
        try:
            all_reached((lower + upper).encode())
        finally:
            wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
            d.switch_to.window(main_handle)
        self.terminal(tab)

    def test_2_quick_moves_answer_every_query_once(self):
        ui, d = self.ui, self.app.driver
        asker = self.script("asker.py", ASKER)
        result, stop = (os.path.join(self.world.root, n) for n in ("asker.txt", "asker.stop"))
        term = self.new_shell()
        tab = term.get_attribute("data-term-id")
        # A scrollback full of colours, slow to take in: each window is still taking in its replay
        # when the next move starts.
        colours = "python3 -c \"import sys; sys.stdout.write(''.join('\\033[3%dm%05d\\033[0m ' % (i % 8, i) for i in range(40000)))\""
        ui.type_in(term, f"{colours}; clear; python3 {asker} {result} 600 {stop}; echo asked$((6*7))\n")
        main = d.current_window_handle
        main_win = self.window()
        self.x("xdotool", "windowactivate", "--sync", main_win)
        connected = ("return !!document.querySelector("
                     f"'[data-testid=terminal][data-term-id=\"{tab}\"][data-state=connected]')")
        # Five moves back to back, each started the moment the last has the terminal connected:
        # Control+Shift+E in the main window, Reattach clicked in the detached one.
        wait_for(lambda: d.execute_script("return document.hasFocus() && !!document.activeElement?.closest('.xterm')"),
                 10, "the keyboard on the terminal")
        for move in range(5):
            if move % 2 == 0:
                handles = set(d.window_handles)
                self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
                [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
                d.switch_to.window(handle)
                wait_for(lambda: d.execute_script(connected), 30, "the detached terminal")
                win = wait_for(lambda: (w := self.active_window()) != main_win and w, 30, "the detached window's keyboard")
            else:
                self.x("xdotool", "mousemove", "--sync", *self.point(win, ui.one("detached-reattach")), "click", "1")
                wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
                d.switch_to.window(main)
                wait_for(lambda: d.execute_script(connected) and self.active_window() == main_win, 30, "the terminal back")
        # none lost (the program would hang on it), none twice (it would read it as keys)
        open(stop, "w").close()
        ui.wait_term(self.terminal(tab), "asked42", timeout=60)
        with open(result) as f:
            answered, lost, other = f.read().split(" ", 2)
        self.assertEqual((lost, other), ("0", "b''"))
        self.assertGreater(int(answered), 5)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)

    def test_3_detach_pressed_while_the_terminal_comes_back(self):
        """Reattach clicked, letters typed, then Control+Shift+E and more letters, with the shortcut
        at several moments of the move back: each time the terminal moves out again and takes every
        letter once, in order."""
        ui, d = self.ui, self.app.driver
        tabs, logs = self.logging_shells("other", "moved", suffix="3")
        tab = tabs["moved"]
        main, main_handle = self.window(), d.current_window_handle

        def logged(name):
            return read_log(logs[name])

        def detached(handles):
            [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
            d.switch_to.window(handle)
            ui.wait_connected(1)
            return handle, wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")

        self.x("xdotool", "windowactivate", "--sync", main)
        wait_for(lambda: d.execute_script("return document.hasFocus() && document.activeElement?.closest('[data-testid=terminal]')"
                                          "?.dataset.termId") == tab, 10, "the keyboard on the terminal")
        handles = set(d.window_handles)
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        handle, win = detached(handles)
        want = b""
        letters = string.ascii_lowercase
        # the shortcut 0 to 0.48 s after the click, 40 ms a letter
        for before in (0, 1, 2, 3, 4, 6, 8, 10, 12):
            handles = set(d.window_handles)
            self.x("xdotool", "mousemove", "--sync", *self.point(win, ui.one("detached-reattach")), "click", "1",
                   "key", "--clearmodifiers", "--delay", "40", *letters[:before], "ctrl+shift+e", *letters[before:before + 8])
            want += letters[:before + 8].encode()
            wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
            try:
                handle, win = detached(handles)
                wait_for(lambda: len(logged("moved")) >= len(want), 30, "the letters in the moved terminal")
            finally:
                self.assertEqual({n: logged(n) for n in logs}, {"other": b"", "moved": want}, f"shortcut after {before} letters")
        d.switch_to.window(handle)
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main_handle)
        self.terminal(tab)


    def keyboard_on(self, tab):
        self.x("xdotool", "windowactivate", "--sync", self.window())
        wait_for(lambda: self.app.driver.execute_script(
            "return document.hasFocus() && document.activeElement?.closest('[data-testid=terminal]')?.dataset.termId") == tab,
            10, "the keyboard on the terminal")

    def logging_shell(self, name):
        """A new shell that logs what reaches it into `name`.log: its tab and its log."""
        log = os.path.join(self.world.root, name + ".log")
        term = self.new_shell()
        self.ui.type_in(term, f"python3 {self.script(name + '.py', LOGGER)} {log}\n")
        self.ui.wait_term(term, "logging42")
        return term.get_attribute("data-term-id"), log

    def logging_shells(self, *names, suffix=""):
        """Logging shells by name: their tabs and their logs."""
        made = {n: self.logging_shell(n + suffix) for n in names}
        return {n: t for n, (t, _) in made.items()}, {n: log for n, (_, log) in made.items()}

    def test_4_a_key_typed_while_a_move_button_is_held_down(self):
        """A letter typed between pressing the detach button, or Reattach, and letting it go is the
        terminal's, like those typed after."""
        ui, d = self.ui, self.app.driver
        tab, log = self.logging_shell("held")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(tab)
        term = self.terminal(tab)
        # the pane's tools show once the pointer is over it
        self.x("xdotool", "mousemove", "--sync", *self.point(main, term))
        button = term.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, "[data-testid=pane-detach]")
        wait_for(lambda: d.execute_script("return getComputedStyle(arguments[0].parentElement).pointerEvents !== 'none'", button),
                 10, "the pane's tools")
        handles = set(d.window_handles)
        self.x("xdotool", "mousemove", "--sync", *self.point(main, button), "mousedown", "1", "key", "a", "mouseup", "1",
               "type", "--delay", "40", "bc")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        win = wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")
        self.x("xdotool", "mousemove", "--sync", *self.point(win, ui.one("detached-reattach")), "mousedown", "1", "key", "d",
               "mouseup", "1", "type", "--delay", "40", "ef")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main_handle)
        self.terminal(tab)
        try:
            wait_for(lambda: os.path.getsize(log) >= 6, 10, "the letters in the terminal")
        finally:
            self.assertEqual(read_log(log), b"abcdef")

    def test_5_a_terminal_that_ends_while_it_moves_leaves_at_once(self):
        """The shell ends on the key typed right after the detach began: the main window lets its pane
        go at once, not after the wait for the keyboard."""
        ui, d = self.ui, self.app.driver
        main, main_handle = self.window(), d.current_window_handle
        ends = "python3 -c \"import sys, tty; tty.setraw(0); print('ends%d' % 42, flush=True); sys.stdin.read(1)\"; exit\n"
        here = "return !!document.querySelector(arguments[0])"

        # out of the main window
        term = self.new_shell()
        tab = term.get_attribute("data-term-id")
        ui.type_in(term, ends)
        ui.wait_term(term, "ends42")
        self.keyboard_on(tab)
        handles = set(d.window_handles)
        began = time.monotonic()
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e", "x")
        wait_for(lambda: not d.execute_script(here, f'[data-testid=terminal][data-term-id="{tab}"]'), 30, "the pane to go")
        self.assertLess(time.monotonic() - began, 4)
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        d.close()
        d.switch_to.window(main_handle)

    def test_6_keys_typed_after_the_lock_reach_nothing(self):
        ui, d = self.ui, self.app.driver
        tab, log = self.logging_shell("locked")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(tab)
        handles = set(d.window_handles)
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")
        self.x("xdotool", "type", "a")
        wait_for(lambda: os.path.getsize(log) >= 1, 10, "the letter before the lock")
        # locked from the main window; the detached one keeps the desktop's keyboard
        d.switch_to.window(main_handle)
        ui.click("sidebar-lock")
        wait_for(lambda: not self.app.invoke("vault_status")["unlocked"], 10, "the lock")
        # longer than any look the window would take at the vault
        self.x("xdotool", "type", "--delay", "40", string.ascii_lowercase + string.ascii_uppercase)
        d.switch_to.window(handle)
        ui.one("detached-locked")
        time.sleep(0.5)
        self.assertEqual(read_log(log), b"a")
        d.switch_to.window(main_handle)
        ui.unlock()
        d.switch_to.window(handle)
        ui.gone("detached-locked")
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main_handle)
        self.terminal(tab)

    def test_7_a_pane_clicked_while_another_moves_out_keeps_the_keyboard(self):
        """Control+Shift+E, then a click on the pane beside it and letters: the letters are that
        pane's, all of them; the new window does not take the keyboard from it once it has the
        terminal."""
        ui, d = self.ui, self.app.driver
        moved, moved_log = self.logging_shell("leaves")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(moved)
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+d")
        beside = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                                        and t.get_attribute("data-term-id") not in before), None), 30, "the pane beside")
        stays_log = os.path.join(self.world.root, "stays.log")
        ui.type_in(beside, f"python3 {self.script('stays.py', LOGGER)} {stays_log}\n")
        ui.wait_term(beside, "logging42")
        self.x("xdotool", "mousemove", "--sync", *self.point(main, self.terminal(moved)), "click", "1")
        self.keyboard_on(moved)
        handles = set(d.window_handles)
        shown = set(self.x("xdotool", "search", "--onlyvisible", "--name", ".").split())
        # The click comes before the new window has its terminal, the letters after the click. It
        # lands on the pane beside where the new window does not cover it: the desktop may open
        # that window anywhere, over the pane too, and a click there would be the new window's.
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        new = wait_for(lambda: next(iter(set(self.x("xdotool", "search", "--onlyvisible", "--name", ".").split()) - shown), None),
                       30, "the new window on the screen")
        self.x("xdotool", "mousemove", "--sync", *self.point_outside(main, beside, new), "click", "1",
               "sleep", "0.3", "type", "--delay", "40", "abc")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        d.switch_to.window(main_handle)
        # the new window has its terminal: were it to take the keyboard, it would have by now
        end = time.monotonic() + 3
        while time.monotonic() < end and self.active_window() == main:
            time.sleep(0.1)
        self.x("xdotool", "type", "--delay", "40", "xyz")

        try:
            wait_for(lambda: len(read_log(stays_log)) + len(read_log(moved_log)) >= 6, 30, "the letters")
        finally:
            self.assertEqual((read_log(stays_log), read_log(moved_log)), (b"abcxyz", b""))
            d.switch_to.window(handle)
            d.close()
            d.switch_to.window(main_handle)

    def test_8_the_passphrase_typed_after_a_lock_during_a_move_unlocks(self):
        """Control+Shift+E, then the lock clicked: the passphrase typed into the lock screen unlocks,
        whatever the new window does once it has the terminal."""
        ui, d = self.ui, self.app.driver
        moved, log = self.logging_shell("lockmove")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(moved)
        handles = set(d.window_handles)
        # the lock clicked before the new window has its terminal
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        ui.click("sidebar-lock")
        at_lock = self.active_window()
        wait_for(lambda: not self.app.invoke("vault_status")["unlocked"], 10, "the lock")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-testid=terminal][data-state=connected]')"), 30,
                 "the detached terminal")
        d.switch_to.window(main_handle)
        end = time.monotonic() + 3
        while time.monotonic() < end and self.active_window() == main:
            time.sleep(0.1)
        took = self.active_window()
        field = d.execute_script("return document.activeElement?.dataset?.testid")
        # Return as a person presses it: a typed "\n" is a line feed, which submits no form
        self.x("xdotool", "type", "--delay", "40", PASSPHRASE)
        self.x("xdotool", "key", "Return")
        try:
            wait_for(lambda: self.app.invoke("vault_status")["unlocked"], 10, f"the unlock (keyboard at {took}, at the lock {at_lock}, main {main}, main's focus {field})")
        finally:
            self.assertEqual(read_log(log), b"")
            if not self.app.invoke("vault_status")["unlocked"]:
                ui.unlock()
            d.switch_to.window(handle)
            d.close()
            d.switch_to.window(main_handle)

    def test_9_keys_after_reattach_clicked_twice_stay_the_terminals(self):
        """Reattach clicked once, and double-clicked as a person clicks a button twice, with another
        detached window looked at before: the letters typed on are the moving terminal's, also once
        the window it leaves has closed; none reaches the other detached window's terminal."""
        ui, d = self.ui, self.app.driver
        main, main_handle = self.window(), d.current_window_handle

        def detached(tab):
            self.keyboard_on(tab)
            handles = set(d.window_handles)
            self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
            [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
            d.switch_to.window(handle)
            ui.wait_connected(1)
            win = wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")
            d.switch_to.window(main_handle)
            return handle, win

        def logged(log):
            with open(log, "rb") as f:
                return f.read()

        for clicks in (1, 2):
            with self.subTest(clicks=clicks):
                moved, moved_log = self.logging_shell(f"twice{clicks}")
                apart, apart_log = self.logging_shell(f"twiceapart{clicks}")
                b_handle, b_win = detached(apart)
                a_handle, a_win = detached(moved)
                # the person looked at the other detached window on the way
                for w in (b_win, a_win):
                    self.x("xdotool", "windowactivate", "--sync", w)
                d.switch_to.window(a_handle)
                lower, upper = string.ascii_lowercase, string.ascii_uppercase
                # the second click of a double-click (250 ms, within the desktop's double-click
                # time) comes once the first has asked for the move
                self.x("xdotool", "mousemove", "--sync", *self.point(a_win, ui.one("detached-reattach")), "click", "--repeat",
                       str(clicks), "--delay", "250", "1", "type", "--delay", "120", lower)
                # typing on, past the wait for the keyboard and the window's close
                self.x("xdotool", "sleep", "7", "type", "--delay", "120", upper)
                d.switch_to.window(main_handle)
                try:
                    wait_for(lambda: len(logged(moved_log)) + len(logged(apart_log)) >= 52, 30, "the letters")
                finally:
                    self.assertEqual((logged(moved_log), logged(apart_log)), ((lower + upper).encode(), b""),
                                     f"keyboard at the end {self.active_window()}; main {main}, the other {b_win}")
                    for h in (a_handle, b_handle):
                        if h in d.window_handles:
                            d.switch_to.window(h)
                            d.close()
                    d.switch_to.window(main_handle)

    def test_10_keys_after_the_detach_button_clicked_twice_stay_the_terminals(self):
        """The pane's detach button clicked once, and double-clicked, beside another pane: the
        letters typed on are the moving terminal's, also after the wait for the keyboard; none
        reaches the pane beside."""
        ui, d = self.ui, self.app.driver
        main, main_handle = self.window(), d.current_window_handle

        def logged(log):
            with open(log, "rb") as f:
                return f.read()

        for clicks in (1, 2):
            with self.subTest(clicks=clicks):
                moved, moved_log = self.logging_shell(f"button{clicks}")
                self.keyboard_on(moved)
                before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
                self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+d")
                beside = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                                                and t.get_attribute("data-term-id") not in before), None), 30, "the pane beside")
                beside_log = os.path.join(self.world.root, f"beside{clicks}.log")
                ui.type_in(beside, f"python3 {self.script('beside.py', LOGGER)} {beside_log}\n")
                ui.wait_term(beside, "logging42")
                term = self.terminal(moved)
                self.x("xdotool", "mousemove", "--sync", *self.point(main, term), "click", "1")
                self.keyboard_on(moved)
                self.x("xdotool", "mousemove", "--sync", *self.point(main, term))
                button = term.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, "[data-testid=pane-detach]")
                wait_for(lambda: d.execute_script("return getComputedStyle(arguments[0].parentElement).pointerEvents !== 'none'", button),
                         10, "the pane's tools")
                handles = set(d.window_handles)
                lower, upper = string.ascii_lowercase, string.ascii_uppercase
                self.x("xdotool", "mousemove", "--sync", *self.point(main, button), "click", "--repeat", str(clicks), "--delay", "90", "1",
                       "type", "--delay", "120", lower)
                self.x("xdotool", "sleep", "7", "type", "--delay", "120", upper)
                [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
                try:
                    wait_for(lambda: len(logged(moved_log)) + len(logged(beside_log)) >= 52, 30, "the letters")
                finally:
                    self.assertEqual((logged(moved_log), logged(beside_log)), ((lower + upper).encode(), b""),
                                     f"keyboard at the end {self.active_window()}; main {main}")
                    d.switch_to.window(handle)
                    d.close()
                    d.switch_to.window(main_handle)

    def test_11_keys_typed_after_the_unlock_that_ended_a_move_reach_a_terminal(self):
        """Control+Shift+E, the lock clicked, the passphrase typed and Return: the letters typed next
        reach a terminal (the pane the main window shows), not nothing."""
        ui, d = self.ui, self.app.driver
        moved, moved_log = self.logging_shell("unlockmove")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(moved)
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+d")
        beside = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                                        and t.get_attribute("data-term-id") not in before), None), 30, "the pane beside")
        beside_log = os.path.join(self.world.root, "unlockbeside.log")
        ui.type_in(beside, f"python3 {self.script('unlockbeside.py', LOGGER)} {beside_log}\n")
        ui.wait_term(beside, "logging42")
        self.x("xdotool", "mousemove", "--sync", *self.point(main, self.terminal(moved)), "click", "1")
        self.keyboard_on(moved)
        handles = set(d.window_handles)
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        ui.click("sidebar-lock")
        wait_for(lambda: not self.app.invoke("vault_status")["unlocked"], 10, "the lock")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        wait_for(lambda: d.execute_script("return !!document.querySelector('[data-testid=terminal][data-state=connected]')"), 30,
                 "the detached terminal")
        d.switch_to.window(main_handle)
        wait_for(lambda: self.active_window() == main and d.execute_script("return document.activeElement?.dataset?.testid")
                 == "vault-passphrase", 10, "the keyboard on the lock screen")
        self.x("xdotool", "type", "--delay", "40", PASSPHRASE)
        self.x("xdotool", "key", "Return")
        wait_for(lambda: self.app.invoke("vault_status")["unlocked"], 10, "the unlock")
        ui.gone("vault-gate")
        time.sleep(1)
        focus = d.execute_script("const a = document.activeElement; return a ? a.tagName + '.' + a.className : null")
        self.x("xdotool", "type", "--delay", "120", "xyz")

        def logged(log):
            with open(log, "rb") as f:
                return f.read()
        try:
            wait_for(lambda: len(logged(moved_log)) + len(logged(beside_log)) >= 3, 10, "the letters")
        finally:
            self.assertEqual(logged(moved_log) + logged(beside_log), b"xyz", f"main's focus after the unlock: {focus}; "
                             f"keyboard at {self.active_window()}, main {main}")
            d.switch_to.window(handle)
            d.close()
            d.switch_to.window(main_handle)

    def test_12_a_tab_opened_from_the_menu_bar_while_a_terminal_moves_out_keeps_the_keyboard(self):
        """Control+Shift+E, then File, New Tab clicked in the menu bar: the new tab's shell has the
        keyboard, as a pane clicked keeps it; the letters typed there do not reach the terminal that
        moved once its window has it."""
        ui, d = self.ui, self.app.driver
        moved, moved_log = self.logging_shell("menubar")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(moved)
        info = dict(l.strip().split(":", 1) for l in self.x("xwininfo", "-id", main).splitlines() if ":" in l)
        left, top, height = (int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Height"))
        bar = height - d.execute_script("return window.innerHeight")  # the menu bar above the page
        terms = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        handles = set(d.window_handles)
        # File at the bar's left, New Tab its first item
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e", "mousemove", "--sync", str(left + 18), str(top + bar // 2),
               "click", "1", "sleep", "0.15", "mousemove", "--sync", str(left + 40), str(top + bar + 14), "click", "1")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        new = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") not in terms
                                     and t.get_attribute("data-term-id") != moved), None), 10, "the new tab")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        d.switch_to.window(main_handle)
        end = time.monotonic() + 3
        while time.monotonic() < end and self.active_window() == main:
            time.sleep(0.1)
        took = self.active_window()
        self.x("xdotool", "type", "--delay", "40", "xyz")
        time.sleep(1)
        try:
            with open(moved_log, "rb") as f:
                self.assertEqual((f.read(), took), (b"", main), f"new tab {new.get_attribute('data-term-id')}")
        finally:
            d.switch_to.window(handle)
            d.close()
            d.switch_to.window(main_handle)

    def test_13_keys_typed_after_reattach_reach_the_terminal_over_a_dialog_left_open(self):
        """Settings left open in the main window while the person works in a detached one; Reattach
        clicked and letters typed on: the letters are the terminal's, as without the dialog, not the
        dialog's once the main window has the keyboard."""
        ui, d = self.ui, self.app.driver
        moved, moved_log = self.logging_shell("overdialog")
        main, main_handle = self.window(), d.current_window_handle
        self.keyboard_on(moved)
        handles = set(d.window_handles)
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        win = wait_for(lambda: (w := self.active_window()) != main and w, 30, "the detached window's keyboard")
        d.switch_to.window(main_handle)
        ui.click("settings-button")
        ui.one("settings")
        d.switch_to.window(handle)
        lower = string.ascii_lowercase
        self.x("xdotool", "mousemove", "--sync", *self.point(win, ui.one("detached-reattach")), "click", "1",
               "type", "--delay", "40", lower)
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main_handle)
        time.sleep(1)
        focus = d.execute_script("const a = document.activeElement; return a ? a.tagName + '.' + a.className + ' ' + (a.dataset?.testid ?? '') : null")
        try:
            with open(moved_log, "rb") as f:
                self.assertEqual(f.read(), lower.encode(), f"main's focus: {focus}; keyboard at {self.active_window()}, main {main}")
            # the dialog stays open, and has the keys again once the person clicks into it
            section = ui.all("settings-section")[-1]
            self.x("xdotool", "mousemove", "--sync", *self.point(main, section), "click", "1", "sleep", "0.3",
                   "type", "--delay", "40", "q")
            time.sleep(1)
            inside = d.execute_script("return !!document.activeElement?.closest('[data-testid=settings]')")
            with open(moved_log, "rb") as f:
                self.assertEqual((f.read(), inside), (lower.encode(), True))
        finally:
            if ui.all("settings"):
                ui.click("settings-close")

    def test_14_a_field_opened_with_a_key_while_a_terminal_moves_out_keeps_the_keyboard(self):
        """Control+Shift+E, then the command palette or Settings opened with its key and text typed
        into it: once the new window has the terminal, the text typed on is still the field's, never
        the moved shell's (it is a search, not a command)."""
        ui, d = self.ui, self.app.driver
        main, main_handle = self.window(), d.current_window_handle
        for n, chord in enumerate(("ctrl+shift+p", "ctrl+shift+comma")):
            with self.subTest(chord=chord):
                moved, moved_log = self.logging_shell(f"field{n}")
                self.keyboard_on(moved)
                handles = set(d.window_handles)
                self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e", chord, "type", "--delay", "40", "xyz")
                [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
                d.switch_to.window(handle)
                ui.wait_connected(1)
                d.switch_to.window(main_handle)
                end = time.monotonic() + 3
                while time.monotonic() < end and self.active_window() == main:
                    time.sleep(0.1)
                took = self.active_window()
                self.x("xdotool", "type", "--delay", "40", "uvw")
                time.sleep(1)
                try:
                    with open(moved_log, "rb") as f:
                        self.assertEqual((f.read(), took), (b"", main))
                finally:
                    self.x("xdotool", "windowactivate", "--sync", main, "key", "Escape")
                    d.switch_to.window(handle)
                    d.close()
                    d.switch_to.window(main_handle)

    def test_15_keys_typed_after_a_field_opened_and_closed_with_keys_during_a_move_out_stay_the_terminals(self):
        """Control+Shift+E, the palette opened by a slip of the keys and closed with Escape at once,
        letters typed on into the terminal: they are the moving terminal's, also past the window's
        wait for the keyboard; none reaches the tab shown next."""
        ui, d = self.ui, self.app.driver
        main, main_handle = self.window(), d.current_window_handle
        _, beside_log = self.logging_shell("slipbeside")
        moved, moved_log = self.logging_shell("slipmoved")
        self.keyboard_on(moved)
        handles = set(d.window_handles)
        # Escape within the window's grace for keys in flight (LATE_KEYS_MS): a palette left open
        # longer is the keys gone from the pane, which then leaves this window.
        self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e", "ctrl+shift+p", "sleep", "0.1", "key", "Escape")
        wait_for(lambda: not ui.all("palette"), 10, "the palette to close")
        [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
        d.switch_to.window(handle)
        ui.wait_connected(1)
        d.switch_to.window(main_handle)
        focus = d.execute_script("return document.activeElement?.closest('[data-testid=terminal]')?.dataset.termId ?? document.activeElement?.tagName")
        lower, upper = string.ascii_lowercase, string.ascii_uppercase
        self.x("xdotool", "type", "--delay", "120", lower)
        took = self.active_window()
        self.x("xdotool", "sleep", "7", "type", "--delay", "120", upper)
        time.sleep(1)
        try:
            self.assertEqual((read_log(moved_log), read_log(beside_log)), ((lower + upper).encode(), b""),
                             f"main's focus before typing: {focus} (moved {moved}); keyboard at {took}, main {main}")
        finally:
            if handle in d.window_handles:
                d.switch_to.window(handle)
                d.close()
            d.switch_to.window(main_handle)

class ReattachWithTheMainWindowClosed(RealInput, unittest.TestCase):
    """The main window closed while a detached window stays (the application goes on with it):
    Reattach must not end the terminal the person asked to keep."""

    def test_reattach_keeps_the_shell_running(self):
        world = Environment()
        wm = start_wm(world.env)
        try:
            self.app = AppSession(world=world)
        except BaseException:
            stop_process(wm)
            raise
        try:
            ui, d = Ui(self.app), self.app.driver
            ui.create_vault()
            ui.click("new-local-shell")
            term = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"), None),
                            30, "the shell")
            pid_file = os.path.join(world.root, "shell.pid")
            ui.type_in(term, f"echo $$ > {pid_file}\n")
            wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0, 10, "the shell's pid")
            with open(pid_file) as f:
                pid = int(f.read())
            main = self.window()
            self.x("xdotool", "windowactivate", "--sync", main)
            handles = set(d.window_handles)
            self.x("xdotool", "key", "--clearmodifiers", "ctrl+shift+e")
            [handle] = wait_for(lambda: list(set(d.window_handles) - handles) or None, 30, "the detached window")
            d.switch_to.window(handle)
            ui.wait_connected(1)
            # the main window closed as a person closes it (Alt+F4 under openbox)
            self.x("xdotool", "windowactivate", "--sync", main, "key", "alt+F4")
            wait_for(lambda: d.window_handles == [handle], 10, "the main window to close")
            ui.click("detached-reattach")
            # the window says why it keeps the terminal
            self.assertIn("main window is closed", ui.one("detached-note").get_attribute("textContent"))
            # past the detached window's wait for the keyboard (8 s) had it let go
            time.sleep(9)
            self.assertEqual(d.window_handles, [handle], "the detached window has gone")
            try:
                os.kill(pid, 0)
                running = True
            except ProcessLookupError:
                running = False
            self.assertTrue(running, "the shell the person handed back has ended")
        finally:
            try:
                self.app.close()
            finally:
                stop_process(wm)

class WrappedLines(RealInput, AppTestCase):
    def test_a_line_wrapped_in_the_narrower_window_comes_back_whole(self):
        ui, d, term = first_shell(self.app)
        tab = term.get_attribute("data-term-id")
        width = lambda t: d.execute_script("return arguments[0].querySelector('.xterm-screen').getBoundingClientRect().width", t)
        wide = width(term)
        main, handle = ui.detach(term)
        d.switch_to.window(handle)
        [moved] = ui.wait_connected(1)
        title = d.execute_script("return document.querySelector('[data-testid=detached-window] .title').textContent")
        [win] = wait_for(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^" + title + "$").split() or None, 20, "the detached window")
        self.x("xdotool", "windowsize", "--sync", win, "600", "500")
        wait_for(lambda: width(moved) < wide * 0.7, 20, "the narrower terminal")

        # Typed with real keys in the detached window, long enough that the shell wraps it there
        # and in the main window, at other places.
        words = "-".join(f"w{i:03d}" for i in range(1, 81))
        self.x("xdotool", "windowfocus", "--sync", win)
        self.x("xdotool", "type", "--delay", "15", f"echo {words}\n")
        ui.wait_term(moved, words[-9:])

        def joined(t):
            # the rows as one text: a line the widget wraps reads on across its rows
            return ui.term_text(t).replace("\xa0", " ").replace("\n", "")

        self.assertIn("echo " + words, joined(moved))
        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        back = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") == tab), None), 30, "the terminal back")
        wait_for(lambda: abs(width(back) - wide) < 2, 20, "the main window's width")
        ui.wait_term(back, words[-9:])
        self.assertIn("echo " + words, joined(back), ui.term_text(back))
        self.app.screenshot("reattached-wrapped-line")


class WheelDuringReplay(RealInput, AppTestCase):
    def test_the_wheel_while_the_window_replays_sends_nothing(self):
        ui, d, term = first_shell(self.app)
        target = os.path.join(self.app.artifacts, "wheel-typed.txt")
        os.makedirs(self.app.artifacts, exist_ok=True)
        # Scrollback, then a full-screen program in application cursor mode that drew much in
        # colour (slow to take in) and ended; `cat` then reads whatever reaches the terminal.
        full = ("python3 -c \"import sys; sys.stdout.write('\\033[?1049h\\033[?1h' + ''.join('\\033[3%dm%05d \\033[0m' % (i % 8, i)"
                " for i in range(20000)) + '\\033[?1l\\033[?1049l')\"")
        ui.type_in(term, f"seq 1 20000; {full}; echo ready$((6*7)); cat -v > {target}\n")
        ui.wait_term(term, "ready42", 60)
        time.sleep(1)

        before = set(self.x("xdotool", "search", "--onlyvisible", "--name", ".").split())
        stop = threading.Event()

        def wheel():
            # up, over the new window from its first frame until the test says stop
            new = wait_for(lambda: stop.is_set() or sorted(set(self.x("xdotool", "search", "--onlyvisible", "--name", ".").split()) - before) or None,
                           30, "the detached window")
            if new is True:
                return
            geo = dict(l.split("=") for l in self.x("xdotool", "getwindowgeometry", "--shell", new[-1]).split())
            at = (str(int(geo["X"]) + int(geo["WIDTH"]) // 2), str(int(geo["Y"]) + int(geo["HEIGHT"]) // 2))
            while not stop.is_set():
                self.x("xdotool", "mousemove", *at, "click", "--repeat", "5", "--delay", "5", "4")

        main, handle = ui.detach(term)
        pointer = threading.Thread(target=wheel)
        pointer.start()
        try:
            d.switch_to.window(handle)
            [moved] = ui.wait_connected(1)
            time.sleep(3)
        finally:
            stop.set()
            pointer.join()
        # The wheel scrolled the live terminal up after the replay: a key brings it down. One line
        # end, then the end of cat's input: the file holds only that line end.
        self.app.invoke("term_write", {"id": int(moved.get_attribute("data-term-id")), "data": "\n\x04"})
        ui.type_in(moved, "echo done$((6*7))\n")
        ui.wait_term(moved, "done42")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"\n")


if __name__ == "__main__":
    unittest.main()
