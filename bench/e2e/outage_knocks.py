#!/usr/bin/env python3
"""How a client with many channels meets a service that does not take connections, with the
default settings: the connection attempts per second it makes while the service is down, the CPU
it spends meanwhile, how soon its first insert reaches the service once it takes connections
again, and whether every row is committed exactly once.

The emulator runs in a process of its own behind a TCP front (tools/emulator/nv_emulator/
tcp_front.py, also in a process of its own) whose address the client is given. Each channel has
one batch committed; then the front goes down for --outage seconds, refusing every connection
(`--mode refuse`), accepting each one and resetting it during the TLS handshake (`--mode
reset`), serving one connection and refusing the others for 1.5 s over and over (`--mode flap`)
or letting each handshake through and resetting the connection when its request comes (`--mode
drop`), while each channel appends one more batch; then it serves again.

Attempts are counted by the kernel: with --netns (root) the run happens in a network namespace
of its own, whose TCP counters (ActiveOpens: connections begun) count this run only; the front's
own connections to the service (one for each it passed on or dropped) are taken off. Without
--netns, attempts while resetting or dropping are the connections the front accepted. CPU is this
process's (the client's; the Python thread only sleeps meanwhile) over the down period.

    PYTHONPATH=build/<release dir>/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/outage_knocks.py --channels 1000 --outage 300 --mode refuse \\
        --netns

The library must be built with the emulator's CA as extra trust anchor (as tools/run.sh does)."""
from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
from nv_emulator import EmulatorClient  # noqa: E402
from nv_emulator.tcp_front import active_opens  # noqa: E402

ROWS = 20


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def committed_rows(control) -> int:
    return sum(c["rows_committed"] for c in control.channels().values())


class Recorder:
    """A channel callback that counts invalidations (appends that do not wait complete
    nothing)."""

    def __init__(self, ledger):
        self.ledger = ledger

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        pass

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.ledger["lock"]:
            self.ledger["invalidated"] += 1


def rows(start: int) -> bytes:
    return b"\n".join(b'{"seq":%d,"text":"row %d of the outage bench"}' % (i, i)
                      for i in range(start, start + ROWS))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--channels", type=int, default=200)
    ap.add_argument("--outage", type=float, default=60.0, help="seconds the service is down")
    ap.add_argument("--mode", choices=("refuse", "reset", "flap", "drop", "idle"),
                    default="refuse",
                    help="idle: no outage and no appends in the window, for the client's own cost")
    ap.add_argument("--netns", action="store_true",
                    help="run in a network namespace of its own (root), to count refused attempts")
    ap.add_argument("--workers", type=int, default=2, help="emulator worker processes")
    args = ap.parse_args()

    if args.netns and not os.environ.get("NV_OUTAGE_IN_NETNS"):
        script = "ip link set lo up && exec \"$@\""
        os.execvpe("unshare", ["unshare", "-n", "sh", "-c", script, "sh", sys.executable,
                               *sys.argv], {**os.environ, "NV_OUTAGE_IN_NETNS": "1"})

    import _python_ffi as ffi
    os.environ.setdefault("BR_LOG_LEVEL", "warn")
    work = Path(tempfile.mkdtemp(prefix="nv-outage-"))
    info_file = work / "emulator.json"
    emu = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "emulator" / "emulator.py"), "serve",
         "--workers", str(args.workers), "--info-file", str(info_file)],
        stdout=subprocess.DEVNULL, stderr=open(work / "emulator.log", "w"))
    front = None
    try:
        while not info_file.exists() or not info_file.read_text().strip():
            assert emu.poll() is None, (work / "emulator.log").read_text()
            time.sleep(0.1)
        info = json.loads(info_file.read_text())
        control = EmulatorClient(info["url"], info["ca_file"])
        front = subprocess.Popen(
            [sys.executable, "-m", "nv_emulator.tcp_front", str(info["port"])],
            cwd=ROOT / "tools" / "emulator", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True)
        front_port = json.loads(front.stdout.readline())["port"]

        def front_mode(mode: str) -> dict:
            front.stdin.write(mode + "\n")
            front.stdin.flush()
            return json.loads(front.stdout.readline())

        ffi.bootstrap(platform.python_version())
        client = ffi.PyClient("outage", "BENCH_DB", "PUBLIC", "BENCH_PIPE", properties={
            "url": f"https://127.0.0.1:{front_port}", "account": info["account"],
            "user": info["user"], "private_key_file": info["private_key_file"]})
        ledger = {"lock": threading.Lock(), "invalidated": 0}
        channels = [client.open_channel(f"ch{i}", Recorder(ledger))[0]
                    for i in range(args.channels)]
        for ch in channels:
            ch.append_rows(rows(0), ROWS, False, "0", str(ROWS - 1))
            ch.initiate_flush()
        deadline = time.monotonic() + 120
        while committed_rows(control) < ROWS * args.channels:
            assert time.monotonic() < deadline, "the first batches were not committed"
            time.sleep(0.2)

        # Down.
        front_mode("up" if args.mode == "idle" else args.mode)
        print(f"outage_knocks: window begins, pid {os.getpid()}", file=sys.stderr, flush=True)
        down_at, opens0, cpu0 = time.monotonic(), active_opens(), cpu_seconds()

        def front_counts() -> tuple[int, int]:
            """Connections the front accepted, and those it made to the service itself."""
            c = front_mode("counts")
            return c["accepted"], c["passed"] + c["dropped"]

        accepted0, own0 = front_counts()
        if args.mode == "idle":
            time.sleep(args.outage)
            cpu = cpu_seconds() - cpu0
            print(f"{args.channels} channels, idle {args.outage:.0f} s: client CPU {cpu:.2f} s = "
                  f"{100 * cpu / args.outage:.2f} % of a core")
            return
        for ch in channels:
            ch.append_rows(rows(ROWS), ROWS, False, str(ROWS), str(2 * ROWS - 1))
            ch.initiate_flush()
        per_second, last_opens, last_accepted, last_own = [], opens0, accepted0, own0
        next_tick = down_at + 1
        while next_tick <= down_at + args.outage:
            time.sleep(max(0.0, next_tick - time.monotonic()))
            opens, (accepted, own) = active_opens(), front_counts()
            per_second.append((opens - last_opens - (own - last_own), accepted - last_accepted))
            last_opens, last_accepted, last_own = opens, accepted, own
            next_tick += 1
        down_s = time.monotonic() - down_at
        cpu_down = cpu_seconds() - cpu0
        opens, (accepted, own) = active_opens(), front_counts()
        opens_down = opens - opens0 - (own - own0)
        accepted_down = accepted - accepted0

        # Up again. A flapping or dropping address lets some inserts through meanwhile: the
        # first insert after the return is of a channel whose rows still waited then.
        waiting = sum(1 for c in control.channels().values() if c["rows_committed"] < 2 * ROWS)
        inserts_at_up = control.state()["counters"].get("requests.insert_rows", 0)
        front_mode("up")
        up_at = time.monotonic()
        first_insert = 0.0
        if waiting:
            while control.state()["counters"].get("requests.insert_rows", 0) <= inserts_at_up:
                assert time.monotonic() - up_at < 300, \
                    "no insert within 300 s of the service's return"
                time.sleep(0.02)
            first_insert = time.monotonic() - up_at
        while committed_rows(control) < 2 * ROWS * args.channels:
            assert time.monotonic() - up_at < 600, "not every row was committed in 600 s"
            time.sleep(0.1)
        all_committed = time.monotonic() - up_at
        time.sleep(2)  # a doubled insert would show now

        committed = [c["rows_committed"] for c in control.channels().values()]
        lost = sum(max(0, 2 * ROWS - n) for n in committed) + \
            ROWS * 2 * (args.channels - len(committed))
        doubled = sum(max(0, n - 2 * ROWS) for n in committed)
        by_kernel = os.environ.get("NV_OUTAGE_IN_NETNS") or args.mode in ("refuse", "flap")
        knocks = [o if by_kernel else a for o, a in per_second]
        counted = opens_down if by_kernel else accepted_down
        print(f"{args.channels} channels, service down {down_s:.1f} s ({args.mode}):")
        if by_kernel and not os.environ.get("NV_OUTAGE_IN_NETNS"):
            print("  (no --netns: the TCP counters are the whole host's)")
        print(f"  connection attempts: {counted} ({counted / down_s:.2f}/s; busiest second "
              f"{max(knocks)}; first second {knocks[0]}, then at most "
              f"{max(knocks[1:] or [0])}/s, seconds 2..end mean "
              f"{sum(knocks[1:]) / max(1, len(knocks) - 1):.2f}/s)")
        print(f"  client CPU while down: {cpu_down:.2f} s = {100 * cpu_down / down_s:.2f} % of a "
              f"core")
        print(f"  {waiting} channels still waited when the service took connections steadily "
              f"again; their first insert came {first_insert:.2f} s after, and every row was "
              f"committed after {all_committed:.2f} s")
        print(f"  rows: {sum(committed)} committed of {2 * ROWS * args.channels}; lost {lost}, "
              f"doubled {doubled}; channels invalidated {ledger['invalidated']}; violations "
              f"{control.violations()}")
        for ch in channels:
            ch.close()
        client.close()
    finally:
        if front:
            front.kill()
        emu.terminate()
        emu.wait(timeout=30)


if __name__ == "__main__":
    main()
