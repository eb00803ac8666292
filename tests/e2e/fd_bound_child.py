"""Run by test_descriptors.py in a process of its own under a lowered descriptor limit: opens
CHANNELS channels on one client, appends a row to each, flushes them all while a thread records
the most descriptors the process had open, and prints the outcome as one JSON line."""
import json
import os
import platform
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.environ["NV_PYTHON_FFI_DIR"])
import _python_ffi as ffi  # noqa: E402


class Quiet:
    def mark_complete(self, *args):
        pass

    def invalidate_all_pending_futures(self, *args):
        pass


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def main() -> int:
    config = json.loads(sys.argv[1])
    count = int(sys.argv[2])
    ffi.bootstrap(platform.python_version())
    started = time.monotonic()
    client = ffi.PyClient("fd_bound", "E2E_DB", "PUBLIC", "E2E_PIPE", properties=config)
    # Opened and closed from many host threads at once, as a busy host would.
    with ThreadPoolExecutor(32) as pool:
        channels = list(pool.map(lambda i: client.open_channel(f"fd_{i}", Quiet())[0],
                                 range(count)))
    opened = time.monotonic()
    peak, stop = [open_descriptors()], threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], open_descriptors())
            time.sleep(0.005)
    sampler = threading.Thread(target=sample)
    sampler.start()
    errors = []
    try:
        for i, ch in enumerate(channels):
            ch.append_rows(b'{"i":%d}' % i, 1, False, "0", "0")
        client.initiate_flush()
        client.wait_for_flush(120)
        # The host's own calls still find descriptors.
        with open(os.devnull) as f:
            f.read()
    except (RuntimeError, OSError) as e:
        errors.append(str(e)[:500])
    finally:
        stop.set()
        sampler.join()
    flushed = time.monotonic()

    def close(ch):
        try:
            ch.close(wait_for_flush=False)
        except RuntimeError as e:
            errors.append(str(e)[:500])
    with ThreadPoolExecutor(32) as pool:
        list(pool.map(close, channels))
    client.close()
    print(json.dumps({"peak": peak[0], "errors": errors[:5], "open_s": opened - started,
                      "flush_s": flushed - opened, "close_s": time.monotonic() - flushed}),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
