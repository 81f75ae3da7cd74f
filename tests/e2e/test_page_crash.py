"""Windows whose page process ends on its own (here: killed) load their page
again and say so in the shell log; the in-app browser reports the end in its
state and loads its page again on web:show and web:reload. A normal boot
prints no GLib criticals or warnings of its own making."""
import os
import signal
import unittest

from harness import DesktopCase, LocalSite, desktop_command, page_inspector, port_3010_free, wait_until
from test_web_browser import browser_processes, page

WORKSPACE = "^Workspace$"
WORKSPACE_URL = "http://127.0.0.1:3010/assistant/"
COMPANION_URL = "http://127.0.0.1:3010/companion/"
BOUNDS = {"x": 340, "y": 60, "w": 600, "h": 400}
# What GLib and GTK print when a program misuses them.
COMPLAINTS = ("CRITICAL", "GLib-GObject-WARNING", "GLib-WARNING", "Gtk-WARNING", "GLib-GIO-WARNING")


def page_processes(parent):
    """The engine's page processes started by process `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        # The kernel keeps 15 characters of a process name.
        if ppid == parent and "WebKitWebProcess".startswith(name):
            found.append(int(entry))
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class PageCrashTest(DesktopCase):
    tmp_prefix = "vorq-crash-"

    def shell_log(self):
        try:
            with open(os.path.join(self.tmp, "project", "logs", "desktop-shell.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def fresh_page(self, url_prefix, marker):
        """An inspector session on the page at `url_prefix` once it is a new
        document (without `marker`, which the old one had) that has loaded
        with its bridge."""
        ready = (f"document.readyState === 'complete' && !window.{marker} &&"
                 " typeof window.appDesktop === 'object'")

        def connect():
            try:
                session = page_inspector(self.port, url_prefix, timeout=5)
            except (AssertionError, OSError, EOFError, RuntimeError):
                return None
            try:
                if session.evaluate(ready):
                    return session
            except (OSError, EOFError, RuntimeError):
                pass
            session.close()
            return None

        session = wait_until(connect, 60, interval=0.3, what=f"{url_prefix} loaded again")
        self.addCleanup(session.close)
        return session

    def test_windows_and_the_browser_load_their_pages_again(self):
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        shell = self.start_workspace()
        self.desktop.wait_window("^Vorq$", timeout=30)
        companion = page_inspector(self.port, COMPANION_URL, timeout=30)
        self.addCleanup(companion.close)

        # Every page process of the shell's windows is killed at once: the
        # Workspace's and the companion's.
        self.page.evaluate("window.__old = true")
        companion.evaluate("window.__old = true")
        victims = page_processes(shell.proc.pid)
        self.assertGreaterEqual(len(victims), 2, "the Workspace and the companion have page processes")
        kill_all(victims)

        main = self.fresh_page(WORKSPACE_URL, "__old")
        companion = self.fresh_page(COMPANION_URL, "__old")
        self.assertTrue(all(pid not in victims for pid in page_processes(shell.proc.pid)))
        # Back with the page API of its own origin.
        kind, state = desktop_command(main, "window:state")
        self.assertEqual(kind, "ok")
        self.assertIn("zoom", state)
        self.assertTrue(self.desktop.windows(WORKSPACE))
        log = wait_until(lambda: "page of companion stopped" in self.shell_log() and self.shell_log(), 20,
                         what="the shell log lines")
        self.assertIn("window: the page of main stopped (its process crashed); loading it again", log)
        self.assertIn("window: the page of companion stopped (its process crashed); loading it again", log)

        # The in-app browser: its page process belongs to its helper.
        site = LocalSite(page("Missing"), {"/first": ("text/html", page("First page", "<h1>First</h1>"), {})})
        self.addCleanup(site.close)
        first = site.base + "/first"

        def state_until(check, what):
            def ready():
                kind, state = desktop_command(main, "web:state", timeout=30)
                return state if kind == "ok" and check(state) else None
            return wait_until(ready, 30, what=what)

        main.evaluate("window.__kept = true")
        self.assertEqual(desktop_command(main, "web:show", dict(BOUNDS, url=first), timeout=30)[0], "ok")
        state_until(lambda s: s["url"] == first and s["title"] == "First page" and not s["loading"], "the first page")
        helpers = browser_processes(shell)
        self.assertEqual(len(helpers), 1)

        for again in ("web:show", "web:reload"):
            victims = page_processes(helpers[0])
            self.assertTrue(victims, "the browser has a page process")
            kill_all(victims)
            crashed = state_until(lambda s: s.get("crashed") is True, f"the browser's end reported ({again})")
            self.assertEqual((crashed["open"], crashed["url"], crashed["loading"]), (True, first, False))
            asked = site.paths.count("/first")
            arg = BOUNDS if again == "web:show" else None
            self.assertEqual(desktop_command(main, again, arg, timeout=30)[0], "ok")
            wait_until(lambda: site.paths.count("/first") > asked, 30, what=f"the page asked again ({again})")
            back = state_until(lambda s: "crashed" not in s and not s["loading"] and s["url"] == first,
                               f"the browser's page back ({again})")
            self.assertEqual(back["title"], "First page")

        # The browser's ends leave the Workspace's page as it was.
        self.assertIs(main.evaluate("window.__kept"), True)
        # Nothing GLib or GTK would complain of, from the boot on.
        output = shell.stderr()
        for complaint in COMPLAINTS:
            self.assertNotIn(complaint, output)


if __name__ == "__main__":
    unittest.main()
