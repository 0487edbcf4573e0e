""""Open terminal here" in the real window against real local accounts over loopback OpenSSH: a fish
account with a hostile folder name gets a tab whose shell starts in that folder and runs nothing of
the name; a folder removed since it was listed starts the shell at home and says so; a forced
command is not taken for a shell that started there; an account that runs no shell (/bin/false,
SFTP only) gets one sentence and no closed tab."""
import os
import pwd
import shutil
import time
import unittest

from selenium.webdriver.common.keys import Keys

from ui_helpers import RealInput, SavedShells, Sshd, StepsAppTestCase, account, tempdir, wait_for

def shell_folders(uid, comm):
    """The folders the account's processes named `comm` run in."""
    out = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}").st_uid == uid and open(f"/proc/{pid}/comm").read().strip() == comm:
                out.add(os.readlink(f"/proc/{pid}/cwd"))
        except OSError:
            pass
    return out


HOSTILE = "proj\\';touch PWNED_BY_FOLDER;exec $SHELL -l;#"
# as the window shows it: a backslash written \\
HOSTILE_SHOWN = HOSTILE.replace("\\", "\\\\")


class OpenHere(SavedShells, RealInput, StepsAppTestCase):
    tmp_prefix = "zd-open-here-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = None
        try:
            cls.fish_home = account("zd-ui-open-fish", "/usr/bin/fish")
            cls.none_home = account("zd-ui-open-false", "/bin/false")
            cls.forced_home = account("zd-ui-open-forced", "/bin/sh")
            # busybox picks its applet by the name it runs under
            os.makedirs("/var/lib/zd-test-shells", exist_ok=True)
            try:
                os.symlink("/usr/bin/busybox", "/var/lib/zd-test-shells/ash")
            except FileExistsError:
                pass
            cls.ash_home = account("zd-ui-open-ash", "/var/lib/zd-test-shells/ash")
            # a bastion's menu: its file panel still has SFTP
            cls.bin = tempdir("zd-open-here-bin-")
            os.chmod(cls.bin, 0o755)
            menu = os.path.join(cls.bin, "menu")
            with open(menu, "w") as f:
                f.write('#!/bin/sh\n[ "$SSH_ORIGINAL_COMMAND" = internal-sftp ] && exec /usr/lib/openssh/sftp-server\n'
                        'printf "Bastion menu\\n1) db\\n2) web\\n"\nexec /bin/sh -i\n')
            os.chmod(menu, 0o755)
            cls.server = Sshd(accounts=True, extra=f"Match User zd-ui-open-forced\n  ForceCommand {menu}\n")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None):
            cls.server.close()
        for home in (getattr(cls, "fish_home", None),):
            if home:
                shutil.rmtree(os.path.join(home, "ui-names"), ignore_errors=True)
        if getattr(cls, "bin", None):
            shutil.rmtree(cls.bin, ignore_errors=True)
        super().tearDownClass()

    def save_as(self, name, user, follow=False):
        return self.app.invoke("session_save", {"session": {
            "id": "", "name": name, "kind": "ssh", "host": "127.0.0.1", "port": self.server.port, "user": user,
            "auth": {"type": "key_file", "path": self.server.client_key, "passphrase": None}, "sftp": True, "follow": follow}})

    def enter(self, name):
        """Opens the row `name` of the file panel (by Enter: any name at all, no selector)."""
        ui = self.ui()
        start = ui.panel_path()
        row = wait_for(lambda: self.app.driver.execute_script(
            "return [...document.querySelectorAll('[data-testid=\"sftp-row\"]')]"
            ".find((r) => r.dataset.name === arguments[0] && r.offsetParent !== null) || null", name), 30, f"row {name!r}")
        row.send_keys(Keys.ENTER)
        wait_for(lambda: ui.panel_path() != start, 30, f"the listing of {name!r}")
        return ui.panel_path()

    def open_here(self):
        """Clicks "Open terminal here"; answers what the toast said and the new terminal (or None
        when no new tab stays)."""
        ui = self.ui()
        before = {t.get_attribute("data-term-id") for t in ui.all("terminal")}
        said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
        return said, before

    def new_terminal(self, before):
        ui = self.ui()
        return wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-term-id") not in before
                                      and t.get_attribute("data-state") == "connected"), None), 60, "the new tab")

    def note(self):
        ui = self.ui()
        return wait_for(lambda: (ui.visible("sftp-cd-note") or [None])[0], 30, "the panel's note").text

    def test_1_fish_and_a_name_built_to_run_a_command(self):
        ui = self.ui()
        ui.create_vault()
        self.save_as("fish box", "zd-ui-open-fish")
        self.save_as("menu box", "zd-ui-open-forced")
        self.save_as("sftp-only box", "zd-ui-open-false")
        self.save_as("ash box", "zd-ui-open-ash", follow=True)
        # saved behind the window's back: it lists them once unlocked again
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        base = os.path.join(self.fish_home, "ui-names")
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(os.path.join(base, HOSTILE))
        os.makedirs(os.path.join(base, "gone"))
        self.open("fish box")
        wait_for(lambda: ui.panel_path() == self.fish_home, 30, "the home listing")
        self.enter("ui-names")
        folder = self.enter(HOSTILE)
        self.assertEqual(folder, os.path.join(base, HOSTILE))
        said, before = self.open_here()
        self.assertIn("a new tab asks the server for a shell in this folder", said)
        term = self.new_terminal(before)
        wait_for(lambda: "The server entered " + os.path.join(base, HOSTILE_SHOWN) + " and started this tab's login shell there; the shell's login files may move it elsewhere." in [n.text for n in ui.visible("sftp-cd-note")], 30,
                 "the note that the shell started there")
        self.assertEqual(ui.panel_path(), folder)
        self.assertIn("fish box · " + HOSTILE_SHOWN, [t.get_attribute("textContent").strip() for t in ui.visible("title-tab")])
        ui.wait_term(term, "> ")
        self.assertIn(folder, shell_folders(pwd.getpwnam("zd-ui-open-fish").pw_uid, "fish"))
        found = [os.path.join(r, n) for r, ds, fs in os.walk(self.fish_home) for n in ds + fs if n.startswith("PWNED")]
        self.assertEqual(found, [])

    def test_2_a_folder_removed_since_it_was_listed(self):
        ui = self.ui()
        base = os.path.join(self.fish_home, "ui-names")
        ui.click("sftp-up")  # in the new tab of the test before
        wait_for(lambda: ui.panel_path() == base, 30, "the listing of ui-names")
        folder = self.enter("gone")
        os.rmdir(folder)
        said, before = self.open_here()
        term = self.new_terminal(before)
        ui.wait_term(term, "could not be entered (it is not there")
        wait_for(lambda: any("could not be entered: this tab's shell started in the home folder" in n.text for n in ui.visible("sftp-cd-note")),
                 30, "the note")
        wait_for(lambda: ui.panel_path() == self.fish_home, 30, "the panel at home")

    def test_3_a_forced_command_is_not_taken_for_the_shell(self):
        ui = self.ui()
        self.open("menu box")
        wait_for(lambda: ui.panel_path() == self.forced_home, 30, "the home listing")
        said, before = self.open_here()
        term = self.new_terminal(before)
        ui.wait_term(term, "Bastion menu")
        time.sleep(3)
        self.assertFalse(any("started this tab's login shell" in n.text or "started in" in n.text for n in ui.visible("sftp-cd-note")))
        wait_for(lambda: any("nothing showed that it did" in n.text for n in ui.visible("sftp-cd-note")), 30, "the note")

    def test_4_an_account_that_runs_no_shell(self):
        ui = self.ui()
        tabs = len(ui.visible("title-tab"))
        self.open_saved_without_shell("sftp-only box")
        wait_for(lambda: ui.panel_path() == self.none_home, 30, "the home listing")
        tabs_now = len(ui.visible("title-tab"))
        self.assertEqual(tabs_now, tabs + 1)
        said = ui.toast_after(lambda: ui.click("sftp-open-terminal"))
        wait_for(lambda: "ended before a shell started in " + self.none_home in (self.app.driver.execute_script(
            "return window.__zdToasts.join('\\n')") or ""), 30, "the sentence")
        time.sleep(2)
        self.assertEqual(len(ui.visible("title-tab")), tabs_now)

    def test_5_busybox_ash_idle_at_its_prompt_cannot_report_its_folder(self):
        # its line editor asks where the cursor is at every prompt; the answer starts no program
        ui = self.ui()
        term = self.open("ash box")
        ui.wait_term(term, "$ ")
        wait = ui.one("sftp-follow-wait", 30)
        time.sleep(8)
        self.assertIn("busybox sh cannot report their folder", wait.text)
        self.assertNotIn("program", wait.text)

    def open_saved_without_shell(self, name):
        """Opens a saved connection whose own shell ends at once: its tab, closed, keeps its panel."""
        ui = self.ui()
        row = wait_for(lambda: next((r for r in ui.visible("sidebar-row") if name in (r.get_attribute("textContent") or "")), None), 20, name)
        row.send_keys(Keys.ENTER)
        wait_for(lambda: ui.visible("sftp-browser"), 60, "the file panel")


if __name__ == "__main__":
    unittest.main()
