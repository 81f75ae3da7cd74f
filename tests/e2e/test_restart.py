"""The restart and rebuild flows with the sample assistant, real node and npm:
the flow window over the Workspace window, its steps, its failures and
"Try again", and the Workspace window reloaded on the same page.

With VORQ_E2E_SCREENSHOT set, the restart test saves the flow window in its
"Starting" step as docs/flow-restarting.png."""
import json
import os
import sys
import time
import unittest

from harness import (DesktopCase, SAMPLE_ASSISTANT, SOURCE_DIR, descendants, page_inspector, port_3010_free,
                     wait_gone, wait_until)

sys.path.insert(0, SAMPLE_ASSISTANT)
from dev_checkout import make_dev_checkout  # noqa: E402

WORKSPACE = "^Workspace$"
FLOW = "^VorqAgent$"
FLOW_PAGE = "vorq://app/index.html?flow=1"
ASSISTANT_PAGE = "http://127.0.0.1:3010/assistant/"
# What the flow page shows: headline, step tip ("Step 2 of 3 · Starting"),
# detail, and the failure text when the error box is up.
VIEW = ("JSON.stringify([document.getElementById('title').textContent, document.getElementById('step').title, "
        "document.getElementById('detail').textContent, document.getElementById('error').hidden ? '' : "
        "document.getElementById('message').textContent])")


class RestartTest(DesktopCase):
    tmp_prefix = "vorq-restart-"

    def start(self, code=SAMPLE_ASSISTANT, **settings):
        """The shell on the sample assistant, once the Workspace window shows
        the assistant page and the splash has gone."""
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        self.project = os.path.join(self.tmp, "project")
        self.shell = self.start_sample(code=code, **settings)
        self.workspace = self.desktop.wait_window(WORKSPACE, timeout=60)
        self.main = self.assistant_page()
        wait_until(lambda: not self.desktop.windows(FLOW), 30, what="the splash to close")

    def assistant_page(self):
        page = page_inspector(self.port, ASSISTANT_PAGE, timeout=30)
        self.addCleanup(page.close)
        wait_until(lambda: page.evaluate("document.readyState") == "complete", 20, what="the assistant page")
        return page

    def command(self, name):
        """Sends a desktop command from the assistant page; gives its answer."""
        self.main.evaluate("window.__answer = undefined; window.appDesktop.command(%s).then("
                           "v => window.__answer = JSON.stringify(v), e => window.__answer = 'failed: ' + (e && e.message ? e.message : String(e))); 0"
                           % json.dumps(name))
        return wait_until(lambda: self.main.evaluate("window.__answer"), 20, what=f"the answer to {name}")

    def shell_log(self):
        try:
            with open(os.path.join(self.project, "logs", "desktop-shell.log"), encoding="utf-8") as f:
                return [line.rstrip("\n")[9:] for line in f]
        except FileNotFoundError:
            return []

    def restart_requests(self):
        return [r for r in self.sample.requests("/desktop/control") if '"restart-backend"' in r["body"]]

    def flow_view(self, flow):
        return json.loads(flow.evaluate(VIEW))

    def follow_until_closed(self, flow, end_line, screenshot=None):
        """The distinct views of the flow page until the flow has written its
        last log line and its window has closed."""
        seen = []
        shot = [screenshot]

        def step():
            # The log decides: a window search can come back empty while X
            # windows come and go.
            if end_line in self.shell_log() and not self.desktop.windows(FLOW):
                return True
            try:
                view = self.flow_view(flow)
            except (EOFError, OSError, RuntimeError):
                return False
            if not seen or seen[-1] != view:
                seen.append(view)
                if shot[0] and "Starting" in view[1] and view[0] != "Restart didn't finish":
                    os.makedirs(os.path.dirname(shot[0]), exist_ok=True)
                    time.sleep(0.4)  # the web view paints a moment after its page changed
                    self.desktop.run("import", "-window", str(self.desktop.windows(FLOW)[0]), shot[0], check=True)
                    shot[0] = None
            return False
        wait_until(step, 90, interval=0.05, what="the flow to end and its window to close")
        return seen

    def test_restart_fails_then_try_again_restarts_and_reloads_the_workspace(self):
        detail = "The assistant's port is taken."
        self.start(restart_fail=detail, restart_fail_times=1, restart_step_ms=1200)
        address = self.main.evaluate("window.__marker = 'before reload'; location.href")
        # The sample folder is no development checkout.
        self.assertEqual(self.command("dev:rebuild"),
                         "failed: Rebuild is only available when running from a development checkout.")
        self.assertFalse(self.desktop.windows(FLOW))

        self.assertEqual(self.command("dev:restart-backend"), "null")
        flow_window = self.desktop.wait_window(FLOW)
        # Centred over the Workspace window.
        main, flow_geometry = self.desktop.geometry(self.workspace), self.desktop.geometry(flow_window)
        self.assertEqual((flow_geometry["width"], flow_geometry["height"]), (500, 312))
        self.assertAlmostEqual(flow_geometry["x"] + 250, main["x"] + main["width"] / 2, delta=2)
        self.assertAlmostEqual(flow_geometry["y"] + 156, main["y"] + main["height"] / 2, delta=2)
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.prop(flow_window, "_NET_WM_STATE"))
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", self.desktop.prop(flow_window, "_NET_WM_STATE"))

        # The failed report leaves the window up with its title and detail.
        flow = page_inspector(self.port, FLOW_PAGE)
        self.addCleanup(flow.close)
        failed = wait_until(lambda: (lambda v: v if v[3] else None)(self.flow_view(flow)), 30,
                            what="the failure on the flow page")
        self.assertEqual((failed[0], failed[3]), ("Restart didn't finish", detail))
        self.assertTrue(self.desktop.windows(FLOW))
        self.assertEqual(self.shell_log()[-1], "Restarting backend failed: " + detail)
        self.assertEqual(self.main.evaluate("window.__marker"), "before reload")

        # "Try again": the same window runs the restart again, to its end.
        flow.evaluate("document.getElementById('retry').click(); 0")
        screenshot = os.environ.get("VORQ_E2E_SCREENSHOT") and os.path.join(SOURCE_DIR, "docs", "flow-restarting.png")
        seen = self.follow_until_closed(flow, "Restarting backend: done.", screenshot)
        # Until the new run's first state arrives the page still shows the
        # failed run's title and step, with its error already hidden by the click.
        while seen and seen[0][0] == "Restart didn't finish":
            seen.pop(0)
        steps = [tip.split(" \u00b7 ")[-1] for _, tip, _, _ in seen]
        labels = [label for i, label in enumerate(steps) if i == 0 or steps[i - 1] != label]
        self.assertEqual(labels, ["Stopping", "Starting", "Reconnecting"], seen)
        details = [d for _, _, d, _ in seen]
        self.assertIn("Checking the assistant's code.", details)
        self.assertIn("Starting the assistant.", details)
        self.assertTrue(all(title == "Restarting backend" and not error for title, _, _, error in seen), seen)

        self.assertEqual(len(self.restart_requests()), 2)
        log = self.shell_log()
        self.assertEqual(log[-1], "Restarting backend: done.")
        self.assertEqual(log.count("Restarting backend\u2026"), 2)
        self.assertTrue(any(line.startswith("restart: done The assistant is running again (process ") for line in log),
                        log)

        # The Workspace window reloaded the same page: the marker is gone.
        wait_until(lambda: self.main.evaluate("typeof window.__marker") == "undefined", 20, what="the reloaded page")
        self.assertEqual(self.main.evaluate("location.href"), address)
        self.assertEqual(self.main.evaluate("document.readyState"), "complete")

    def test_rebuild_in_a_development_checkout(self):
        checkout = make_dev_checkout(os.path.join(self.tmp, "checkout"))
        scenario = os.path.join(self.tmp, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"VORQ_SAMPLE_BUILD_FAIL": True}, f)
        self.start(code=checkout, scenario=scenario, restart_step_ms=300)

        # A failing build: nothing is asked of the window service.
        self.assertEqual(self.command("dev:rebuild"), "null")
        flow = page_inspector(self.port, FLOW_PAGE)
        self.addCleanup(flow.close)
        failed = wait_until(lambda: (lambda v: v if v[3] else None)(self.flow_view(flow)), 60,
                            what="the failure on the flow page")
        self.assertEqual(failed[0], "Rebuild didn't finish")
        self.assertTrue(failed[3].startswith("The frontend build failed (exit 1). The assistant was not restarted. "),
                        failed)
        self.assertTrue(failed[3].endswith(" Error: boom"), failed)
        self.assertEqual(self.restart_requests(), [])
        log = self.shell_log()
        for line in ("Rebuilding\u2026", "build: Sample front end 0.1.0", "build: Failed to compile.",
                     "build: Error: boom"):
            self.assertIn(line, log)
        self.assertFalse([line for line in log if line == "build:" or "\x1b" in line], log)

        # The build passes now; "Try again" builds and restarts.
        with open(scenario, "w") as f:
            json.dump({"VORQ_SAMPLE_BUILD_FAIL": False}, f)
        flow.evaluate("document.getElementById('retry').click(); 0")
        self.follow_until_closed(flow, "Rebuilding: done.")
        self.assertEqual(len(self.restart_requests()), 1)
        log = self.shell_log()
        self.assertEqual(log[-1], "Rebuilding: done.")
        for line in ("build: \u2713 Compiled successfully", "build: \u2713 Build finished: 3 pages"):
            self.assertIn(line, log)
        # Every build line came before the restart request's report.
        self.assertLess(log.index("build: \u2713 Build finished: 3 pages"),
                        next(i for i, line in enumerate(log) if line.startswith("restart: checking")))

    def test_a_hanging_build_can_be_quit_and_goes_with_the_program(self):
        checkout = make_dev_checkout(os.path.join(self.tmp, "checkout"))
        self.start(code=checkout, build_hang=1)
        self.assertEqual(self.command("dev:rebuild"), "null")
        flow = page_inspector(self.port, FLOW_PAGE)
        self.addCleanup(flow.close)
        # The build hangs after its first lines; Quit is offered meanwhile,
        # and only Quit.
        buttons = ("JSON.stringify(['retry', 'logs', 'quit'].filter(id => "
                   "!document.getElementById('error').hidden && !document.getElementById(id).hidden))")
        wait_until(lambda: self.flow_view(flow)[2] == "Waiting for the compiler ...", 60, what="the hanging build")
        self.assertEqual(json.loads(flow.evaluate(buttons)), ["quit"])
        self.assertEqual(self.flow_view(flow)[3], "")
        # The flow holds: a new one is refused while the build runs.
        self.assertEqual(self.command("dev:restart-backend"), "failed: A restart is already running.")

        # npm, its shell and the build script, all in the build's group.
        script = wait_until(lambda: [pid for pid in descendants(self.shell.proc.pid) if b"build.js" in self.cmdline(pid)],
                            20, what="the build script's process")[0]
        group = os.getpgid(script)
        members = [pid for pid in descendants(self.shell.proc.pid) if self.group_of(pid) == group]
        self.assertGreaterEqual(len(members), 3, [self.cmdline(pid) for pid in members])

        try:
            flow.evaluate("document.getElementById('quit').click(); 0")
        except (EOFError, OSError, RuntimeError):
            pass  # the page may go before it answers
        self.assertEqual(self.shell.proc.wait(30), 0)
        for pid in members:
            self.assertTrue(wait_gone(pid, 20), self.cmdline(pid))
        self.assertEqual(self.restart_requests(), [])

    def test_closing_the_main_window_during_a_restart_ends_the_program(self):
        # The companion hidden: closing the main window closes it.
        logs = os.path.join(self.tmp, "project", "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "desktop-companion.json"), "w") as f:
            json.dump({"hidden": True}, f)
        self.start(restart_step_ms=4000)
        self.assertEqual(self.command("dev:restart-backend"), "null")
        self.desktop.wait_window(FLOW)
        wait_until(lambda: any(line.startswith("restart: checking") for line in self.shell_log()), 30,
                   what="the restart under way")

        # The close button of the frameless window sends this command; the
        # page may go with the window before the inspector answers.
        try:
            self.main.evaluate("window.appDesktop.command('window:close'); 0")
        except (EOFError, OSError, RuntimeError):
            pass
        self.assertEqual(self.shell.proc.wait(30), 0)
        self.assertFalse(self.desktop.windows(FLOW, visible_only=False))
        self.assertFalse(self.desktop.windows(WORKSPACE, visible_only=False))

    @staticmethod
    def cmdline(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().replace(b"\0", b" ")
        except OSError:
            return b""

    @staticmethod
    def group_of(pid):
        try:
            return os.getpgid(pid)
        except OSError:
            return None


if __name__ == "__main__":
    unittest.main()
