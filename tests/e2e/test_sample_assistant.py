"""The sample assistant that the end-to-end tests run the shell against.

These tests run its desktop host directly (no shell) on a free port, so they
never hold port 3010 and can run beside the other end-to-end tests.
"""
# e2e: port 3010 unused

import base64
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE = os.environ.get("VORQ_SOURCE_DIR",
                        os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
CODE = os.path.join(SOURCE, "examples", "assistant")
WAIT = 15.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(port, data, timeout=10.0):
    """One HTTP/1.0 exchange the way the shell makes it: write the request,
    read until the service closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while True:
            piece = s.recv(4096)
            if not piece:
                return answer
            answer += piece


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("utf-8").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], status, headers, body


def header(headers, name):
    values = [v for k, v in headers if k.lower() == name.lower()]
    return values[0] if values else None


def request(port, method, path, headers=(), body=None):
    """Builds the request bytes as the shell's local-service client does."""
    text = f"{method} {path} HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nConnection: close\r\nAccept: application/json\r\n"
    for name, value in headers:
        text += f"{name}: {value}\r\n"
    data = text.encode()
    if body is not None:
        raw = json.dumps(body, separators=(",", ":")).encode()
        data += f"Content-Type: application/json\r\nContent-Length: {len(raw)}\r\n\r\n".encode() + raw
    else:
        data += b"\r\n"
    return split_answer(exchange(port, data))


def owner_check(port, cookie):
    """The owner check's request, byte for byte, and whether the answer
    grants access under the shell's strict rules."""
    data = (f"GET /desktop/developer HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nCookie: {cookie}\r\n"
            "Connection: close\r\n\r\n").encode()
    answer = exchange(port, data)
    status_line, status, headers, body = split_answer(answer)
    lengths = [v for k, v in headers if k.lower() == "content-length"]
    granted = (status_line.split()[0] in ("HTTP/1.0", "HTTP/1.1") and status_line.split()[1] == "200"
               and len(lengths) == 1 and int(lengths[0]) == len(body) and len(body) <= 4096
               and header(headers, "transfer-encoding") is None
               and json.loads(body).get("enabled") is True)
    return granted, answer


def running(pid):
    """True while the process exists and is not a zombie waiting for
    whichever process adopted it to reap it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Host:
    """A running desktop host with its reports collected by a reader thread."""

    def __init__(self, env=None, port=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.project = os.path.join(self.tmp.name, "project")
        self.record = os.path.join(self.tmp.name, "requests.jsonl")
        self.port = port or free_port()
        full_env = dict(os.environ)
        full_env.update({"PYTHONPATH": CODE, "PYTHONUNBUFFERED": "1", "PYTHONIOENCODING": "utf-8",
                         "VORQ_SAMPLE_PORT": str(self.port), "VORQ_SAMPLE_RECORD": self.record,
                         "VORQ_SAMPLE_RESTART_STEP_MS": "50"})
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "launcher.desktop_host", "--project", self.project],
            cwd=CODE, env=full_env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr_reader = threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True)
        self.stderr_reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self):
        try:
            return self.lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("the host wrote no further line")

    def reports_until(self, events):
        """JSON reports up to and including the first whose event is in
        `events`, or up to the end of output."""
        reports = []
        while True:
            line = self.next_line()
            if line is None:
                return reports
            value = json.loads(line)
            reports.append(value)
            if value.get("event") in events:
                return reports

    def wait_exit(self):
        return self.proc.wait(timeout=WAIT)

    def records(self, kind="request"):
        with open(self.record, encoding="utf-8") as f:
            return [r for r in map(json.loads, f) if r["kind"] == kind]

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.tmp.cleanup()


class ReadyHost(unittest.TestCase):
    """One host started with no scenario, shared by the route tests."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.reports = cls.host.reports_until({"ready", "failed"})
        cls.token = cls.reports[0].get("value")
        cls.cookie = f"vorq_session={cls.token}"

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_reports_session_then_three_phases_then_ready(self):
        events = [(r.get("event"), r.get("phase")) for r in self.reports]
        self.assertEqual(events, [("session", None), ("status", "connecting"), ("status", "starting"),
                                  ("status", "restoring"), ("ready", None)])
        self.assertRegex(self.token, r"^[A-Za-z0-9_-]{20,}$")
        for report in self.reports[1:4]:
            self.assertIsInstance(report["title"], str)
            self.assertIsInstance(report["detail"], str)
            self.assertIsInstance(report["progress"], (int, float))
        # Off the default port the workspace address must name the port.
        self.assertEqual(self.reports[-1]["url"], f"http://127.0.0.1:{self.host.port}/assistant/")

    def test_pages_are_html_with_exact_length(self):
        for path in ("/assistant/", "/companion/"):
            with self.subTest(path=path):
                _, status, headers, body = request(self.host.port, "GET", path)
                self.assertEqual(status, 200)
                self.assertTrue(header(headers, "Content-Type").startswith("text/html"))
                self.assertEqual(int(header(headers, "Content-Length")), len(body))
                self.assertIn(b"window.appDesktop", body)

    def test_owner_check_grants_only_the_reported_session(self):
        cases = [
            ("reported session", self.cookie, True),
            ("as vorq_sid, other session after", f"vorq_sid={self.token}; vorq_session=other", True),
            ("another session", "vorq_session=someone-else", False),
            ("token with one character changed", "vorq_session=" + self.token[:-1] +
             ("A" if self.token[-1] != "A" else "B"), False),
        ]
        for name, cookie, expected in cases:
            with self.subTest(name):
                granted, answer = owner_check(self.host.port, cookie)
                self.assertEqual(granted, expected, answer)
                self.assertTrue(answer.startswith(b"HTTP/1.0 "))

    def test_desktop_control(self):
        owner = [("Cookie", self.cookie), ("X-Vorq", "1")]
        cases = [
            ("data folder", owner, {"action": "open-data-folder"}, 200, True, "note"),
            ("unknown action", owner, {"action": "format-disk"}, 400, False, "error"),
            ("no X-Vorq", owner[:1], {"action": "open-data-folder"}, 403, False, "error"),
            ("not the owner", [("Cookie", "vorq_session=x"), ("X-Vorq", "1")],
             {"action": "open-data-folder"}, 403, False, "error"),
        ]
        for name, headers, body, status, accepted, text_key in cases:
            with self.subTest(name):
                _, got, answer_headers, raw = request(self.host.port, "POST", "/desktop/control", headers, body)
                self.assertEqual(got, status)
                self.assertEqual(header(answer_headers, "Content-Type"), "application/json")
                answer = json.loads(raw)
                self.assertIs(answer["accepted"], accepted)
                self.assertTrue(answer[text_key].endswith("."))
        self.assertTrue(os.path.isdir(os.path.join(self.host.project, "data")))

    def test_api_action(self):
        cases = [
            ("owner", [("X-Vorq", "1"), ("Cookie", self.cookie)], {"do": "run_background_jobs"}, 200, True),
            ("unknown job", [("X-Vorq", "1"), ("Cookie", self.cookie)], {"do": "nothing"}, 400, False),
            ("signed out", [("X-Vorq", "1"), ("Cookie", "vorq_session=x")], {"do": "run_background_jobs"}, 401, False),
            ("no X-Vorq", [("Cookie", self.cookie)], {"do": "run_background_jobs"}, 403, False),
        ]
        for name, headers, body, status, ok in cases:
            with self.subTest(name):
                _, got, _, raw = request(self.host.port, "POST", "/api/action", headers, body)
                self.assertEqual(got, status)
                answer = json.loads(raw)
                self.assertIs(answer["ok"], ok)
                self.assertTrue(answer["message" if ok else "error"])

    def test_restart_walks_the_report_to_done_and_comes_back(self):
        asked = time.time()
        _, status, _, raw = request(self.host.port, "POST", "/desktop/control",
                                    [("Cookie", self.cookie), ("X-Vorq", "1")], {"action": "restart-backend"})
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(raw)["note"].startswith("The assistant is restarting"))
        report_path = os.path.join(self.host.project, "logs", "desktop-restart.json")
        phases = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and (not phases or phases[-1] != "done"):
            try:
                with open(report_path, encoding="utf-8") as f:
                    report = json.load(f)
            except (OSError, ValueError):
                report = None
            if report and (not phases or phases[-1] != report["phase"]):
                self.assertGreaterEqual(report["started"], asked - 2)
                phases.append(report["phase"])
            time.sleep(0.01)
        self.assertEqual(phases[-1], "done")
        self.assertTrue(set(phases) <= {"checking", "stopping", "starting", "done"})
        deadline = time.monotonic() + WAIT
        while request(self.host.port, "GET", "/api/live", [("Cookie", self.cookie)])[1] != 200:
            self.assertLess(time.monotonic(), deadline, "the service did not come back")
            time.sleep(0.05)

    def test_records_requests_and_logs_without_secrets(self):
        request(self.host.port, "POST", "/api/action", [("X-Vorq", "1"), ("Cookie", self.cookie)],
                {"do": "run_background_jobs"})
        recorded = [r for r in self.host.records() if r["path"] == "/api/action"][-1]
        self.assertEqual([k for k, _ in recorded["headers"]][3:5], ["X-Vorq", "Cookie"])
        self.assertEqual(recorded["cookies"], {"vorq_session": self.token})
        self.assertEqual(json.loads(recorded["body"]), {"do": "run_background_jobs"})
        logs = os.path.join(self.host.project, "logs")
        with open(os.path.join(logs, "launcher-dashboard.log"), encoding="utf-8") as f:
            dashboard = f.read()
        with open(os.path.join(logs, "launcher-backend.log"), encoding="utf-8") as f:
            backend = f.read()
        self.assertIn("POST /api/action 200", dashboard)
        self.assertIn("ready", backend)
        self.assertNotIn(self.token, dashboard + backend)
        self.assertTrue(all(line.endswith("\n") for line in (dashboard, backend)))


class Scenarios(unittest.TestCase):
    def start(self, env=None, port=None):
        host = Host(env, port)
        self.addCleanup(host.close)
        return host

    def test_early_ends(self):
        cases = [
            ("fail while starting", {"VORQ_SAMPLE_FAIL_AT": "starting", "VORQ_SAMPLE_FAIL_TITLE": "No model",
                                     "VORQ_SAMPLE_FAIL_DETAIL": "The model is missing."},
             ["session", "status", "failed"], {"title": "No model", "detail": "The model is missing."}, 1),
            ("fail with empty detail", {"VORQ_SAMPLE_FAIL_AT": "connecting", "VORQ_SAMPLE_FAIL_DETAIL": "",
                                        "VORQ_SAMPLE_EXIT_CODE": "4"},
             ["session", "failed"], {"detail": ""}, 4),
            ("fail instead of ready", {"VORQ_SAMPLE_FAIL_AT": "ready"},
             ["session", "status", "status", "status", "failed"], {}, 1),
            ("exit before restoring", {"VORQ_SAMPLE_EXIT_AT": "restoring", "VORQ_SAMPLE_EXIT_CODE": "7"},
             ["session", "status", "status"], None, 7),
            ("no session, exit at once", {"VORQ_SAMPLE_NO_SESSION": "1", "VORQ_SAMPLE_EXIT_AT": "connecting"},
             [], None, 3),
        ]
        for name, env, events, last, code in cases:
            with self.subTest(name):
                host = self.start(env)
                reports = host.reports_until(set())
                self.assertEqual([r["event"] for r in reports], events)
                if last is not None:
                    for key, value in last.items():
                        self.assertEqual(reports[-1][key], value)
                self.assertEqual(host.wait_exit(), code)

    def test_ready_url_and_missing_session(self):
        host = self.start({"VORQ_SAMPLE_READY_URL": "", "VORQ_SAMPLE_NO_SESSION": "1"})
        reports = host.reports_until({"ready"})
        self.assertNotIn("session", [r["event"] for r in reports])
        self.assertEqual(reports[-1]["url"], "")
        # Without a reported session nobody is the owner.
        token = host.records("start")[0]["token"]
        self.assertFalse(owner_check(host.port, f"vorq_session={token}x")[0])

    def test_raw_output_and_stderr(self):
        raw = b"not json\n\xff\xfe broken utf-8\n"
        host = self.start({"VORQ_SAMPLE_STDOUT_B64": base64.b64encode(raw).decode(),
                           "VORQ_SAMPLE_HUGE_LINE": "300000",
                           "VORQ_SAMPLE_STDERR": "  loading API_KEY=sk-123 now  \nsecond",
                           "VORQ_SAMPLE_STDERR_REPEAT": "2",
                           "VORQ_SAMPLE_EXIT_AT": "connecting"})
        lines = []
        while (line := host.next_line()) is not None:
            lines.append(line)
        self.assertEqual(lines[:2], [b"not json\n", b"\xff\xfe broken utf-8\n"])
        self.assertEqual(lines[2], b"x" * 300000 + b"\n")
        self.assertEqual(json.loads(lines[3])["event"], "session")
        self.assertEqual(host.wait_exit(), 3)
        host.stderr_reader.join(WAIT)
        self.assertEqual(host.stderr, [b"  loading API_KEY=sk-123 now  \n", b"second\n"] * 2)

    def test_scripted_routes(self):
        body = '{"enabled":true}'
        routes = {
            "/desktop/developer": {"headers": [["Transfer-Encoding", "chunked"]], "body": body, "times": 1},
            "/api/live": {"status": 503, "body_json": {"live": False}, "trickle_ms": 2},
            "POST /api/action": {"content_length": 3, "body": body, "version": "HTTP/1.1"},
            "/desktop/control": {"raw": "HTTP/1.0 200 OK\r\n\r\n{\"accepted\":true}", "delay_ms": 100},
        }
        host = self.start({"VORQ_SAMPLE_ROUTES": json.dumps(routes)})
        token = host.reports_until({"ready"})[0]["value"]
        cookie = f"vorq_session={token}"

        granted, answer = owner_check(host.port, cookie)
        self.assertFalse(granted)
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", answer)
        # `times` used up: the real owner answer again.
        self.assertTrue(owner_check(host.port, cookie)[0])

        _, status, _, raw = request(host.port, "GET", "/api/live")
        self.assertEqual((status, json.loads(raw)), (503, {"live": False}))

        status_line, status, headers, raw = request(host.port, "POST", "/api/action", [("X-Vorq", "1")], {})
        self.assertEqual((status_line.split()[0], header(headers, "Content-Length"), raw),
                         ("HTTP/1.1", "3", body.encode()))

        answer = exchange(host.port, b"POST /desktop/control HTTP/1.0\r\n\r\n")
        self.assertEqual(answer, b"HTTP/1.0 200 OK\r\n\r\n{\"accepted\":true}")

    def test_scenario_file_and_environment_precedence(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"VORQ_SAMPLE_FAIL_AT": "connecting", "VORQ_SAMPLE_FAIL_TITLE": "From file",
                       "VORQ_SAMPLE_FAIL_DETAIL": "File detail."}, f)
        self.addCleanup(os.unlink, f.name)
        host = self.start({"VORQ_SAMPLE_SCENARIO": f.name, "VORQ_SAMPLE_FAIL_DETAIL": "Env detail."})
        failed = host.reports_until({"failed"})[-1]
        self.assertEqual((failed["title"], failed["detail"]), ("From file", "Env detail."))

    def test_steps_replace_the_default_sequence(self):
        steps = [{"report": {"event": "failed", "title": "Hiccup", "detail": "Retrying."}},
                 {"session": True}, {"sleep_ms": 10}, {"ready": True, "url": "http://127.0.0.1:3010/x/"}]
        host = self.start({"VORQ_SAMPLE_STEPS": json.dumps(steps)})
        reports = host.reports_until({"ready"})
        self.assertEqual([r["event"] for r in reports], ["failed", "session", "ready"])
        self.assertEqual(reports[-1]["url"], "http://127.0.0.1:3010/x/")
        self.assertEqual(request(host.port, "GET", "/api/live")[1], 200)

    def test_bad_settings_fail_cleanly(self):
        for name, env in [("unknown phase", {"VORQ_SAMPLE_FAIL_AT": "later"}),
                          ("routes not JSON", {"VORQ_SAMPLE_ROUTES": "{nope"}),
                          ("unknown step", {"VORQ_SAMPLE_STEPS": '[{"dance":1}]'}),
                          ("missing scenario file", {"VORQ_SAMPLE_SCENARIO": "/nonexistent/s.json"})]:
            with self.subTest(name):
                host = self.start(env)
                reports = host.reports_until({"failed"})
                self.assertEqual(reports[-1]["event"], "failed")
                self.assertTrue(reports[-1]["detail"].endswith("."))
                self.assertEqual(host.wait_exit(), 2)

    def test_port_in_use_is_reported(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            host = self.start(port=busy.getsockname()[1])
            failed = host.reports_until({"failed", "ready"})[-1]
            self.assertEqual(failed["event"], "failed")
            self.assertIn(str(host.port), failed["detail"])
            self.assertEqual(host.wait_exit(), 1)

    def test_stops_on_signal_and_frees_the_port(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                host = self.start()
                host.reports_until({"ready"})
                host.proc.send_signal(sig)
                self.assertEqual(host.wait_exit(), 0)
                with socket.socket() as s:
                    s.bind(("127.0.0.1", host.port))

    def test_stops_when_its_parent_dies(self):
        # An intermediate parent starts the host and exits at once, as a
        # crashed shell would; the orphaned host must not keep running.
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        record = os.path.join(tmp.name, "r.jsonl")
        env = dict(os.environ, PYTHONPATH=CODE, VORQ_SAMPLE_PORT=str(free_port()), VORQ_SAMPLE_RECORD=record)
        starter = ("import subprocess, sys; subprocess.Popen([sys.executable, '-m', 'launcher.desktop_host', "
                   f"'--project', {tmp.name!r}], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); "
                   "import time; time.sleep(1)")
        subprocess.run([sys.executable, "-c", starter], cwd=CODE, env=env, check=True, timeout=WAIT)
        with open(record, encoding="utf-8") as f:
            pid = json.loads(f.readline())["pid"]
        deadline = time.monotonic() + WAIT
        while running(pid):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                self.fail("the orphaned host kept running")
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
