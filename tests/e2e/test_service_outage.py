"""The service's address fails while the channels of one client have rows to insert, with the
default settings, and the emulator behind the address stays up:
- it refuses every connection for 14 s, then accepts each one and resets it during the TLS
  handshake for 12 s: the client knocks about once a second for all its 100 channels, not once
  every two seconds per channel, and its first insert reaches the service within 3 s of the
  address taking connections again;
- it flaps for 10 s (it serves whatever connects for a moment, then refuses every connection for
  1.5 s, over and over), then drops every connection without an answer for 6 s: the client makes
  a few connection attempts a second for all its 200 channels, not hundreds each time the
  address answers nor one per channel and back-off, and every channel resumes within 10 s of the
  address serving steadily again.
Every row is committed exactly once."""
import json
import os
import subprocess
import sys
from pathlib import Path

from conftest import MODULE_DIR

# Attempts a second that the client may make for all its channels together while its address
# refuses or resets connections: one probe about every second (0.75 to 1.25 s apart), and a
# time-out's own back-off at most beside it.
PER_SECOND = 2


def own_network_namespace() -> list[str]:
    """The command prefix that runs a program in a network namespace of its own with its loopback
    up, so that the kernel's TCP counters count that program's connections only; [] where the
    host allows none."""
    prefix = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
    try:
        probe = subprocess.run([*prefix, "true"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return []
    return prefix if probe.returncode == 0 else []


def run_outage(channels: int, phases: list[dict]) -> tuple[dict, bool]:
    """Runs outage_child.py with `phases`; its outcome, and whether the kernel counted its
    connection attempts (in a network namespace of its own)."""
    netns = own_network_namespace()
    env = {**os.environ, "NV_PYTHON_FFI_DIR": str(MODULE_DIR), "BR_LOG_LEVEL": "error"}
    child = subprocess.run(
        [*netns, sys.executable, str(Path(__file__).with_name("outage_child.py")),
         json.dumps({"channels": channels, "phases": phases})],
        env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    outcome = json.loads(child.stdout.strip().splitlines()[-1])
    print(outcome)
    return outcome, bool(netns)


def assert_ledger(outcome: dict, channels: int, rows: int) -> None:
    """Every row of every channel (`rows` each) committed once, on the channel it was appended
    to."""
    assert outcome["channels"] == channels, outcome
    assert outcome["rows_committed"] == [rows], outcome
    assert outcome["opens"] == [1], outcome
    assert outcome["violations"] == [] and outcome["invalidated"] == [], outcome


def test_many_channels_knock_once_a_second_and_resume_within_3_s(booted):
    channels = 100
    outcome, by_kernel = run_outage(channels, [
        {"mode": "refuse", "seconds": 14, "append": True},
        {"mode": "reset", "seconds": 12},
    ])
    refusing, resetting = outcome["phases"]
    # Connections refused at once reach no server: the kernel counts them, in a namespace of the
    # child's own (without one, the host's other connections would count too). The first two
    # seconds hold the burst of every channel's insert meeting the refusal.
    if by_kernel:
        counted = refusing["attempts"][2:]
        assert sum(counted) <= PER_SECOND * len(counted), outcome
    assert sum(resetting["accepted"]) <= PER_SECOND * len(resetting["accepted"]), outcome
    assert sum(resetting["accepted"]) >= 1, outcome  # the address was probed meanwhile
    assert outcome["first_insert_s"] < 3, outcome
    assert_ledger(outcome, channels, 20)


def test_a_flapping_then_dropping_address_meets_a_few_attempts_a_second_and_all_resume(booted):
    channels = 200
    outcome, by_kernel = run_outage(channels, [
        {"mode": "flap", "seconds": 10, "append": True},
        {"mode": "drop", "seconds": 6, "append": True},
    ])
    flapping, dropping = outcome["phases"]
    # While it flaps: a probe about every 1.5 s when the address refuses it, and each time the
    # address answers, a few channels' inserts at the pace of its return; the first second
    # holds the burst of every channel's insert, most of which the address served then.
    if by_kernel:
        counted = flapping["attempts"][1:]
        assert sum(counted) <= 3 * len(counted), outcome
        assert max(counted) <= 8, outcome
    # While it drops every connection: one probe about every second.
    assert sum(dropping["accepted"]) <= PER_SECOND * len(dropping["accepted"]), outcome
    assert max(dropping["accepted"]) <= 4, outcome
    assert sum(dropping["accepted"]) >= 1, outcome  # the address was probed meanwhile
    # Every channel had rows waiting, which the dropping address let none of through.
    assert outcome["waiting_at_up"] == channels, outcome
    assert outcome["all_committed_s"] < 10, outcome
    assert_ledger(outcome, channels, 30)
