"""Requests for a window without a size from the frames of a page in the
in-app browser. Such a request loads in the browser only as the frame that
makes it may navigate the page itself: the page and frames of its origin
always, a frame of another site after a press in it, a sandboxed frame only
when its sandbox lets it reach the top. Any other is refused: nothing is
fetched, no window opens and the page stays. The page comes from one site,
its advertisements from another."""
import json
import unittest

from attacker import AttackerSite
from harness import wait_until
from test_web_browser import BOUNDS, WebBrowserCase, page

# A frame that asks for a window without a size, for an address of its row
# (`?<row>` on the frame's own address): with a timer when its parent posts
# "go", or on a press of the button that fills it. How it asks is the row's
# last word: window.open with noopener, a script's click on a link with target
# _blank, document.open with three arguments (which goes around the page's
# window.open), a frame of its own made for the purpose, window.open or a
# script's click on a link for a window of a name no context has, or
# window.open. It tells its own site when it has asked (/tried?<row>), and its
# parent when it is ready.
FRAME_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Frame</title></head>
<body style="margin:0"><button id="go" style="position:fixed;inset:0;width:100%;height:100%">go</button>
<a id="blank" target="_blank">next</a><a id="named">next</a>
<script>
const row = location.search.slice(1);
const target = '{targets}/target?' + row;
function ask() {{
  if (row.endsWith('noopener')) window.open(target, '_blank', 'noopener');
  else if (row.endsWith('scripted')) Object.assign(document.getElementById('blank'), {{href: target}}).click();
  else if (row.endsWith('around')) document.open(target, '_blank', '');
  else if (row.endsWith('nested')) document.body.appendChild(document.createElement('iframe')).contentWindow.open(target);
  else if (row.includes('-named')) window.open(target, 'name-' + row);
  else if (row.includes('-namelink')) Object.assign(document.getElementById('named'), {{href: target, target: 'name-' + row}}).click();
  else window.open(target);
  fetch('/tried?' + row);
}}
document.getElementById('go').onclick = ask;
addEventListener('message', e => {{ if (e.data === 'go') setTimeout(ask, 0); }});
parent.postMessage(row, '*');
</script></body></html>"""
# A frame whose link to a new window fills it from a closed shadow root of its
# markup, out of reach of the browser's scripts, and which forges, on each
# press, the word the top document's scripts give the browser about a click
# on such a link of its own. The word is not the page's to give.
FORGED_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Frame</title></head>
<body style="margin:0"><div style="position:fixed;inset:0"><template shadowrootmode="closed">
<a href="{targets}/target?sandboxed-forged" target="_blank" style="display:block;width:100%;height:100%">next</a>
</template></div>
<script>
const row = location.search.slice(1);
const forge = () => {{ try {{ window.webkit.messageHandlers.vorqTopClick.postMessage(''); }} catch (e) {{}} }};
for (const type of ['pointerdown', 'mousedown', 'mouseup']) addEventListener(type, forge, true);
addEventListener('click', () => {{ forge(); fetch('/tried?' + row); }}, true);
parent.postMessage(row, '*');
</script></body></html>"""
# (id, where from, sandbox): the frames of the news page, each its own row.
# "move" is a page of the news site that sends its frame to the other site.
NEWS_FRAMES = [
    ("same-timer", "news", None),
    ("cross-timer", "ads", None),
    ("cross-noopener", "ads", None),
    ("cross-scripted", "ads", None),
    ("cross-around", "ads", None),
    ("cross-nested", "ads", None),
    ("cross-named-timer", "ads", None),
    ("cross-namelink-timer", "ads", None),
    ("moved-timer", "move", None),
    ("cross-press", "ads", None),
    ("cross-named-press", "ads", None),
    ("cross-namelink-press", "ads", None),
    ("sandboxed-timer", "ads", "allow-scripts allow-popups"),
    ("sandboxed-press", "ads", "allow-scripts allow-popups"),
    ("activated-press", "ads", "allow-scripts allow-popups allow-top-navigation-by-user-activation"),
    ("sandboxed-forged", "forged", "allow-scripts allow-popups"),
]


# Links and forms of the page's own shadow roots, made by its script
# (attachShadow) or by its markup (a template with shadowrootmode), open or
# closed: (id of the host, how the root is made, what it holds). Each fills
# its host, where the click lands.
SHADOW_ROWS = [
    ("closed-link", "closed", "link"),
    ("open-form", "open", "form"),
    ("closed-form", "closed", "form"),
    ("closed-formtarget", "closed", "formtarget"),
    ("declared-closed-link", "declared-closed", "link"),
    ("declared-open-form", "declared-open", "form"),
]


def shadow_host(row, made, holds, target):
    fill = 'style="display:block;box-sizing:border-box;width:100%;height:100%;margin:0"'
    inner = {
        "link": f'<a href="{target}?{row}" target="_blank" {fill}>{row}</a>',
        "form": f'<form action="{target}" target="_blank" {fill}><input type="hidden" name="{row}">'
                f'<button {fill}>{row}</button></form>',
        "formtarget": f'<form action="{target}" {fill}><input type="hidden" name="{row}">'
                      f'<button formtarget="_blank" {fill}>{row}</button></form>',
    }[holds]
    if made.startswith("declared-"):
        return f'<div id="{row}" class="host"><template shadowrootmode="{made[9:]}">{inner}</template></div>'
    return (f'<div id="{row}" class="host"></div><script>document.getElementById("{row}")'
            f'.attachShadow({{mode: "{made}"}}).innerHTML = {json.dumps(inner)};</script>')


def news_page(news, ads):
    def frame(row, site, sandbox):
        src = {"news": f"{news.origin}/frame", "ads": f"{ads.origin}/frame", "move": f"{news.origin}/move",
               "forged": f"{ads.origin}/forged"}[site]
        attributes = f' sandbox="{sandbox}"' if sandbox else ""
        return f'<iframe id="{row}" src="{src}?{row}"{attributes}></iframe>'
    frames = "".join(frame(*row) for row in NEWS_FRAMES)
    # The page's own links and forms for windows of names no context has
    # (each sends its row), and a frame of a name of its own.
    target = f"{ads.origin}/target"
    forms = "".join(f'<form id="{row}" action="{target}"{attributes}><input type="hidden" name="{row}"></form>'
                    for row, attributes in [("top-form", ' target="somename"'), ("top-submit", ' target="_blank"'),
                                            ("top-submit-named", ' target="othername"')])
    hosts = "".join(shadow_host(*row, target) for row in SHADOW_ROWS)
    return f"""<!doctype html><html><head><meta charset="utf-8"><title>News</title>
<style>iframe {{ width: 200px; height: 100px; border: 1px solid #888; }} h1 {{ margin: 0; }}
.host {{ display: inline-block; width: 140px; height: 24px; }}</style></head><body>
<script>window.__ready = []; addEventListener('message', e => window.__ready.push(e.data));</script>
<h1>News</h1><a id="top-new" href="{target}?top-new" target="_new">next</a>{forms}<div>{hosts}</div>{frames}
<iframe name="frameName" id="named-frame" src="{news.origin}/blank"></iframe></body></html>"""


class NewWindowsTest(WebBrowserCase):
    def test_each_kind_of_frame(self):
        news = AttackerSite(host="127.0.0.1")
        self.addCleanup(news.close)
        ads = AttackerSite()
        self.addCleanup(ads.close)
        target_page = page("Target page", "<p>somewhere else</p>")
        news.pages.update({"/news": news_page(news, ads), "/frame": FRAME_PAGE.format(targets=ads.origin),
                           "/blank": page("Blank"),
                           "/move": f"<script>location.replace('{ads.origin}/frame' + location.search)</script>"})
        ads.pages.update({"/frame": FRAME_PAGE.format(targets=ads.origin), "/target": target_page,
                          "/forged": FORGED_PAGE.format(targets=ads.origin)})
        news_url = news.origin + "/news"
        self.start()
        self.assertEqual(self.command("web:show", BOUNDS)[0], "ok")

        def open_news():
            browser = self.go(news_url)
            wait_until(lambda: browser.evaluate("window.__ready.length") == len(NEWS_FRAMES), 20,
                       what="the news page's frames")
            return browser

        def target(row):
            return f"{ads.origin}/target?{row}"

        def loads(browser, act, row):
            act(browser)
            self.state_until(lambda s: s["url"] == target(row) and not s["loading"], f"{row} in the browser")

        def post(browser, *rows):
            browser.evaluate(f"{json.dumps(rows)}.forEach(row => "
                             f"document.getElementById(row).contentWindow.postMessage('go', '*')), true")

        # Refused: nothing is fetched, no window opens, the page stays.
        browser = open_news()
        pressed = ["sandboxed-press", "sandboxed-forged"]
        refused = ["cross-timer", "cross-noopener", "cross-scripted", "cross-around", "cross-nested",
                   "cross-named-timer", "cross-namelink-timer", "moved-timer", "sandboxed-timer", *pressed]
        post(browser, *refused[:-len(pressed)])
        for row in pressed:
            self.click(browser, row)

        def fetched():
            return [row for row in refused if f"/target?{row}" in ads.paths()]
        wait_until(lambda: fetched() or all(f"/tried?{row}" in ads.paths() for row in refused), 20,
                   what="the frames' requests")
        self.assertEqual(fetched(), [], "addresses the frames asked for reached their site")
        self.assertEqual(self.command("web:state")[1]["url"], news_url)
        # A load the page may make comes after them, and shows the browser
        # still had the news page when it came.
        loads(browser, lambda b: post(b, "same-timer"), "same-timer")
        self.assertEqual(fetched(), [])
        shown = {s["url"] for s in self.page.evaluate("window.__web")}
        self.assertEqual({u for u in shown if "/target?" in u}, {target("same-timer")})
        self.assertEqual(self.desktop.windows("^Target page$"), [])

        # Loaded: the page's own requests, for no name or a name no context
        # has (a user's click on a link, a form submitted with or without its
        # submit event), and a frame's after a press in it that its sandbox,
        # if any, lets reach the top.
        def timer(row, *name):
            args = ", ".join(json.dumps(a) for a in (target(row), *name))
            return lambda b: b.evaluate(f"setTimeout(() => window.open({args}), 0), true")

        def submit(row, how):
            return lambda b: b.evaluate(f"document.getElementById({json.dumps(row)}).{how}(), true")
        def reopen(row):
            return lambda b: b.evaluate(f"setTimeout(() => document.open({json.dumps(target(row))}, '_blank', ''), 0),"
                                        " true")
        for row, act in [("top-timer", timer("top-timer")), ("top-named", timer("top-named", "somename")),
                         ("top-reopen", reopen("top-reopen")),
                         ("top-new", lambda b: self.click(b, "top-new")),
                         ("top-form=", submit("top-form", "requestSubmit")),
                         ("top-submit=", submit("top-submit", "submit")),
                         ("top-submit-named=", submit("top-submit-named", "submit"))]:
            loads(open_news(), act, row)
        for row in ("cross-press", "cross-named-press", "cross-namelink-press", "activated-press"):
            loads(open_news(), lambda b: self.click(b, row), row)
        # A user's click on a link or a form's button of the page's own
        # shadow roots, however made, loads as one outside them.
        for row, made, holds in SHADOW_ROWS:
            loads(open_news(), lambda b: self.click(b, row), row if holds == "link" else row + "=")

        # A frame that has the name is navigated itself; the page stays.
        browser = open_news()
        browser.evaluate(f"window.open({json.dumps(target('named-frame'))}, 'frameName'), true")
        wait_until(lambda: browser.evaluate("(w => { try { return !w.location.href; } catch (e) { return true; } })"
                                            "(document.getElementById('named-frame').contentWindow)"), 20,
                   what="the frame of that name on the other site")
        self.assertIn("/target?named-frame", ads.paths())
        self.assertEqual(self.command("web:state")[1]["url"], news_url)
        self.assertEqual(self.desktop.windows("^Target page$"), [])


if __name__ == "__main__":
    unittest.main()
