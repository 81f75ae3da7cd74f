"""The main window's navigation guard as an attacker meets it: every way a page
or a framed page of another origin can send the workspace's main frame to a
foreign site is refused before a request leaves (a recording site on another
port of 127.0.0.1, where the session cookie would go, records none), also
while an iframe reloads in a loop; the page's own iframes still load."""
import json
import time
import unittest

from attacker import REPORT_SCRIPT, AttackerSite
from harness import DesktopCase, wait_until

WORKSPACE_URL = "http://127.0.0.1:3010/assistant/"

# Framed by the workspace; sends the top frame away when asked.
FRAMED_PAGE = REPORT_SCRIPT + """<script>
addEventListener('message', e => { try { top.location = e.data; } catch (err) { report('top', String(err)); } });
report('framed', true);
</script>"""


def workspace_page(framed_url):
    return ('<!doctype html><meta charset="utf-8"><title>Workspace</title><body><p>workspace</p>'
            f'<iframe id="framed" src="{framed_url}"></iframe></body>')


class NavigationAttacksTest(DesktopCase):
    tmp_prefix = "vorq-navattacks-"

    def setUp(self):
        super().setUp()
        # Where the session cookie would go: another port of 127.0.0.1.
        self.recorder = AttackerSite({"/foreign.html": "<title>foreign</title>foreign"}, host="127.0.0.1")
        self.addCleanup(self.recorder.close)
        self.framed = AttackerSite({"/framed.html": FRAMED_PAGE})
        self.addCleanup(self.framed.close)
        foreign = self.recorder.origin + "/foreign.html"
        routes = {
            "GET /assistant/": {"body": workspace_page(self.framed.origin + "/framed.html"), "content_type": "text/html"},
            "/assistant/away": {"status": 302, "headers": [["Location", foreign]], "body": ""},
            "/assistant/same": {"body": "<!doctype html><title>same</title>same", "content_type": "text/html"},
        }
        self.foreign = foreign
        self.shell = self.start_workspace(routes=routes)
        wait_until(lambda: self.framed.reports().get("framed"), 20, what="the framed page")

    def assert_still_on_the_workspace(self):
        self.assertEqual(self.page.evaluate("location.href"), WORKSPACE_URL)
        self.assertEqual(self.page.evaluate("document.title"), "Workspace")
        self.assertEqual(self.recorder.requests, [])
        self.assertIsNone(self.shell.proc.poll())

    def test_no_way_away_sends_a_request(self):
        f = json.dumps(self.foreign)
        ways = {
            "link": f"const a = document.createElement('a'); a.href = {f}; document.body.appendChild(a); a.click()",
            "location": f"location.href = {f}",
            "meta refresh": "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                            f" m.content = '0;url=' + {f}; document.head.appendChild(m)",
            "form GET": f"const x = document.createElement('form'); x.method = 'get'; x.action = {f};"
                        " x.innerHTML = '<input name=q value=secret>'; document.body.appendChild(x); x.submit()",
            "form POST": f"const x = document.createElement('form'); x.method = 'post'; x.action = {f};"
                         " x.innerHTML = '<input name=q value=secret>'; document.body.appendChild(x); x.submit()",
            "redirect": "location.href = '/assistant/away'",
            "framed page": f"document.getElementById('framed').contentWindow.postMessage({f}, '*')",
        }
        for way, script in ways.items():
            with self.subTest(way):
                self.page.evaluate(f"setTimeout(() => {{ {script} }}, 0); true")
                time.sleep(2)
                self.assert_still_on_the_workspace()
        # The workspace's own navigations still go, and come back.
        self.page.evaluate("location.href = '/assistant/same'; true")
        wait_until(lambda: self.sample.requests("/assistant/same"), 20, what="the same-origin navigation")

    def test_an_iframe_reloading_in_a_loop_does_not_let_the_main_frame_go(self):
        self.page.evaluate("""(() => {
          const f = document.createElement('iframe');
          document.body.appendChild(f);
          let n = 0;
          window.__reloads = setInterval(() => { f.src = '/assistant/same?' + (n++); }, 5);
          return true; })()""")
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                self.page.evaluate(f"setTimeout(() => {{ location.href = {json.dumps(self.foreign)}; }}, {attempt * 7}); true")
                time.sleep(1.5)
                self.assert_still_on_the_workspace()
        self.page.evaluate("clearInterval(window.__reloads); true")


if __name__ == "__main__":
    unittest.main()
