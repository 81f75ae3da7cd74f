"""The summary at the end of scripts/test, over scratch ctest runs: each skip
and second try is named, and under CI a skip fails the run."""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("VORQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SUMMARY = SOURCE / "scripts" / "test-summary"
RUN_FILE = SOURCE / "tests" / "e2e" / "run_file.py"

# A GoogleTest program's output for a skipped test, as ctest keeps it.
GTEST_SKIP_OUTPUT = """Running main() from gmock_main.cc
Note: Google Test filter = Suite.Name
[==========] Running 1 test from 1 test suite.
[ RUN      ] Suite.Name
/src/tests/unit/a_test.cc:12: Skipped
needs root to act as another user
[  SKIPPED ] Suite.Name (0 ms)
"""

# An end-to-end file: a case that runs, a case skipped whole, and a case
# whose one subtest is skipped while the rest of it runs.
E2E_FILE = '''
import unittest

class Scratch(unittest.TestCase):
    def test_runs(self):
        pass

    @unittest.skipUnless(False, "chromium is not installed")
    def test_skipped_whole(self):
        pass

    def test_part_skipped(self):
        with self.subTest(who="chromium"):
            self.skipTest("chromium is not installed")
        with open(__file__ + ".ran", "w") as f:
            f.write("the rest ran")
'''


def cmake_project(root, tests):
    """A scratch ctest project in `root` with `tests`: (name, shell command,
    properties)."""
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(scratch NONE)", "enable_testing()"]
    for name, command, properties in tests:
        lines.append(f"add_test(NAME {name} COMMAND sh -c [=[{command}]=])")
        if properties:
            lines.append(f"set_tests_properties({name} PROPERTIES {properties})")
    (root / "CMakeLists.txt").write_text("\n".join(lines) + "\n")


def run_scratch(tests, ci, env=None):
    """Configures and runs a scratch project as scripts/test runs the real
    one, then the summary: (its exit status, its output)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        cmake_project(root, [(n, c.replace("@ROOT@", str(root)), p) for n, c, p in tests])
        build, skips = root / "build", root / "skips"
        skips.mkdir()
        subprocess.run(["cmake", "-S", str(root), "-B", str(build)], check=True, capture_output=True)
        run_env = dict(os.environ, VORQ_SKIP_REPORTS=str(skips), **(env or {}))
        ctest = subprocess.run(["ctest", "-j2", "--repeat", "until-pass:2", "--output-junit", str(root / "junit.xml")],
                               cwd=build, env=run_env, capture_output=True, text=True)
        (root / "ctest.log").write_text(ctest.stdout + ctest.stderr)
        r = subprocess.run([sys.executable, str(SUMMARY), "--log", str(root / "ctest.log"), "--junit",
                            str(root / "junit.xml"), "--skips", str(skips)] + (["--ci"] if ci else []),
                           capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class TestSummary(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.root = pathlib.Path(self.tmp.name)
        (self.root / "test_scratch.py").write_text(E2E_FILE)
        gtest = self.root / "gtest_skip.txt"
        gtest.write_text(GTEST_SKIP_OUTPUT)
        sandbox = self.root / "sandbox_skip.txt"
        sandbox.write_text(GTEST_SKIP_OUTPUT.replace("needs root to act as another user",
                                                     "this sandbox allows no seccomp filter to refuse threads"))
        flag = self.root / "flaky-ran-once"
        self.tests = {
            "ok": ("echo fine", ""),
            # Fails its first try, passes the second.
            "Suite.AVeryLongNameThatTakesTheWholeColumnOfCtestsStatusLineAndMore":
                (f"if [ -e {flag} ]; then echo second; else touch {flag}; exit 1; fi", ""),
            "Suite.Name": (f"cat {gtest}", r'SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"'),
            "Threads.Refused": (f"cat {sandbox}", r'SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"'),
            "e2e.test_scratch": (f"cd {self.root} && {sys.executable} {RUN_FILE} test_scratch", ""),
        }

    def run_summary(self, names, ci):
        return run_scratch([(n, *self.tests[n]) for n in names], ci)

    def test_skips_and_second_tries_are_named_and_ci_refuses_a_skip(self):
        names = list(self.tests)
        cases = [
            # (ci, exit status, lines that must be there)
            (False, 0, ["skipped (4):",
                        "  Suite.Name (needs root to act as another user)",
                        "  Threads.Refused (this sandbox allows no seccomp filter to refuse threads)",
                        "  e2e.test_scratch: Scratch.test_part_skipped (who='chromium') (chromium is not installed)",
                        "  e2e.test_scratch: Scratch.test_skipped_whole (chromium is not installed)",
                        "passed only on the second try (1):",
                        "  Suite.AVeryLongNameThatTakesTheWholeColumnOfCtestsStatusLineAndMore",
                        "5 passed, 0 failed"]),
            # The sandbox's gap is listed, not refused.
            (True, 1, ["FAILED under CI: 3 skipped for a prerequisite that CI installs:",
                       "  Suite.Name (needs root to act as another user)",
                       "  e2e.test_scratch: Scratch.test_skipped_whole (chromium is not installed)",
                       "3 passed, 2 failed"]),
        ]
        for ci, status, expected in cases:
            with self.subTest(ci=ci):
                (self.root / "flaky-ran-once").unlink(missing_ok=True)
                code, out = self.run_summary(names, ci)
                self.assertEqual(code, status, out)
                lines = out.splitlines()
                for line in expected:
                    self.assertIn(line, lines, out)
                self.assertEqual(lines[-1], expected[-1], out)
                # The subtest's skip left the rest of its case running.
                self.assertEqual((self.root / "test_scratch.py.ran").read_text(), "the rest ran")

    def test_a_clean_run_and_a_failure(self):
        cases = [
            # (tests, ci, exit status, last lines)
            (["ok"], True, 0, ["skipped: none", "passed only on the second try: none", "1 passed, 0 failed"]),
            ([], True, 0, ["skipped: none", "passed only on the second try: none", "0 passed, 0 failed"]),
        ]
        for names, ci, status, expected in cases:
            with self.subTest(names=names):
                code, out = self.run_summary(names, ci)
                self.assertEqual(code, status, out)
                self.assertEqual(out.splitlines()[-len(expected):], expected, out)
        failures = [
            # (tests, last line)
            ([("ok", "true", ""), ("bad", "echo nope; exit 1", "")], "1 passed, 1 failed"),
            # ctest writes a test it did not run, as its setup failed, as skipped.
            ([("setup", "exit 1", "FIXTURES_SETUP f"), ("needs", "true", "FIXTURES_REQUIRED f")], "0 passed, 2 failed"),
        ]
        for tests, last in failures:
            with self.subTest(tests=[t[0] for t in tests]):
                code, out = run_scratch(tests, ci=False)
                self.assertEqual((code, out.splitlines()[-1]), (1, last), out)
                self.assertIn("skipped: none", out.splitlines(), out)

    def test_the_runner_keeps_only_the_last_runs_skips(self):
        reports = self.root / "reports"
        reports.mkdir()
        stale = reports / "e2e.test_scratch.skips"
        stale.write_text(json.dumps({"test": "e2e.test_scratch", "case": "Scratch.test_gone", "reason": "old"}) + "\n")
        r = subprocess.run([sys.executable, str(RUN_FILE), "test_scratch"], cwd=self.root, capture_output=True,
                           text=True, env=dict(os.environ, VORQ_SKIP_REPORTS=str(reports)))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("OK (skipped=2)", r.stderr)
        cases = sorted(json.loads(line)["case"] for line in stale.read_text().splitlines())
        self.assertEqual(cases, ["Scratch.test_part_skipped (who='chromium')", "Scratch.test_skipped_whole"])


if __name__ == "__main__":
    unittest.main()
