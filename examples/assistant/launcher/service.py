"""The assistant's local web service on 127.0.0.1.

It speaks plain HTTP/1.0: one request per connection, an answer with a
Content-Length, then the connection closes. The shell's own client reads until
the end of the stream, so keep-alive is never offered.
"""

import hmac
import json
import os
import socket
import socketserver
import threading
import time
from http import HTTPStatus

from . import pages

MAX_HEAD = 65536
MAX_BODY = 1 << 20
READ_TIMEOUT = 10.0


def now_text():
    return time.strftime("%Y-%m-%d %H:%M:%S")


class Logs:
    """The two log files the shell's log viewer reads. Each line is appended
    and flushed at once so a reader never waits for a buffer."""

    def __init__(self, project):
        self.folder = os.path.join(project, "logs")
        os.makedirs(self.folder, exist_ok=True)
        self.backend_path = os.path.join(self.folder, "launcher-backend.log")
        self.dashboard_path = os.path.join(self.folder, "launcher-dashboard.log")
        self._lock = threading.Lock()

    def _append(self, path, text):
        line = f"{now_text()} {text}".replace("\r", " ").replace("\n", " ") + "\n"
        with self._lock:
            try:
                with open(path, "a", encoding="utf-8") as f:
                    f.write(line)
            except OSError:
                pass  # a full disk must not stop the service

    def backend(self, text):
        self._append(self.backend_path, text)

    def dashboard(self, text):
        self._append(self.dashboard_path, text)


class Recorder:
    """Appends one JSON line per event to a file, for tests to read back."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()

    def write(self, record):
        if not self.path:
            return
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
        with self._lock:
            with open(self.path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


class RouteOverrides:
    """Scripted answers for given paths (see README.md, VORQ_SAMPLE_ROUTES)."""

    def __init__(self, table):
        self._table = dict(table or {})
        self._used = {}
        self._lock = threading.Lock()
        for path, spec in self._table.items():
            if not isinstance(spec, dict):
                raise ValueError(f"the answer for {path} must be a JSON object")

    def take(self, method, path):
        spec = self._table.get(f"{method} {path}") or self._table.get(path)
        if spec is None:
            return None
        times = spec.get("times")
        if times is not None:
            with self._lock:
                used = self._used.get(id(spec), 0)
                if used >= times:
                    return None
                self._used[id(spec)] = used + 1
        return spec


def reason_phrase(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def answer_bytes(status, body, content_type, extra=()):
    head = [f"HTTP/1.0 {status} {reason_phrase(status)}",
            f"Content-Type: {content_type}",
            f"Content-Length: {len(body)}",
            "Cache-Control: no-store",
            "Connection: close"]
    head += [f"{name}: {value}" for name, value in extra]
    return ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body


def override_bytes(spec):
    if "raw" in spec:
        return str(spec["raw"]).encode("utf-8")
    status = int(spec.get("status", 200))
    version = str(spec.get("version", "HTTP/1.0"))
    reason = str(spec.get("reason", reason_phrase(status)))
    if "body_json" in spec:
        body = json.dumps(spec["body_json"], separators=(",", ":")).encode("utf-8")
    else:
        body = str(spec.get("body", "")).encode("utf-8")
    headers = spec.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    lines = [f"{version} {status} {reason}".rstrip()]
    named = {str(pair[0]).lower() for pair in headers}
    if "content-type" not in named and spec.get("content_type", True) is not False:
        lines.append(f"Content-Type: {spec.get('content_type', 'application/json')}")
    length = spec.get("content_length", True)
    if length is True:
        lines.append(f"Content-Length: {len(body)}")
    elif length is not False and length is not None:
        lines.append(f"Content-Length: {length}")
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body


def parse_cookies(header_values):
    cookies = {}
    for value in header_values:
        for piece in value.split(";"):
            name, sep, val = piece.strip().partition("=")
            if sep and name:
                cookies.setdefault(name, val)
    return cookies


class Request:
    def __init__(self, method, target, version, headers, body, head):
        self.method = method
        self.target = target
        self.path = target.split("?", 1)[0]
        self.version = version
        self.headers = headers  # ordered (name, value) pairs as on the wire
        self.body = body
        self.head = head

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def cookies(self):
        return parse_cookies([v for k, v in self.headers if k.lower() == "cookie"])


class Service:
    """State shared by every request: the owner's session, the restart
    simulation, the logs and the scripted answers."""

    def __init__(self, project, token, port, logs, recorder, overrides,
                 restart_step_s=0.4, restart_fail=None):
        self.project = project
        self.token = token
        self.port = port
        self.logs = logs
        self.recorder = recorder
        self.overrides = overrides
        self.restart_step_s = restart_step_s
        self.restart_fail = restart_fail
        self.requests = 0
        self.restarting = threading.Event()
        self.jobs_run = 0
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    # ----- lifecycle -----

    def start(self):
        self._server = _Server(("127.0.0.1", self.port), _Handler)
        self._server.service = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.2},
                                        name="http", daemon=True)
        self._thread.start()
        self.logs.backend(f"INFO local service listening on http://127.0.0.1:{self.port}/")

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def answers(self, timeout=5.0):
        """True once a connection to the service is accepted."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    # ----- sessions -----

    def is_owner(self, request):
        cookies = request.cookies()
        for name in ("vorq_session", "vorq_sid"):
            value = cookies.get(name)
            if value is not None and hmac.compare_digest(value.encode(), self.token.encode()):
                return True
        return False

    # ----- routes -----

    def route(self, request):
        """Returns (status, body bytes, content type, extra headers)."""
        path, method = request.path, request.method
        if path in ("/", "/assistant", "/companion"):
            target = "/assistant/" if path == "/" else path + "/"
            return 302, b"", "text/plain; charset=utf-8", [("Location", target)]
        if path == "/assistant/":
            return self._page(method, pages.ASSISTANT)
        if path == "/companion/":
            return self._page(method, pages.COMPANION)
        if path == "/api/live":
            if method != "GET":
                return self._json(405, {"error": "Use GET."})
            if self.restarting.is_set():
                return self._json(503, {"live": False})
            return self._json(200, {"live": True})
        if path == "/api/action":
            if method != "POST":
                return self._json(405, {"ok": False, "error": "Use POST."})
            return self._api_action(request)
        if path == "/desktop/control":
            if method != "POST":
                return self._json(405, {"accepted": False, "error": "Use POST."})
            return self._desktop_control(request)
        if path == "/desktop/developer":
            if method != "GET":
                return self._json(405, {"enabled": False})
            return self._json(200 if self.is_owner(request) else 403,
                              {"enabled": self.is_owner(request)})
        return self._json(404, {"error": "Not found."})

    def _page(self, method, html):
        if method != "GET":
            return self._json(405, {"error": "Use GET."})
        return 200, html.encode("utf-8"), "text/html; charset=utf-8", []

    @staticmethod
    def _json(status, value):
        body = json.dumps(value, separators=(",", ":")).encode("utf-8")
        return status, body, "application/json", []

    @staticmethod
    def _json_body(request):
        try:
            value = json.loads(request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        return value if isinstance(value, dict) else None

    def _api_action(self, request):
        if request.header("X-Vorq") != "1":
            return self._json(403, {"ok": False, "error": "This request needs the X-Vorq header."})
        if not self.is_owner(request):
            return self._json(401, {"ok": False, "error": "Sign in to run actions."})
        body = self._json_body(request)
        if body is None:
            return self._json(400, {"ok": False, "error": "The request body is not a JSON object."})
        if body.get("do") != "run_background_jobs":
            return self._json(400, {"ok": False, "error": "Unknown action."})
        with self._lock:
            self.jobs_run += 1
            runs = self.jobs_run
        self.logs.backend(f"INFO background jobs run #{runs}: nothing pending")
        return self._json(200, {"ok": True, "message": "Background jobs finished: nothing was pending."})

    def _desktop_control(self, request):
        if request.header("X-Vorq") != "1":
            return self._json(403, {"accepted": False, "error": "This request needs the X-Vorq header."})
        if not self.is_owner(request):
            return self._json(403, {"accepted": False, "error": "Only the signed-in owner can control the desktop service."})
        body = self._json_body(request)
        action = body.get("action") if body else None
        if action == "open-data-folder":
            folder = os.path.join(self.project, "data")
            os.makedirs(folder, exist_ok=True)
            return self._json(200, {"accepted": True, "note": f"The data folder is {folder}."})
        if action == "restart-backend":
            if self.restarting.is_set():
                return self._json(409, {"accepted": False, "error": "A restart is already running."})
            self.restarting.set()
            threading.Thread(target=self._simulate_restart, name="restart", daemon=True).start()
            return self._json(200, {"accepted": True, "note": "The assistant is restarting."})
        return self._json(400, {"accepted": False, "error": "Unknown desktop action."})

    def _simulate_restart(self):
        """Walks the restart report through its phases; the service stays up
        but answers /api/live with 503 until the restart is done."""
        started = time.time()
        report_path = os.path.join(self.logs.folder, "desktop-restart.json")
        phases = [("checking", "Checking the assistant."),
                  ("stopping", "Stopping the assistant."),
                  ("starting", "Starting the assistant.")]
        if self.restart_fail is not None:
            phases.append(("failed", self.restart_fail))
        else:
            phases.append(("done", "The assistant restarted."))
        for phase, detail in phases:
            write_json_atomically(report_path, {"started": started, "phase": phase, "detail": detail})
            self.logs.backend(f"INFO restart: {phase}: {detail}")
            time.sleep(self.restart_step_s)
        self.restarting.clear()


def write_json_atomically(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, separators=(",", ":"))
    os.replace(tmp, path)


class _Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    service = None


class _Handler(socketserver.StreamRequestHandler):
    def handle(self):
        service = self.server.service
        self.connection.settimeout(READ_TIMEOUT)
        try:
            request, head = self._read_request()
        except (OSError, ValueError):
            return
        if request is None:
            if head:
                service.recorder.write({"kind": "incomplete",
                                        "head": head.decode("latin-1")})
            return
        with service._lock:
            service.requests += 1
        cookies = request.cookies()
        service.recorder.write({
            "kind": "request",
            "method": request.method,
            "target": request.target,
            "path": request.path,
            "version": request.version,
            "headers": [[k, v] for k, v in request.headers],
            "cookies": cookies,
            "body": request.body.decode("utf-8", "replace"),
            "head": request.head.decode("latin-1"),
        })
        spec = service.overrides.take(request.method, request.path)
        if spec is not None:
            self._send_override(spec)
            service.logs.dashboard(f"{request.method} {request.path} (scripted answer)")
            return
        status, body, content_type, extra = service.route(request)
        # Cookie values are sessions: only their names reach the log.
        who = "owner" if service.is_owner(request) else "guest"
        service.logs.dashboard(f"{request.method} {request.path} {status} {len(body)}B {who}")
        self._send(answer_bytes(status, body, content_type, extra))

    def _read_request(self):
        head = b""
        while not head.endswith(b"\r\n\r\n") and not head.endswith(b"\n\n"):
            line = self.rfile.readline(MAX_HEAD + 1 - len(head))
            if not line:
                return None, head
            head += line
            if len(head) > MAX_HEAD:
                return None, head
        lines = head.decode("latin-1").split("\n")
        parts = lines[0].strip().split()
        if len(parts) != 3:
            return None, head
        headers = []
        for line in lines[1:]:
            line = line.rstrip("\r")
            if not line:
                continue
            name, sep, value = line.partition(":")
            if sep:
                headers.append((name.strip(), value.strip()))
        body = b""
        length = next((v for k, v in headers if k.lower() == "content-length"), None)
        if length is not None:
            n = int(length)
            if n < 0 or n > MAX_BODY:
                raise ValueError("body too large")
            body = self.rfile.read(n)
        return Request(parts[0], parts[1], parts[2], headers, body, head), head

    def _send(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            pass

    def _send_override(self, spec):
        data = override_bytes(spec)
        try:
            time.sleep(float(spec.get("delay_ms", 0)) / 1000)
            if spec.get("close_without_answer"):
                return
            trickle = float(spec.get("trickle_ms", 0)) / 1000
            if trickle > 0:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(trickle)
            else:
                self.wfile.write(data)
                self.wfile.flush()
            time.sleep(float(spec.get("hold_ms", 0)) / 1000)
        except OSError:
            pass
