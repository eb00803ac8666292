#!/usr/bin/env python3
"""End-to-end throughput through the Python front end against the service emulator (in its own
process, as tools/run.sh starts it): MB/s of NDJSON committed for one channel and for N channels,
beside a bare zstd level-3 loop over the same rows in the same run, and the emulator's own
capacity (tools/emulator/load.py). Each figure is given twice: up to the moment the last insert
was acknowledged (the flush wait), and up to the moment the channel status shows the last
offset committed (the client refreshes statuses once a second, so small runs round up to it).
The library's defaults put batches of 1 MiB and more into files on the stage; `--mode row`
raises the two row-mode limits so that every batch is inserted as rows.

Beside MB/s it reports: the cost of one append_rows call for rows of 100 B, 1 KB, 16 KB and 1 MB
against one copy of the row, and how fast another Python thread runs while one streams 1 MB
rows; the median delay of completion callbacks with a sleeping and with a spinning host; and the
process's CPU seconds per MB for one channel, in row mode and in the default mode, against the
bare zstd loop's on the same rows: medians and ranges of alternating rounds, with the load. The
rows are distinct and realistic (200 to 1000 bytes: ids, UUIDs, timestamps, numbers, short
enumerations and free text whose words follow a Zipf law), and the zstd cost of the rows
themselves is printed first: rows that are dearer to compress lift the ratio by construction.
With --spread N it prints instead the CPU seconds per MB and MB/s of the --mb volume through one
channel against the same volume spread over N channels (a share each), in both modes: medians
and ranges of alternating rounds, with the ratio N / one per round and the load.

    PYTHONPATH=build/<release dir>/src/bindings_python/module \\
        /usr/bin/python3 bench/e2e/e2e_bench.py [--mb 200] [--channels 1,2,4,8] [--spread 64]

The library must be built with the emulator's CA as extra trust anchor (as tools/run.sh does)."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tools" / "emulator"))

from ingest_main import (BATCH_ROWS, DEFAULT_MAX_APPEND_MB, MiB, Batch, Lane,  # noqa: E402
                         wait_committed)


def bench_lane(client, name: str) -> Lane:
    """A channel of the main job's kind at the library's defaults; back-pressure is waited out
    for up to 600 s."""
    return Lane(client, name, DEFAULT_MAX_APPEND_MB * MiB, 600.0, print)


_EVENTS = ["page_view", "add_to_cart", "checkout", "refund", "login", "search", "review",
           "logout", "password_reset", "subscription_renewed"]
_AGENTS = ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
           "Chrome/131.0.0.0 Safari/537.36",
           "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_6) AppleWebKit/605.1.15 (KHTML, like Gecko) "
           "Version/18.1 Safari/605.1.15",
           "Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15",
           "okhttp/4.12.0", "python-requests/2.32.3", "curl/8.11.0"]


def _vocabulary(rng: random.Random, size: int) -> list[str]:
    """`size` distinct made-up words, most frequent first: frequent words are short (about 2.5
    letters for the commonest, 5 at rank 100, 8 at rank 10,000), as in natural languages."""
    letters = "etaoinshrdlcumwfgypbvkjxqzéäöñ"
    weights = [12, 9, 8, 7.5, 7, 6.7, 6.3, 6, 6, 4.3, 4, 2.8, 2.8, 2.4, 2.4, 2.2, 2, 2, 1.9, 1.5,
               1, .8, .15, .15, .1, .07, .05, .05, .05, .05]
    words, seen = [], set()
    while len(words) < size:
        length = max(1, min(16, round(rng.gauss(2.5 + 0.55 * math.log(len(words) + 1), 1.2))))
        word = "".join(rng.choices(letters, weights, k=length))
        if word not in seen:
            seen.add(word)
            words.append(word)
    return words


def make_batches(mb: float, seed: int = 1):
    """Batches of BATCH_ROWS distinct rows of 200 to 1000 bytes with realistic mixed fields:
    sequence numbers and random ids, UUIDs and hex session ids, timestamps that advance, amounts,
    latencies and counts, short enumerations, an IP address, a URL path, a user agent, short
    titles, tags, and long free text whose words follow a Zipf law over a vocabulary of 30,000
    words, as natural text does (neither a small pool of words nor words drawn uniformly from a
    large one, which make rows cheaper or dearer to compress than real ones)."""
    rng = random.Random(seed)
    vocabulary = _vocabulary(rng, 30000)
    cum, total = [], 0.0
    for rank in range(1, len(vocabulary) + 1):
        total += rank ** -1.07
        cum.append(total)

    def text(lo: int, hi: int) -> str:
        return " ".join(rng.choices(vocabulary, cum_weights=cum, k=rng.randint(lo, hi)))

    batches, size, first = [], 0, 0
    clock = 1_765_000_000_000
    while size < mb * 1e6:
        lines = []
        for i in range(first, first + BATCH_ROWS):
            clock += rng.randint(0, 40)
            ts = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(clock // 1000))
            row = {
                "seq": i,
                "event_id": "%032x" % rng.getrandbits(128),
                "ts": f"{ts}.{clock % 1000:03d}Z",
                "received_ms": clock + rng.randint(3, 900),
                "event": rng.choice(_EVENTS),
                "user_id": rng.randint(1, 50_000_000),
                "session": "%016x" % rng.getrandbits(64),
                "ip": ".".join(str(rng.randint(1, 254)) for _ in range(4)),
                "path": (f"/api/v2/orders/{rng.randint(1, 9_999_999)}/items/{rng.randint(1, 99)}"
                         if rng.random() < 0.7 else None),
                "status": rng.choice([200, 200, 200, 201, 204, 301, 400, 404, 500]),
                "latency_ms": round(rng.lognormvariate(3, 1), 3),
                "amount": round(rng.uniform(0.5, 2500.0), 2),
                "currency": rng.choice(["EUR", "USD", "JPY", "BRL", "GBP"]),
                "agent": rng.choice(_AGENTS) if rng.random() < 0.6 else None,
                "premium": rng.random() < 0.2,
                "tags": [rng.choice(vocabulary[:400]) for _ in range(rng.randint(0, 4))],
                "title": text(2, 8),
                "message": text(0, 75),
            }
            line = json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode()
            while len(line) > 1000:
                row["message"] = row["message"].rsplit(" ", 1)[0]
                line = json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode()
            lines.append(line)
        data = b"\n".join(lines)  # no newline after the last row: the library adds it
        batches.append((data, BATCH_ROWS))
        size += len(data)
        first += BATCH_ROWS
    return batches, size


def bare_zstd(batches) -> tuple[float, float]:
    """A bare zstd level-3 loop on one thread over the batches: MB/s and this process's CPU
    seconds per MB (the library's threads are idle meanwhile)."""
    import zstandard
    c = zstandard.ZstdCompressor(level=3)
    size = sum(len(d) for d, _ in batches)
    cpu, started = time.process_time(), time.perf_counter()
    for data, _ in batches:
        c.compress(data)
    return (size / (time.perf_counter() - started) / 1e6,
            (time.process_time() - cpu) / (size / 1e6))


def through_library(ffi, config, batches, channels: int, run,
                    client=None, spread: bool = False) -> tuple[float, float, float]:
    """Each of `channels` threads sends every batch on its own channel (`spread`: the batches are
    dealt out among the channels instead, so that they carry one volume between them); MB/s
    acknowledged, MB/s committed, and this process's CPU seconds per MB up to the
    acknowledgement (every thread of the library and the host's appends; the emulator runs in a
    process of its own). On `client` when given (kept open), else on a client of its own."""
    own = client is None
    if own:
        client = ffi.PyClient(f"bench_{run}", "BENCH_DB", "PUBLIC", "BENCH_PIPE",
                              properties=config)
    lanes = [bench_lane(client, f"bench_{run}_{k}") for k in range(channels)]
    shares = ([batches[k::channels] for k in range(channels)] if spread
              else [batches] * channels)
    size = sum(len(d) for share in shares for d, _ in share)
    cpu, started = time.process_time(), time.perf_counter()

    def send(lane, share):
        for data, n in share:
            lane.append(Batch(data, n, "bench rows"))
        lane.channel.initiate_flush()
    threads = [threading.Thread(target=send, args=(lane, share))
               for lane, share in zip(lanes, shares)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for lane in lanes:
        lane.channel.wait_for_flush(timeout_seconds=600)
    acknowledged = time.perf_counter() - started
    cpu_per_mb = (time.process_time() - cpu) / (size / 1e6)
    late = wait_committed(client, lanes, time.monotonic() + 600).late
    if late:
        raise SystemExit(f"{', '.join(lane.name for lane in late)}: not every row committed")
    committed = time.perf_counter() - started
    for lane in lanes:
        lane.channel.close()
    if own:
        client.close()
    return size / acknowledged / 1e6, size / committed / 1e6, cpu_per_mb


@contextlib.contextmanager
def emulator_process(*serve_args: str):
    """The emulator in a process of its own, with its stage unless `serve_args` (the options of
    `emulator.py serve`) say otherwise; yields its info record."""
    with tempfile.TemporaryDirectory() as work:
        info_file = Path(work) / "emulator.json"
        log = open(Path(work) / "emulator.log", "wb")
        proc = subprocess.Popen([sys.executable, str(ROOT / "tools/emulator/emulator.py"),
                                 "serve", *(serve_args or ("--stage",)), "--info-file",
                                 str(info_file)],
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


def sized_rows(size: int, count: int, seed: int) -> list[bytes]:
    """`count` distinct JSON rows of exactly `size` bytes; no newline, since the library ends each
    append's rows with one."""
    rng = random.Random(seed)
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 "
    text = bytes(rng.choices(alphabet, k=max(size, 1 << 16) * 2))
    out = []
    for i in range(count):
        head = b'{"i":%d,"t":"' % i
        body = size - len(head) - 2
        at = rng.randrange(len(text) - body)
        out.append(head + text[at:at + body] + b'"}')
    return out


class TurnCounter:
    """Another Python thread that counts plain loop turns while `counting` is set."""

    def __init__(self):
        self.counting, self.stop, self.turns = threading.Event(), threading.Event(), 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for _ in range(1000):
                pass
            if self.counting.is_set():
                self.turns += 1000

    def close(self):
        self.stop.set()
        self.thread.join()


def append_costs(ffi, config, sizes=(100, 1000, 16384, 1 << 20)) -> list[str]:
    """Microseconds per append_rows call of one row of each size (no wait; offset tokens made
    beforehand) against one copy of the same row into a new object, on one plain channel whose
    rows are committed between rounds; the best of three rounds after a discarded one. For the
    largest rows, also how fast another Python thread runs while this one streams them, against
    the same thread while this one sleeps."""
    client = ffi.PyClient("bench_append", "BENCH_DB", "PUBLIC", "BENCH_PIPE", properties=config)
    lane = bench_lane(client, "bench_append")
    lines = []
    for size in sizes:
        count = max(16, min(20000, (32 << 20) // size))
        rows = sized_rows(size, count, seed=size)

        def append_round():
            tokens = [str(lane.next + i) for i in range(len(rows))]
            append = lane.channel.append_rows
            started = time.perf_counter()
            for row, token in zip(rows, tokens):
                append(row, 1, False, token, token)
            elapsed = time.perf_counter() - started
            lane.next += len(rows)
            lane.rows += len(rows)
            lane.channel.wait_for_flush(timeout_seconds=600)
            return elapsed / len(rows) * 1e6

        def copy_round():
            started = time.perf_counter()
            for row in rows:
                bytearray(row)
            return (time.perf_counter() - started) / len(rows) * 1e6

        append_round()
        per_call = min(append_round() for _ in range(3))
        per_copy = min(copy_round() for _ in range(3))
        lines.append(f"append_rows of one {size}-byte row: {per_call:.2f} us per call; one copy "
                     f"of the row: {per_copy:.2f} us")
        if size == sizes[-1]:
            # The other thread counts while this one streams the rows for a second as fast as the
            # channel takes them (backing off while it is full, as a host does), and alone while
            # this one sleeps as long.
            counter = TurnCounter()
            counter.counting.set()
            started = time.perf_counter()
            appended = 0
            while time.perf_counter() - started < 1.0:
                lane.append(Batch(rows[appended % len(rows)], 1, "bench row"))
                appended += 1
            streamed = time.perf_counter() - started
            counter.counting.clear()
            busy = counter.turns / streamed
            counter.turns = 0
            counter.counting.set()
            time.sleep(streamed)
            counter.counting.clear()
            alone = counter.turns / streamed
            counter.close()
            lane.channel.wait_for_flush(timeout_seconds=600)
            lines.append(f"another Python thread while this one streams {size}-byte rows for "
                         f"{streamed:.2f} s ({appended * size / streamed / 1e6:.0f} MB/s "
                         f"appended): {busy / 1e6:.2f} M turns/s, {busy / alone:.2f} of its "
                         f"{alone / 1e6:.2f} M turns/s alone")
    if wait_committed(client, [lane], time.monotonic() + 600).late:
        raise SystemExit("bench_append: not every row committed")
    lane.channel.close()
    client.close()
    return lines


ROW_MODE = {"max_buffered_kb_for_rowset_mode": str(4 << 20), "max_rowset_payload_size_mb": "8"}


def spread(values, scale: float = 1.0, digits: int = 2) -> str:
    """Median [lowest-highest] of `values` times `scale`."""
    v = [x * scale for x in values]
    return (f"{statistics.median(v):.{digits}f} [{min(v):.{digits}f}-{max(v):.{digits}f}]")


def cpu_rounds(ffi, config, batches, rounds: int) -> list[str]:
    """CPU seconds per MB of one channel in row mode and in the default mode against the bare
    zstd loop over the same rows, in alternating rounds (bare, row mode, bare, default mode) after
    one warm-up round of each, each mode on one client kept open for its rounds as a service keeps
    it; medians and ranges, with the load average seen over the rounds."""
    modes = {"row": config | ROW_MODE, "default": config}
    clients = {m: ffi.PyClient(f"bench_cpu_{m}", "BENCH_DB", "PUBLIC", "BENCH_PIPE", properties=c)
               for m, c in modes.items()}
    bare = {m: [] for m in modes}
    lib = {m: [] for m in modes}
    mbps = {m: [] for m in modes}
    loads = []
    for r in range(rounds + 1):
        for mode in modes:
            loads.append(os.getloadavg()[0])
            _, bare_cpu = bare_zstd(batches)
            acked, _, cpu = through_library(ffi, modes[mode], batches, 1, f"cpu_{mode}_{r}",
                                            clients[mode])
            if r == 0:
                continue  # warm-up
            bare[mode].append(bare_cpu)
            lib[mode].append(cpu)
            mbps[mode].append(acked)
    for c in clients.values():
        c.close()
    lines = []
    for mode in modes:
        ratios = [b / lib_cpu for b, lib_cpu in zip(bare[mode], lib[mode])]
        lines.append(
            f"CPU per MB, one channel, {mode} mode ({rounds} alternating rounds, median "
            f"[range]): library {spread(lib[mode], 1e3)} ms/MB at {spread(mbps[mode], 1, 0)} "
            f"MB/s acknowledged; bare zstd level 3 {spread(bare[mode], 1e3)} ms/MB; efficiency "
            f"(bare / library, per round) {spread(ratios)}")
    lines.append(f"load average (1 min) over the rounds: {spread(loads, 1, 1)}")
    return lines


def spread_rounds(ffi, config, batches, channels: int, rounds: int) -> list[str]:
    """CPU seconds per MB and MB/s of one volume sent through one channel and spread over
    `channels` channels (a share each), in row mode and in the default mode: alternating rounds
    (one channel, many, for each mode in turn) after one warm-up round of each, each mode on one
    client kept open for its rounds; medians and ranges, and the ratio many / one per round,
    with the load average seen over the rounds."""
    modes = {"row": config | ROW_MODE, "default": config}
    clients = {m: ffi.PyClient(f"bench_spread_{m}", "BENCH_DB", "PUBLIC", "BENCH_PIPE",
                               properties=c)
               for m, c in modes.items()}
    cpu = {(m, n): [] for m in modes for n in (1, channels)}
    mbps = {(m, n): [] for m in modes for n in (1, channels)}
    loads = []
    for r in range(rounds + 1):
        for mode in modes:
            for n in (1, channels):
                loads.append(os.getloadavg()[0])
                acked, _, per_mb = through_library(ffi, modes[mode], batches, n,
                                                   f"spread_{mode}_{n}_{r}", clients[mode],
                                                   spread=True)
                if r == 0:
                    continue  # warm-up
                cpu[(mode, n)].append(per_mb)
                mbps[(mode, n)].append(acked)
    for c in clients.values():
        c.close()
    size = sum(len(d) for d, _ in batches) / 1e6
    lines = []
    for mode in modes:
        ratios = [many / one for one, many in zip(cpu[(mode, 1)], cpu[(mode, channels)])]
        lines.append(
            f"{size:.0f} MB, {mode} mode ({rounds} alternating rounds, median [range]): one "
            f"channel {spread(cpu[(mode, 1)], 1e3)} ms/MB at {spread(mbps[(mode, 1)], 1, 0)} "
            f"MB/s; {channels} channels of {size / channels:.1f} MB {spread(cpu[(mode, channels)], 1e3)} "
            f"ms/MB at {spread(mbps[(mode, channels)], 1, 0)} MB/s; CPU per MB {channels} / one "
            f"(per round) {spread(ratios)}")
    lines.append(f"load average (1 min) over the rounds: {spread(loads, 1, 1)}")
    return lines


def rows_cost(batches) -> str:
    """What the rows themselves cost zstd: level-3 CPU per MB and ratio over the whole set."""
    import zstandard
    data = b"\n".join(d for d, _ in batches)
    cpu = time.process_time()
    frame = zstandard.ZstdCompressor(level=3).compress(data)
    per_mb = (time.process_time() - cpu) / (len(data) / 1e6)
    return (f"the rows' own zstd cost: {per_mb * 1e3:.2f} ms/MB at level 3 in one frame, "
            f"compression ratio {len(data) / len(frame):.2f}")


class Latencies:
    """A callback object that records, per future id, when its completion arrived."""

    def __init__(self):
        self.done = {}
        self.cond = threading.Condition()

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        now = time.perf_counter()
        with self.cond:
            for first, last in zip(ranges[::2], ranges[1::2]):
                for i in range(first, last + 1):
                    self.done[i] = now
            self.cond.notify_all()

    def invalidate_all_pending_futures(self, *args):
        pass


def callback_latency(ffi, config, host: str, seconds: float = 2.0) -> float:
    """Median milliseconds from an append with a wait for completion to its mark_complete call,
    on an elastic channel with a 10 ms buffer, one row each millisecond; between appends the
    host sleeps (`sleep`) or spins in Python (`spin`)."""
    client = ffi.PyClient(f"bench_cb_{host}", "BENCH_DB", "PUBLIC", "BENCH_PIPE",
                          properties=config | {"max_append_request_buffer_duration_ms": "10"})
    name = f"bench_cb_{host}"
    plain, _ = client.open_channel(name, Latencies())
    plain.close()
    latencies = Latencies()
    channel, _ = client.open_channel(name, latencies, is_elastic=True)
    row = b'{"a":1,"b":"callback latency"}'
    appended = {}
    started = time.perf_counter()
    tick = started
    while tick - started < seconds:
        fid = channel.append_rows(row, 1, True)
        appended[fid] = time.perf_counter()
        tick += 0.001
        if host == "sleep":
            time.sleep(max(0.0, tick - time.perf_counter()))
        else:
            while time.perf_counter() < tick:
                pass
    channel.initiate_flush()
    with latencies.cond:
        latencies.cond.wait_for(lambda: len(latencies.done) >= len(appended), 60)
    channel.close()
    client.close()
    waits = [(latencies.done[f] - t) * 1e3 for f, t in appended.items() if f in latencies.done]
    if len(waits) < len(appended):
        raise SystemExit(f"callback latency ({host}): {len(appended) - len(waits)} not completed")
    return statistics.median(waits)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--mb", type=float, default=200, help="MB of NDJSON per channel")
    p.add_argument("--channels", default=f"1,2,4,{os.cpu_count()}")
    p.add_argument("--load-seconds", type=int, default=5)
    p.add_argument("--rounds", type=int, default=9, help="alternating rounds of the CPU figures")
    p.add_argument("--mode", choices=["default", "row"], default="default",
                   help="for the MB/s figures; row: every batch inserted as rows (row-mode "
                        "limits raised). The CPU figures give both modes.")
    p.add_argument("--spread", type=int, default=0,
                   help="only the CPU per MB of the --mb volume through one channel against the "
                        "same volume spread over this many channels, both modes")
    a = p.parse_args()
    import _python_ffi as ffi
    from nv_emulator import EmulatorClient

    batches, size = make_batches(a.mb)
    rows = sum(n for _, n in batches)
    print(f"rows: {rows} of NDJSON, {size / 1e6:.1f} MB per channel, "
          f"{size / rows:.0f} bytes per row on average; {rows_cost(batches)}")
    if a.spread:
        os.environ.setdefault("BR_LOG_LEVEL", "error")
        ffi.bootstrap(platform.python_version())
        with emulator_process() as info:
            config = {"url": info["url"], "account": info["account"], "user": info["user"],
                      "private_key_file": info["private_key_file"]}
            for line in spread_rounds(ffi, config, batches, a.spread, a.rounds):
                print(line, flush=True)
        return 0
    print(f"bare zstd level 3, one thread: {bare_zstd(batches)[0]:.1f} MB/s")
    os.environ.setdefault("BR_LOG_LEVEL", "error")
    ffi.bootstrap(platform.python_version())
    with emulator_process() as info:
        emu = EmulatorClient(info["url"], info["ca_file"])
        config = {"url": info["url"], "account": info["account"], "user": info["user"],
                  "private_key_file": info["private_key_file"]}
        for line in append_costs(ffi, config):
            print(line)
        sleeping, spinning = (callback_latency(ffi, config, host) for host in ("sleep", "spin"))
        print(f"callback p50 at a 10 ms buffer, one row per ms: {sleeping:.1f} ms with a sleeping "
              f"host, {spinning:.1f} ms with a spinning host")
        for line in cpu_rounds(ffi, config, batches, a.rounds):
            print(line)
        if a.mode == "row":
            # Appends outrun the sends, so more than any row-mode limit is queued at each cycle:
            # the queue limit goes above what the run appends, and the batch limit just above a
            # full row batch of 4 MiB, whose bytes and rows together pass the default.
            config |= ROW_MODE
        one = None
        for run, n in enumerate(int(c) for c in a.channels.split(",")):
            before = emu.state()["counters"]
            acked, mbps, _ = through_library(ffi, config, batches, n, run)
            after = emu.state()["counters"]
            sent = {op: after.get(f"requests.{op}", 0) - before.get(f"requests.{op}", 0)
                    for op in ("insert_rows", "insert_files")}
            one = one or ((acked, mbps) if n == 1 else None)
            extra = (f" ({acked / (n * one[0]):.2f} and {mbps / (n * one[1]):.2f} of {n} x one "
                     f"channel)") if one and n > 1 else ""
            print(f"{n} channel(s): {acked:.1f} MB/s acknowledged, {mbps:.1f} MB/s "
                  f"committed{extra}; {sent['insert_rows']} row inserts, "
                  f"{sent['insert_files']} file registrations")
            print(f"  bare zstd level 3 again: {bare_zstd(batches)[0]:.1f} MB/s")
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
