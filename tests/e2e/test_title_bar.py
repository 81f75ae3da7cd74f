"""The frameless Workspace window under a real window manager: when the window
manager frames it anyway, the next resize takes the frame away again and the
shell log says so."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Desktop, SAMPLE_ASSISTANT, SampleAssistant, Shell, wait_until

WORKSPACE = "^Workspace$"
# Motif hints asking the window manager for every decoration.
DECORATED_HINTS = "2, 0, 1, 0, 0"


# A title font large enough that the title bar is taller than the 20 pixels
# below which a frame is not taken for a title bar (the default theme's is 20).
OPENBOX_CONFIG = """<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme>
    <font place="ActiveWindow"><name>sans</name><size>22</size></font>
    <font place="InactiveWindow"><name>sans</name><size>22</size></font>
  </theme>
</openbox_config>
"""


class TitleBarTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vorq-titlebar-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        config = os.path.join(self.tmp, "rc.xml")
        with open(config, "w") as f:
            f.write(OPENBOX_CONFIG)
        self.desktop = Desktop(window_manager=False)
        self.desktop.start()
        self.addCleanup(self.desktop.stop)
        wm = subprocess.Popen(["openbox", "--sm-disable", "--config-file", config], env=self.desktop.env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.desktop.procs.append(wm)
        wait_until(lambda: "window id" in self.desktop.xprop_root("_NET_SUPPORTING_WM_CHECK"), 30,
                   what="the window manager")

    def frame_top(self, wid):
        extents = self.desktop.prop(wid, "_NET_FRAME_EXTENTS")
        numbers = re.findall(r"\d+", extents.split("=", 1)[-1]) if "=" in extents else []
        return int(numbers[2]) if len(numbers) == 4 else None

    def test_a_frame_the_window_manager_put_back_goes_again_on_the_next_resize(self):
        sample = SampleAssistant(os.path.join(self.tmp, "record"))
        project = os.path.join(self.tmp, "project")
        shell = Shell(self.desktop, args=["--project", project], cwd=SAMPLE_ASSISTANT, env=sample.env)
        self.addCleanup(shell.cleanup)
        shell.start()
        wid = self.desktop.wait_window(WORKSPACE, timeout=60)
        wait_until(lambda: self.frame_top(wid) == 0, 20, what="the frameless window")
        time.sleep(1)

        # The window manager is told the window wants its frame back.
        self.desktop.run("xprop", "-id", str(wid), "-f", "_MOTIF_WM_HINTS", "32c", "-set", "_MOTIF_WM_HINTS",
                         DECORATED_HINTS, check=True)
        wait_until(lambda: (self.frame_top(wid) or 0) > 20, 10, what="the window manager's frame")
        g = self.desktop.geometry(wid)
        self.desktop.run("xdotool", "windowsize", str(wid), str(g["width"] - 40), str(g["height"] - 40), check=True)

        wait_until(lambda: self.frame_top(wid) == 0, 10, what="the frame to go again")
        log = os.path.join(project, "logs", "desktop-shell.log")
        text = wait_until(lambda: os.path.exists(log) and open(log, encoding="utf-8").read(), 10, what="the shell log")
        self.assertIn("window: the native title bar came back (decorated=false", text)
        self.assertIn("hidden again (ok)", text)


if __name__ == "__main__":
    unittest.main()
