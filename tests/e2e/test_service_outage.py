"""The service's address stops taking connections for half a minute while 100 channels of one
client have rows to insert: it refuses every connection, then accepts each one and resets it
during the TLS handshake. With the default settings the client knocks about once a second for
all its channels, not once every two seconds per channel; its first insert reaches the service
within 3 s of the address taking connections again, and every row is committed exactly once."""
import json
import os
import subprocess
import sys
from pathlib import Path

from conftest import MODULE_DIR

CHANNELS = 100
REFUSE_S = 14
RESET_S = 12
# Attempts a second that the client may make for all its channels together: one probe about
# every second (0.75 to 1.25 s apart), and a time-out's own back-off at most beside it.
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


def test_many_channels_knock_once_a_second_and_resume_within_3_s(booted):
    netns = own_network_namespace()
    env = {**os.environ, "NV_PYTHON_FFI_DIR": str(MODULE_DIR), "BR_LOG_LEVEL": "error"}
    params = {"channels": CHANNELS, "refuse_s": REFUSE_S, "reset_s": RESET_S}
    child = subprocess.run(
        [*netns, sys.executable, str(Path(__file__).with_name("outage_child.py")),
         json.dumps(params)],
        env=env, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    outcome = json.loads(child.stdout.strip().splitlines()[-1])
    print(outcome)
    # Connections refused at once reach no server: the kernel counts them, in a namespace of the
    # child's own (without one, the host's other connections would count too).
    if netns:
        assert outcome["refused_attempts"] <= PER_SECOND * outcome["counted_refusing_s"], outcome
    assert outcome["reset_attempts"] <= PER_SECOND * RESET_S, outcome
    assert outcome["reset_attempts"] >= 1, outcome  # the address was probed meanwhile
    assert outcome["first_insert_s"] < 3, outcome
    # The ledger: every row of every channel committed once, on the channel it was appended to.
    assert outcome["channels"] == CHANNELS, outcome
    assert outcome["rows_committed"] == [20] and outcome["opens"] == [1], outcome
    assert outcome["violations"] == [] and outcome["invalidated"] == [], outcome
