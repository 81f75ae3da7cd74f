"""Windows whose page process ends on its own (here: killed) load their page
again and say so in the shell log; the in-app browser reports the end in its
state and loads its page again on web:show and web:reload, and reports itself
closed when its own process ends, which a page process ending while it starts
takes along. A normal boot prints no GLib criticals or warnings of its own
making."""
import os
import signal
import threading
import time
import unittest

from harness import (DesktopCase, LocalSite, PageInspector, desktop_command, inspector_listing, inspector_paths,
                     page_inspector, port_3010_free, processes, wait_gone, wait_until)
from test_web_browser import browser_processes, page

WORKSPACE = "^Workspace$"
WORKSPACE_URL = "http://127.0.0.1:3010/assistant/"
COMPANION_URL = "http://127.0.0.1:3010/companion/"
BOUNDS = {"x": 340, "y": 60, "w": 600, "h": 400}
# What GLib and GTK print when a program misuses them.
COMPLAINTS = ("CRITICAL", "GLib-GObject-WARNING", "GLib-WARNING", "Gtk-WARNING", "GLib-GIO-WARNING")


def page_processes(parent):
    """The engine's page processes started by process `parent`."""
    # The kernel keeps 15 characters of a process name.
    return [pid for pid, name, fields in processes()
            if int(fields[1]) == parent and "WebKitWebProcess".startswith(name)]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def kill_new_browser(shell, known, target):
    """Kills, the moment it is there, the page process of an in-app browser
    helper not in `known` ("page"), or such a helper once it has started its
    page process ("helper"). Gives the helper's pid, or None after 30 s."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for helper in browser_processes(shell):
            if helper in known:
                continue
            pages = page_processes(helper)
            if pages:
                kill_all([pages[0] if target == "page" else helper])
                return helper
        time.sleep(0.001)
    return None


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
        try:
            return wait_until(lambda: self.try_fresh_page(url_prefix, marker), 60, interval=0.3,
                              what=f"{url_prefix} loaded again")
        except AssertionError as e:
            # What the shell and the inspector saw tells a page that never
            # came back from one the inspector could not reach.
            raise AssertionError(f"{e}; the inspector lists {inspector_listing(self.port)};"
                                 f" the shell log ends {self.shell_log()[-2000:]!r}") from None

    def try_fresh_page(self, url_prefix, marker):
        """fresh_page() once: the session, or None while the page is not there."""
        ready = (f"document.readyState === 'complete' && !window.{marker} &&"
                 " typeof window.appDesktop === 'object'")
        try:
            session = page_inspector(self.port, url_prefix, timeout=5)
        except (AssertionError, OSError, EOFError, RuntimeError):
            return None
        try:
            if session.evaluate(ready):
                self.addCleanup(session.close)
                return session
        except (OSError, EOFError, RuntimeError):
            pass
        session.close()
        return None

    def web_state_until(self, page, check, what):
        """The in-app browser's state, as `page` asks for it, once `check`
        holds for it."""
        def ready():
            kind, state = desktop_command(page, "web:state", timeout=30)
            return state if kind == "ok" and check(state) else None
        return wait_until(ready, 30, what=what)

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

        main.evaluate("window.__kept = true")
        self.assertEqual(desktop_command(main, "web:show", dict(BOUNDS, url=first), timeout=30)[0], "ok")
        self.web_state_until(main, lambda s: s["url"] == first and s["title"] == "First page" and not s["loading"],
                             "the first page")
        helpers = browser_processes(shell)
        self.assertEqual(len(helpers), 1)

        for again in ("web:show", "web:reload"):
            victims = page_processes(helpers[0])
            self.assertTrue(victims, "the browser has a page process")
            kill_all(victims)
            crashed = self.web_state_until(main, lambda s: s.get("crashed") is True,
                                           f"the browser's end reported ({again})")
            self.assertEqual((crashed["open"], crashed["url"], crashed["loading"]), (True, first, False))
            asked = site.paths.count("/first")
            arg = BOUNDS if again == "web:show" else None
            self.assertEqual(desktop_command(main, again, arg, timeout=30)[0], "ok")
            wait_until(lambda: site.paths.count("/first") > asked, 30, what=f"the page asked again ({again})")
            # The page was asked before the browser reports its load under
            # way: a state between the two may still show the ended page's
            # empty title, so the page is back once its title is.
            self.web_state_until(main, lambda s: "crashed" not in s and not s["loading"] and s["url"] == first
                                 and s["title"] == "First page", f"the browser's page back with its title ({again})")

        # The browser's ends leave the Workspace's page as it was.
        self.assertIs(main.evaluate("window.__kept"), True)

        # A page whose process keeps ending: past a few reloads in a short
        # while the window shows a plain page instead, which has no page
        # API and links to the page. (A page process is only ever killed once
        # it serves its page: the engine ends the whole program when one dies
        # while it starts.)
        stopped = "window: the page of main stopped (its process crashed); it was loaded again"
        for _ in range(12):
            if stopped in self.shell_log():
                break
            # A page asked of the service means its process is up.
            asked = [len(self.sample.requests(path)) for path in ("/assistant/", "/companion/")]
            kill_all(page_processes(shell.proc.pid))
            wait_until(lambda: stopped in self.shell_log() or all(
                len(self.sample.requests(path)) > n for path, n in zip(("/assistant/", "/companion/"), asked)),
                30, what="both pages asked again")
        self.assertIn(stopped, self.shell_log())

        def plain_page():
            # The companion may show one too: the Workspace's is the wide one.
            for path in inspector_paths(self.port, "about:blank"):
                try:
                    session = PageInspector(self.port, path)
                except (OSError, EOFError, RuntimeError):
                    continue
                try:
                    if session.evaluate("document.readyState === 'complete' && innerWidth > 900 &&"
                                        " !!document.getElementById('load-again')"):
                        return session
                except (OSError, EOFError, RuntimeError):
                    pass
                session.close()
            return None

        plain = wait_until(plain_page, 60, interval=0.3, what="the plain page in the Workspace")
        self.addCleanup(plain.close)
        self.assertIn("The page stopped.", plain.evaluate("document.body.textContent"))
        self.assertEqual(plain.evaluate("document.getElementById('load-again').href"), WORKSPACE_URL)
        # The bridge is there, as in every page of the window, but the access
        # check admits nothing from this page.
        self.assertEqual(desktop_command(plain, "window:state"),
                         ("error", "Command desktop_command not allowed by ACL"))
        plain.evaluate("document.getElementById('load-again').click(), true")
        main = self.fresh_page(WORKSPACE_URL, "__old")
        self.assertEqual(desktop_command(main, "window:state")[0], "ok")

        # Nothing GLib or GTK would complain of, from the boot on.
        output = shell.stderr()
        for complaint in COMPLAINTS:
            self.assertNotIn(complaint, output)

    def test_a_browser_whose_process_ends_is_reported_closed(self):
        """The in-app browser's page process or its own process ends before
        its first page loaded, or its own process ends later: the page is
        told that the browser is closed, the Workspace lives on and web:show
        opens a new browser."""
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        shell = self.start_workspace()
        # A page process killed while the engine starts it ends the browser's
        # own process with this message: what the test provokes, and not a
        # fault the program may show of itself.
        shell.expect_fault_of_another_process(r"ERROR \*\*: .*readPIDFromPeer: Unexpected short read from PID socket")
        main = self.page
        main.evaluate("window.__web = []; window.appDesktop.onEvent('desktop:web', s => window.__web.push(s));"
                      " window.__kept = true")
        site = LocalSite(page("Missing"), {"/first": ("text/html", page("First page", "<h1>First</h1>"), {})})
        self.addCleanup(site.close)
        first = site.base + "/first"
        port_file = os.path.join(self.tmp, "project", "data", "code", "desktop-web.json")

        def show_first():
            self.assertEqual(desktop_command(main, "web:show", dict(BOUNDS, url=first), timeout=30)[0], "ok")
            self.web_state_until(main, lambda s: s["open"] and s["url"] == first and s["title"] == "First page"
                                 and not s["loading"], "the first page in the browser")

        for case in ("its page process while starting", "its own process while starting",
                     "its own process after a load"):
            with self.subTest(case):
                known = browser_processes(shell)
                self.assertEqual(desktop_command(main, "web:close"), ("ok", None))
                self.assertTrue(all(wait_gone(pid, 10) for pid in known), "the closed browser's process ended")
                events = main.evaluate("window.__web.length")
                if case.endswith("after a load"):
                    show_first()
                    helper = browser_processes(shell)[0]
                    kill_all([helper])
                else:
                    found = []
                    killer = threading.Thread(target=lambda: found.append(
                        kill_new_browser(shell, known, "page" if case.startswith("its page") else "helper")))
                    killer.start()
                    self.assertEqual(desktop_command(main, "web:show", dict(BOUNDS, url=first), timeout=30)[0], "ok")
                    killer.join()
                    helper = found[0]
                    self.assertTrue(helper, "a new browser to kill")

                # A page process killed that early ends its helper with it;
                # one that still got as far as its page is reported as a page
                # process that ended.
                ended = self.web_state_until(main, lambda s: not s["open"] or s.get("crashed"),
                                             "the browser's end reported")
                if ended["open"]:
                    self.assertTrue(case.startswith("its page"), ended)
                else:
                    self.assertTrue(wait_gone(helper, 10), "the browser's process ended")
                    self.assertEqual(ended, {"open": False})
                    wait_until(lambda: main.evaluate(f"window.__web.slice({events})"
                                                     f".some(s => Object.keys(s).length === 1 && s.open === false)"),
                               20, what="desktop:web saying the browser is closed")
                    self.assertFalse(os.path.exists(port_file), "the ended browser's port still published")
                    self.assertEqual(desktop_command(main, "web:reload"), ("error", "The browser isn't open."))

                # The Workspace lives on, with its page as it was, and the
                # browser opens again.
                self.assertIsNone(shell.proc.poll())
                self.assertIs(main.evaluate("window.__kept"), True)
                show_first()
                self.assertTrue(os.path.exists(port_file))


if __name__ == "__main__":
    unittest.main()
