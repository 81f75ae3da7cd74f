#!/usr/bin/env python3
"""Idle cost of the companion's watcher thread.

Starts the shell with the sample assistant on a private X server with a window
manager, waits for the companion, keeps the pointer still and reads the CPU
time of the watcher thread ("companion-watch") and of the whole program over
a span, first with the companion shown, then hidden (Ctrl+Alt+Z).

    bench/companion_idle.py [--binary build/release/vorqagent] [--seconds 30]

Prints one line per case with the watcher's share of one core. This is a
measurement, not a test: it asserts nothing.
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import SAMPLE_ASSISTANT, Desktop, SampleAssistant, Shell, wait_until  # noqa: E402

def thread_ns(pid):
    """{tid: ns on a CPU} for the threads of `pid`, from their schedstat files
    (the tick counts of /proc/<pid>/stat are 10 ms coarse)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return out


def watcher_tid(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == "companion-watch":
                return tid
    return None


def measure(pid, seconds):
    """Percent of one core used by the watcher thread and by the whole program
    over `seconds`; a thread that ends meanwhile is not counted."""
    watcher = watcher_tid(pid)
    t0, before = time.monotonic(), thread_ns(pid)
    time.sleep(seconds)
    t1, after = time.monotonic(), thread_ns(pid)
    span = t1 - t0
    used = {tid: ns - before.get(tid, 0) for tid, ns in after.items()}
    return 100 * used.get(watcher, 0) / 1e9 / span, 100 * sum(used.values()) / 1e9 / span


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "release", "vorqagent"))
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    os.environ["VORQ_BINARY"] = os.path.abspath(args.binary)
    import harness
    harness.BINARY = os.environ["VORQ_BINARY"]

    with tempfile.TemporaryDirectory(prefix="vorq-bench-") as tmp, Desktop(size="1280x1024") as desktop:
        sample = SampleAssistant(tmp)
        shell = Shell(desktop, args=["--hidden", "--project", os.path.join(tmp, "project")], cwd=SAMPLE_ASSISTANT,
                      env=sample.env)
        with shell:
            desktop.wait_window("^Vorq$", timeout=60)
            wait_until(lambda: watcher_tid(shell.proc.pid), 10, what="the watcher thread")
            # Still, over the desktop but off the companion.
            desktop.run("xdotool", "mousemove", "200", "200", check=True)
            time.sleep(3)
            shown = measure(shell.proc.pid, args.seconds)
            desktop.run("xdotool", "key", "ctrl+alt+z", check=True)
            wait_until(lambda: not desktop.windows("^Vorq$"), 10, what="the companion to hide")
            time.sleep(1)
            hidden = measure(shell.proc.pid, args.seconds)
    print(f"binary: {os.path.relpath(args.binary)}; {args.seconds:.0f} s each, pointer still")
    print(f"shown:  watcher {shown[0]:.2f} % of one core (whole program {shown[1]:.2f} %)")
    print(f"hidden: watcher {hidden[0]:.2f} % of one core (whole program {hidden[1]:.2f} %)")


if __name__ == "__main__":
    main()
