"""A program that leaves without closing its client ends with its own exit status whatever the
library's threads are doing while the interpreter finalizes: host threads appending or waiting
inside the library, the client's callback thread calling into Python, a callback still busy
when the exit hook stops waiting for it. Each exit shape runs several times in fresh
interpreters, in parallel, on every CPython here (NV_EXIT_SHAPE_RUNS runs per shape, default 1;
a run that aborted is reported with its exit status and what it printed)."""
import concurrent.futures
import json
import os
import sys

import pytest

from conftest import VERSIONS, interpreters, run_python

# The module imports on CPython 3.6 and 3.7 too, below the stable ABI version it is built for.
EXIT_VERSIONS = ["3.6", "3.7"] + VERSIONS
RUNS = int(os.environ.get("NV_EXIT_SHAPE_RUNS", "1"))
PARALLEL = int(os.environ.get("NV_EXIT_SHAPE_PARALLEL", "4"))

PROGRAM = r'''
import atexit, json, sys, threading, time, _python_ffi as m
m.bootstrap("x")
shape, name, config, status = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), int(sys.argv[4])

class Callback:
    def mark_complete(self, *args): pass
    def invalidate_all_pending_futures(self, *args): pass

client = m.PyClient("exit_client", "DB", "SCHEMA", "PIPE", properties=config)
ROWS = b'{"a": 1, "b": "text"}\n' * 10
# Over 16 KiB: the channel reads them from the bytes object, which it lets go on its own threads.
LARGE_COUNT = 1000
LARGE_ROWS = b"\n".join([b'{"a": 1, "b": "text"}'] * LARGE_COUNT)

def open_channels(count, elastic=False):
    channels = []
    for i in range(count):
        channel_name = f"{name}_{i}"
        if elastic:  # an elastic open finds a channel the service already has
            client.open_channel(channel_name, Callback())[0].close()
        channels.append(client.open_channel(channel_name, Callback(), is_elastic=elastic)[0])
    return channels

def on_daemon_threads(channels, body):
    """Runs body(channel, ready) on a daemon thread per channel; returns once each has called
    ready.wait()."""
    ready = threading.Barrier(len(channels) + 1)
    for channel in channels:
        threading.Thread(target=body, args=(channel, ready), daemon=True).start()
    ready.wait()

def keep_appending(with_wait, pause=0.0):
    """Appends to a channel for good, resting `pause` seconds after each append."""
    def body(channel, ready):
        offset, appended = 0, 0
        while True:
            # The first append lends its bytes (more of them would make files, which this
            # emulator has no stage for).
            rows, count = (LARGE_ROWS, LARGE_COUNT) if appended == 0 else (ROWS, 10)
            try:
                channel.append_rows(rows, count, with_wait, str(offset), str(offset + count - 1))
            except RuntimeError:
                continue  # a full queue refuses an append; the loop goes on
            offset += count
            appended += 1
            if appended == 3:
                ready.wait()
            if pause:
                time.sleep(pause)
    return body

def keep_lending(channel, ready):
    """Appends rows the channel reads from the bytes object, and so lets go of on its own threads,
    slowly enough that its batches stay rows."""
    offset = 0
    while True:
        try:
            channel.append_rows(LARGE_ROWS, LARGE_COUNT, False, str(offset),
                                str(offset + LARGE_COUNT - 1))
            offset += LARGE_COUNT
        except RuntimeError:
            pass
        if offset == 3 * LARGE_COUNT:
            ready.wait()
        time.sleep(0.05)

def busy_callback_channel():
    """An elastic channel whose first completion runs Python for 6 s, past the 5 s for which the
    exit hook waits; returns once that completion has begun."""
    started = threading.Event()

    class Busy(Callback):
        def mark_complete(self, *args):
            started.set()
            end = time.monotonic() + 6
            while time.monotonic() < end:
                pass

    channel_name = f"{name}_0"
    client.open_channel(channel_name, Callback())[0].close()
    channel = client.open_channel(channel_name, Busy(), is_elastic=True)[0]
    channel.append_rows(ROWS, 10, True, "0", "9")
    if not started.wait(60):
        sys.exit("mark_complete was never called")

def refused_busy_invalidation(elastic):
    """A channel whose inserts the service refuses (400), so that the channel is invalidated, and
    whose invalidate_all_pending_futures runs Python for 8 s, past the 5 s for which the exit
    hook waits; returns once that call has begun."""
    started = threading.Event()

    class Busy(Callback):
        def invalidate_all_pending_futures(self, *args):
            started.set()
            end = time.monotonic() + 8
            while time.monotonic() < end:
                pass

    channel_name = f"{name}_0"
    if elastic:
        client.open_channel(channel_name, Callback())[0].close()
    channel = client.open_channel(channel_name, Busy(), is_elastic=elastic)[0]
    channel.append_rows(ROWS, 10, elastic, "0", "9")
    channel.initiate_flush()
    if not started.wait(60):
        sys.exit("invalidate_all_pending_futures was never called")

def append_then_wait(channel, ready):
    channel.append_rows(LARGE_ROWS, LARGE_COUNT, False, "0", str(LARGE_COUNT - 1))
    ready.wait()
    channel.wait_for_flush()

if shape == "unflushed":
    for channel in open_channels(4):
        channel.append_rows(LARGE_ROWS, LARGE_COUNT, False, "0", str(LARGE_COUNT - 1))
elif shape == "appending":
    on_daemon_threads(open_channels(4), keep_appending(False))
elif shape == "completing":
    on_daemon_threads(open_channels(4, elastic=True), keep_appending(True))
elif shape == "waiting":
    on_daemon_threads(open_channels(1), append_then_wait)
elif shape == "flushed":
    channels = open_channels(4)
    # Slowly enough that the rows queued stay under the mark from which batches are files: a
    # flush would wait for this emulator's missing stage.
    on_daemon_threads(channels, keep_appending(False, pause=0.002))
    for channel in channels:
        channel.wait_for_flush()
elif shape == "exiting":
    # Exit work of the host's own, during which its threads go on appending and the channels'
    # batches let go of their rows.
    atexit.register(time.sleep, 1.2)
    on_daemon_threads(open_channels(4), keep_lending)
    time.sleep(0.3)
elif shape == "busy_callback":
    busy_callback_channel()
elif shape == "busy_invalidation":
    refused_busy_invalidation(False)
elif shape == "busy_invalidation_elastic":
    refused_busy_invalidation(True)
print("leaving", flush=True)
sys.exit(status)
'''

# unflushed: rows appended and not flushed; appending: daemon threads appending to four channels;
# completing: the same with completions called back on the client's callback thread; waiting:
# a daemon thread in wait_for_flush behind a slow insert; flushed: leaving after a flush returned while
# daemon threads append; exiting: sys.exit(3) while daemon threads append rows that the channels
# let go of on runtime threads, through exit work of the host's own; busy_callback: leaving with
# status 5 while a completion runs Python past the exit hook's wait; busy_invalidation (plain and
# elastic): leaving with status 7 while the invalidation that followed the service's refusal of
# an insert runs Python past that wait. Each with the status the program leaves with.
SHAPES = {"unflushed": 0, "appending": 0, "completing": 0, "waiting": 0, "flushed": 0,
          "exiting": 3, "busy_callback": 5, "busy_invalidation": 7,
          "busy_invalidation_elastic": 7}
# What the interpreter prints when a library thread queues a call to the main thread that it
# refuses; CPython 3.8 then works on another thread's state, and the process may crash.
REFUSED_CALL = "cannot add pending calls"


def pythons():
    found = {"system": sys.executable}
    found.update({minor: str(path) for minor, path in interpreters(EXIT_VERSIONS).items()})
    return found


def run_shapes(emulator, config, python, jobs, parallel=PARALLEL):
    """Runs each (shape, channel name) job in a fresh `python`; returns what went wrong."""
    for shape, name in jobs:
        if shape == "waiting":
            emulator.add_fault(kind="slow", op="insert_rows", channel=f"{name}_0",
                               delay_ms=3000, count=None)
        elif shape.startswith("busy_invalidation"):
            emulator.add_fault(kind="error", op="insert_rows", channel=f"{name}_0", status=400,
                               error_code="ERR_INVALID_ROWS", message="refused", count=None)

    def run(job):
        shape, name = job
        p = run_python(PROGRAM, {"BR_LOG_LEVEL": "error"}, python=python, timeout=120,
                       args=[shape, name, json.dumps(config), str(SHAPES[shape])])
        return shape, name, p

    failures = []
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for shape, name, p in pool.map(run, jobs):
            if p.returncode != SHAPES[shape] or "leaving" not in p.stdout or \
                    REFUSED_CALL in p.stderr:
                # A sanitizer's report from its first line, else the end of what it printed.
                report = p.stderr.find("ERROR: AddressSanitizer")
                err = p.stderr[report:report + 12000] if report >= 0 else p.stderr[-4000:]
                failures.append(f"{shape} ({name}): exit status {p.returncode}, expected "
                                f"{SHAPES[shape]}\n{p.stdout[-2000:]}{err}")
    return failures


@pytest.mark.parametrize("minor", ["system"] + EXIT_VERSIONS)
def test_exit_without_close_ends_with_the_programs_status(emulator, config, minor):
    python = pythons().get(minor)
    if python is None:
        pytest.skip(f"no CPython {minor} from pyenv here")
    tag = minor.replace(".", "")
    jobs = [(shape, f"exit_{shape}_{tag}_{run}") for shape in SHAPES for run in range(RUNS)]
    failures = run_shapes(emulator, config, python, jobs)
    assert not failures, f"{len(failures)} of {len(jobs)} runs failed:\n" + "\n".join(failures)


def test_sys_exit_while_daemon_threads_append_on_38_repeatedly(emulator, config):
    """CPython 3.8 refuses calls queued to its main thread from the end of threading's shutdown
    on, before the exit hooks run, and reports the refusal on the state of whichever thread holds
    the interpreter lock: a runtime thread queuing one then could crash the process. Rare in one
    run, so this shape runs 100 times."""
    python = pythons().get("3.8")
    if python is None:
        pytest.skip("no CPython 3.8 from pyenv here")
    jobs = [("exiting", f"exit38_{run}") for run in range(100)]
    failures = run_shapes(emulator, config, python, jobs, parallel=10)
    assert not failures, f"{len(failures)} of {len(jobs)} runs failed:\n" + "\n".join(failures)
