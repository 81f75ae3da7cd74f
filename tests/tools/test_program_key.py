"""The program a build makes, whatever it was built for, trusts the release
key (config/app.json, or the key file a packager names) and never a key whose
secret half lies in this repository; only the tests' own program carries the
tests' key, deadlines and inspector switch. Searches the built files for each
key's base64 text, as the program holds it."""
import base64
import glob
import json
import os
import pathlib
import unittest

SOURCE = pathlib.Path(os.environ.get("VORQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PROGRAM = os.environ.get("VORQ_PROGRAM", "")
TEST_PROGRAM = os.environ.get("VORQ_BINARY", "")
# What the build was configured with: empty for app.json's key.
CHOSEN_KEY_FILE = os.environ.get("VORQ_UPDATER_PUBKEY_FILE", "")
# Only the tests' program reads it.
TEST_INSPECTOR_VARIABLE = b"VORQ_TEST_INSPECTOR_HTTP_SERVER"


def key_text(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read())


def repository_keys():
    """The public keys in the repository whose secret half lies beside them."""
    keys = {}
    tops = [p for p in SOURCE.iterdir() if p.is_dir() and p.name not in (".git", "build")]
    for sec in (s for top in tops for s in glob.glob(str(top / "**" / "*.sec"), recursive=True)):
        pub = sec[: -len(".sec")] + ".pub"
        if os.path.exists(pub):
            keys[os.path.relpath(pub, SOURCE)] = key_text(pub)
    return keys


def read(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(PROGRAM, "VORQ_PROGRAM names no program")
class ProgramKey(unittest.TestCase):
    def test_the_program_trusts_the_release_key_only(self):
        program = read(PROGRAM)
        if CHOSEN_KEY_FILE:
            release = key_text(CHOSEN_KEY_FILE)
        else:
            with open(SOURCE / "config" / "app.json", encoding="utf-8") as f:
                release = json.load(f)["updater"]["pubkey"].encode()
        self.assertTrue(release in program, "the program lacks the release key")
        keys = repository_keys()
        self.assertIn(os.path.join("tests", "updater", "test-key.pub"), keys)
        for name, text in keys.items():
            self.assertFalse(text in program, f"the program trusts {name}, whose secret key is in the repository")
        self.assertFalse(TEST_INSPECTOR_VARIABLE in program, "the program holds the tests' own settings")

    @unittest.skipUnless(TEST_PROGRAM, "VORQ_BINARY names no test program")
    def test_the_tests_program_trusts_the_tests_key(self):
        program = read(TEST_PROGRAM)
        self.assertTrue(key_text(SOURCE / "tests" / "updater" / "test-key.pub") in program, "no tests' key")
        self.assertTrue(TEST_INSPECTOR_VARIABLE in program, "no tests' inspector switch")


if __name__ == "__main__":
    unittest.main()
