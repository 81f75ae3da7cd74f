"""The log viewer on a failed start: "Show logs" on the failed splash opens the
viewer window, which shows what the sample assistant wrote to its logs and
follows what is written afterwards; "Open file" hands the backend log to the
desktop's default application."""
# e2e: port 3010 unused (the failing host stops before its service listens)
import json
import os
import shutil
import stat
import time
import unittest

from harness import (DesktopCase, SAMPLE_ASSISTANT, SampleAssistant, Shell, inspector_env, page_inspector,
                     program_in, wait_until)

SPLASH_PAGE = "vorq://app/index.html"
VIEWER_PAGE = "vorq://app/logs.html"
VIEWER = "^VorqAgent logs$"

ROWS = "Array.from(document.querySelectorAll('#lines .ln')).map(r => [r.querySelector('.src').textContent, " \
       "r.querySelector('.tx').textContent])"


class LogViewerTest(DesktopCase):
    tmp_prefix = "vorq-logs-"

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.tmp, "project")
        self.home = os.path.join(self.tmp, "home")
        self.opened = os.path.join(self.tmp, "opened.txt")
        self.install_default_opener()

    def install_default_opener(self):
        """A stand-in text viewer, the user's default for log and text files,
        that writes down the file it was asked to open."""
        apps = os.path.join(self.home, ".local", "share", "applications")
        os.makedirs(apps)
        opener = os.path.join(self.tmp, "opener.sh")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(opener, os.stat(opener).st_mode | stat.S_IXUSR)
        with open(os.path.join(apps, "vorq-test-viewer.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test viewer\n"
                    f"Exec={opener} %f\nMimeType=text/plain;text/x-log;application/octet-stream;\n")
        config = os.path.join(self.home, ".config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n" + "".join(
                f"{t}=vorq-test-viewer.desktop\n" for t in ("text/plain", "text/x-log", "application/octet-stream")))

    def start_failing(self, project=None, cwd=SAMPLE_ASSISTANT, program=None):
        self.sample = sample = SampleAssistant(os.path.join(self.tmp, "record"), fail_at="starting",
                                               fail_title="Database locked", fail_detail="Close the other copy first.")
        env = dict(sample.env)
        env.update(inspector_env(self.port))
        shell = Shell(self.desktop, args=["--project", project or self.project], cwd=cwd, home=self.home, env=env,
                      program=program)
        self.addCleanup(shell.cleanup)
        shell.start()
        splash = page_inspector(self.port, SPLASH_PAGE)
        self.addCleanup(splash.close)
        wait_until(lambda: splash.evaluate("document.getElementById('message').textContent")
                   == "Close the other copy first.", 60, what="the failed splash")
        return shell, splash

    def viewer_rows(self, viewer):
        return [tuple(r) for r in viewer.evaluate(ROWS)]

    def test_show_logs_opens_the_viewer_on_the_assistants_logs_and_follows_them(self):
        shell, splash = self.start_failing()
        self.assertFalse(self.desktop.windows(VIEWER))
        splash.evaluate("document.getElementById('logs').click(), true")

        wid = self.desktop.wait_window(VIEWER)
        g = self.desktop.geometry(wid)
        self.assertEqual((g["width"], g["height"]), (900, 600))
        self.assertIn("0, 0, 0, 0", self.desktop.prop(wid, "_NET_FRAME_EXTENTS"))

        viewer = page_inspector(self.port, VIEWER_PAGE)
        self.addCleanup(viewer.close)
        # What the assistant wrote before it failed, as the first answer shows it.
        expected = [("assistant", f"INFO desktop host starting for {self.project}"),
                    ("assistant", "INFO desktop host exiting with code 1"),
                    ("api", "INFO dashboard log opened")]

        def all_shown():
            rows = self.viewer_rows(viewer)
            return all(any(s == source and t.endswith(text) for s, t in rows) for source, text in expected)
        wait_until(all_shown, 20, what="the assistant's lines in the viewer")
        self.assertEqual(viewer.evaluate("document.getElementById('file').textContent"),
                         os.path.join(self.project, "logs", "launcher-backend.log"))

        # Lines added while the viewer is open show up on the following polls.
        logs = os.path.join(self.project, "logs")
        with open(os.path.join(logs, "launcher-backend.log"), "a") as f:
            f.write("10:00:00 WARN a new backend line\n10:00:01 half a line")
        with open(os.path.join(logs, "launcher-dashboard.log"), "a") as f:
            f.write('127.0.0.1 - - [14/Dec/2026 10:00:02] "GET /api/live HTTP/1.1" 200 -\n')
        wait_until(lambda: ("api", '127.0.0.1 - - [14/Dec/2026 10:00:02] "GET /api/live HTTP/1.1" 200 -')
                   in self.viewer_rows(viewer), 10, what="the new api line")
        rows = self.viewer_rows(viewer)
        self.assertIn(("assistant", "10:00:00 WARN a new backend line"), rows)
        self.assertFalse(any("half a line" in t for _, t in rows), "a line is shown only once it is whole")
        self.assertEqual(viewer.evaluate("document.getElementById('count-warn').textContent"), "1")
        with open(os.path.join(logs, "launcher-backend.log"), "a") as f:
            f.write(" now whole\n")
        wait_until(lambda: ("assistant", "10:00:01 half a line now whole") in self.viewer_rows(viewer), 10,
                   what="the completed line")

        # A second "Show logs" brings the same window back rather than a new one.
        splash.evaluate("document.getElementById('logs').click(), true")
        time.sleep(0.5)
        self.assertEqual(self.desktop.windows(VIEWER), [wid])

    def test_open_file_hands_the_backend_log_to_the_default_application(self):
        shell, splash = self.start_failing()
        splash.evaluate("document.getElementById('logs').click(), true")
        self.desktop.wait_window(VIEWER)
        viewer = page_inspector(self.port, VIEWER_PAGE)
        self.addCleanup(viewer.close)
        # Once the page has its first answer, its buttons are wired.
        wait_until(lambda: self.viewer_rows(viewer), 20, what="the first lines in the viewer")
        viewer.evaluate("document.getElementById('open').click(), true")
        backend_log = os.path.join(self.project, "logs", "launcher-backend.log")
        opened = wait_until(lambda: os.path.exists(self.opened) and open(self.opened).read(), 20,
                            what="the default application to be started")
        self.assertEqual(opened.splitlines(), [backend_log])

    def test_a_relative_project_is_one_folder_for_the_viewer_and_the_assistant(self):
        """Started from another folder than the code folder (which the install
        file names) with a relative --project: the assistant, which runs in
        the code folder, writes its logs where the viewer reads them."""
        bin_dir = os.path.join(self.tmp, "bin")
        program = program_in(bin_dir)
        with open(os.path.join(bin_dir, "vorqagent.json"), "w") as f:
            json.dump({"code": SAMPLE_ASSISTANT}, f)
        start_dir = os.path.join(self.tmp, "start")
        os.makedirs(start_dir)
        relative = f"relproj-{os.getpid()}"
        # Where an assistant given the relative path would put it.
        self.addCleanup(shutil.rmtree, os.path.join(SAMPLE_ASSISTANT, relative), True)
        self.project = os.path.join(start_dir, relative)

        shell, splash = self.start_failing(project=relative, cwd=start_dir, program=program)
        starts = self.sample.records("start")
        self.assertEqual([r["project"] for r in starts], [self.project])
        self.assertFalse(os.path.exists(os.path.join(SAMPLE_ASSISTANT, relative)))

        splash.evaluate("document.getElementById('logs').click(), true")
        self.desktop.wait_window(VIEWER)
        viewer = page_inspector(self.port, VIEWER_PAGE)
        self.addCleanup(viewer.close)
        wait_until(lambda: any(s == "assistant" and t.endswith(f"INFO desktop host starting for {self.project}")
                               for s, t in self.viewer_rows(viewer)), 20, what="the assistant's first line")
        self.assertEqual(viewer.evaluate("document.getElementById('file').textContent"),
                         os.path.join(self.project, "logs", "launcher-backend.log"))


if __name__ == "__main__":
    unittest.main()
