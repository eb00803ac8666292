#!/usr/bin/env python3
"""Threads and resident memory of a Python host with many elastic channels that call it back,
and how a host whose callbacks take no completions affects the rest of the library.

Threads: one client opens elastic channels one after another, each with a callback object, and
appends one row with a wait for completion on each; once every channel has called back, the
process's thread count (/proc/self/status Threads) and resident size (VmRSS) are printed at 1, 500,
1,000 and 2,000 open channels (--counts).

Blocked callbacks (--blocked N, default 10): N elastic channels whose mark_complete waits until
the end of the run, each appended to (with a wait for completion) and flushed in a loop of its own
until the service took --batches batches of it (default 1,100, past the 1,024 completions a
channel holds for its host), the library refused the append as saturated, or the service took no
batch for 5 s; then, with those callbacks still blocked: how long an open of another channel and
a status query take (each given --patience seconds), and how long a plain channel's rows take to
reach the service.

Runs against the service emulator in its own process (plain HTTP, no stage):

    PYTHONPATH=build/dev/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/callback_threads.py [--counts 1,500,1000,2000] [--blocked 10]
"""
from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e_bench import emulator_process  # noqa: E402


def status_field(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {field} in /proc/self/status")


def error_code(e: RuntimeError) -> str | None:
    try:
        return json.loads(str(e)).get("error_code")
    except (ValueError, AttributeError):
        return None


class Counting:
    """Counts the completions it hears, across channels."""

    def __init__(self, heard):
        self.heard = heard

    def mark_complete(self, ranges, ok, *rest):
        with self.heard:
            self.heard.count += 1
            self.heard.notify_all()

    def invalidate_all_pending_futures(self, *args):
        pass


class Heard(threading.Condition):
    count = 0


def open_elastic(client, name, callback):
    plain, _ = client.open_channel(name, Counting(Heard()))
    plain.close(wait_for_flush=False)
    return client.open_channel(name, callback, is_elastic=True)[0]


def measure_threads(ffi, config, counts: list[int]) -> None:
    client = ffi.PyClient("threads", "DB", "SCHEMA", "PIPE", properties=config)
    heard = Heard()
    channels = []
    for target in counts:
        while len(channels) < target:
            channel = open_elastic(client, f"threads_{len(channels)}", Counting(heard))
            channel.append_rows(b'{"a": 1}', 1, True)
            channel.initiate_flush()
            channels.append(channel)
        with heard:
            if not heard.wait_for(lambda: heard.count >= len(channels), 120):
                raise SystemExit(f"{heard.count} of {len(channels)} completions heard")
        time.sleep(0.5)
        print(f"{len(channels):5d} open elastic channels: {status_field('Threads'):5d} threads, "
              f"VmRSS {status_field('VmRSS') / 1024:7.1f} MB", flush=True)
    client.close(wait_for_flush=False)


class Blocked:
    """Holds every completion until `go` is set."""

    def __init__(self, go: threading.Event):
        self.go = go
        self.entered = threading.Event()

    def mark_complete(self, *args):
        self.entered.set()
        self.go.wait()

    def invalidate_all_pending_futures(self, *args):
        pass


def timed(what, patience: float) -> str:
    """Runs what() on a thread of its own; its time, or that it gave no answer in time."""
    done = threading.Event()
    outcome = {}

    def body():
        started = time.monotonic()
        try:
            what()
            outcome["text"] = f"{(time.monotonic() - started) * 1000:.0f} ms"
        except RuntimeError as e:
            outcome["text"] = f"failed after {(time.monotonic() - started) * 1000:.0f} ms: " \
                              f"{error_code(e)}"
        done.set()

    threading.Thread(target=body, daemon=True).start()
    if not done.wait(patience):
        return f"no answer in {patience:.0f} s"
    return outcome["text"]


def batches_by_channel(control) -> dict:
    """Row batches the service took, by channel name."""
    return {key.rsplit("/", 1)[-1]: ch["row_batches"] for key, ch in control.channels().items()}


def measure_blocked(ffi, config, control, blocked: int, batches: int, patience: float) -> None:
    client = ffi.PyClient("blocked", "DB", "SCHEMA", "PIPE", properties=config)
    go = threading.Event()
    names = [f"blocked_{i}" for i in range(blocked)]
    stuck = [open_elastic(client, name, Blocked(go)) for name in names]
    healthy, _ = client.open_channel("healthy", Counting(Heard()))
    refused = [False] * blocked
    done = threading.Event()

    def fill(i):
        channel = stuck[i]
        while not done.is_set():
            try:
                channel.append_rows(b'{"a": 1}', 1, True)
            except RuntimeError as e:
                if error_code(e) == "ReceiverSaturated":
                    refused[i] = True
                    return
                raise
            channel.initiate_flush()
            time.sleep(0.002)

    fillers = [threading.Thread(target=fill, args=(i,), daemon=True) for i in range(blocked)]
    started = time.monotonic()
    for t in fillers:
        t.start()
    # Until every channel's host holds the completions of `batches` batches, or was refused, or
    # the service takes no batch for 5 s.
    last, last_change = -1, time.monotonic()
    while True:
        time.sleep(0.2)
        seen = batches_by_channel(control)
        counts = [seen.get(name, 0) for name in names]
        if all(c >= batches or r for c, r in zip(counts, refused)):
            break
        if sum(counts) != last:
            last, last_change = sum(counts), time.monotonic()
        elif time.monotonic() - last_change > 5:
            break
    done.set()
    print(f"{blocked} channels with blocked callbacks after {time.monotonic() - started:.1f} s: "
          f"{min(counts)} to {max(counts)} batches each taken by the service, "
          f"{sum(refused)} refused further appends as saturated", flush=True)

    print(f"open of another channel: "
          f"{timed(lambda: client.open_channel('late', Counting(Heard())), patience)}", flush=True)
    print(f"status query: {timed(lambda: client.get_channel_statuses(['healthy']), patience)}",
          flush=True)
    before = batches_by_channel(control).get("healthy", 0)
    healthy.append_rows(b'{"a": 1}\n{"a": 2}', 2, False, "h0", "h1")
    healthy.initiate_flush()

    def committed():
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            if batches_by_channel(control).get("healthy", 0) != before:
                return
            time.sleep(0.05)
        raise RuntimeError(json.dumps({"error_code": "NotCommitted"}))

    print(f"a plain channel's rows taken by the service: {timed(committed, patience + 1)}",
          flush=True)
    go.set()


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--counts", default="1,500,1000,2000")
    p.add_argument("--blocked", type=int, default=10)
    p.add_argument("--batches", type=int, default=1100)
    p.add_argument("--patience", type=float, default=20)
    p.add_argument("--skip-threads", action="store_true")
    p.add_argument("--skip-blocked", action="store_true")
    args = p.parse_args()
    os.environ.setdefault("BR_LOG_LEVEL", "error")
    import _python_ffi as ffi
    ffi.bootstrap(platform.python_version())
    with emulator_process("--scheme", "http") as info:
        config = {"url": info["url"], "account": info["account"], "user": info["user"],
                  "private_key_file": info["private_key_file"]}
        if not args.skip_threads:
            measure_threads(ffi, config, [int(c) for c in args.counts.split(",")])
        if not args.skip_blocked:
            sys.path.insert(0, str(ROOT / "tools/emulator"))
            from nv_emulator import EmulatorClient
            measure_blocked(ffi, config, EmulatorClient(info["url"]), args.blocked, args.batches,
                            args.patience)
    os._exit(0)  # a blocked run leaves threads the library cannot end


if __name__ == "__main__":
    main()
