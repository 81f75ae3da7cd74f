"""Start-up as a user sees it: the splash window, --hidden, second starts and
the errors a user can meet before any window opens."""
# e2e: port 3010 unused
import os
import subprocess
import time
import unittest

from harness import Desktop, QuietDesktopCase, Shell, descendants, process_stat, program_in, wait_until

SPLASH = "^VorqAgent$"


def pixel(png, x, y):
    out = subprocess.run(["convert", png, "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],%[fx:int(255*p{{{x},{y}}}.g)],"
                          f"%[fx:int(255*p{{{x},{y}}}.b)]", "info:"], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split(","))


def splash_draws_through_gl(shell):
    """True when the splash's page process has the GL library the engine's
    compositor draws with. The splash's process is the shell's first page
    process: the boot starts the main window's only after the splash page
    has loaded."""
    pages = []
    for pid in descendants(shell.proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"WebKitWebProcess" not in f.read():
                    continue
        except OSError:
            continue
        stat = process_stat(pid)
        if stat and len(stat[1]) > 19:
            # The fields after the name: [19] is when it started.
            pages.append((int(stat[1][19]), pid))
    if not pages:
        return False
    try:
        with open(f"/proc/{min(pages)[1]}/maps") as f:
            return "libGLESv2" in f.read()
    except OSError:
        return False


class StartupTest(QuietDesktopCase):
    tmp_prefix = "vorq-startup-"

    def test_splash_window_appears_centred_frameless_and_above(self):
        self.shell().start()
        wid = self.desktop.wait_window(SPLASH)
        g = self.desktop.geometry(wid)
        self.assertEqual((g["width"], g["height"]), (500, 312))
        self.assertEqual((g["x"], g["y"]), ((1280 - 500) // 2, (1024 - 312) // 2))
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.prop(wid, "_NET_WM_STATE"))
        # No frame: the window manager draws nothing around it.
        self.assertIn("0, 0, 0, 0", self.desktop.prop(wid, "_NET_FRAME_EXTENTS"))
        self.assertNotIn("_NET_WM_STATE_SKIP_TASKBAR", self.desktop.prop(wid, "_NET_WM_STATE"))

    def test_the_splash_goes_to_the_compositor_once_its_page_is_drawn(self):
        """The splash paints its first frame straight into the window; from
        then on its page is composited like any other, which alone draws its
        3D grid and blurred lights as designed. A hidden splash hands over
        when it is shown and drawn."""
        for args in ((), ("--hidden",)):
            with self.subTest(args=args):
                s = self.shell(*args).start()
                if args:
                    wait_until(lambda: self.desktop.windows(SPLASH, visible_only=False), 20, what="the splash window")
                    code, _ = self.shell(home=s.home).run_to_end(timeout=60)
                    self.assertEqual(code, 0)
                self.desktop.wait_window(SPLASH)
                wait_until(lambda: splash_draws_through_gl(s), 30, what="the splash to draw through the compositor")
                s.cleanup()

    def test_hidden_start_keeps_the_splash_hidden(self):
        s = self.shell("--hidden").start()
        # The window exists (the page loads in it) but is never shown.
        wait_until(lambda: self.desktop.windows(SPLASH, visible_only=False), 20, what="the splash window")
        time.sleep(1.5)
        self.assertEqual(self.desktop.windows(SPLASH), [])
        self.assertIsNone(s.proc.poll())

    def test_second_start_exits_at_once_and_brings_the_first_forward(self):
        first = self.shell("--hidden").start()
        wait_until(lambda: self.desktop.windows(SPLASH, visible_only=False), 20, what="the splash window")
        second = self.shell("--project", "/elsewhere", home=first.home)
        code, _ = second.run_to_end(timeout=60)
        self.assertEqual(code, 0)
        wid = self.desktop.wait_window(SPLASH, timeout=10)
        wait_until(lambda: self.desktop.active_window() == wid, 10, what="the splash to take the focus")
        self.assertIsNone(first.proc.poll())

    def test_second_start_after_the_first_ended_starts_normally(self):
        first = self.shell().start()
        self.desktop.wait_window(SPLASH)
        first.stop()
        second = self.shell(home=first.home).start()
        self.desktop.wait_window(SPLASH)
        self.assertIsNone(second.proc.poll())

    def test_transparent_corners_without_and_with_a_compositor(self):
        """The splash's rounded corners: see-through with a compositor, and an
        opaque fill instead of black where the screen cannot show through."""
        def corner_and_outside(desktop):
            s = Shell(desktop, cwd=self.code)
            self.addCleanup(s.cleanup)
            s.start()
            wid = desktop.wait_window(SPLASH)
            g = desktop.geometry(wid)
            shot = os.path.join(self.tmp.name, "shot.png")
            # Give the page time to paint its panel.
            time.sleep(2)
            desktop.screenshot(shot)
            s.cleanup()
            return pixel(shot, g["x"] + 1, g["y"] + 1), pixel(shot, g["x"] - 5, g["y"] - 5)

        corner, _ = corner_and_outside(self.desktop)
        self.assertNotEqual(corner, (0, 0, 0))
        with Desktop(compositor=True) as composited:
            corner, outside = corner_and_outside(composited)
        self.assertEqual(corner, outside)

    def test_the_splash_moves_when_dragged_by_its_panel(self):
        self.shell().start()
        wid = self.desktop.wait_window(SPLASH)
        before = self.desktop.geometry(wid)
        # Give the page its API and drag handling before pressing on it.
        time.sleep(2)
        x, y = before["x"] + 40, before["y"] + 40
        self.desktop.run("xdotool", "mousemove", str(x), str(y), "mousedown", "1", check=True)
        for step in range(1, 11):
            self.desktop.run("xdotool", "mousemove", str(x + 12 * step), str(y + 6 * step), check=True)
            time.sleep(0.05)
        self.desktop.run("xdotool", "mouseup", "1", check=True)
        wait_until(lambda: self.desktop.geometry(wid)["x"] != before["x"], 10, what="the splash to move")
        after = self.desktop.geometry(wid)
        self.assertGreater(after["x"], before["x"])
        self.assertGreater(after["y"], before["y"])
        self.assertEqual((after["width"], after["height"]), (500, 312))

    def test_no_display_is_a_clear_error(self):
        for display in (None, ":9876"):
            with self.subTest(display=display):
                s = Shell(None, cwd=self.code)
                self.addCleanup(s.cleanup)
                if display:
                    s.extra_env["DISPLAY"] = display
                code, err = s.run_to_end(timeout=20)
                self.assertNotEqual(code, 0)
                self.assertIn("VorqAgent desktop window failed: cannot open display", err)
                self.assertNotIn("AddressSanitizer", err)


    def test_odd_install_files_count_as_absent(self):
        # The install file lies beside the executable, so the program runs
        # from a folder of its own here (linked, not copied).
        import harness
        bin_dir = os.path.join(self.tmp.name, "bin")
        program = program_in(bin_dir)
        self.addCleanup(setattr, harness, "BINARY", harness.BINARY)
        harness.BINARY = program
        install = os.path.join(bin_dir, "vorqagent.json")

        def huge(path):
            with open(path, "wb") as f:
                f.write(b'{"code": "/nowhere"}')
                f.truncate(300 * 1024 * 1024)
        cases = {
            "a folder": os.mkdir,
            "a FIFO": os.mkfifo,
            "a link to /dev/zero": lambda path: os.symlink("/dev/zero", path),
            "a 300 MB file": huge,
        }
        for name, make in cases.items():
            with self.subTest(name):
                make(install)
                s = self.shell()
                s.start()
                # Started as without an install file: the quiet host of the
                # current folder runs behind the splash.
                self.desktop.wait_window(SPLASH, timeout=60)
                self.assertIsNone(s.proc.poll(), s.stderr()[-2000:])
                s.cleanup()
                if os.path.isdir(install) and not os.path.islink(install):
                    os.rmdir(install)
                else:
                    os.remove(install)

if __name__ == "__main__":
    unittest.main()
