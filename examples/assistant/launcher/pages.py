"""The two pages of the sample assistant. They work in a plain browser too;
inside the desktop shell they use window.appDesktop for the desktop state and
a few commands."""

_STYLE = """
:root { color-scheme: light dark; --bg:#f6f7f9; --fg:#1c1e21; --muted:#69707a;
        --card:#fff; --line:#d9dde3; --accent:#3b5bdb; }
@media (prefers-color-scheme: dark) {
  :root { --bg:#0e0f11; --fg:#e6e8eb; --muted:#9aa1ab; --card:#17191c;
          --line:#2a2e34; --accent:#748ffc; } }
* { box-sizing: border-box; }
body { margin:0; font:14px/1.45 system-ui, sans-serif; background:var(--bg); color:var(--fg); }
header { padding:14px 20px; border-bottom:1px solid var(--line); display:flex;
         align-items:center; gap:10px; -webkit-app-region:drag; }
header h1 { font-size:16px; margin:0; font-weight:600; }
.dot { width:9px; height:9px; border-radius:50%; background:#2f9e44; }
main { padding:20px; display:grid; gap:16px; max-width:900px; }
section { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:14px 16px; }
h2 { font-size:13px; text-transform:uppercase; letter-spacing:.04em; color:var(--muted); margin:0 0 10px; }
button { font:inherit; padding:6px 12px; border-radius:6px; border:1px solid var(--line);
         background:var(--card); color:var(--fg); cursor:pointer; margin:0 6px 6px 0; }
button:hover { border-color:var(--accent); }
pre { margin:0; white-space:pre-wrap; word-break:break-word; font:12px/1.4 ui-monospace, monospace; }
.muted { color:var(--muted); }
"""

_SCRIPT = """
const bridge = window.appDesktop;
const out = document.getElementById('result');
function show(text) { out.textContent = text; }
async function run(name, arg) {
  if (!bridge) { show('Open this page in the VorqAgent desktop app to send ' + name + '.'); return; }
  show(name + '\\u2026');
  try {
    const answer = await bridge.command(name, arg);
    show(name + ': ' + JSON.stringify(answer));
  } catch (e) {
    show(name + ' failed: ' + (e && e.message ? e.message : String(e)));
  }
}
document.querySelectorAll('button[data-command]').forEach(b =>
  b.addEventListener('click', () => run(b.dataset.command)));
document.getElementById('where').textContent = bridge
  ? 'Running in the desktop app (' + bridge.platform + ').'
  : 'Running in a browser: desktop commands are not available.';
"""

ASSISTANT = f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Workspace</title><style>{_STYLE}</style></head>
<body>
<header><span class="dot"></span><h1>VorqAgent workspace</h1></header>
<main>
  <section><h2>Desktop</h2>
    <p id="where" class="muted"></p>
    <pre id="state">No desktop state yet.</pre></section>
  <section><h2>Commands</h2>
    <button data-command="view:zoom-in">Zoom in</button>
    <button data-command="view:zoom-out">Zoom out</button>
    <button data-command="view:zoom-reset">Actual size</button>
    <button data-command="window:state">Window state</button>
    <button data-command="companion:toggle">Companion</button>
    <button data-command="dev:run-jobs">Run background jobs</button>
    <button data-command="dev:data-folder">Data folder</button>
    <button data-command="dev:logs">Logs</button>
    <button data-command="dev:devtools">Developer tools</button>
    <button data-command="dev:restart-backend">Restart backend</button>
    <pre id="result" class="muted"></pre></section>
</main>
<script>{_SCRIPT}
if (bridge) {{
  bridge.onState(state => {{
    document.getElementById('state').textContent = JSON.stringify(state, null, 2);
  }});
}}
</script>
</body></html>
"""

COMPANION = f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>Companion</title><style>{_STYLE}
body {{ background:transparent; }}
main {{ padding:10px; }}
</style></head>
<body>
<main>
  <section><h2>Companion</h2>
    <p id="where" class="muted"></p>
    <pre id="state">No companion state yet.</pre>
    <button data-command="companion:open-app">Open workspace</button>
    <button data-command="companion:hide">Hide</button>
    <pre id="result" class="muted"></pre></section>
</main>
<script>{_SCRIPT}
function showState(state) {{
  document.getElementById('state').textContent = JSON.stringify(state, null, 2);
}}
if (bridge) {{
  bridge.command('companion:state').then(showState, () => {{}});
  bridge.onEvent('desktop:companion', showState);
}}
</script>
</body></html>
"""
