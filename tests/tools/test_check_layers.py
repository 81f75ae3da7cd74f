"""The layer check over scratch source trees: what each layer may include."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("VORQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
CHECK = SOURCE / "scripts" / "check-layers"


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, include in files.items():
            f = pathlib.Path(root, "src", path)
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(f'#include "{include}"\n' if include else "")
        return subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_includes_by_layer(self):
        cases = [
            # (including file, included header, accepted)
            ("core/a.cc", "platform/platform.h", True),
            ("core/a.cc", "core/b.h", True),
            ("features/boot/a.cc", "core/app.h", True),
            ("features/boot/a.cc", "features/boot/b.h", True),
            ("commands/a.cc", "features/web/b.h", True),
            ("app/a.cc", "commands/b.h", True),
            ("app/entry.cc", "platform/gtk/gtk_platform.h", True),
            ("platform/gtk/a.cc", "platform/platform.h", True),
            ("platform/a.cc", "core/app.h", False),
            ("core/a.cc", "features/boot/boot.h", False),
            ("core/a.cc", "commands/dispatcher.h", False),
            ("features/boot/a.cc", "features/main_window/main_window.h", False),
            ("features/web/a.h", "commands/commands.h", False),
            ("commands/a.cc", "app/setup.h", False),
            ("core/a.cc", "platform/gtk/gtk_platform.h", False),
            ("platform/a.cc", "platform/gtk/gtk_platform.h", False),
        ]
        for including, included, accepted in cases:
            with self.subTest(including=including, included=included):
                result = run_check({including: included})
                self.assertEqual(result.returncode, 0 if accepted else 1, result.stdout)
                if not accepted:
                    self.assertIn(f"src/{including}:1:", result.stdout)

    def test_the_source_tree_keeps_its_layers(self):
        result = subprocess.run([sys.executable, str(CHECK), str(SOURCE)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
