#!/usr/bin/env python3
"""Streams NDJSON rows through the Python front end into a running service emulator, waits until
every row is committed and checks the emulator's own count.

Usage: ingest_main.py --emulator-info FILE [--rows N] [--channels N] [NDJSON_FILE]

FILE is the JSON line that `tools/emulator/emulator.py serve --info-file FILE` writes. Without an
NDJSON file, N rows (default one million) of generated NDJSON of 200 to 1000 bytes are sent.
The rows are spread over the channels in batches; a progress bar shows rows/s and MB/s. At the
end, each channel's committed offset and row count as the emulator reports them are printed;
the exit status is 1 when a row is missing or counted twice.
(The directory holding _python_ffi.abi3.so must be on PYTHONPATH.)"""
from __future__ import annotations

import argparse
import json
import platform
import random
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))

BATCH_ROWS = 1000

_FIRST = ["Ada", "Bruno", "Chiara", "Dmitri", "Elif", "Farah", "Goran", "Hana", "Ines", "Jonas",
          "Kemal", "Lucia", "Mateo", "Nadia", "Oskar", "Priya", "Quentin", "Rosa", "Sven", "Yuki"]
_LAST = ["Andersen", "Baptiste", "Costa", "Dubois", "Eriksen", "Fischer", "García", "Horvat",
         "Ivanova", "Jensen", "Kowalski", "Lindqvist", "Moreau", "Novak", "Okafor", "Popescu"]
_CITIES = [("Lisbon", "PT"), ("Utrecht", "NL"), ("Kraków", "PL"), ("Osaka", "JP"),
           ("Montréal", "CA"), ("Porto Alegre", "BR"), ("Nairobi", "KE"), ("Tampere", "FI")]
_EVENTS = ["page_view", "add_to_cart", "checkout", "refund", "login", "search", "review"]
_WORDS = ("the quick order arrived late but the support team resolved the issue within a day "
          "customer asked about shipping options for bulky items and a discount on the next "
          "purchase delivery window moved twice because of weather warehouse scanned parcel "
          "label unreadable reprinted and sent again rating five stars would buy again").split()


def ndjson_rows(first: int, count: int, rng: random.Random) -> bytes:
    """`count` newline-terminated JSON rows of 200 to 1000 bytes with mixed fields: integers,
    floats, booleans, nulls, text with non-ASCII characters, a nested object and an array."""
    out = []
    for i in range(first, first + count):
        city, country = rng.choice(_CITIES)
        note = " ".join(rng.choices(_WORDS, k=rng.randint(4, 104)))
        row = {
            "id": i,
            "event": rng.choice(_EVENTS),
            "ts": f"2026-12-{rng.randint(1, 28):02d}T{rng.randint(0, 23):02d}:"
                  f"{rng.randint(0, 59):02d}:{rng.randint(0, 59):02d}.{rng.randint(0, 999):03d}Z",
            "user": {"name": f"{rng.choice(_FIRST)} {rng.choice(_LAST)}",
                     "id": rng.randint(1, 10_000_000), "premium": rng.random() < 0.2},
            "address": {"city": city, "country": country, "zip": f"{rng.randint(1000, 99999)}"},
            "amount": round(rng.uniform(0.5, 2500.0), 2),
            "currency": rng.choice(["EUR", "USD", "JPY", "BRL"]),
            "items": [rng.randint(1, 99999) for _ in range(rng.randint(0, 6))],
            "coupon": None if rng.random() < 0.7 else f"C{rng.randint(0, 99999):05d}",
            "note": note,
        }
        out.append(json.dumps(row, ensure_ascii=False, separators=(",", ":")).encode())
    return b"\n".join(out) + b"\n"


def generated_batches(total: int, seed: int = 1, pool_rows: int = 8192):
    """(bytes, row count) batches of generated rows, `total` rows in all. A pool of distinct rows
    is made once; each row sent is a pool row with its own id, so that generating rows does not
    slow the stream down."""
    rng = random.Random(seed)
    pool = []
    for line in ndjson_rows(0, pool_rows, rng).split(b"\n")[:-1]:
        head, _, tail = line.partition(b",")        # '{"id":N' and the rest of the row
        pool.append((head[:6], b"," + tail + b"\n"))
    sent = 0
    while sent < total:
        n = min(BATCH_ROWS, total - sent)
        parts = []
        for i in range(sent, sent + n):
            head, tail = pool[i % pool_rows]
            parts += (head, str(i).encode(), tail)
        yield b"".join(parts), n
        sent += n


def file_batches(path: str):
    """(bytes, row count) batches of the non-empty lines of an NDJSON file."""
    with open(path, "rb") as f:
        lines = []
        for line in f:
            line = line.rstrip(b"\r\n")
            if not line.strip():
                continue
            lines.append(line)
            if len(lines) == BATCH_ROWS:
                yield b"\n".join(lines) + b"\n", len(lines)
                lines = []
        if lines:
            yield b"\n".join(lines) + b"\n", len(lines)


class Callback:
    """Records what the library reports about a channel (called on the library's threads)."""

    def __init__(self):
        self.errors = []

    def mark_complete(self, ranges, ok, error_code, message, http_status, http_status_name):
        if not ok:
            self.errors.append(f"{error_code} {message}")

    def invalidate_all_pending_futures(self, ok, error_code, message, http_status,
                                       http_status_name):
        self.errors.append(f"channel invalidated: {error_code} {message}")


# Refusals that only say "not now": the rows were not taken and may be appended again later.
BACK_PRESSURE = {"ReceiverSaturated", "MemoryThresholdExceeded",
                 "MemoryThresholdExceededInContainer"}


def error_code(e: RuntimeError) -> str | None:
    """The error code of an engine error (its text is a JSON object), or None."""
    try:
        return json.loads(str(e)).get("error_code")
    except (ValueError, AttributeError):
        return None


class Lane:
    """One channel with its own offsets: offset tokens continue after what is committed."""

    def __init__(self, client, name: str):
        self.name = name
        self.callback = Callback()
        self.channel, status = client.open_channel(name, self.callback)
        committed = status.latest_committed_offset_token
        self.first = int(committed) + 1 if committed is not None else 0
        self.next = self.first
        self.rows = 0

    def append(self, data: bytes, rows: int) -> None:
        start, end = self.next, self.next + rows - 1
        pause = 0.001
        while True:
            try:
                self.channel.append_rows(data, rows, False, str(start), str(end))
                break
            except RuntimeError as e:
                # The channel holds as much as its memory budget allows: wait until its sends
                # make room, then append the same rows again.
                if error_code(e) not in BACK_PRESSURE:
                    raise
                time.sleep(pause)
                pause = min(pause * 2, 0.05)
        self.next = end + 1
        self.rows += rows

    @property
    def last_token(self) -> str | None:
        return str(self.next - 1) if self.rows else None


def stream(lanes: list[Lane], batches, total: int | None, quiet: bool) -> tuple[int, int, float]:
    """Appends every batch, round-robin over the lanes (one thread per lane, so that the copies
    into the library run side by side), with a progress bar. Returns rows, bytes, seconds."""
    from tqdm import tqdm

    queues = [[] for _ in lanes]
    conds = [threading.Condition() for _ in lanes]
    failures = []
    done = object()

    def worker(k: int) -> None:
        lane, q, cond = lanes[k], queues[k], conds[k]
        while True:
            with cond:
                cond.wait_for(lambda: q)
                item = q.pop(0)
                cond.notify_all()
            if item is done:
                return
            try:
                lane.append(*item)
            except Exception as e:  # the library's error text, kept for the report
                failures.append(f"{lane.name}: {e}")
                return

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(len(lanes))]
    for t in threads:
        t.start()
    rows = size = 0
    started = time.monotonic()
    bar = tqdm(total=total, unit="rows", unit_scale=True, disable=quiet, smoothing=0.1,
               dynamic_ncols=True)
    for n, (data, count) in enumerate(batches):
        k = n % len(lanes)
        with conds[k]:
            conds[k].wait_for(lambda: len(queues[k]) < 4 or failures)
            queues[k].append((data, count))
            conds[k].notify_all()
        if failures:
            break
        rows += count
        size += len(data)
        bar.update(count)
        elapsed = max(time.monotonic() - started, 1e-9)
        bar.set_postfix_str(f"{size / elapsed / 1e6:.1f} MB/s", refresh=False)
    for k, cond in enumerate(conds):
        with cond:
            queues[k].append(done)
            cond.notify_all()
    for t in threads:
        t.join()
    bar.close()
    if failures:
        raise SystemExit("append failed: " + "; ".join(failures))
    return rows, size, time.monotonic() - started


def wait_committed(lane: Lane, timeout: float) -> str | None:
    """Waits until the service reports the lane's last offset token as committed."""
    lane.channel.wait_for_flush(timeout_seconds=int(timeout))
    deadline = time.monotonic() + timeout
    token = lane.last_token
    while True:
        committed = lane.channel.get_channel_status().latest_committed_offset_token
        if committed == token or time.monotonic() > deadline:
            return committed
        time.sleep(0.2)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("ndjson", nargs="?", help="an NDJSON file to send instead of generated rows")
    p.add_argument("--emulator-info", required=True, help="the emulator's JSON info file")
    p.add_argument("--rows", type=int, default=1_000_000, help="generated rows (default 1000000)")
    p.add_argument("--channels", type=int, default=4, help="channels to spread the rows over")
    p.add_argument("--timeout", type=float, default=300, help="seconds to wait for the commit")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    a = p.parse_args(argv)
    if a.channels < 1:
        p.error("--channels must be at least 1")

    import _python_ffi as ffi
    from nv_emulator import EmulatorClient

    info = json.loads(Path(a.emulator_info).read_text())
    emulator = EmulatorClient(info["url"], info["ca_file"])
    ffi.bootstrap(platform.python_version())
    client = ffi.PyClient("ingest_main", "MAIN_DB", "PUBLIC", "MAIN_PIPE",
                          properties={"url": info["url"], "account": info["account"],
                                      "user": info["user"],
                                      "private_key_file": info["private_key_file"]})
    lanes = [Lane(client, f"main_channel_{k}") for k in range(a.channels)]
    before = {lane.name: _emulator_rows(emulator, lane.name) for lane in lanes}

    if a.ndjson:
        batches, total = file_batches(a.ndjson), None
    else:
        batches, total = generated_batches(a.rows), a.rows
    rows, size, seconds = stream(lanes, batches, total, a.quiet)
    print(f"appended {rows} rows, {size / 1e6:.1f} MB in {seconds:.1f} s "
          f"({rows / seconds:,.0f} rows/s, {size / seconds / 1e6:.1f} MB/s)")

    started = time.monotonic()
    for lane in lanes:
        wait_committed(lane, a.timeout)
    print(f"flushed and committed in {time.monotonic() - started:.1f} s "
          f"({rows / (time.monotonic() - started + seconds):,.0f} rows/s end to end)")

    missing = 0
    channels = emulator.channels()
    for lane in lanes:
        state = _emulator_channel(channels, lane.name)
        counted = (state or {}).get("rows_committed", 0) - before[lane.name]
        offset = (state or {}).get("last_committed_offset_token")
        ok = counted == lane.rows and offset == lane.last_token
        print(f"{lane.name}: committed offset {offset} (expected {lane.last_token}), "
              f"{counted} rows counted of {lane.rows} sent{'' if ok else '  <-- MISMATCH'}")
        if lane.callback.errors:
            print(f"  errors reported: {lane.callback.errors[:3]}")
        missing += abs(lane.rows - counted) + (0 if offset == lane.last_token else 1)
    for lane in lanes:
        lane.channel.close()
    client.close()

    violations = emulator.state().get("violation_counts", {})
    if violations:
        print(f"emulator recorded protocol violations: {violations}")
    if missing:
        print("FAILED: rows are missing or were counted twice")
        return 1
    print(f"all {rows} rows committed")
    return 0


def _emulator_channel(channels: dict, name: str) -> dict | None:
    for key, state in channels.items():
        if key.rsplit("/", 1)[-1].lower() == name.lower():
            return state
    return None


def _emulator_rows(emulator, name: str) -> int:
    return (_emulator_channel(emulator.channels(), name) or {}).get("rows_committed", 0)


if __name__ == "__main__":
    sys.exit(main())
