"""The companion on a real desktop: where it appears in the work area, clicks
that fall through its transparent parts, dragging its figure, the global hot
key (also with Num Lock on, and held down), a hot key another program holds
first, and what the next start remembers."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (Desktop, SAMPLE_ASSISTANT, SampleAssistant, Shell, free_port, inspector_env, make_code_folder,
                     page_inspector, wait_until)
from test_tray import TRAY_HOST, Lines

X_CLIENT = os.environ.get("VORQ_X_CLIENT") or os.path.join(
    os.path.dirname(os.environ.get("VORQ_BINARY", "build/vorqagent")), "tests", "x_client")
COMPANION = "^Vorq$"
SIZE = (168, 176)
# A panel along the bottom of the 1280 x 1024 screen leaves this work area.
WORK_AREA = (0, 0, 1280, 984)
# The figure's middle and a transparent corner, from the window's top-left.
FIGURE = (84, 130)
TRANSPARENT = (6, 6)


class XClient:
    """One run of x_client, whose JSON lines are read with a time limit."""

    def __init__(self, test, desktop, *args):
        env = dict(desktop.env(), ASAN_OPTIONS="detect_leaks=0")
        self.proc = subprocess.Popen([X_CLIENT, *map(str, args)], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        test.addCleanup(self.stop)
        self.lines = Lines(self.proc)

    def stop(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def next(self, timeout=10):
        return self.lines.next(timeout)

    def pending(self):
        """Every line already written, without waiting."""
        out = []
        while b"\n" in self.lines.buffer or select.select([self.proc.stdout], [], [], 0.2)[0]:
            out.append(self.lines.next(1))
        return out


class CompanionTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop(size="1280x1024")
        self.desktop.start()
        self.addCleanup(self.desktop.stop)
        # The window manager writes its own work area once it has taken the
        # screen, which may be after it said so: set the panel's after that.
        wait_until(lambda: "=" in self.desktop.xprop_root("_NET_WORKAREA"), 10, what="the window manager's work area")
        self.desktop.run("xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA",
                         ",".join(map(str, WORK_AREA)), check=True)
        wait_until(lambda: self.desktop.xprop_root("_NET_WORKAREA").split("=")[-1].replace(" ", "").strip()
                   == ",".join(map(str, WORK_AREA)), 10, what="the panel's work area")
        self.tmp = tempfile.mkdtemp(prefix="vorq-companion-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.project = os.path.join(self.tmp, "project")
        self.state_path = os.path.join(self.project, "logs", "desktop-companion.json")

    def xdo(self, *args):
        self.desktop.run("xdotool", *map(str, args), check=True)

    def state(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def place(self, wid):
        g = self.desktop.geometry(wid)
        return (g["x"], g["y"]) if g["map_state"] == "IsViewable" else None

    def wait_place(self, wid, expected, what):
        wait_until(lambda: self.place(wid) == expected, 15, what=f"{what}: window at {expected}, "
                   f"last {self.place(wid)}")

    def wait_hidden(self, wid, hidden):
        wait_until(lambda: (self.place(wid) is None) == hidden, 10, what="hidden" if hidden else "shown")

    def start_shell(self, sample, *args, port=None):
        env = dict(sample.env)
        if port:
            env.update(inspector_env(port))
        s = Shell(self.desktop, args=["--hidden", "--project", self.project, *args], cwd=SAMPLE_ASSISTANT, env=env)
        self.addCleanup(s.cleanup)
        return s.start()

    def drag(self, page, start, end):
        """Presses on `start`, moves the pointer to `end` in steps, releases."""
        carried = "document.getElementById('stage').classList.contains('carried')"
        wait_until(lambda: not page.evaluate(carried), 10, what="the previous drag to end")
        self.xdo("mousemove", *start)
        wait_until(lambda: page.evaluate("document.getElementById('stage').classList.contains('hover')"), 10,
                   what="the figure to take the mouse")
        self.xdo("mousedown", 1)
        # The page asked for the drag and heard that it started: the window
        # manager follows the pointer from here.
        wait_until(lambda: page.evaluate(carried), 10, what="the drag to start")
        time.sleep(0.2)
        for i in range(1, 6):
            self.xdo("mousemove", start[0] + (end[0] - start[0]) * i // 5, start[1] + (end[1] - start[1]) * i // 5)
            time.sleep(0.1)
        self.xdo("mouseup", 1)

    def test_appears_lets_clicks_through_drags_toggles_and_is_remembered(self):
        sample = SampleAssistant(self.tmp)
        port = free_port()
        # A window of another program under the companion's corner.
        corner = (WORK_AREA[2] - SIZE[0] - SIZE[0] // 8, WORK_AREA[3] - SIZE[1])
        below = XClient(self, self.desktop, "clicks", corner[0] - 60, corner[1] - 60, 300, 240)
        self.assertEqual(below.next(), {"mapped": True})
        shell = self.start_shell(sample, port=port)

        # Bottom-right of the work area, 21 pixels (w/8) from its right edge.
        wid = self.desktop.wait_window(COMPANION, timeout=60)
        self.wait_place(wid, corner, "first start")
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.prop(wid, "_NET_WM_STATE"))
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", self.desktop.prop(wid, "_NET_WM_STATE"))
        page = page_inspector(port, "http://127.0.0.1:3010/companion/", timeout=30)
        self.addCleanup(page.close)
        page.evaluate("window.__downs = [], document.addEventListener('mousedown', "
                      "e => window.__downs.push([e.clientX, e.clientY]), true), true")

        # A click on a transparent part reaches the window below.
        spot = (corner[0] + TRANSPARENT[0], corner[1] + TRANSPARENT[1])
        self.xdo("mousemove", *spot)
        time.sleep(0.5)
        self.xdo("click", 1)
        self.assertEqual(below.next(), {"press": list(spot)})

        # Over the figure the window takes the mouse: the page gets the press.
        figure = (corner[0] + FIGURE[0], corner[1] + FIGURE[1])
        self.xdo("mousemove", *figure)
        wait_until(lambda: page.evaluate("document.getElementById('stage').classList.contains('hover')"), 10,
                   what="the page to hear companion:hover")
        self.xdo("click", 1)
        wait_until(lambda: page.evaluate("window.__downs.length") == 1, 10, what="the press on the figure")
        self.assertEqual(page.evaluate("window.__downs[0]"), list(FIGURE))
        self.assertEqual(below.pending(), [])

        # Dragging the figure moves the window and stores where it ended.
        self.drag(page, figure, (figure[0] - 500, figure[1] - 400))
        wait_until(lambda: (self.state() or {}).get("x", corner[0]) < corner[0] - 300, 15,
                   what=f"a stored position after the drag, state {self.state()}")
        moved = self.place(wid)
        self.assertEqual((self.state()["x"], self.state()["y"]), moved)
        self.assertLess(moved[1], corner[1] - 200)

        # Dropped half off the right edge and below the panel's top: pulled
        # back into the work area.
        grip = (moved[0] + FIGURE[0], moved[1] + FIGURE[1])
        self.drag(page, grip, (1200 + FIGURE[0], 900 + FIGURE[1]))
        inside = (WORK_AREA[2] - SIZE[0], WORK_AREA[3] - SIZE[1])
        self.wait_place(wid, inside, "after a drop half off the screen")
        wait_until(lambda: (self.state()["x"], self.state()["y"]) == inside, 10, what="the stored position")

        # Ctrl+Alt+Z hides and shows it where it was, also with Num Lock on.
        self.xdo("mousemove", 10, 10)
        for numlock in (False, True):
            if numlock:
                self.xdo("key", "Num_Lock")
            self.xdo("key", "ctrl+alt+z")
            self.wait_hidden(wid, True)
            self.assertIs(self.state()["hidden"], True)
            self.xdo("key", "ctrl+alt+z")
            self.wait_place(wid, inside, f"shown again (Num Lock {numlock})")
            self.assertIs(self.state()["hidden"], False)
        self.xdo("key", "Num_Lock")

        # Shown again, it is watched again: the figure takes the mouse and
        # gives it up, as before it was hidden.
        hover = "document.getElementById('stage').classList.contains('hover')"
        wait_until(lambda: not page.evaluate(hover), 10, what="the figure to give up the mouse")
        self.xdo("mousemove", inside[0] + FIGURE[0], inside[1] + FIGURE[1])
        wait_until(lambda: page.evaluate(hover), 10, what="the figure to take the mouse after being shown again")
        self.xdo("mousemove", 10, 10)
        wait_until(lambda: not page.evaluate(hover), 10, what="the figure to give up the mouse again")

        # Held down, the key repeats as presses without releases: one toggle.
        self.xdo("keydown", "ctrl+alt+z")
        time.sleep(0.3)
        self.xdo("keydown", "z")
        time.sleep(0.3)
        self.xdo("keyup", "z", "alt", "ctrl")
        self.wait_hidden(wid, True)
        time.sleep(1)
        self.assertIsNone(self.place(wid))
        self.assertEqual(self.state(), {"hidden": True, "x": inside[0], "y": inside[1]})
        self.assertNotIn("desktop companion:", shell.stderr())
        shell.stop()

        # The next start keeps it hidden, and the hot key brings it back where
        # it stood.
        again = SampleAssistant(os.path.join(self.tmp, "again"))
        self.start_shell(again)
        again.wait_request("/assistant/", timeout=60)
        time.sleep(2)
        self.assertEqual(self.desktop.windows(COMPANION), [])
        self.xdo("key", "ctrl+alt+z")
        wid = self.desktop.wait_window(COMPANION, timeout=20)
        self.wait_place(wid, inside, "second start")

    def test_a_window_moved_under_a_still_pointer_takes_or_gives_up_the_mouse(self):
        # The watcher learns where the window is from the window manager's
        # frame; a move the pointer took no part in must still count, also
        # after the window was hidden and shown again.
        sample = SampleAssistant(self.tmp)
        port = free_port()
        self.start_shell(sample, port=port)
        wid = self.desktop.wait_window(COMPANION, timeout=60)
        corner = (WORK_AREA[2] - SIZE[0] - SIZE[0] // 8, WORK_AREA[3] - SIZE[1])
        self.wait_place(wid, corner, "first start")
        page = page_inspector(port, "http://127.0.0.1:3010/companion/", timeout=30)
        self.addCleanup(page.close)
        # The test's own listener: the page API adds a handler only once the
        # shell confirmed it, and an event sent before that is not heard.
        page.evaluate("window.__hover = null, window.__listening = false, "
                      "window.__vorqShell.listen('companion:hover', p => { window.__hover = !!(p && p.inside); })"
                      ".then(() => { window.__listening = true; }), true")
        wait_until(lambda: page.evaluate("window.__listening"), 20, what="the shell to confirm the listener")
        hover = "window.__hover"

        def move(place):
            page.evaluate("window.__moved = null, window.appDesktop.command('companion:bounds', "
                          f"{{x: {place[0]}, y: {place[1]}, w: {SIZE[0]}, h: {SIZE[1]}}})"
                          ".then(a => window.__moved = a, e => window.__moved = String(e)), true")
            moved = wait_until(lambda: page.evaluate("window.__moved"), 10, what="companion:bounds")
            self.assertEqual((moved["x"], moved["y"]), place, moved)
            self.wait_place(wid, place, "moved")

        # The watcher reports changes only, and its first look may come after
        # the window is up or before the page declared its areas: bring the
        # pointer from away onto the figure until the listener hears it.
        pointer = (400, 300)
        over = (corner[0] + FIGURE[0], corner[1] + FIGURE[1])

        def heard_over():
            self.xdo("mousemove", *pointer)
            time.sleep(0.2)
            self.xdo("mousemove", *over)
            try:
                wait_until(lambda: page.evaluate(hover) is True, 2, what="the figure to take the mouse")
                return True
            except AssertionError:
                return False
        wait_until(heard_over, 30, what="the figure to take the mouse")
        self.xdo("mousemove", *pointer)
        wait_until(lambda: page.evaluate(hover) is False, 10, what="the figure to give the mouse up")
        under = (pointer[0] - FIGURE[0], pointer[1] - FIGURE[1])
        for hidden_between in (False, True):
            move(under)
            wait_until(lambda: page.evaluate(hover) is True, 10,
                       what="the figure moved under the pointer to take the mouse")
            if hidden_between:
                self.xdo("key", "ctrl+alt+z")
                self.wait_hidden(wid, True)
                self.xdo("key", "ctrl+alt+z")
                self.wait_place(wid, under, "shown again")
            move(corner)
            wait_until(lambda: page.evaluate(hover) is False, 10, what="the figure moved away to give the mouse up")

    def test_a_hot_key_held_by_another_program_is_reported_once_and_the_tray_still_toggles(self):
        holder = XClient(self, self.desktop, "grab")
        self.assertEqual(holder.next(), {"grabbed": True})
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (bus.terminate(), bus.wait(5), bus.stdout.close()))
        address = bus.stdout.readline().decode().strip()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, ASAN_OPTIONS="detect_leaks=0")
        tray = subprocess.Popen([TRAY_HOST, "menu:Show or hide Vorq on the desktop"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (tray.stdin.close(), tray.wait(5), tray.stdout.close()))
        lines = Lines(tray)
        self.assertEqual(lines.next(), {"watching": True})

        # A host that never reports keeps the workspace from opening, so only
        # the tray brings the companion up.
        code = make_code_folder(os.path.join(self.tmp, "code"))
        shell = Shell(self.desktop, args=["--hidden", "--project", self.project], cwd=code,
                      env={"DBUS_SESSION_BUS_ADDRESS": address})
        self.addCleanup(shell.cleanup)
        shell.start()
        line = shell.wait_stderr("desktop companion: Ctrl+Alt+Z is taken by another program (")
        self.assertTrue(line)
        lines.next()  # the tray item registered
        tray.stdin.write(b"\n")
        tray.stdin.flush()
        self.assertEqual(lines.next(), {"done": "menu:Show or hide Vorq on the desktop"})
        wid = self.desktop.wait_window(COMPANION, timeout=20)
        self.xdo("key", "ctrl+alt+z")
        time.sleep(1)
        self.assertIsNotNone(self.place(wid))
        taken = [l for l in shell.stderr().splitlines() if l.startswith("desktop companion:")]
        self.assertEqual(len(taken), 1, taken)
        self.assertRegex(taken[0], r"^desktop companion: Ctrl\+Alt\+Z is taken by another program \(.*BadAccess.*\)$")


if __name__ == "__main__":
    unittest.main()
