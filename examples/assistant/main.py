"""Sample assistant for the VorqAgent desktop shell.

The shell recognises this folder as the assistant's code by this file and
launcher/desktop_host.py. Running it directly starts the desktop host, the same
as `python3 -m launcher.desktop_host --project DIR`.
"""

import sys

from launcher.desktop_host import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
