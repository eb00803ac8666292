#!/usr/bin/env python3
"""Resident memory of the library's process before and after many channels, in two settings.

A client that stays open (a service keeps one for days while channels come and go): the
resident size with the client idle (a warm-up channel opened and closed on it, and its memory
handed back), with N channels open and a few rows appended on each, and after closing them while
the client stays open, once the client's quiet period after closes has passed (it hands the
freed memory back then); the goal is to end within 2 times the idle figure.

With --cycles N, the client that stays open goes through N cycles of opening the channels,
appending to them and closing them: after each, the resident size against the idle figure (the
goal: within 2 times, and no growth from one cycle to the next), the peak resident size of the
cycle (VmHWM, reset at its start), and glibc's heap (what its arenas and mappings hold, and what
of it is in use, also two seconds after the closes). With --age-seconds S the cycles begin once
the client is S seconds old: past five minutes its telemetry reports come only every reporting
interval (300 s), so the closed channels' figures wait that long for theirs. Then closes that keep coming: the channels of one more cycle are closed but a
few, which then close one every --trickle-seconds; the resident size while they do.

Then the last client going: a warm-up client (one channel) is opened and closed, then one client
opens N channels at once, appends a few rows on each, closes every channel and itself, and the
host drops its objects; the resident size after the warm-up and a few seconds after the drop.

Runs against the service emulator in its own process, as bench/e2e/e2e_bench.py does.

    PYTHONPATH=build/<release dir>/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/memory_after_close.py [--channels 1000] [--rows 100]

The library must be built with the emulator's CA as extra trust anchor (as tools/run.sh does)."""
from __future__ import annotations

import argparse
import ctypes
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


def status_mb(field: str) -> float:
    """A size of this process from /proc/self/status (VmRSS, VmHWM), in MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise SystemExit(f"no {field} in /proc/self/status")


def resident_mb() -> float:
    return status_mb("VmRSS")


def reset_peak() -> None:
    """Starts VmHWM (the peak resident size) again from the current resident size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_mb() -> float:
    return status_mb("VmHWM")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                                               "usmblks", "fsmblks", "uordblks", "fordblks",
                                               "keepcost")]


def heap_text() -> str:
    """glibc's heap: what its arenas and mapped blocks hold, and what of it is allocated."""
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _Mallinfo2
        m = libc.mallinfo2()
    except (OSError, AttributeError):
        return "heap: unknown"
    held = (m.arena + m.hblkhd) / (1 << 20)
    used = (m.uordblks + m.hblkhd) / (1 << 20)
    return f"heap {held:.0f} MB held, {used:.1f} MB in use"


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


def cycles(ffi, config, rows: bytes, count: int, channels: int, rounds: int, quiet: float,
           trickle: float, trickle_closes: int, age: float) -> None:
    """The client that stays open through `rounds` cycles of `channels` channels, begun once it
    is `age` seconds old, then closes that keep coming one every `trickle` seconds; prints a line
    per figure."""
    client = ffi.PyClient("cycles", "MEMORY_DB", "PUBLIC", "MEMORY_PIPE", properties=config)
    created = time.monotonic()
    open_append_close(client, "warm", 1, rows, count)
    gc.collect()
    time.sleep(max(quiet, age - (time.monotonic() - created)))
    idle = resident_mb()
    print(f"idle: {idle:.1f} MB; {heap_text()}; load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(rounds):
        reset_peak()
        started = time.monotonic()
        opened = open_append_close(client, f"cycle{r}", channels, rows, count)
        peak = peak_mb()
        busy = time.monotonic() - started
        gc.collect()
        time.sleep(2)
        early = heap_text()
        time.sleep(max(0.0, quiet - 2))
        after = resident_mb()
        print(f"cycle {r + 1} (client age {time.monotonic() - created:.0f} s): {opened:.1f} MB "
              f"with {channels} channels open, peak {peak:.1f} MB ({peak / idle:.2f} x idle) over "
              f"{busy:.1f} s; 2 s after closing them {early}; {after:.1f} MB {quiet:.0f} s after "
              f"({after / idle:.2f} x idle); {heap_text()}; load {os.getloadavg()[0]:.1f}",
              flush=True)
    # Closes that keep coming: all but `trickle_closes` channels close at once, then the rest
    # one every `trickle` seconds.
    opened = [client.open_channel(f"trickle_{k}", Callback())[0] for k in range(channels)]
    for channel in opened:
        channel.append_rows(rows, count, False, "0", str(count - 1))
    for channel in opened[trickle_closes:]:
        channel.close()
    closed_at = time.monotonic()
    samples = []
    for channel in opened[:trickle_closes]:
        time.sleep(trickle)
        channel.close()
        samples.append((time.monotonic() - closed_at, resident_mb()))
    text = ", ".join(f"{mb:.0f} MB ({mb / idle:.2f} x) at {t:.0f} s" for t, mb in samples[2::3])
    print(f"closes one every {trickle:g} s after {channels - trickle_closes} at once: {text}; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    client.close()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--channels", type=int, default=1000)
    p.add_argument("--rows", type=int, default=100, help="rows appended on each channel")
    p.add_argument("--settle-seconds", type=float, default=3)
    p.add_argument("--quiet-seconds", type=float, default=13,
                   help="wait after closes with the client open (its quiet period is 10 s)")
    p.add_argument("--cycles", type=int, default=0,
                   help="cycles of the client that stays open (then only those figures)")
    p.add_argument("--age-seconds", type=float, default=0,
                   help="with --cycles: the client's age when the cycles begin (e.g. 310)")
    p.add_argument("--trickle-seconds", type=float, default=4.5)
    p.add_argument("--trickle-closes", type=int, default=12)
    p.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                   help="a client property over the defaults (e.g. enable_telemetry_reporting=false)")
    a = p.parse_args()
    import _python_ffi as ffi

    os.environ.setdefault("BR_LOG_LEVEL", "error")
    ffi.bootstrap(platform.python_version())
    rows = ndjson_rows(0, a.rows, random.Random(1))
    with emulator_process() as info:
        config = {"url": info["url"], "account": info["account"], "user": info["user"],
                  "private_key_file": info["private_key_file"]}
        config |= dict(kv.split("=", 1) for kv in a.set)
        if a.cycles:
            cycles(ffi, config, rows, a.rows, a.channels, a.cycles, a.quiet_seconds,
                   a.trickle_seconds, a.trickle_closes, a.age_seconds)
            return 0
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
