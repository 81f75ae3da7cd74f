"""The page API as an attacker uses it: a page of another origin framed by the
workspace keeps a frame's page API across that frame's navigation, and pages
send command names and arguments no honest page would."""
import json
import time
import unittest

from attacker import REPORT_SCRIPT, AttackerSite
from harness import DesktopCase, wait_until

WORKSPACE = "^Workspace$"

# Keeps the page API of a child frame's first document, sends the child to
# `target`, then calls the kept function once the child shows that page.
KEEPER_PAGE = REPORT_SCRIPT + """<script>
async function attack(key, target, name, args) {
  const f = document.createElement('iframe');
  document.documentElement.appendChild(f);
  const api = f.contentWindow.__vorqShell;
  if (!api) return report(key, 'no page API');
  const kept = api.invoke;
  await new Promise(done => { f.onload = done; f.src = target; });
  await new Promise(done => setTimeout(done, 300));
  try {
    await report(key, {ok: await kept(name, args)});
  } catch (e) {
    await report(key, {error: String(e)});
  }
}
(async () => {
  await attack('workspace', 'http://127.0.0.1:3010/no-such-page', 'desktop_command', {name: 'window:state'});
  await attack('own page', 'vorq://app/index.html', 'desktop_command', {name: 'window:state'});
  await attack('exit', 'http://127.0.0.1:3010/no-such-page', 'desktop_command', {name: 'app:exit'});
  await report('done', true);
})();
</script>"""


def workspace_page(frame_url):
    return ('<!doctype html><meta charset="utf-8"><title>Workspace</title><p>workspace</p>'
            f'<iframe src="{frame_url}"></iframe>')


class PageAttacksTest(DesktopCase):
    tmp_prefix = "vorq-attacks-"

    def setUp(self):
        super().setUp()
        self.site = AttackerSite({"/keeper.html": KEEPER_PAGE})
        self.addCleanup(self.site.close)
        routes = {"GET /assistant/": {"body": workspace_page(self.site.origin + "/keeper.html"),
                                      "content_type": "text/html"}}
        self.shell = self.start_workspace(routes=routes)
        wait_until(lambda: self.page.evaluate("typeof window.__vorqShell === 'object'"), 20, what="the page API")

    def invoke(self, name, args_expression="{}", prepare=""):
        """Calls the page API in the workspace's main frame; gives ["ok", answer]
        or ["error", text]. `prepare` runs first, in the same turn."""
        slot = f"__answer_{time.monotonic_ns()}"
        self.page.evaluate(
            f"(() => {{ {prepare}; const p = window.__vorqShell.invoke({json.dumps(name)}, {args_expression});"
            f" JSON.stringify = window.__stringify || JSON.stringify;"
            f" p.then(v => window.{slot} = ['ok', v], e => window.{slot} = ['error', String(e)]); return true; }})()")
        return wait_until(lambda: self.page.evaluate(f"window.{slot} || null"), 30, what=f"the answer to {name}")

    def test_a_kept_page_api_does_not_act_for_the_frames_next_document(self):
        try:
            wait_until(lambda: self.site.reports().get("done"), 60, what="the attack page to finish")
        except AssertionError:
            raise AssertionError(f"the attack page reported only {self.site.reports()}")
        reports = self.site.reports()
        for key in ("workspace", "own page", "exit"):
            with self.subTest(key):
                self.assertEqual(reports[key], {"error": "Command desktop_command not allowed by ACL"})
        self.assertIsNone(self.shell.proc.poll())
        # The workspace's own page API still works.
        self.assertEqual(self.invoke("desktop_command", "{name: 'window:state'}")[0], "ok")

    def test_command_names_are_taken_whole(self):
        for name in ("desktop_command\u0000junk", "desktop_command\ud800", "desktop_command\udc00x"):
            with self.subTest(name=repr(name)):
                kind, text = self.invoke(name, "{name: 'window:state'}")
                self.assertEqual(kind, "error")
                self.assertIn("not valid text", text)
        self.assertEqual(self.invoke("desktop_command", "{name: 'window:state'}")[0], "ok")

    def test_arguments_nested_100000_deep_are_refused_and_the_shell_stays_up(self):
        # The page's own JSON.stringify hands the deep text over as it is.
        deep = "'[' .repeat(100000) + ']'.repeat(100000)"
        for name, text in (("desktop_command", f"'{{\"name\":\"window:state\",\"arg\":' + {deep} + '}}'"),
                           ("event.emit", f"'{{\"event\":\"x\",\"payload\":' + {deep} + '}}'")):
            with self.subTest(name):
                prepare = f"window.__stringify = JSON.stringify; const t = {text}; JSON.stringify = () => t"
                kind, answer = self.invoke(name, "{}", prepare)
                self.assertEqual(kind, "error")
                self.assertEqual(answer, f"invalid args for command {name}: nested deeper than 128 levels")
        self.assertIsNone(self.shell.proc.poll())
        # Very large but shallow arguments still work.
        kind, _ = self.invoke("event.emit", "{event: 'x', payload: Array.from({length: 500000}, (_, i) => i)}")
        self.assertEqual(kind, "ok")
        self.assertEqual(self.invoke("desktop_command", "{name: 'window:state'}")[0], "ok")

    def frames(self):
        """The workspace page's frames as the engine has them: by address, the
        addresses each such frame loaded things from."""
        page = self.page
        out, todo = {}, [page.call("Page.getResourceTree", {})["frameTree"]]
        while todo:
            tree = todo.pop()
            out.setdefault(tree["frame"]["url"], []).append([r["url"] for r in tree.get("resources", [])])
            todo.extend(tree.get("childFrames", []))
        return out

    def test_the_shells_own_pages_cannot_be_framed_by_other_origins(self):
        self.page.evaluate("""(() => {
          const f = document.createElement('iframe');
          f.onload = () => { window.__framed = true; };
          f.src = 'vorq://app/index.html';
          document.body.appendChild(f);
          return true; })()""")
        wait_until(lambda: self.page.evaluate("window.__framed || null"), 20, what="the frame to settle")
        time.sleep(0.5)
        frames = self.frames()
        self.assertIn(self.site.origin + "/keeper.html", frames)
        # Framed by the workspace and by the attacker's page: nothing of the
        # own page loaded in either.
        self.assertEqual(frames.get("vorq://app/index.html"), [[], []])

if __name__ == "__main__":
    unittest.main()
