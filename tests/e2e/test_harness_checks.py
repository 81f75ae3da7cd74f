"""The harness's own check at the end of every program run: a GLib ERROR or
CRITICAL message or a failed GLib or GTK assertion on the program's error
output (the engine's processes share it) fails the test, and so does a process the program left in its group that
is still running well after the program ended. Checked against stand-in
programs, without a display."""
# e2e: port 3010 unused
import os
import stat
import tempfile
import unittest

from harness import Shell

ABORTED = ("** (WebKitWebProcess:4242): ERROR **: 12:00:00.000: WebProcess didn't exit as expected after the UI "
           "process connection was closed")
CRITICAL = "(vorqagent:77): Gtk-CRITICAL **: 12:00:00.000: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed"
# Failed assertions as GLib 2.74 prints them: a line "**", then the message
# with the log domain (if any) and the place; in C++ the function is its full
# signature.
ASSERTED = "**\nERROR:../src/features/web/in_app_browser.cc:120:void vorq::on_title(int): assertion failed: (x == 1)"
UNREACHED = "**\nERROR:../src/app/main.cc:48:int main(int, char**): code should not be reached"
COMPARED = "**\nERROR:../src/core/zoom.cc:30:double vorq::zoom_step(int): assertion failed (step < 11): (11 < 11)"
GTK_ASSERTED = ("**\nGtk:ERROR:../../../gtk/gtkwidget.c:5678:gtk_widget_real_map: assertion failed: "
                "(_gtk_widget_get_realized (widget))")


class HarnessCheckTest(unittest.TestCase):
    def program(self, body):
        """A stand-in for the program: a shell script with `body`."""
        folder = tempfile.mkdtemp(prefix="vorq-harness-check-")
        self.addCleanup(lambda: __import__("shutil").rmtree(folder, True))
        path = os.path.join(folder, "program")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def run_program(self, body, group_end_wait=None):
        """Runs the stand-in until it ends, then cleans up as a test does;
        gives the failure text of the cleanup, or None."""
        shell = Shell(None, program=self.program(body))
        if group_end_wait is not None:
            shell.GROUP_END_WAIT = group_end_wait
        shell.start()
        shell.proc.wait(30)
        try:
            shell.cleanup()
        except AssertionError as e:
            return str(e)
        return None

    def test_engine_faults_on_the_error_output_fail_the_run_and_are_shown(self):
        cases = [
            ("a web process aborted by the engine's watchdog", ABORTED, ABORTED),
            ("a GTK critical warning", CRITICAL, CRITICAL),
            ("an error among ordinary lines", "desktop: Workspace ready\n" + ABORTED + "\nbye", ABORTED),
            ("a failed assertion", ASSERTED, ASSERTED.split("\n")[1]),
            ("code that should not be reached", UNREACHED, UNREACHED.split("\n")[1]),
            ("a failed comparison", COMPARED, COMPARED.split("\n")[1]),
            ("a failed GTK assertion", GTK_ASSERTED, GTK_ASSERTED.split("\n")[1]),
            ("an assertion among ordinary lines", "desktop: Workspace ready\n" + GTK_ASSERTED + "\nbye",
             GTK_ASSERTED.split("\n")[1]),
        ]
        for name, output, shown in cases:
            with self.subTest(name):
                text = self.run_program(f"cat >&2 <<'END'\n{output}\nEND")
                self.assertIsNotNone(text)
                self.assertIn(shown, text)
                self.assertNotIn("desktop: Workspace ready", text)

    def test_ordinary_output_passes(self):
        cases = [
            ("the program's own lines", "desktop: Workspace ready\ndesktop: Starting the assistant"),
            ("a warning", "(vorqagent:77): Gtk-WARNING **: 12:00:00.000: cannot open display"),
            ("the words without GLib's form", "ERROR: the host failed; a CRITICAL step"),
            ("a logger's form", "ERROR:root:the host could not bind 127.0.0.1:3010"),
            ("an assertion's form quoted inside a line",
             "desktop: the page said ERROR:app.js:12:render: assertion failed\n**"),
        ]
        for name, output in cases:
            with self.subTest(name):
                self.assertIsNone(self.run_program(f"cat >&2 <<'END'\n{output}\nEND"))

    def test_a_process_the_program_left_running_fails_the_run(self):
        # As an engine process whose main thread never returns: it stays in
        # the program's group after the program has ended.
        text = self.run_program("sleep 30 &", group_end_wait=1)
        self.assertIsNotNone(text)
        self.assertIn("(sleep) still ran 1 s after the program ended", text)

    def test_a_process_that_ends_soon_after_the_program_passes(self):
        self.assertIsNone(self.run_program("sleep 0.5 &", group_end_wait=5))


if __name__ == "__main__":
    unittest.main()
