"""Desktop host of the sample assistant.

Run as `python3 -m launcher.desktop_host --project DIR` from the code folder.
It reports its progress to the desktop shell as one JSON object per line on
standard output (flushed at once), starts the local web service, and keeps
running until it is told to stop (SIGTERM or SIGINT) or its parent goes away,
so a crashed shell never leaves it holding the service's port.

Tests script its behaviour with VORQ_SAMPLE_* settings; see README.md.
"""

import argparse
import base64
import json
import os
import secrets
import signal
import sys
import threading
import time

from .backend import BackendError
from .restart import RestartOptions
from .service import Logs, Recorder, RouteOverrides, Service
from .settings import ScenarioError, Settings

DEFAULT_PORT = 3010
PHASES = ("connecting", "starting", "restoring")
STATUS = {
    "connecting": ("Connecting", "Checking the project folder.", 0.15),
    "starting": ("Starting the assistant", "Starting the local service.", 0.45),
    "restoring": ("Restoring your workspace", "Loading your conversations.", 0.8),
}


class Stop(Exception):
    """The host was asked to stop, or its parent went away."""


class Host:
    def __init__(self, project, settings):
        self.project = os.path.abspath(project)
        self.settings = settings
        self.stop_event = threading.Event()
        # Set by the signal handlers. A handler runs on the main thread between
        # two of its steps, possibly while that thread holds stop_event's lock
        # inside wait(): setting the event from there would wait on that lock
        # for ever, so the handler only sets this flag, which wait() polls.
        self.signalled = False
        self.parent = os.getppid()
        self.port = settings.integer("PORT", DEFAULT_PORT)
        self.token = settings.text("TOKEN") or secrets.token_urlsafe(32)
        self.logs = Logs(self.project)
        self.recorder = Recorder(settings.text("RECORD"))
        try:
            overrides = RouteOverrides(settings.structured("ROUTES", dict))
        except ValueError as e:
            raise ScenarioError(f"VORQ_SAMPLE_ROUTES: {e}.")
        self.service = Service(
            self.project, self.token, self.port, self.logs, self.recorder, overrides,
            restart_options=RestartOptions.from_settings(settings),
            companion_still=settings.flag("COMPANION_STILL"))
        self.serving = False

    # ----- output -----

    def out(self, data):
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except (BrokenPipeError, ValueError):
            # Nobody reads the reports any more: the shell is gone.
            raise Stop()

    def report(self, value):
        self.out(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")

    def err(self, text):
        try:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
        except (BrokenPipeError, ValueError):
            pass

    def cannot_start(self, detail):
        """Logs, says and reports why the assistant could not start."""
        self.logs.backend(f"ERROR {detail}")
        self.err(detail)
        self.report({"event": "failed", "title": "The assistant could not start", "detail": detail})

    # ----- waiting -----

    def parent_gone(self):
        return self.parent != 1 and os.getppid() != self.parent

    def wait(self, seconds):
        """Sleeps, waking early to stop when asked or orphaned."""
        deadline = time.monotonic() + seconds
        while True:
            if self.signalled or self.stop_event.is_set() or self.parent_gone():
                raise Stop()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.stop_event.wait(min(left, 0.25))

    # ----- steps -----

    def default_steps(self):
        s = self.settings
        steps = []
        stdout_b64 = s.text("STDOUT_B64")
        if stdout_b64:
            steps.append({"raw_b64": stdout_b64})
        huge = s.integer("HUGE_LINE", 0)
        if huge > 0:
            steps.append({"raw": "x", "repeat": huge})
        stderr = s.text("STDERR")
        if stderr is not None:
            steps.append({"stderr": stderr, "repeat": s.integer("STDERR_REPEAT", 1)})
        fail_at = s.text("FAIL_AT")
        exit_at = s.text("EXIT_AT")
        for name, value in (("FAIL_AT", fail_at), ("EXIT_AT", exit_at)):
            if value is not None and value not in PHASES + ("ready",):
                raise ScenarioError(f"VORQ_SAMPLE_{name} must be one of {', '.join(PHASES + ('ready',))}.")
        delay = s.number("DELAY_MS", 0)

        def before_report():
            if delay:
                steps.append({"sleep_ms": delay})

        if not s.flag("NO_SESSION"):
            before_report()
            steps.append({"session": True})
        for phase in PHASES + ("ready",):
            before_report()
            if exit_at == phase:
                steps.append({"exit": s.integer("EXIT_CODE", 3)})
                return steps
            if fail_at == phase:
                steps.append({"report": {
                    "event": "failed",
                    "title": s.text("FAIL_TITLE", "The assistant could not start"),
                    "detail": s.text("FAIL_DETAIL", f"Something went wrong while {phase}."),
                }})
                steps.append({"exit": s.integer("EXIT_CODE", 1)})
                return steps
            if phase == "ready":
                steps.append({"ready": True})
            else:
                title, detail, progress = STATUS[phase]
                steps.append({"report": {"event": "status", "phase": phase, "title": title,
                                         "detail": detail, "progress": progress}})
                if phase == "starting":
                    steps.append({"serve": True})
        return steps

    def run_step(self, step):
        """Runs one step; returns an exit code to end the host, else None."""
        if "sleep_ms" in step:
            self.wait(float(step["sleep_ms"]) / 1000)
        elif "session" in step:
            self.report({"event": "session", "value": self.token})
        elif "report" in step:
            self.report(step["report"])
        elif "raw" in step:
            text = str(step["raw"]) * int(step.get("repeat", 1))
            self.out(text.encode("utf-8") + (b"\n" if step.get("newline", True) else b""))
        elif "raw_b64" in step:
            self.out(base64.b64decode(step["raw_b64"]))
        elif "stderr" in step:
            lines = str(step["stderr"]).split("\n")
            for _ in range(int(step.get("repeat", 1))):
                for line in lines:
                    self.err(line)
        elif "serve" in step:
            return self.serve()
        elif "ready" in step:
            code = self.serve()
            if code is not None:
                return code
            report = {"event": "ready", "title": "Workspace ready",
                      "detail": "Opening your workspace.", "progress": 1}
            url = step.get("url", self.settings.raw("READY_URL"))
            if url is None and self.port != DEFAULT_PORT:
                url = f"http://127.0.0.1:{self.port}/assistant/"
            if url is not None:
                report["url"] = url
            self.logs.backend("INFO workspace ready")
            self.report(report)
        elif "exit" in step:
            return int(step["exit"])
        else:
            raise ScenarioError(f"Unknown step {json.dumps(step)}.")
        return None

    def serve(self):
        if self.serving:
            return None
        try:
            self.service.start()
        except BackendError as e:
            self.cannot_start(f"The assistant could not start ({e}).")
            return 1
        except OSError as e:
            self.cannot_start(f"The local service could not listen on 127.0.0.1:{self.port} ({e.strerror or e}).")
            return 1
        if not self.service.answers():
            self.report({"event": "failed", "title": "The assistant could not start",
                         "detail": "The local service did not answer."})
            return 1
        self.serving = True
        return None

    def heartbeat(self):
        interval = self.settings.number("HEARTBEAT_MS", 10000) / 1000
        started = time.monotonic()
        while interval > 0 and not self.stop_event.wait(interval):
            self.logs.backend(f"INFO alive for {int(time.monotonic() - started)}s, "
                              f"{self.service.requests} requests served")

    def run(self):
        self.recorder.write({"kind": "start", "pid": os.getpid(), "port": self.port,
                             "token": self.token, "project": self.project})
        self.logs.backend(f"INFO desktop host starting for {self.project}")
        self.logs.dashboard("INFO dashboard log opened")
        threading.Thread(target=self.heartbeat, name="heartbeat", daemon=True).start()
        steps = self.settings.structured("STEPS", list)
        if steps is None:
            steps = self.default_steps()
        try:
            for step in steps:
                if not isinstance(step, dict):
                    raise ScenarioError("Each of VORQ_SAMPLE_STEPS must be a JSON object.")
                try:
                    code = self.run_step(step)
                except (KeyError, TypeError, ValueError) as e:
                    raise ScenarioError(f"The step {json.dumps(step)} cannot run ({e}).")
                if code is not None:
                    self.logs.backend(f"INFO desktop host exiting with code {code}")
                    return code
            while True:
                self.wait(3600)
        except Stop:
            self.logs.backend("INFO desktop host stopping")
            return 0
        finally:
            self.stop_event.set()
            self.service.stop()


def end_with_parent():
    """Asks the kernel for SIGTERM when the shell that started the host ends
    (strictly: the shell's thread that started it, which watches the host for
    as long as it runs), so the host leaves at once and frees its port, even
    while a step keeps it from its own check of the parent. Only where the C
    library offers prctl (Linux)."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(prog="launcher.desktop_host")
    parser.add_argument("--project", required=True, help="the project folder")
    args = parser.parse_args(argv)
    try:
        host = Host(args.project, Settings())
    except (ScenarioError, OSError) as e:
        print(json.dumps({"event": "failed", "title": "The assistant could not start",
                          "detail": str(e)}), flush=True)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: setattr(host, "signalled", True))
    signal.signal(signal.SIGINT, lambda *_: setattr(host, "signalled", True))
    end_with_parent()
    try:
        code = host.run()
    except ScenarioError as e:
        code = 2
        try:
            host.report({"event": "failed", "title": "The assistant could not start", "detail": str(e)})
        except Stop:
            pass
    try:
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        # The reader is gone; leave without the interpreter's own complaint.
        os._exit(code)
    return code


if __name__ == "__main__":
    sys.exit(main())
