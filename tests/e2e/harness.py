"""Runs the real shell binary on a private X server, the way a user would.

Every Desktop is its own Xvfb (with openbox as window manager unless asked
otherwise), and every Shell run gets fresh HOME and XDG folders, so tests
never touch the developer's own settings and may run side by side.
"""
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ.get("VORQ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
# The tests' build of the program (vorqagent_test): the program with the
# tests' update key, short download deadlines and inspector_env(); PROGRAM is
# the program itself, as it ships.
BINARY = os.environ.get("VORQ_BINARY", os.path.join(SOURCE_DIR, "build", "vorqagent_test"))
PROGRAM = os.environ.get("VORQ_PROGRAM", os.path.join(os.path.dirname(BINARY), "vorqagent"))
SAMPLE_ASSISTANT = os.path.join(SOURCE_DIR, "examples", "assistant")


# GLib's own forms of a message that means a fault, from the program, GTK or
# the engine's processes, which share its error output. A logged error or
# critical: "(WebKitWebProcess:123): GLib-CRITICAL **: ...",
# "** (vorqagent:45): ERROR **: ...". A failed assertion (g_assert,
# g_assert_not_reached) prints a line "**" and then its message, which starts
# the line with the log domain, if any, and the place, the function being
# C++'s full signature in the program's own code:
# "Gtk:ERROR:../gtk/gtkfoo.c:123:gtk_foo: assertion failed: (x)",
# "ERROR:../src/a.cc:12:void f(int): code should not be reached".
# The place is what keeps ordinary lines that say ERROR out.
# A web process that aborts leaves nothing else a test would see.
GLIB_FAULT = re.compile(r"\b(?:ERROR|CRITICAL) \*\*|^(?:[A-Za-z][\w.+-]*:)?ERROR:[^\s:]+:\d+:")


def glib_faults(text):
    """The lines of `text` that are GLib ERROR or CRITICAL messages or failed
    assertions."""
    return [line for line in text.splitlines() if GLIB_FAULT.search(line)]


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    """Polls `predicate` until it gives a true value; raises after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def process_stat(pid):
    """(name, fields) of /proc/<pid>/stat, the fields being those after the
    name: [0] the state ("Z" a zombie), [1] the parent, [2] the group. None
    once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    # The name may hold ")" and spaces itself; what follows it holds neither.
    head, _, rest = text.rpartition(")")
    fields = rest.split()
    if len(fields) < 3:
        return None
    return head.partition("(")[2], fields


def processes():
    """(pid, name, fields) of every process, as process_stat reads them."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(entry)
            if stat:
                yield (int(entry),) + stat


def descendants(pid):
    """Every process below `pid`, whatever session or group it moved to."""
    children = {}
    for child, _, fields in processes():
        children.setdefault(int(fields[1]), []).append(child)
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def process_group(pid):
    """The process group of `pid`, or None once it has ended."""
    try:
        return os.getpgid(pid)
    except OSError:
        return None


def group_members(pgid):
    """(pid, name) of every live process in the process group `pgid`;
    zombies count as ended."""
    return [(pid, name) for pid, name, fields in processes() if fields[0] != "Z" and int(fields[2]) == pgid]


def wait_gone(pid, timeout):
    """True once `pid` has ended (a zombie counts as ended)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        stat = process_stat(pid)
        if stat is None or stat[1][0] == "Z":
            return True
        time.sleep(0.05)
    return False


class Desktop:
    """A private X server, optionally with a window manager and a compositor."""

    def __init__(self, window_manager=True, compositor=False, size="1280x1024"):
        self.window_manager = window_manager
        self.compositor = compositor
        self.size = size
        self.procs = []
        self.display = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        # On a busy machine a fresh X server now and then goes away or stops
        # answering before its window manager is up; the whole desktop is
        # then started anew.
        for attempt in range(3):
            try:
                self._start_once()
                return
            except (AssertionError, RuntimeError, subprocess.TimeoutExpired):
                self.stop()
                if attempt == 2:
                    raise

    def _start_once(self):
        # Servers started at the same moment by tests running side by side can
        # race for one display number; the loser ends and is started again.
        for attempt in range(5):
            read_fd, write_fd = os.pipe()
            log = tempfile.TemporaryFile()
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.size}x24", "-nolisten", "tcp"],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=log)
            os.close(write_fd)
            with os.fdopen(read_fd) as f:
                number = f.readline().strip()
            if number and self._display_answers(":" + number):
                log.close()
                break
            xvfb.kill()
            xvfb.wait()
            log.seek(0)
            error = log.read().decode(errors="replace")[-1000:]
            log.close()
            time.sleep(0.2 * (attempt + 1))
        else:
            raise RuntimeError("Xvfb did not start: " + error)
        self.procs.append(xvfb)
        self.display = ":" + number
        if self.window_manager:
            self.start_window_manager()
        if self.compositor:
            self.procs.append(subprocess.Popen(["xcompmgr"], env=self.env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.3)

    @staticmethod
    def _display_answers(display):
        """True once a client can talk to the server on `display`."""
        env = dict(os.environ, DISPLAY=display)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTED"], env=env, capture_output=True, timeout=10)
            if r.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def start_window_manager(self):
        """Starts openbox and waits for it to take the screen; on a busy
        machine it is tried again when it ended or did not come up in time."""
        log = tempfile.NamedTemporaryFile(prefix="vorq-openbox-", suffix=".log", delete=False)
        self.wm_log = log.name
        for attempt in range(2):
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=log, stderr=log)
            self.procs.append(wm)
            try:
                wait_until(lambda: wm.poll() is not None
                           or "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"), 30,
                           what="the window manager")
            except AssertionError:
                pass
            if wm.poll() is None and "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"):
                log.close()
                return
            wm.kill()
            wm.wait()
            self.procs.remove(wm)
        log.close()
        with open(self.wm_log, errors="replace") as f:
            raise AssertionError("the window manager did not start: " + f.read()[-2000:])

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def run(self, *cmd, check=False):
        r = subprocess.run(list(cmd), env=self.env(), capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(f"{cmd} failed: {r.stderr}")
        return r.stdout

    def xprop_root(self, prop):
        return self.run("xprop", "-root", prop)

    def windows(self, name, visible_only=True):
        """X windows whose title matches `name` (a regular expression)."""
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", name]
        return [int(w) for w in self.run(*args).split()]

    def wait_window(self, name, timeout=20, visible_only=True):
        return wait_until(lambda: self.windows(name, visible_only), timeout, what=f"window {name!r}")[0]

    def geometry(self, wid):
        """The window's client area: x, y, width, height, and its map state."""
        info = {}
        for line in self.run("xwininfo", "-id", str(wid)).splitlines():
            if ":" in line:
                k, _, v = line.strip().partition(":")
                info[k.strip()] = v.strip()
        return {
            "x": int(info["Absolute upper-left X"]), "y": int(info["Absolute upper-left Y"]),
            "width": int(info["Width"]), "height": int(info["Height"]), "map_state": info["Map State"],
        }

    def prop(self, wid, name):
        return self.run("xprop", "-id", str(wid), name).strip()

    def active_window(self):
        out = self.run("xdotool", "getactivewindow").strip()
        return int(out) if out else None

    def screenshot(self, path):
        self.run("import", "-window", "root", path, check=True)


# A host that reports nothing and stays until the shell that started it is gone.
QUIET_HOST = "import os, time\nparent = os.getppid()\nwhile os.getppid() == parent:\n    time.sleep(0.2)\n"


def make_code_folder(root, host_source=QUIET_HOST):
    """A code folder with main.py and a launcher/desktop_host.py of the given text."""
    os.makedirs(os.path.join(root, "launcher"), exist_ok=True)
    with open(os.path.join(root, "main.py"), "w") as f:
        f.write("")
    with open(os.path.join(root, "launcher", "__init__.py"), "w") as f:
        f.write("")
    with open(os.path.join(root, "launcher", "desktop_host.py"), "w") as f:
        f.write(host_source)
    return root


def program_in(folder):
    """The shell's program, with its web-process module, linked (else copied)
    into `folder`, for runs that need an install file beside the executable.
    Gives the program's path; pass it to Shell as `program`."""
    os.makedirs(os.path.join(folder, "webext"), exist_ok=True)
    program = os.path.join(folder, "vorqagent")
    webext = os.path.join(os.path.dirname(BINARY), "webext")
    for src, dst in [(BINARY, program)] + [(os.path.join(webext, n), os.path.join(folder, "webext", n))
                                           for n in os.listdir(webext)]:
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy2(src, dst)
    return program


class Shell:
    """One run of the shell binary with private HOME and XDG folders.

    `cwd` is the folder the program starts in (the code folder is found there
    when nothing else names one); `home` may be shared between runs to model
    the same user starting the program twice.
    """

    def __init__(self, desktop, args=(), cwd=None, home=None, env=None, program=None):
        self.desktop = desktop
        self.program = program
        self.args = list(args)
        self.own_tmp = tempfile.mkdtemp(prefix="vorq-e2e-")
        self.home = home or os.path.join(self.own_tmp, "home")
        self.cwd = cwd or os.path.join(self.own_tmp, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.extra_env = env or {}
        self.proc = None
        self.stderr_path = os.path.join(self.own_tmp, "stderr.txt")
        # Set by a test whose run installs an update: the new version starts
        # in the program's group and is meant to run on.
        self.successor_expected = False
        # A line for each engine process still running after the program ended.
        self.outlived = []
        # Engine faults a test provokes on purpose (expect_fault_of_another_process).
        self.provoked_faults = []
        self._stopped = False
        self._group_done = None  # the run whose group has been waited for
        self._checked = False

    @staticmethod
    def user_env(home, display):
        env = dict(os.environ)
        runtime = os.path.join(home, "run")
        for d in (home, runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
        })
        env.pop("VORQ_PROJECT", None)
        if display is None:
            env.pop("DISPLAY", None)
        else:
            env["DISPLAY"] = display
        if "VORQ_E2E_ASAN_OPTIONS" in os.environ:
            env["ASAN_OPTIONS"] = os.environ["VORQ_E2E_ASAN_OPTIONS"]
        return env

    def env(self):
        env = self.user_env(self.home, self.desktop.display if self.desktop else None)
        env.update(self.extra_env)
        return env

    def start(self):
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.program or BINARY] + self.args, cwd=self.cwd, env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._stderr,
                                     start_new_session=True)
        return self

    def run_to_end(self, timeout=30):
        """Runs the program and waits for it to end; gives (exit code, stderr)."""
        self.start()
        code = self.proc.wait(timeout)
        return code, self.stderr()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_stderr(self, text, timeout=20):
        return wait_until(lambda: text in self.stderr(), timeout, what=f"{text!r} on the error output")

    def stop(self):
        if self.proc and self.proc.poll() not in (None, 0) and not self._stopped:
            # Ended on its own with a failure: what it said explains a test
            # that failed because of it.
            self._stopped = True
            try:
                tail = self.stderr()[-3000:]
            except OSError:
                tail = "(gone)"
            sys.stderr.write(f"\n[shell exited with {self.proc.returncode}; its error output ends with]\n{tail}\n")
        self._stopped = True
        if self.proc and self.proc.poll() is None:
            # The desktop host runs in a session of its own, so it is ended by
            # name, and waited for: the next test's host needs its port.
            hosts = [pid for pid in descendants(self.proc.pid) if process_group(pid) != self.proc.pid]
            for pid in hosts:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            # The program alone is asked to end, as the desktop asks it: it
            # ends the engine's processes itself. A signal to its whole group
            # would kill one the engine is still starting, which the engine
            # answers by aborting the program.
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            for pid in hosts:
                if not wait_gone(pid, 5):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    wait_gone(pid, 5)
        if self.proc and self.proc.poll() is not None:
            self.outlived += self._wait_for_group()
        if hasattr(self, "_stderr"):
            self._stderr.close()

    # A web process whose connection to the program has closed ends within
    # a second or so; the engine aborts one still running 10 s later, which
    # says why on the error output. The wait covers that.
    GROUP_END_WAIT = 12

    def _wait_for_group(self):
        """Waits for the processes the program left in its process group (the
        engine's) to end; gives a line for each still running after
        GROUP_END_WAIT seconds, which are then killed."""
        if self._group_done == self.proc.pid:
            return []
        self._group_done = self.proc.pid
        deadline = time.monotonic() + (0 if self.successor_expected else self.GROUP_END_WAIT)
        while True:
            left = group_members(self.proc.pid)
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        # An installed update starts its new version in the program's group:
        # that program and its engine processes are meant to run on.
        if self.successor_expected:
            left = []
        lines = [f"pid {pid} ({name}) still ran {self.GROUP_END_WAIT} s after the program ended" for pid, name in left]
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return lines

    def expect_fault_of_another_process(self, pattern):
        """A test that provokes an engine fault on purpose (it kills a process
        the engine is still starting) names the message it causes; the line
        is then not counted, unless the program itself wrote it."""
        self.provoked_faults.append(re.compile(pattern))

    def provoked(self, line):
        own = f":{self.proc.pid}):" in line
        return not own and any(p.search(line) for p in self.provoked_faults)

    def cleanup(self):
        """Ends the run and removes its folders; fails when its error output
        holds a GLib ERROR or CRITICAL message or a failed assertion (checked
        once a run)."""
        faults = []
        try:
            self.stop()
            if not self._checked:
                self._checked = True
                faults = list(self.outlived)
                try:
                    faults += [line for line in glib_faults(self.stderr()) if not self.provoked(line)]
                except OSError:
                    pass
        finally:
            shutil.rmtree(self.own_tmp, ignore_errors=True)
        if faults:
            raise AssertionError("the program's engine processes failed:\n" + "\n".join(faults[:20]))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


# --- Sample assistant scenarios (settings documented in examples/assistant/README.md) ---

class SampleAssistant:
    """Settings for a shell run against examples/assistant, and what its host
    saw. Start the Shell with cwd=SAMPLE_ASSISTANT and env=sample.env; the
    host then serves on 127.0.0.1:3010, so such tests must not run at once.

    `settings` are VORQ_SAMPLE_* names without the prefix; dicts and lists are
    passed as JSON. Every request the host receives is recorded.
    """

    def __init__(self, folder, **settings):
        import json
        os.makedirs(folder, exist_ok=True)
        self.record_path = os.path.join(folder, "sample-requests.jsonl")
        self.env = {"VORQ_SAMPLE_RECORD": self.record_path}
        for name, value in settings.items():
            if isinstance(value, (dict, list)):
                value = json.dumps(value)
            self.env["VORQ_SAMPLE_" + name.upper()] = str(value)

    def records(self, kind="request"):
        import json
        try:
            with open(self.record_path, encoding="utf-8") as f:
                return [r for r in map(json.loads, f) if r.get("kind") == kind]
        except FileNotFoundError:
            return []

    def token(self, timeout=20):
        """The session token the host reported (from its start record)."""
        return wait_until(lambda: next((r["token"] for r in self.records("start")), None),
                          timeout, what="the sample host to start")

    def requests(self, path=None):
        return [r for r in self.records() if path is None or r["path"] == path]

    def wait_request(self, path, timeout=20):
        return wait_until(lambda: (self.requests(path) or [None])[-1], timeout,
                          what=f"a request for {path}")


# --- Reading pages: WebKit's remote inspector ---

def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_3010_free():
    """True while nothing listens on the sample assistant's port: the previous
    run's host leaves on its own once its shell is gone."""
    import socket
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", 3010)) != 0


def inspector_env(port):
    """Environment that makes the shell's web views inspectable on `port`.
    Only the tests' build of the program (BINARY) reads it: anyone on this
    machine could then script the pages."""
    return {"VORQ_TEST_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"}


class EvaluatesScript:
    """`evaluate` for a session whose `call` sends one inspector command to
    its page and gives the result."""

    def evaluate(self, expression, wait=None):
        """The JSON value of `expression` in the page; its reply is waited
        for at most `wait` seconds when given, else the session's own wait."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, wait)
        if result.get("wasThrown"):
            raise RuntimeError(f"{expression!r} threw: {result.get('result')}")
        return result.get("result", {}).get("value")

    def evaluate_ending(self, expression):
        """Runs `expression`, which ends its own page or program, without
        waiting for its answer: that may never come, and a script that
        delays its end to let the answer out first races a loaded machine."""
        self.send_call("Runtime.evaluate", {"expression": expression})


# How long an inspector call waits for the reply of a page that is known to
# be busy for a while (a long script on a loaded machine). Other calls wait
# less, so that one to a page that went away ends in time for a retry.
BUSY_PAGE_WAIT = 120


class PageInspector(EvaluatesScript):
    """Runs script in one web view of a running shell, through the inspector
    server that inspector_env() turns on. Use page_inspector() to find one."""

    def __init__(self, port, socket_path):
        import base64
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {socket_path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("inspector refused: " + head.decode("latin-1"))
        self.buf = b""
        self.next_id = 0
        self.target = None

    def close(self):
        self.sock.close()

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the inspector closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _receive(self):
        import json
        import struct
        data = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            mask = self._take(4) if b1 & 0x80 else None
            payload = self._take(n)
            if mask:
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            if b0 & 0x0F == 8:
                raise EOFError("the inspector closed the connection")
            if b0 & 0x0F in (0, 1, 2):
                data += payload
                if b0 & 0x80:
                    return json.loads(data)

    def _send(self, message):
        import json
        import struct
        payload = json.dumps(message).encode()
        n = len(payload)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", n)
        else:
            head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def send_call(self, method, params):
        """Sends one inspector protocol call to the page; its id is next_id."""
        import json
        while self.target is None:
            m = self._receive()
            if m.get("method") == "Target.targetCreated":
                self.target = m["params"]["targetInfo"]["targetId"]
        self.next_id += 1
        inner = {"id": self.next_id, "method": method, "params": params}
        self._send({"id": self.next_id, "method": "Target.sendMessageToTarget",
                    "params": {"targetId": self.target, "message": json.dumps(inner)}})

    def call(self, method, params, wait=None):
        """The result of one inspector protocol call in the page."""
        import json
        self.send_call(method, params)
        before = self.sock.gettimeout()
        if wait is not None:
            self.sock.settimeout(wait)
        try:
            while True:
                m = self._receive()
                if m.get("method") != "Target.dispatchMessageFromTarget":
                    continue
                reply = json.loads(m["params"]["message"])
                if reply.get("id") == self.next_id:
                    return reply.get("result", {})
        finally:
            self.sock.settimeout(before)


def inspector_listing(port):
    """The inspector server's (address, path) of every web view it lists, in
    its order; or the text of why it could not be read."""
    import html
    import re
    import urllib.request
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as r:
            page = r.read().decode("utf-8", "replace")
    except OSError as e:
        return f"the inspector server did not answer: {e}"
    return [(html.unescape(url), path) for url, path in
            re.findall(r'<div class="targeturl">(.*?)</div>.*?ws=\' \+ window\.location\.host \+ \'([^\']+)\'', page)]


def inspector_paths(port, url_prefix):
    """The inspector server's paths of the web views whose address starts
    with `url_prefix`, in its order; empty while it lists none."""
    return paths_at(inspector_listing(port), url_prefix)


def paths_at(listing, url_prefix):
    """The paths in an inspector_listing() whose address starts with
    `url_prefix`; none when the listing could not be read."""
    return [path for url, path in listing if url.startswith(url_prefix)] if isinstance(listing, list) else []


def page_inspector(port, url_prefix, timeout=20):
    """A PageInspector on the first web view whose address starts with
    `url_prefix`, once the inspector server lists one."""
    seen = []

    def find():
        listing = inspector_listing(port)
        seen[:] = [listing]
        paths = paths_at(listing, url_prefix)
        return paths[0] if paths else None

    try:
        path = wait_until(find, timeout, what=f"an inspectable page at {url_prefix}")
    except AssertionError as e:
        # What the server listed instead tells a page that never came from
        # one still at another address.
        raise AssertionError(f"{e}; the inspector server last listed {seen[0] if seen else 'nothing'}") from None
    return PageInspector(port, path)


def ready_page(port, url_prefix, ready_js, timeout=30):
    """A PageInspector on the page at `url_prefix` once `ready_js` is true
    there. A page that is still loading may drop a session as it navigates;
    such a session is opened again."""
    session = None

    def connect():
        nonlocal session
        if session:
            session.close()
            session = None
        try:
            session = page_inspector(port, url_prefix, timeout=5)
            if session.evaluate(ready_js):
                return session
        except (OSError, EOFError, RuntimeError, AssertionError):
            pass
        return None
    return wait_until(connect, timeout, interval=0.3, what=f"the page {url_prefix}")


INSPECTOR_CLIENT = os.environ.get("VORQ_INSPECTOR_CLIENT",
                                  os.path.join(SOURCE_DIR, "build", "tests", "inspector_client"))


class DevToolsClient:
    """A program on this machine that debugs the in-app browser through the
    port desktop-web.json publishes, as the README tells such programs to:
    tests/e2e/inspector_client speaks the engine's remote inspector protocol
    for it. One client holds one connection (the server serves one client at
    a time); sessions on its pages (session()) share it."""

    def __init__(self, port, timeout=20):
        import json
        import subprocess as sp
        self.port = port
        self.proc = sp.Popen([INSPECTOR_CLIENT, f"127.0.0.1:{port}"], stdin=sp.PIPE, stdout=sp.PIPE,
                             stderr=sp.DEVNULL, text=True, bufsize=1)
        self.changed = threading.Condition()
        self.ready = False
        self.closed = False
        self.listings = {}   # connection -> its targets
        self.inbox = {}      # (connection, target) -> protocol messages from that page

        def read():
            for line in self.proc.stdout:
                m = json.loads(line)
                with self.changed:
                    if m.get("ready"):
                        self.ready = True
                    elif m.get("closed"):
                        self.closed = True
                    elif "targets" in m:
                        self.listings[m["connection"]] = m["targets"]
                    elif "message" in m:
                        self.inbox.setdefault((m["connection"], m["target"]), []).append(json.loads(m["message"]))
                    self.changed.notify_all()
            with self.changed:
                self.closed = True
                self.changed.notify_all()
        threading.Thread(target=read, daemon=True).start()
        self.wait(lambda: self.ready or self.closed, timeout, "the inspector server to take the client")
        if not self.ready:
            self.close()
            raise RuntimeError(f"the inspector on port {port} did not take the client")

    def wait(self, predicate, timeout, what):
        """The true value of `predicate` (run under the lock) once it has one."""
        with self.changed:
            value = self.changed.wait_for(predicate, timeout)
        if not value:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        return value

    def send(self, line):
        import json
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def targets(self):
        """The pages the server lists now."""
        with self.changed:
            return [t for listing in self.listings.values() for t in listing]

    def session(self, url_prefix, timeout=20):
        """A DevToolsSession on the first listed page whose address starts
        with `url_prefix`, once the server lists one."""
        def found():
            if self.closed:
                raise EOFError("the inspector closed the connection")
            return next((t for listing in self.listings.values() for t in listing
                         if t["url"].startswith(url_prefix)), None)
        target = self.wait(found, timeout, f"an inspectable page at {url_prefix}")
        return DevToolsSession(self, target["connection"], target["id"])

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class DevToolsSession(EvaluatesScript):
    """Runs script in one page of the in-app browser, through a DevToolsClient
    (same calls as PageInspector)."""

    def __init__(self, client, connection, target):
        self.client = client
        self.key = (connection, target)
        self.page = None   # the page's current inner target
        self.next_id = 0
        # What earlier sessions on this page were sent is not this one's.
        with client.changed:
            self.seen = len(client.inbox.get(self.key, []))
        client.send({"setup": list(self.key)})

    def close(self):
        if not self.client.closed:
            try:
                self.client.send({"close": list(self.key)})
            except OSError:
                pass

    def _take(self, timeout):
        """The next protocol message from the page."""
        def arrived():
            if len(self.client.inbox.get(self.key, [])) > self.seen:
                return True
            if self.client.closed:
                raise EOFError("the inspector closed the connection")
            return False
        self.client.wait(arrived, timeout, "the page's inspector to answer")
        with self.client.changed:
            m = self.client.inbox[self.key][self.seen]
        self.seen += 1
        method = m.get("method")
        params = m.get("params", {})
        # The inner target follows the page across navigations.
        if method == "Target.targetCreated" and not params["targetInfo"].get("isProvisional"):
            self.page = params["targetInfo"]["targetId"]
        elif method == "Target.didCommitProvisionalTarget":
            self.page = params["newTargetId"]
        elif method == "Target.targetDestroyed" and params.get("targetId") == self.page:
            self.page = None
        return m

    def send_call(self, method, params, timeout=20):
        """Sends one inspector protocol call to the page; its id is next_id."""
        import json
        while self.page is None:
            self._take(timeout)
        self.next_id += 1
        inner = {"id": self.next_id, "method": method, "params": params}
        self.client.send({"send": list(self.key), "message": json.dumps(
            {"id": self.next_id, "method": "Target.sendMessageToTarget",
             "params": {"targetId": self.page, "message": json.dumps(inner)}})})

    def call(self, method, params, wait=None):
        """The result of one inspector protocol call in the page; its reply
        is waited for at most `wait` seconds, 20 when not given."""
        import json
        timeout = 20 if wait is None else wait
        self.send_call(method, params, timeout)
        while True:
            m = self._take(timeout)
            if m.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(m["params"]["message"])
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method} failed: {reply['error']}")
                return reply.get("result", {})


def desktop_command(page, name, arg=None, timeout=20):
    """Sends a desktop command through the bridge of `page` (a PageInspector);
    gives ("ok", answer) or ("error", text)."""
    import json
    slot = f"__answer_{time.monotonic_ns()}"
    page.evaluate(f"window.appDesktop.command({json.dumps(name)}, {json.dumps(arg)})"
                  f".then(v => window.{slot} = ['ok', v], e => window.{slot} = ['error', String(e && e.message || e)]),"
                  " true")
    return tuple(wait_until(lambda: page.evaluate(f"window.{slot} || null"), timeout, what=f"the answer to {name}"))


# --- Shared fixtures ---

class LocalSite:
    """A web site on another port of the loopback address. `routes` maps a
    path (without query) to (content type, body, extra headers); every other
    GET is answered with `body` (HTML). Keeps the paths it was asked for, in
    order."""

    def __init__(self, body, routes=None):
        self.paths = []
        site = self
        routes = routes or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(self.path)
                kind, text, headers = routes.get(self.path.split("?")[0], ("text/html", body, {}))
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                for k, v in headers.items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DesktopCase(unittest.TestCase):
    """Tests that share one X server for the class, each with a temporary
    folder (self.tmp) and a free port for the page inspector (self.port)."""

    tmp_prefix = "vorq-e2e-"

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.start()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.tmp_prefix)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.port = free_port()

    def start_sample(self, code=SAMPLE_ASSISTANT, home=None, record="record", **settings):
        """Starts the shell on the code folder `code` with the project
        folder self.tmp/project and its pages inspectable on self.port; the
        sample host's `settings` (as SampleAssistant takes them) and what it
        saw are in self.sample, kept in self.tmp/`record`. Gives the Shell,
        ended with the test."""
        self.sample = SampleAssistant(os.path.join(self.tmp, record), **settings)
        env = dict(self.sample.env)
        env.update(inspector_env(self.port))
        shell = Shell(self.desktop, args=["--project", os.path.join(self.tmp, "project")], cwd=code, home=home,
                      env=env)
        self.addCleanup(shell.cleanup)
        return shell.start()

    def start_workspace(self, **settings):
        """start_sample() on the sample assistant until its Workspace window is
        up; sets self.workspace (the window) and self.page (an inspector on
        the assistant page, closed with the test) and gives the Shell."""
        shell = self.start_sample(**settings)
        self.workspace = self.desktop.wait_window("^Workspace$", timeout=60)
        self.page = page_inspector(self.port, "http://127.0.0.1:3010/assistant/", timeout=30)
        self.addCleanup(self.page.close)
        return shell


class QuietDesktopCase(unittest.TestCase):
    """Tests that each get their own X server, a temporary folder (self.tmp)
    and a code folder whose host reports nothing (self.code), which keeps the
    program in its boot with the splash up."""

    tmp_prefix = "vorq-e2e-"

    def setUp(self):
        self.desktop = Desktop()
        self.desktop.start()
        self.addCleanup(self.desktop.stop)
        self.tmp = tempfile.TemporaryDirectory(prefix=self.tmp_prefix)
        self.addCleanup(self.tmp.cleanup)
        self.code = make_code_folder(os.path.join(self.tmp.name, "code"))

    def shell(self, *args, home=None, env=None):
        """A Shell in the code folder, not yet started, ended with the test."""
        s = Shell(self.desktop, args=args, cwd=self.code, home=home, env=env)
        self.addCleanup(s.cleanup)
        return s
