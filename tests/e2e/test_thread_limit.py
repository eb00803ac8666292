"""A file-mode channel in a process that has reached its thread limit (`ulimit -u`): zstd cannot
start the workers that compress a file, so the files are compressed without them, on the thread
that takes the batch; every row is committed, and one warning names the cause."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import MODULE_DIR

# Creates a client and opens a file-mode channel, then lowers the thread limit to none, appends
# ROWS rows (about 10 MB, sent as files) and flushes. Prints the outcome as one JSON line. Root is
# exempt from the limit, so the program gives up root first.
UNDER_A_THREAD_LIMIT = r'''
import json, os, platform, resource, sys, threading
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
sys.path.insert(0, os.environ["NV_PYTHON_FFI_DIR"])
import _python_ffi as m
m.bootstrap(platform.python_version())
config = json.loads(sys.argv[1])
ROWS, PER_APPEND = 24_000, 1_000

class Ledger:
    def __init__(self):
        self.invalidated = []
    def mark_complete(self, *args):
        pass
    def invalidate_all_pending_futures(self, ok, code, message, *rest):
        self.invalidated.append(message)

client = m.PyClient("thread_limit", "E2E_DB", "PUBLIC", "E2E_PIPE", properties=config)
ledger = Ledger()
channel = client.open_channel("thread_limit", ledger)[0]

resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
try:
    threading.Thread(target=lambda: None).start()
    sys.exit("the thread limit does not hold here")
except RuntimeError:
    pass

outcome = {}
try:
    for first in range(0, ROWS, PER_APPEND):
        last = first + PER_APPEND - 1
        rows = "\n".join(json.dumps({"id": i, "pad": "x" * 400}) for i in range(first, last + 1))
        channel.append_rows(rows.encode(), PER_APPEND, False, str(first), str(last))
    channel.wait_for_flush(120)
    outcome["flush"] = "ok"
except RuntimeError as e:
    outcome["flush"] = json.loads(str(e))
outcome["invalidated"] = list(ledger.invalidated)
channel.close()
client.close()
print(json.dumps(outcome), flush=True)
os._exit(0)
'''


def test_files_are_compressed_without_workers_under_a_thread_limit(emulator, config):
    # The program gives up root, which may not read the emulator's key file: the key goes inline.
    properties = dict(config)
    properties["private_key"] = Path(properties.pop("private_key_file")).read_text()
    properties["max_buffered_kb_for_rowset_mode"] = "1"  # every batch above 1 KiB is a file
    files_before = emulator.state()["counters"].get("insert_files.rows", 0)
    env = {**os.environ, "NV_PYTHON_FFI_DIR": str(MODULE_DIR), "BR_LOG_LEVEL": "warn"}
    p = subprocess.run([sys.executable, "-c", UNDER_A_THREAD_LIMIT, json.dumps(properties)],
                       env=env, capture_output=True, text=True, timeout=300, errors="replace")
    assert p.returncode == 0, p.stdout + p.stderr[-3000:]
    outcome = json.loads(p.stdout.strip().splitlines()[-1])
    assert outcome == {"flush": "ok", "invalidated": []}, p.stderr[-3000:]
    committed = [s for k, s in emulator.channels().items()
                 if k.rsplit("/", 1)[-1].lower() == "thread_limit"]
    assert [s["rows_committed"] for s in committed] == [24_000]
    assert emulator.state()["counters"].get("insert_files.rows", 0) - files_before == 24_000
    warnings = [line for line in p.stderr.splitlines() if "| WARN |" in line]
    assert len(warnings) == 1, p.stderr[-3000:]
    assert re.search(
        r"\| core::util::stream \(\d+\) \| nv \| A zstd compression worker could not start "
        r"\(Allocation error : not enough memory\): the process may be at its thread limit "
        r"\(ulimit -u\) or out of memory\. Payloads of 8 MiB or more are compressed on their "
        r"caller's thread, without the \d workers, until workers can start again$",
        warnings[0]), warnings[0]
