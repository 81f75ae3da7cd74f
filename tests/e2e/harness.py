"""Runs the real shell binary on a private X server, the way a user would.

Every Desktop is its own Xvfb (with openbox as window manager unless asked
otherwise), and every Shell run gets fresh HOME and XDG folders, so tests
never touch the developer's own settings and may run side by side.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("VORQ_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("VORQ_BINARY", os.path.join(SOURCE_DIR, "build", "vorqagent"))
SAMPLE_ASSISTANT = os.path.join(SOURCE_DIR, "examples", "assistant")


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
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{self.size}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.procs.append(xvfb)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        if self.window_manager:
            self.procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_until(lambda: "window id" in self.xprop_root("_NET_SUPPORTING_WM_CHECK"), 10,
                       what="the window manager")
        if self.compositor:
            self.procs.append(subprocess.Popen(["xcompmgr"], env=self.env(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(0.3)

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


class Shell:
    """One run of the shell binary with private HOME and XDG folders.

    `cwd` is the folder the program starts in (the code folder is found there
    when nothing else names one); `home` may be shared between runs to model
    the same user starting the program twice.
    """

    def __init__(self, desktop, args=(), cwd=None, home=None, env=None):
        self.desktop = desktop
        self.args = list(args)
        self.own_tmp = tempfile.mkdtemp(prefix="vorq-e2e-")
        self.home = home or os.path.join(self.own_tmp, "home")
        self.cwd = cwd or os.path.join(self.own_tmp, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.extra_env = env or {}
        self.proc = None
        self.stderr_path = os.path.join(self.own_tmp, "stderr.txt")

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
        self.proc = subprocess.Popen([BINARY] + self.args, cwd=self.cwd, env=self.env(),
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
        if self.proc and self.proc.poll() is None:
            # The whole group: the shell and any desktop host it started.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if hasattr(self, "_stderr"):
            self._stderr.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.own_tmp, ignore_errors=True)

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
