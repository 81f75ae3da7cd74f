"""The boot with the sample assistant: from the splash to the Workspace window,
and the failures the user sees on the splash."""
import os
import shutil
import signal
import time
import unittest

from harness import (DesktopCase, SAMPLE_ASSISTANT, SampleAssistant, Shell, glib_faults, inspector_env,
                     make_code_folder, page_inspector, wait_gone, wait_until)

SPLASH = "^VorqAgent$"
WORKSPACE = "^Workspace$"
SPLASH_PAGE = "vorq://app/index.html"


def splash_page(case):
    """An inspector on the splash page, closed with the test, once the page has
    the page API through which the shell's splash events reach it. A splash
    without it could never show the boot's progress: that fails the test."""
    page = page_inspector(case.port, SPLASH_PAGE)
    case.addCleanup(page.close)
    wait_until(lambda: page.evaluate("typeof window.__vorqShell") != "undefined", 20,
               what="the splash page's page API")
    return page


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
        """Title and error text the splash page shows."""
        page = splash_page(self)
        return lambda: page.evaluate(
            "[document.getElementById('title').textContent, document.getElementById('message').textContent]")

    def assert_splash_stays_up(self):
        # Waited for rather than looked up once: on a busy machine the window
        # manager can map the splash after the host has already failed, and
        # one search can come back empty while other windows come and go.
        self.desktop.wait_window(SPLASH, timeout=10)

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

        # The companion's page comes from the same service; the Workspace's is
        # the assistant page.
        main = page_inspector(self.port, "http://127.0.0.1:3010/assistant/")
        self.addCleanup(main.close)
        self.assertEqual(main.evaluate("history.length"), 1, "no back entry before the workspace")
        output = shell.stderr()
        self.assertNotIn(token, output)
        # A normal start gives GLib and GTK nothing to complain of.
        for complaint in ("CRITICAL", "GLib-GObject-WARNING", "GLib-WARNING", "Gtk-WARNING"):
            self.assertNotIn(complaint, output)

    def test_the_workspace_stays_hidden_until_the_minimum_splash_time(self):
        # The workspace is asked for early (its web process is started while
        # the host starts), but its window still shows no sooner than 4.3 s
        # after the boot began, which is later than the shell's start here.
        started = time.monotonic()
        self.start()
        self.sample.wait_request("/assistant/", timeout=60)
        asked = time.monotonic() - started
        self.desktop.wait_window(WORKSPACE, timeout=60)
        mapped = time.monotonic() - started
        self.assertGreaterEqual(mapped, 4.3, f"the Workspace showed {mapped:.2f} s after the start "
                                             f"(its page was asked for at {asked:.2f} s)")

    def test_the_splash_shows_the_boot_steps_then_closes(self):
        # Slow reports and a slow first page keep every step on screen for a
        # while, however busy the machine.
        self.start(delay_ms=2000, routes={"GET /assistant/": {"delay_ms": 2000, "times": 1,
                                                            "body": "<title>Assistant</title>",
                                                            "content_type": "text/html"}})
        page = page_inspector(self.port, SPLASH_PAGE)
        self.addCleanup(page.close)
        # The page notes each change itself: a busy machine can stretch the
        # time between two looks from here past a step's time on screen.
        page.evaluate("""(() => {
          const read = () => [document.getElementById('step').textContent,
                              document.getElementById('title').textContent];
          window.__seen = [read()];
          new MutationObserver(() => {
            const now = read(), last = window.__seen[window.__seen.length - 1];
            if (now[0] !== last[0] || now[1] !== last[1]) window.__seen.push(now);
          }).observe(document.getElementById('splash'), {subtree: true, childList: true, characterData: true});
          return true;
        })()""")
        seen = []

        def step_until_closed():
            if not self.desktop.windows(SPLASH):
                return True
            try:
                noted = page.evaluate("window.__seen")
            except (OSError, EOFError, RuntimeError):
                return False  # the page is going away with its window
            if noted:
                seen[:] = noted
            return False

        wait_until(step_until_closed, 60, interval=0.05, what="the splash to close")
        steps = [shown[0] for shown in seen]
        # Every step of the boot in order, each shown while its report was the latest.
        self.assertEqual([s for s in ["1/4", "2/4", "3/4", "4/4"] if s in steps], ["1/4", "2/4", "3/4", "4/4"],
                         seen)
        self.assertEqual(steps, sorted(steps), seen)
        # The shell shows the Workspace before it closes the splash; the window
        # manager maps it on its own time, which a busy machine can stretch
        # past the splash's last 0.34 s.
        self.desktop.wait_window(WORKSPACE, timeout=10)

    def test_a_busy_page_does_not_outlive_its_closed_window_nor_the_program(self):
        # A page process still busy when its window goes (a script that does
        # not return; on a loaded machine without a GPU, the compositor still
        # compiling shaders as the splash closes) outlived its connection, and
        # the engine aborted it 10 s later.
        engine_deadline = 10
        shell = self.start(delay_ms=1000)
        splash = splash_page(self)
        # The boot starts once the splash has loaded; a loop begun before its
        # fonts and pictures are in would hold its load, and so the boot, for
        # good. The host's start record says the boot is under way.
        self.sample.token(timeout=60)
        splash.evaluate_ending("setTimeout(() => { for (;;) {} }, 0)")
        self.desktop.wait_window(WORKSPACE, timeout=60)
        wait_until(lambda: not self.desktop.windows(SPLASH), 20, interval=0.05, what="the splash to close")
        closed = time.monotonic()
        # The program runs on past the engine's deadline for the splash's process.
        wait_until(lambda: time.monotonic() - closed > engine_deadline + 2 or glib_faults(shell.stderr()), 30,
                   what="the engine's deadline to pass")
        self.assertEqual(glib_faults(shell.stderr()), [])
        self.assertIsNone(shell.proc.poll())
        # The same at the end of the program, with the Workspace page busy.
        workspace = page_inspector(self.port, "http://127.0.0.1:3010/assistant/")
        self.addCleanup(workspace.close)
        workspace.evaluate("1")
        workspace.evaluate_ending("setTimeout(() => { for (;;) {} }, 0)")
        time.sleep(0.5)
        shell.stop()
        self.assertEqual(shell.proc.returncode, 0)
        self.assertEqual(shell.outlived + glib_faults(shell.stderr()), [])

    def test_host_exiting_before_ready_shows_its_last_error_line(self):
        shell = self.start(exit_at="restoring",
                           stderr="Traceback (most recent call last):\n  RuntimeError: no database API_KEY=s3cret  ")
        self.wait_host_gone()
        shell.wait_stderr("desktop host: RuntimeError: no database API_KEY=[redacted]")
        self.assertNotIn("s3cret", shell.stderr())
        texts = self.splash_texts()
        wait_until(lambda: texts() == ["VorqAgent didn't finish starting", "RuntimeError: no database API_KEY=[redacted]"],
                   20, what="the failed splash")
        self.assert_splash_stays_up()
        self.assertFalse(self.desktop.windows(WORKSPACE))

    def test_failed_report_then_exit_shows_the_hosts_detail(self):
        shell = self.start(fail_at="starting", fail_title="Database locked", fail_detail="Close the other copy first.")
        self.wait_host_gone()
        shell.wait_stderr("desktop: Database locked")
        texts = self.splash_texts()
        wait_until(lambda: texts() == ["VorqAgent didn't finish starting", "Close the other copy first."], 20,
                   what="the failed splash")
        self.assert_splash_stays_up()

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


# Hosts that once left the boot stuck. Each writes its pid (and that of what
# it leaves behind) to the project folder, so the test can end them.
HOST_CLOSES_OUTPUT_AND_STAYS = """import os, sys, time
print('{"event":"status","phase":"starting","title":"Starting"}', flush=True)
os.close(1)
time.sleep(120)
"""
HOST_EXITS_LEAVING_A_CHILD = """import os, subprocess, sys
print('{"event":"status","phase":"starting","title":"Starting"}', flush=True)
left = subprocess.Popen(["sleep", "120"])
with open(os.path.join(sys.argv[sys.argv.index("--project") + 1], "left"), "w") as f:
    f.write(str(left.pid))
sys.exit(3)
"""
# Each start exits leaving a child, deaf to SIGTERM, that keeps its group and
# its output; the second start first notes whether the first one's child
# still ran when it began.
HOST_EXITS_LEAVING_ITS_GROUP = """import os, subprocess, sys
project = sys.argv[sys.argv.index("--project") + 1]
left = os.path.join(project, "left")
if os.path.exists(left):
    try:
        with open("/proc/%d/stat" % int(open(left).read())) as f:
            seen = "ended" if f.read().rsplit(")", 1)[1].split()[0] == "Z" else "runs"
    except OSError:
        seen = "ended"
    with open(os.path.join(project, "old-child"), "w") as f:
        f.write(seen)
    left = os.path.join(project, "left-again")
print('{"event":"status","phase":"starting","title":"Starting"}', flush=True)
child = subprocess.Popen(["sh", "-c", "trap '' TERM; exec sleep 120"])
with open(left, "w") as f:
    f.write(str(child.pid))
sys.exit(3)
"""
# The first start closes its output and stays, deaf to SIGTERM; a second start
# notes whether anything of the first one's group was left when it began.
HOST_STOPS_REPORTING_ONCE = """import os, signal, sys, time
project = sys.argv[sys.argv.index("--project") + 1]
left = os.path.join(project, "left")
if os.path.exists(left):
    try:
        os.killpg(int(open(left).read()), 0)
        seen = "left"
    except ProcessLookupError:
        seen = "gone"
    with open(os.path.join(project, "old-group"), "w") as f:
        f.write(seen)
    print('{"event":"status","phase":"restoring","title":"Second try"}', flush=True)
else:
    with open(left, "w") as f:
        f.write(str(os.getpid()))
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print('{"event":"status","phase":"starting","title":"Starting"}', flush=True)
    os.close(1)
time.sleep(120)
"""
HOST_FAILS_AND_STAYS = """import os, sys, time
marker = os.path.join(sys.argv[sys.argv.index("--project") + 1], "failed-once")
if os.path.exists(marker):
    print('{"event":"status","phase":"restoring","title":"Second try"}', flush=True)
else:
    open(marker, "w").close()
    print('{"event":"failed","title":"Database locked","detail":"Close the other copy."}', flush=True)
time.sleep(120)
"""

# Notes each start, says one status line and exits.
HOST_EXITS_AT_ONCE = """import os, sys
with open(os.path.join(sys.argv[sys.argv.index("--project") + 1], "starts"), "a") as f:
    f.write("%d\\n" % os.getpid())
print('{"event":"status","phase":"starting","title":"Starting"}', flush=True)
"""
# Reports a failure and stays with a child, both deaf to SIGTERM; notes both.
HOST_FAILS_AND_STAYS_WITH_A_DEAF_CHILD = """import os, signal, subprocess, sys, time
project = sys.argv[sys.argv.index("--project") + 1]
signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
with open(os.path.join(project, "deaf"), "w") as f:
    f.write("%d %d" % (os.getpid(), child.pid))
print('{"event":"failed","title":"Database locked","detail":"Close the other copy."}', flush=True)
time.sleep(120)
"""
# Clicks Try again in the very task that shows the failure, `left` times.
PRESS_AS_THE_FAILURE_SHOWS = """(() => {
  window.__presses = 0;
  const retry = document.getElementById('retry');
  const press = () => {
    if (retry.hidden || window.__presses >= %d) return;
    window.__presses++;
    retry.click();
  };
  new MutationObserver(press).observe(retry, {attributes: true, attributeFilter: ['hidden']});
  // The first host may have failed already.
  press();
  return true;
})()"""


class StuckBootTest(DesktopCase):
    tmp_prefix = "vorq-stuck-boot-"

    def start(self, host_source):
        code = make_code_folder(os.path.join(self.tmp, "code"), host_source)
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(self.project, exist_ok=True)
        shell = Shell(self.desktop, args=["--project", self.project], cwd=code, env=inspector_env(self.port))
        self.addCleanup(shell.cleanup)
        self.addCleanup(self.end_what_the_host_left)
        return shell.start()

    def end_what_the_host_left(self):
        for name in ("left", "left-again"):
            try:
                with open(os.path.join(self.project, name)) as f:
                    os.kill(int(f.read()), 9)
            except (OSError, ValueError):
                pass

    def splash(self):
        return splash_page(self)

    def texts(self, page):
        return page.evaluate("[document.getElementById('title').textContent, "
                             "document.getElementById('message').textContent]")

    def test_a_host_that_stops_reporting_still_ends_the_boot(self):
        cases = {"closes its output and runs on":
                 (HOST_CLOSES_OUTPUT_AND_STAYS,
                  "The desktop host stopped reporting its progress before the workspace was ready."),
                 "exits and leaves a child holding its output":
                 (HOST_EXITS_LEAVING_A_CHILD, "The desktop host exited before the workspace was ready.")}
        for name, (source, detail) in cases.items():
            with self.subTest(name):
                shell = self.start(source)
                page = self.splash()
                wait_until(lambda: self.texts(page) == ["VorqAgent didn't finish starting", detail],
                           30, what="the failed splash")
                self.assertIsNone(shell.proc.poll())
                self.doCleanups()
                self.setUp()

    def test_try_again_after_a_failed_host_that_stays(self):
        shell = self.start(HOST_FAILS_AND_STAYS)
        page = self.splash()
        wait_until(lambda: self.texts(page) == ["Database locked", "Close the other copy."], 30,
                   what="the failed splash")
        first_hosts = _hosts(shell.proc.pid)
        self.assertEqual(len(first_hosts), 1)
        page.evaluate("document.getElementById('retry').click(), true")
        wait_until(lambda: self.texts(page)[0] == "Second try", 30, what="a new boot after Try again")
        for pid in first_hosts:
            self.assertTrue(wait_gone(pid, 10), "the failed host was ended")

    def test_try_again_ends_a_host_that_stopped_reporting_before_a_new_one_starts(self):
        shell = self.start(HOST_STOPS_REPORTING_ONCE)
        page = self.splash()
        wait_until(lambda: self.texts(page) == [
            "VorqAgent didn't finish starting",
            "The desktop host stopped reporting its progress before the workspace was ready."], 30,
            what="the failed splash")
        first_hosts = _hosts(shell.proc.pid)
        self.assertEqual(len(first_hosts), 1, "the host runs on")
        page.evaluate("document.getElementById('retry').click(), true")
        wait_until(lambda: self.texts(page)[0] == "Second try", 30, what="a new boot after Try again")
        with open(os.path.join(self.project, "old-group")) as f:
            self.assertEqual(f.read(), "gone", "the first host's group was ended before the second host started")
        self.assertEqual(len(_hosts(shell.proc.pid)), 1)
        # Its id may belong to another process by now.
        os.remove(os.path.join(self.project, "left"))

    def test_what_an_exited_host_left_in_its_group_ends_before_a_new_host_and_with_the_program(self):
        shell = self.start(HOST_EXITS_LEAVING_ITS_GROUP)
        page = self.splash()
        failed = ["VorqAgent didn't finish starting", "The desktop host exited before the workspace was ready."]
        wait_until(lambda: self.texts(page) == failed, 30, what="the failed splash")
        with open(os.path.join(self.project, "left")) as f:
            first_child = int(f.read())
        self.assertFalse(wait_gone(first_child, 0.5), "what the first host left runs on")
        page.evaluate("document.getElementById('retry').click(), true")
        old_child = os.path.join(self.project, "old-child")
        wait_until(lambda: os.path.exists(old_child), 30, what="a new host after Try again")
        with open(old_child) as f:
            self.assertEqual(f.read(), "ended", "what the first host left was ended before the second host started")
        # Its id may belong to another process by now.
        os.remove(os.path.join(self.project, "left"))
        wait_until(lambda: self.texts(page) == failed, 30, what="the second failed splash")
        with open(os.path.join(self.project, "left-again")) as f:
            second_child = int(f.read())
        self.assertFalse(wait_gone(second_child, 0.5), "what the second host left runs on")
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.proc.wait(30), 0)
        self.assertTrue(wait_gone(second_child, 10), "what the second host left outlived the program")
        os.remove(os.path.join(self.project, "left-again"))

    def test_try_again_pressed_the_moment_a_failure_shows_always_starts_a_new_host(self):
        presses = 20
        self.start(HOST_EXITS_AT_ONCE)
        page = self.splash()
        page.evaluate(PRESS_AS_THE_FAILURE_SHOWS % presses)
        starts = os.path.join(self.project, "starts")

        def started():
            try:
                with open(starts) as f:
                    return len(f.read().split())
            except FileNotFoundError:
                return 0
        # Each press starts one more host; the last host's failure stays.
        failed = ["VorqAgent didn't finish starting", "The desktop host exited before the workspace was ready."]
        try:
            wait_until(lambda: page.evaluate("window.__presses") == presses and self.texts(page) == failed
                       and started() == presses + 1, 90, what=f"{presses} presses of Try again, each starting a host")
        except AssertionError as e:
            self.fail(f"{e}: presses {page.evaluate('window.__presses')}, hosts {started()}, "
                      f"splash {self.texts(page)}")
        self.assertFalse(page.evaluate("document.getElementById('retry').hidden"))

    def test_a_group_that_try_again_is_ending_ends_with_the_program(self):
        shell = self.start(HOST_FAILS_AND_STAYS_WITH_A_DEAF_CHILD)
        page = self.splash()
        wait_until(lambda: self.texts(page) == ["Database locked", "Close the other copy."], 30,
                   what="the failed splash")
        with open(os.path.join(self.project, "deaf")) as f:
            host, child = map(int, f.read().split())
        page.evaluate("document.getElementById('retry').click(), true")
        # Within the 3 s the group is given to end on SIGTERM.
        time.sleep(0.5)
        shell.proc.send_signal(signal.SIGTERM)
        self.assertEqual(shell.proc.wait(30), 0)
        self.assertTrue(wait_gone(host, 10), "the host outlived the program")
        self.assertTrue(wait_gone(child, 10), "the host's child outlived the program")

    def test_an_error_output_nobody_reads_does_not_hold_the_boot(self):
        # The shell's error output is a pipe that is never read: the host's
        # many lines would fill it long before it reports ready.
        source = ("import sys\n"
                  "for i in range(3000):\n"
                  "    print('{\"event\":\"status\",\"title\":\"step %d of a long start\"}' % i, flush=True)\n"
                  "    print('a line of the error output that nobody will ever read %d' % i, file=sys.stderr, flush=True)\n"
                  "print('{\"event\":\"ready\",\"url\":\"%s\"}' % 'about:blank', flush=True)\n"
                  "import time; time.sleep(120)\n")
        shell = self.start(source)
        # The harness gave the shell a file; give it an unread pipe instead.
        shell.stop()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        import subprocess
        shell.proc = subprocess.Popen(shell.proc.args, cwd=shell.cwd, env=shell.env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=write_end, start_new_session=True)
        os.close(write_end)
        page = self.splash()
        # The boot reaches the host's ready report: the address it names is
        # refused, and that failure shows once the host's output ends, which
        # it never does; but the splash shows step 4 of 4.
        wait_until(lambda: page.evaluate("document.getElementById('step').textContent") == "4/4", 60,
                   what="the boot to reach the ready report")
        self.assertIsNone(shell.proc.poll())


def _hosts(pid):
    """The desktop hosts among the processes below `pid`."""
    from harness import descendants
    found = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"launcher.desktop_host" in f.read():
                    found.append(child)
        except OSError:
            pass
    return found


if __name__ == "__main__":
    unittest.main()
