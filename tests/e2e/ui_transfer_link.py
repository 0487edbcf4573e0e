"""A link that drops in the middle of an upload, in the real window against OpenSSH's internal-sftp:
the row says what happened and what to do, Resume with the dead tab still open says to reconnect
(it does not fail on the dead session again), and after Reconnect, Resume finishes the upload from
its partial file, which is then gone."""
import os
import shutil
import signal
import unittest

from selenium.webdriver.common.by import By

from harness import tempdir
from ui_helpers import SavedShells, SshdAppTestCase, process_tree, sel, sha, wait_for

SIZE = 512 << 20


class DroppedLink(SavedShells, SshdAppTestCase):
    def test_an_upload_through_a_dropped_link_resumes_after_reconnect(self):
        ui, d = self.ui(), self.app.driver
        remote = tempdir("zdr-", dir="/tmp")
        self.addCleanup(shutil.rmtree, remote, True)
        local = os.path.join(self.app.world.home, "big.bin")
        with open(local, "wb") as f:
            for _ in range(SIZE >> 20):
                f.write(os.urandom(1 << 20))
        self.save("link", self.sshd, sftp=True)
        # the list shows what was saved behind its back after an unlock
        ui.click("sidebar-lock")
        ui.unlock()
        ui.gone("vault-gate")
        term = self.open("link")
        tid = int(term.get_attribute("data-term-id"))
        self.app.invoke("sftp_upload", {"termId": tid, "localPaths": [local], "remoteDir": remote})

        def parts():
            return [n for n in os.listdir(remote) if n.startswith(".big.bin.") and n.endswith(".part")]

        def sent():
            return sum(os.path.getsize(os.path.join(remote, n)) for n in parts())

        wait_for(lambda: sent() >= 16 << 20, 120, "some of the upload on the server")
        # The link drops: every process of the server's sessions ends; the server goes on listening.
        for p in process_tree(self.sshd.proc.pid):
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        ui.click("status-transfers")
        dialog = ui.one("transfers-panel")

        def row():
            return next((r for r in ui.all("transfer-row", dialog) if "big.bin" in (r.get_attribute("textContent") or "")), None)

        wait_for(lambda: row() is not None and row().get_attribute("data-state") == "error", 60, "the failed row")
        self.assertIn("The connection to the server dropped during this transfer", row().text)
        self.assertIn("Press Reconnect on its tab (or open the connection again), then press Resume.", row().text)
        self.assertEqual(row().find_element(By.CSS_SELECTOR, sel("transfer-resume")).get_attribute("title"), "Resume")
        self.app.screenshot("transfer-link-dropped")
        left = parts()
        self.assertEqual(len(left), 1)
        # Resume with the dead tab open: it says what to do, not the dead session's failure again.
        for _ in range(2):
            row().find_element(By.CSS_SELECTOR, sel("transfer-resume")).click()
            wait_for(lambda: "Press Reconnect on its tab" in row().text and row().get_attribute("data-state") == "error"
                     and "has dropped" in row().text, 60, "the row to say to reconnect")
        self.app.screenshot("transfer-resume-dead-tab")
        ui.click("modal-close")
        ui.click("terminal-reconnect")
        wait_for(lambda: next((t for t in ui.terminals() if t.get_attribute("data-state") == "connected"), None), 60,
                 "the tab connected again")
        ui.click("status-transfers")
        dialog = ui.one("transfers-panel")
        row().find_element(By.CSS_SELECTOR, sel("transfer-resume")).click()
        wait_for(lambda: row().get_attribute("data-state") == "done", 300, "the resumed upload")
        self.app.screenshot("transfer-done-after-reconnect")
        ui.click("modal-close")
        self.assertEqual(sha(os.path.join(remote, "big.bin")), sha(local))
        self.assertEqual(parts(), [])


if __name__ == "__main__":
    unittest.main()
