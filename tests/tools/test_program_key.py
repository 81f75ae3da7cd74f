"""The program a build makes, whatever it was built for, trusts the release
key (config/app.json, or the key file a packager names) and never a key whose
secret half lies in this repository; only the tests' own program carries the
tests' key, deadlines and inspector switch. Searches the built files for each
key's base64 text, as the program holds it. A key file a packager names is
checked when the build is configured, whatever its spelling."""
import base64
import glob
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("VORQ_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PROGRAM = os.environ.get("VORQ_PROGRAM", "")
TEST_PROGRAM = os.environ.get("VORQ_BINARY", "")
# What the build was configured with: empty for app.json's key.
CHOSEN_KEY_FILE = os.environ.get("VORQ_UPDATER_PUBKEY_FILE", "")
CMAKE = os.environ.get("VORQ_CMAKE") or shutil.which("cmake")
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


def key_file_lines(path):
    comment, key, *_ = read(path).split(b"\n")
    return comment, key


@unittest.skipUnless(CMAKE, "no cmake")
class ConfiguredKeyFile(unittest.TestCase):
    """Configures a scratch build of this source with one key file after
    another: a spelling the updater reads as a repository key is refused, as
    is a file it cannot read; another key is trusted in any spelling the
    updater reads."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.build = os.path.join(cls.tmp.name, "build")
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def configure(self, text):
        ConfiguredKeyFile.count += 1
        path = os.path.join(self.tmp.name, f"key-{self.count}.pub")
        with open(path, "wb") as f:
            f.write(text)
        return subprocess.run([CMAKE, "-S", str(SOURCE), "-B", self.build, "-DVORQ_TESTS=OFF",
                               f"-DVORQ_UPDATER_PUBKEY_FILE={path}"], capture_output=True, text=True)

    def test_key_files(self):
        comment, key = key_file_lines(SOURCE / "tests" / "updater" / "test-key.pub")
        _, other_key = key_file_lines(SOURCE / "tests" / "updater" / "other-key.pub")
        blob = base64.b64decode(key)
        # Whoever holds the secret key writes any key id into a signature.
        renamed = base64.b64encode(blob[:2] + bytes(8) + blob[10:])
        fresh = base64.b64encode(b"Ed" + bytes(range(8)) + hashlib.sha256(b"another key").digest())
        fresh_comment = b"untrusted comment: minisign public key 0706050403020100"
        secret, unreadable, trusted = "secret half is tests/updater/", "updater can read", None
        cases = [
            # (what the file holds, text configuring says, or None when it succeeds)
            ("the key line alone", key + b"\n", secret),
            ("the key line alone, no line end", key, secret),
            ("no final newline", comment + b"\n" + key, secret),
            ("another untrusted comment", b"untrusted comment: release key\n" + key + b"\n", secret),
            ("an empty untrusted comment", b"untrusted comment: \n" + key + b"\n", secret),
            ("spaces after the comment", comment + b"   \n" + key + b"\n", secret),
            ("a blank line after the key", comment + b"\n" + key + b"\n\n", secret),
            ("blank lines after the key", comment + b"\n" + key + b"\n\n\n\n", secret),
            ("CRLF line ends", comment + b"\r\n" + key + b"\r\n", secret),
            ("CRLF line ends and a blank line", comment + b"\r\n" + key + b"\r\n\r\n", secret),
            ("the key line alone with CRLF", key + b"\r\n", secret),
            ("another key id", comment + b"\n" + renamed + b"\n", secret),
            # The updater's base64 reads any byte above 0x7f as "/".
            ("a byte above 0x7f for a /", comment + b"\n" + key.replace(b"/", b"\xff", 1) + b"\n", secret),
            ("the other key's line alone", other_key + b"\n", secret),
            ("the file as it is", read(SOURCE / "tests" / "updater" / "test-key.pub"), secret),
            ("a space before the key", comment + b"\n " + key + b"\n", unreadable),
            ("a blank line before the key", comment + b"\n\n" + key + b"\n", unreadable),
            ("a first line that is no comment", b"minisign public key\n" + key + b"\n", unreadable),
            ("the base64 of the file, as app.json holds a key",
             base64.b64encode(comment + b"\n" + key + b"\n"), unreadable),
            ("another key", fresh_comment + b"\n" + fresh + b"\n", trusted),
            ("another key's line alone, no line end", fresh, trusted),
            ("another key, CRLF and a blank line", fresh_comment + b"\r\n" + fresh + b"\r\n\r\n", trusted),
        ]
        for name, text, says in cases:
            with self.subTest(name):
                run = self.configure(text)
                if says is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                else:
                    self.assertNotEqual(run.returncode, 0, "configuring succeeded")
                    # CMake wraps the message's lines.
                    self.assertIn(says, " ".join(run.stderr.split()))


class SecretKeysOfASource(unittest.TestCase):
    """Which keys count as the repository's, over a scratch source: the key a
    readable secret key makes, with or without a public key file beside it,
    and the public key file beside an encrypted one."""

    def test_secret_keys(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = pathlib.Path(tmp, "source")
            keys = source / "tests" / "keys"
            keys.mkdir(parents=True)
            # The tests' secret key alone, under another name.
            (keys / "plain.sec").write_bytes(read(SOURCE / "tests" / "updater" / "test-key.sec"))
            # An encrypted secret key (its kdf is scrypt), with its public key beside it.
            sealed = b"EdScB2" + bytes(range(152))
            sealed_key = base64.b64encode(b"Ed" + bytes(8) + hashlib.sha256(b"sealed key").digest())
            (keys / "sealed.sec").write_bytes(b"untrusted comment: minisign encrypted secret key\n" +
                                              base64.b64encode(sealed) + b"\n")
            (keys / "sealed.pub").write_bytes(b"untrusted comment: minisign public key\n" + sealed_key + b"\n")
            _, test_key = key_file_lines(SOURCE / "tests" / "updater" / "test-key.pub")
            _, other_key = key_file_lines(SOURCE / "tests" / "updater" / "other-key.pub")
            cases = [
                # (key file, refusal naming the secret key, or None when trusted)
                (test_key, "tests/keys/plain.sec"),
                (sealed_key, "tests/keys/sealed.sec"),
                (other_key, None),
            ]
            for key, secret in cases:
                with self.subTest(secret):
                    path = pathlib.Path(tmp, "key.pub")
                    path.write_bytes(key)
                    run = subprocess.run([sys.executable, str(SOURCE / "tools" / "check_update_key.py"), str(source),
                                          str(source / "build"), str(path)], capture_output=True, text=True)
                    if secret is None:
                        self.assertEqual(run.returncode, 0, run.stderr)
                    else:
                        self.assertNotEqual(run.returncode, 0)
                        self.assertIn(f"secret half is {secret},", run.stderr)


if __name__ == "__main__":
    unittest.main()
