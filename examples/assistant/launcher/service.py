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
from .backend import BackendError, BackendProcess
from .restart import Restarter, RestartOptions

MAX_HEAD = 65536
MAX_BODY = 1 << 20
READ_TIMEOUT = 10.0


# English abbreviations whatever the locale: the shell's log viewer reads
# them to put the lines of its sources in time order.
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def now_text():
    """Local time as [14/Dec/2026 13:23:10]: a dated stamp keeps the order
    right for lines written on earlier days too."""
    t = time.localtime()
    return (f"[{t.tm_mday:02d}/{MONTHS[t.tm_mon - 1]}/{t.tm_year:04d} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}]")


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
    """State shared by every request: the owner's session, the assistant
    process behind the `/api/` routes and its restarts, the logs and the
    scripted answers."""

    def __init__(self, project, token, port, logs, recorder, overrides, restart_options=None, companion_still=False):
        self.project = project
        self.companion_page = pages.COMPANION_STILL if companion_still else pages.COMPANION
        self.token = token
        self.port = port
        self.logs = logs
        self.recorder = recorder
        self.overrides = overrides
        self.backend = BackendProcess(project, logs)
        self.restarter = Restarter(logs, self.backend, restart_options or RestartOptions())
        self.requests = 0
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    # ----- lifecycle -----

    def start(self):
        """Listens on the port, then starts the assistant process. Raises
        OSError when the port cannot be had, BackendError when the assistant
        does not start."""
        self._server = _Server(("127.0.0.1", self.port), _Handler)
        self._server.service = self
        try:
            self.backend.start()
        except BackendError:
            self._server.server_close()
            self._server = None
            raise
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.2},
                                        name="http", daemon=True)
        self._thread.start()
        self.logs.backend(f"INFO local service listening on http://127.0.0.1:{self.port}/")

    def stop(self):
        self.stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
        self.backend.close()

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
            return self._page(method, self.companion_page)
        if path == "/api/live":
            if method != "GET":
                return self._json(405, {"error": "Use GET."})
            answer = self.backend.request("GET", "/live")
            if answer is None:
                return self._json(503, {"live": False})
            return answer[0], answer[1], "application/json", []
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
        answer = self.backend.request("POST", "/jobs")
        try:
            message = json.loads(answer[1])["message"] if answer and answer[0] == 200 else None
        except (ValueError, KeyError, TypeError):
            message = None
        if message is None:
            return self._json(503, {"ok": False, "error": "The assistant is not running at the moment."})
        return self._json(200, {"ok": True, "message": message})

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
            return self._json(*self.restarter.begin())
        return self._json(400, {"accepted": False, "error": "Unknown desktop action."})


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
        if spec is None and request.path == "/api/live" and service.restarter.live_held:
            service.logs.dashboard(f"{request.method} {request.path} held without an answer")
            self._hold()
            return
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

    def _hold(self):
        """Keeps the connection open, unanswered, until the client gives up
        or the host stops."""
        service = self.server.service
        self.connection.settimeout(0.25)
        while not service.stopping.is_set():
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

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
