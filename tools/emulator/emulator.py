#!/usr/bin/python3
"""Entry point of the local service emulator; see nv_emulator/cli.py for the commands."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from nv_emulator.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
