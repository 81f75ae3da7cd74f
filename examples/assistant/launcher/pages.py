"""The two pages of the sample assistant. They work in a plain browser too;
inside the desktop shell they use window.appDesktop for the desktop state and
a few commands.

The companion page fills the shell's small transparent companion window
(168 x 176): a figure at the bottom, a menu above it. The window lets the
mouse through except over the areas the page declares, so the page keeps
those areas in step with what it draws."""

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
  // The companion's "Open workspace" brings this window forward on a path.
  bridge.onEvent('desktop:navigate', path => {{
    if (typeof path === 'string' && path.startsWith('/') && !path.startsWith('//')) location.assign(path);
  }});
}}
</script>
</body></html>
"""

_COMPANION_STYLE = """
/* No color-scheme here: a dark scheme may paint the canvas of a page whose
   background is transparent, and the window behind it must show through. */
:root { --fg:#1c1e21; --muted:#69707a; --card:#fff; --line:#d9dde3; --accent:#3b5bdb; }
@media (prefers-color-scheme: dark) {
  :root { --fg:#e6e8eb; --muted:#9aa1ab; --card:#17191c; --line:#2a2e34; --accent:#748ffc; } }
html, body { margin:0; background:transparent; overflow:hidden;
             font:13px/1.35 system-ui, sans-serif; color:var(--fg);
             user-select:none; -webkit-user-select:none; }
#stage { position:absolute; left:0; top:0; width:168px; height:176px; }
#figure { position:absolute; left:32px; top:64px; width:104px; height:112px; overflow:visible; }
#figure .part { cursor:grab; transition:filter .15s; }
#stage.hover #figure .part { filter:brightness(1.08); }
#stage.carried #figure .part { cursor:grabbing; }
#figure .pose { transform-origin:52px 100px; transition:transform .12s; }
#stage.carried #figure .pose { transform:rotate(var(--tilt, -5deg)); }
#figure .eyes { transform-origin:52px 58px; transition:transform .09s; }
#figure.blink .eyes { transform:scaleY(.1); }
#more { position:absolute; left:122px; top:78px; width:22px; height:22px; padding:0;
        border-radius:50%; border:1px solid var(--line); background:var(--card); color:var(--fg);
        font:bold 13px/18px system-ui, sans-serif; cursor:pointer; box-shadow:0 1px 3px rgba(0,0,0,.25); }
#more:hover { border-color:var(--accent); }
#menu { position:absolute; left:4px; top:4px; width:160px; box-sizing:border-box; padding:4px; border-radius:8px;
        background:var(--card); border:1px solid var(--line); box-shadow:0 4px 14px rgba(0,0,0,.3); }
#menu[hidden], #bubble[hidden], #shortcut[hidden] { display:none; }
#menu button { display:block; width:100%; text-align:left; font:inherit; color:var(--fg);
               background:transparent; border:0; border-radius:5px; padding:5px 8px; cursor:pointer; }
#menu button:hover { background:var(--accent); color:#fff; }
#shortcut { margin:2px 6px 3px; white-space:nowrap; font-size:11px; color:var(--muted); }
#bubble { position:absolute; left:6px; right:6px; top:8px; padding:6px 8px; border-radius:8px;
          background:var(--card); border:1px solid var(--line); font-size:12px;
          box-shadow:0 2px 8px rgba(0,0,0,.25); }
"""

_FIGURE = """
<svg id="figure" viewBox="0 0 104 112" aria-label="Vorq">
  <defs>
    <radialGradient id="skin" cx="38%" cy="32%" r="75%">
      <stop offset="0" stop-color="#9db1ff"/><stop offset="1" stop-color="#3b5bdb"/>
    </radialGradient>
  </defs>
  <ellipse cx="52" cy="106" rx="30" ry="5" fill="rgba(0,0,0,.22)"/>
  <g class="pose">
    <g class="part" data-hit>
      <line x1="52" y1="24" x2="52" y2="10" stroke="#3b5bdb" stroke-width="3" stroke-linecap="round"/>
      <circle cx="52" cy="8" r="5.5" fill="#ffd43b" stroke="#e8a800" stroke-width="1"/>
    </g>
    <g class="part" data-hit>
      <path d="M14 66 C14 38 30 22 52 22 C74 22 90 38 90 66 C90 92 74 102 52 102 C30 102 14 92 14 66 Z"
            fill="url(#skin)" stroke="#2f4ac0" stroke-width="1.5"/>
      <g class="eyes">
        <ellipse cx="40" cy="58" rx="6.5" ry="8.5" fill="#fff"/>
        <ellipse cx="64" cy="58" rx="6.5" ry="8.5" fill="#fff"/>
        <circle cx="41.5" cy="60" r="3.4" fill="#1c1e21"/>
        <circle cx="65.5" cy="60" r="3.4" fill="#1c1e21"/>
      </g>
      <path d="M44 79 Q52 86 60 79" stroke="#1c1e21" stroke-width="2.5" fill="none" stroke-linecap="round"/>
    </g>
  </g>
</svg>
"""

_COMPANION_SCRIPT = r"""
const bridge = window.appDesktop;
const NOT_READY = 'The desktop bridge is not ready.';
const WORKSPACE_PATH = '/assistant/';
const stage = document.getElementById('stage');
const figure = document.getElementById('figure');
const menu = document.getElementById('menu');
const more = document.getElementById('more');
const bubble = document.getElementById('bubble');
const shortcut = document.getElementById('shortcut');
let bubbleTimer = 0, closeTimer = 0, lastHits = '';

function say(text) {
  bubble.textContent = text;
  bubble.hidden = false;
  clearTimeout(bubbleTimer);
  bubbleTimer = setTimeout(() => { bubble.hidden = true; }, 4000);
}

function message(e) { return e && e.message ? e.message : String(e); }

function send(name, arg) {
  if (!bridge) {
    say('Open this page in the VorqAgent desktop app to use ' + name + '.');
    return Promise.reject(new Error('no desktop app'));
  }
  return bridge.command(name, arg);
}

// Logical pixels from the window's top-left corner; rounded outwards so
// that no drawn pixel falls through.
function hitAreas() {
  const parts = Array.from(document.querySelectorAll('[data-hit]'));
  if (!menu.hidden) parts.push(menu);
  parts.push(more);
  return parts.map(el => el.getBoundingClientRect())
    .filter(r => r.width > 0 && r.height > 0)
    .map(r => {
      const x = Math.floor(r.left), y = Math.floor(r.top);
      return [x, y, Math.ceil(r.right) - x, Math.ceil(r.bottom) - y];
    });
}

function declareHits(always) {
  if (!bridge) return;
  const areas = hitAreas();
  const text = JSON.stringify(areas);
  if (!always && text === lastHits) return;
  lastHits = text;
  bridge.command('companion:hits', areas).catch(e => {
    lastHits = '';
    say('The companion could not set where it takes the mouse: ' + message(e));
  });
}

function openMenu(open) {
  clearTimeout(closeTimer);
  menu.hidden = !open;
  more.setAttribute('aria-expanded', String(open));
  if (open) bubble.hidden = true;
  declareHits(false);
}

figure.addEventListener('mousedown', ev => {
  if (ev.button !== 0 || !ev.target.closest('[data-hit]')) return;
  ev.preventDefault();
  openMenu(false);
  if (!bridge) return;
  bridge.command('companion:drag').then(answer => {
    if (answer && answer.started) stage.classList.add('carried');
  }, e => say('The companion could not be moved: ' + message(e)));
});
figure.addEventListener('contextmenu', ev => {
  ev.preventDefault();
  openMenu(true);
});
more.addEventListener('mousedown', ev => ev.stopPropagation());
more.addEventListener('click', () => openMenu(menu.hidden));
document.getElementById('open').addEventListener('click', () => {
  openMenu(false);
  send('companion:open-app', WORKSPACE_PATH).catch(e => {
    if (bridge) say('The workspace could not open: ' + message(e));
  });
});
document.getElementById('hide').addEventListener('click', () => {
  openMenu(false);
  send('companion:hide').catch(e => {
    if (bridge) say('The companion could not hide: ' + message(e));
  });
});
window.addEventListener('mouseup', () => stage.classList.remove('carried'));
window.addEventListener('resize', () => declareHits(false));

function blink() {
  figure.classList.add('blink');
  setTimeout(() => figure.classList.remove('blink'), 140);
  setTimeout(blink, 4000 + Math.random() * 4000);
}
// A still companion (the bench's setting) leaves its figure as it is.
if (!document.documentElement.hasAttribute('data-still')) setTimeout(blink, 3000);

function subscribe() {
  bridge.onEvent('companion:scale', () => declareHits(true));
  bridge.onEvent('companion:hover', p => {
    const inside = !!(p && p.inside);
    stage.classList.toggle('hover', inside);
    clearTimeout(closeTimer);
    if (!inside && !menu.hidden) closeTimer = setTimeout(() => openMenu(false), 1500);
  });
  bridge.onEvent('companion:moved', p => {
    if (p && typeof p.dx === 'number' && p.dx !== 0) stage.style.setProperty('--tilt', (p.dx < 0 ? 5 : -5) + 'deg');
  });
  bridge.onEvent('companion:drag-end', () => stage.classList.remove('carried'));
  bridge.onEvent('companion:visibility', p => {
    if (p && p.visible === false) openMenu(false);
    else declareHits(true);
  });
}

// The shell may hand the page its API a moment after the page starts.
function start(attempt) {
  bridge.command('companion:state').then(state => {
    if (state && typeof state.shortcut === 'string' && state.shortcut) {
      shortcut.textContent = 'Show or hide: ' + state.shortcut;
      shortcut.hidden = false;
    }
    return true;
  }, e => {
    if (message(e) === NOT_READY && attempt < 50) {
      setTimeout(() => start(attempt + 1), 100);
      return false;
    }
    return true;
  }).then(ready => {
    if (!ready) return;
    subscribe();
    declareHits(true);
  });
}

if (bridge) start(0);
"""

COMPANION = f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>Companion</title><style>{_COMPANION_STYLE}</style></head>
<body>
<div id="stage">
  {_FIGURE}
  <button id="more" type="button" title="Menu" aria-haspopup="menu" aria-expanded="false">&#8943;</button>
  <div id="menu" role="menu" hidden>
    <button id="open" type="button" role="menuitem">Open workspace</button>
    <button id="hide" type="button" role="menuitem">Hide</button>
    <div id="shortcut" hidden></div>
  </div>
  <div id="bubble" role="status" hidden></div>
</div>
<script>{_COMPANION_SCRIPT}</script>
</body></html>
"""

# The companion page without its blinking, for measuring the shell's own cost
# with the companion visible apart from the page's drawing.
COMPANION_STILL = COMPANION.replace('<html lang="en">', '<html lang="en" data-still>', 1)
