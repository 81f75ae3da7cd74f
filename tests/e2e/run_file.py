"""Runs one end-to-end test file as `python3 -m unittest -v FILE` does, and
writes each case it skipped, with the reason, to VORQ_SKIP_REPORTS/<test>.skips
(one JSON object a line), where scripts/test lists them: ctest reads a file
whose cases all skipped as passed.

    python3 run_file.py test_web_devtools"""
import json
import os
import sys
import unittest


class SkipReportingResult(unittest.TextTestResult):
    report = None   # the file this run's skips go to, or None

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        if not self.report:
            return
        # A case's id is module.Class.method; a subtest's adds its parameters;
        # a skip in setUpClass or setUpModule names that instead.
        name = test.id()
        module = sys.argv[1]
        case = name[len(module) + 1:] if name.startswith(module + ".") else name
        with open(self.report, "a", encoding="utf-8") as f:
            f.write(json.dumps({"test": f"e2e.{module}", "case": case, "reason": reason}) + "\n")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: run_file.py TEST_MODULE")
    folder = os.environ.get("VORQ_SKIP_REPORTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        SkipReportingResult.report = os.path.join(folder, f"e2e.{sys.argv[1]}.skips")
        # ctest runs a failed file again: only the last run's skips stand.
        try:
            os.remove(SkipReportingResult.report)
        except FileNotFoundError:
            pass
    # As `python3 -m unittest`: the file is found in the current folder.
    sys.path.insert(0, os.getcwd())
    runner = unittest.TextTestRunner(verbosity=2, resultclass=SkipReportingResult)
    unittest.main(module=None, argv=[sys.argv[0], sys.argv[1]], testRunner=runner)


if __name__ == "__main__":
    main()
