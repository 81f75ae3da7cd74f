"""The assistant part of the sample: a small HTTP service on a private
loopback port, behind the local service, which forwards the `/api/` routes to
it. The desktop host runs it as a process of its own so that a restart really
takes the assistant away and brings a new one back.

Run by the host as `python3 -m launcher.backend --project DIR`. Once it
listens it prints {"port": N} on standard output. It ends on SIGTERM or
SIGINT, and when its standard input ends: the host holds the other end, so
a host that dies in any way takes its assistant with it.
"""

import argparse
import http.client
import json
import os
import select
import signal
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CODE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
START_TIMEOUT = 10.0
STOP_TIMEOUT = 5.0
REQUEST_TIMEOUT = 10.0


class BackendError(Exception):
    """The assistant part could not be started."""


class HostStopping(BackendError):
    """The host is stopping: no new assistant may start."""


# ----- the assistant process -----

class _Handler(BaseHTTPRequestHandler):
    server_version = "VorqSampleAssistant"

    def log_message(self, *args):
        pass  # the local service logs every request already

    def _answer(self, status, value):
        body = json.dumps(value, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/live":
            self._answer(200, {"live": True, "pid": os.getpid()})
        else:
            self._answer(404, {"error": "Not found."})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if self.path != "/jobs":
            self._answer(404, {"error": "Not found."})
            return
        with self.server.lock:
            self.server.jobs_run += 1
            runs = self.server.jobs_run
        self.server.logs.backend(f"INFO background jobs run #{runs}: nothing pending")
        self._answer(200, {"message": "Background jobs finished: nothing was pending.", "runs": runs})


def serve(project):
    from .service import Logs  # the service imports this module
    logs = Logs(project)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    server.logs = logs
    server.lock = threading.Lock()
    server.jobs_run = 0
    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())
    signal.signal(signal.SIGINT, lambda *_: ended.set())

    def watch_host():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        ended.set()

    threading.Thread(target=watch_host, name="host-watch", daemon=True).start()
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                     name="http", daemon=True).start()
    logs.backend(f"INFO assistant started (process {os.getpid()})")
    sys.stdout.write(json.dumps({"port": server.server_address[1]}) + "\n")
    sys.stdout.flush()
    while not ended.wait(1.0):
        pass
    logs.backend(f"INFO assistant stopping (process {os.getpid()})")
    server.shutdown()
    server.server_close()
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="launcher.backend")
    parser.add_argument("--project", required=True)
    args = parser.parse_args(argv)
    return serve(args.project)


# ----- the host's side -----

class BackendProcess:
    """Starts, stops and talks to the assistant process for the local service."""

    def __init__(self, project, logs):
        self.project = project
        self.logs = logs
        self._lock = threading.Lock()
        self._proc = None
        self._port = None
        self._closed = False

    @property
    def pid(self):
        with self._lock:
            return self._proc.pid if self._proc is not None else None

    def start(self):
        """Starts a new assistant process and waits until it listens."""
        with self._lock:
            if self._closed:
                raise HostStopping("the host is stopping")
        env = dict(os.environ)
        env["PYTHONPATH"] = CODE_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        env["PYTHONUNBUFFERED"] = "1"
        try:
            # Its error output goes to the backend log: the host's own error
            # output belongs to the shell, which must see it end with the host.
            with open(self.logs.backend_path, "ab") as errors:
                proc = subprocess.Popen(
                    [sys.executable, "-m", "launcher.backend", "--project", self.project],
                    cwd=CODE_DIR, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
        except OSError as e:
            raise BackendError(f"the assistant process could not start: {e.strerror or e}")
        port = self._read_port(proc)
        if port is None:
            self._end(proc)
            raise BackendError("the assistant process did not start listening")
        with self._lock:
            if not self._closed:
                self._proc, self._port = proc, port
                return proc.pid
        self._end(proc)
        raise HostStopping("the host is stopping")

    @staticmethod
    def _read_port(proc):
        ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
        if not ready:
            return None
        try:
            port = json.loads(proc.stdout.readline()).get("port")
        except (ValueError, AttributeError):
            return None
        return port if isinstance(port, int) and 0 < port < 65536 else None

    @staticmethod
    def _end(proc):
        try:
            proc.stdin.close()
        except OSError:
            pass
        proc.terminate()
        try:
            proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()

    def stop(self):
        """Stops the running assistant process; returns its pid, or None
        when none was running."""
        with self._lock:
            proc, self._proc, self._port = self._proc, None, None
        if proc is None:
            return None
        self._end(proc)
        return proc.pid

    def close(self):
        with self._lock:
            self._closed = True
        self.stop()

    def request(self, method, path):
        """(status, body) of the assistant's answer, or None while it is not
        running or does not answer."""
        with self._lock:
            port = self._port
        if port is None:
            return None
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
        try:
            connection.request(method, path, body=b"" if method == "POST" else None)
            answer = connection.getresponse()
            return answer.status, answer.read()
        except (OSError, http.client.HTTPException):
            return None
        finally:
            connection.close()


if __name__ == "__main__":
    sys.exit(main())
