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
--timeout S bounds every wait of the job: the client's creation, the opens of the channels (in
all), an append the library refuses as back-pressure (its channel or the process memory is full),
which is retried for at most S seconds, a refusal that lasts being reported with what is refused
and since when, and the wait for every channel's rows to be committed, S seconds in all (counted
from the first refusal of rows refused until the time was up: the rows before them were waited for
meanwhile). A wait that reaches its bound ends the run within seconds, with a verdict that names it
and the library's last warning, which tells what was waited for; where that warning does not tell
how the service was met, the job asks the service itself (for 2 s) and says what it saw, a
connection refused or accepted and left unanswered. The job's own queries of the emulator (its
counts and state) take the time the wait in force has left, or 3 s when less is left. A row that
cannot be sent (larger than max_append_request_size_mb, or refused until the time is up) stops the
appends, named by its line: every row before it is still appended (or tried for as long) and waited
for, and none after it is appended once it is refused (one refused until the time was up leaves
appended what other channels had taken after it meanwhile). A --property key the library does not
have is refused before anything starts (the library would ignore it), and so is a value the library
refuses, named by its key, when the client is created; what was given is echoed with its control
characters escaped. At the end, each channel's committed offset and row count as the emulator
reports them are printed, with the rows the emulator found not to be JSON and the protocol
violations it recorded; the exit status is 1 when a row could not be sent, when a row is missing,
counted twice or not JSON, when a wait reached its bound, when the emulator did not answer or
recorded a violation, and 2 when the arguments are wrong. Nothing ends in a traceback: what the job
did not foresee is told in one line.
(The directory holding _python_ffi.abi3.so must be on PYTHONPATH.)"""
from __future__ import annotations

import _thread
import argparse
import contextlib
import http.client
import json
import os
import platform
import random
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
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
# The library's configuration keys (src/util/config/config_fields.h; a test keeps the two lists
# equal). The library ignores a key it does not know, so that a misspelt --property would change
# nothing without a word: the job refuses it.
LIBRARY_KEYS = frozenset("""
    authorization_type private_key private_key_file private_key_passphrase oauth_client_id
    oauth_client_secret oauth_refresh_token oauth_token_endpoint personal_access_token
    kavo_token_path kavo_service_token_path account url user role host scheme port ssl
    replace_underscore_with_dash_in_host mem_throttle_threshold_percentage
    mem_throttle_threshold_mb_by_process skip_mem_throttle_if_available_mb mem_throttle_by_process
    mem_throttle_by_system mem_throttle_by_pod mgmt_http_timeout_seconds data_http_timeout_seconds
    mgmt_retry_initial_backoff_seconds mgmt_retry_backoff_multiplier
    mgmt_retry_max_backoff_seconds mgmt_retry_total_backoff_seconds mgmt_retry_jitter_ratio
    data_retry_initial_backoff_seconds data_retry_backoff_multiplier
    data_retry_max_backoff_seconds data_retry_total_backoff_seconds data_retry_jitter_ratio
    uncommitted_retry_initial_backoff_seconds uncommitted_retry_backoff_multiplier
    uncommitted_retry_max_backoff_seconds uncommitted_retry_total_backoff_seconds
    uncommitted_retry_jitter_ratio file_upload_timeout_seconds file_upload_initial_backoff_seconds
    file_upload_max_backoff_seconds file_upload_max_retry_count gcs_streaming_chunk_size_bytes
    max_buffered_kb_for_rowset_mode target_rowset_payload_size_mb max_rowset_payload_size_mb
    target_buffer_file_size_mb ignore_switch_to_file_mode num_failure_before_forcing_file_mode
    force_file_mode_seconds max_append_request_size_mb max_append_requests_to_buffer
    max_append_bytes_to_buffer max_outstanding_norvane_requests
    max_append_request_buffer_duration_ms telemetry_reporting_interval_seconds
    telemetry_flush_timeout_seconds enable_rowset_compression data_header_overrides
    enable_telemetry_reporting pipe_info_refresh_buffer_duration_seconds
    auth_refresh_buffer_duration_seconds oauth_access_token_default_expires_in_seconds
    channel_status_cache_refresh_interval_seconds application""".split())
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


def shorten(text: str, limit: int) -> str:
    """`text` within `limit` characters, its middle left out: a log message names its cause at
    the end."""
    if len(text) <= limit:
        return text
    head = limit // 3
    return text[:head] + " ... " + text[len(text) - (limit - head - 5):]


def shown(text: str) -> str:
    """`text` with every character that is not printable escaped as Python writes it in a
    string (\\x1b, \\n, \\u2028): text the job was given or read, echoed in a message, can then
    neither drive the terminal nor start a line of its own. Printable text, non-ASCII letters
    included, is left as it is."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class TimeUp(BaseException):
    """A wait of the main thread reached its bound (raised inside the call by time_limit). Not an
    Exception, so that no handler of the library's errors takes it for one."""


# The limit in force (a new object for each), or None: a timer trips the handler only for its
# own limit, and the handler raises only while one is in force.
_limit = None


def _on_time_limit(signum, frame) -> None:
    # A timer that fired just as its call returned trips this handler after time_limit has
    # ended: nothing is raised then.
    if _limit is not None:
        raise TimeUp()


@contextlib.contextmanager
def time_limit(seconds: float):
    """Ends the module call in the body with TimeUp once `seconds` have passed (at once when
    none are left). The module's waiting calls run the interpreter's signal handlers every tenth
    of a second and abandon the call when one raises, as on Ctrl-C: the library ends what the
    call had started, a client being created included, and waits for it to stop. A timer thread
    trips the handler of SIGALRM with _thread.interrupt_main, so no signal reaches the library's
    threads. Main thread only; the body should be the call alone, since TimeUp may come at any
    point of it, and a result that came back at the very moment the time was up is dropped."""
    global _limit
    if seconds <= 0:
        raise TimeUp()
    if signal.getsignal(signal.SIGALRM) is not _on_time_limit:
        signal.signal(signal.SIGALRM, _on_time_limit)
    mine = object()

    def time_up() -> None:
        if _limit is mine:
            _thread.interrupt_main(signal.SIGALRM)

    timer = threading.Timer(seconds, time_up)
    timer.daemon = True
    _limit = mine
    timer.start()
    try:
        yield
    finally:
        _limit = None
        timer.cancel()


def size_problem(batch: Batch, max_append_bytes: int) -> str | None:
    """Why the library would refuse the batch whatever the time, or None."""
    if len(batch.data) < max_append_bytes:
        return None
    return (f"{batch.describe()} cannot be sent: an append must be smaller than "
            f"max_append_request_size_mb ({max_append_bytes // MiB} MiB)")


class Unsendable(Exception):
    """Rows that cannot be appended: what they are, where they come from, and why. `since` is
    when the library began refusing them as back-pressure (time.monotonic()), when it did."""

    def __init__(self, message: str, since: float | None = None):
        super().__init__(message)
        self.since = since


class Stopped(Exception):
    """The rows were given up while they waited: rows before them could not be sent."""


class Lane:
    """One channel with its own offsets: offset tokens continue after what is committed. Opening
    it waits on the service (main thread: the caller bounds the wait with time_limit); its
    appends may come from any one thread at a time."""

    def __init__(self, client, name: str, max_append_bytes: int, timeout: float, say):
        self.name = name
        self.callback = Callback()
        self.channel, status = client.open_channel(name, self.callback)
        self.committed_at_open = status.latest_committed_offset_token
        # The committed offset token as the library last reported it.
        self.committed = self.committed_at_open
        self.first = int(self.committed_at_open) + 1 if self.committed_at_open is not None else 0
        self.next = self.first
        self.rows = 0
        self.bytes = 0
        self.max_append_bytes = max_append_bytes
        self.timeout = timeout
        self.say = say

    def append(self, batch: Batch, given_up=lambda: False) -> None:
        """Appends the batch, which is smaller than max_append_bytes (see size_problem), waiting
        out back-pressure for at most the timeout. Raises Unsendable when the rows cannot be
        sent, Stopped when `given_up()` turned true while they waited."""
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
                        f"{hint}", refused_since) from None
                if now >= report_at:
                    self.say(f"{self.name}: {batch.describe()} refused since {clock(wall_since)} "
                             f"({waited:.0f} s), retrying until "
                             f"{clock(wall_since + self.timeout)}: {error_text(e)}")
                    report_at = now + REPORT_REFUSAL_EVERY
                time.sleep(min(pause, self.timeout - waited))
                if given_up():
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


class Streamed(NamedTuple):
    """How the appends went: their seconds, what could not be sent (in the order of the rows),
    and when the library began refusing, as back-pressure, the first rows it refused until the
    time was up (time.monotonic(); None when it did not)."""
    seconds: float
    unsent: list[str]
    refused_since: float | None


def stream(lanes: list[Lane], batches, total: int | None, quiet: bool) -> Streamed:
    """Appends every batch, round-robin over the lanes (one thread per lane, so that the copies
    into the library run side by side), with a progress bar, up to the first batch that cannot
    be sent. Every batch before that one is appended: each lane takes its batches in order, and
    one lane's failure gives up only the batches after the failed one. A batch the library's
    limit refuses is refused here, before any lane can take a batch after it; a batch refused
    until the time is up leaves appended what other lanes had appended after it meanwhile."""
    from tqdm import tqdm

    queues = [[] for _ in lanes]
    cond = threading.Condition()
    failures = {}                                    # batch number -> what could not be sent
    refused_since = None                             # when the first refusal that lasted began
    done = object()

    def given_up(n: int) -> bool:
        with cond:
            return bool(failures) and n > min(failures)

    def fail(n: int, message: str, since: float | None = None) -> None:
        nonlocal refused_since
        with cond:
            failures[n] = message
            if since is not None and (refused_since is None or since < refused_since):
                refused_since = since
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
            n, batch = item
            if given_up(n):
                continue                             # after rows that could not be sent
            try:
                lane.append(batch, lambda: given_up(n))
            except Stopped:
                pass
            except Unsendable as e:
                fail(n, f"{lane.name}: {e}", e.since)
            except Exception as e:  # the library's error text, kept for the report
                fail(n, f"{lane.name}: {batch.describe()}: {e}")

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(len(lanes))]
    for t in threads:
        t.start()
    size = 0
    started = time.monotonic()
    bar = tqdm(total=total, unit="rows", unit_scale=True, disable=quiet, smoothing=0.1,
               dynamic_ncols=True)
    for n, batch in enumerate(batches):
        k = n % len(lanes)
        # The library refuses it whatever the time, and its memory check, which comes first,
        # would call it back-pressure: refuse it here, by its line.
        problem = size_problem(batch, lanes[k].max_append_bytes)
        if problem:
            fail(n, f"{lanes[k].name}: {problem}")
            break
        with cond:
            # A lane waits out back-pressure for at most the timeout, then takes the next batch
            # or fails the run: this wait is bounded too. Every batch not queued yet comes after
            # the one that failed.
            cond.wait_for(lambda: len(queues[k]) < 4 or failures)
            if failures:
                break
            queues[k].append((n, batch))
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
    return Streamed(time.monotonic() - started, [failures[n] for n in sorted(failures)],
                    refused_since)


# When the deadline of the commit wait has passed before it began (rows were refused until the
# time was up), one status query may still take this long: a status pass of a service that
# answers takes about the refresh interval (1 s).
LAST_LOOK = 5.0
# How long the closes may take once a wait has timed out (they do not wait for a flush then).
CLOSE_BOUND = 5.0


class Commits(NamedTuple):
    """The lanes whose last offset token was not reported committed in time, and why the
    statuses could not be read when the last query failed or did not end."""
    late: list
    problem: str | None


def wait_committed(client, lanes: list[Lane], deadline: float) -> Commits:
    """Asks every lane's channel to send what it holds and waits until the service reports each
    lane's last offset token as committed, until `deadline` (time.monotonic()), or for one status
    query of at most LAST_LOOK seconds when the deadline had passed already. A lane given no
    rows has nothing new to wait for. Main thread only."""
    waiting = [lane for lane in lanes if lane.rows]
    for lane in waiting:
        try:
            lane.channel.initiate_flush()
        except RuntimeError:
            pass  # An invalidated channel sends no more: its committed offset tells what it kept.
    problem = None
    left = deadline - time.monotonic()
    limit = left if left > 0 else LAST_LOOK
    while waiting:
        try:
            with time_limit(limit):
                statuses = client.get_channel_statuses([lane.name for lane in waiting])
        except TimeUp:
            problem = "the last channel status query did not end in time"
            break
        except RuntimeError as e:
            problem = f"the last channel status query failed: {error_text(e)}"
        else:
            problem = None
            for lane in waiting:
                lane.committed = statuses[lane.name].latest_committed_offset_token
            waiting = [lane for lane in waiting if lane.committed != lane.last_token]
        left = deadline - time.monotonic()
        if not waiting or left <= 0:
            break
        time.sleep(min(0.2, left))
        # A query started with no time left would end at once, as if it had not ended in time:
        # when the pause used up the time, the last answer stands.
        limit = deadline - time.monotonic()
        if limit <= 0:
            break
    return Commits(waiting, problem)


def close_all(client, lanes: list[Lane], flush: bool, seconds: float) -> str | None:
    """Closes the lanes' channels and the client, with `flush` waiting for what they hold to be
    sent, within `seconds` in all; says what did not close. Main thread only."""
    deadline = time.monotonic() + seconds
    what = "the channels"
    try:
        for lane in lanes:
            with time_limit(deadline - time.monotonic()):
                lane.channel.close(wait_for_flush=flush)
        what = "the client"
        with time_limit(deadline - time.monotonic()):
            client.close(wait_for_flush=flush)
    except TimeUp:
        # The client is released at exit, which stops what it still runs.
        return f"closing {what} did not end within {seconds:g} s"
    except RuntimeError as e:
        return f"closing {what} failed: {error_text(e)}"
    return None


# A request of the job's own may take the time its wait has left, but at least this long, so
# that the counts can still be read after a wait that used up its time (an emulator that answers
# does so in milliseconds) and the run still ends within seconds of its bound.
QUERY_FLOOR = 3.0
# How long the job's own look at a service that left a wait unanswered waits for an answer.
LOOK_SECONDS = 2.0


class Unanswered(Exception):
    """A request of the job's own got no answer in time; the message tells what the job saw of
    the service (a connection refused, one accepted and left unanswered, ...)."""


class Service:
    """The service's address as the job reaches it itself, outside the library: the emulator's
    control calls (its counts and state) and a look at a service that left a wait unanswered.
    Main thread; each request runs on a thread of its own, which is left behind when its time is
    up (its socket times out soon after, and the process does not wait for it)."""

    def __init__(self, url: str, ca_file: str | None, control: str = "/"):
        """`control` is the path under which the emulator answers its control calls."""
        parts = urllib.parse.urlsplit(url)
        self.control = control
        self.tls = ssl.create_default_context(cafile=ca_file) if parts.scheme == "https" else None
        self.host = parts.hostname or ""
        self.port = parts.port or (443 if self.tls else 80)
        self.name = f"the service at {parts.netloc}"

    def get(self, path: str, seconds: float) -> tuple[int, bytes]:
        """GETs `path` and returns the answer's status and body within `seconds` in all. A socket
        operation's own timeout bounds only that operation (a TLS handshake, one read of the
        answer), so the exchange runs on a thread that the job waits for no longer. Raises
        Unanswered when no whole answer came."""
        deadline = time.monotonic() + seconds
        connected, done = threading.Event(), threading.Event()
        outcome = {}

        def left() -> float:
            return max(deadline - time.monotonic(), 0.001)

        def exchange() -> None:
            try:
                with socket.create_connection((self.host, self.port), timeout=left()) as raw:
                    connected.set()
                    sock = raw
                    if self.tls:
                        raw.settimeout(left())
                        sock = self.tls.wrap_socket(raw, server_hostname=self.host)
                    conn = http.client.HTTPConnection(self.host, self.port)
                    conn.sock = sock
                    sock.settimeout(left())
                    conn.request("GET", path)
                    answer = conn.getresponse()
                    outcome["answer"] = (answer.status, answer.read())
                    conn.close()
            except Exception as e:  # noqa: BLE001 - told to the main thread as what it saw
                outcome["error"] = e
            finally:
                done.set()

        threading.Thread(target=exchange, name="service-request", daemon=True).start()
        done.wait(seconds)
        error = outcome.get("error")
        if "answer" in outcome:
            return outcome["answer"]
        if isinstance(error, ConnectionRefusedError):
            raise Unanswered(f"{self.name} refused the connection ({error})")
        if error is None or isinstance(error, TimeoutError):
            if connected.is_set():
                raise Unanswered(f"{self.name} accepted the connection but did not answer "
                                 f"within {seconds:g} s")
            raise Unanswered(f"{self.name} did not take the connection within {seconds:g} s")
        if connected.is_set():
            raise Unanswered(f"{self.name} accepted the connection but closed it without an "
                             f"answer: {error}")
        raise Unanswered(f"{self.name} could not be reached: {error}")

    def emulator(self, what: str, seconds: float) -> dict:
        """One of the emulator's control calls (channels, state), within `seconds` in all. Raises
        Unanswered naming the emulator."""
        try:
            status, body = self.get(self.control + what, seconds)
        except Unanswered as e:
            raise Unanswered(f"the emulator did not answer: {e}") from None
        if status != 200:
            raise Unanswered(f"the emulator answered its {what} query with HTTP {status}")
        try:
            return json.loads(body)
        except ValueError:
            raise Unanswered(f"the emulator's answer to its {what} query is not JSON") from None

    def look(self) -> str | None:
        """What the job sees of the service when it asks itself, within LOOK_SECONDS: how it
        did not answer, or None when it answered (with any status)."""
        try:
            self.get("/", LOOK_SECONDS)
        except Unanswered as e:
            return str(e)
        return None


def says_why(warning: str | None) -> bool:
    """Whether the library's warning tells how the service was met: it quotes a failed transfer
    (`HttpError { kind: ..., message: ... }`) or names an address that takes no connections.
    A warning that only says what was given up, or none at all, leaves the job to look."""
    return warning is not None and ("HttpError {" in warning
                                    or "does not take connections" in warning)


class _Parser(argparse.ArgumentParser):
    """Refuses arguments as argparse does, with what was given shown escaped (see shown)."""

    def error(self, message: str):
        super().error(shown(message))


def parse_args(argv):
    p = _Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("ndjson", nargs="?", help="an NDJSON file to send instead of generated rows")
    p.add_argument("--emulator-info", help="the emulator's JSON info file (required to run)")
    p.add_argument("--rows", type=int,
                   help="generated rows (default 1000000); not with an NDJSON file")
    p.add_argument("--channels", type=int, default=4, help="channels to spread the rows over")
    p.add_argument("--timeout", type=float, default=300,
                   help="seconds any wait may last: the client's creation, the channels' opens, "
                        "an append refused as back-pressure, and the commit of every channel's "
                        "rows (which counts from the first refusal of rows that could not be "
                        "sent); then the run ends within seconds")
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
    if not 0 < a.timeout <= threading.TIMEOUT_MAX:
        p.error(f"--timeout must be more than 0 seconds and at most {threading.TIMEOUT_MAX:g} "
                f"(given {a.timeout:g})")
    a.properties = {}
    for given in a.property:
        key, eq, value = given.partition("=")
        if not eq or not key:
            p.error(f"--property takes KEY=VALUE (given {given!r})")
        if key in CONNECTION_KEYS:
            p.error(f"--property {key} cannot be given: it is set from the emulator's info file")
        if key not in LIBRARY_KEYS:
            p.error(f"--property {key} is not a configuration key of the library (keys are "
                    f"matched exactly, in lower case)")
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


def usage_error(message: str) -> int:
    """Refuses what the job was given, as argparse does."""
    print(f"{Path(sys.argv[0]).name}: error: {shown(message)}", file=sys.stderr)
    return 2


def route_library_log(path: str) -> None:
    """Sends what the library writes to standard error (its log lines) to `path`, so that they
    do not break the progress bar; this program's own messages still reach the terminal."""
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    terminal = os.fdopen(os.dup(2), "w", buffering=1, encoding="utf-8", errors="replace")
    os.dup2(fd, 2)
    os.close(fd)
    sys.stderr = terminal


def _log_lines(path: str) -> list[list[str]]:
    """The library's log lines, each split into its five fields (timestamp, level, target,
    thread, message); [] when the log cannot be read."""
    try:
        lines = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return []
    return [line.split(" | ", 4) for line in lines]


def log_summary(path: str) -> str:
    fields = _log_lines(path)
    if not fields and not Path(path).exists():
        return f"library log: {path}"
    levels = [f[1] if len(f) == 5 else "" for f in fields]
    return (f"library log: {path} ({len(fields)} lines, {levels.count('WARN')} WARN, "
            f"{levels.count('ERROR')} ERROR)")


def last_warning(path: str, limit: int | None = 600) -> str | None:
    """The message of the library's last WARN or ERROR line, shortened to `limit` characters
    (whole with None); None when it has none. What a wait that timed out was waiting for is told
    there (the failed requests and why)."""
    for f in reversed(_log_lines(path)):
        if len(f) == 5 and f[1] in ("WARN", "ERROR"):
            return f[4] if limit is None else shorten(f[4], limit)
    return None


def main(argv=None) -> int:
    a = parse_args(argv)
    if a.check_args:
        print("file" if a.ndjson is not None else "generated")
        return 0
    # Each line reaches a pipe (a CI log, `| tee`) when it is printed, not at exit: most are
    # followed by a wait, the line that ends the appends by the commit wait.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        info = json.loads(Path(a.emulator_info).read_text())
        url, ca_file = info["url"], info["ca_file"]
        connection = {key: str(info[key]) for key in CONNECTION_KEYS}
    except OSError as e:
        return usage_error(f"--emulator-info {a.emulator_info}: cannot be read: {e.strerror}")
    except (ValueError, KeyError, TypeError) as e:
        return usage_error(f"--emulator-info {a.emulator_info}: not the emulator's info file "
                           f"({type(e).__name__}: {e})")
    try:
        import _python_ffi as ffi
        from tqdm import tqdm
    except ImportError as e:
        return usage_error(f"{e.name or e}: cannot be imported (the directory holding "
                           f"_python_ffi.abi3.so must be on PYTHONPATH, and tqdm installed)")
    from nv_emulator import CONTROL_PREFIX

    # The emulator's control calls are waits of the job too: each takes at most the time left to
    # the wait in force, but QUERY_FLOOR at least.
    service = Service(url, ca_file, CONTROL_PREFIX)

    def left(deadline: float) -> float:
        return max(deadline - time.monotonic(), QUERY_FLOOR)

    try:
        route_library_log(a.log_file)
    except OSError as e:
        return usage_error(f"--log-file {a.log_file}: cannot be written: {e.strerror}")
    timeout = a.timeout

    def verdict(failed: list[str], warning: str | None) -> int:
        """Prints the verdict FAILED, quoting the library's last warning when one is given: it
        tells what a wait that timed out waited for."""
        if warning:
            failed = [*failed, f"the library's last warning: {warning}"]
        print("FAILED: " + shown("; ".join(failed)))
        return 1

    def failed_early(failed: list[str], cause: bool = False, timed_out: bool = False) -> int:
        """Ends a run that failed before its rows: the log summary and the verdict, with `cause`
        quoting the library's last warning. After a wait that `timed_out`, when that warning
        does not tell how the service was met (a service that accepts connections and never
        answers leaves none until the library's own request time-out), the job looks at the
        service itself and says what it saw."""
        print(log_summary(a.log_file))
        warning = last_warning(a.log_file) if cause else None
        if timed_out and not says_why(last_warning(a.log_file, None)):
            seen = service.look()
            if seen:
                failed = [*failed, seen]
        return verdict(failed, warning)

    # The library knows its level names in lower case only; here any case is taken.
    if "BR_LOG_LEVEL" in os.environ:
        os.environ["BR_LOG_LEVEL"] = os.environ["BR_LOG_LEVEL"].lower()
    try:
        ffi.bootstrap(platform.python_version())
    except RuntimeError as e:
        return failed_early([f"the library could not start: {e}"])
    try:
        with time_limit(timeout):
            client = ffi.PyClient("ingest_main", "MAIN_DB", "PUBLIC", "MAIN_PIPE",
                                  properties={**a.properties, **connection})
    except TimeUp:
        # The library took apart what the creation had built before the call returned.
        return failed_early([f"the client was not created within --timeout {timeout:g} s"], True,
                            timed_out=True)
    except RuntimeError as e:
        if error_code(e) == "ConfigError":
            return usage_error(f"the library refused the client configuration: "
                               f"{error_text(e, 1000)}")
        return failed_early([f"the client could not be created: {error_text(e)}"], True)

    def say(message: str) -> None:
        tqdm.write(message)                          # above the progress bar, from any thread
        sys.stdout.flush()

    lanes = []
    failed = []
    timed_out = False
    # The opens and the emulator's counts before the rows share one deadline.
    deadline = time.monotonic() + timeout
    try:
        with time_limit(timeout):
            for k in range(a.channels):
                lanes.append(Lane(client, f"main_channel_{k}", a.max_append_bytes, timeout, say))
    except TimeUp:
        failed = [f"{a.channels - len(lanes)} of {a.channels} channels were not opened within "
                  f"--timeout {timeout:g} s"]
        timed_out = True
    except RuntimeError as e:
        failed = [f"main_channel_{len(lanes)} could not be opened: {error_text(e)}"]
    else:
        try:
            channels = service.emulator("channels", left(deadline))
            before = {lane.name: _emulator_channel(channels, lane.name) or {} for lane in lanes}
            violations_before = service.emulator("state", left(deadline)).get(
                "violation_counts", {})
        except Unanswered as e:
            failed = [str(e)]
    if failed:
        problem = close_all(client, lanes, False, CLOSE_BOUND)
        return failed_early(failed + ([problem] if problem else []), True, timed_out)

    if a.ndjson:
        # Each append below the library's limit, so that only a single larger row is refused.
        batches, total = file_batches(a.ndjson, min(BATCH_BYTES, a.max_append_bytes - 1)), None
    else:
        batches, total = generated_batches(a.rows), a.rows
    streamed = stream(lanes, batches, total, a.quiet)
    seconds, unsent = streamed.seconds, streamed.unsent
    rows, size = sum(lane.rows for lane in lanes), sum(lane.bytes for lane in lanes)
    print(f"appended {rows} rows, {size / 1e6:.1f} MB in {seconds:.1f} s "
          f"({rows / seconds:,.0f} rows/s, {size / seconds / 1e6:.1f} MB/s)")
    for message in unsent:
        print(f"not sent: {shown(message)}")

    # Rows refused until the time was up waited that long for the channel's earlier rows to be
    # sent: the commit of those rows was waited for meanwhile, and the deadline counts from then.
    started = time.monotonic()
    since = streamed.refused_since if streamed.refused_since is not None else started
    deadline = since + timeout
    late, status_problem = wait_committed(client, lanes, deadline)
    waited = time.monotonic() - started
    # What a wait that timed out was waiting for is the library's last warning now: the closes
    # below add their own (the inserts they abandon).
    warning_at_wait = (last_warning(a.log_file)
                       if late or streamed.refused_since is not None else None)
    if late:
        counted = " from the first refusal" if since != started else ""
        print(f"not committed within --timeout {timeout:g} s (waited "
              f"{time.monotonic() - since:.1f} s{counted}): "
              f"{', '.join(lane.name for lane in late)}")
        if status_problem:
            print(f"  {status_problem}")
    else:
        print(f"flushed and committed in {waited:.1f} s "
              f"({rows / (waited + seconds):,.0f} rows/s end to end)")

    missing = bad_rows = 0
    emulator_problem = None
    try:
        channels = service.emulator("channels", left(deadline))
    except Unanswered as e:
        emulator_problem = str(e)
        print(f"{emulator_problem}: its counts are unknown")
    for lane in lanes:
        if emulator_problem:
            print(f"{lane.name}: committed offset {lane.committed} as the library last reported "
                  f"it (expected {lane.last_token}), {lane.rows} rows sent")
            if lane.callback.errors:
                print(f"  errors reported: {lane.callback.errors[:3]}")
            continue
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
    flush = not late and not emulator_problem
    closing = timeout if flush else CLOSE_BOUND
    deadline = max(deadline, time.monotonic() + closing)
    close_problem = close_all(client, lanes, flush, closing)

    violations = {}
    if not emulator_problem:
        try:
            state = service.emulator("state", left(deadline))
        except Unanswered as e:
            emulator_problem = str(e)
        else:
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
        failed.append(f"{len(late)} channels were not committed within {timeout:g} s")
    if missing:
        failed.append("rows are missing or were counted twice")
    if bad_rows:
        failed.append(f"{bad_rows} rows are not JSON")
    if violations:
        failed.append(f"the emulator recorded {sum(violations.values())} protocol violations")
    if emulator_problem:
        failed.append(emulator_problem)
    if close_problem:
        failed.append(close_problem)
    if failed:
        # A wait that timed out is told by the library's log: the requests that failed and why.
        timed_out = late or emulator_problem or streamed.refused_since is not None
        warning = (warning_at_wait or last_warning(a.log_file)) if timed_out else None
        return verdict(failed, warning)
    print(f"all {rows} rows committed")
    return 0


def _emulator_channel(channels: dict, name: str) -> dict | None:
    for key, state in channels.items():
        if key.rsplit("/", 1)[-1].lower() == name.lower():
            return state
    return None


def _run() -> int:
    """main(), with whatever it did not foresee told in one line rather than a traceback (the
    traceback goes to the library's log when it is routed there)."""
    try:
        return main()
    except Exception as e:  # noqa: BLE001 - the job ends with a verdict whatever happened
        import traceback
        if sys.stderr is not sys.__stderr__:
            traceback.print_exc(file=sys.__stderr__)
        print(f"FAILED: {type(e).__name__}: {shown(str(e))}")
        return 1


if __name__ == "__main__":
    sys.exit(_run())
