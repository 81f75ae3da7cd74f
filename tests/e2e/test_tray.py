"""The tray icon as the desktop's panel sees it: a StatusNotifierItem with a
D-Bus menu (a stand-in panel plays the user's clicks), and a program that runs
on without a tray when the desktop has none."""
import json
import os
import select
import subprocess
import time
import unittest

from harness import QuietDesktopCase

SPLASH = "^VorqAgent$"
TRAY_HOST = os.environ.get("VORQ_TRAY_HOST") or os.path.join(os.path.dirname(os.environ.get("VORQ_BINARY", "build/vorqagent")), "tests", "tray_host")


class Lines:
    """JSON lines of a child process's output, read with a time limit."""

    def __init__(self, proc):
        self.proc = proc
        self.buffer = b""

    def next(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("no line from the tray host in time")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("the tray host ended")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)


class TrayTest(QuietDesktopCase):
    tmp_prefix = "vorq-tray-"

    def session_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (bus.terminate(), bus.wait(5)))
        address = bus.stdout.readline().decode().strip()
        self.assertTrue(address, "dbus-daemon gave no address")
        return address

    def tray_host(self, address, *clicks):
        # The stand-in panel keeps GLib allocations to its end, as GLib programs do.
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address, ASAN_OPTIONS="detect_leaks=0")
        host = subprocess.Popen([TRAY_HOST, *clicks], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def stop():
            try:
                host.stdin.close()
            except BrokenPipeError:
                pass
            try:
                host.wait(5)
            except subprocess.TimeoutExpired:
                host.kill()
        self.addCleanup(stop)
        lines = Lines(host)
        self.assertEqual(lines.next(), {"watching": True})
        return host, lines

    @staticmethod
    def click(host, lines):
        host.stdin.write(b"\n")
        host.stdin.flush()
        return lines.next()

    def shell(self, address, *args):
        return super().shell(*args, env={"DBUS_SESSION_BUS_ADDRESS": address}).start()

    def test_item_registers_with_its_menu_and_a_left_click_brings_the_window_forward(self):
        address = self.session_bus()
        host, lines = self.tray_host(address, "activate")
        s = self.shell(address, "--hidden")
        item = lines.next()
        self.assertEqual(item["Id"], "vorq")
        self.assertEqual(item["ToolTip"], "Vorq Agent")
        self.assertFalse(item["ItemIsMenu"])
        # Local mode: the companion entry is there.
        self.assertEqual(item["menu"], ["Open Vorq", "Show or hide Vorq on the desktop", "---", "Quit Vorq"])
        self.assertEqual(self.desktop.windows(SPLASH), [])
        self.assertEqual(self.click(host, lines), {"done": "activate"})
        # Without a main window yet, the splash comes forward.
        self.desktop.wait_window(SPLASH)
        self.assertNotIn("tray icon could not start", s.stderr())

    def test_quit_from_the_menu_ends_the_program_with_code_0(self):
        address = self.session_bus()
        host, lines = self.tray_host(address, "menu:Quit Vorq")
        s = self.shell(address)
        lines.next()
        self.assertIsNone(s.proc.poll())
        answer = self.click(host, lines)
        # The program may end before its answer to the click leaves the bus.
        if "error" in answer:
            self.assertIn("disconnected from message bus without replying", answer["error"])
        else:
            self.assertEqual(answer, {"done": "menu:Quit Vorq"})
        self.assertEqual(s.proc.wait(20), 0)

    def test_without_a_tray_the_program_says_so_and_runs_on(self):
        s = self.shell("disabled:")
        s.wait_stderr("Vorq tray icon could not start: ")
        self.desktop.wait_window(SPLASH)
        time.sleep(1)
        self.assertIsNone(s.proc.poll())
        line = next(l for l in s.stderr().splitlines() if l.startswith("Vorq tray icon could not start: "))
        self.assertGreater(len(line), len("Vorq tray icon could not start: "))


if __name__ == "__main__":
    unittest.main()
