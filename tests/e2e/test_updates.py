"""Updates with the real program against a local https site.

Each test's program runs in this file's own network namespace (isolated.sh)
and in a mount namespace of its own where /etc/hosts sends vorqagent.example
to 127.0.0.1 and the system's certificate bundle holds only a certificate
authority made for this run; the site serves the feed, the release archive
made by scripts/package and the hosted assistant page. The archive is signed
here with the tests' key as scripts/package signs a release, once as release
1.0.4 (the offer) and once as the older release 1.0.2. The program has no switch for any of this: it sees
the system's own files.

The program under test runs from a copy of the build in an install folder of
its own, since an install replaces the folder the program runs from.
"""
# e2e: port 3010 unused
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest

from harness import (BINARY, SOURCE_DIR, DesktopCase, Shell, desktop_command, inspector_env, page_inspector, wait_gone,
                     wait_until)

HOST = "vorqagent.example"
MAIN_WINDOW = "^Workspace$"
HOSTED_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Hosted Vorq</title></head>
<body><p>Hosted assistant</p></body></html>"""
RELEASE_DIST = os.environ.get("VORQ_RELEASE_DIST", "")
UNREACHABLE = f"Couldn't reach {HOST}. Check your connection."


def can_isolate():
    """Root inside a network namespace of its own (isolated.sh) that may make
    mount namespaces."""
    if os.geteuid() != 0 or not os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
        return False
    # A namespace of its own has only the loopback device.
    with open("/proc/net/dev") as f:
        devices = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    r = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return devices == ["lo"] and r.returncode == 0


def make_ca(folder):
    """A certificate authority and a certificate for HOST signed by it; gives
    (CA file, certificate file, key file)."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("site.key", "site.csr", "site.crt"))
    ext = os.path.join(folder, "site.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2",
        "-subj", "/CN=Vorq test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={HOST}")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return ca_crt, crt, key


def give_the_namespace_an_address():
    """Name look-ups that ask only for address families the machine has
    (WebKit's do) find nothing while the namespace has no address but
    127.0.0.1; any other address on the loopback device counts."""
    subprocess.run(["ip", "addr", "add", "10.254.0.1/32", "dev", "lo"], capture_output=True)


class Site:
    """The maker's web site on 127.0.0.1:443 over https. `feed` is the body of
    /downloads/latest.json (bytes), or one of "never" (accepts and never
    answers) and "missing" (404). Archive requests wait until `release` is set.
    After an archive was served the feed offers nothing newer, as the site
    would once the new version runs."""

    def __init__(self, cert, key):
        self.paths = []
        self.feed = b"{}"
        self.files = {}
        self.release = threading.Event()
        self.release.set()
        self.served_archive = False
        self.generation = 0
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                site.paths.append(self.path)
                if self.path == "/assistant/":
                    return self.answer(HOSTED_PAGE, "text/html")
                if self.path == "/downloads/latest.json":
                    feed = site.feed
                    if site.served_archive:
                        feed = json.dumps({"version": "1.0.3", "platforms": {}}).encode()
                    if feed in ("never", "trickle"):
                        time.sleep(60)
                        return
                    if feed == "missing":
                        return self.answer(b"not here", "text/plain", 404)
                    if feed == "trickle":
                        return self.trickle()
                    if feed == "to http":
                        self.send_response(302)
                        self.send_header("Location", f"http://{HOST}/downloads/latest.json")
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                    return self.answer(feed, "application/json")
                name = self.path.rsplit("/", 1)[-1]
                if name == "trickle.tar.gz":
                    return self.trickle_archive()
                if name == "huge.tar.gz":
                    # Says it is far larger than any release, then sends nothing.
                    self.send_response(200)
                    self.send_header("Content-Length", str(300 << 20))
                    self.end_headers()
                    return
                if name in site.files:
                    generation = site.generation
                    site.release.wait(60)
                    # A request a finished test left waiting does not count.
                    if generation == site.generation:
                        site.served_archive = True
                    return self.answer(site.files[name], "application/gzip")
                self.answer(b"not here", "text/plain", 404)

            def trickle(self):
                """A feed that comes one byte a second, for a minute."""
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "60")
                self.end_headers()
                try:
                    for _ in range(60):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                        time.sleep(1)
                except OSError:
                    pass

            def trickle_archive(self):
                """An archive of 200 MiB that comes steadily at 4 KiB a
                second, above any stall rate, for as long as it is read."""
                self.send_response(200)
                self.send_header("Content-Type", "application/gzip")
                self.send_header("Content-Length", str(200 << 20))
                self.end_headers()
                try:
                    for _ in range(600):
                        self.wfile.write(b"\0" * 2048)
                        self.wfile.flush()
                        time.sleep(0.5)
                except OSError:
                    pass

            def answer(self, body, content_type, status=200):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def archive_requests(self):
        return [p for p in self.paths if p.endswith(".tar.gz")]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def sign_as_release(archive, version, folder):
    """The archive's name and signature as scripts/package makes them for a
    release of `version`, signed with the tests' key."""
    name = f"vorqagent-{version}-linux-x86_64.tar.gz"
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(archive)
    key = os.path.join(SOURCE_DIR, "tests", "updater", "test-key.sec")
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".minisig", "-t", name], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    with open(path + ".minisig") as f:
        return name, f.read()


def offer_feed(version, archive_name, signature, notes=None):
    feed = {"version": version, "platforms": {"linux-x86_64": {
        "url": f"https://{HOST}/downloads/{archive_name}", "signature": signature}}}
    if notes is not None:
        feed["notes"] = notes
    return json.dumps(feed).encode()


class Isolated(Shell):
    """A Shell run from `program` inside a mount namespace that sees the
    test's hosts file and certificate bundle."""

    def __init__(self, desktop, program, hosts, ca, read_only="", **kw):
        super().__init__(desktop, **kw)
        self.program, self.hosts, self.ca, self.read_only = program, hosts, ca, read_only

    def start(self):
        self._stderr = open(self.stderr_path, "ab")
        script = ('mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt'
                  ' && if [ -n "$2" ]; then mount --bind "$2" "$2" && mount -o remount,bind,ro "$2"; fi'
                  ' && shift 2 && exec "$@"')
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
               self.hosts, self.ca, self.read_only, self.program] + self.args
        self.proc = subprocess.Popen(cmd, cwd=self.cwd, env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._stderr, start_new_session=True)
        return self


def command(page, name, arg=None):
    return desktop_command(page, name, arg, timeout=40)


def programs_in(folder):
    """Pids of processes whose program lies in `folder`."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                exe = os.readlink(f"/proc/{entry}/exe")
            except OSError:
                continue
            if exe.startswith(folder.rstrip("/") + "/"):
                out.append(int(entry))
    return out


@unittest.skipUnless(can_isolate(), "needs root in a network namespace of its own (tests/e2e/isolated.sh)")
@unittest.skipUnless(RELEASE_DIST and os.path.isdir(RELEASE_DIST), "needs the release archive (VORQ_RELEASE_DIST)")
class UpdatesTest(DesktopCase):
    tmp_prefix = "vorq-updates-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        give_the_namespace_an_address()
        cls.net = tempfile.mkdtemp(prefix="vorq-updates-net-")
        cls.ca, cert, key = make_ca(cls.net)
        cls.hosts = os.path.join(cls.net, "hosts")
        with open(cls.hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {HOST}\n")
        cls.site = Site(cert, key)
        with open(os.path.join(RELEASE_DIST, "latest.json")) as f:
            packaged = json.load(f)
        entry = packaged["platforms"]["linux-x86_64"]
        packaged_name = entry["url"].rsplit("/", 1)[-1]
        with open(os.path.join(RELEASE_DIST, packaged_name), "rb") as f:
            cls.archive = f.read()
        # The build's own version is not newer than the one that runs: the
        # same archive signed as a newer release is the offer, and signed as
        # an older one the archive a feed must not pass off as newer.
        cls.archive_name, cls.signature = sign_as_release(cls.archive, "1.0.4", cls.net)
        cls.older_name, cls.older_signature = sign_as_release(cls.archive, "1.0.2", cls.net)
        cls.site.files[cls.archive_name] = cls.archive
        cls.site.files[cls.older_name] = cls.archive
        with tarfile.open(os.path.join(RELEASE_DIST, packaged_name)) as t:
            member = next(m for m in t.getmembers() if m.name.endswith("/vorqagent"))
            cls.new_program_sha = hashlib.sha256(t.extractfile(member).read()).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        shutil.rmtree(cls.net, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.site.generation += 1
        self.site.paths.clear()
        self.site.served_archive = False
        self.site.release.set()
        # The version that runs first: this build, copied with its module.
        self.install = os.path.join(self.tmp, "install", "vorq")
        os.makedirs(os.path.join(self.install, "webext"))
        build = os.path.dirname(BINARY)
        shutil.copy2(BINARY, os.path.join(self.install, "vorqagent"))
        for name in os.listdir(os.path.join(build, "webext")):
            shutil.copy2(os.path.join(build, "webext", name), os.path.join(self.install, "webext", name))
        with open(os.path.join(self.install, "old-version"), "w") as f:
            f.write("the version that ran first")
        self.addCleanup(self.end_programs_in_install)

    def end_programs_in_install(self):
        for pid in programs_in(os.path.join(self.tmp, "install")):
            try:
                os.killpg(pid, 15)
            except OSError:
                pass
            try:
                os.kill(pid, 15)
            except OSError:
                pass
            wait_gone(pid, 10)

    def shell(self, inspector=False, read_only=""):
        env = inspector_env(self.port) if inspector else {}
        s = Isolated(self.desktop, os.path.join(self.install, "vorqagent"), self.hosts, self.ca, read_only=read_only,
                     cwd=os.path.join(self.tmp, "cwd"), env=env)
        self.addCleanup(s.cleanup)
        return s

    def wait_hosted_page(self, timeout=60):
        """The main window is up and has asked the site for the hosted page."""
        wait_until(lambda: "/assistant/" in self.site.paths and self.desktop.windows(MAIN_WINDOW), timeout,
                   what="the hosted page in the main window")

    def sha(self, path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def assert_old_version_whole(self):
        self.assertTrue(os.path.exists(os.path.join(self.install, "old-version")))
        self.assertEqual(self.sha(os.path.join(self.install, "vorqagent")), self.sha(BINARY))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["vorq"])

    def assert_new_version_installed(self):
        self.assertFalse(os.path.exists(os.path.join(self.install, "old-version")))
        self.assertEqual(self.sha(os.path.join(self.install, "vorqagent")), self.new_program_sha)
        self.assertTrue(os.path.isfile(os.path.join(self.install, "license.txt")))
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["vorq"])

    def command(self, page, name, arg=None):
        return command(page, name, arg)

    def test_boot_with_an_offer_installs_the_release_and_ends_and_the_new_version_comes_back(self):
        self.site.feed = offer_feed("1.0.4", self.archive_name, self.signature)
        self.site.release.clear()
        self.addCleanup(self.site.release.set)
        shell = self.shell(inspector=True)
        shell.successor_expected = True  # the installed version starts again
        shell.start()
        splash = page_inspector(self.port, "vorq://app/index.html", timeout=60)
        self.addCleanup(splash.close)
        wait_until(lambda: self.site.archive_requests(), 40, what="the archive request")
        state = wait_until(lambda: (lambda s: s if s and s[0] == "ok" and "Updating" in s[1].get("title", "") else None)(
            self.command(splash, "splash:state")), 20, what="the update on the splash")[1]
        self.assertEqual(state["title"], "Updating Vorq to 1.0.4")
        self.assertEqual(state["detail"], "Downloading the new version.")
        self.assertEqual(state["progress"], 0.3)
        self.assertEqual(state["label"], "Connecting")
        shown = lambda: splash.evaluate("document.getElementById('title').textContent + '|' +"
                                        " document.getElementById('detail').textContent")
        wait_until(lambda: shown() == "Updating Vorq to 1.0.4|Downloading the new version.", 20,
                   what=f"the update on the splash page (it shows {shown()!r})")
        self.site.release.set()

        self.assertEqual(shell.proc.wait(60), 0)
        self.assertNotIn("update check:", shell.stderr())
        self.assert_new_version_installed()

        # The installed release comes back from the install folder and, with
        # nothing newer offered, opens the hosted page.
        restarted = wait_until(lambda: programs_in(self.install), 30, what="the new version")
        self.assertEqual(len(restarted), 1)
        self.wait_hosted_page()
        self.assertNotIn("update check:", shell.stderr())

    def test_boot_with_a_bad_signature_or_no_feed_prints_the_failure_and_opens_the_hosted_page(self):
        other_key = os.path.join(SOURCE_DIR, "tests", "updater", "other-key.sec")
        signed_by_other = os.path.join(self.tmp, "other.minisig")
        subprocess.run(["minisign", "-S", "-s", other_key, "-m", os.path.join(self.net, self.archive_name),
                        "-x", signed_by_other], check=True, capture_output=True)
        with open(signed_by_other) as f:
            other_signature = f.read()
        changed = bytearray(self.archive)
        changed[len(changed) // 2] ^= 1
        self.site.files["changed.tar.gz"] = bytes(changed)
        cases = [
            ("signed with another key", offer_feed("1.0.4", self.archive_name, other_signature), "another key"),
            ("a changed byte", offer_feed("1.0.4", "changed.tar.gz", self.signature), "does not match"),
            ("an older signed release offered as 1.0.4", offer_feed("1.0.4", self.older_name, self.older_signature),
             f"The update's signature is for {self.older_name}, not for version 1.0.4."),
            ("an archive that trickles past the deadline", offer_feed("1.0.4", "trickle.tar.gz", self.signature),
             f"The update could not be downloaded: https://{HOST}/downloads/trickle.tar.gz did not finish within"),
            ("no feed", "missing", "latest.json could not be read"),
            ("a feed that never answers", "never", "latest.json could not be read"),
            ("a feed that trickles", "trickle", "latest.json could not be read"),
            ("an install folder that cannot be written", offer_feed("1.0.4", self.archive_name, self.signature),
             f"The install folder {self.install} cannot be written (Read-only file system)"),
        ]
        for name, feed, text in cases:
            with self.subTest(name):
                self.site.feed = feed
                self.site.paths.clear()
                self.site.served_archive = False
                read_only = os.path.dirname(self.install) if "cannot be written" in text else ""
                shell = self.shell(read_only=read_only)
                shell.start()
                # The test build's boot deadline for a download is 20 s.
                line = shell.wait_stderr("update check: ", timeout=90 if "trickle" in name else 40)
                self.assertTrue(line)
                self.wait_hosted_page()
                self.assertIn(text, shell.stderr())
                # A feed that never ends its answer still lets the boot go on:
                # the request has a limit of its own, or no line would come.
                self.assertIsNone(shell.proc.poll())
                shell.cleanup()
                self.assert_old_version_whole()

    def test_update_command_from_the_hosted_page(self):
        self.site.feed = json.dumps({"version": "1.0.3", "platforms": {}}).encode()
        # What killed installs left beside the install folder: a start removes
        # the folders of processes that are gone and keeps those of live ones.
        parent = os.path.dirname(self.install)
        ended = subprocess.Popen(["true"])
        ended.wait()
        left = [os.path.join(parent, f".vorq.new-{ended.pid}-0"), os.path.join(parent, f".vorq.old-{ended.pid}-1")]
        for folder in left:
            os.makedirs(os.path.join(folder, "webext"))
            with open(os.path.join(folder, "vorqagent"), "w") as f:
                f.write("a release cut short")
        live = os.path.join(parent, f".vorq.new-{os.getpid()}-0")
        os.makedirs(live)
        shell = self.shell(inspector=True)
        shell.successor_expected = True  # the installed version starts again
        shell.start()
        self.wait_hosted_page()
        wait_until(lambda: not any(os.path.exists(f) for f in left), 30, what="the leftovers removed")
        self.assertTrue(os.path.isdir(live))
        os.rmdir(live)
        page = page_inspector(self.port, f"https://{HOST}/assistant/")
        self.addCleanup(page.close)

        self.assertEqual(self.command(page, "app:update"), ("ok", {"available": False, "current": "1.0.3"}))

        offered = {"available": True, "current": "1.0.3", "notes": None, "version": "1.0.4"}
        self.site.feed = offer_feed("1.0.4", self.archive_name, self.signature)
        for mode in (None, "check", "Install", ["install"]):
            with self.subTest(mode=mode):
                self.assertEqual(self.command(page, "app:update", mode), ("ok", offered))
        self.site.feed = offer_feed("1.0.4", self.archive_name, self.signature, notes="Faster start.")
        self.assertEqual(self.command(page, "app:update")[1]["notes"], "Faster start.")
        self.assertEqual(self.site.archive_requests(), [])

        # Every failed check answers the same text, whatever the feed did.
        for name, feed in [("missing", "missing"), ("10 MB", b" " * (10 << 20) + b"{}"),
                           ("100,000 deep", b"[" * 100000 + b"]" * 100000),
                           ("no entry for this platform", json.dumps({"version": "1.0.4", "platforms": {}}).encode()),
                           ("not JSON", b"<html>"), ("redirected to http", "to http")]:
            with self.subTest(feed=name):
                self.site.feed = feed
                self.assertEqual(self.command(page, "app:update", "install"), ("error", UNREACHABLE))
        self.assertEqual(self.site.archive_requests(), [])

        # A download that does not verify is answered and nothing changes.
        changed = bytearray(self.archive)
        changed[100] ^= 1
        self.site.files["changed.tar.gz"] = bytes(changed)
        self.site.feed = offer_feed("1.0.4", "changed.tar.gz", self.signature)
        kind, text = self.command(page, "app:update", "install")
        self.assertEqual(kind, "error")
        self.assertIn("does not match", text)
        # A correctly signed older release offered as newer is refused.
        self.site.served_archive = False
        self.site.feed = offer_feed("1.0.4", self.older_name, self.older_signature)
        self.assertEqual(self.command(page, "app:update", "install"),
                         ("error", f"The update's signature is for {self.older_name}, not for version 1.0.4."))
        self.assertIn(f"/downloads/{self.older_name}", self.site.paths)
        self.assertIsNone(shell.proc.poll())
        self.assert_old_version_whole()
        self.site.served_archive = False
        self.site.feed = offer_feed("1.0.4", "huge.tar.gz", self.signature)
        kind, text = self.command(page, "app:update", "install")
        self.assertEqual(kind, "error")
        self.assertIn("answered with more than", text)
        self.assertIsNone(shell.proc.poll())
        self.assert_old_version_whole()
        self.site.served_archive = False

        # "install": installed, then the program restarts as the new version.
        self.site.feed = offer_feed("1.0.4", self.archive_name, self.signature)
        self.site.paths.clear()
        page.evaluate("window.appDesktop.command('app:update', 'install').then(v => window.__done = v), true")
        self.assertEqual(shell.proc.wait(60), 0)
        self.assert_new_version_installed()
        restarted = wait_until(lambda: programs_in(self.install), 30, what="the restarted program")
        self.assertEqual(len(restarted), 1)
        self.wait_hosted_page()


# Local mode: the sample assistant's code folder makes the program local.
@unittest.skipUnless(can_isolate(), "needs root in a network namespace of its own (tests/e2e/isolated.sh)")
class LocalModeUpdateTest(DesktopCase):
    tmp_prefix = "vorq-updates-local-"

    def test_local_mode_answers_managed_and_asks_nothing(self):
        from harness import SAMPLE_ASSISTANT, SampleAssistant
        give_the_namespace_an_address()
        net = tempfile.mkdtemp(prefix="vorq-updates-net-")
        self.addCleanup(shutil.rmtree, net, True)
        ca, cert, key = make_ca(net)
        hosts = os.path.join(net, "hosts")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {HOST}\n")
        site = Site(cert, key)
        self.addCleanup(site.close)
        site.feed = offer_feed("1.0.4", "x.tar.gz", "sig")
        sample = SampleAssistant(os.path.join(self.tmp, "record"))
        env = dict(sample.env)
        env.update(inspector_env(self.port))
        shell = Isolated(self.desktop, BINARY, hosts, ca, args=["--project", os.path.join(self.tmp, "project")],
                         cwd=SAMPLE_ASSISTANT, env=env)
        self.addCleanup(shell.cleanup)
        shell.start()
        page = page_inspector(self.port, "http://127.0.0.1:3010/assistant/", timeout=60)
        self.addCleanup(page.close)
        answer = command(page, "app:update", "install")
        self.assertEqual(answer, ("ok", {"available": False, "current": "1.0.3", "managed": True}))
        self.assertEqual(site.paths, [])


if __name__ == "__main__":
    unittest.main()
