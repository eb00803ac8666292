"""Run by test_service_outage.py in a process of its own (in a network namespace of its own when
the host allows one, whose TCP counters then count this process's connections only): a client
with many channels meets the service's address in the front's modes the test names one after
another (refusing connections, resetting each during the TLS handshake, flapping, dropping each
without an answer), each for a number of seconds, then serving again, while the emulator behind
the address stays up. Every channel appends a batch as the phases that say so begin. Prints the
outcome as one JSON line: per phase and second, the client's connection attempts as the kernel
counts them (less the front's own connections to the service) and the connections the front
accepted; then how soon the service saw an insert and every row after it served again."""
import json
import os
import platform
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, os.environ["NV_PYTHON_FFI_DIR"])
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
import _python_ffi as ffi  # noqa: E402
from nv_emulator import Emulator  # noqa: E402
from nv_emulator.tcp_front import TcpFront, active_opens  # noqa: E402

ROWS = 10


class Recorder:
    def __init__(self):
        self.invalidated = []
        self.lock = threading.Lock()

    def mark_complete(self, *args):
        pass

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.lock:
            self.invalidated.append(code)


def rows(start: int) -> bytes:
    return b"\n".join(b'{"seq":%d}' % i for i in range(start, start + ROWS))


def wait_until(predicate, timeout: float, what: str) -> float:
    began = time.monotonic()
    while not predicate():
        if time.monotonic() - began > timeout:
            raise AssertionError(f"{what} within {timeout} s")
        time.sleep(0.02)
    return time.monotonic() - began


def main() -> None:
    params = json.loads(sys.argv[1])
    channels_n, phases = params["channels"], params["phases"]
    with Emulator(scheme="https", stage=False, workers=0) as emu, \
            TcpFront(int(emu.url.rsplit(":", 1)[1])) as front:
        ffi.bootstrap(platform.python_version())
        # The default back-offs and time-outs, as a user meets an outage.
        client = ffi.PyClient("outage", "E2E_DB", "PUBLIC", "E2E_PIPE", properties={
            **emu.client_properties(), "url": f"https://127.0.0.1:{front.port}"})
        recorder = Recorder()
        channels = [client.open_channel(f"outage_{i}", recorder)[0] for i in range(channels_n)]
        batches = 0

        def append_batch() -> None:
            nonlocal batches
            first = batches * ROWS
            for ch in channels:
                ch.append_rows(rows(first), ROWS, False, str(first), str(first + ROWS - 1))
                ch.initiate_flush()
            batches += 1

        def committed() -> int:
            return sum(c["rows_committed"] for c in emu.channels().values())

        def inserts() -> int:
            return emu.state()["counters"].get("requests.insert_rows", 0)

        def counters() -> tuple[int, int, int]:
            """Connections begun in this namespace, those the front accepted, and those it made
            to the service itself."""
            c = front.counts()
            return active_opens(), c["accepted"], c["passed"] + c["dropped"]

        append_batch()
        wait_until(lambda: committed() == ROWS * channels_n, 60, "the first batches committed")

        outcome_phases = []
        for phase in phases:
            front.set_mode(phase["mode"])
            if phase.get("append"):
                append_batch()
            attempts, accepted = [], []
            last = counters()
            began = time.monotonic()
            for second in range(1, phase["seconds"] + 1):
                time.sleep(max(0.0, began + second - time.monotonic()))
                now = counters()
                attempts.append((now[0] - last[0]) - (now[2] - last[2]))
                accepted.append(now[1] - last[1])
                last = now
            outcome_phases.append({"mode": phase["mode"], "attempts": attempts,
                                   "accepted": accepted})

        waiting = sum(1 for c in emu.channels().values() if c["rows_committed"] < batches * ROWS)
        inserts_at_up = inserts()
        front.set_mode("up")
        up_at = time.monotonic()
        wait_until(lambda: inserts() > inserts_at_up, 60, "no insert after the service's return")
        first_insert = time.monotonic() - up_at
        wait_until(lambda: committed() == batches * ROWS * channels_n, 120, "every row committed")
        all_committed = time.monotonic() - up_at
        time.sleep(1)  # an insert sent twice would show now
        states = list(emu.channels().values())
        print(json.dumps({
            "phases": outcome_phases, "waiting_at_up": waiting, "first_insert_s": first_insert,
            "all_committed_s": all_committed,
            "rows_committed": sorted({s["rows_committed"] for s in states}),
            "opens": sorted({s["opens"] for s in states}), "channels": len(states),
            "violations": emu.violations(), "invalidated": recorder.invalidated,
        }), flush=True)
        for ch in channels:
            ch.close()
        client.close()


if __name__ == "__main__":
    main()
