"""Run by test_service_outage.py in a process of its own (in a network namespace of its own when
the host allows one, whose TCP counters then count this process's connections only): a client
with many channels meets the service's address refusing connections, then resetting each one
during the TLS handshake, then serving again, while the emulator behind the address stays up.
Prints the outcome as one JSON line."""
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
    channels_n, refuse_s, reset_s = params["channels"], params["refuse_s"], params["reset_s"]
    with Emulator(scheme="https", stage=False, workers=0) as emu, \
            TcpFront(int(emu.url.rsplit(":", 1)[1])) as front:
        ffi.bootstrap(platform.python_version())
        # The default back-offs and time-outs, as a user meets an outage.
        client = ffi.PyClient("outage", "E2E_DB", "PUBLIC", "E2E_PIPE", properties={
            **emu.client_properties(), "url": f"https://127.0.0.1:{front.port}"})
        recorder = Recorder()
        channels = [client.open_channel(f"outage_{i}", recorder)[0] for i in range(channels_n)]

        def committed() -> int:
            return sum(c["rows_committed"] for c in emu.channels().values())

        def inserts() -> int:
            return emu.state()["counters"].get("requests.insert_rows", 0)

        for ch in channels:
            ch.append_rows(rows(0), ROWS, False, "0", str(ROWS - 1))
            ch.initiate_flush()
        wait_until(lambda: committed() == ROWS * channels_n, 60, "the first batches committed")
        inserts_before = inserts()

        # Refusing: every channel's insert of the batch appended now meets it at once; after
        # that first burst, the client's connection attempts are counted.
        front.set_mode("refuse")
        for ch in channels:
            ch.append_rows(rows(ROWS), ROWS, False, str(ROWS), str(2 * ROWS - 1))
            ch.initiate_flush()
        time.sleep(2)
        opens = active_opens()
        time.sleep(refuse_s - 2)
        refused_attempts = active_opens() - opens

        # Resetting each connection during the handshake: the front counts them.
        accepted = front.set_mode("reset")["accepted"]
        time.sleep(reset_s)
        reset_attempts = front.counts()["accepted"] - accepted

        front.set_mode("up")
        first_insert = wait_until(lambda: inserts() > inserts_before, 60,
                                  "no insert after the service's return")
        wait_until(lambda: committed() == 2 * ROWS * channels_n, 120, "every row committed")
        time.sleep(1)  # an insert sent twice would show now
        states = list(emu.channels().values())
        print(json.dumps({
            "refused_attempts": refused_attempts, "counted_refusing_s": refuse_s - 2,
            "reset_attempts": reset_attempts, "first_insert_s": first_insert,
            "rows_committed": sorted({s["rows_committed"] for s in states}),
            "opens": sorted({s["opens"] for s in states}), "channels": len(states),
            "violations": emu.violations(), "invalidated": recorder.invalidated,
        }), flush=True)
        for ch in channels:
            ch.close()
        client.close()


if __name__ == "__main__":
    main()
