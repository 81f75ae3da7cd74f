"""The asset embedder: which files go in, under which keys and types, and the script hashes."""
import base64
import hashlib
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

# The embedder imports its neighbours in tools/, as it does when the build runs it.
TOOLS = os.path.join(os.environ["VORQ_SOURCE_DIR"], "tools")
sys.path.insert(0, TOOLS)
spec = importlib.util.spec_from_file_location("embed_assets", os.path.join(TOOLS, "embed_assets.py"))
embed = importlib.util.module_from_spec(spec)
spec.loader.exec_module(embed)


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class EmbedAssetsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.ui = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_keys_types_and_skipped_files(self):
        files = {
            "index.html": "text/html", "splash.js": "text/javascript", "splash.css": "text/css",
            "assets/logo.png": "image/png", "assets/mascot/rig-body.webp": "image/webp",
            "assets/fonts/inter-variable-latin.woff2": "font/woff2", "assets/fonts/inter-OFL.txt": "text/plain",
        }
        for rel in files:
            write(self.ui, rel, b"x")
        for rel in ("src/logo.svg", "assets/README.md", "node_modules/a/index.js"):
            write(self.ui, rel, b"x")
        got = {key: mime for key, _, mime in embed.embedded_files(self.ui)}
        self.assertEqual(got, {"/" + rel: mime for rel, mime in files.items()})

    def test_script_hashes_in_order_and_line_ending_blind(self):
        text = b"(function () {\n  'use strict';\n})();\n"
        write(self.ui, "logs.js", b"logs\n")
        write(self.ui, "bridge.js", text.replace(b"\n", b"\r\n"))
        write(self.ui, "splash.js", b"splash\n")
        write(self.ui, "other.js", b"not hashed\n")
        want = "'sha256-" + base64.b64encode(hashlib.sha256(text).digest()).decode() + "'"
        hashes = embed.script_hashes(self.ui)
        self.assertEqual(len(hashes), 3)
        self.assertEqual(hashes[0], want)
        self.assertEqual(hashes[1:], [embed.script_hash(b"splash\n"), embed.script_hash(b"logs\n")])
        # A lone CR is content, not a line ending.
        self.assertNotEqual(embed.script_hash(b"a\rb"), embed.script_hash(b"a\nb"))

    def test_streams_decompress_to_the_file(self):
        raw = os.urandom(3000) + b"tail"
        packed = embed.brotli(raw)
        back = subprocess.run(["brotli", "-d", "-c", "-"], input=packed, capture_output=True, check=True).stdout
        self.assertEqual(back, raw)


if __name__ == "__main__":
    unittest.main()
