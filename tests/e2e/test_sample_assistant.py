"""The sample assistant that the end-to-end tests run the shell against.

These tests run its desktop host directly (no shell) on a free port, so they
never hold port 3010 and can run beside the other end-to-end tests.
"""
# e2e: port 3010 unused

import base64
import datetime
import html
import json
import os
import queue
import re
import shutil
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
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def wait_for(get, what):
    """Polls until `get` gives a true value and returns it; fails after WAIT."""
    deadline = time.monotonic() + WAIT
    while True:
        value = get()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def viewer_stamp_patterns():
    """The time stamp forms the shell's log viewer orders lines by, taken
    from the viewer itself."""
    with open(os.path.join(SOURCE, "ui", "logs.js"), encoding="utf-8") as f:
        script = f.read()
    return {name: re.compile(re.search(rf"var {name} = /(.+)/;", script).group(1))
            for name in ("CLOCK_AT_START", "BRACKETED")}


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

    def log(self, name="launcher-backend.log"):
        try:
            with open(os.path.join(self.project, "logs", name), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def restart_report(self):
        """The restart report as it stands, or None when there is none."""
        try:
            with open(os.path.join(self.project, "logs", "desktop-restart.json"), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def wait_restart_finished(self, count=1):
        """Waits until the host has logged the end of `count` restarts: it
        does so once the restart has written its last report."""
        return wait_for(lambda: len([line for line in self.log() if line.endswith(" INFO restart finished")]) >= count,
                        f"restart {count} to finish")

    def wait_report(self, phase):
        return wait_for(lambda: (r := self.restart_report()) and r["phase"] == phase and r,
                        f"a restart report in phase {phase}")

    def live(self):
        """Status and JSON answer of the live probe."""
        _, status, _, raw = request(self.port, "GET", "/api/live", [("Cookie", "vorq_session=x")])
        return status, json.loads(raw)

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
        cls.started = datetime.datetime.now().replace(microsecond=0)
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

    def test_log_lines_carry_a_stamp_the_log_viewer_orders_by(self):
        request(self.host.port, "GET", "/assistant/")
        patterns = viewer_stamp_patterns()
        for name in ("launcher-backend.log", "launcher-dashboard.log"):
            lines = self.host.log(name)
            self.assertTrue(lines)
            for line in lines:
                with self.subTest(line=line):
                    # A dated stamp at the start: the viewer also orders lines of earlier days.
                    m = patterns["BRACKETED"].match(line)
                    self.assertIsNotNone(m)
                    day, month, year, hh, mm, ss = m.groups()
                    stamp = datetime.datetime(int(year), MONTHS.index(month) + 1, int(day),
                                              int(hh), int(mm), int(ss))
                    self.assertTrue(self.started <= stamp <= datetime.datetime.now(), stamp)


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

    def test_a_still_companion_page_never_blinks(self):
        # The page's first blink comes 3 s after it starts: the headless
        # browser's virtual time runs well past that.
        watch = ("<head><script>new MutationObserver(ms => ms.forEach(m => { if (m.target.classList.contains('blink')) "
                 "document.documentElement.setAttribute('data-blinked', '1'); })).observe(document.documentElement, "
                 "{attributes: true, subtree: true, attributeFilter: ['class']});</script>")
        for name, env, blinks in (("default", {}, True), ("still", {"VORQ_SAMPLE_COMPANION_STILL": "1"}, False)):
            with self.subTest(name):
                host = self.start(env)
                host.reports_until({"ready"})
                page = request(host.port, "GET", "/companion/")[3].decode("utf-8")
                with tempfile.TemporaryDirectory() as tmp:
                    path = os.path.join(tmp, "companion.html")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(page.replace("<head>", watch, 1))
                    dom = subprocess.run(
                        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         f"--user-data-dir={os.path.join(tmp, 'profile')}", "--virtual-time-budget=9000",
                         "--dump-dom", "file://" + path],
                        capture_output=True, timeout=120, stdin=subprocess.DEVNULL).stdout.decode("utf-8")
                self.assertIn("<svg", dom)
                self.assertEqual('data-blinked="1"' in dom, blinks)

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
                          ("missing scenario file", {"VORQ_SAMPLE_SCENARIO": "/nonexistent/s.json"}),
                          ("unknown never-live mode", {"VORQ_SAMPLE_RESTART_NEVER_LIVE": "sometimes"}),
                          ("leftover age not a number", {"VORQ_SAMPLE_RESTART_LEFTOVER": "old"})]:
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



class Restart(unittest.TestCase):
    """restart-backend: the report in logs/desktop-restart.json and the
    assistant process behind /api/ really going away and coming back."""

    def start(self, env=None):
        host = Host(env)
        self.addCleanup(host.close)
        token = host.reports_until({"ready"})[0]["value"]
        host.owner = [("Cookie", f"vorq_session={token}"), ("X-Vorq", "1")]
        return host

    def restart(self, host):
        _, status, _, raw = request(host.port, "POST", "/desktop/control", host.owner, {"action": "restart-backend"})
        return status, json.loads(raw)

    def jobs(self, host):
        _, status, _, raw = request(host.port, "POST", "/api/action", host.owner, {"do": "run_background_jobs"})
        return status, json.loads(raw)

    def test_restart_reports_its_phases_and_replaces_the_assistant_process(self):
        host = self.start()
        status, first = host.live()
        self.assertEqual(status, 200)
        old_pid = first["pid"]
        self.assertTrue(running(old_pid))

        asked = time.time()
        status, answer = self.restart(host)
        self.assertEqual((status, answer["accepted"]), (200, True))
        self.assertTrue(answer["note"].startswith("The assistant is restarting"))
        done = host.wait_report("done")
        host.wait_restart_finished()

        self.assertTrue(asked - 2 <= done["started"] <= time.time(), done)
        logged = [line.split(" INFO restart: ", 1)[1] for line in host.log() if " INFO restart: " in line]
        self.assertEqual([entry.split(":", 1)[0] for entry in logged], ["checking", "stopping", "starting", "done"])
        self.assertIn(f"(process {old_pid})", logged[1])
        self.assertFalse(running(old_pid), "the old assistant process still runs")
        status, second = host.live()
        self.assertEqual(status, 200)
        self.assertNotEqual(second["pid"], old_pid)
        self.assertEqual(done["detail"], f"The assistant is running again (process {second['pid']}).")
        self.assertEqual(self.jobs(host)[0], 200)
        # A second restart goes the same way.
        self.assertEqual(self.restart(host)[0], 200)
        host.wait_restart_finished(2)
        self.assertEqual(host.restart_report()["phase"], "done")
        self.assertNotIn(host.live()[1]["pid"], (old_pid, second["pid"]))

    def test_the_assistant_is_down_between_stopping_and_a_slow_done(self):
        host = self.start({"VORQ_SAMPLE_RESTART_DONE_MS": "600000"})
        old_pid = host.live()[1]["pid"]
        self.assertEqual(self.restart(host)[0], 200)
        starting = host.wait_report("starting")
        self.assertEqual(starting["detail"], "Starting the assistant.")
        # The old process was stopped before `starting` was written, and the
        # new one waits for the slow done.
        self.assertFalse(running(old_pid))
        self.assertEqual(host.live(), (503, {"live": False}))
        self.assertEqual(self.jobs(host), (503, {"ok": False, "error": "The assistant is not running at the moment."}))
        status, answer = self.restart(host)
        self.assertEqual((status, answer), (409, {"accepted": False, "error": "A restart is already running."}))
        self.assertEqual(host.restart_report()["phase"], "starting")

    def test_scenarios(self):
        cases = [
            # name, settings, restarts, last report (phase, detail) or None, live status after
            ("failed with a detail", {"VORQ_SAMPLE_RESTART_FAIL": "The model files are locked."},
             1, ("failed", "The model files are locked."), 503),
            ("failed without a detail", {"VORQ_SAMPLE_RESTART_FAIL": ""}, 1, ("failed", ""), 503),
            ("only the first restart fails", {"VORQ_SAMPLE_RESTART_FAIL": "Locked.", "VORQ_SAMPLE_RESTART_FAIL_TIMES": "1"},
             2, ("done", None), 200),
            ("older code writes no report", {"VORQ_SAMPLE_RESTART_NO_REPORT": "1"}, 1, None, 200),
            ("the probe never says live", {"VORQ_SAMPLE_RESTART_NEVER_LIVE": "1"},
             1, ("done", "The assistant restarted."), 503),
        ]
        for name, env, restarts, last, live_status in cases:
            with self.subTest(name):
                host = self.start(env)
                for n in range(1, restarts + 1):
                    status, answer = self.restart(host)
                    self.assertEqual((status, answer["note"]), (200, "The assistant is restarting."))
                    host.wait_restart_finished(n)
                report = host.restart_report()
                if last is None:
                    self.assertIsNone(report)
                else:
                    self.assertEqual(report["phase"], last[0])
                    if last[1] is not None:
                        self.assertEqual(report["detail"], last[1])
                self.assertEqual(host.live()[0], live_status)

    def test_refused_restart_changes_nothing(self):
        for note in ("Finish the running chat first.", ""):
            with self.subTest(note=note):
                host = self.start({"VORQ_SAMPLE_RESTART_REFUSE": note})
                pid = host.live()[1]["pid"]
                self.assertEqual(self.restart(host), (409, {"accepted": False, "note": note}))
                self.assertIsNone(host.restart_report())
                self.assertEqual(host.live(), (200, {"live": True, "pid": pid}))

    def test_report_left_over_from_an_earlier_restart(self):
        host = self.start({"VORQ_SAMPLE_RESTART_LEFTOVER": "600", "VORQ_SAMPLE_RESTART_NO_REPORT": "1"})
        leftover = host.restart_report()
        self.assertEqual(leftover["phase"], "done")
        self.assertLess(leftover["started"], time.time() - 590)
        old_pid = host.live()[1]["pid"]
        self.assertEqual(self.restart(host)[0], 200)
        host.wait_restart_finished()
        self.assertEqual(host.restart_report(), leftover)
        self.assertNotEqual(host.live()[1]["pid"], old_pid)

    def test_live_probe_held_without_an_answer(self):
        host = self.start({"VORQ_SAMPLE_RESTART_NEVER_LIVE": "hang"})
        self.assertEqual(self.restart(host)[0], 200)
        host.wait_restart_finished()
        with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as s:
            s.sendall(b"GET /api/live HTTP/1.0\r\nHost: 127.0.0.1:3010\r\nConnection: close\r\n\r\n")
            wait_for(lambda: any("GET /api/live held without an answer" in line
                                 for line in host.log("launcher-dashboard.log")), "the held probe")
            s.setblocking(False)
            with self.assertRaises(BlockingIOError):
                s.recv(1)
            s.setblocking(True)
            # Stopping the host lets the connection go, still without a byte.
            host.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.recv(1), b"")
        self.assertEqual(host.wait_exit(), 0)


class FrontEndFixture(unittest.TestCase):
    """The front-end fixture and the development checkout built from the
    sample, for the shell's rebuild."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.checkout = os.path.join(cls.tmp.name, "checkout")
        subprocess.run([sys.executable, os.path.join(CODE, "dev_checkout.py"), cls.checkout],
                       check=True, capture_output=True, timeout=WAIT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_checkout_layout(self):
        c = self.checkout
        for path in ("main.py", "launcher/desktop_host.py", "frontend-v2/package.json",
                     "desktop/vorqagent-shell/CMakeLists.txt"):
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(c, path)))
        self.assertTrue(os.path.isdir(os.path.join(c, "frontend-v2", "node_modules", "next")))
        self.assertEqual(os.listdir(os.path.join(c, "frontend-v2", "node_modules", "next")), [])
        self.assertEqual(os.path.realpath(os.path.join(c, "desktop", "vorqagent-shell")), os.path.realpath(SOURCE))
        self.assertFalse(any("__pycache__" in dirs for _, dirs, _ in os.walk(c)))
        # The sample itself stays packaged.
        self.assertFalse(os.path.exists(os.path.join(CODE, "desktop")))
        self.assertFalse(os.path.exists(os.path.join(CODE, "frontend-v2", "node_modules")))

    @unittest.skipUnless(shutil.which("npm"), "npm is not installed")
    def test_build_output_and_failing_variant(self):
        scenario = os.path.join(self.tmp.name, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"VORQ_SAMPLE_BUILD_FAIL": True}, f)
        cases = [
            ("succeeds", {}, 0),
            ("fails by environment", {"VORQ_SAMPLE_BUILD_FAIL": "1"}, 1),
            ("fails by scenario file", {"VORQ_SAMPLE_SCENARIO": scenario}, 1),
            ("environment wins over the file", {"VORQ_SAMPLE_SCENARIO": scenario, "VORQ_SAMPLE_BUILD_FAIL": "0"}, 0),
        ]
        base = {k: v for k, v in os.environ.items() if not k.startswith("VORQ_SAMPLE_")}
        base.update({"NPM_CONFIG_UPDATE_NOTIFIER": "false", "HOME": self.tmp.name})
        for name, env, code in cases:
            with self.subTest(name):
                done = subprocess.run(["npm", "run", "build"], cwd=os.path.join(self.checkout, "frontend-v2"),
                                      env=dict(base, **env), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, code, done.stderr)
                out = done.stdout.decode("utf-8").splitlines()
                err = done.stderr.decode("utf-8").splitlines()
                plain = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", line).strip() for line in out]
                self.assertIn("Sample front end 0.1.0", out)
                self.assertTrue(any("\x1b[" in line and "production build" in line for line in out))
                self.assertIn("", plain[plain.index("Sample front end 0.1.0"):])
                self.assertIn("\x1b[0m\x1b[2K", out)
                if code == 0:
                    self.assertIn("\x1b[32m\u2713\x1b[39m Compiled successfully", out)
                else:
                    self.assertEqual(err[-2:], ["\x1b[31mFailed to compile.\x1b[39m", "\x1b[31mError: boom\x1b[39m"])
                    self.assertNotIn("Compiled successfully", "".join(plain))

    def test_host_runs_from_the_checkout(self):
        port = free_port()
        env = dict(os.environ, PYTHONPATH=self.checkout, VORQ_SAMPLE_PORT=str(port))
        proc = subprocess.Popen([sys.executable, "-m", "launcher.desktop_host", "--project",
                                 os.path.join(self.tmp.name, "project")], cwd=self.checkout, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            for line in proc.stdout:
                if json.loads(line)["event"] in ("ready", "failed"):
                    break
            self.assertEqual(json.loads(line)["event"], "ready")
            self.assertEqual(request(port, "GET", "/api/live")[1], 200)
        finally:
            proc.terminate()
            proc.wait(timeout=WAIT)
            proc.stdout.close()


# Stands in for the shell's bridge in the companion page, then plays a user's
# moves on it; what the page sent ends up in the document's title.
COMPANION_DRIVER = """<script>
(function () {
  const calls = [], handlers = {};
  let notReady = 2;
  window.appDesktop = Object.freeze({
    platform: 'linux',
    command(name, arg) {
      calls.push([name, arg === undefined ? null : arg]);  // as the real bridge sends it
      if (notReady-- > 0) return Promise.reject(new Error('The desktop bridge is not ready.'));
      if (name === 'companion:state') return Promise.resolve({shortcut: 'Ctrl+Alt+Z', visible: true});
      if (name === 'companion:drag') return Promise.resolve({started: true});
      return Promise.resolve(null);
    },
    onEvent(name, callback) { handlers[name] = callback; return () => {}; },
    onState() { return () => {}; },
    onSplash() { return () => {}; },
  });
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const hitsSoFar = () => calls.filter(c => c[0] === 'companion:hits').length;
  function press(el, type, button) {
    el.dispatchEvent(new MouseEvent(type, {bubbles: true, cancelable: true, button: button || 0}));
  }
  window.addEventListener('load', async () => {
    const out = {};
    await sleep(1000);
    out.hitsAtStart = hitsSoFar();
    out.shortcut = document.getElementById('shortcut').hidden ? null : document.getElementById('shortcut').textContent;
    const body = document.querySelector('#figure [data-hit] path').getBoundingClientRect();
    out.figureCentre = [body.left + body.width / 2, body.top + body.height / 2];
    handlers['companion:scale'](null);
    await sleep(100);
    out.hitsAfterScale = hitsSoFar();
    out.callsBeforeMoves = calls.length;
    press(document.getElementById('more'), 'mousedown');
    press(document.elementFromPoint(out.figureCentre[0], out.figureCentre[1]), 'mousedown', 2);
    press(document.elementFromPoint(out.figureCentre[0], out.figureCentre[1]), 'mousedown');
    await sleep(100);
    out.carried = document.getElementById('stage').classList.contains('carried');
    handlers['companion:drag-end'](null);
    out.carriedAfterEnd = document.getElementById('stage').classList.contains('carried');
    document.getElementById('more').click();
    await sleep(50);
    out.menuShown = !document.getElementById('menu').hidden;
    const menu = document.getElementById('menu').getBoundingClientRect();
    out.menuRect = [menu.left, menu.top, menu.width, menu.height];
    document.getElementById('open').click();
    await sleep(50);
    out.menuAfterOpen = !document.getElementById('menu').hidden;
    press(document.elementFromPoint(out.figureCentre[0], out.figureCentre[1]), 'contextmenu', 2);
    await sleep(50);
    out.menuFromRightClick = !document.getElementById('menu').hidden;
    document.getElementById('hide').click();
    await sleep(50);
    out.calls = calls;
    document.title = JSON.stringify(out);
  });
})();
</script>"""


def inside(areas, x, y):
    return any(ax <= x < ax + w and ay <= y < ay + h for ax, ay, w, h in areas)


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class CompanionPage(unittest.TestCase):
    """The companion page's commands, played in a headless browser with a
    stand-in bridge."""

    @classmethod
    def setUpClass(cls):
        host = Host()
        try:
            host.reports_until({"ready"})
            page = request(host.port, "GET", "/companion/")[3].decode("utf-8")
        finally:
            host.close()
        tmp = tempfile.TemporaryDirectory()
        try:
            path = os.path.join(tmp.name, "companion.html")
            with open(path, "w", encoding="utf-8") as f:
                f.write(page.replace("<head>", "<head>" + COMPANION_DRIVER, 1))
            dom = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 f"--user-data-dir={os.path.join(tmp.name, 'profile')}", "--window-size=600,600",
                 "--virtual-time-budget=20000", "--dump-dom", "file://" + path],
                capture_output=True, timeout=120, stdin=subprocess.DEVNULL).stdout.decode("utf-8")
        finally:
            tmp.cleanup()
        title = re.search(r"<title>(.*?)</title>", dom, re.S).group(1)
        cls.out = json.loads(html.unescape(title))
        cls.calls = cls.out["calls"]

    def hits(self):
        return [arg for name, arg in self.calls if name == "companion:hits"]

    def test_hit_areas_cover_the_figure_and_are_declared_again_on_scale(self):
        hits = self.hits()
        self.assertGreaterEqual(self.out["hitsAtStart"], 1)
        self.assertGreater(self.out["hitsAfterScale"], self.out["hitsAtStart"])
        for areas in hits:
            self.assertTrue(areas)
            for area in areas:
                self.assertEqual(len(area), 4)
                x, y, w, h = area
                self.assertTrue(all(isinstance(v, (int, float)) for v in area))
                self.assertTrue(w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= 168 and y + h <= 176, area)
        resting = hits[0]
        self.assertTrue(inside(resting, *self.out["figureCentre"]))
        # The transparent corners let the mouse through.
        for corner in ((1, 1), (166, 1), (1, 174), (166, 174)):
            self.assertFalse(inside(resting, *corner), corner)
        # With the menu open, its area takes the mouse as well, and only then.
        mx, my, mw, mh = self.out["menuRect"]
        self.assertTrue(any(inside(areas, mx + 5, my + 5) for areas in hits))
        self.assertFalse(inside(resting, mx + 5, my + 5))
        self.assertEqual(hits[-1], resting)

    def test_commands_and_their_arguments(self):
        moves = self.calls[self.out["callsBeforeMoves"]:]
        sent = [(name, arg) for name, arg in moves if name != "companion:hits"]
        # Only the left press on the figure drags: not the menu button, not the right button.
        self.assertEqual(sent, [("companion:drag", None), ("companion:open-app", "/assistant/"),
                                ("companion:hide", None)])
        self.assertTrue(self.out["carried"])
        self.assertFalse(self.out["carriedAfterEnd"])
        path = sent[1][1]
        # The shell's rule for a path it hands to the main window.
        self.assertRegex(path, r"^/(?!/)[A-Za-z0-9/\-_?=&.]{0,199}$")
        self.assertNotIn("..", path)

    def test_menu_and_shortcut(self):
        self.assertEqual(self.out["shortcut"], "Show or hide: Ctrl+Alt+Z")
        self.assertTrue(self.out["menuShown"])
        self.assertFalse(self.out["menuAfterOpen"])
        self.assertTrue(self.out["menuFromRightClick"])
        # The page asked for the state until the bridge was ready.
        self.assertEqual([c for c in self.calls[:3]], [["companion:state", None]] * 3)


if __name__ == "__main__":
    unittest.main()
