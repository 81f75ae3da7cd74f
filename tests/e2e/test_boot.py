"""The boot with the sample assistant: from the splash to the Workspace window,
and the failures the user sees on the splash."""
import os
import shutil
import time
import unittest

from harness import (DesktopCase, SAMPLE_ASSISTANT, SampleAssistant, Shell, inspector_env, page_inspector, wait_gone,
                     wait_until)

SPLASH = "^VorqAgent$"
WORKSPACE = "^Workspace$"
SPLASH_PAGE = "vorq://app/index.html"


class BootTest(DesktopCase):
    tmp_prefix = "vorq-boot-"

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "project")

    def start(self, code=SAMPLE_ASSISTANT, home=None, **settings):
        self.sample = SampleAssistant(os.path.join(self.tmp, "record"), **settings)
        env = dict(self.sample.env)
        env.update(inspector_env(self.port))
        shell = Shell(self.desktop, args=["--project", self.project], cwd=code, home=home, env=env)
        self.addCleanup(shell.cleanup)
        return shell.start()

    def splash_texts(self):
        """Title and error text the splash page shows, or a skip while the
        page cannot receive the shell's events."""
        page = page_inspector(self.port, SPLASH_PAGE)
        self.addCleanup(page.close)
        if page.evaluate("typeof window.__vorqShell") == "undefined":
            self.skipTest("the splash page has no page API to receive the splash state")
        return lambda: page.evaluate(
            "[document.getElementById('title').textContent, document.getElementById('message').textContent]")

    def wait_host_gone(self):
        pid = wait_until(lambda: next((r["pid"] for r in self.sample.records("start")), None), 30,
                         what="the sample host to start")
        self.assertTrue(wait_gone(pid, 30), "the sample host did not end")

    def test_ready_opens_the_workspace_with_the_session_cookie(self):
        shell = self.start()
        wid = self.desktop.wait_window(WORKSPACE, timeout=60)
        token = self.sample.token()
        request = self.sample.wait_request("/assistant/")
        self.assertEqual(request["cookies"].get("vorq_session"), token)
        self.assertIn(["User-Agent", "Mozilla/5.0 VorqAgentDesktop"], request["headers"])

        g = self.desktop.geometry(wid)
        self.assertEqual((g["width"], g["height"]), (1280, 840))
        self.assertIn("0, 0, 0, 0", self.desktop.prop(wid, "_NET_FRAME_EXTENTS"))
        # (Search is case-blind: GTK's hidden "vorqagent" leader window matches
        # too, so only mapped windows count.)
        wait_until(lambda: not self.desktop.windows(SPLASH), 20, what="the splash to close")

        main = page_inspector(self.port, "http://127.0.0.1:3010/")
        self.addCleanup(main.close)
        self.assertEqual(main.evaluate("location.pathname"), "/assistant/")
        self.assertEqual(main.evaluate("history.length"), 1, "no back entry before the workspace")
        self.assertNotIn(token, shell.stderr())

    def test_the_splash_shows_the_boot_steps_then_closes(self):
        # Slow reports and a slow first page keep every step on screen for a
        # while, however busy the machine.
        self.start(delay_ms=2000, routes={"GET /assistant/": {"delay_ms": 2000, "times": 1,
                                                            "body": "<title>Assistant</title>",
                                                            "content_type": "text/html"}})
        page = page_inspector(self.port, SPLASH_PAGE)
        self.addCleanup(page.close)
        seen = []

        def step_until_closed():
            if not self.desktop.windows(SPLASH):
                return True
            try:
                shown = page.evaluate("[document.getElementById('step').textContent, "
                                      "document.getElementById('title').textContent]")
            except (OSError, EOFError, RuntimeError):
                return False  # the page is going away with its window
            if shown and (not seen or seen[-1] != shown):
                seen.append(shown)
            return False

        wait_until(step_until_closed, 60, interval=0.05, what="the splash to close")
        steps = [shown[0] for shown in seen]
        # Every step of the boot in order, each shown while its report was the latest.
        self.assertEqual([s for s in ["1/4", "2/4", "3/4", "4/4"] if s in steps], ["1/4", "2/4", "3/4", "4/4"],
                         seen)
        self.assertEqual(steps, sorted(steps), seen)
        self.assertTrue(self.desktop.windows(WORKSPACE))

    def test_host_exiting_before_ready_shows_its_last_error_line(self):
        shell = self.start(exit_at="restoring",
                           stderr="Traceback (most recent call last):\n  RuntimeError: no database API_KEY=s3cret  ")
        self.wait_host_gone()
        shell.wait_stderr("desktop host: RuntimeError: no database API_KEY=[redacted]")
        self.assertNotIn("s3cret", shell.stderr())
        self.assertTrue(self.desktop.windows(SPLASH), "the splash stays up")
        self.assertFalse(self.desktop.windows(WORKSPACE))
        texts = self.splash_texts()
        wait_until(lambda: texts() == ["VorqAgent didn't finish starting", "RuntimeError: no database API_KEY=[redacted]"],
                   20, what="the failed splash")

    def test_failed_report_then_exit_shows_the_hosts_detail(self):
        shell = self.start(fail_at="starting", fail_title="Database locked", fail_detail="Close the other copy first.")
        self.wait_host_gone()
        shell.wait_stderr("desktop: Database locked")
        self.assertTrue(self.desktop.windows(SPLASH), "the splash stays up")
        texts = self.splash_texts()
        wait_until(lambda: texts() == ["VorqAgent didn't finish starting", "Close the other copy first."], 20,
                   what="the failed splash")

    def test_missing_code_folder_on_retry(self):
        # The code folder is there at start-up, so the program runs in local
        # mode; it is gone when a second start asks for a new boot.
        code = os.path.join(self.tmp, "code")
        shutil.copytree(SAMPLE_ASSISTANT, code, ignore=shutil.ignore_patterns("__pycache__"))
        home = os.path.join(self.tmp, "home")
        shell = self.start(code=code, home=home, exit_at="connecting")
        self.wait_host_gone()
        # The first boot has ended in failure once the splash says so; its
        # flags follow the report at once.
        texts = self.splash_texts()
        wait_until(lambda: texts()[0] == "VorqAgent didn't finish starting", 20, what="the first failure")
        time.sleep(0.5)
        os.remove(os.path.join(code, "main.py"))
        again = Shell(self.desktop, cwd=code, home=home)
        self.addCleanup(again.cleanup)
        code_again, _ = again.run_to_end(timeout=30)
        self.assertEqual(code_again, 0)
        self.assertIsNone(shell.proc.poll(), "the first instance keeps running")
        wait_until(lambda: texts() == ["VorqAgent didn't finish starting",
                                       "The desktop app could not find the assistant on this PC."], 20,
                   what="the failed splash")


if __name__ == "__main__":
    unittest.main()
