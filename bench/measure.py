"""Measures the shell beside its references and writes docs/performance.md.

Run by bench/run, which builds what this needs. Every round starts each
program once in turn (interleaved), each round in another order (round k
starts at the k-th program), so a machine that gets busier or quieter during
the run weighs on every column alike; each figure is the median of the
rounds, with the smallest and largest shown, and the shell's figures are also
given as the median of their per-round ratios to the bare web view's.

The programs, all on one private X server with a window manager:
- shell: the release build against the sample assistant (examples/assistant);
- bare: bench/bare_webview.c, one WebKitGTK web view on the same page;
- chromium: Debian's Chromium in app mode (--app=URL) with a fresh profile.
Every program shows the same page: the sample assistant serves the bench's
own workspace page at /assistant/ (see PAGE), which reports its load event
and its round-trip figures back to the sample assistant's record file. For
the splash's first frame the bare web view also shows the splash's own page
(ui/index.html) in a window of the splash's size ("bare-splash").
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
from harness import (SAMPLE_ASSISTANT, Desktop, SampleAssistant, Shell, descendants, inspector_env,  # noqa: E402
                     page_inspector, wait_gone, wait_until)

WORKSPACE = "http://127.0.0.1:3010/assistant/"
SECOND_PAGE = "http://127.0.0.1:3010/bench/second/"
CALLS = 2000
BURST = 20000
QUEUE = 4096      # the shell's command queue
MIN_SPLASH_S = 4.3
# When a first window's frame counts as settled, after its mapping: before
# the shell's splash can close (the minimum splash time counts from the boot's
# start, which comes after the splash is mapped).
SETTLED_AFTER_S = 3.8
CLK_TCK = os.sysconf("SC_CLK_TCK")
SETTLE_S = 10     # after the load event, before idle CPU is counted
IDLE_S = 30
MEMORY_AFTER_S = 5
LOG_BYTES = 4 * 1024 * 1024
GROWTH_LINES_PER_S = 1000
# The window of the in-app browser, and of the bare web view's second view.
BROWSER_BOUNDS = {"x": 340, "y": 60, "w": 900, "h": 700}
SPLASH_TITLE = "VorqAgent"   # the splash and the flow window
BUSY = "The desktop is busy with earlier commands; try again in a moment."
# Other processes' CPU below this share of one core, in every round, is a
# quiet machine.
QUIET_CORES = 0.25


def splash_window():
    """The splash window's page and size, as the shell's configuration has them."""
    with open(os.path.join(SOURCE_DIR, "config", "app.json")) as f:
        config = json.load(f)
    windows = config.get("app", config).get("windows", [])
    splash = next(w for w in windows if w.get("label") == "splash")
    return os.path.join(SOURCE_DIR, "ui", splash["url"]), splash["width"], splash["height"]


SPLASH_PAGE, SPLASH_WIDTH, SPLASH_HEIGHT = splash_window()

# The workspace page every program loads. In the shell it calls the page
# API's desktop commands; in the bare web view the "bench" script message
# handler; Chromium has neither and only loads. MODE is filled per run.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Workspace</title>
<style>body { font: 15px sans-serif; margin: 40px; } .card { border: 1px solid #ccc; padding: 16px; margin: 8px 0; }</style>
</head><body>
<h1>Workspace</h1>
<div class="card">The assistant's workspace, as the bench serves it.</div>
<script>
(function () {
  var mode = "MODE";
  function report(what, value) {
    return fetch("/bench/" + what + "?t=" + Date.now(), { method: "POST", body: JSON.stringify(value || {}) });
  }
  function call() {
    if (window.appDesktop) return window.appDesktop.command("app:about");
    return window.webkit.messageHandlers.bench.postMessage("app:about");
  }
  function summary(times) {
    var s = times.slice().sort(function (a, b) { return a - b; });
    return { median: s[Math.floor(s.length / 2)], p99: s[Math.floor(s.length * 0.99)] };
  }
  // Every call of a burst at once; the burst ends when every call has its
  // answer or its refusal.
  async function burst(n) {
    var answers = 0, busy = 0, other = 0, firstOther = "";
    var all = [];
    var start = performance.now();
    for (var j = 0; j < n; j++) {
      all.push(call().then(function () { answers++; }, function (e) {
        var text = String(e && e.message !== undefined ? e.message : e);
        if (text === "BUSY") busy++; else { other++; firstOther = firstOther || text; }
      }));
    }
    await Promise.all(all);
    return { ms: performance.now() - start, answers: answers, busy: busy, other: other, firstOther: firstOther };
  }
  async function roundTrips() {
    // The engine's clock is coarse (whole milliseconds), which hides one call
    // in sequence: those are timed in batches of twenty, each batch's time
    // divided among its calls.
    var sequential = [];
    for (var i = 0; i < CALLS; i += 20) {
      var t = performance.now();
      for (var b = 0; b < 20; b++) await call();
      sequential.push((performance.now() - t) / 20);
    }
    var concurrent = new Array(CALLS);
    var start = performance.now();
    var all = [];
    for (var j = 0; j < CALLS; j++) {
      (function (k) {
        var t = performance.now();
        all.push(call().then(function () { concurrent[k] = performance.now() - t; }));
      })(j);
    }
    await Promise.all(all);
    var concurrentTotal = performance.now() - start;
    var big = await burst(BURSTCALLS);
    report("round-trips", { sequential: summary(sequential), concurrent: summary(concurrent),
                            concurrentTotal: concurrentTotal, burst: big });
  }
  // The second web view: the in-app browser in the shell, a second view of
  // the bare web view's own.
  window.benchSecond = function () {
    report("second-asked");
    if (window.appDesktop) return window.appDesktop.command("web:show", BOUNDS);
    return window.webkit.messageHandlers.bench.postMessage("second SECOND");
  };
  window.benchRestart = function () {
    report("restart-asked");
    return window.appDesktop.command("dev:restart-backend").catch(function (e) { report("error", { e: String(e) }); });
  };
  addEventListener("load", function () {
    // The shell reloads the page after a restart: the load is reported once.
    if (sessionStorage.getItem("bench-loaded")) return;
    sessionStorage.setItem("bench-loaded", "1");
    report("loaded");
    if (mode === "round-trips") setTimeout(function () { roundTrips().catch(function (e) { report("error", { e: String(e) }); }); }, 500);
    if (mode === "logs") setTimeout(function () {
      report("logs-asked").then(function () { return window.appDesktop.command("dev:logs"); })
        .catch(function (e) { report("error", { e: String(e) }); });
    }, 500);
    if (mode === "second" && !window.appDesktop) setTimeout(window.benchSecond, 3000);
  });
})();
</script>
</body></html>
"""

# The page the second web view opens: it reports its load event.
SECOND = """<!doctype html>
<html><head><meta charset="utf-8"><title>Second page</title>
<style>body { font: 15px sans-serif; margin: 40px; }</style></head><body>
<h1>A web page</h1><p>Opened beside the workspace.</p>
<script>addEventListener("load", function () { fetch("/bench/second-loaded?t=" + Date.now(), { method: "POST" }); });</script>
</body></html>
"""


# ---- Processes ------------------------------------------------------------------

def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace")
    except OSError:
        return ""


def tree(root, leave_out=()):
    """`root` and every process below it, without the subtrees whose command
    line holds one of `leave_out`."""
    pids = [root] + descendants(root)
    dropped = set()
    for pid in pids:
        if any(word in cmdline(pid) for word in leave_out):
            dropped.add(pid)
            dropped.update(descendants(pid))
    return [p for p in pids if p not in dropped and os.path.exists(f"/proc/{p}")]


def memory_kib(pids, fields):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(fields):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory_mib(pids):
    """Anonymous memory (what the processes allocated themselves: heaps,
    stacks, the engine's caches), PSS and private memory, in MiB."""
    return {"anon": memory_kib(pids, ("Anonymous:",)) / 1024.0,
            "pss": memory_kib(pids, ("Pss:",)) / 1024.0,
            "private": memory_kib(pids, ("Private_Clean:", "Private_Dirty:")) / 1024.0}


def schedstat(pids):
    """{(pid, tid): (ns on a CPU, times run on a CPU)} for every thread of
    `pids`, from /proc/<pid>/task/<tid>/schedstat."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    fields = f.read().split()
                out[(pid, int(tid))] = (int(fields[0]), int(fields[2]))
            except (OSError, IndexError, ValueError):
                pass
    return out


def schedstat_delta(before, after, field):
    """The change of `field` over the threads alive at either end: a thread
    that started counts whole; one that ended is not counted."""
    return sum(v[field] - before[k][field] if k in before else v[field] for k, v in after.items())


def thread_ids(pid, name):
    """The threads of `pid` called `name`."""
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == name:
                    out.append((pid, int(tid)))
    except OSError:
        pass
    return out


def ticks_total(pids):
    """CPU ticks of `pids` since they started, their reaped children included."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except (OSError, IndexError, ValueError):
            pass
    return total


def busy_ns():
    """CPU time the whole machine spent off its idle loop, in ns."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields
    return (user + nice + system + irq + softirq + steal) * 1e9 / CLK_TCK


def become_subreaper():
    """Makes the bench the reaper of every process below it that outlives its
    parent (a web process whose program was ended, a host in a session of its
    own), so that the CPU of each reaches the bench's own child times."""
    import ctypes
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_orphans(keep=()):
    """Waits for the ended processes that were left to the bench (see
    become_subreaper), but for `keep`, whose Popen objects wait for them."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in keep:
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == me:
            try:
                os.waitpid(int(entry), 0)
            except ChildProcessError:
                pass


class RoundLoad:
    """The machine's CPU over one round, from /proc/stat, and how much of it
    was the bench's: the bench and every process below it, each counted once,
    when it is waited for (the measured programs and their web processes, the
    sample assistant, the helpers, through the bench's own child times; the
    bench reaps what outlives its parent), and the X server and window
    manager, which run across rounds, by their own CPU over the round. Other
    processes are the rest, as measured (not bounded at zero)."""

    def __init__(self, desktop):
        self.desktop = desktop

    def __enter__(self):
        self.t0, self.busy0, self.times0 = time.monotonic(), busy_ns(), os.times()
        self.desktop0 = ticks_total([p.pid for p in self.desktop.procs])
        return self

    def __exit__(self, *exc):
        reap_orphans(keep={p.pid for p in self.desktop.procs})
        t = os.times()
        mine = sum(getattr(t, k) - getattr(self.times0, k) for k in ("user", "system", "children_user", "children_system"))
        desktop_ns = (ticks_total([p.pid for p in self.desktop.procs]) - self.desktop0) * 1e9 / CLK_TCK
        seconds = time.monotonic() - self.t0
        self.busy_cores = (busy_ns() - self.busy0) / 1e9 / seconds
        self.ours_cores = (mine * 1e9 + desktop_ns) / 1e9 / seconds
        self.other_cores = self.busy_cores - self.ours_cores
        self.seconds = seconds


def port_free(port=3010):
    with socket.socket() as s:
        # As the sample assistant binds: connections it closed may linger.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def stop(proc):
    """Ends `proc` and its process group: true when SIGTERM was enough."""
    in_time = True
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, 15)
        except ProcessLookupError:
            pass
        if not wait_gone(proc.pid, 10):
            in_time = False
            print(f"  {proc.args[0]} did not end within 10 s of SIGTERM", flush=True)
            os.killpg(proc.pid, 9)
    proc.wait()
    return in_time


# ---- Pixels ---------------------------------------------------------------------

class WindowPaint:
    """bench/window_paint watching for a window titled `title`: when it was
    mapped and when it first showed its content (see that file)."""

    def __init__(self, binaries, desktop, title, settle_s, timeout_s=60):
        self.result = None
        self.proc = subprocess.Popen([binaries["window_paint"], title, "0", str(settle_s), str(timeout_s)],
                                     env=desktop.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def wait(self):
        if self.result is None:
            out, _ = self.proc.communicate(timeout=120)
            try:
                self.result = json.loads(out)
            except ValueError:
                self.result = {}
        return self.result

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---- One launch ----------------------------------------------------------------

class Launch:
    """One program showing the bench page under a fresh HOME and project."""

    def __init__(self, kind, mode, desktop, binaries, work, extra_env=None, companion=False, sample=None,
                 watch_paint=False):
        self.kind, self.mode, self.desktop, self.binaries = kind, mode, desktop, binaries
        self.companion = companion
        self.watch_paint = watch_paint
        self.tmp = tempfile.mkdtemp(prefix=f"vorq-bench-{kind}-", dir=work)
        self.home = os.path.join(self.tmp, "home")
        self.project = os.path.join(self.tmp, "project")
        os.makedirs(os.path.join(self.project, "logs"))
        if not companion:
            # The shell brings up its companion window after the boot unless
            # its state file says hidden; the companion is measured apart.
            with open(os.path.join(self.project, "logs", "desktop-companion.json"), "w") as f:
                json.dump({"hidden": True}, f)
        page = (PAGE.replace("MODE", mode).replace("BURSTCALLS", str(BURST)).replace("CALLS", str(CALLS))
                .replace('"BUSY"', json.dumps(BUSY)).replace("BOUNDS", json.dumps(dict(BROWSER_BOUNDS, url=SECOND_PAGE)))
                .replace("SECOND", SECOND_PAGE))
        self.sample = SampleAssistant(os.path.join(self.tmp, "record"), heartbeat_ms=0, routes={
            "GET /assistant/": {"body": page, "content_type": "text/html; charset=utf-8"},
            "GET /bench/second/": {"body": SECOND, "content_type": "text/html; charset=utf-8"}}, **(sample or {}))
        self.extra_env = extra_env or {}
        # Only the tests' build of the shell serves its pages' inspector; it
        # is the same program otherwise.
        inspected = bool(set(inspector_env(0)) & set(self.extra_env))
        self.shell = binaries["shell_test" if inspected else "shell"]
        self.host = self.proc = None
        self.paint = None

    def fill_logs(self):
        line = "12:00:00,000 INFO worker: handled request id={} in 12 ms, nothing else to report here\n"
        for name in ("launcher-backend.log", "launcher-dashboard.log", "desktop-shell.log"):
            with open(os.path.join(self.project, "logs", name), "w") as f:
                written, n = 0, 0
                while written < LOG_BYTES:
                    text = line.format(n)
                    f.write(text)
                    written += len(text)
                    n += 1

    def env(self):
        env = Shell.user_env(self.home, self.desktop.display)
        env.update(self.sample.env)
        env.update(self.extra_env)
        env.pop("ASAN_OPTIONS", None)
        return env

    def start(self):
        wait_until(port_free, 30, what="port 3010 to be free")
        env = self.env()
        if self.kind != "shell":
            # The references get the same assistant, started beside them.
            host_env = dict(env, PYTHONPATH=SAMPLE_ASSISTANT, PYTHONUNBUFFERED="1")
            self.host = subprocess.Popen([sys.executable, "-m", "launcher.desktop_host", "--project", self.project],
                                         cwd=SAMPLE_ASSISTANT, env=host_env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            wait_until(lambda: not port_free(), 30, what="the sample assistant to serve")
        if self.kind == "shell":
            cmd = [self.shell, "--project", self.project]
        elif self.kind == "bare":
            cmd = [self.binaries["bare"], WORKSPACE]
        elif self.kind == "bare-splash":
            cmd = [self.binaries["bare"], "file://" + SPLASH_PAGE, f"{SPLASH_WIDTH}x{SPLASH_HEIGHT}"]
        else:
            cmd = [self.binaries["chromium"], f"--app={WORKSPACE}", f"--user-data-dir={os.path.join(self.tmp, 'profile')}",
                   "--no-first-run", "--no-default-browser-check", "--password-store=basic", "--no-sandbox"]
        if self.watch_paint:
            # Watching from before the exec: the first window is the splash
            # for the shell, the only one for the bare web view. It settles
            # well before the shell's minimum splash time is over.
            title = SPLASH_TITLE if self.kind == "shell" else "bare web view"
            self.paint = WindowPaint(self.binaries, self.desktop, title, settle_s=SETTLED_AFTER_S)
            time.sleep(0.05)  # the helper has connected and polls
        self.started = time.time()
        self.proc = subprocess.Popen(cmd, cwd=SAMPLE_ASSISTANT, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        return self

    def watch_boot(self):
        """For the shell: when its desktop host appeared, when the host's own
        code began to run, and when the workspace page was asked for, polled
        every 5 ms while the boot runs (seconds since exec)."""
        self.boot = {}

        def run():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(self.boot) < 3:
                now = time.time() - self.started
                if "host" not in self.boot and any("launcher.desktop_host" in cmdline(p)
                                                   for p in descendants(self.proc.pid)):
                    self.boot["host"] = now
                if "running" not in self.boot and self.sample.records("start"):
                    self.boot["running"] = now
                if "asked" not in self.boot and self.sample.requests("/assistant/"):
                    self.boot["asked"] = now
                time.sleep(0.005)
        self.watcher = threading.Thread(target=run, daemon=True)
        self.watcher.start()

    def processes(self):
        """The program and its web-engine processes, not the assistant."""
        return tree(self.proc.pid, leave_out=("launcher.desktop_host",))

    def report(self, what, timeout=90):
        """The page's report `what`: (time in seconds since the epoch, body)."""
        def find():
            for r in self.sample.requests(f"/bench/{what}"):
                t = int(r["target"].split("t=", 1)[1]) / 1000.0
                return t, json.loads(r.get("body") or "{}")
            for r in self.sample.requests("/bench/error"):
                raise RuntimeError(f"{self.kind}: the bench page failed: {r.get('body')}")
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.kind} ended early with {self.proc.returncode}")
            return None
        return wait_until(find, timeout, interval=0.02, what=f"{self.kind}: {what}")

    def close(self):
        if self.paint:
            self.paint.stop()
        # The shell starts its host in a session of its own: gather everything
        # below the programs first, and end what outlives them.
        left = [p for proc in (self.proc, self.host) if proc for p in descendants(proc.pid)]
        for proc in (self.proc, self.host):
            if proc:
                self.ended_in_time = stop(proc)
        end_left(left, self.desktop)
        shutil.rmtree(self.tmp, ignore_errors=True)


def end_left(left, desktop):
    """Ends the processes `left` below a program that has ended, and waits for
    those the bench was left with, so that their CPU is counted."""
    for pid in left:
        if not wait_gone(pid, 5):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
            wait_gone(pid, 5)
    reap_orphans(keep={p.pid for p in desktop.procs})


# ---- Measurements --------------------------------------------------------------

def start_figures(kind, launch):
    """The load event's time and the start figures: exec to the load event
    and, for the shell, when each step of its boot came."""
    if kind == "shell":
        launch.watch_boot()
    loaded, _ = launch.report("loaded")
    out = {"start": loaded - launch.started}
    if kind == "shell":
        launch.watcher.join()
        out.update({f"boot_{k}": v for k, v in launch.boot.items()})
    return loaded, out


def paint_figures(kind, launch, desktop, binaries):
    """Exec to the first window mapped and to its content shown; for the
    shell also to the Workspace window mapped and showing its page."""
    out = {}
    first = launch.paint.wait()
    if first.get("mapped"):
        out["mapped"] = first["mapped"] - launch.started
    if first.get("painted"):
        out["painted"] = first["painted"] - launch.started
    if first.get("settled_look"):
        out["settled_look"] = first["settled_look"] - launch.started
    out["blank"] = first.get("blank")
    out["paint_frames"] = first.get("frames")
    if kind == "shell":
        workspace = WindowPaint(binaries, desktop, "Workspace", settle_s=2.0).wait()
        if workspace.get("mapped"):
            out["workspace_mapped"] = workspace["mapped"] - launch.started
        if workspace.get("painted"):
            out["workspace_painted"] = workspace["painted"] - launch.started
        out["workspace_blank"] = workspace.get("blank")
    return out


def idle_window(launch, desktop, seconds, watcher=False):
    """CPU of the program's processes (percent of one core, from every
    thread's time on a CPU), wake-ups of the program's own process (times
    its threads were put on a CPU, per second) and the X server's CPU over
    `seconds` with nothing to do."""
    xvfb = desktop.procs[0].pid
    before, start = schedstat(launch.processes()), time.monotonic()
    own_before, x_before = schedstat([launch.proc.pid]), schedstat([xvfb])
    watch = thread_ids(launch.proc.pid, "companion-watch") if watcher else []
    watch_before = {k: v for k, v in own_before.items() if k in watch}
    time.sleep(seconds)
    after, own_after, x_after = schedstat(launch.processes()), schedstat([launch.proc.pid]), schedstat([xvfb])
    elapsed = time.monotonic() - start
    out = {"idle": 100.0 * schedstat_delta(before, after, 0) / 1e9 / elapsed,
           "wakeups": schedstat_delta(own_before, own_after, 1) / elapsed,
           "xvfb": 100.0 * schedstat_delta(x_before, x_after, 0) / 1e9 / elapsed}
    if watch:
        out["watcher"] = 100.0 * schedstat_delta(watch_before, {k: v for k, v in own_after.items() if k in watch},
                                                 0) / 1e9 / elapsed
    return out


def measure_idle(kind, desktop, binaries, work, companion=None):
    """Start times, memory 5 s after the load event, idle CPU over 30 s.
    `companion`: None (hidden), "on" or "still" (the page's figure does not
    blink)."""
    sample = {"companion_still": 1} if companion == "still" else {}
    launch = Launch(kind, "idle", desktop, binaries, work, companion=bool(companion), sample=sample,
                    watch_paint=kind in ("shell", "bare") and not companion).start()
    try:
        loaded, out = start_figures(kind, launch)
        if launch.paint:
            out.update(paint_figures(kind, launch, desktop, binaries))
        # The shell's window shows no sooner than the minimum splash time.
        if kind == "shell":
            desktop.wait_window("^Workspace$", timeout=60)
        time.sleep(max(0.0, loaded + MEMORY_AFTER_S - time.time()))
        pids = launch.processes()
        out.update(memory_mib(pids))
        out["processes"] = len(pids)
        time.sleep(max(0.0, loaded + SETTLE_S - time.time()))
        out.update(idle_window(launch, desktop, IDLE_S, watcher=bool(companion)))
        return out
    finally:
        launch.close()


def measure_bare_splash(desktop, binaries, work):
    """The bare web view on the splash's own page in a window of the splash's
    size: exec to its window mapped, to its first frame showing the page and
    to its settled look, watched as the splash is."""
    launch = Launch("bare-splash", "idle", desktop, binaries, work, watch_paint=True).start()
    try:
        first = launch.paint.wait()
        out = {key: first[key] - launch.started for key in ("mapped", "painted", "settled_look") if first.get(key)}
        out["blank"] = first.get("blank")
        return out
    finally:
        launch.close()


def measure_start(kind, desktop, binaries, work):
    """Only the start and, for the shell, where its boot goes: the quick part
    to run beside a change to the start-up path."""
    launch = Launch(kind, "idle", desktop, binaries, work, watch_paint=True).start()
    try:
        out = start_figures(kind, launch)[1]
        out.update(paint_figures(kind, launch, desktop, binaries))
        return out
    finally:
        launch.close()


def measure_round_trips(kind, desktop, binaries, work):
    launch = Launch(kind, "round-trips", desktop, binaries, work).start()
    try:
        launch.report("loaded")
        _, body = launch.report("round-trips", timeout=600)
        burst = body["burst"]
        return {"seq_median": body["sequential"]["median"], "seq_p99": body["sequential"]["p99"],
                "con_median": body["concurrent"]["median"], "con_p99": body["concurrent"]["p99"],
                "con_total": body["concurrentTotal"], "burst_total": burst["ms"], "burst_answers": burst["answers"],
                "burst_busy": burst["busy"], "burst_other": burst["other"], "burst_first_other": burst["firstOther"]}
    finally:
        launch.close()


def host_ready_alone(desktop, work):
    """The sample assistant started alone: exec to its `ready` report."""
    wait_until(port_free, 30, what="port 3010 to be free")
    project = tempfile.mkdtemp(prefix="vorq-bench-host-", dir=work)
    env = dict(os.environ, PYTHONPATH=SAMPLE_ASSISTANT, PYTHONUNBUFFERED="1", VORQ_SAMPLE_HEARTBEAT_MS="0")
    started = time.time()
    host = subprocess.Popen([sys.executable, "-m", "launcher.desktop_host", "--project", project], cwd=SAMPLE_ASSISTANT,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True, text=True)
    try:
        for line in host.stdout:
            if '"ready"' in line:
                return time.time() - started
        return None
    finally:
        left = descendants(host.pid)
        stop(host)
        end_left(left, desktop)
        shutil.rmtree(project, ignore_errors=True)


def flow_closed(launch):
    """When the restart's flow window had closed and the shell had logged the
    restart's end, polled every 20 ms (the log line comes only after the
    window opened, however short the restart)."""
    log = os.path.join(launch.project, "logs", "desktop-shell.log")

    def ended():
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return False
        return "Restarting backend: done." in text or "Restarting backend failed" in text

    wait_until(lambda: ended() and not launch.desktop.windows(f"^{SPLASH_TITLE}$"), 90, interval=0.02,
               what="the flow window to close")
    return time.time()


def measure_second(kind, desktop, binaries, work, port):
    """A second web view on a page of its own: for the shell `web:show` (the
    in-app browser), for the bare web view a second view of its own; the time
    from the call to that page's load event, and the anonymous memory and
    processes it adds (5 s after its load event, against just before the
    call). For the shell then `dev:restart-backend` to its flow window
    closed, beside the sample assistant's own restart."""
    out = {}
    if kind == "shell":
        # The sample's restart without its pauses between phases.
        launch = Launch(kind, "second", desktop, binaries, work, extra_env=inspector_env(port),
                        sample={"restart_step_ms": 0}).start()
    else:
        launch = Launch(kind, "second", desktop, binaries, work).start()
    try:
        loaded, _ = launch.report("loaded")
        page = None
        if kind == "shell":
            desktop.wait_window("^Workspace$", timeout=60)
            wait_until(lambda: not desktop.windows(f"^{SPLASH_TITLE}$"), 30, what="the splash to close")
            page = page_inspector(port, WORKSPACE, timeout=30)
            time.sleep(2)
        else:
            # The page opens its second view 3 s after its load event.
            time.sleep(max(0.0, loaded + 2.5 - time.time()))
        try:
            pids = launch.processes()
            before = memory_mib(pids)["anon"], len(pids)
            if page:
                page.evaluate("window.benchSecond(); 0")
            asked, _ = launch.report("second-asked", timeout=30)
            shown, _ = launch.report("second-loaded", timeout=60)
            out["second_load"] = shown - asked
            time.sleep(max(0.0, shown + MEMORY_AFTER_S - time.time()))
            pids = launch.processes()
            out["second_anon"] = memory_mib(pids)["anon"] - before[0]
            out["second_processes"] = len(pids) - before[1]
            if page:
                page.evaluate("window.benchRestart(); 0")
                asked, _ = launch.report("restart-asked", timeout=30)
                out["restart"] = flow_closed(launch) - asked
                try:
                    report = os.path.join(launch.project, "logs", "desktop-restart.json")
                    with open(report) as f:
                        state = json.load(f)
                    if state.get("phase") == "done":
                        out["sample_restart"] = os.stat(report).st_mtime - state["started"]
                except (OSError, ValueError, KeyError):
                    pass
        finally:
            if page:
                page.close()
        return out
    finally:
        launch.close()


def grow(path, seconds):
    """Appends GROWTH_LINES_PER_S lines a second to `path` for `seconds`."""
    def run():
        end = time.monotonic() + seconds
        n = 0
        with open(path, "a") as f:
            while time.monotonic() < end:
                tick = time.monotonic()
                f.write("".join(f"12:00:01,000 INFO growing: line {n + i} of the bench's growing log\n"
                                for i in range(GROWTH_LINES_PER_S // 10)))
                f.flush()
                n += GROWTH_LINES_PER_S // 10
                time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    return threading.Thread(target=run, daemon=True)


def measure_logs(desktop, binaries, work, port):
    """Time to the first rows, read through the engine's remote inspector; then,
    in a launch of its own (a page with an inspector attached is repainted on
    every frame), CPU with the viewer idle and with one log growing."""
    out = {}
    launch = Launch("shell", "logs", desktop, binaries, work, extra_env=inspector_env(port))
    launch.fill_logs()
    launch.start()
    try:
        launch.report("loaded")
        asked, _ = launch.report("logs-asked")
        viewer = page_inspector(port, "vorq://app/logs.html", timeout=60)
        try:
            wait_until(lambda: viewer.evaluate("document.querySelectorAll('#lines .ln').length") > 0, 60,
                       interval=0.02, what="the first rows")
            out["first_rows"] = time.time() - asked
        finally:
            viewer.close()
    finally:
        launch.close()

    launch = Launch("shell", "logs", desktop, binaries, work)
    launch.fill_logs()
    launch.start()
    try:
        launch.report("loaded")
        launch.report("logs-asked")
        time.sleep(SETTLE_S)
        out["logs_idle"] = idle_window(launch, desktop, IDLE_S)["idle"]
        writer = grow(os.path.join(launch.project, "logs", "launcher-backend.log"), IDLE_S)
        writer.start()
        out["logs_growing"] = idle_window(launch, desktop, IDLE_S)["idle"]
        writer.join()
        return out
    finally:
        launch.close()


# ---- The table -------------------------------------------------------------------

def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return ""
    med = statistics.median(values)
    return f"{fmt(med)} ({fmt(min(values))}–{fmt(max(values))})"


def seconds(v):
    return f"{v:.2f} s"


def mib(v):
    return f"{v:.0f} MB"


def percent(v):
    return f"{v:.2f} %" if v < 10 else f"{v:.1f} %"


def ms(v):
    return f"{v:.2f} ms" if v < 10 else f"{v:.0f} ms"


def count(v):
    return f"{v:.0f}"


def per_second(v):
    return f"{v:.1f}/s" if v < 100 else f"{v:.0f}/s"


def times(v):
    return f"{v:.2f}×"


def values(results, kind, key):
    return [r[key] for r in results.get(kind, []) if r.get(key) is not None]


def median(results, kind, key):
    found = values(results, kind, key)
    return statistics.median(found) if found else None


def by_round(results, kind, key):
    return {r["round"]: r[key] for r in results.get(kind, []) if r.get(key) is not None}


def ratios(results, a, b):
    """Per round, `a` over `b`, each a (kind, key): the rounds that have both."""
    top, bottom = by_round(results, *a), by_round(results, *b)
    return [top[n] / bottom[n] for n in top if n in bottom and bottom[n] > 0]


def ratio_median(results, a, b):
    found = ratios(results, a, b)
    return statistics.median(found) if found else None


def differences(results, a, b):
    top, bottom = by_round(results, *a), by_round(results, *b)
    return [top[n] - bottom[n] for n in top if n in bottom]


def verdict(ok):
    return "met" if ok else "**not met**"


def load_note(load, results):
    rounds = results.get("load", [])
    others = [r["other_cores"] for r in rounds]
    cores = os.cpu_count()
    if not others:
        return f"Load average {load['before']} before and {load['after']} after the run."
    med, top = statistics.median(others), max(others)
    busy = statistics.median(r["busy_cores"] for r in rounds)
    ours = statistics.median(r["ours_cores"] for r in rounds)
    figures = (f"on average over a round (median of the rounds) the machine's {cores} cores were busy for {busy:.2f} "
               f"of them (`/proc/stat`), the bench's own processes used {ours:.2f} (the measured programs and their "
               f"web processes, the sample assistant, the X server, the window manager, the bench and its helpers, "
               f"each counted once) and other processes the rest, {med:.2f} ({top:.2f} in the busiest round)")
    loadavg_text = f"load average {load['before']} before and {load['after']} after the run"
    if top < QUIET_CORES:
        return f"The machine was quiet: {figures}; {loadavg_text}."
    return f"**The machine was shared**: {figures}; {loadavg_text}."


def burst_note(results):
    """What the bursts of BURST calls came to, in words, from the figures."""
    parts = []
    for kind, name in (("shell-rt", "the shell"), ("bare-rt", "the bare web view")):
        runs = results.get(kind, [])
        if not runs:
            continue
        answers = [r["burst_answers"] for r in runs]
        busy = [r["burst_busy"] for r in runs]
        other = [r["burst_other"] for r in runs]
        text = (f"{name} answered {min(answers):,}" + (f" to {max(answers):,}" if max(answers) != min(answers) else "")
                + f" of them and refused {min(busy):,}" + (f" to {max(busy):,}" if max(busy) != min(busy) else "")
                + " as busy")
        if any(other):
            text += f", and {max(other):,} calls at most failed otherwise"
        parts.append(text)
    if not parts:
        return ""
    rounds = results["rounds"]
    return (f"{BURST:,} calls are more than the shell's {QUEUE:,}-command queue holds; over "
            f"{rounds} round{'s' if rounds != 1 else ''} " + "; ".join(parts) + ".")


def write_table(path, results, command, load, started, ended):
    rows = []

    def col(kind, key, fmt):
        return spread(values(results, kind, key), fmt) if kind else ""

    def row(label, fmt, shell=None, bare=None, chromium=None):
        """One row: (kind, key) for each column; the ratio column when the
        shell and the bare web view both have the figure."""
        ratio = spread(ratios(results, shell, bare), times) if shell and bare else ""
        rows.append((label, col(*(shell or (None, None)), fmt), col(*(bare or (None, None)), fmt), ratio,
                     col(*(chromium or (None, None)), fmt)))

    row("exec → first window mapped (the shell's splash, still blank)", seconds, ("shell", "mapped"), ("bare", "mapped"))
    row("exec → first frame showing the content (the shell's splash)", seconds, ("shell", "painted"), ("bare", "painted"))
    row(f"the same, the bare web view showing the splash's page in a window of the splash's size "
        f"({SPLASH_WIDTH} × {SPLASH_HEIGHT})", seconds, ("shell", "painted"), ("bare-splash", "painted"))
    row("exec → first frame with the settled look (the splash's entrance animations done)", seconds,
        ("shell", "settled_look"), ("bare", "settled_look"))
    row("exec → workspace page's load event (the shell loads it hidden)", seconds, ("shell", "start"), ("bare", "start"),
        ("chromium", "start"))
    row(f"exec → Workspace visible: mapped and showing its page (includes the {MIN_SPLASH_S} s minimum splash time)",
        seconds, ("shell", "workspace_painted"))
    row("anonymous memory 5 s after the load event", mib, ("shell", "anon"), ("bare", "anon"), ("chromium", "anon"))
    row("PSS at the same time", mib, ("shell", "pss"), ("bare", "pss"), ("chromium", "pss"))
    row("private memory (not shared) at the same time", mib, ("shell", "private"), ("bare", "private"),
        ("chromium", "private"))
    row("processes (without the assistant)", count, ("shell", "processes"), ("bare", "processes"),
        ("chromium", "processes"))
    row(f"idle CPU over {IDLE_S} s, workspace alone", percent, ("shell", "idle"), ("bare", "idle"), ("chromium", "idle"))
    row("idle wake-ups of the program's own process, workspace alone", per_second, ("shell", "wakeups"),
        ("bare", "wakeups"), ("chromium", "wakeups"))
    row("the X server's CPU meanwhile", percent, ("shell", "xvfb"), ("bare", "xvfb"), ("chromium", "xvfb"))
    row(f"idle CPU over {IDLE_S} s with the companion visible, its page's figure blinking", percent,
        ("companion", "idle"))
    row("the same with the companion page still (the shell's own cost)", percent, ("companion-still", "idle"))
    diff = differences(results, ("companion", "idle"), ("companion-still", "idle"))
    rows.append(("of which the companion page's drawing (blinking less still, per round)", spread(diff, percent), "", "",
                 ""))
    row("of which the companion's watcher thread (page still)", percent, ("companion-still", "watcher"))
    row("the X server's CPU meanwhile, page blinking", percent, ("companion", "xvfb"))
    row("the X server's CPU meanwhile, page still", percent, ("companion-still", "xvfb"))
    row("wake-ups of the shell's own process, companion visible, page still", per_second, ("companion-still", "wakeups"))
    row("anonymous memory with the companion visible", mib, ("companion", "anon"))
    row("processes with the companion visible", count, ("companion", "processes"))
    row(f"{CALLS:,} `app:about` in sequence, median per call", ms, ("shell-rt", "seq_median"), ("bare-rt", "seq_median"))
    row(f"{CALLS:,} in sequence, p99", ms, ("shell-rt", "seq_p99"), ("bare-rt", "seq_p99"))
    row(f"{CALLS:,} at once, median per call", ms, ("shell-rt", "con_median"), ("bare-rt", "con_median"))
    row(f"{CALLS:,} at once, p99", ms, ("shell-rt", "con_p99"), ("bare-rt", "con_p99"))
    row(f"{CALLS:,} at once, the whole burst (first call to last answer)", ms, ("shell-rt", "con_total"),
        ("bare-rt", "con_total"))
    row(f"{BURST:,} at once, the whole burst (first call to last answer or refusal)", ms, ("shell-rt", "burst_total"),
        ("bare-rt", "burst_total"))
    row(f"{BURST:,} at once: answers", count, ("shell-rt", "burst_answers"), ("bare-rt", "burst_answers"))
    row(f"{BURST:,} at once: refused as busy ({QUEUE:,}-command queue)", count, ("shell-rt", "burst_busy"),
        ("bare-rt", "burst_busy"))
    if any(v for k in ("shell-rt", "bare-rt") for v in values(results, k, "burst_other")):
        row(f"{BURST:,} at once: other failures", count, ("shell-rt", "burst_other"), ("bare-rt", "burst_other"))
    row("`web:show` → its page's load event (bare: a second web view's)", seconds, ("shell-second", "second_load"),
        ("bare-second", "second_load"))
    row("anonymous memory it adds", mib, ("shell-second", "second_anon"), ("bare-second", "second_anon"))
    row("processes it adds", count, ("shell-second", "second_processes"), ("bare-second", "second_processes"))
    row("`dev:restart-backend` → flow window closed", seconds, ("shell-second", "restart"))
    row("the sample assistant's own restart (its report's start to `done`)", seconds, ("shell-second", "sample_restart"))
    row("the sample assistant started alone: exec → `ready`", seconds, ("host", "ready"))
    row("log viewer on three 4 MB logs: first rows", seconds, ("logs", "first_rows"))
    row(f"idle CPU over {IDLE_S} s with the log viewer open", percent, ("logs", "logs_idle"))
    row(f"CPU while one log grows by {GROWTH_LINES_PER_S:,} lines a second", percent, ("logs", "logs_growing"))
    blank = sum(1 for r in results.get("shell", []) if r.get("blank"))
    if blank:
        rows[1] = (rows[1][0], (rows[1][1] + "; " if rows[1][1] else "") + f"never in {blank} of "
                   f"{len(values(results, 'shell', 'blank'))} rounds", *rows[1][2:])
    rows = [r for r in rows if any(r[1:])]

    m = lambda kind, key: median(results, kind, key)  # noqa: E731
    rm = lambda a, b: ratio_median(results, a, b)  # noqa: E731
    targets = []

    def within(name, shell, bare, limit, fmt):
        """A target on the median of the per-round ratios."""
        r = rm(shell, bare)
        if r is not None:
            targets.append((name, f"{fmt(m(*shell))} vs {fmt(m(*bare))}: {times(r)} (median of per-round ratios)",
                            verdict(r <= limit)))

    within("splash painted within 1.2× the bare web view's page load", ("shell", "painted"), ("bare", "start"), 1.2,
           seconds)
    within("splash painted within 1.2× the bare web view's first frame of the splash's page, same window size",
           ("shell", "painted"), ("bare-splash", "painted"), 1.2, seconds)
    if blank and m("shell", "painted") is None:
        targets.append(("splash painted within 1.2× the bare web view's page load",
                        f"the splash showed no content in {blank} of {len(values(results, 'shell', 'blank'))} rounds",
                        verdict(False)))
    within("start within 1.1× the bare web view", ("shell", "start"), ("bare", "start"), 1.1, seconds)
    if m("shell", "start") and m("chromium", "start"):
        targets.append(("start under Chromium's app mode", f"{m('shell', 'start'):.2f} s vs {m('chromium', 'start'):.2f} s",
                        verdict(m("shell", "start") < m("chromium", "start"))))
    if m("shell", "anon") and m("bare", "anon"):
        targets.append(("anonymous memory within the bare web view + 15 MB",
                        f"{m('shell', 'anon'):.0f} MB vs {m('bare', 'anon') + 15:.0f} MB",
                        verdict(m("shell", "anon") <= m("bare", "anon") + 15)))
    if m("shell", "anon") and m("chromium", "anon"):
        targets.append(("anonymous memory under Chromium's app mode",
                        f"{m('shell', 'anon'):.0f} MB vs {m('chromium', 'anon'):.0f} MB",
                        verdict(m("shell", "anon") < m("chromium", "anon"))))
    if m("shell-rt", "seq_median"):
        targets.append(("round trip median ≤ 0.5 ms", ms(m("shell-rt", "seq_median")), verdict(m("shell-rt", "seq_median") <= 0.5)))
    within(f"{CALLS:,} at once, median per call, within 2× the bare script message", ("shell-rt", "con_median"),
           ("bare-rt", "con_median"), 2.0, ms)
    within(f"burst of {CALLS:,} within 1.3× the bare web view", ("shell-rt", "con_total"), ("bare-rt", "con_total"), 1.3, ms)
    within(f"burst of {BURST:,} within 1.3× the bare web view", ("shell-rt", "burst_total"), ("bare-rt", "burst_total"),
           1.3, ms)
    if m("shell", "wakeups") is not None:
        targets.append(("no idle wake-ups of the shell's own process, workspace alone", per_second(m("shell", "wakeups")),
                        verdict(m("shell", "wakeups") == 0)))
    if m("shell", "idle") is not None:
        targets.append(("idle CPU 0 % for the workspace alone (taken as ≤ 0.1 %)", percent(m("shell", "idle")),
                        verdict(m("shell", "idle") <= 0.1)))
    if m("logs", "logs_idle") is not None:
        targets.append(("under 1 % of a core with the log viewer polling", percent(m("logs", "logs_idle")),
                        verdict(m("logs", "logs_idle") < 1.0)))
    if m("logs", "logs_growing") is not None:
        targets.append(("a few percent while one log grows by 1,000 lines a second", percent(m("logs", "logs_growing")),
                        verdict(m("logs", "logs_growing") < 5.0)))

    def fmt_at(key):
        value = m("shell", key)
        return "" if value is None else f"{value:.2f} s"

    def memory_range(kind, key):
        found = values(results, kind, key)
        return f"{max(found) - min(found):.0f} MB" if found else "no figure"

    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?")
    lines = [
        "# Performance",
        "",
        "The shell beside the bare engine (one WebKitGTK web view in a minimal C program, `bench/bare_webview.c`) and",
        "Debian's Chromium in app mode (`--app=URL`, fresh profile), all on the same page served by the sample assistant.",
        "",
        f"Made by `{command}` on {started:%Y-%m-%d %H:%M}–{ended:%H:%M} UTC:",
        f"{os.cpu_count()} × {cpu}, {platform.system()} {platform.release()}, Xvfb with software rendering and openbox,",
        f"WebKitGTK {load['webkit']}, {load['chromium']}. The shell is CMake's Release build; the bare web view and",
        f"the pixel watcher are compiled with the same flags (`{load['flags']}`).",
        load_note(load, results),
        "",
        f"Each figure is the median of {results['rounds']} interleaved round{'s' if results['rounds'] != 1 else ''} "
        "(each round starts every program once in",
        "turn, round k starting at the k-th program), with the smallest and largest in brackets; \"shell ÷ bare\" is the",
        "median (and range) of the per-round ratios of the shell's figure to the bare web view's. CPU is the time on a",
        "CPU of every thread of the program's processes and its web-engine processes (not the assistant), read in",
        "nanoseconds from `/proc/<pid>/task/<tid>/schedstat`, as percent of one core; a thread that ends during the",
        "span is not counted. Wake-ups are the times the threads of the program's own process (not its web-engine",
        "processes) were put on a CPU, the third field of the same file.",
        "",
        "| | shell | bare web view | shell ÷ bare | Chromium app mode |",
        "|---|---|---|---|---|",
    ]
    lines += [f"| {a} | {b} | {c} | {d} | {e} |" for a, b, c, d, e in rows]
    lines += [
        "",
        "Start is measured from exec. The load event is the page's own report (`Date.now()` at its load event). The",
        "window rows are watched from outside on the X server's pixels by `bench/window_paint.c`, every 3 ms, as",
        "the mean colour of each 8 × 8 block of the window (two blocks match when no channel differs by more than 6 of",
        "255, which lets slow motion through). A window is mapped when it first becomes viewable. Its settled frame",
        f"is taken {SETTLED_AFTER_S} s after the mapping for the splash and the bare web view and 2 s after it for the",
        "Workspace window; the content blocks are those in which the settled frame does not match the window's first",
        "frame. A frame is of one colour when fewer than 0.5 % of its blocks differ from its corner (a window's plain",
        "fill). The window shows its content in the first frame that is not of one colour and in which at least 95 %",
        "of the content blocks no longer match the first frame: the page is drawn, at whatever point its animations",
        "are. It has the settled look in the first frame in which at least 95 % of the content blocks match the",
        "settled frame: the splash's mascot pops in over 0.8 s and its name enters letter by letter over about 1.3 s",
        "after the page has loaded, so it has that look no earlier. A settled frame of one colour shows no content:",
        "the window then has no such figure in that round. In the row of the same page in the same window, the bare",
        f"web view shows the splash's page (`ui/index.html`, read from the source tree) in a {SPLASH_WIDTH} × "
        f"{SPLASH_HEIGHT} window, the splash window's size, watched as the splash is. The shell's load event covers "
        "its whole boot: the",
        "splash page, the desktop host's start (the sample assistant reports its phases without deliberate pauses),",
        "the main window and the workspace page, which loads hidden; the main window is shown no earlier than",
        f"{MIN_SPLASH_S} s after the boot started (the minimum splash time). The references start the same sample",
        "assistant beside them, before the clock starts. The shell runs with its companion window hidden (its state",
        "file says so) except in the companion's own rows; there the sample assistant's companion page makes its",
        "figure blink every 4 to 8 s, or (\"still\") not at all, and the companion's watcher asks the X server where",
        "the pointer is, which the X server's rows show.",
        "",
        "Anonymous memory (`Anonymous:` in `/proc/<pid>/smaps_rollup`, summed over the processes) is what the",
        "processes allocated themselves, whatever else runs. PSS divides every shared page among the processes that",
        "map it, those of other programs on the machine included, and private memory counts the file pages no other",
        "process maps at that moment, so both move with what else runs on the machine. Over these rounds the shell's",
        f"PSS moved by {memory_range('shell', 'pss')}, its private memory by {memory_range('shell', 'private')} and its",
        f"anonymous memory by {memory_range('shell', 'anon')} (largest less smallest).",
        "",
        "Round trips are measured in the page: `window.appDesktop.command(\"app:about\")` in the shell, a script message",
        "with a reply (`webkit.messageHandlers.bench.postMessage`) in the bare web view. The engine's clock in a page",
        "counts whole milliseconds, so calls in sequence are timed in 100 batches of 20: their median and p99 are",
        "those of the batches' time per call. Calls at once are timed one by one, from the call to its answer; a burst",
        "is every call made at once, timed from the first call to the last answer or refusal.",
        burst_note(results),
        "",
        "`web:show` opens the in-app browser (its own process with its own profile) on a page of the sample assistant's,",
        "timed in the workspace page from the call to the opened page's load event report; the bare web view opens a",
        "second web view over its first, in a web context of its own. Memory and processes are those of the program's",
        "processes 5 s after that load event less those just before the call. `dev:restart-backend` is timed from the",
        "call to the moment the flow window has closed and the shell has logged the restart's end (polled every",
        "20 ms), with the sample assistant's restart steps not paused; beside it, the sample assistant's own restart",
        "(from its restart report's start to the report saying `done`) and the sample assistant started alone, from",
        "exec to its `ready` report.",
        "",
        "## Where the shell's start goes",
        "",
        "Medians over the rounds, in seconds from exec, watched from outside every 5 ms:",
        "",
        "| step | at |",
        "|---|---|",
        f"| the splash window is mapped | {fmt_at('mapped')} |",
        f"| the splash shows its content | {fmt_at('painted')} |",
        f"| the splash has its settled look | {fmt_at('settled_look')} |",
        f"| the desktop host's process appears (the splash page has loaded and the boot began) | {fmt_at('boot_host')} |",
        f"| the host's own code runs (Python has started) | {fmt_at('boot_running')} |",
        f"| the main window asks for the workspace page (the host reported ready; window, cookie, navigation; its web process was started beside the host) | {fmt_at('boot_asked')} |",
        f"| the workspace page's load event | {fmt_at('start')} |",
        f"| the Workspace window is mapped | {fmt_at('workspace_mapped')} |",
        f"| the Workspace window shows its page | {fmt_at('workspace_painted')} |",
        "",
        "## Targets",
        "",
        "| target | measured | |",
        "|---|---|---|",
    ]
    lines += [f"| {a} | {b} | {c} |" for a, b, c in targets]
    if blank:
        lines += ["", f"In {blank} of {len(values(results, 'shell', 'blank'))} rounds the splash window showed one "
                      f"colour from its mapping until {SETTLED_AFTER_S} s later: its page had not reached the X server's "
                      "pixels by then."]
    workspace_blank = sum(1 for r in results.get("shell", []) if r.get("workspace_blank"))
    if workspace_blank:
        lines += ["", f"In {workspace_blank} of {len(values(results, 'shell', 'workspace_blank'))} rounds the Workspace "
                      "window showed one colour for 2 s after its mapping."]
    lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def rotated(items, n):
    """`items` in the order of round `n`: starting at item n mod len."""
    k = n % len(items)
    return items[k:] + items[:k]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--shell-test", help="the tests' build of the shell, for the rows read through the inspector "
                        "(default: vorqagent_test beside --shell)")
    parser.add_argument("--bare", required=True)
    parser.add_argument("--window-paint", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--out", required=True)
    parser.add_argument("--raw", help="where the figures of every round go as JSON")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build-flags", default="?", help="the compiler flags of the release build, to be shown")
    parser.add_argument("--only", default="idle,companion,round-trips,second,logs",
                        help="comma-separated parts: idle (shell, bare and Chromium: start, memory, idle CPU), "
                             "companion (the shell with its companion visible, page blinking and still), "
                             "round-trips (round trips and bursts), second (web:show and the restart, beside a "
                             "second bare web view), logs, start (the start alone, shell and bare)")
    opts = parser.parse_args()
    parts = opts.only.split(",")
    binaries = {"shell": os.path.abspath(opts.shell),
                "shell_test": os.path.abspath(opts.shell_test or os.path.join(os.path.dirname(opts.shell), "vorqagent_test")),
                "bare": os.path.abspath(opts.bare),
                "window_paint": os.path.abspath(opts.window_paint), "chromium": opts.chromium}
    started = datetime.datetime.now(datetime.timezone.utc)
    load = {"before": loadavg(), "flags": opts.build_flags}
    load["webkit"] = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                                    text=True).stdout.strip()
    load["chromium"] = subprocess.run([opts.chromium, "--version"], capture_output=True, text=True).stdout.strip()
    results = {"rounds": opts.rounds}
    work = tempfile.mkdtemp(prefix="vorq-bench-")
    inspector_port = 9400 + os.getpid() % 500

    def record(kind, n, r, label=None):
        r["round"] = n
        print(f"  {label or kind}: {json.dumps(r)[:600]}", flush=True)
        results.setdefault(kind, []).append(r)

    # Each part's launches, in the order of round 0.
    idle = [("shell", lambda: measure_idle("shell", desktop, binaries, work)),
            ("bare", lambda: measure_idle("bare", desktop, binaries, work)),
            ("chromium", lambda: measure_idle("chromium", desktop, binaries, work)),
            ("bare-splash", lambda: measure_bare_splash(desktop, binaries, work))]
    companion = [("companion", lambda: measure_idle("shell", desktop, binaries, work, companion="on")),
                 ("companion-still", lambda: measure_idle("shell", desktop, binaries, work, companion="still"))]
    plan = {
        "idle": idle,
        "companion": companion,
        "start": [("shell", lambda: measure_start("shell", desktop, binaries, work)),
                  ("bare", lambda: measure_start("bare", desktop, binaries, work)),
                  ("bare-splash", lambda: measure_bare_splash(desktop, binaries, work))],
        "round-trips": [("shell-rt", lambda: measure_round_trips("shell", desktop, binaries, work)),
                        ("bare-rt", lambda: measure_round_trips("bare", desktop, binaries, work))],
        "second": [("shell-second", lambda: measure_second("shell", desktop, binaries, work, inspector_port)),
                   ("bare-second", lambda: measure_second("bare", desktop, binaries, work, inspector_port)),
                   ("host", lambda: {"ready": host_ready_alone(desktop, work)})],
        "logs": [("logs", lambda: measure_logs(desktop, binaries, work, inspector_port))],
    }
    become_subreaper()
    with Desktop() as desktop:
        for n in range(opts.rounds):
            print(f"round {n + 1} of {opts.rounds}", flush=True)
            with RoundLoad(desktop) as round_load:
                for part in ("idle", "companion", "start", "round-trips", "second", "logs"):
                    if part in parts:
                        for kind, run in rotated(plan[part], n):
                            record(kind, n, run())
            record("load", n, {"busy_cores": round_load.busy_cores, "ours_cores": round_load.ours_cores,
                               "other_cores": round_load.other_cores, "seconds": round_load.seconds})
    shutil.rmtree(work, ignore_errors=True)
    load["after"] = loadavg()
    ended = datetime.datetime.now(datetime.timezone.utc)
    if opts.raw:
        with open(opts.raw, "w") as f:
            json.dump(results, f, indent=1)
    write_table(opts.out, results, os.environ.get("BENCH_COMMAND", "bench/run"), load, started, ended)
    print(f"wrote {opts.out}")


if __name__ == "__main__":
    main()
