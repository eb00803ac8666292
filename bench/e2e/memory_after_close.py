#!/usr/bin/env python3
"""Resident memory of the library's process before and after many channels, in two settings.

A client that stays open (a service keeps one for days while channels come and go): the
resident size with the client idle (a warm-up channel opened and closed on it, and its memory
handed back), with N channels open and a few rows appended on each, and after closing them while
the client stays open, once the client's quiet period after closes has passed (it hands the
freed memory back then); the goal is to end within 2 times the idle figure.

Then the last client going: a warm-up client (one channel) is opened and closed, then one client
opens N channels at once, appends a few rows on each, closes every channel and itself, and the
host drops its objects; the resident size after the warm-up and a few seconds after the drop.

Runs against the service emulator in its own process, as bench/e2e/e2e_bench.py does.

    PYTHONPATH=build/<release dir>/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/memory_after_close.py [--channels 1000] [--rows 100]

The library must be built with the emulator's CA as extra trust anchor (as tools/run.sh does)."""
from __future__ import annotations

import argparse
import gc
import os
import platform
import random
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_bench import emulator_process  # noqa: E402
from ingest_main import Callback, ndjson_rows  # noqa: E402


def resident_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise SystemExit("no VmRSS in /proc/self/status")


def open_append_close(client, name: str, channels: int, rows: bytes, count: int) -> float:
    """Opens `channels` channels of `client`, appends `rows` on each, closes them; the resident
    size (MB) with every channel open and its rows appended."""
    opened = [client.open_channel(f"{name}_{k}", Callback())[0] for k in range(channels)]
    for channel in opened:
        channel.append_rows(rows, count, False, "0", str(count - 1))
    peak = resident_mb()
    for channel in opened:
        channel.close()
    return peak


def channels_round(ffi, config, name: str, channels: int, rows: bytes, count: int) -> float:
    """Opens, appends to and closes `channels` channels of one client, then closes the client;
    the resident size (MB) with every channel open and its rows appended."""
    client = ffi.PyClient(name, "MEMORY_DB", "PUBLIC", "MEMORY_PIPE", properties=config)
    peak = open_append_close(client, name, channels, rows, count)
    client.close()
    return peak


def open_client(ffi, config, rows: bytes, count: int, channels: int, quiet: float) -> str:
    """The client that stays open: idle, with `channels` channels, and after they closed and the
    client's quiet period passed."""
    client = ffi.PyClient("stays_open", "MEMORY_DB", "PUBLIC", "MEMORY_PIPE", properties=config)
    open_append_close(client, "warm", 1, rows, count)
    gc.collect()
    time.sleep(quiet)
    idle = resident_mb()
    peak = open_append_close(client, "many", channels, rows, count)
    gc.collect()
    time.sleep(quiet)
    after = resident_mb()
    client.close()
    return (f"a client that stays open: {idle:.1f} MB idle, {peak:.1f} MB with {channels} "
            f"channels open, {after:.1f} MB {quiet:.0f} s after closing them "
            f"({after / idle:.2f} of the idle figure)")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--channels", type=int, default=1000)
    p.add_argument("--rows", type=int, default=100, help="rows appended on each channel")
    p.add_argument("--settle-seconds", type=float, default=3)
    p.add_argument("--quiet-seconds", type=float, default=13,
                   help="wait after closes with the client open (its quiet period is 10 s)")
    a = p.parse_args()
    import _python_ffi as ffi

    os.environ.setdefault("BR_LOG_LEVEL", "error")
    ffi.bootstrap(platform.python_version())
    rows = ndjson_rows(0, a.rows, random.Random(1))
    with emulator_process() as info:
        config = {"url": info["url"], "account": info["account"], "user": info["user"],
                  "private_key_file": info["private_key_file"]}
        print(open_client(ffi, config, rows, a.rows, a.channels, a.quiet_seconds), flush=True)
        gc.collect()
        time.sleep(a.settle_seconds)
        channels_round(ffi, config, "warm_up", 1, rows, a.rows)
        gc.collect()
        time.sleep(a.settle_seconds)
        before = resident_mb()
        peak = channels_round(ffi, config, "many", a.channels, rows, a.rows)
        gc.collect()
        time.sleep(a.settle_seconds)
        after = resident_mb()
    print(f"the last client going: {before:.1f} MB after the warm-up client, {peak:.1f} MB with "
          f"{a.channels} channels open, {after:.1f} MB after closing them and their client "
          f"({after / before:.2f} of the first figure)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
