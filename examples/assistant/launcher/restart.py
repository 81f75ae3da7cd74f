"""The desktop action `restart-backend` of the local service: it stops the
assistant process and starts a new one, and reports its progress in
`logs/desktop-restart.json` for the shell to follow.

The report is one JSON object, replaced whole at each phase:
{"started": unix seconds, "phase": ..., "detail": ...}, the phases going
checking, stopping, starting, then done or failed. Scenario settings
(RESTART_*, see README.md) bend this for tests.
"""

import json
import os
import threading
import time

from .backend import CODE_DIR, BackendError, HostStopping
from .settings import ScenarioError

NOTE = "The assistant is restarting."
REPORT_NAME = "desktop-restart.json"
NEVER_LIVE_MODES = {"1": "down", "true": "down", "hang": "hang"}


class RestartOptions:
    def __init__(self, step_s=0.4, fail=None, fail_times=None, refuse=None, report=True,
                 leftover_s=None, done_s=0.0, never_live=None):
        self.step_s = step_s
        self.fail = fail              # detail of a `failed` phase, or None
        self.fail_times = fail_times  # restarts that fail; None: every one
        self.refuse = refuse          # note of a refused action, or None
        self.report = report          # False: older code that writes no report
        self.leftover_s = leftover_s  # age of a report left from an earlier restart
        self.done_s = done_s          # extra wait before the new assistant starts
        self.never_live = never_live  # None, "down" or "hang"

    @classmethod
    def from_settings(cls, s):
        never_live = s.raw("RESTART_NEVER_LIVE")
        if never_live is not None:
            word = str(never_live).strip().lower()
            if word in ("", "0", "false", "no"):
                never_live = None
            elif word in NEVER_LIVE_MODES:
                never_live = NEVER_LIVE_MODES[word]
            else:
                raise ScenarioError("VORQ_SAMPLE_RESTART_NEVER_LIVE must be 1 or hang.")
        leftover = s.raw("RESTART_LEFTOVER")
        fail_times = s.raw("RESTART_FAIL_TIMES")
        return cls(
            step_s=s.number("RESTART_STEP_MS", 400) / 1000,
            fail=s.text("RESTART_FAIL"),
            fail_times=None if fail_times in (None, "") else s.integer("RESTART_FAIL_TIMES", 0),
            refuse=s.text("RESTART_REFUSE"),
            report=not s.flag("RESTART_NO_REPORT"),
            leftover_s=None if leftover in (None, "") else s.number("RESTART_LEFTOVER", 0),
            done_s=s.number("RESTART_DONE_MS", 0) / 1000,
            never_live=never_live,
        )


def write_json_atomically(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, separators=(",", ":"))
    os.replace(tmp, path)


class Restarter:
    def __init__(self, logs, backend, options):
        self.logs = logs
        self.backend = backend
        self.options = options
        self.report_path = os.path.join(logs.folder, REPORT_NAME)
        self.running = threading.Event()
        self._begin_lock = threading.Lock()
        self.restarts = 0
        # After a restart in the never-live scenario, /api/live stops answering.
        self.live_held = False
        if options.leftover_s is not None:
            write_json_atomically(self.report_path, {
                "started": time.time() - options.leftover_s, "phase": "done",
                "detail": "The assistant restarted."})

    def begin(self):
        """Answers the action: (status, JSON value)."""
        if self.options.refuse is not None:
            self.logs.backend(f"WARN restart refused: {self.options.refuse}")
            return 409, {"accepted": False, "note": self.options.refuse}
        with self._begin_lock:
            if self.running.is_set():
                return 409, {"accepted": False, "error": "A restart is already running."}
            self.running.set()
            self.restarts += 1
            fails = self.options.fail is not None and (
                self.options.fail_times is None or self.restarts <= self.options.fail_times)
        threading.Thread(target=self._run, args=(fails,), name="restart", daemon=True).start()
        return 200, {"accepted": True, "note": NOTE}

    def _phase(self, started, phase, detail):
        self.logs.backend(f"INFO restart: {phase}: {detail}")
        if self.options.report:
            try:
                write_json_atomically(self.report_path, {"started": started, "phase": phase, "detail": detail})
            except OSError as e:
                self.logs.backend(f"ERROR restart report not written: {e}")

    def _run(self, fails):
        try:
            self._restart(time.time(), fails)
        except HostStopping:
            self.logs.backend("INFO restart abandoned: the host is stopping")
        finally:
            self.running.clear()
            self.logs.backend("INFO restart finished")

    def _restart(self, started, fails):
        step = self.options.step_s
        self._phase(started, "checking", "Checking the assistant's code.")
        time.sleep(step)
        problem = self._code_problem()
        if problem:
            self._phase(started, "failed", f"The assistant's code has an error ({problem}). Nothing was stopped.")
            return

        pid = self.backend.pid
        self._phase(started, "stopping",
                    f"Stopping the assistant (process {pid})." if pid else "The assistant is not running.")
        self.backend.stop()
        time.sleep(step)

        self._phase(started, "starting", "Starting the assistant.")
        time.sleep(step)
        if fails:
            self._phase(started, "failed", self.options.fail)
            return
        time.sleep(self.options.done_s)
        if self.options.never_live == "down":
            # The new assistant dies as it starts; the report still says done.
            self._phase(started, "done", "The assistant restarted.")
            return
        try:
            pid = self.backend.start()
        except HostStopping:
            raise
        except BackendError as e:
            self._phase(started, "failed", f"The assistant did not start ({e}).")
            return
        if self.options.never_live == "hang":
            self.live_held = True
        self._phase(started, "done", f"The assistant is running again (process {pid}).")

    @staticmethod
    def _code_problem():
        path = os.path.join(CODE_DIR, "launcher", "backend.py")
        try:
            with open(path, "rb") as f:
                compile(f.read(), path, "exec")
        except (OSError, SyntaxError, ValueError) as e:
            return str(e)
        return None
