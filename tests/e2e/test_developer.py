"""Developer tools and developer commands as the owner and as others see
them: F12 in the Workspace window, the page's developer commands, and the
owner check refusing answers that are not exactly right."""
import json
import time
import unittest

from harness import DesktopCase, port_3010_free, wait_until

WORKSPACE = "^Workspace$"
INSPECTOR = "^Web Inspector"
REFUSAL = "Developer tools require a signed-in owner and the local desktop service."
GRANTING = {"version": "HTTP/1.1", "body_json": {"enabled": True}}


class DeveloperTest(DesktopCase):
    tmp_prefix = "vorq-developer-"

    def setUp(self):
        super().setUp()

    def start(self, **settings):
        """The shell on the sample assistant, once its Workspace window shows
        the assistant page."""
        # The previous run's host leaves on its own once its shell is gone.
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        shell = self.start_workspace(**settings)
        wait_until(lambda: self.page.evaluate("document.readyState") == "complete", 20, what="the assistant page")
        return shell

    def press(self, key):
        self.desktop.run("xdotool", "windowactivate", "--sync", str(self.workspace), check=True)
        self.desktop.run("xdotool", "key", "--clearmodifiers", key, check=True)

    def page_command(self, name):
        """Clicks the assistant page's button for a desktop command and gives
        the line the page shows with its answer."""
        self.page.evaluate("document.getElementById('result').textContent = ''; "
                           f"document.querySelector('button[data-command=\"{name}\"]').click(); 0")

        def answered():
            text = self.page.evaluate("document.getElementById('result').textContent")
            return text if text and not text.endswith("\u2026") else None
        return wait_until(answered, 20, what=f"the answer to {name}")

    def inspector_windows(self):
        return self.desktop.windows(INSPECTOR)

    def test_f12_opens_the_inspector_for_the_owner_and_closes_it_again(self):
        self.start()
        token = self.sample.token()
        self.press("F12")
        wait_until(self.inspector_windows, 20, what="the web inspector window")
        check = self.sample.wait_request("/desktop/developer")
        self.assertEqual(check["cookies"], {"vorq_session": token})
        self.assertEqual(check["version"], "HTTP/1.0")
        # F12 again in the Workspace window: the open inspector is closed.
        self.press("F12")
        wait_until(lambda: not self.inspector_windows(), 20, what="the web inspector to close")

    def test_f12_does_nothing_for_a_signed_out_session(self):
        # The service does not know this session as its owner.
        self.start(routes={"/desktop/developer": {"status": 403, "body_json": {"enabled": False}}})
        self.press("F12")
        self.sample.wait_request("/desktop/developer")
        time.sleep(2)
        self.assertEqual(self.inspector_windows(), [])

    def test_run_jobs_answers_the_services_message(self):
        self.start()
        token = self.sample.token()
        answer = self.page_command("dev:run-jobs")
        self.assertEqual(answer, "dev:run-jobs: " + json.dumps(
            {"message": "Background jobs finished: nothing was pending."}, separators=(",", ":")))
        request = self.sample.wait_request("/api/action")
        self.assertEqual(request["cookies"], {"vorq_session": token})
        self.assertEqual([h[0] for h in request["headers"]][-4:], ["X-Vorq", "Cookie", "Content-Type", "Content-Length"])
        self.assertEqual(request["body"], '{"do":"run_background_jobs"}')

    def test_owner_check_refuses_answers_that_are_not_exactly_right(self):
        cases = {
            "transfer-encoding": dict(GRANTING, headers=[["Transfer-Encoding", "chunked"]]),
            "content-length one byte long": dict(GRANTING, content_length=17),
            "content-length one byte short": dict(GRANTING, content_length=15),
        }
        for name, developer in cases.items():
            with self.subTest(name):
                self.start(routes={"/desktop/developer": developer})
                self.assertEqual(self.page_command("dev:run-jobs"), "dev:run-jobs failed: " + REFUSAL)
                self.assertEqual(self.sample.requests("/api/action"), [])
                self.doCleanups()
                self.setUp()

    def test_owner_check_grants_the_exact_answer(self):
        # The same scripted route, right this time: the refusals above are
        # the answers' fault, not the script's.
        self.start(routes={"/desktop/developer": GRANTING})
        self.assertTrue(self.page_command("dev:run-jobs").startswith("dev:run-jobs: {\"message\""))


    def test_a_deep_answer_of_the_window_service_is_refused_and_the_shell_stays(self):
        # Nested far deeper than any real answer (as deep as one setting can
        # carry); copying such a value once overflowed a worker's stack.
        deep = "[" * 60000 + "]" * 60000
        shell = self.start(routes={"/desktop/control": {"body": deep}})
        self.assertEqual(self.page_command("dev:data-folder"),
                         "dev:data-folder failed: The desktop action was not accepted (HTTP 200).")
        self.assertIsNone(shell.proc.poll())
        self.assertEqual(self.page_command("window:state")[:len("window:state: ")], "window:state: ")

    def test_a_thousand_commands_against_a_trickling_service(self):
        # Every answer trickles in one byte at a time; the page sends a
        # thousand commands at once.
        shell = self.start(routes={"/api/action": {"body_json": {"ok": True, "message": "Done."}, "trickle_ms": 4}})

        def threads():
            with open(f"/proc/{shell.proc.pid}/status") as f:
                return int(next(line for line in f if line.startswith("Threads:")).split()[1])
        before = threads()
        self.page.evaluate(
            "window.__batch = null; Promise.allSettled(Array.from({length: 1000}, "
            "() => window.appDesktop.command('dev:run-jobs'))).then(r => window.__batch = r.map("
            "x => x.status === 'fulfilled' ? 'ok' : String(x.reason && x.reason.message || x.reason))), true")
        most = before

        def all_answered():
            nonlocal most
            most = max(most, threads())
            return self.page.evaluate("window.__batch")
        answers = wait_until(all_answered, 240, interval=0.2, what="every command's answer")
        self.assertEqual(len(answers), 1000)
        busy = "The desktop is busy with earlier commands; try again in a moment."
        # Under this load the caller's address (read from the event loop with
        # a 2 s limit) and the owner check before each command, with its own
        # short limits, may refuse, and the service may not answer in time.
        known = {"ok", busy, REFUSAL, "That desktop command was refused.", "The assistant did not answer."}
        import collections
        self.assertEqual(set(answers) - known, set(), collections.Counter(answers))
        self.assertGreater(answers.count("ok"), 0)
        # A fixed pool of workers, not a thread or two per command.
        self.assertLess(most - before, 30, f"{before} threads before, {most} at most")
        self.assertIsNone(shell.proc.poll())
        # Once the burst has passed, commands are answered again.
        self.assertEqual(self.page_command("dev:run-jobs"), "dev:run-jobs: " + json.dumps(
            {"message": "Done."}, separators=(",", ":")))

if __name__ == "__main__":
    unittest.main()
