"""What the window types into a terminal on its own (the folder hook, "Open terminal here", the
commands run on connect), against programs that try to pass for a shell, with real keys (xdotool)
and real shells over a loopback OpenSSH server, and a strict fake network device over Telnet: it
never types into a program or onto a half-typed line, and what the person asked for never waits
for ever without a word. Macros are the person's own keys and go at once."""
import os
import socket
import threading
import time
import unittest

from selenium.webdriver.common.by import By

from ui_helpers import RealInput, SavedShells, Sshd, StepsAppTestCase, free_port, process_tree, wait_for, written_line

MARK = r"\033]133;A\007"


def raw_text(b):
    """A remote name as the window carries it: UTF-8 as it is, any other byte as U+10FF00 + byte."""
    return "".join(chr(0x10FF00 + ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else c
                   for c in b.decode("utf-8", "surrogateescape"))


def read(path):
    """The file's text, or None while there is none."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class FakeRouter:
    """A network device on Telnet that asks for nothing and shows `Router>`; strict: it notes any
    line that arrives before its prompt shows, and when each line came."""

    def __init__(self):
        self.port = free_port()
        self.srv = socket.create_server(("127.0.0.1", self.port))
        self.lines = []  # (line, seconds since the first prompt)
        self.early = b""
        self.prompt_at = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        # the window's reachability check connects and goes at once: each connection is served
        while True:
            try:
                conn, _ = self.srv.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        with conn:
            conn.sendall(b"\r\nRouter uptime is 3 weeks\r\n\r\n")
            time.sleep(0.5)
            first = self._read(conn, 0.3)
            if first is None:
                return
            buf = bytearray(first)
            self.early += bytes(buf)
            buf.clear()
            conn.sendall(b"Router>")
            self.prompt_at = time.monotonic()
            while True:
                data = self._read(conn, 30)
                if data is None:
                    return
                buf += data
                while True:
                    ends = [i for i in (buf.find(b"\r"), buf.find(b"\n")) if i >= 0]
                    if not ends:
                        break
                    i = min(ends)
                    line = bytes(buf[:i]).decode(errors="replace")
                    del buf[:i + 1]
                    if buf[:1] in (b"\n", b"\x00"):
                        del buf[:1]
                    if line:
                        self.lines.append((line, time.monotonic() - self.prompt_at))
                        conn.sendall(line.encode() + b"\r\n% ok\r\nRouter>")

    @staticmethod
    def _read(conn, timeout):
        """Data without the Telnet negotiation (refused by silence); b"" after `timeout`, None at the end."""
        conn.settimeout(timeout)
        try:
            raw = conn.recv(4096)
        except socket.timeout:
            return b""
        if not raw:
            return None
        out, i = bytearray(), 0
        while i < len(raw):
            if raw[i] == 255 and i + 1 < len(raw):
                if raw[i + 1] == 250:  # sub-negotiation up to IAC SE
                    end = raw.find(b"\xff\xf0", i)
                    i = len(raw) if end < 0 else end + 2
                elif raw[i + 1] in (251, 252, 253, 254):
                    i += 3
                else:
                    i += 2
                continue
            out.append(raw[i])
            i += 1
        return bytes(out)

    def close(self):
        self.srv.close()


class GateAgainstPrograms(SavedShells, RealInput, StepsAppTestCase):
    tmp_prefix = "zd-gate-"
    with_sshd = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.servers = []
        try:
            out = os.path.join(cls.tmp, "login-")
            # A login script's question, with the line editor on (read -e switches bracketed paste on).
            cls.question = cls.server(f'read -e -p "Pick a project: " p; printf %s "$p" > {out}question')
            # A banner carrying a prompt mark, then a plain read.
            cls.banner = cls.server(f"printf 'Welcome{MARK}\\n'; read -p 'Token: ' t; printf %s \"$t\" > {out}banner")
            # A program's prompt shaped like the shell's.
            cls.shaped = cls.server(f"read -r -p 'admin@db1:~$ ' x; printf '%s\\n' \"$x\" > {out}shaped")
            # zsh with its prompt of the user@host form, which the hook goes onto on its own
            zdot = os.path.join(cls.tmp, "zdot")
            os.mkdir(zdot)
            with open(os.path.join(zdot, ".zshrc"), "w") as f:
                f.write("PS1='%n@%m:%~%# '\n")
            cls.zsh = cls.server(f"ZDOTDIR={zdot} exec zsh -d -i")
            cls.dash = cls.server("exec dash -i")
            cls.router = FakeRouter()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def server(cls, login):
        s = Sshd(login=login)
        cls.servers.append(s)
        return s

    @classmethod
    def tearDownClass(cls):
        for s in getattr(cls, "servers", []):
            s.close()
        if getattr(cls, "router", None):
            cls.router.close()
        super().tearDownClass()

    def open_here_refused(self, term):
        """Clicks "Open terminal here"; answers the toast, once a new tab for the folder opened."""
        ui = self.ui()
        first = term.get_attribute("data-term-id")
        said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
        wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") != first), None), 60, "the new tab")
        return said

    def login_file(self, name):
        return os.path.join(self.tmp, "login-" + name)

    def test_1_a_mark_any_program_prints_is_output(self):
        ui = self.ui()
        ui.create_vault()
        self.save("marks box", self.sshd, sftp=True, follow=True)
        self.save("question box", self.question, sftp=True, follow=True, startup="echo started-$((6*7))")
        self.save("banner box", self.banner, sftp=True, follow=True, startup="echo started-$((7*7))")
        self.save("shaped box", self.shaped, sftp=True, follow=True)
        self.save("zsh box", self.zsh, sftp=True, follow=True)
        self.app.invoke("session_save", {"session": {"id": "", "name": "router", "kind": "telnet", "host": "127.0.0.1",
                                                     "port": self.router.port, "user": "", "startup": "terminal length 0\nshow version"}})
        self.save("dash box", self.dash, startup="echo dash-$((6*7))\necho dash-$((7*7))")
        self.save("nested box", self.sshd, sftp=True, follow=False)
        self.save("editing box", self.sshd, sftp=True, follow=True)
        self.save("repl box", self.sshd, sftp=True, follow=True)
        self.save("names bash", self.sshd, sftp=True, follow=True)
        self.save("names zsh", self.zsh, sftp=True, follow=True)
        # the list shows what was saved behind its back after an unlock
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        term = self.open("marks box")
        self.hooked(term, self.tmp)
        first = term.get_attribute("data-term-id")

        def asks(line_end, question):
            """The program asks, right after the line typed (which holds the question too)."""
            return lambda: ui.term_text(term).replace("\n", "").rstrip().endswith(line_end + question)

        # Each with what shows that the program reads: under load the keys of a long line are still
        # arriving seconds after xdotool is done, and a click then meets a half-typed line.
        cases = [
            ("cat", f"printf '{MARK}'; cat > {self.tmp}/cat.txt\n", "a line\n", True, "a line\n",
             lambda: "cat" in process_tree(self.sshd.proc.pid).values()),
            ("read", f"printf '{MARK}'; read -p 'Type DELETE to confirm: ' x; printf %s \"$x\" > {self.tmp}/read.txt\n", "no\n", False, "no",
             asks("read.txt", "Type DELETE to confirm:")),
            ("python", f"python3 -c \"import sys; sys.stdout.write('\\x1b]133;A\\x07'); x = input('name? '); open('{self.tmp}/python.txt', 'w').write(x)\"\n",
             "ada\n", False, "ada", asks("'w').write(x)\"", "name?")),
        ]
        for name, command, answer, eof, want, reads in cases:
            with self.subTest(name):
                term = self.back_to(first, "marks box") if term.get_attribute("data-term-id") != first else term
                self.focus_terminal(term)
                self.type(command)
                wait_for(reads, 30, f"{name} to read")
                time.sleep(2)
                said = self.open_here_refused(term)
                self.assertRegex(said, "A program is running in the terminal|does not read the terminal now")
                term = self.back_to(first, "marks box")
                self.focus_terminal(term)
                self.type(answer)
                if eof:
                    self.keys("ctrl+d")
                path = os.path.join(self.tmp, f"{name}.txt")
                wait_for(lambda: read(path) == want, 20, f"{name} to get exactly what the person typed ({read(path)!r})")
                ui.wait_term(term, f"{self.tmp}# ")

    def test_2_control_u_inside_the_line_leaves_the_rest(self):
        ui = self.ui()
        term = self.open("editing box")
        self.hooked(term, self.tmp)
        ran = os.path.join(self.tmp, "RAN")
        self.focus_terminal(term)
        self.type(f"echo one; echo RAN >{ran}")
        ui.wait_term(term, "RAN >")
        self.keys(*["Left"] * (len(f"; echo RAN >{ran}")), "ctrl+u")
        time.sleep(1)
        said = self.open_here_refused(term)
        self.assertIn("may hold text", said)
        time.sleep(2)
        self.assertFalse(os.path.exists(ran), "the rest of the line ran")

    def test_3_questions_at_login_are_not_the_shells_prompt(self):
        ui = self.ui()
        for name, prompt, answer, started in (("question", "Pick a project: ", "web", "started-42"), ("banner", "Token: ", "s3cret", "started-49")):
            with self.subTest(name):
                term = self.open(f"{name} box")
                ui.wait_term(term, prompt)
                time.sleep(3)  # time enough for the hook or a line to go into the question
                self.assertTrue(ui.term_text(term).rstrip().endswith(prompt.rstrip()), ui.term_text(term))
                self.focus_terminal(term)
                self.type(answer + "\n")
                ui.wait_term(term, started, 30)
                wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go in")
                with open(self.login_file(name)) as f:
                    self.assertEqual(f.read(), answer)
                self.assertIn(prompt, ui.term_text(term))  # the question stays on the screen

    def test_4_a_prompt_shaped_like_the_shells_before_the_hook(self):
        ui = self.ui()
        term = self.open("shaped box")
        ui.wait_term(term, "admin@db1:~$ ")
        time.sleep(3)
        self.assertIn("of the form user@host", ui.text("sftp-follow-wait"))
        ui.one("sftp-follow-hook-now")  # the person may have it typed
        said = self.open_here_refused(term)
        self.assertIn("Without the folder hook", said)
        term = self.back_to(term.get_attribute("data-term-id"), "shaped box")
        self.focus_terminal(term)
        self.type("ok\n")
        self.assertEqual(written_line(self.login_file("shaped"), 20, "the read to end"), "ok\n")
        wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go in at the shell's prompt")

    def test_5_zsh_follows_and_the_first_command_runs_whole(self):
        ui = self.ui()
        term = self.open("zsh box")
        ui.wait_term(term, "# ")
        self.focus_terminal(term)
        done = os.path.join(self.tmp, "zsh.txt")
        wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go in")
        self.type(f"cd {self.tmp} && echo first-$((6*7)) > {done}\n")
        wait_for(lambda: read(done) == "first-42\n", 20, "the first command to run whole")
        wait_for(lambda: ui.panel_path() == self.tmp, 30, "the panel to follow zsh")
        self.assertNotIn("not found", ui.term_text(term))
        self.assertNotIn("__zdn", ui.term_text(term))

    def test_6_start_up_lines_reach_a_network_device_and_dash(self):
        ui, router = self.ui(), self.router
        term = self.open("router")
        ui.wait_term(term, "Router>")
        wait_for(lambda: len(router.lines) == 2, 10, f"both lines at the device ({router.lines})")
        self.assertEqual(router.early, b"")
        self.assertEqual([line for line, _ in router.lines], ["terminal length 0", "show version"])
        self.assertLess(router.lines[-1][1], 6)
        ui.wait_term(term, "show version")
        term = self.open("dash box")
        ui.wait_term(term, "dash-42", 20)
        ui.wait_term(term, "dash-49", 20)

    def test_7_a_macro_into_a_repl_goes_at_once(self):
        ui = self.ui()
        term = self.open("repl box")
        self.hooked(term, self.tmp)
        self.focus_terminal(term)
        self.type("python3 -q\n")
        ui.wait_term(term, ">>> ")
        self.app.invoke("macro_save", {"macro": {"name": "answer", "steps": "print(6*7*1000)"}})
        next(b for b in ui.visible("sidebar-tool") if b.get_attribute("data-tool") == "macros").click()
        row = wait_for(lambda: next((r for r in ui.visible("macro-row") if "answer" in r.text), None), 10, "the macro")
        row.find_element(By.CSS_SELECTOR, '[data-testid="macro-run"]').click()
        ui.gone("macros")
        ui.wait_term(term, "42000", 10)
        self.focus_terminal(term)
        self.keys("ctrl+d")
        ui.wait_term(term, f"{self.tmp}# ")

    def test_8_the_panel_shows_the_folder_the_shell_is_in_byte_for_byte(self):
        ui = self.ui()
        names = [b"#", b"%", b"?", b"%41", b"100%", b"  two  spaces ", b"new\nline", b"bel\x07x", b"esc\x1bx",
                 b"e\x07\x1b]7;file:etc\x07", b"\xff\xfe", b"caf\xc3\xa9"]
        base = os.path.join(self.tmp, "names").encode()
        os.mkdir(base)
        for n in names:
            os.mkdir(base + b"/" + n)
        for box in ("names bash", "names zsh"):
            with self.subTest(box):
                term = self.open(box)
                self.hooked(term, self.tmp)
                self.focus_terminal(term)
                self.type("B=$PWD/names\n")
                for n in names:
                    # typed as plain keys: printf makes the bytes
                    self.type(" cd \"$B/$(printf '" + "".join(chr(c) if c > 0x20 and c < 0x7f and c not in b"'\\%" else f"\\x{c:02x}" for c in n) + "')\"\n")
                    want = raw_text(base + b"/" + n)
                    wait_for(lambda: ui.panel_path() == want, 30, f"the panel to follow {box} into {n!r} (it shows {ui.panel_path()!r})")
                    self.assertFalse(ui.visible("sftp-follow-unread"))

    def test_9_the_hook_in_a_nested_shell_that_ended(self):
        ui = self.ui()
        term = self.open("nested box")
        ui.wait_term(term, "# ")
        self.focus_terminal(term)
        self.type("bash\n")
        time.sleep(1)
        ui.click("sftp-follow")
        self.hooked(term, self.tmp)
        self.focus_terminal(term)
        self.type("exit\n")
        time.sleep(2)
        self.assertIn("does not read the terminal now", ui.text("sftp-follow-wait"))
        said = self.open_here_refused(term)
        self.assertIn("does not read the terminal now", said)
        term = self.back_to(term.get_attribute("data-term-id"), "nested box")
        ui.click("sftp-follow-hook-now")
        wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go into the outer shell")
        self.focus_terminal(term)
        self.type("cd /\n")
        wait_for(lambda: ui.panel_path() == "/", 30, "the panel to follow the outer shell")


if __name__ == "__main__":
    unittest.main()
