"""The workspace keeps to its own origin: the main frame cannot leave it, while
the page's own iframes from other origins still load where they are."""
import os
import shutil
import tempfile
import time
import unittest

from harness import (SAMPLE_ASSISTANT, Desktop, LocalSite, SampleAssistant, Shell, free_port, inspector_env,
                     page_inspector, wait_until)


class NavigationTest(unittest.TestCase):
    def test_iframes_load_but_the_main_frame_stays_on_the_workspace(self):
        tmp = tempfile.mkdtemp(prefix="vorq-nav-")
        self.addCleanup(shutil.rmtree, tmp, True)
        foreign = LocalSite("<!doctype html><title>foreign</title><p>foreign frame</p>")
        self.addCleanup(foreign.close)
        page = ('<!doctype html><title>Assistant</title><p>assistant</p>'
                f'<iframe id="f" src="http://127.0.0.1:{foreign.port}/frame.html"></iframe>')
        sample = SampleAssistant(os.path.join(tmp, "record"),
                                 routes={"/assistant/": {"body": page, "content_type": "text/html"}})
        port = free_port()
        env = dict(sample.env)
        env.update(inspector_env(port))
        with Desktop() as desktop:
            shell = Shell(desktop, args=["--project", os.path.join(tmp, "project")], cwd=SAMPLE_ASSISTANT, env=env)
            self.addCleanup(shell.cleanup)
            shell.start()
            desktop.wait_window("^Workspace$", timeout=60)
            wait_until(lambda: "/frame.html" in foreign.paths, 20, what="the iframe to load")
            main = page_inspector(port, "http://127.0.0.1:3010/assistant/")
            self.addCleanup(main.close)
            main.evaluate(f"location.href = 'http://127.0.0.1:{foreign.port}/top.html'")
            time.sleep(2)
            self.assertEqual(main.evaluate("location.href"), "http://127.0.0.1:3010/assistant/")
            self.assertEqual(main.evaluate("document.title"), "Assistant")

            # An address of the workspace's own origin with a '%' that starts
            # no escape (the engine keeps it as written) loads like any other:
            # the guard reads every address as the shell does.
            main.evaluate("location.href = '/assistant/?discount=100%'")
            wait_until(lambda: main.evaluate("location.href") == "http://127.0.0.1:3010/assistant/?discount=100%",
                       20, what="the page with a '%' in its address")
            self.assertEqual(main.evaluate("document.title"), "Assistant")


if __name__ == "__main__":
    unittest.main()
