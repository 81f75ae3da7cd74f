"""The engine's inspector switches in the user's session. A web developer may
have WEBKIT_INSPECTOR_HTTP_SERVER or WEBKIT_INSPECTOR_SERVER set; the
engine's HTTP inspector checks neither Host nor Origin, so a page anywhere on
the machine could then script the Workspace and its session cookie. The
program's windows serve no inspector whatever the session holds; only the
tests' build of the program opens one, on the address of its own variable."""
import os
import socket
import unittest

from harness import (BINARY, PROGRAM, SAMPLE_ASSISTANT, DesktopCase, SampleAssistant, Shell, free_port,
                     inspector_env, page_inspector, port_3010_free, wait_until)


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class InspectorEnvironmentTest(DesktopCase):
    tmp_prefix = "vorq-inspector-env-"

    def run_until_workspace(self, program, env, name):
        """Starts `program` on the sample assistant with `env` and waits until
        the Workspace window is up and its page was asked for: by then the
        engine has long started any inspector server it was asked for (it
        does so as its first web view is made, for the splash)."""
        wait_until(port_3010_free, 20, what="port 3010 to be free")
        sample = SampleAssistant(os.path.join(self.tmp, name))
        shell = Shell(self.desktop, args=["--project", os.path.join(self.tmp, name, "project")], cwd=SAMPLE_ASSISTANT,
                      env=dict(sample.env, **env), program=program)
        self.addCleanup(shell.cleanup)
        shell.start()
        self.desktop.wait_window("^Workspace$", timeout=60)
        sample.wait_request("/assistant/", timeout=30)
        return shell

    def test_the_sessions_inspector_variables_open_nothing(self):
        http, server, tests = free_port(), free_port(), free_port()
        session = {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{http}",
                   "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{server}"}
        cases = [
            # (what, program, environment, the port that must answer)
            ("the tests' build with its own variable", BINARY, dict(session, **inspector_env(tests)), tests),
            ("the program", PROGRAM, session, None),
            ("the program given the tests' variable", PROGRAM, dict(session, **inspector_env(tests)), None),
            ("the tests' build without its own variable", BINARY, session, None),
        ]
        for n, (what, program, env, answers) in enumerate(cases):
            with self.subTest(what):
                shell = self.run_until_workspace(program, env, f"run{n}")
                try:
                    if answers:
                        # The check below would see a server that is there.
                        page = page_inspector(answers, "http://127.0.0.1:3010/assistant/", timeout=30)
                        page.close()
                    for port in (http, server, tests):
                        if port != answers:
                            self.assertFalse(listening(port), f"something listens on {port}")
                finally:
                    shell.stop()


if __name__ == "__main__":
    unittest.main()
