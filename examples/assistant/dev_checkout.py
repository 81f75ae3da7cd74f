"""Builds a development checkout of the sample assistant, for tests of the
rebuild.

The shell takes its code folder for a development checkout when it holds
`frontend-v2/package.json` and the shell's own sources in
`desktop/vorqagent-shell/` (their `CMakeLists.txt`). This folder has the
first but not the second, so runs against it stay packaged. The checkout is a
copy of this folder (without caches and installed packages) with:
- `frontend-v2/node_modules/next`, an empty folder: the shell wants the
  front end's packages installed before it builds;
- `desktop/vorqagent-shell`, a symbolic link to the shell's sources.

    python3 examples/assistant/dev_checkout.py DEST [--shell-source DIR]

DEST may exist (a test's temporary folder); the shell's sources default to
the repository this sample lives in. Start the shell with DEST as its working
folder (or code folder) to run against the checkout.
"""

import argparse
import os
import shutil
import sys

SAMPLE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SHELL_SOURCE = os.path.dirname(os.path.dirname(SAMPLE))
SHELL_FOLDER = "vorqagent-shell"


def make_dev_checkout(dest, shell_source=DEFAULT_SHELL_SOURCE):
    """Builds the checkout in `dest` and returns its path."""
    shell_source = os.path.abspath(shell_source)
    if not os.path.isfile(os.path.join(shell_source, "CMakeLists.txt")):
        raise ValueError(f"{shell_source} holds no CMakeLists.txt: it is not the shell's source folder")
    dest = os.path.abspath(dest)
    shutil.copytree(SAMPLE, dest, dirs_exist_ok=True, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "node_modules"))
    os.makedirs(os.path.join(dest, "frontend-v2", "node_modules", "next"), exist_ok=True)
    os.makedirs(os.path.join(dest, "desktop"), exist_ok=True)
    link = os.path.join(dest, "desktop", SHELL_FOLDER)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(shell_source, link, target_is_directory=True)
    return dest


def main(argv=None):
    parser = argparse.ArgumentParser(prog="dev_checkout.py",
                                     description="Builds a development checkout of the sample assistant.")
    parser.add_argument("dest", help="the folder to build it in")
    parser.add_argument("--shell-source", default=DEFAULT_SHELL_SOURCE,
                        help="the shell's source folder (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        print(make_dev_checkout(args.dest, args.shell_source))
    except (OSError, ValueError) as e:
        print(f"dev_checkout.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
