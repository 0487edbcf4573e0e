"""The main window through a day of work, as a user drives it: window shortcuts pressed inside a
terminal act on the window and never reach the shell; MultiExec is turned off from its banner with
a real pointer; the lock cover leaves nothing of the window in the screen's pixels; Escape closes
every dialog; the fifteenth tab stays in sight; two split SSH panes each get 80 columns."""
import os
import re
import struct
import subprocess
import time
import unittest
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from ui_helpers import Sshd, StepsAppTestCase, children, free_port, process_ended, sel, wait_for

def png_pixels(path):
    """(width, height, rows of RGB(A) bytes) of an 8-bit, non-interlaced PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and not interlace, "unexpected PNG form"
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * bpp
    rows, prev = [], bytearray(stride)
    for y in range(h):
        ft = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if ft == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif ft == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif ft == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif ft == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return w, h, bpp, rows


def count_magenta(path):
    """Pixels of a magenta hue at any brightness: a shade or dimming over magenta still counts."""
    w, _, bpp, rows = png_pixels(path)
    n = 0
    for line in rows:
        for x in range(0, w * bpp, bpp):
            r, g, b = line[x], line[x + 1], line[x + 2]
            if r > g + 50 and b > g + 50 and abs(r - b) < 40:
                n += 1
    return n


class MainWindowDay(StepsAppTestCase):
    tmp_prefix = "zd-win-"

    def press(self, key, *mods, into=None):
        """A chord pressed with the keyboard focus in the terminal `into` (else where it is)."""
        if into is not None:
            self.focus_in(into)
        chain = ActionChains(self.app.driver)
        for m in mods:
            chain = chain.key_down(m)
        chain = chain.send_keys(key)
        for m in reversed(mods):
            chain = chain.key_up(m)
        chain.perform()

    def focus_in(self, term):
        term.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        wait_for(lambda: self.app.driver.execute_script(
            "return !!document.activeElement.closest('.xterm')"), 10, "the terminal to have the focus")

    def shell_pid(self, ui, term):
        ui.type_in(term, "echo PID=$$:\n")
        return wait_for(lambda: re.findall(r"PID=(\d+):", ui.term_text(term)), 10, "the pid line")[-1]

    def app_pid(self):
        [(pid, _)] = [c for c in children(self.app.driver_proc.pid) if c[1] == "zavikterm"]
        return pid

    def shells(self):
        return sorted(str(p) for p, name in children(self.app_pid()) if not name.startswith("WebKit"))

    def close_all_tabs(self):
        ui = self.ui()
        for b in reversed(ui.visible("title-tab-close")):
            b.click()
        wait_for(lambda: not ui.visible("terminal"), 30, "the tabs to close")

    def palette(self, query):
        ui = self.ui()
        self.press("P", Keys.CONTROL, Keys.SHIFT)
        ui.fill("palette-input", query)
        ui.one("palette-row")
        ui.one("palette-input").send_keys(Keys.ENTER)
        ui.gone("palette")

    def test_1_window_shortcuts_from_a_terminal_leave_the_shell_alive(self):
        ui = self.ui()
        ui.create_vault()
        ui.click("new-local-shell")
        [a] = ui.wait_connected(1)
        term_id = a.get_attribute("data-term-id")
        pid = self.shell_pid(ui, a)
        self.assertEqual(self.shells(), [pid])

        # The tooltip shows the chord that works from here.
        ActionChains(self.app.driver).move_to_element(a).perform()
        split = a.find_element(By.XPATH, "ancestor::section").find_element(By.CSS_SELECTOR, sel("pane-split-right"))
        self.assertEqual(split.get_attribute("title"), "Split right (Ctrl+Shift+D)")

        # Split right from inside the shell: a second shell, the first one untouched.
        self.press("D", Keys.CONTROL, Keys.SHIFT, into=a)
        a, b = ui.wait_connected(2)
        self.assertEqual(a.get_attribute("data-term-id"), term_id)
        self.assertEqual(self.shell_pid(ui, a), pid)
        wait_for(lambda: len(self.shells()) == 2 and pid in self.shells(), 20, "two shells, the first one kept")

        # The palette opens from a terminal with the window's chord; plain Control+P is the shell's.
        self.press("p", Keys.CONTROL, into=a)
        time.sleep(0.5)
        self.assertFalse(ui.visible("palette"))
        self.press("P", Keys.CONTROL, Keys.SHIFT, into=a)
        ui.one("palette")
        self.press(Keys.ESCAPE)
        ui.gone("palette")

        # A new tab from a terminal, then back to the first tab: the first shell lives on.
        self.press("T", Keys.CONTROL, Keys.SHIFT, into=a)
        wait_for(lambda: len(ui.all("title-tab")) == 3, 10, "a third tab")
        ui.wait_connected(1)
        # from the new tab's terminal: Control+2 is the shell's, Control+Shift+2 the window's
        self.x_keys("Control_L", "Shift_L", "2")
        [a2, _] = ui.wait_connected(2)
        self.assertEqual(a2.get_attribute("data-term-id"), term_id)
        self.assertEqual(self.shell_pid(ui, a2), pid)
        self.app.screenshot("window-shortcuts")

        # Control+Tab and Control+Shift+Tab from a terminal step through the tabs: with Shift the
        # display makes Tab a back-tab key, which is still the tab key here and no ESC [ Z to the shell.
        selected = lambda: [t.get_attribute("aria-selected") for t in ui.all("title-tab")].index("true")
        start = selected()
        self.focus_in(a2)
        self.x_keys("Control_L", "Tab")
        wait_for(lambda: selected() == start + 1, 10, "the next tab")
        [c] = ui.wait_connected(1)
        self.focus_in(c)
        self.x_keys("Control_L", "Shift_L", "Tab")
        wait_for(lambda: selected() == start, 10, "the tab before")
        [a2, _] = ui.wait_connected(2)
        self.assertEqual(a2.get_attribute("data-term-id"), term_id)

        # Paste with Control+Shift+V what the desktop's clipboard holds; copy a selection with
        # Control+Shift+C and paste it back.
        self.app.invoke("copy_text", {"text": "zdclip$((6*7))"})
        ui.type_in(a2, "clear; echo pasted-")
        self.press("V", Keys.CONTROL, Keys.SHIFT, into=a2)
        ui.type_in(a2, "\n")
        ui.wait_term(a2, "pasted-zdclip42")
        row = wait_for(lambda: [r for r in a2.find_elements(By.CSS_SELECTOR, ".xterm-rows > div")
                                if r.text.startswith("pasted-zdclip42")], 10, "the row")[0]
        screen = a2.find_element(By.CSS_SELECTOR, ".xterm-screen")
        dx, dy = self.app.driver.execute_script("""
const [screen, row] = arguments, s = screen.getBoundingClientRect(), r = row.getBoundingClientRect();
return [Math.round(r.left + 20 - (s.left + s.width / 2)), Math.round(r.top + r.height / 2 - (s.top + s.height / 2))];
""", screen, row)
        ActionChains(self.app.driver).move_to_element_with_offset(screen, dx, dy).double_click().perform()
        wait_for(lambda: self.app.driver.execute_script(
            "return arguments[0].querySelectorAll('.xterm-selection div').length", a2), 10, "a selection")
        # the focus is in the terminal already; a click there would end the selection
        self.press("C", Keys.CONTROL, Keys.SHIFT)
        ui.type_in(a2, "clear; echo again-")
        self.press("V", Keys.CONTROL, Keys.SHIFT, into=a2)
        ui.type_in(a2, "\n")
        ui.wait_term(a2, "again-pasted-zdclip42")
        self.assertEqual(self.shell_pid(ui, a2), pid)

    def test_2_multiexec_turns_off_from_its_banner(self):
        ui = self.ui()
        a, b = ui.wait_connected(2)
        self.palette("multiexec")
        ui.one("multiexec-status")
        b.click()
        button = ui.one("multiexec-off")
        ActionChains(self.app.driver).move_to_element(button).perform()
        # what the pointer is over, there, is the button itself
        self.assertTrue(self.app.driver.execute_script("""
const b = arguments[0], r = b.getBoundingClientRect();
return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;""", button))
        ActionChains(self.app.driver).click().perform()
        ui.gone("multiexec-status")
        ui.gone("multiexec-banner")
        self.close_all_tabs()

    def test_3_the_lock_cover_hides_the_window(self):
        ui = self.ui()
        ui.click("new-local-shell")
        [t] = ui.wait_connected(1)
        # a block of a colour nothing else on screen has
        ui.type_in(t, "clear; for i in 1 2 3 4 5 6; do printf '\\033[48;2;255;0;255m%60s\\033[0m\\n' zd''secret; done\n")
        ui.wait_term(t, "zdsecret")
        before = self.app.screenshot("lock-before")
        self.assertGreater(count_magenta(before), 5000, "the coloured text is on screen")
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        after = self.app.screenshot("lock-cover")
        self.assertEqual(count_magenta(after), 0, "nothing of it shows through the cover")
        ui.unlock()
        ui.gone("vault-gate")
        [t] = ui.wait_connected(1)
        self.close_all_tabs()

    def test_4_escape_closes_every_dialog(self):
        ui = self.ui()
        dialogs = [
            ("transfers", "transfers-panel"), ("tunnels", "tunnels"), ("network tools", "net-tools"),
            ("trusted hosts", "trusted-hosts"), ("cloud sync", "cloud-sync-panel"), ("macros", "macros"),
            ("import hosts", "import"), ("ssh keys", "ssh-keys"), ("what's new", "help"),
            ("settings", "settings"), ("quick connect", "quick-connect"),
        ]
        for query, tid in dialogs:
            with self.subTest(dialog=tid):
                self.palette(query)
                ui.one(tid)
                self.press(Keys.ESCAPE)
                ui.gone(tid, 5)

    def test_4a_the_palette_opens_from_an_errored_pane(self):
        ui = self.ui()
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "nobody home", "kind": "ssh", "host": "127.0.0.1", "port": free_port(), "user": "root",
            "auth": {"type": "agent"}}})
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row")
                                     if "nobody home" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        ui.one("terminal-error", 60)
        # the focus where the failed pane left it, or on its Retry button
        self.press("P", Keys.CONTROL, Keys.SHIFT)
        ui.one("palette")
        self.press(Keys.ESCAPE)
        ui.gone("palette")
        self.app.driver.execute_script("arguments[0].focus()", ui.one("terminal-retry"))
        self.press("P", Keys.CONTROL, Keys.SHIFT)
        ui.one("palette")
        self.press(Keys.ESCAPE)
        ui.gone("palette")
        self.app.screenshot("errored-pane")
        self.close_all_tabs()

    def test_5_the_fifteenth_tab_is_in_sight(self):
        ui = self.ui()
        self.close_all_tabs()
        for n in range(15):
            ui.click("new-local-shell")
            wait_for(lambda: len(ui.all("title-tab")) == n + 2, 20, f"tab {n + 2}")
        ui.wait_connected(1, 60)
        def in_sight(el):
            return self.app.driver.execute_script("""
const e = arguments[0].getBoundingClientRect(), s = arguments[0].parentElement.getBoundingClientRect();
return e.width > 40 && e.left >= s.left - 1 && e.right <= s.right + 1;""", el)

        tabs = ui.all("title-tab")
        self.assertEqual(tabs[-1].get_attribute("aria-selected"), "true")
        self.assertTrue(in_sight(tabs[-1]), "the active tab is in sight")
        self.assertTrue(ui.one("new-local-shell").is_displayed())
        # the same title stays apart by its number
        names = [t.get_attribute("innerText").replace("\n", " ").strip() for t in tabs[1:]]
        self.assertEqual(len(set(names)), 15, names)
        self.app.screenshot("fifteen-tabs")
        # the arrows and the wheel scroll the strip; at its end the right arrow is off
        scroll = lambda: self.app.driver.execute_script(
            "return document.querySelector('[data-testid=\"title-bar\"] [role=\"tablist\"]').scrollLeft")
        self.assertFalse(ui.one("tab-scroll-right").is_enabled())
        end = scroll()
        ui.click("tab-scroll-left")
        wait_for(lambda: scroll() < end, 10, "the strip to scroll left")
        self.assertTrue(ui.one("tab-scroll-right").is_enabled())
        left = scroll()
        self.app.driver.execute_script(
            "document.querySelector('[data-testid=\"title-bar\"] [role=\"tablist\"]')"
            ".dispatchEvent(new WheelEvent('wheel', {deltaY: 120, bubbles: true, cancelable: true}))")
        wait_for(lambda: scroll() > left, 10, "the wheel to scroll the strip")
        self.x_keys("Control_L", "Shift_L", "1")
        wait_for(lambda: in_sight(ui.all("title-tab")[0]), 10, "the Home tab back in sight")
        self.press(Keys.PAGE_UP, Keys.CONTROL)
        wait_for(lambda: ui.all("title-tab")[-1].get_attribute("aria-selected") == "true" and in_sight(ui.all("title-tab")[-1]),
                 10, "the last tab in sight again")
        self.close_all_tabs()

    def test_6_two_split_ssh_panes_get_eighty_columns_each(self):
        ui = self.ui()
        type(self).sshd = Sshd()
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "wide box", "kind": "ssh", "host": "127.0.0.1", "port": self.sshd.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}}})
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row")
                                     if "wide box" in (r.get_attribute("textContent") or "")), None), 20, "the saved row")
        ActionChains(self.app.driver).double_click(row).perform()
        ui.click("hostkey-accept")
        [a] = ui.wait_connected(1, 60)
        # the screen's full width, the sidebar hidden: two halves of 700 px
        self.app.driver.set_window_size(1400, 880)
        self.press("D", Keys.CONTROL, Keys.SHIFT, into=a)
        a, b = ui.wait_connected(2, 60)
        # the sidebar out of the way, from a terminal
        self.press("B", Keys.CONTROL, Keys.SHIFT, into=b)
        ui.gone("sidebar-search")

        def cols(term):
            ui.type_in(term, "echo COLS=$(tput cols):\n")
            return int(wait_for(lambda: re.findall(r"COLS=(\d+):", ui.term_text(term)), 20, "the column count")[-1])

        toggles = ui.visible("file-panel-toggle")
        self.assertEqual(len(toggles), 2)
        self.assertEqual([t.get_attribute("aria-pressed") for t in toggles], ["false", "false"])
        for term in (a, b):
            wait_for(lambda: cols(term) >= 80, 20, "80 columns")
        self.app.screenshot("split-ssh-panes")
        # the panel comes back on request, for that pane only, and goes again
        toggles[0].click()
        ui.one("sftp-browser")
        self.assertEqual(len(ui.visible("sftp-browser")), 1)
        self.app.screenshot("split-ssh-file-panel")
        toggles = ui.visible("file-panel-toggle")
        toggles[0].click()
        wait_for(lambda: not ui.visible("sftp-browser"), 10, "the panel to go")
        self.press("B", Keys.CONTROL, Keys.SHIFT, into=a)
        ui.one("sidebar-search")

    def test_7_the_rest_as_a_user_sees_it(self):
        ui = self.ui()
        d = self.app.driver
        d.set_window_size(1280, 820)
        self.close_all_tabs()
        rect = lambda el: d.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.top, r.bottom, r.height];", el)

        # A terminal that logs: the status bar keeps one line of its height.
        ui.click("new-local-shell")
        [t] = ui.wait_connected(1)
        self.palette("log this terminal")
        ui.click("confirm-ok")
        ui.one("status-log")
        self.assertEqual(rect(ui.one("status-bar"))[2], 24)
        self.assertLessEqual(rect(ui.one("status-log"))[2], 20)
        self.app.screenshot("status-bar-logging")
        self.palette("stop logging")
        ui.gone("status-log")
        self.close_all_tabs()

        # The editor at 1280x820: Save in sight; a select as tall as a field; placeholders dimmed.
        ui.click("sidebar-new-session")
        ui.one("session-editor")
        save = ui.one("editor-save")
        self.assertLessEqual(rect(save)[1], d.execute_script("return innerHeight"))
        heights = d.execute_script("""
const f = document.querySelector('[data-testid="session-editor"]');
const s = f.querySelector('select'), i = f.querySelector('input[type="text"], input:not([type])');
return [s && s.getBoundingClientRect().height, i && i.getBoundingClientRect().height];""")
        if heights[0]:
            self.assertEqual(round(heights[0]), round(heights[1]))
        self.app.screenshot("editor-1280x820")
        self.press(Keys.ESCAPE)
        ui.gone("session-editor")

        # Help & changelog from the sidebar, its downloads page, the version line.
        ui.click("sidebar-help")
        ui.one("help")
        self.assertIn("local vault", ui.text("sidebar-version"))
        self.app.screenshot("help-changelog")
        next(b for b in ui.visible("help-tab") if b.get_attribute("data-section") == "downloads").click()
        page = ui.one("download-links").text
        self.assertIn("tar.gz", page)
        self.assertNotIn("Mac", page)
        self.app.screenshot("help-downloads")
        next(b for b in ui.visible("help-tab") if b.get_attribute("data-section") == "shortcuts").click()
        self.assertIn("Ctrl+Shift+T", ui.one("help").text)
        self.app.screenshot("help-shortcuts")
        self.press(Keys.ESCAPE)
        ui.gone("help")

        # Home's display options open the connection settings; the Ctrl-click file option.
        ui.click("home-display-options")
        ui.one("settings")
        self.app.screenshot("settings-connections")
        next(b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "terminal").click()
        box = ui.one("file-links-option")
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
        self.assertTrue(box.is_selected())
        self.app.screenshot("settings-terminal-file-links")
        self.press(Keys.ESCAPE)
        ui.gone("settings")

        # Controls drawn from the icon set: the new macro and new tunnel buttons.
        self.palette("macros")
        new = ui.one("macro-new")
        self.assertTrue(new.find_elements(By.CSS_SELECTOR, "svg"))
        self.app.screenshot("macros-new")
        self.press(Keys.ESCAPE)
        ui.gone("macros")
        self.palette("tunnels")
        self.assertTrue(ui.one("tunnel-new").find_elements(By.CSS_SELECTOR, "svg"))
        self.app.screenshot("tunnels-new")
        self.press(Keys.ESCAPE)
        ui.gone("tunnels")

        # Home as cards with a long address.
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "a host with a long address", "kind": "ssh",
            "host": "build-server-with-a-really-long-name.internal.example.org", "port": 2222,
            "user": "deployment-automation", "auth": {"type": "agent"}}})
        ui.click("sidebar-lock")
        ui.one("vault-gate")
        ui.unlock()
        ui.gone("vault-gate")
        ui.one("home-card")
        self.app.screenshot("home")

    def test_8_the_menu_bar_in_the_pages_language(self):
        """The GTK menu bar lies outside the page: a picture of the whole display shows it."""
        ui = self.ui()
        ui.click("settings-button")
        ui.one("settings")
        next(b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "general").click()
        chip = wait_for(lambda: next((b for b in ui.one("settings").find_elements(By.CSS_SELECTOR, "button.chip")
                                      if b.text == "Italiano"), None), 10, "the Italian chip")
        chip.click()
        self.press(Keys.ESCAPE)
        ui.gone("settings")
        time.sleep(1)  # the menu bar is rebuilt on the toolkit's thread
        out = os.path.join(self.app.artifacts, "menu-bar-italian.png")
        grab = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                "w = Gdk.get_default_root_window(); "
                "Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()).savev(sys.argv[1], 'png', [], [])")
        subprocess.run(["/usr/bin/python3", "-c", grab, out], env=dict(os.environ, DISPLAY=self.app.world.display),
                       check=True, timeout=30)
        self.assertGreater(os.path.getsize(out), 1000)
        ui.click("settings-button")
        next(b for b in ui.visible("settings-section") if b.get_attribute("data-section") == "general").click()
        # the first language chip is the automatic choice
        ui.one("settings").find_elements(By.CSS_SELECTOR, "button.chip")[0].click()
        self.press(Keys.ESCAPE)
        ui.gone("settings")

    def x_keys(self, *names):
        """Presses the keys (X keysym names) together on the application's display, as a keyboard
        would: the toolkit's accelerators see them, not only the page."""
        code = (
            "import ctypes, sys, time\n"
            "x = ctypes.CDLL('libX11.so.6'); t = ctypes.CDLL('libXtst.so.6')\n"
            "x.XOpenDisplay.restype = ctypes.c_void_p\n"
            "d = ctypes.c_void_p(x.XOpenDisplay(None))\n"
            "t.XTestFakeMotionEvent(d, -1, 300, 300, 0)\n"
            "codes = [x.XKeysymToKeycode(d, x.XStringToKeysym(n.encode())) for n in sys.argv[1:]]\n"
            "for c in codes: t.XTestFakeKeyEvent(d, c, True, 0); x.XFlush(d); time.sleep(0.05)\n"
            "for c in reversed(codes): t.XTestFakeKeyEvent(d, c, False, 0); x.XFlush(d); time.sleep(0.05)\n"
            "x.XCloseDisplay(d)\n")
        subprocess.run(["/usr/bin/python3", "-c", code, *names], env=dict(os.environ, DISPLAY=self.app.world.display),
                       check=True, timeout=30)

    def x_type(self, text):
        """Types `text` (letters, digits, space, minus and line ends) key by key on the display."""
        for ch in text:
            self.x_keys({" ": "space", "\n": "Return", "-": "minus"}.get(ch, ch))

    def test_8a_no_chooser_of_the_web_view_takes_a_terminals_keys(self):
        # Control+. and Control+; would open the web view's emoji chooser over the terminal, which
        # takes every key typed after it until Escape.
        ui = self.ui()
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        ui.click("new-local-shell")
        t = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"
                                   and t.get_attribute("data-term-id") not in before), None), 20, "the new shell")
        self.focus_in(t)
        for chord, word in [(("Control_L", "period"), "dotdot"), (("Control_L", "semicolon"), "semisemi")]:
            self.x_keys(*chord)
            self.x_type(f"echo {word}-42\n")
            wait_for(lambda: any(line.strip() == f"{word}-42" for line in ui.term_text(t).splitlines()), 10,
                     f"the shell to run what was typed after {'+'.join(chord)}")
            self.assertTrue(self.app.driver.execute_script("return !!document.activeElement?.closest('.xterm')"))

        # Control+Shift+U enters a character by its code, as the desktop's terminals do: what is
        # typed shows at the cursor meanwhile, and the character reaches the program.
        self.x_type("od -c\n")
        time.sleep(0.5)
        self.x_keys("Control_L", "Shift_L", "u")
        self.x_type("e9")
        wait_for(lambda: self.app.driver.execute_script(
            "const v = arguments[0].querySelector('.composition-view.active'); return v && v.textContent", t) == "ue9", 10,
            "the code typed so far at the cursor")
        self.x_type(" \n")
        self.x_keys("Control_L", "d")
        ui.wait_term(t, "303 251  \\n")

    def test_9_f11_and_control_shift_q_are_the_windows_even_from_a_terminal_control_q_is_the_programs(self):
        # Keys from the display's keyboard, so that the toolkit's accelerators see them first.
        ui = self.ui()
        ui.click("new-local-shell")
        [t] = ui.wait_connected(1)
        t.find_element(By.CSS_SELECTOR, ".xterm-helper-textarea").click()
        # Full screen needs a window manager, which the test display has none of: what is checked
        # is that F11 never reaches the shell (it would type "~" there).
        self.x_keys("F11")
        self.x_keys("F11")
        ui.type_in(t, "echo alive$((6*7))\n")
        ui.wait_term(t, "alive42")
        prompt_line = next(line for line in ui.term_text(t).splitlines() if "echo alive" in line)
        self.assertNotIn("~echo", prompt_line.replace(" ", ""))
        self.assertTrue(prompt_line.rstrip().endswith("echo alive$((6*7))"), prompt_line)

        # Control+Q (XON, emacs' quoted insert) and Control+_ (undo) reach a program that reads the
        # terminal raw; Control+1 and Control+, neither switch tabs nor open the settings there.
        tabs = len(ui.all("title-tab"))
        ui.type_in(t, "stty -ixon; for i in 1 2; do IFS= read -rsn1 k; printf 'got=%d=\\n' \"'$k\"; done\n")
        time.sleep(0.5)
        self.x_keys("Control_L", "1")
        self.x_keys("Control_L", "comma")
        self.x_keys("Control_L", "q")
        self.x_keys("Control_L", "Shift_L", "minus")
        ui.wait_term(t, "got=31=")
        self.assertIn("got=17=", ui.term_text(t))
        self.assertEqual([len(ui.all("title-tab")), ui.visible("settings")], [tabs, []])
        self.assertEqual(ui.all("title-tab")[-1].get_attribute("aria-selected"), "true")

        # The shell becomes a program that ignores the hang-up: the quit must not leave it running.
        ui.type_in(t, "exec sh -c 'trap \"\" HUP; echo \"hup=$$=up\"; while :; do sleep 0.1; done'\n")
        found = wait_for(lambda: re.search(r"hup=(\d+)=up", ui.term_text(t)), 20, "the program's pid")
        hup = int(found.group(1))
        self.assertFalse(process_ended(hup))
        self.addCleanup(lambda: process_ended(hup) or os.kill(hup, 9))

        [(pid, _)] = [c for c in children(self.app.driver_proc.pid) if c[1] == "zavikterm"]
        self.x_keys("Control_L", "Shift_L", "q")

        wait_for(lambda: process_ended(pid), 20, "the application to quit")
        self.assertTrue(process_ended(hup), "the program in the terminal outlived the application")

if __name__ == "__main__":
    unittest.main()
