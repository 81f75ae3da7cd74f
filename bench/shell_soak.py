#!/usr/bin/env python3
"""The shell's own memory over a long run of ordinary use.

Starts the shell (the tests' build, whose pages the bench can drive) with the
sample assistant on a private X server and keeps up a mix for the whole run:

- page commands from the workspace page at a steady rate (window:state,
  app:about, web:state, companion:state, zoom in and out, and splash:state and
  logs:tail, which the main window is refused, and an id outside the table);
  the page paces them itself and keeps at most 64 unanswered;
- every WINDOW_EVERY seconds the in-app browser (web:show on a local page) and
  the log viewer (dev:logs) are opened, and closed again half way to the next
  opening (web:close; window:close from the viewer's page);
- every RESTART_EVERY seconds dev:restart-backend, after which the shell
  reloads the workspace page; the page's pacing is set up again on the new
  page and its counts carry over (sessionStorage).

Every SAMPLE_EVERY seconds the shell process's memory (the main program: not
its web processes, nor the browser's helper) is read from
/proc/<pid>/smaps_rollup (Rss, Pss, Anonymous, file-backed = Rss - Anonymous)
and /proc/<pid>/status (threads), and written as a row of OUT/table.tsv and
printed; OUT/mappings/<minute>.txt has the same memory summed by mapping
(a library, the heap, the engine's shared buffers, the X server's shared
images) for telling where a growth sits. OUT/summary.txt has the memory at
the start and every 15 minutes and the slope over the second half.

    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVORQ_TESTS=OFF
    cmake --build build/release --target vorqagent_test
    tests/e2e/isolated.sh python3 bench/shell_soak.py [--minutes 60] [--out DIR]
        [--rate 170] [--window-every 20] [--restart-every 60] [--sample-every 30]
        [--env MALLOC_ARENA_MAX=2] [--heaptrack-at SECONDS] [--trim]

(tests/e2e/isolated.sh, as root, keeps port 3010 private to the run, so runs
may go side by side.) --rate 0, --window-every 0 or --restart-every 0 leave
that part of the mix out. --trim reads the memory once more at the end, then
has gdb call malloc_trim(0) in the shell and reads it again 3 s later (and
writes glibc's malloc_stats() before and after to OUT/malloc_stats.txt).
--gdb EXPR (repeatable) has gdb call EXPR in the shell at the end and logs
its value; the system's libraries carry no debug information, so a call is
cast to its return type: '(int)malloc_trim(0)'. --heaptrack-at attaches
heaptrack to the shell that many seconds into the run (OUT/heaptrack.zst;
read with heaptrack_print, whose leaks are then what was allocated after
the attach and not freed by the end).

With the default timings the samples on whole minutes come 10 s after the
windows closed and those on half minutes while they are open; the summary's
second slope uses the first kind only. The tests' build serves the engine's
inspector, which the bench connects to for each window and reload; that
server keeps a few KiB for every connection it accepted, which the product
does not have.

A measurement, not a test: it asserts nothing.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import (SAMPLE_ASSISTANT, Desktop, LocalSite, SampleAssistant, Shell, desktop_command,  # noqa: E402
                     free_port, inspector_env, page_inspector, port_3010_free, ready_page, wait_until)
from popup_memory import read_text  # noqa: E402

WORKSPACE_URL = "http://127.0.0.1:3010/assistant/"
VIEWER_PAGE = "vorq://app/logs.html"
BOUNDS = {"x": 340, "y": 60, "w": 900, "h": 700}
READY_JS = "document.readyState === 'complete' && typeof window.appDesktop === 'object'"
COMMANDS = ["window:state", "app:about", "view:zoom-in", "web:state", "splash:state", "companion:state",
            "logs:tail", "view:zoom-out", "soak:unknown"]
BROWSER_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>A web page</title></head>
<body><h1>A web page</h1><p>Opened in the in-app browser, over and over.</p></body></html>"""

# Paces the commands in the page: as many as are due at RATE a second since
# the pacing began, at most 64 unanswered. A page that falls more than a
# second behind starts its pacing again rather than sending a backlog.
DRIVER_JS = """(function () {
  if (window.__soak) return 'running';
  const names = NAMES;
  const rate = RATE;
  const s = JSON.parse(sessionStorage.getItem('soak') || 'null') ||
            { sent: 0, ok: 0, err: 0, restarts: 0, behind: 0, errors: {} };
  s.pages = (s.pages || 0) + 1;
  window.__soak = s;
  let inflight = 0, base = performance.now(), baseSent = s.sent, lastSave = 0;
  function tick() {
    const now = performance.now();
    let due = baseSent + Math.floor((now - base) * rate / 1000);
    if (due - s.sent > rate) { s.behind++; base = now; baseSent = s.sent; due = s.sent; }
    while (s.sent < due && inflight < 64) {
      const name = names[s.sent % names.length];
      s.sent++; inflight++;
      window.appDesktop.command(name, null).then(() => { s.ok++; }, (e) => {
        s.err++;
        const key = name + ': ' + String(e && e.message !== undefined ? e.message : e).slice(0, 80);
        s.errors[key] = (s.errors[key] || 0) + 1;
      }).finally(() => { inflight--; });
    }
    if (now - lastSave > 500) { lastSave = now; sessionStorage.setItem('soak', JSON.stringify(s)); }
  }
  if (rate > 0) setInterval(tick, 10);
  return 'started';
})()"""

FIELDS = ("Rss", "Pss", "Pss_Anon", "Pss_File", "Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty")


def memory_kib(pid):
    """{field: KiB} of FIELDS from smaps_rollup, and the thread count."""
    out = {}
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        name, _, rest = line.partition(":")
        if name in FIELDS:
            out[name] = int(rest.split()[0])
    m = re.search(r"^Threads:\s+(\d+)", read_text(f"/proc/{pid}/status"), re.M)
    out["Threads"] = int(m.group(1)) if m else 0
    try:
        out["Fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        out["Fds"] = 0
    return out


def memory_by_mapping(pid):
    """Lines of Rss, Anonymous and Pss (MiB) and the count of mappings, summed
    by what is mapped (a file, memfd:NAME, [heap], [anon] for the rest),
    largest Rss first: where a growth sits, the allocator's heap, the
    engine's shared buffers or the X server's shared images."""
    sums = {}
    name = None
    for line in read_text(f"/proc/{pid}/smaps").splitlines():
        m = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
        if m:
            name = m.group(1).replace("(deleted)", "").strip() or "[anon]"
            if name.startswith(("/memfd:", "memfd:")):
                name = "memfd:" + name.split(":", 1)[1].split()[0]
            sums.setdefault(name, [0, 0, 0, 0])[3] += 1
            continue
        key, _, value = line.partition(":")
        if name and key in ("Rss", "Anonymous", "Pss"):
            sums[name][("Rss", "Anonymous", "Pss").index(key)] += int(value.split()[0])
    rows = sorted(sums.items(), key=lambda kv: -kv[1][0])
    return [f"{rss / 1024:8.1f} {anon / 1024:8.1f} {pss / 1024:8.1f} {count:5d}  {n}"
            for n, (rss, anon, pss, count) in rows if rss >= 100]


def gdb_call(pid, expression):
    """Calls `expression` in the process through gdb; gives gdb's output."""
    r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", f"call {expression}"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
    return r.stdout + r.stderr


class Soak:
    def __init__(self, args, desktop, tmp):
        self.args = args
        self.desktop = desktop
        self.tmp = tmp
        self.port = free_port()
        self.page = None
        self.viewer = None
        self.counts = {}
        self.events = {"window_cycles": 0, "window_failures": 0, "restarts": 0, "restart_failures": 0,
                       "driver_starts": 0}
        self.site = LocalSite(BROWSER_PAGE)
        settings = {"heartbeat_ms": 10000}
        if args.restart_step_ms is not None:
            settings["restart_step_ms"] = args.restart_step_ms
        self.sample = SampleAssistant(os.path.join(tmp, "record"), **settings)
        env = dict(self.sample.env)
        env.update(inspector_env(self.port))
        for pair in args.env:
            name, _, value = pair.partition("=")
            env[name] = value
        self.shell = Shell(desktop, args=["--project", os.path.join(tmp, "project")], cwd=SAMPLE_ASSISTANT, env=env,
                           program=args.binary)

    def log(self, text):
        line = f"{time.strftime('%H:%M:%S')} {text}"
        print(line, flush=True)
        with open(os.path.join(self.args.out, "events.txt"), "a") as f:
            f.write(line + "\n")

    # --- the workspace page and its pacing -----------------------------------

    def connect(self):
        if self.page:
            try:
                self.page.close()
            except OSError:
                pass
            self.page = None
        self.page = ready_page(self.port, WORKSPACE_URL, READY_JS, timeout=60)
        js = DRIVER_JS.replace("NAMES", json.dumps(COMMANDS)).replace("RATE", str(self.args.rate))
        if self.page.evaluate(js) == "started":
            self.events["driver_starts"] += 1

    def driver_counts(self):
        """The page's counts; reconnects (and starts the pacing on a
        reloaded page) when the session or the pacing went away."""
        for _ in range(3):
            try:
                counts = self.page.evaluate("window.__soak ? JSON.stringify(window.__soak) : null", wait=10)
                if counts:
                    self.counts = json.loads(counts)
                    return self.counts
            except (OSError, EOFError, RuntimeError, AttributeError):
                pass
            try:
                self.connect()
            except (AssertionError, OSError, EOFError, RuntimeError) as e:
                self.log(f"could not reach the workspace page: {e}")
        return self.counts

    def command(self, name, arg=None, timeout=60):
        try:
            return desktop_command(self.page, name, arg, timeout=timeout)
        except (OSError, EOFError, RuntimeError, AssertionError, AttributeError):
            self.driver_counts()
            return desktop_command(self.page, name, arg, timeout=timeout)

    # --- windows and restarts ------------------------------------------------

    def open_windows(self):
        try:
            kind, answer = self.command("web:show", dict(BOUNDS, url=self.site.base + "/page"))
            if kind != "ok":
                raise RuntimeError(f"web:show: {answer}")
            kind, answer = self.command("dev:logs")
            if kind != "ok":
                raise RuntimeError(f"dev:logs: {answer}")
            self.viewer = page_inspector(self.port, VIEWER_PAGE, timeout=30)
            wait_until(lambda: self.viewer.evaluate(READY_JS), 30, what="the log viewer's page")
            self.events["window_cycles"] += 1
        except (OSError, EOFError, RuntimeError, AssertionError) as e:
            self.events["window_failures"] += 1
            self.log(f"opening the windows failed: {e}")

    def close_windows(self):
        try:
            kind, answer = self.command("web:close")
            if kind != "ok":
                raise RuntimeError(f"web:close: {answer}")
        except (OSError, EOFError, RuntimeError, AssertionError) as e:
            self.events["window_failures"] += 1
            self.log(f"closing the browser failed: {e}")
        if self.viewer:
            try:
                # The page goes with its window, maybe before the answer.
                self.viewer.evaluate_ending("window.appDesktop.command('window:close')")
                wait_until(lambda: not self.desktop.windows("^VorqAgent logs$"), 20, what="the log viewer to close")
            except (OSError, EOFError, RuntimeError, AssertionError) as e:
                self.events["window_failures"] += 1
                self.log(f"closing the log viewer failed: {e}")
            try:
                self.viewer.close()
            except OSError:
                pass
            self.viewer = None

    def restart(self):
        try:
            kind, answer = self.command("dev:restart-backend")
            if kind != "ok":
                raise RuntimeError(f"dev:restart-backend: {answer}")
            self.events["restarts"] += 1
        except (OSError, EOFError, RuntimeError, AssertionError) as e:
            self.events["restart_failures"] += 1
            self.log(f"restart failed: {e}")

    # --- sampling --------------------------------------------------------------

    def sample_row(self, elapsed, note=""):
        m = memory_kib(self.shell.proc.pid)
        c = self.driver_counts()
        row = {"min": elapsed / 60, "rss": m.get("Rss", 0) / 1024, "pss": m.get("Pss", 0) / 1024,
               "anon": m.get("Anonymous", 0) / 1024, "file": (m.get("Rss", 0) - m.get("Anonymous", 0)) / 1024,
               "pss_anon": m.get("Pss_Anon", 0) / 1024, "pss_file": m.get("Pss_File", 0) / 1024,
               "shared_clean": m.get("Shared_Clean", 0) / 1024, "private_clean": m.get("Private_Clean", 0) / 1024,
               "private_dirty": m.get("Private_Dirty", 0) / 1024, "threads": m.get("Threads", 0), "fds": m.get("Fds", 0),
               "sent": c.get("sent", 0), "ok": c.get("ok", 0), "err": c.get("err", 0), "behind": c.get("behind", 0),
               "pages": c.get("pages", 0), **self.events, "note": note}
        maps = os.path.join(self.args.out, "mappings")
        os.makedirs(maps, exist_ok=True)
        with open(os.path.join(maps, f"{elapsed / 60:06.2f}{'-' + note.replace(' ', '-') if note else ''}.txt"), "w") as f:
            f.write("     Rss     Anon      Pss  maps  (MiB)\n" + "\n".join(memory_by_mapping(self.shell.proc.pid)) + "\n")
        path = os.path.join(self.args.out, "table.tsv")
        new = not os.path.exists(path)
        with open(path, "a") as f:
            if new:
                f.write("\t".join(row) + "\n")
            f.write("\t".join(f"{v:.2f}" if isinstance(v, float) else str(v) for v in row.values()) + "\n")
        self.log(f"{row['min']:6.2f} min  RSS {row['rss']:7.1f} MiB  PSS {row['pss']:7.1f}  anon {row['anon']:7.1f}  file {row['file']:6.1f}"
                 f"  threads {row['threads']:3}  fds {row['fds']:3}  commands {row['sent']} ({row['err']} refused"
                 f" or failed, {row['behind']} behind)  windows {self.events['window_cycles']}"
                 f" restarts {self.events['restarts']} {note}")
        return row

    def malloc_stats(self, label):
        pid = self.shell.proc.pid
        before = len(self.shell.stderr())
        gdb_call(pid, "(void)malloc_stats()")
        time.sleep(1)
        text = self.shell.stderr()[before:]
        with open(os.path.join(self.args.out, "malloc_stats.txt"), "a") as f:
            f.write(f"--- {label}\n{text}\n")

    # --- the run -------------------------------------------------------------------

    def run(self):
        a = self.args
        wait_until(port_3010_free, 30, what="port 3010 to be free")
        self.shell.start()
        self.log(f"shell pid {self.shell.proc.pid}: {a.binary}")
        self.desktop.wait_window("^Workspace$", timeout=90)
        self.connect()
        heaptrack = None
        start = time.monotonic()
        next_sample = 0.0
        next_open = a.window_every if a.window_every else None
        next_close = None
        next_restart = a.restart_every + a.window_every * 0.75 if a.restart_every else None
        end = a.minutes * 60
        try:
            while True:
                t = time.monotonic() - start
                if t >= next_sample:
                    self.sample_row(t)
                    next_sample += a.sample_every
                    if next_sample > end + 0.5:
                        break
                if a.heaptrack_at is not None and heaptrack is None and t >= a.heaptrack_at:
                    out = os.path.join(a.out, "heaptrack")
                    heaptrack = subprocess.Popen(["heaptrack", "-o", out, "-p", str(self.shell.proc.pid)],
                                                 stdin=subprocess.DEVNULL,
                                                 stdout=open(os.path.join(a.out, "heaptrack.log"), "w"),
                                                 stderr=subprocess.STDOUT, start_new_session=True)
                    self.log(f"heaptrack attached (pid {heaptrack.pid})")
                if next_open is not None and t >= next_open:
                    self.open_windows()
                    next_close = next_open + a.window_every / 2
                    next_open += a.window_every
                if next_close is not None and t >= next_close:
                    self.close_windows()
                    next_close = None
                if next_restart is not None and t >= next_restart:
                    self.restart()
                    next_restart += a.restart_every
                time.sleep(0.2)
            for expression in a.gdb:
                answer = gdb_call(self.shell.proc.pid, expression)
                self.log(f"gdb {expression}: " + " ".join(re.findall(r"^\$1 = .*", answer, re.M)))
            if a.trim:
                time.sleep(3)
                self.malloc_stats("before malloc_trim(0)")
                self.sample_row(time.monotonic() - start, "before trim")
                answer = gdb_call(self.shell.proc.pid, "(int)malloc_trim(0)")
                self.log("malloc_trim(0): " + " ".join(re.findall(r"^\$1 = .*", answer, re.M)))
                time.sleep(3)
                self.sample_row(time.monotonic() - start, "after trim")
                self.malloc_stats("after malloc_trim(0)")
            self.log("errors by command: " + json.dumps(self.counts.get("errors", {}), sort_keys=True))
        finally:
            shutil.copy(self.shell.stderr_path, os.path.join(a.out, "shell-stderr.txt"))
            log = os.path.join(self.tmp, "project", "logs", "desktop-shell.log")
            if os.path.exists(log):
                shutil.copy(log, os.path.join(a.out, "desktop-shell.log"))
            for s in (self.page, self.viewer):
                if s:
                    try:
                        s.close()
                    except OSError:
                        pass
            try:
                self.shell.cleanup()
            except AssertionError as e:
                self.log(str(e))
            if heaptrack:
                try:
                    heaptrack.wait(300)
                except subprocess.TimeoutExpired:
                    self.log("heaptrack did not end")
            self.site.close()


def slope(rows, key, since_min):
    """Least-squares MiB per minute of `key` over the rows at or after `since_min`."""
    pts = [(r["min"], r[key]) for r in rows if r["min"] >= since_min]
    if len(pts) < 2:
        return None
    n = len(pts)
    mx = sum(x for x, _ in pts) / n
    my = sum(y for _, y in pts) / n
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sxx if sxx else None


def summary(out, minutes):
    with open(os.path.join(out, "table.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        rows = []
        for line in f:
            cells = dict(zip(head, line.rstrip("\n").split("\t")))
            if cells.get("note"):
                continue
            rows.append({k: float(cells[k]) for k in ("min", "rss", "pss", "anon")})
    lines = ["", "minute    RSS MiB   PSS MiB  anon MiB"]
    for mark in sorted({0, *range(15, int(minutes) + 1, 15), int(minutes)}):
        row = min(rows, key=lambda r: abs(r["min"] - mark))
        lines.append(f"{row['min']:6.2f}  {row['rss']:8.1f}  {row['pss']:8.1f}  {row['anon']:8.1f}")
    half = rows[-1]["min"] / 2
    # With the default timings the samples on whole minutes fall 10 s after
    # the windows closed and the half-minute ones while they are open: a
    # slope over one kind compares like with like.
    whole = [r for r in rows if abs(r["min"] - round(r["min"])) < 0.02]
    for key in ("rss", "pss", "anon"):
        s = slope(rows, key, half)
        w = slope(whole, key, half)
        if s is not None:
            lines.append(f"{key} slope over the last half ({half:.1f} min on): {s * 1024:+.0f} KiB/min"
                         + (f" (whole-minute samples only: {w * 1024:+.0f} KiB/min)" if w is not None else ""))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write(text + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release", "vorqagent_test"))
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--rate", type=int, default=170)
    parser.add_argument("--window-every", type=float, default=20)
    parser.add_argument("--restart-every", type=float, default=60)
    parser.add_argument("--sample-every", type=float, default=30)
    parser.add_argument("--restart-step-ms", type=int, default=None)
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for the shell's environment")
    parser.add_argument("--heaptrack-at", type=float, default=None)
    parser.add_argument("--trim", action="store_true")
    parser.add_argument("--gdb", action="append", default=[],
                        help="an expression gdb calls in the shell at the end, its value logged")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.out = os.path.abspath(args.out or os.path.join(HERE, "..", "build", "release",
                                                        "soak-" + time.strftime("%Y%m%d-%H%M%S")))
    os.makedirs(args.out, exist_ok=True)
    print(f"binary: {os.path.relpath(args.binary)}; {args.minutes:g} min; {args.rate} commands/s; windows every "
          f"{args.window_every:g} s; restart every {args.restart_every:g} s; out {args.out}", flush=True)
    with Desktop(size="1280x1024") as desktop, tempfile.TemporaryDirectory(prefix="vorq-soak-") as tmp:
        Soak(args, desktop, tmp).run()
    summary(args.out, args.minutes)


if __name__ == "__main__":
    main()
