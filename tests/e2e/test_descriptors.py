"""The library's descriptors stay bounded whatever the number of channels: 2,000 channels of one
client flush cleanly in a process limited to 1,024 descriptors, which keeps room for its own."""
import json
import os
import resource
import subprocess
import sys
from pathlib import Path

from conftest import MODULE_DIR

CHANNELS = 2000
LIMIT = 1024


def test_two_thousand_channels_flush_under_a_descriptor_limit_of_1024(emulator, config):
    def lower_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
    violations = emulator.state()["violation_counts"]
    env = {**os.environ, "NV_PYTHON_FFI_DIR": str(MODULE_DIR), "BR_LOG_LEVEL": "error"}
    child = subprocess.run(
        [sys.executable, str(Path(__file__).with_name("fd_bound_child.py")), json.dumps(config),
         str(CHANNELS)],
        env=env, preexec_fn=lower_limit, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-3000:]
    outcome = json.loads(child.stdout.strip().splitlines()[-1])
    assert outcome["errors"] == [], outcome
    # Far from the limit: the host keeps room for its own files and sockets.
    assert outcome["peak"] < LIMIT * 3 // 4, outcome
    committed = {k.rsplit("/", 1)[-1].lower(): s for k, s in emulator.channels().items()}
    assert all(committed[f"fd_{i}"]["last_committed_offset_token"] == "0"
               for i in range(CHANNELS))
    assert emulator.state()["violation_counts"] == violations, emulator.violations()[-5:]
