"""The workspace's web data (cookies, storage, caches) is the user's alone:
after a start its folders are closed to other users, also when an earlier
version left them open, and what was in them stays where it was."""
import os
import stat
import unittest

from harness import DesktopCase, wait_until


class WorkspaceDataTest(DesktopCase):
    tmp_prefix = "vorq-data-"

    def test_the_workspace_profile_is_private_and_kept_in_place(self):
        home = os.path.join(self.tmp, "home")
        data = os.path.join(home, ".local", "share", "vorqagent")
        cache = os.path.join(home, ".cache", "vorqagent")
        # As an earlier version left them: readable by everyone, with data in.
        earlier = os.path.join(data, "earlier", "data")
        for folder in (data, cache, os.path.dirname(earlier)):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
        with open(earlier, "w") as f:
            f.write("left by an earlier version")

        self.start_workspace(home=home)
        self.page.evaluate("localStorage.setItem('vorq-test', 'kept'), indexedDB.open('vorq-test'), true")
        wait_until(lambda: os.path.isdir(os.path.join(data, "databases", "indexeddb")), 20,
                   what="the page's IndexedDB")

        for folder in (data, cache):
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            self.assertEqual(mode, 0o700, f"{folder} is {oct(mode)}")
        with open(earlier) as f:
            self.assertEqual(f.read(), "left by an earlier version")
        self.assertEqual(self.page.evaluate("localStorage.getItem('vorq-test')"), "kept")

        # Everything the engine keeps for the workspace's origin lies inside
        # the two private folders, nowhere else under the home folder.
        outside = []
        for root, dirs, files in os.walk(home):
            if root.startswith((data, cache)):
                continue
            outside += [os.path.join(root, n) for n in dirs + files if "127.0.0.1" in n]
        self.assertEqual(outside, [])
        inside = [n for root in (data, cache) for _, dirs, files in os.walk(root) for n in dirs + files]
        self.assertTrue(any("127.0.0.1_3010" in n for n in inside), inside)


if __name__ == "__main__":
    unittest.main()
