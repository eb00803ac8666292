#!/usr/bin/env python3
"""End-to-end throughput through the Python front end against the service emulator (in its own
process, as tools/run.sh starts it): MB/s of NDJSON committed for one channel and for N channels,
beside a bare zstd level-3 loop over the same rows in the same run, and the emulator's own
capacity (tools/emulator/load.py). Each figure is given twice: up to the moment the last insert
was acknowledged (the flush wait), and up to the moment the channel status shows the last
offset committed (the client refreshes statuses once a second, so small runs round up to it).
The library's defaults put batches of 1 MiB and more into files on the stage; `--mode row`
raises the two row-mode limits so that every batch is inserted as rows.

    PYTHONPATH=build/<release dir>/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/e2e_bench.py [--mb 200] [--channels 1,2,4,8]

The library must be built with the emulator's CA as extra trust anchor (as tools/run.sh does)."""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import json
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tools" / "emulator"))

from ingest_main import Lane, generated_batches, wait_committed  # noqa: E402


def make_batches(mb: float):
    batches, size = [], 0
    for data, n in generated_batches(10 ** 9):
        batches.append((data, n))
        size += len(data)
        if size >= mb * 1e6:
            return batches, size


def bare_zstd(batches) -> float:
    import zstandard
    c = zstandard.ZstdCompressor(level=3)
    size = sum(len(d) for d, _ in batches)
    started = time.perf_counter()
    for data, _ in batches:
        c.compress(data)
    return size / (time.perf_counter() - started) / 1e6


def through_library(ffi, config, batches, channels: int, run: int) -> tuple[float, float]:
    """Each of `channels` threads sends every batch on its own channel; MB/s acknowledged and
    MB/s committed."""
    client = ffi.PyClient(f"bench_{run}", "BENCH_DB", "PUBLIC", "BENCH_PIPE", properties=config)
    lanes = [Lane(client, f"bench_{run}_{k}") for k in range(channels)]
    size = sum(len(d) for d, _ in batches) * channels
    started = time.perf_counter()

    def send(lane):
        for data, n in batches:
            lane.append(data, n)
        lane.channel.initiate_flush()
    threads = [threading.Thread(target=send, args=(lane,)) for lane in lanes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for lane in lanes:
        lane.channel.wait_for_flush(timeout_seconds=600)
    acknowledged = time.perf_counter() - started
    # Every lane at once: waited for one after the other, each would add its own status refresh.
    with concurrent.futures.ThreadPoolExecutor(len(lanes)) as pool:
        for lane, token in zip(lanes, pool.map(lambda lane: wait_committed(lane, 600), lanes)):
            if token != lane.last_token:
                raise SystemExit(f"{lane.name}: not every row committed")
    committed = time.perf_counter() - started
    for lane in lanes:
        lane.channel.close()
    client.close()
    return size / acknowledged / 1e6, size / committed / 1e6


@contextlib.contextmanager
def emulator_process():
    """The emulator with its stage in a process of its own; yields its info record."""
    with tempfile.TemporaryDirectory() as work:
        info_file = Path(work) / "emulator.json"
        log = open(Path(work) / "emulator.log", "wb")
        proc = subprocess.Popen([sys.executable, str(ROOT / "tools/emulator/emulator.py"),
                                 "serve", "--stage", "--info-file", str(info_file)],
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.monotonic() + 60
            while not (info_file.exists() and info_file.stat().st_size):
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("the emulator did not start: "
                                     + (Path(work) / "emulator.log").read_text()[-2000:])
                time.sleep(0.1)
            yield json.loads(info_file.read_text())
        finally:
            proc.terminate()
            proc.wait(timeout=60)
            log.close()


def append_overhead(ffi, config, batches, calls: int = 20000) -> tuple[float, float]:
    """Microseconds per append_rows call of one row (no wait; offset tokens made beforehand), and
    per copy of the same row into a new bytes object (what the call must do at
    least), on one plain channel whose rows are committed as they go. Warm: a first round is
    discarded."""
    rows = [line for data, _ in batches[:50] for line in data.splitlines()][:calls]
    client = ffi.PyClient("bench_append", "BENCH_DB", "PUBLIC", "BENCH_PIPE", properties=config)
    lane = Lane(client, "bench_append")

    def append_round():
        tokens = [str(lane.next + i) for i in range(len(rows))]
        append = lane.channel.append_rows
        started = time.perf_counter()
        for row, token in zip(rows, tokens):
            append(row, 1, False, token, token)
        elapsed = time.perf_counter() - started
        lane.next += len(rows)
        lane.rows += len(rows)
        return elapsed / len(rows) * 1e6

    def copy_round():
        started = time.perf_counter()
        for row, _ in zip(rows, rows):
            bytes(bytearray(row))
        return (time.perf_counter() - started) / len(rows) * 1e6

    append_round()
    per_call = min(append_round() for _ in range(3))
    per_copy = min(copy_round() for _ in range(3))
    lane.channel.initiate_flush()
    if wait_committed(lane, 600) != lane.last_token:
        raise SystemExit("bench_append: not every row committed")
    lane.channel.close()
    client.close()
    return per_call, per_copy


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mb", type=float, default=200, help="MB of NDJSON per channel")
    p.add_argument("--channels", default=f"1,2,4,{os.cpu_count()}")
    p.add_argument("--load-seconds", type=int, default=5)
    p.add_argument("--mode", choices=["default", "row"], default="default",
                   help="row: every batch inserted as rows (row-mode limits raised)")
    a = p.parse_args()
    import _python_ffi as ffi
    from nv_emulator import EmulatorClient

    batches, size = make_batches(a.mb)
    rows = sum(n for _, n in batches)
    print(f"rows: {rows} of NDJSON, {size / 1e6:.1f} MB per channel, "
          f"{size / rows:.0f} bytes per row on average")
    print(f"bare zstd level 3, one thread: {bare_zstd(batches):.1f} MB/s")
    os.environ.setdefault("BR_LOG_LEVEL", "error")
    ffi.bootstrap(platform.python_version())
    with emulator_process() as info:
        emu = EmulatorClient(info["url"], info["ca_file"])
        config = {"url": info["url"], "account": info["account"], "user": info["user"],
                  "private_key_file": info["private_key_file"]}
        if a.mode == "row":
            # Appends outrun the sends, so more than any row-mode limit is queued at each cycle:
            # the queue limit goes above what the run appends, and the batch limit just above a
            # full row batch of 4 MiB, whose bytes and rows together pass the default.
            config |= {"max_buffered_kb_for_rowset_mode": str(4 << 20),
                       "max_rowset_payload_size_mb": "8"}
        per_call, per_copy = append_overhead(ffi, config, batches)
        print(f"append_rows of one row: {per_call:.2f} us per call; copying the row: "
              f"{per_copy:.2f} us; overhead {per_call - per_copy:.2f} us per call")
        one = None
        for run, n in enumerate(int(c) for c in a.channels.split(",")):
            before = emu.state()["counters"]
            acked, mbps = through_library(ffi, config, batches, n, run)
            after = emu.state()["counters"]
            sent = {op: after.get(f"requests.{op}", 0) - before.get(f"requests.{op}", 0)
                    for op in ("insert_rows", "insert_files")}
            one = one or ((acked, mbps) if n == 1 else None)
            extra = (f" ({acked / (n * one[0]):.2f} and {mbps / (n * one[1]):.2f} of {n} x one "
                     f"channel)") if one and n > 1 else ""
            print(f"{n} channel(s): {acked:.1f} MB/s acknowledged, {mbps:.1f} MB/s "
                  f"committed{extra}; {sent['insert_rows']} row inserts, "
                  f"{sent['insert_files']} file registrations")
            print(f"  bare zstd level 3 again: {bare_zstd(batches):.1f} MB/s")
        violations = emu.state()["violation_counts"]
        if violations:
            print(f"emulator violations: {violations}")
    load = subprocess.run([sys.executable, str(ROOT / "tools/emulator/load.py"), "--scheme",
                           "https", "--clients", "1,4", "--seconds", str(a.load_seconds)],
                          capture_output=True, text=True)
    print("emulator capacity (tools/emulator/load.py):")
    print(load.stdout.strip() or load.stderr.strip()[-2000:])
    return 0


if __name__ == "__main__":
    sys.exit(main())
