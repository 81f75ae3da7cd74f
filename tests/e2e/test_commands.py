"""Desktop commands from real pages: the bridge in the Workspace page, the
desktop state it receives, and the checks a call passes before it runs (a
cross-origin frame inside an admitted page is refused)."""
import json
import time
import unittest

from attacker import reports_in
from harness import BUSY_PAGE_WAIT, DesktopCase, LocalSite, desktop_command, page_inspector, wait_until

WORKSPACE = "^Workspace$"
ACL_REFUSAL = "Command desktop_command not allowed by ACL"

# A frame from another origin (another port of 127.0.0.1): it calls the page
# API directly and reports what happened to its own server.
FRAME_PAGE = """<!doctype html><meta charset="utf-8"><script>
function report(key, value) {
  fetch('/report?' + encodeURIComponent(JSON.stringify([key, value])));
}
report('bridge', typeof window.appDesktop);
if (!window.__vorqShell) {
  report('desktop_command', 'no page API');
} else {
  window.__vorqShell.invoke('desktop_command', {name: 'window:state'})
    .then(v => report('desktop_command', {ok: v}), e => report('desktop_command', {error: String(e)}));
}
</script>"""


def workspace_page(frame_port):
    return f"""<!doctype html><html><head><meta charset="utf-8"><title>Workspace</title></head><body>
<p>Test workspace</p>
<iframe src="http://127.0.0.1:{frame_port}/frame.html"></iframe>
<script>
window.__states = [];
if (window.appDesktop) {{
  window.appDesktop.onState(s => window.__states.push({{state: s, at: performance.now()}}));
}}
</script></body></html>"""


class CommandsTest(DesktopCase):
    tmp_prefix = "vorq-commands-"

    def setUp(self):
        super().setUp()
        self.frames = LocalSite(FRAME_PAGE)
        self.addCleanup(self.frames.close)
        routes = {"GET /assistant/": {"body": workspace_page(self.frames.port), "content_type": "text/html"}}
        self.shell = self.start_workspace(routes=routes)

    def command(self, name, arg=None):
        return desktop_command(self.page, name, arg)

    def test_zoom_in_publishes_the_new_zoom(self):
        # The subscription is confirmed by the shell; give it time to settle.
        wait_until(lambda: self.page.evaluate("typeof window.appDesktop === 'object'"), 10, what="the bridge")
        time.sleep(0.5)
        sent_at = self.page.evaluate("window.__sentAt = performance.now()")
        self.assertEqual(self.command("view:zoom-in"), ("ok", None))
        state = wait_until(
            lambda: self.page.evaluate(
                "window.__states.filter(e => e.at >= window.__sentAt && e.state.zoom === 1.1)[0] || null"),
            10, what="desktop:state with zoom 1.1")
        self.assertGreaterEqual(state["at"] - sent_at, 70)
        self.assertEqual(sorted(state["state"]),
                         ["canGoBack", "canGoForward", "fullscreen", "maximized", "packaged", "zoom"])

    def test_window_state_answers_the_desktop_state(self):
        kind, state = self.command("window:state")
        self.assertEqual(kind, "ok")
        self.assertEqual(sorted(state), ["canGoBack", "canGoForward", "fullscreen", "maximized", "packaged", "zoom"])
        self.assertEqual(state["zoom"], 1.0)
        # The workspace's first page leaves no way back.
        self.assertFalse(state["canGoBack"])

    def test_cross_origin_frame_is_refused_while_its_page_is_admitted(self):
        result = wait_until(lambda: reports_in(self.frames.paths).get("desktop_command"), 20, what="the frame's call")
        self.assertEqual(result, {"error": ACL_REFUSAL})
        # The bridge is the main frame's alone.
        self.assertEqual(reports_in(self.frames.paths).get("bridge"), "undefined")
        self.assertEqual(self.command("window:state")[0], "ok")

    def test_page_api_refuses_what_no_capability_grants(self):
        for call in ("webview.internal-toggle-devtools", "autostart.enable", "updater.check"):
            slot = "__call_" + call.replace(".", "_").replace("-", "_")
            self.page.evaluate(f"window.__vorqShell.invoke({json.dumps(call)}, {{}})"
                               f".then(v => window.{slot} = ['ok', v], e => window.{slot} = ['error', e]), true")
            self.assertEqual(wait_until(lambda: self.page.evaluate(f"window.{slot} || null"), 10, what=call),
                             ["error", f"Command {call} not allowed by ACL"])

    def test_unknown_ids_answer_null_and_the_companion_commands_are_refused_to_main(self):
        self.assertEqual(self.command("window:restore"), ("ok", None))
        self.assertEqual(self.command("companion:quit"), ("error", "That desktop command was refused."))

    def test_a_burst_of_calls_at_once_answers_each_call_its_own_answer(self):
        # More calls at once than the command pool holds waiting: each gets
        # exactly one answer, its own (three commands with three different
        # answers, interleaved), or the busy refusal; none is lost.
        calls = 20000
        self.page.evaluate(f"""(function () {{
          var names = ['app:about', 'companion:quit', 'no:such-command'];
          var got = new Array({calls}).fill(null);
          window.__burst = {{got: got, settled: 0}};
          for (var i = 0; i < {calls}; i++) {{
            (function (k) {{
              window.appDesktop.command(names[k % 3]).then(
                function (v) {{ got[k] = ['ok', v === null ? null : typeof v === 'object' ? v.name : v]; window.__burst.settled++; }},
                function (e) {{ got[k] = ['error', String(e && e.message || e)]; window.__burst.settled++; }});
            }})(i);
          }}
        }})(), true""", wait=BUSY_PAGE_WAIT)
        wait_until(lambda: self.page.evaluate(f"window.__burst.settled === {calls}", wait=BUSY_PAGE_WAIT), 120,
                   what="every answer")
        got = self.page.evaluate("window.__burst.got", wait=BUSY_PAGE_WAIT)
        self.assertEqual(len(got), calls)
        name = self.command("app:about")[1]["name"]
        expected = [["ok", name], ["error", "That desktop command was refused."], ["ok", None]]
        busy = "The desktop is busy with earlier commands; try again in a moment."
        wrong = [(k, g) for k, g in enumerate(got) if g != expected[k % 3] and g != ["error", busy]]
        self.assertEqual(wrong[:5], [])
        answered = sum(1 for g in got if g != ["error", busy])
        self.assertGreater(answered, 0)
        # The shell still answers once the burst is over.
        self.assertEqual(self.command("window:restore"), ("ok", None))

    def test_exit_from_the_workspace_ends_the_program(self):
        self.page.evaluate_ending("window.appDesktop.command('app:exit')")
        self.assertEqual(self.shell.proc.wait(20), 0)

    def test_exit_from_the_companion_is_refused(self):
        # In local mode the companion shows itself at start: its page must be there.
        companion = page_inspector(self.port, "http://127.0.0.1:3010/companion/", timeout=60)
        self.addCleanup(companion.close)
        companion.evaluate("window.appDesktop.command('app:exit')"
                           ".then(v => window.__exit = ['ok', v], e => window.__exit = ['error', e.message || e]), true")
        self.assertEqual(wait_until(lambda: companion.evaluate("window.__exit || null"), 10, what="the answer"),
                         ["error", "That desktop command was refused."])
        self.assertIsNone(self.shell.proc.poll())


if __name__ == "__main__":
    unittest.main()
