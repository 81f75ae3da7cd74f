"""The script embedder: a script comes out of the compiled header as it is in
its file, whatever it holds (its line endings as LF, so that a checkout's do
not matter), or the build stops."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.environ["VORQ_SOURCE_DIR"], "tools")
sys.path.insert(0, TOOLS)
spec = importlib.util.spec_from_file_location("embed_scripts", os.path.join(TOOLS, "embed_scripts.py"))
embed = importlib.util.module_from_spec(spec)
spec.loader.exec_module(embed)

PRINT = """#include <cstdio>
#include "scripts.h"
int main() {
  std::fwrite(vorq::kFirst.data(), 1, vorq::kFirst.size(), stdout);
  std::fputs("|", stdout);
  std::fwrite(vorq::kSecond.data(), 1, vorq::kSecond.size(), stdout);
}
"""


class EmbedScriptsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    @unittest.skipUnless(shutil.which("c++"), "no C++ compiler")
    def test_the_compiled_text_is_the_file(self):
        first = ("const s = \"a \\\"quoted\\\" \\\\ text\";\n// )\" and R\"( and )js\" close nothing here\n"
                 "const t = '??=' + `\\u00e9 é`;\r\n\ttrailing space \n")
        second = ""
        pairs = [f"kFirst={self.write('first.js', first)}", f"kSecond={self.write('second.js', second)}"]
        with open(os.path.join(self.dir, "scripts.h"), "w", encoding="utf-8") as f:
            f.write(embed.generate(pairs))
        main = self.write("main.cc", PRINT)
        program = os.path.join(self.dir, "print")
        subprocess.run(["c++", "-std=c++2b", "-Wall", "-Werror", "-I", self.dir, main, "-o", program], check=True)
        out = subprocess.run([program], capture_output=True, check=True).stdout
        self.assertEqual(out, (first.replace("\r\n", "\n") + "|" + second).encode("utf-8"))

    def test_a_file_holding_the_end_marker_stops_the_build(self):
        path = self.write("bad.js", 'const end = ")' + embed.DELIMITER + '";\n')
        with self.assertRaises(SystemExit):
            embed.generate([f"kBad={path}"])

    def test_a_pair_without_a_name_or_file_stops_the_build(self):
        for pair in ("kName", "=file.js", "kName="):
            with self.subTest(pair=pair), self.assertRaises(SystemExit):
                embed.generate([pair])


if __name__ == "__main__":
    unittest.main()
