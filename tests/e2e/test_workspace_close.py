"""Closing the Workspace before the companion that follows it is on the
desktop: the program never runs on with nothing to come back to. Either the
Workspace is kept (hidden) for a second start to bring back, or the program
ends whole."""
import os
import unittest

from harness import SAMPLE_ASSISTANT, DesktopCase, Shell, page_inspector, wait_until

WORKSPACE = "^Workspace$"
COMPANION = "^Vorq$"


class WorkspaceCloseTest(DesktopCase):
    tmp_prefix = "vorq-workspace-close-"

    def close_then_check(self, wait_until_shown):
        """Closes the Workspace through its page as soon as the page runs, or
        as soon as the window shows; then either the program has ended whole,
        or it runs on and a second start brings the Workspace back."""
        home = os.path.join(self.tmp, "home")
        shell = self.start_sample(home=home)
        page = page_inspector(self.port, "http://127.0.0.1:3010/assistant/", timeout=60)
        self.addCleanup(page.close)
        if wait_until_shown:
            wait_until(lambda: self.desktop.windows(WORKSPACE), 60, interval=0.02, what="the Workspace to show")
        # Not awaited: the answer may never come from a page that is gone,
        # nor the inspector's reply from the page that closed.
        try:
            page.evaluate("window.appDesktop.command('window:close').catch(() => {}), true")
        except (EOFError, OSError):
            pass
        # Settled: the program ended, or the companion is on the desktop.
        wait_until(lambda: shell.proc.poll() is not None or self.desktop.windows(COMPANION), 60,
                   what="the program to end or the companion to appear")
        if shell.proc.poll() is not None:
            self.assertEqual(shell.proc.returncode, 0, shell.stderr()[-2000:])
            # Ended whole: nothing of it is left on the desktop.
            self.assertEqual(self.desktop.windows(COMPANION), [])
            self.assertEqual(self.desktop.windows(WORKSPACE), [])
            return
        # Still running: a second start brings the Workspace back.
        wait_until(lambda: not self.desktop.windows(WORKSPACE), 30, what="the closed Workspace to leave the desktop")
        again = Shell(self.desktop, args=["--project", os.path.join(self.tmp, "project")], cwd=SAMPLE_ASSISTANT,
                      home=home, env=self.sample.env)
        self.addCleanup(again.cleanup)
        code, err = again.run_to_end(30)
        self.assertEqual(code, 0, err[-2000:])
        self.desktop.wait_window(WORKSPACE, timeout=30)
        self.assertIsNone(shell.proc.poll())

    def test_closed_as_soon_as_its_page_runs(self):
        self.close_then_check(wait_until_shown=False)

    def test_closed_as_soon_as_it_shows_before_the_companion_is_up(self):
        self.close_then_check(wait_until_shown=True)


if __name__ == "__main__":
    unittest.main()
