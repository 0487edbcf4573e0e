"""A closed terminal tab with real keys (xdotool through the X server): R reconnects only when it is
pressed on its own, and nothing typed or pasted at the dead terminal reaches the next shell."""
import os
import shutil
import subprocess
import time
import unittest

from harness import AppTestCase, tempdir
from ui_helpers import RealInput, Ui, wait_for


class ClosedTab(RealInput, AppTestCase):
    def test_r_reconnects_only_on_its_own(self):
        ui = Ui(self.app)
        ui.create_vault()
        ui.click("new-local-shell")
        [term] = ui.wait_connected(1)
        first = term.get_attribute("data-term-id")
        ui.type_in(term, "exit\n")
        ui.one("terminal-closed-bar")
        self.assertIn("The local shell was closed.", ui.term_text(term))
        time.sleep(1)

        # Typed at the dead terminal: every one holds an r.
        for line in ("clear\n", "rm -rf x\n", "ls /root\n"):
            self.type(line)
            time.sleep(1.5)
            self.assertEqual((term.get_attribute("data-state"), term.get_attribute("data-term-id")), ("closed", first), line)

        # Pasted at the dead terminal (the primary selection, by the middle button).
        tmp = tempdir("zd-closed-")
        marker = os.path.join(tmp, "pasted")
        clip = subprocess.Popen(["xclip", "-selection", "primary", "-loops", "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.app.env)
        try:
            clip.stdin.write(f"touch {marker}\n".encode())
            clip.stdin.close()
            time.sleep(0.5)
            self.point_at(term)
            self.x("xdotool", "click", "2")
            time.sleep(1.5)
            self.assertEqual(term.get_attribute("data-state"), "closed")

            # R on its own reconnects; the new shell runs nothing it was not given.
            self.keys("r")
            wait_for(lambda: term.get_attribute("data-state") == "connected", 30, "the reconnect")
            self.assertNotEqual(term.get_attribute("data-term-id"), first)
            ui.type_in(term, "echo fresh$((6*7))\n")
            ui.wait_term(term, "fresh42")
            time.sleep(1)
            self.assertFalse(os.path.exists(marker), "the paste made while closed ran in the new shell")
            self.assertNotIn("pasted", ui.term_text(term))
        finally:
            if clip.poll() is None:
                clip.kill()
            clip.wait()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
