"""Ending from outside: a session's SIGTERM at logout, a closed terminal's
SIGHUP, Ctrl+C, and the X server going away."""
import os
import signal
import subprocess
import unittest

from harness import (Desktop, DesktopCase, SAMPLE_ASSISTANT, SampleAssistant, Shell, make_code_folder, page_inspector,
                     port_3010_free, wait_gone, wait_until)

SPLASH = "^VorqAgent$"
WORKSPACE = "^Workspace$"
DISPLAY_LOST = "VorqAgent: the connection to the display was lost; the program ends."


class SessionEndTest(DesktopCase):
    tmp_prefix = "vorq-session-end-"

    def start_sample(self, name):
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        sample = SampleAssistant(os.path.join(self.tmp, name))
        shell = Shell(self.desktop, args=["--project", os.path.join(self.tmp, "project")], cwd=SAMPLE_ASSISTANT,
                      env=sample.env)
        self.addCleanup(shell.cleanup)
        shell.start()
        self.desktop.wait_window(WORKSPACE, timeout=60)
        host = wait_until(lambda: next((r["pid"] for r in sample.records("start")), None), 30,
                          what="the sample host to start")
        return shell, host

    def test_sigterm_ends_in_order_and_the_next_start_finds_the_port_free(self):
        shell, host = self.start_sample("first")
        # Only the shell is signalled, as a session manager does; its host
        # runs in a session of its own.
        os.kill(shell.proc.pid, signal.SIGTERM)
        self.assertEqual(shell.proc.wait(30), 0, shell.stderr()[-2000:])
        self.assertNotIn("AddressSanitizer", shell.stderr())
        self.assertTrue(wait_gone(host, 10), "the sample host outlived its shell")
        wait_until(port_3010_free, 10, what="port 3010 to be free")
        # The next start serves on the same port.
        again, _ = self.start_sample("second")
        self.assertIsNone(again.proc.poll())

    def test_a_signal_ends_the_program_while_the_save_as_dialog_is_open(self):
        # A slow download the page starts: the Save As dialog asks where it
        # goes, and the signal comes while it is open.
        routes = {"/report.bin": {"content_type": "application/x-vorq-report",
                                  "headers": [["Content-Disposition", 'attachment; filename="report.bin"']],
                                  "body": "report " * 2000, "trickle_ms": 5}}
        for signo, expected in ((signal.SIGTERM, 0), (signal.SIGHUP, 0), (signal.SIGINT, 130)):
            with self.subTest(signal=signo.name):
                home = os.path.join(self.tmp, signo.name, "home")
                downloads = os.path.join(home, "Downloads")
                os.makedirs(downloads)
                wait_until(port_3010_free, 20, what="port 3010 to be free")
                shell = DesktopCase.start_sample(self, home=home, record=os.path.join(signo.name, "record"),
                                                 routes=routes)
                self.desktop.wait_window(WORKSPACE, timeout=60)
                page = page_inspector(self.port, "http://127.0.0.1:3010/assistant/", timeout=30)
                self.addCleanup(page.close)
                page.evaluate("(() => { const a = document.createElement('a'); a.href = '/report.bin';"
                              " a.download = 'report.bin'; document.body.append(a); a.click(); return true; })()")
                self.desktop.wait_window("^Save As$", timeout=30)
                self.sample.wait_request("/report.bin")
                os.kill(shell.proc.pid, signo)
                try:
                    code = shell.proc.wait(30)
                except subprocess.TimeoutExpired:
                    shell.stop()
                    self.fail("the program still runs with the Save As dialog open")
                self.assertEqual(code, expected, shell.stderr()[-2000:])
                self.assertNotIn("AddressSanitizer", shell.stderr())
                wait_until(lambda: not self.desktop.windows("^Save As$") and not self.desktop.windows(WORKSPACE), 10,
                           what="the dialog and the Workspace to go")
                # The download was cancelled: no file, whole or partial.
                left = [os.path.join(d, f) for d, _, files in os.walk(self.tmp) for f in files if "report" in f]
                self.assertEqual(left, [])
                self.assertEqual(os.listdir(downloads), [])

    def test_sighup_and_sigint_end_with_their_codes(self):
        code = make_code_folder(os.path.join(self.tmp, "code"))
        for signo, expected in ((signal.SIGHUP, 0), (signal.SIGINT, 130)):
            with self.subTest(signal=signo.name):
                shell = Shell(self.desktop, cwd=code)
                self.addCleanup(shell.cleanup)
                shell.start()
                self.desktop.wait_window(SPLASH, timeout=60)
                os.kill(shell.proc.pid, signo)
                self.assertEqual(shell.proc.wait(30), expected, shell.stderr()[-2000:])
                wait_until(lambda: not self.desktop.windows(SPLASH), 10, what="the splash to go")


class LostDisplayTest(unittest.TestCase):
    def test_a_lost_display_is_one_clear_line_and_a_failure_code(self):
        desktop = Desktop(window_manager=False)
        desktop.start()
        self.addCleanup(desktop.stop)
        import tempfile
        tmp = tempfile.TemporaryDirectory(prefix="vorq-display-lost-")
        self.addCleanup(tmp.cleanup)
        code = make_code_folder(os.path.join(tmp.name, "code"))
        shell = Shell(desktop, cwd=code)
        self.addCleanup(shell.cleanup)
        shell.start()
        desktop.wait_window(SPLASH, timeout=60)
        desktop.stop()
        exit_code = shell.proc.wait(30)
        self.assertNotEqual(exit_code, 0)
        err = shell.stderr()
        self.assertEqual(err.count(DISPLAY_LOST), 1, err[-2000:])
        self.assertNotIn("AddressSanitizer", err)


if __name__ == "__main__":
    unittest.main()
