#!/usr/bin/env python3
"""Streams NDJSON rows through the Python front end into a running service emulator, waits until
every row is committed and checks the emulator's own count.

Usage: ingest_main.py --emulator-info FILE [--rows N | NDJSON_FILE] [--channels N] [--timeout S]
                      [--property KEY=VALUE ...] [--log-file PATH]

FILE is the JSON line that `tools/emulator/emulator.py serve --info-file FILE` writes. Without an
NDJSON file, N rows (default one million) of generated NDJSON of 200 to 1000 bytes are sent.
The rows are spread over the channels in appends of at most 1000 rows and 4 MiB (a larger row
goes alone); a progress bar shows rows/s and MB/s. The library's log lines go to the log file
(default build/ingest_main.log), not through the bar.
--timeout S bounds every wait: an append the library refuses as back-pressure (its channel or
the process memory is full) is retried for at most S seconds, and a refusal that lasts is
reported with what is refused and since when; the wait for every channel's rows to be committed
lasts at most S seconds in all. A row that cannot be sent (larger than
max_append_request_size_mb, or refused until the time is up) stops the run, named by its line.
At the end, each channel's committed offset and row count as the emulator reports them are
printed, with the rows the emulator found not to be JSON and the protocol violations it
recorded; the exit status is 1 when a row could not be sent, when a row is missing, counted
twice or not JSON, when the rows are not all committed within --timeout seconds, or when the
emulator recorded a violation, and 2 when the arguments are wrong.
(The directory holding _python_ffi.abi3.so must be on PYTHONPATH.)"""
from __future__ import annotations

import argparse
import json
import math
import os
import platform
import random
import sys
import threading
import time
from pathlib import Path
from typing import NamedTuple

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))

MiB = 1 << 20
# An append holds at most this many rows and bytes. The library's memory check reckons an append
# needs seven times its size and refuses it while that does not fit, so a file of large rows
# joined 1000 at a time (280 MB of 280 KB rows) is refused for good; 4 MiB is what one row-mode
# batch carries (max_rowset_payload_size_mb). A row larger than that goes alone.
BATCH_ROWS = 1000
BATCH_BYTES = 4 * MiB
# The library refuses an append of this many MiB or more (max_append_request_size_mb).
DEFAULT_MAX_APPEND_MB = 256
# Set from the emulator's info file; --property cannot change them.
CONNECTION_KEYS = ("url", "account", "user", "private_key_file")
# A back-pressure refusal is reported once it has lasted this long, then at this interval.
REPORT_REFUSAL_AFTER = 5.0
REPORT_REFUSAL_EVERY = 30.0
# The white space of JSON. A line holding only these is blank; one holding a form feed or a
# vertical tab (which bytes.strip() would remove too) is a row, and not JSON.
JSON_BLANKS = b" \t\r\n"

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
    """`count` JSON rows of 200 to 1000 bytes with mixed fields (integers, floats, booleans,
    nulls, text with non-ASCII characters, a nested object and an array), separated by newlines
    as one append takes them: no newline after the last row, the library adds it."""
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
    return b"\n".join(out)


class Batch(NamedTuple):
    """The rows of one append and where they come from ("lines 3-9", "generated rows 0-999")."""
    data: bytes
    rows: int
    where: str

    def describe(self) -> str:
        rows = f"{self.rows} row{'s' if self.rows != 1 else ''}"
        return f"{self.where} ({rows}, {len(self.data)} bytes)"


def generated_batches(total: int, seed: int = 1, pool_rows: int = 8192):
    """Batches of generated rows, `total` rows in all (1000 rows of at most 1000 bytes fit an
    append's byte bound). A pool of distinct rows is made once; each row sent is a pool row with
    its own id, so that generating rows does not slow the stream down."""
    rng = random.Random(seed)
    pool = []
    for line in ndjson_rows(0, pool_rows, rng).split(b"\n"):
        head, _, tail = line.partition(b",")        # '{"id":N' and the rest of the row
        pool.append((head[:6], b"," + tail))
    sent = 0
    while sent < total:
        n = min(BATCH_ROWS, total - sent)
        parts = []
        for i in range(sent, sent + n):
            head, tail = pool[i % pool_rows]
            parts += (head, str(i).encode(), tail, b"\n")
        parts.pop()                                  # rows are separated, not terminated
        yield Batch(b"".join(parts), n, f"generated rows {sent}-{sent + n - 1}")
        sent += n


def _lines_batch(lines: list[bytes], first: int, last: int) -> Batch:
    where = f"line {first}" if first == last else f"lines {first}-{last}"
    return Batch(b"\n".join(lines), len(lines), where)


def file_batches(path: str, max_bytes: int = BATCH_BYTES):
    """Batches of the non-empty lines of an NDJSON file: at most BATCH_ROWS rows and `max_bytes`
    bytes each, but a single line larger than that alone. Lines are numbered as an editor shows
    them, blank ones counted."""
    with open(path, "rb") as f:
        lines, size, first, last = [], 0, 0, 0
        for number, line in enumerate(f, 1):
            line = line.rstrip(b"\r\n")
            if not line.strip(JSON_BLANKS):
                continue
            if lines and (len(lines) == BATCH_ROWS or size + 1 + len(line) > max_bytes):
                yield _lines_batch(lines, first, last)
                lines, size = [], 0
            if not lines:
                first, size = number, len(line)
            else:
                size += 1 + len(line)
            lines.append(line)
            last = number
        if lines:
            yield _lines_batch(lines, first, last)


def file_problem(path: str) -> str | None:
    """Why the NDJSON file cannot be sent, or None: it must be a readable file holding at least
    one non-blank line."""
    try:
        with open(path, "rb") as f:
            for line in f:
                if line.strip(JSON_BLANKS):
                    return None
    except FileNotFoundError:
        return f"{path}: no such file"
    except IsADirectoryError:
        return f"{path}: is a directory, not an NDJSON file"
    except OSError as e:
        return f"{path}: cannot be read: {e.strerror}"
    return f"{path}: the file holds no rows (it is empty or holds only blank lines)"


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


def error_text(e: RuntimeError, limit: int = 300) -> str:
    """An engine error as "code: message", shortened for a terminal line."""
    try:
        error = json.loads(str(e))
        text = f"{error.get('error_code')}: {error.get('message')}"
    except (ValueError, AttributeError):
        text = str(e)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def clock(t: float) -> str:
    """A wall-clock time of day, for messages."""
    return time.strftime("%H:%M:%S", time.localtime(t))


class Unsendable(Exception):
    """Rows that cannot be appended: what they are, where they come from, and why."""


class Stopped(Exception):
    """The run stopped (another channel could not send) while these rows waited."""


class Lane:
    """One channel with its own offsets: offset tokens continue after what is committed."""

    def __init__(self, client, name: str, max_append_bytes: int, timeout: float,
                 stop: threading.Event, say):
        self.name = name
        self.callback = Callback()
        self.channel, status = client.open_channel(name, self.callback)
        self.committed_at_open = status.latest_committed_offset_token
        self.first = int(self.committed_at_open) + 1 if self.committed_at_open is not None else 0
        self.next = self.first
        self.rows = 0
        self.bytes = 0
        self.max_append_bytes = max_append_bytes
        self.timeout = timeout
        self.stop = stop
        self.say = say

    def append(self, batch: Batch) -> None:
        """Appends the batch, waiting out back-pressure for at most the timeout. Raises
        Unsendable when the rows cannot be sent, Stopped when the run stopped meanwhile."""
        if len(batch.data) >= self.max_append_bytes:
            # The library refuses it whatever the time, and its memory check, which comes first,
            # would call it back-pressure: refuse it here, by its line.
            raise Unsendable(
                f"{batch.describe()} cannot be sent: an append must be smaller than "
                f"max_append_request_size_mb ({self.max_append_bytes // MiB} MiB)")
        start, end = self.next, self.next + batch.rows - 1
        pause = 0.001
        refused_since = report_at = None
        while True:
            try:
                self.channel.append_rows(batch.data, batch.rows, False, str(start), str(end))
                break
            except RuntimeError as e:
                code = error_code(e)
                if code == "request_size_too_large":
                    raise Unsendable(
                        f"{batch.describe()} cannot be sent: {error_text(e)}") from None
                # The channel holds as much as its budget allows, or the process memory is
                # short: wait until its sends make room, then append the same rows again.
                if code not in BACK_PRESSURE:
                    raise
                now = time.monotonic()
                if refused_since is None:
                    refused_since, wall_since = now, time.time()
                    report_at = now + REPORT_REFUSAL_AFTER
                waited = now - refused_since
                if waited >= self.timeout:
                    hint = ""
                    if code != "ReceiverSaturated":
                        hint = (" (the memory check reckons seven times an append's size; the "
                                "mem_throttle_* properties set its limits)")
                    raise Unsendable(
                        f"{batch.describe()} was refused since {clock(wall_since)}, for "
                        f"{waited:.0f} s (--timeout {self.timeout:g}): {error_text(e)}"
                        f"{hint}") from None
                if now >= report_at:
                    self.say(f"{self.name}: {batch.describe()} refused since {clock(wall_since)} "
                             f"({waited:.0f} s), retrying until "
                             f"{clock(wall_since + self.timeout)}: {error_text(e)}")
                    report_at = now + REPORT_REFUSAL_EVERY
                if self.stop.wait(min(pause, self.timeout - waited)):
                    raise Stopped() from None
                pause = min(pause * 2, 0.05)
        self.next = end + 1
        self.rows += batch.rows
        self.bytes += len(batch.data)

    @property
    def last_token(self) -> str | None:
        """The offset token the channel ends at: its last row's, or, when this run gave it no
        rows, the one committed before."""
        return str(self.next - 1) if self.rows else self.committed_at_open


def stream(lanes: list[Lane], batches, total: int | None, quiet: bool,
           stop: threading.Event) -> tuple[float, list[str]]:
    """Appends every batch, round-robin over the lanes (one thread per lane, so that the copies
    into the library run side by side), with a progress bar. Stops at the first batch that
    cannot be sent. Returns the seconds it took and what could not be sent."""
    from tqdm import tqdm

    queues = [[] for _ in lanes]
    cond = threading.Condition()
    failures = []
    done = object()

    def fail(message: str) -> None:
        with cond:
            failures.append(message)
            stop.set()
            cond.notify_all()

    def worker(k: int) -> None:
        lane, q = lanes[k], queues[k]
        while True:
            with cond:
                cond.wait_for(lambda: q)
                item = q.pop(0)
                cond.notify_all()
            if item is done:
                return
            if stop.is_set():
                continue                             # left unsent: the run is ending
            try:
                lane.append(item)
            except Stopped:
                pass
            except Unsendable as e:
                fail(f"{lane.name}: {e}")
            except Exception as e:  # the library's error text, kept for the report
                fail(f"{lane.name}: {item.describe()}: {e}")

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(len(lanes))]
    for t in threads:
        t.start()
    size = 0
    started = time.monotonic()
    bar = tqdm(total=total, unit="rows", unit_scale=True, disable=quiet, smoothing=0.1,
               dynamic_ncols=True)
    for n, batch in enumerate(batches):
        k = n % len(lanes)
        with cond:
            # A lane waits out back-pressure for at most the timeout, then takes the next batch
            # or fails the run: this wait is bounded too.
            cond.wait_for(lambda: len(queues[k]) < 4 or stop.is_set())
            if stop.is_set():
                break
            queues[k].append(batch)
            cond.notify_all()
        size += len(batch.data)
        bar.update(batch.rows)
        elapsed = max(time.monotonic() - started, 1e-9)
        bar.set_postfix_str(f"{size / elapsed / 1e6:.1f} MB/s", refresh=False)
    with cond:
        for q in queues:
            q.append(done)
        cond.notify_all()
    for t in threads:
        t.join()
    bar.close()
    return time.monotonic() - started, failures


def wait_committed(client, lanes: list[Lane], timeout: float) -> list[Lane]:
    """Waits, `timeout` seconds in all, until the service reports every lane's last offset token
    as committed; returns the lanes it did not within that time. A lane given no rows has nothing
    new to wait for."""
    deadline = time.monotonic() + timeout
    waiting = [lane for lane in lanes if lane.rows]
    for lane in waiting:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            # Whole seconds: the last wait may end up to a second late.
            lane.channel.wait_for_flush(timeout_seconds=max(1, math.ceil(left)))
        except RuntimeError as e:
            if error_code(e) == "ChannelWaitForFlushTimeout":
                break
            # An invalidated channel flushes no more: its committed offset tells what it kept.
    while waiting:
        statuses = client.get_channel_statuses([lane.name for lane in waiting])
        waiting = [lane for lane in waiting
                   if statuses[lane.name].latest_committed_offset_token != lane.last_token]
        if not waiting or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    return waiting


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("ndjson", nargs="?", help="an NDJSON file to send instead of generated rows")
    p.add_argument("--emulator-info", help="the emulator's JSON info file (required to run)")
    p.add_argument("--rows", type=int,
                   help="generated rows (default 1000000); not with an NDJSON file")
    p.add_argument("--channels", type=int, default=4, help="channels to spread the rows over")
    p.add_argument("--timeout", type=float, default=300,
                   help="seconds any wait may last: an append refused as back-pressure is "
                        "retried for at most this long, and every channel's rows must be "
                        "committed within it, in all")
    p.add_argument("--property", action="append", default=[], metavar="KEY=VALUE",
                   help="a client configuration property, e.g. max_append_request_size_mb=64 "
                        "(may be given again)")
    p.add_argument("--log-file", default=str(ROOT / "build" / "ingest_main.log"),
                   help="where the library's log lines go (default build/ingest_main.log; "
                        "BR_LOG_LEVEL sets the level)")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.add_argument("--check-args", action="store_true",
                   help="only check the arguments; print 'file' or 'generated' for the rows' source")
    a = p.parse_args(argv)
    if a.channels < 1:
        p.error(f"--channels must be at least 1 (given {a.channels})")
    if a.timeout <= 0:
        p.error(f"--timeout must be more than 0 seconds (given {a.timeout:g})")
    a.properties = {}
    for given in a.property:
        key, eq, value = given.partition("=")
        if not eq or not key:
            p.error(f"--property takes KEY=VALUE (given {given!r})")
        if key in CONNECTION_KEYS:
            p.error(f"--property {key} cannot be given: it is set from the emulator's info file")
        a.properties[key] = value
    limit = a.properties.get("max_append_request_size_mb", str(DEFAULT_MAX_APPEND_MB))
    digits = limit[1:] if limit.startswith("+") else limit
    if not (digits.isascii() and digits.isdigit() and 1 <= int(digits) <= 65535):
        p.error(f"--property max_append_request_size_mb must be a whole number of MiB from 1 to "
                f"65535 (given {limit!r})")
    a.max_append_bytes = int(digits) * MiB
    if a.ndjson is not None:
        if a.rows is not None:
            p.error("--rows sets how many rows are generated; it cannot be given with an NDJSON "
                    "file, whose rows are all sent")
        problem = file_problem(a.ndjson)
        if problem:
            p.error(problem)
    elif a.rows is None:
        a.rows = 1_000_000
    elif a.rows < 1:
        p.error(f"--rows must be at least 1 (given {a.rows})")
    if not a.check_args and not a.emulator_info:
        p.error("the following argument is required: --emulator-info")
    return a


def route_library_log(path: str) -> None:
    """Sends what the library writes to standard error (its log lines) to `path`, so that they
    do not break the progress bar; this program's own messages still reach the terminal."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    terminal = os.fdopen(os.dup(2), "w", buffering=1, encoding="utf-8", errors="replace")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.dup2(fd, 2)
    os.close(fd)
    sys.stderr = terminal


def log_summary(path: str) -> str:
    try:
        lines = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return f"library log: {path}"
    levels = [line.split(" | ")[1] if line.count(" | ") >= 4 else "" for line in lines]
    return (f"library log: {path} ({len(lines)} lines, {levels.count('WARN')} WARN, "
            f"{levels.count('ERROR')} ERROR)")


def main(argv=None) -> int:
    a = parse_args(argv)
    if a.check_args:
        print("file" if a.ndjson is not None else "generated")
        return 0

    import _python_ffi as ffi
    from nv_emulator import EmulatorClient

    info = json.loads(Path(a.emulator_info).read_text())
    emulator = EmulatorClient(info["url"], info["ca_file"])
    route_library_log(a.log_file)
    # The library knows its level names in lower case only; here any case is taken.
    if "BR_LOG_LEVEL" in os.environ:
        os.environ["BR_LOG_LEVEL"] = os.environ["BR_LOG_LEVEL"].lower()
    ffi.bootstrap(platform.python_version())
    client = ffi.PyClient("ingest_main", "MAIN_DB", "PUBLIC", "MAIN_PIPE",
                          properties={**a.properties,
                                      "url": info["url"], "account": info["account"],
                                      "user": info["user"],
                                      "private_key_file": info["private_key_file"]})
    from tqdm import tqdm

    def say(message: str) -> None:
        tqdm.write(message)                          # above the progress bar, from any thread
        sys.stdout.flush()

    stop = threading.Event()
    lanes = [Lane(client, f"main_channel_{k}", a.max_append_bytes, a.timeout, stop, say)
             for k in range(a.channels)]
    before = {lane.name: _emulator_channel(emulator.channels(), lane.name) or {}
              for lane in lanes}
    violations_before = emulator.state().get("violation_counts", {})

    if a.ndjson:
        # Each append below the library's limit, so that only a single larger row is refused.
        batches, total = file_batches(a.ndjson, min(BATCH_BYTES, a.max_append_bytes - 1)), None
    else:
        batches, total = generated_batches(a.rows), a.rows
    seconds, unsent = stream(lanes, batches, total, a.quiet, stop)
    rows, size = sum(lane.rows for lane in lanes), sum(lane.bytes for lane in lanes)
    print(f"appended {rows} rows, {size / 1e6:.1f} MB in {seconds:.1f} s "
          f"({rows / seconds:,.0f} rows/s, {size / seconds / 1e6:.1f} MB/s)")
    for message in unsent:
        print(f"not sent: {message}")

    started = time.monotonic()
    late = wait_committed(client, lanes, a.timeout)
    waited = time.monotonic() - started
    if late:
        print(f"not committed within --timeout {a.timeout:g} s (waited {waited:.1f} s): "
              f"{', '.join(lane.name for lane in late)}")
    else:
        print(f"flushed and committed in {waited:.1f} s "
              f"({rows / (waited + seconds):,.0f} rows/s end to end)")

    missing = bad_rows = 0
    channels = emulator.channels()
    for lane in lanes:
        state = _emulator_channel(channels, lane.name) or {}
        was = before[lane.name]
        counted = state.get("rows_committed", 0) - was.get("rows_committed", 0)
        bad = state.get("rows_error_count", 0) - was.get("rows_error_count", 0)
        offset = state.get("last_committed_offset_token")
        ok = counted == lane.rows and offset == lane.last_token and not bad
        print(f"{lane.name}: committed offset {offset} (expected {lane.last_token}), "
              f"{counted} rows counted of {lane.rows} sent"
              f"{f', {bad} rows not JSON' if bad else ''}{'' if ok else '  <-- MISMATCH'}")
        if lane.callback.errors:
            print(f"  errors reported: {lane.callback.errors[:3]}")
        missing += abs(lane.rows - counted) + (0 if offset == lane.last_token else 1)
        bad_rows += bad
    # After a timeout the run ends without waiting any longer for what is still being sent.
    for lane in lanes:
        lane.channel.close(wait_for_flush=not late)
    client.close(wait_for_flush=not late)

    state = emulator.state()
    violations = {kind: n - violations_before.get(kind, 0)
                  for kind, n in state.get("violation_counts", {}).items()
                  if n > violations_before.get(kind, 0)}
    print(log_summary(a.log_file))
    if violations:
        print(f"emulator recorded protocol violations: {violations}")
        for v in state.get("violations", [])[-3:]:
            print(f"  {v.get('kind')}: {v.get('detail')} ({v.get('op')}, {v.get('channel')})")
    failed = []
    if unsent:
        failed.append("rows could not be sent: " + "; ".join(unsent))
    if late:
        failed.append(f"{len(late)} channels were not committed within {a.timeout:g} s")
    if missing:
        failed.append("rows are missing or were counted twice")
    if bad_rows:
        failed.append(f"{bad_rows} rows are not JSON")
    if violations:
        failed.append(f"the emulator recorded {sum(violations.values())} protocol violations")
    if failed:
        print("FAILED: " + "; ".join(failed))
        return 1
    print(f"all {rows} rows committed")
    return 0


def _emulator_channel(channels: dict, name: str) -> dict | None:
    for key, state in channels.items():
        if key.rsplit("/", 1)[-1].lower() == name.lower():
            return state
    return None


if __name__ == "__main__":
    sys.exit(main())
