#!/usr/bin/env python3
"""Memory of the in-app browser under a page that keeps asking for new windows.

Starts the shell (the tests' build, whose pages the bench can drive) with the
sample assistant on a private X server, opens the in-app browser with
`web:show` on a page of a local site, and lets that page ask for new windows
without a size, one after another. At each checkpoint the page is held (the
site keeps its next answer back) and, 3 s later, the memory of the browser's
helper process, of the web engine's processes below it and of the shell is
read from /proc/<pid>/smaps_rollup (Rss, Pss, Anonymous).

Two kinds of page:
- here: the page asks for a window on the same page with the next number
  (window.open('/loop?n=K+1')); the shell loads it in the browser itself, so
  each new page asks once, as soon as it has loaded.
- stay: the page asks for windows the shell refuses (window.open('about:blank')),
  each once the previous one has gone, and stays where it is.

    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVORQ_TESTS=OFF   # as bench/run does
    cmake --build build/release --target vorqagent_test
    tests/e2e/isolated.sh python3 bench/popup_memory.py [--binary build/release/vorqagent_test]
        [--requests 10000] [--pages here,stay] [--checkpoints 100,1000,2500,5000]

(tests/e2e/isolated.sh, as root, keeps port 3010 private to the run.) Prints
one line per checkpoint, then the growth of each process from the first
checkpoint to the last. About 15 minutes a kind of page for 10,000 requests.
A measurement, not a test: it asserts nothing.
"""
import argparse
import http.server
import os
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import (SAMPLE_ASSISTANT, Desktop, SampleAssistant, Shell, descendants, desktop_command,  # noqa: E402
                     free_port, inspector_env, port_3010_free, ready_page, wait_until)

WORKSPACE_URL = "http://127.0.0.1:3010/assistant/"
BOUNDS = {"x": 340, "y": 60, "w": 900, "h": 700}
SETTLE_S = 3
FIELDS = ("Rss:", "Pss:", "Anonymous:")

HERE_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Loop {n}</title></head><body>
<p>Request {n}</p>
<script>addEventListener('load', () => window.open('/loop?n={next}'));</script></body></html>"""

# One request at a time: the next once the previous window is closed (the
# shell refused it), so that each is a whole request and none is turned away
# for too many waiting at once. At a checkpoint the page waits for the
# site's answer to its tick.
STAY_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Stay</title></head><body>
<script>
const checkpoints = new Set([{checkpoints}]);
let n = 0;
async function next() {{
  if (n >= {total}) return;
  const w = window.open('about:blank');
  if (!w) return setTimeout(next, 100);
  n++;
  if (checkpoints.has(n)) await fetch('/tick?n=' + n);
  while (!w.closed) await new Promise(r => setTimeout(r, 0));
  setTimeout(next, 0);
}}
addEventListener('load', () => setTimeout(next, 0));
</script></body></html>"""


class Site:
    """The browser's pages, on another loopback port. A request for a
    checkpoint's number is held until release() is called."""

    def __init__(self, checkpoints, total):
        self.checkpoints = set(checkpoints)
        self.total = total
        self.reached = {}
        self.release_event = {n: threading.Event() for n in checkpoints}
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                path, _, query = self.path.partition("?")
                n = int(query[2:]) if query.startswith("n=") and query[2:].isdigit() else 0
                if path == "/loop":
                    body = HERE_PAGE.format(n=n, next=n + 1) if n < site.total else "<title>done</title>done"
                elif path == "/stay":
                    body = STAY_PAGE.format(checkpoints=",".join(map(str, sorted(site.checkpoints))),
                                            total=site.total)
                elif path == "/tick":
                    body = ""
                else:
                    self.send_error(404)
                    return
                if path in ("/loop", "/tick") and n in site.checkpoints:
                    site.reached[n] = time.monotonic()
                    site.release_event[n].wait()
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html" if path != "/tick" else "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def release(self, n):
        self.release_event[n].set()

    def close(self):
        for event in self.release_event.values():
            event.set()
        self.server.shutdown()
        self.server.server_close()


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def memory_kib(pid):
    """{field: KiB} of FIELDS from /proc/<pid>/smaps_rollup."""
    out = {}
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith(FIELDS):
            name, value = line.split()[:2]
            out[name.rstrip(":")] = int(value)
    return out


def browser_processes(shell_pid):
    """{"helper": pid, "web": pid, "network": pid} for the in-app browser:
    its helper and the engine's processes that it started."""
    helper = next((pid for pid in descendants(shell_pid)
                   if b"--in-app-browser-helper" in read_text(f"/proc/{pid}/cmdline").encode().split(b"\0")), None)
    if helper is None:
        return {}
    out = {"helper": helper}
    for pid in descendants(helper):
        name = read_text(f"/proc/{pid}/comm").strip()
        if name.startswith("WebKitWebProces"):
            out["web"] = pid
        elif name.startswith("WebKitNetworkPr"):
            out["network"] = pid
    return out


def measure(site, shell, checkpoints, what):
    """Memory at each checkpoint, once the page is held there: {n: {kind: {field: KiB}}}."""
    figures = {}
    for n in checkpoints:
        wait_until(lambda: n in site.reached, 3600, interval=0.5, what=f"request {n}")
        time.sleep(SETTLE_S)
        processes = browser_processes(shell.proc.pid)
        figures[n] = {kind: memory_kib(pid) for kind, pid in processes.items()}
        figures[n]["shell"] = memory_kib(shell.proc.pid)
        figures[n]["_pids"] = processes
        helper = figures[n].get("helper", {})
        web = figures[n].get("web", {})
        print(f"{what} {n:>6}: helper RSS {helper.get('Rss', 0) / 1024:7.1f} MiB PSS {helper.get('Pss', 0) / 1024:7.1f}"
              f" | web process RSS {web.get('Rss', 0) / 1024:7.1f} MiB PSS {web.get('Pss', 0) / 1024:7.1f}"
              f"  ({time.strftime('%H:%M:%S')})", flush=True)
        site.release(n)
    return figures


def report(what, figures):
    first, last = min(figures), max(figures)
    print(f"\n{what}: growth from request {first} to request {last} (MiB)")
    for kind in ("helper", "web", "network", "shell"):
        a, b = figures[first].get(kind), figures[last].get(kind)
        if not a or not b:
            continue
        cells = "  ".join(f"{field} {a.get(field, 0) / 1024:7.1f} -> {b.get(field, 0) / 1024:7.1f}"
                          f" ({(b.get(field, 0) - a.get(field, 0)) / 1024:+6.1f})"
                          for field in ("Rss", "Pss", "Anonymous"))
        per_request = (b.get("Rss", 0) - a.get("Rss", 0)) * 1024 / 1000 / (last - first)
        print(f"  {kind:8} {cells}  ({per_request:+.2f} KB of RSS a request)")
    if figures[first]["_pids"] != figures[last]["_pids"]:
        print(f"  (processes changed: {figures[first]['_pids']} -> {figures[last]['_pids']})")


def run(desktop, binary, page, total, checkpoints):
    wait_until(port_3010_free, 30, what="port 3010 to be free")
    site = Site(checkpoints, total)
    with tempfile.TemporaryDirectory(prefix="vorq-bench-") as tmp:
        port = free_port()
        sample = SampleAssistant(os.path.join(tmp, "record"))
        env = dict(sample.env)
        env.update(inspector_env(port))
        shell = Shell(desktop, args=["--project", os.path.join(tmp, "project")], cwd=SAMPLE_ASSISTANT, env=env,
                      program=binary)
        try:
            shell.start()
            desktop.wait_window("^Workspace$", timeout=60)
            workspace = ready_page(port, WORKSPACE_URL,
                                   "document.readyState === 'complete' && typeof window.appDesktop === 'object'")
            try:
                first = f"{site.base}/loop?n=0" if page == "here" else f"{site.base}/stay"
                kind, answer = desktop_command(workspace, "web:show", dict(BOUNDS, url=first), timeout=30)
                if kind != "ok":
                    raise RuntimeError(f"web:show: {answer}")
                started = time.monotonic()
                figures = measure(site, shell, checkpoints, page)
                print(f"{page}: {total} requests in {time.monotonic() - started:.0f} s")
                report(page, figures)
            finally:
                workspace.close()
        finally:
            site.close()
            shell.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release", "vorqagent_test"))
    parser.add_argument("--requests", type=int, default=10000)
    parser.add_argument("--pages", default="here,stay")
    parser.add_argument("--checkpoints", default="100,1000,2500,5000")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    checkpoints = sorted({int(n) for n in args.checkpoints.split(",") if int(n) < args.requests} | {args.requests})
    print(f"binary: {os.path.relpath(binary)}; {args.requests} requests without a size, "
          f"memory read {SETTLE_S} s after each of {checkpoints}", flush=True)
    with Desktop(size="1280x1024") as desktop:
        for page in args.pages.split(","):
            run(desktop, binary, page, args.requests, checkpoints)


if __name__ == "__main__":
    main()
