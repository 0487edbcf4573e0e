"""The window types into a terminal on its own only with proof that the shell's prompt waits on an
empty line: the shell's own marked prompt with nothing sent since. Real keys (xdotool), real
shells (bash, zsh) over a loopback OpenSSH server, one of them behind a link that delays what the
server sends. Where there is no proof, "Open terminal here" opens the folder in a new tab whose
shell starts there, and types nothing into the first; start-up lines wait for a prompt like the
first one and are offered, with what the screen shows, when none comes."""
import os
import socket
import threading
import time
import unittest

from ui_helpers import RealInput, SavedShells, Sshd, StepsAppTestCase, free_port, wait_for, written_line


def lines_of(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class SlowLink:
    """A loopback TCP relay to `port` that holds what the server sends for `delay` seconds (0 at
    first), as a slow link does with the echo of each key."""

    def __init__(self, port):
        self.port = free_port()
        self.target = port
        self.delay = 0.0
        self.srv = socket.create_server(("127.0.0.1", self.port))
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.srv.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            self.conns += [client, server]
            threading.Thread(target=self._pipe, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, True), daemon=True).start()

    def _pipe(self, src, dst, held):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if held and self.delay:
                    # each chunk waits its own time, in order, as on a long line
                    due = time.monotonic() + self.delay
                    time.sleep(max(0.0, due - time.monotonic()))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.srv.close()
        for s in self.conns:
            s.close()


class TypingNeedsProof(SavedShells, RealInput, StepsAppTestCase):
    tmp_prefix = "zd-proof-"
    with_sshd = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.servers = []
        cls.link = None
        try:
            # zsh in emacs mode with a prompt of the user@host forms, and one with a right prompt too.
            for name, rc in (("zsh", ""), ("rprompt", "RPROMPT='[%D{%H:%M}]'\n")):
                zdot = os.path.join(cls.tmp, "zdot-" + name)
                os.mkdir(zdot)
                with open(os.path.join(zdot, ".zshrc"), "w") as f:
                    f.write("bindkey -e\nPS1='%n@%m:%~%# '\nHISTSIZE=100\n" + rc)
                server = Sshd(login=f"ZDOTDIR={zdot} exec zsh -d -i")
                cls.servers.append(server)
                setattr(cls, name, server)
            cls.link = SlowLink(cls.sshd.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for s in getattr(cls, "servers", []):
            s.close()
        if getattr(cls, "link", None):
            cls.link.close()
        super().tearDownClass()

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def new_tab_at(self, term, folder, prompt_end="# "):
        """Clicks "Open terminal here"; answers the toast, once a new tab shows its shell's prompt in
        the folder."""
        ui = self.ui()
        first = term.get_attribute("data-term-id")
        said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
        there = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") != first
                                       and f"{folder}{prompt_end}" in ui.term_text(t)), None), 60, "the new tab in the folder")
        self.assertNotIn(" cd ", ui.term_text(there))  # it started there: nothing was typed into it
        return said

    def ran_once(self, title, name, more=lambda folder: ""):
        """Opens `title` with the hook in, at a folder of its own, and runs a line there that counts
        its runs in a file; the terminal, the folder and the file."""
        folder = self.folder(name)
        count = os.path.join(folder, "count")
        term = self.open(title)
        self.hooked(term, folder)
        self.type(f"echo x >> {count}{more(folder)}\n")
        wait_for(lambda: lines_of(count) == ["x"], 20, "the line to run once")
        self.ui().wait_term(term, f"{folder}# ")
        time.sleep(1)
        return term, folder, count

    def test_1_zsh_control_r_with_nothing_typed(self):
        ui = self.ui()
        ui.create_vault()
        self.save("zsh box", self.zsh, sftp=True, follow=True)
        self.save("rprompt box", self.rprompt, sftp=True, follow=True)
        self.save("bash box", self.sshd, sftp=True, follow=True)
        self.app.invoke("session_save", {"session": {
            "id": "", "name": "slow box", "kind": "ssh", "host": "127.0.0.1", "port": self.link.port, "user": "root",
            "auth": {"type": "key_file", "path": self.sshd.client_key, "passphrase": None}, "sftp": True, "follow": True}})
        self.save("plain box", self.sshd, sftp=True, follow=False)
        installer = os.path.join(self.tmp, "install.sh")
        answer = os.path.join(self.tmp, "answer")
        with open(installer, "w") as f:
            f.write("printf 'Downloading… 45%%'; sleep 2; printf '\\rDownloading… 100%%\\n'\n"
                    f"read -p 'Continue? [y/N] ' a; printf '%s\\n' \"$a\" > {answer}\n")
        self.save("installer box", self.sshd, sftp=False, startup=f"bash {installer}\necho second-$((6*7))")
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")

        # A line in the history that Enter would run again, found by the text "cd" would type.
        term, folder, count = self.ran_once("zsh box", "z", lambda folder: f"; cd '{folder}'")
        self.keys("ctrl+r")
        ui.wait_term(term, "bck-i-search")
        said = self.new_tab_at(term, folder)
        self.assertIn("may hold text", said)
        time.sleep(2)
        self.assertEqual(lines_of(count), ["x"], "the line from the history ran again")
        term = self.back_to(term.get_attribute("data-term-id"), "zsh box")
        self.focus_terminal(term)
        self.keys("ctrl+g")

    def test_2_up_on_a_slow_link(self):
        ui = self.ui()
        term, folder, count = self.ran_once("slow box", "slow")
        # "Open terminal here" a second after Up, before its echo has come back.
        self.link.delay = 3
        try:
            self.keys("Up")
            time.sleep(1.3)
            said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
            self.assertIn("may hold text", said)
            time.sleep(4)
        finally:
            self.link.delay = 0
        self.assertEqual(lines_of(count), ["x"], "the recalled line ran")
        term = self.back_to(term.get_attribute("data-term-id"), "slow box")
        ui.wait_term(term, f"{folder}# echo x >> {count}")
        self.focus_terminal(term)
        self.keys("ctrl+u")

    def test_3_the_widgets_answer_to_a_query(self):
        ui = self.ui()
        folder = self.folder("query")
        term = self.open("bash box")
        self.hooked(term, folder)
        self.type("printf '\\033[6n'\n")
        ui.wait_term(term, "printf '\\033[6n'")
        time.sleep(1)
        said = self.new_tab_at(term, folder)
        self.assertIn("may hold text", said)
        term = self.back_to(term.get_attribute("data-term-id"), "bash box")
        time.sleep(1)
        self.assertNotIn("command not found", ui.term_text(term))
        self.assertNotIn(" cd '", ui.term_text(term))

    def test_4_a_read_with_a_prompt_like_the_shells(self):
        ui = self.ui()
        folder = self.folder("read")
        out = os.path.join(self.tmp, "read.txt")
        term = self.open("plain box")
        ui.wait_term(term, "# ")
        ui.panel_go(folder)
        self.focus_terminal(term)
        self.type(f"read -e -r -p 'admin@db1:~$ ' x; printf '%s\\n' \"$x\" > {out}\n")
        ui.wait_term(term, "admin@db1:~$ ")
        time.sleep(1)
        said = self.new_tab_at(term, folder)
        self.assertIn("Without the folder hook", said)
        term = self.back_to(term.get_attribute("data-term-id"), "plain box")
        self.focus_terminal(term)
        self.type("ok\n")
        self.assertEqual(written_line(out, 20, "the read to end"), "ok\n")

    def test_5_start_up_lines_never_answer_a_question(self):
        ui = self.ui()
        answer = os.path.join(self.tmp, "answer")
        term = self.open("installer box")
        ui.wait_term(term, "Continue? [y/N] ", 30)
        held = ui.one("terminal-held", 15)
        self.assertIn("Continue? [y/N]", held.text)
        self.assertNotIn("second-42", ui.term_text(term))
        self.focus_terminal(term)
        self.type("n\n")
        self.assertEqual(written_line(answer, 20, "the installer to end"), "n\n")
        ui.wait_term(term, "second-42", 20)  # onto the next prompt like the first
        ui.gone("terminal-held")

    def test_6_zsh_with_a_right_prompt_takes_the_hook(self):
        ui = self.ui()
        folder = self.folder("rprompt")
        term = self.open("rprompt box")
        ui.wait_term(term, "]")
        self.hooked(term, folder)
        self.assertNotIn("__zdn", ui.term_text(term))


if __name__ == "__main__":
    unittest.main()
