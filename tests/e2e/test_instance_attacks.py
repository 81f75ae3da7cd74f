"""The single instance as a same-user attacker meets it: a client that trickles
bytes into the instance socket does not stop a second start from handing over,
and no second instance ever runs."""
# e2e: port 3010 unused
import os
import shutil
import socket
import threading
import unittest

from harness import QuietDesktopCase, wait_until

SPLASH = "^VorqAgent$"


class Trickler:
    """Holds a connection to the instance socket open, sending one byte now
    and then, for as long as the server keeps it."""

    def __init__(self, path, every=0.5):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(every,), daemon=True)
        self.thread.start()

    def run(self, every):
        while not self.stop.wait(every):
            try:
                self.sock.send(b"{")
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.sock.close()


class InstanceAttacksTest(QuietDesktopCase):
    tmp_prefix = "vorq-instance-"

    def test_a_trickling_client_does_not_stop_a_second_start_from_handing_over(self):
        first = self.shell("--hidden").start()
        wait_until(lambda: self.desktop.windows(SPLASH, visible_only=False), 30, what="the splash window")
        run = os.path.join(first.home, "run")
        path = wait_until(lambda: [os.path.join(run, n) for n in os.listdir(run) if n.endswith(".instance")], 10,
                          what="the instance socket")[0]
        tricklers = [Trickler(path) for _ in range(3)]
        for t in tricklers:
            self.addCleanup(t.close)
        # Garbage is not a start: the first instance does not come forward.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            s.sendall(b"garbage")
            s.shutdown(socket.SHUT_WR)
            s.settimeout(10)
            self.assertEqual(s.recv(16), b"")
        self.assertEqual(self.desktop.windows(SPLASH), [])

        for attempt in range(2):
            with self.subTest(attempt=attempt):
                second = self.shell(home=first.home)
                # Handed over: it ends at once with success, never running
                # beside the first.
                code, err = second.run_to_end(timeout=30)
                self.assertEqual(code, 0, err)
                # The first instance took it over and shows itself.
                self.desktop.wait_window(SPLASH, timeout=10)
                self.assertIsNone(first.proc.poll())
                self.assertTrue(os.path.exists(path))

    def test_a_start_that_cannot_hand_over_says_so_and_does_not_run_twice(self):
        # A live owner that never answers holds the socket.
        home = os.path.join(self.tmp.name, "home")
        run = os.path.join(home, "run")
        os.makedirs(run, mode=0o700)
        probe = self.shell(home=home)
        probe.start()
        wait_until(lambda: [n for n in os.listdir(run) if n.endswith(".instance")], 30, what="the instance socket")
        name = [n for n in os.listdir(run) if n.endswith(".instance")][0]
        probe.stop()
        # Ended by a signal, it left its socket behind.
        if os.path.exists(os.path.join(run, name)):
            os.unlink(os.path.join(run, name))
        owner = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(owner.close)
        owner.bind(os.path.join(run, name))
        owner.listen(8)

        # It gives up rather than wait for ever: run_to_end's limit fails a
        # start that hangs.
        code, err = self.shell(home=home).run_to_end(timeout=120)
        self.assertNotEqual(code, 0)
        self.assertIn("another instance is running but did not take this start", err)
        self.assertEqual(self.desktop.windows(SPLASH, visible_only=False), [])
        self.assertTrue(os.path.exists(os.path.join(run, name)))

    def test_without_a_runtime_folder_the_shared_socket_folder_must_be_ours_alone(self):
        # The socket's folder then lies in the temporary folder every user
        # may write to: whoever makes it first must not hold our starts.
        shared = os.path.join(self.tmp.name, "shared-tmp")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        folder = os.path.join(shared, f"com.vorqagent.app-{os.getuid()}")
        env = {"XDG_RUNTIME_DIR": "", "TMPDIR": shared}

        def made_by_another_user(path):
            os.makedirs(path, mode=0o700)
            os.chown(path, 65534, 65534)

        def open_to_others(path):
            os.makedirs(path)
            os.chmod(path, 0o755)

        def linked(path):
            os.makedirs(path + "-real", mode=0o700)
            os.symlink(path + "-real", path)

        def a_file(path):
            with open(path, "w"):
                pass
        cases = [("another user's folder", made_by_another_user, "it belongs to another user (user id 65534)"),
                 ("a folder others may enter", open_to_others, "other users have access to it (mode 0755"),
                 ("a link", linked, "it is a symbolic link"),
                 ("a file", a_file, "it is not a folder")]
        for name, make, why in cases:
            with self.subTest(name):
                if make is made_by_another_user and os.geteuid() != 0:
                    self.skipTest("needs root to make a folder of another user")
                make(folder)
                s = self.shell(env=env)
                try:
                    before = os.lstat(folder)
                    code, err = s.run_to_end(timeout=60)
                    self.assertNotEqual(code, 0)
                    self.assertIn(f"VorqAgent desktop window failed: The folder {folder} is not safe to use: {why}",
                                  err)
                    self.assertNotIn("AddressSanitizer", err)
                    self.assertEqual(self.desktop.windows(SPLASH, visible_only=False), [])
                    after = os.lstat(folder)
                    self.assertEqual((after.st_mode, after.st_uid), (before.st_mode, before.st_uid))
                finally:
                    s.cleanup()
                    if os.path.isdir(folder) and not os.path.islink(folder):
                        shutil.rmtree(folder)
                    else:
                        os.remove(folder)

        # Missing, it is made for this user alone, and the program runs.
        s = self.shell(env=env).start()
        self.desktop.wait_window(SPLASH, timeout=60)
        self.assertIsNone(s.proc.poll())
        st = os.lstat(folder)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o700, os.geteuid()))
        wait_until(lambda: os.path.exists(os.path.join(folder, "instance")), 10, what="the instance socket")


if __name__ == "__main__":
    unittest.main()
