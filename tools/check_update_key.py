#!/usr/bin/env python3
"""Refuses an update key file that the program could not read, or would read
as a key whose secret half lies in the repository. Run when the build is
configured; says why on the error output and exits 1.

Usage: check_update_key.py SOURCE_DIR BINARY_DIR KEY_FILE

The file is read the way the updater reads it (src/platform/minisign.cc), and
what is compared is the key it yields, not the file's text: the key line
alone, another comment, other line ends or blank lines after the key all make
the program trust the same key. Any key id goes with it, as the holder of the
secret key writes the key id into each signature.
"""
import base64
import binascii
import ctypes
import ctypes.util
import functools
import os
import subprocess
import sys

UNTRUSTED = b"untrusted comment: "
SODIUM_BASE64_VARIANT_ORIGINAL = 1
KEY_BLOB_SIZE = 2 + 8 + 32
# A minisign secret key: algorithm, kdf and checksum algorithms, the kdf's
# salt and limits, then key id, secret key (seed and public half) and checksum,
# those three encrypted when the kdf is not "\0\0".
SECRET_KEY_SIZE = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32
SECRET_KEY_ID = 54
# Where the secret keys lie when the source is not a git checkout of its own,
# and where they always lie, tracked or not yet.
KEY_FOLDERS = ("tests", "fuzz")
SKIPPED_FOLDERS = {".git", "build", "node_modules"}


class UnreadableKey(Exception):
    pass


def split_lines(data):
    """Lines as the program splits them: on LF, each losing one final CR."""
    if not data:
        return []
    lines = data.split(b"\n")
    if data.endswith(b"\n"):
        lines.pop()
    return [line[:-1] if line.endswith(b"\r") else line for line in lines]


@functools.cache
def sodium():
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    if lib.sodium_init() < 0:
        sys.exit("check_update_key: libsodium did not start")
    lib.sodium_base642bin.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                      ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
    return lib


def from_base64(text):
    """The program's strict base64 decoding, by the same libsodium call, so
    that every text it takes is taken here too (libsodium reads any byte
    above 0x7f as "/"); None when it refuses the text."""
    source = ctypes.create_string_buffer(text, len(text))
    out = ctypes.create_string_buffer(len(text) // 4 * 3 + 3)
    length = ctypes.c_size_t()
    end = ctypes.c_void_p()
    if (sodium().sodium_base642bin(out, len(out), source, len(text), None, ctypes.byref(length), ctypes.byref(end),
                                   SODIUM_BASE64_VARIANT_ORIGINAL) != 0
            or end.value != ctypes.addressof(source) + len(text)):
        return None
    return out.raw[:length.value]


def read_key_line(line):
    blob = from_base64(line)
    if blob is None or len(blob) != KEY_BLOB_SIZE:
        raise UnreadableKey("its key line is not the base64 of a minisign public key")
    if blob[:2] != b"Ed":
        raise UnreadableKey("its key uses an unknown algorithm")
    return blob[2:10], blob[10:]


def read_public_key(data):
    """(key id, key) of a public key file's bytes, as the program reads them."""
    lines = split_lines(data)
    while lines and not lines[-1]:
        lines.pop()
    if not lines:
        raise UnreadableKey("it holds no key")
    if len(lines) > 2:
        raise UnreadableKey("it holds more than a comment line and a key line")
    if len(lines) == 2 and not lines[0].startswith(UNTRUSTED):
        raise UnreadableKey('its first line does not begin "untrusted comment: "')
    return read_key_line(lines[-1])


def public_half(seed):
    """The Ed25519 public key of a 32-byte seed, as the signing tool derives it."""
    public = ctypes.create_string_buffer(32)
    secret = ctypes.create_string_buffer(64)
    if sodium().crypto_sign_seed_keypair(public, secret, seed) != 0:
        sys.exit("check_update_key: libsodium could not derive a public key")
    return public.raw


def secret_key_publics(data):
    """The public keys a secret key file signs for, or None when it cannot be
    read without its password (or is no minisign secret key)."""
    lines = [line.strip() for line in split_lines(data)]
    lines = [line for line in lines if line]
    if not lines:
        return None
    try:
        blob = base64.b64decode(lines[-1], validate=True)
    except binascii.Error:
        return None
    if len(blob) != SECRET_KEY_SIZE or blob[:2] != b"Ed" or blob[2:4] != b"\0\0":
        return None
    secret = blob[SECRET_KEY_ID + 8:SECRET_KEY_ID + 8 + 64]
    # A signature verifies under the key the seed makes; the stored half is
    # what the signing tool hashes along, and is that key in any sound file.
    return {public_half(secret[:32]), secret[32:]}


def tracked_secret_keys(source):
    """The repository's .sec files by git, or None when the source is not a
    git checkout of its own."""
    try:
        top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"], capture_output=True, check=True)
        if os.path.realpath(top.stdout.decode().strip()) != os.path.realpath(source):
            return None
        files = subprocess.run(["git", "-C", source, "ls-files", "-z", "--", "*.sec"], capture_output=True,
                               check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return {os.path.join(source, name) for name in files.stdout.decode().split("\0") if name}


def walk_secret_keys(top, skipped):
    found = set()
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = [d for d in subfolders
                         if d not in SKIPPED_FOLDERS and os.path.realpath(os.path.join(folder, d)) not in skipped]
        found.update(os.path.join(folder, f) for f in files if f.endswith(".sec"))
    return found


def repository_keys(source, binary):
    """Each public key whose secret half lies in the repository, with that
    secret key file."""
    skipped = {os.path.realpath(binary)}
    secrets = tracked_secret_keys(source)
    if secrets is None:
        secrets = walk_secret_keys(source, skipped)
    for folder in KEY_FOLDERS:
        secrets |= walk_secret_keys(os.path.join(source, folder), skipped)
    keys = {}
    for secret in sorted(secrets):
        if not os.path.isfile(secret):
            continue
        with open(secret, "rb") as f:
            publics = secret_key_publics(f.read())
        name = os.path.relpath(secret, source)
        if publics is None:
            # Encrypted: the public key file beside it stands for it.
            public = secret[: -len(".sec")] + ".pub"
            if not os.path.isfile(public):
                continue
            try:
                with open(public, "rb") as f:
                    publics = {read_public_key(f.read())[1]}
            except UnreadableKey:
                continue
        for key in publics:
            keys.setdefault(key, name)
    return keys


def main():
    source, binary, key_file = sys.argv[1:4]
    with open(key_file, "rb") as f:
        data = f.read()
    try:
        _, key = read_public_key(data)
    except UnreadableKey as e:
        sys.exit(f"VORQ_UPDATER_PUBKEY_FILE is not a minisign public key file the updater can read: {e}.")
    name = repository_keys(source, binary).get(key)
    if name:
        sys.exit(f"VORQ_UPDATER_PUBKEY_FILE holds the key whose secret half is {name}, in the repository: "
                 "the program would install anything signed with it.")


if __name__ == "__main__":
    main()
