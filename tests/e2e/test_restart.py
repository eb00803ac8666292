"""The service killed outright and started again on the same port, with the default settings. In
file mode, with its stage on a new address and a new pipe key, the file appended during the
outage is encrypted again under the new key and registered within seconds of the restart; in row
mode the insert sent during the outage reaches the service within seconds of its answering again.
Every row is committed exactly once, on the same client and channel."""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import ROOT, Recorder, ffi
from ingest_main import ndjson_rows
from test_e2e import FILE_MODE, emulator_channel, wait_committed

sys.path.insert(0, str(ROOT / "tools" / "emulator"))
sys.path.insert(0, str(ROOT / "examples" / "python"))
from nv_emulator import EmulatorClient  # noqa: E402
import ingest_example  # noqa: E402  (the README's program, whose host loop the test runs)

ROWS_PER_BATCH = 50


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EmulatorProcess:
    """The emulator as a process of its own, so that it can be killed with SIGKILL."""

    def __init__(self, tmp_path, port):
        self.tmp_path, self.port = tmp_path, port
        self.proc, self.info = None, None

    def start(self, new_pipe_key=False):
        info_file = self.tmp_path / "info.json"
        info_file.unlink(missing_ok=True)
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tools" / "emulator" / "emulator.py"), "serve",
             "--port", str(self.port), "--stage", "--workers", "0",
             "--state-file", str(self.tmp_path / "state.json"), "--info-file", str(info_file),
             *(["--new-pipe-key"] if new_pipe_key else [])],
            stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not info_file.exists():
            assert self.proc.poll() is None, "the emulator exited"
            assert time.monotonic() < deadline, "the emulator did not start"
            time.sleep(0.1)
        self.info = json.loads(info_file.read_text())
        self.control = EmulatorClient(self.info["url"], self.info["ca_file"])
        return self

    def kill(self):
        """SIGKILL for the service and its stage: nothing is shut down in order."""
        for pid in self.info["stage_pids"]:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


@pytest.fixture
def restartable(tmp_path):
    emu = EmulatorProcess(tmp_path, free_port()).start()
    yield emu
    emu.stop()


def append_batch(channel, start):
    """Appends the batch of ROWS_PER_BATCH rows that begins at offset `start`."""
    channel.append_rows(ndjson_rows(start, ROWS_PER_BATCH, random.Random(start)), ROWS_PER_BATCH,
                        False, str(start), str(start + ROWS_PER_BATCH - 1))


def commit_then_kill(emu, client, name, batches):
    """Opens channel `name` on `client`, has `batches` batches committed, kills the service and
    appends one more batch while it is down. Returns the channel, its callback's recorder, the
    rows appended in all and the protocol violations the emulator had found (it keeps none across
    its restart)."""
    recorder = Recorder()
    channel, _ = client.open_channel(name, recorder)
    for k in range(batches):
        append_batch(channel, k * ROWS_PER_BATCH)
    channel.initiate_flush()
    total = batches * ROWS_PER_BATCH
    wait_committed(channel, str(total - 1))
    violations = emu.control.violations()
    emu.kill()
    append_batch(channel, total)
    channel.initiate_flush()
    return channel, recorder, total + ROWS_PER_BATCH, violations


def committed_once(emu, client, channel, name, total, recorder, violations):
    """The README's host loop would reopen an invalidated channel and replay; here the channel the
    rows were appended to commits every row once, with no violation and no invalidation. Closes
    the channel."""
    assert ingest_example.wait_committed(client, channel, name, total - 1, timeout=90) is channel
    state = emulator_channel(emu.control, name)
    assert state["last_committed_offset_token"] == str(total - 1)
    assert (state["rows_committed"], state["opens"]) == (total, 1), state
    violations += emu.control.violations()
    assert violations == []
    assert recorder.invalidated == []
    channel.close()


def test_restart_with_a_new_stage_address_commits_every_row_once(booted, restartable):
    emu = restartable
    stage_before = emu.info["stage_url"]
    connection = {"url": emu.info["url"], "account": emu.info["account"],
                  "user": emu.info["user"], "private_key_file": emu.info["private_key_file"]}
    # The default back-offs and time-outs, as a user meets a restart.
    client = ffi.PyClient("restart", "E2E_DB", "PUBLIC", "E2E_PIPE",
                          properties={**connection, **FILE_MODE})
    # A second client with short request time-outs asks for a status during the outage.
    asker = ffi.PyClient("restart_status", "E2E_DB", "PUBLIC", "E2E_PIPE",
                         properties={**connection, "mgmt_http_timeout_seconds": "3"})
    name = "restart"
    # The batch appended while the service is down is accepted into the channel's buffers.
    channel, recorder, total, violations = commit_then_kill(emu, client, name, batches=6)
    # A status query the cache cannot answer yet waits at most two status requests and a pause
    # (3 s, 3 s and 1 s here), not for as long as the service stays down: the outage lasts it.
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="Timeout waiting for channel status cache refresh"):
        asker.get_channel_statuses(["never_asked"])
    assert time.monotonic() - began < 30
    emu.start(new_pipe_key=True)
    answering = time.monotonic()
    assert emu.info["stage_url"] != stage_before

    # The file appended during the outage goes to the new stage address, which only fresh pipe
    # information names: its registration comes within 10 s of the service answering again.
    while not emu.control.state()["counters"].get("requests.insert_files"):
        assert time.monotonic() - answering < 10, "no file registered within 10 s of the restart"
        time.sleep(0.05)
    print(f"first file registered {time.monotonic() - answering:.2f} s after the restart")

    # The file encrypted before the restart was encrypted again under the new pipe key: the
    # service read it, and the channel was never invalidated.
    committed_once(emu, client, channel, name, total, recorder, violations)
    client.close()
    asker.close()


# The outage of the row-mode restart test, in seconds (longer ones are measured by hand).
ROW_MODE_OUTAGE = float(os.environ.get("NV_E2E_RESTART_OUTAGE_SECONDS", "20"))


def test_row_mode_resumes_within_seconds_of_a_restart(booted, restartable):
    """With the default settings, a row insert that meets refused connections while the service
    is down reaches it within seconds of its answering again, not when a back-off grown towards
    a minute ends; every row is committed once, on the same channel, without a replay."""
    emu = restartable
    connection = {"url": emu.info["url"], "account": emu.info["account"],
                  "user": emu.info["user"], "private_key_file": emu.info["private_key_file"]}
    client = ffi.PyClient("row_restart", "E2E_DB", "PUBLIC", "E2E_PIPE", properties=connection)
    name = "row_restart"
    # The insert of the batch appended while the service is down meets refused connections.
    channel, recorder, total, violations = commit_then_kill(emu, client, name, batches=4)
    time.sleep(ROW_MODE_OUTAGE)
    emu.start()
    answering = time.monotonic()

    # Waited for longer than the bound, so that a slow first insert shows its figure.
    while not emu.control.state()["counters"].get("requests.insert_rows"):
        assert time.monotonic() - answering < 120, "no insert within 120 s of the restart"
        time.sleep(0.02)
    first_insert = time.monotonic() - answering
    print(f"first insert {first_insert:.2f} s after the restart ({ROW_MODE_OUTAGE:g} s outage)")
    assert first_insert < 10

    committed_once(emu, client, channel, name, total, recorder, violations)
    client.close()
