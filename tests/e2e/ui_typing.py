"""What the window types into a terminal for the person, with real keys (xdotool through the X
server) and a real shell over a loopback OpenSSH server: it goes only onto a shell prompt known to
wait on an empty line. "Open terminal here" never runs a half-typed line; following the folder
never types into a program that reads (cat, top); the commands run on connect wait for a slow
login's prompt; a terminal that moves to its own window and back keeps its screen and its folder."""
import os
import time
import unittest


from ui_helpers import RealInput, SavedShells, Sshd, StepsAppTestCase, wait_for

TOKEN = "zdtoken42"


class TypingForThePerson(SavedShells, RealInput, StepsAppTestCase):
    tmp_prefix = "zd-typing-"
    with_sshd = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            # A login that takes its time and then reads a secret with the terminal's echo off.
            cls.token = os.path.join(cls.tmp, "token")
            cls.slow = Sshd(login=f'sleep 2; read -rs -p "Token: " t; echo; printf %s "$t" > {cls.token}')
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "slow", None):
            cls.slow.close()
        super().tearDownClass()

    def panel_path(self):
        return self.ui().panel_path()

    def test_1_open_terminal_here_types_nothing_onto_a_half_typed_line(self):
        ui = self.ui()
        ui.create_vault()
        for name in ("here box", "cat box", "top box", "detach box"):
            self.save(name, self.sshd, sftp=True, follow=name == "detach box")
        start = os.path.join(self.tmp, "start")
        os.mkdir(start)
        self.save("slow box", self.slow, sftp=True, follow=True, start_dir=start, startup="echo started-$((6*7))")
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")

        victim = os.path.join(self.tmp, "victim")
        os.mkdir(victim)
        with open(os.path.join(victim, "keep.txt"), "w") as f:
            f.write("kept\n")
        term = self.open("here box")
        ui.wait_term(term, "#")
        self.ui().panel_go(victim)
        self.focus_terminal(term)
        self.type("rm -rf ")
        ui.wait_term(term, "# rm -rf")
        first = term.get_attribute("data-term-id")
        # Nothing was typed behind "rm -rf": the folder opens in a new tab, and the window says why.
        said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
        time.sleep(2)
        self.assertTrue(os.path.exists(os.path.join(victim, "keep.txt")), "the half-typed line ran")
        self.assertIn("Without the folder hook", said)
        there = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") != first
                                       and "/victim#" in ui.term_text(t)), None), 60, "the new tab at the folder")
        self.assertNotIn("rm -rf", ui.term_text(there))
        # The first tab still holds the line as typed, and its panel says why nothing went there.
        tab = next(t for t in ui.visible("title-tab") if "here box" in (t.get_attribute("textContent") or "") and t.get_attribute("aria-selected") != "true")
        self.app.driver.execute_script("arguments[0].click()", tab)  # the tab, not its close button
        term = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") == first), None), 10, "the first tab")
        self.assertTrue(ui.term_text(term).rstrip().endswith("# rm -rf"), ui.term_text(term))
        self.assertIn("Without the folder hook", ui.text("sftp-cd-note"))
        self.focus_terminal(term)
        self.keys("ctrl+u")

    def test_2_follow_never_types_into_a_program_that_reads(self):
        ui = self.ui()
        notes = os.path.join(self.tmp, "notes.txt")
        term = self.open("cat box")
        ui.wait_term(term, "#")
        self.focus_terminal(term)
        self.type(f"cat > {notes}\n")
        # Keys that come before the shell hands the terminal back to cat's line mode are read but
        # never echoed; the file appears just after that hand-over.
        wait_for(lambda: os.path.exists(notes), 30, "cat to run")
        self.type("a line")
        ui.wait_term(term, "a line")
        ui.click("sftp-follow")
        # For the gate's settling time after the echo of "a line" it cannot tell cat from a shell
        # still drawing, and says a program runs; the reason shows once the output has settled.
        wait_for(lambda: "of the form user@host" in ui.text("sftp-follow-wait"), 10, "the reason to show")
        self.focus_terminal(term)
        self.keys("Return")
        time.sleep(3)  # time enough for a hook to go into cat
        self.assertIn("prompt", ui.text("sftp-follow-wait"))
        self.keys("ctrl+d")
        ui.gone("sftp-follow-wait", 30)
        self.type(f"cd {self.tmp}\n")
        wait_for(lambda: self.panel_path() == self.tmp, 30, "the panel to follow the shell")
        with open(notes) as f:
            self.assertEqual(f.read(), "a line\n")

        # top redraws its screen without the alternate screen: the hook waits until it ends.
        term = self.open("top box")
        ui.wait_term(term, "#")
        self.focus_terminal(term)
        self.type("top -d 1\n")
        ui.wait_term(term, "load average")
        # Which of the two reasons shows depends on how fresh top's last redraw is; either way it waits.
        waits = r"program running in the terminal ends|of the form user@host"
        ui.click("sftp-follow")
        self.assertRegex(ui.text("sftp-follow-wait"), waits)
        time.sleep(3)
        ui.wait_term(term, "load average")
        self.assertRegex(ui.text("sftp-follow-wait"), waits)
        self.focus_terminal(term)
        self.keys("q")
        ui.gone("sftp-follow-wait", 30)
        self.type(f"cd {self.tmp}\n")
        wait_for(lambda: self.panel_path() == self.tmp, 30, "the panel to follow the shell")

    def test_3_commands_run_on_connect_wait_for_a_slow_login(self):
        ui = self.ui()
        term = self.open("slow box")
        ui.wait_term(term, "Token:")
        self.assertIn("first prompt", ui.text("terminal-held"))
        time.sleep(3)  # a line typed ahead would be taken by the login's read meanwhile
        self.focus_terminal(term)
        self.type(TOKEN + "\n")
        ui.wait_term(term, "started-42", 60)
        ui.wait_term(term, "/start# ")
        ui.gone("terminal-held")
        with open(self.token) as f:
            self.assertEqual(f.read(), TOKEN)
        self.assertNotIn("read -rs", ui.term_text(term))
        self.assertNotIn("__mt", ui.term_text(term))

    def test_4_detach_and_reattach_keep_the_screen_and_the_folder(self):
        ui, d = self.ui(), self.app.driver
        term = self.open("detach box")
        ui.wait_term(term, "#")
        self.focus_terminal(term)
        wait_for(lambda: not ui.visible("sftp-follow-wait"), 30, "the hook to go in")
        self.type(f"cd {self.tmp}\n")
        wait_for(lambda: self.panel_path() == self.tmp, 30, "the panel to follow the shell")
        # The folder is reported just before the prompt is drawn: a line typed in between would be
        # echoed ahead of the prompt by the terminal itself.
        ui.wait_term(term, f"{self.tmp}# ")
        self.type("echo one-$((6*7))\n")
        ui.wait_term(term, "one-42")
        tab = term.get_attribute("data-term-id")

        def same_screen(t):
            shown = ui.term_text(t)
            self.assertNotIn("read -rs", shown)
            self.assertNotIn("__mt", shown)
            lines = shown.split("\n")
            self.assertTrue(any(line.startswith("root@") and line.rstrip().endswith("# echo one-$((6*7))") for line in lines), shown)

        def follows():
            wait_for(lambda: self.panel_path() == self.tmp, 30, "the panel at the shell's folder")
            self.assertTrue(ui.one("sftp-follow").is_selected())

        main, handle = ui.detach(term)
        d.switch_to.window(handle)
        [moved] = ui.wait_connected(1)
        self.assertEqual(moved.get_attribute("data-term-id"), tab)
        ui.wait_term(moved, "one-42")
        same_screen(moved)
        follows()

        ui.click("detached-reattach")
        wait_for(lambda: handle not in d.window_handles, 30, "the detached window to close")
        d.switch_to.window(main)
        back = wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") == tab), None), 30, "the terminal back")
        ui.wait_term(back, "one-42")
        same_screen(back)
        follows()


if __name__ == "__main__":
    unittest.main()
