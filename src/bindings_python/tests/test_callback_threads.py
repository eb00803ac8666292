"""The threads on which a client's channels call their Python callbacks: one the client starts
with it, whatever the number of channels, so that a process under a thread limit is refused a
client it could not serve instead of having committed rows reported failed."""
import json
import os
from pathlib import Path

from conftest import run_python

# Under `ulimit -u` (RLIMIT_NPROC), a client created before the limit serves 20 elastic channels
# opened under it: all their 200 rows are committed and acknowledged, none reported failed; a
# client created under it is refused, saying why. Root is exempt from the limit, so the program
# gives up root first.
UNDER_A_THREAD_LIMIT = r'''
import json, os, resource, sys, threading, time
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
import _python_ffi as m
m.bootstrap("x")
config = json.loads(sys.argv[1])
CHANNELS, ROWS = 20, 10

class Ledger:
    def __init__(self):
        self.cond = threading.Condition()
        self.acked, self.failed, self.invalidated = set(), set(), []
    def mark_complete(self, ranges, ok, code, *rest):
        with self.cond:
            ids = {i for a, b in zip(ranges[::2], ranges[1::2]) for i in range(a, b + 1)}
            (self.acked if ok else self.failed).update(ids)
            self.cond.notify_all()
    def invalidate_all_pending_futures(self, ok, code, *rest):
        with self.cond:
            self.invalidated.append(code)
            self.cond.notify_all()

early = m.PyClient("early", "DB", "SCHEMA", "PIPE", properties=config)
names = [f"limited_{i}" for i in range(CHANNELS)]
for name in names:  # an elastic open finds a channel the service already has
    early.open_channel(name, Ledger())[0].close(wait_for_flush=False)

resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
try:
    threading.Thread(target=lambda: None).start()
    sys.exit("the thread limit does not hold here")
except RuntimeError:
    pass

channels = []
for name in names:
    ledger = Ledger()
    channel = early.open_channel(name, ledger, is_elastic=True)[0]
    issued = {channel.append_rows(b'{"a": 1}', 1, True) for _ in range(ROWS)}
    channel.initiate_flush()
    channels.append((channel, ledger, issued))
outcome = {"acked": 0, "failed": 0, "invalidated": 0, "missing": 0}
for channel, ledger, issued in channels:
    with ledger.cond:
        ledger.cond.wait_for(lambda: issued <= ledger.acked | ledger.failed or ledger.invalidated,
                             60)
        outcome["acked"] += len(issued & ledger.acked)
        outcome["failed"] += len(issued & ledger.failed)
        outcome["invalidated"] += len(ledger.invalidated)
        outcome["missing"] += len(issued - ledger.acked - ledger.failed)
try:
    m.PyClient("late", "DB", "SCHEMA", "PIPE", properties=config)
    outcome["late"] = "created"
except RuntimeError as e:
    outcome["late"] = json.loads(str(e))
print(json.dumps(outcome), flush=True)
os._exit(0)
'''


def test_under_a_thread_limit_no_committed_row_is_reported_failed(booted, config, emulator):
    # The program gives up root, which may not read the emulator's key file: the key goes inline.
    properties = dict(config)
    properties["private_key"] = Path(properties.pop("private_key_file")).read_text()
    p = run_python(UNDER_A_THREAD_LIMIT, {"BR_LOG_LEVEL": "error"}, timeout=120,
                   args=[json.dumps(properties)])
    assert p.returncode == 0, p.stdout + p.stderr
    outcome = json.loads(p.stdout.strip().splitlines()[-1])
    assert outcome.pop("late") == {
        "error_code": "Fatal",
        "message": "Unexpected failure: Failed to start the thread that calls the host back: "
                   "Resource temporarily unavailable, source: None",
        "http_status_code": 500,
        "http_status_name": "Internal Server Error",
    }
    assert outcome == {"acked": 200, "failed": 0, "invalidated": 0, "missing": 0}
    committed = sum(ch["rows_committed"] for key, ch in emulator.channels().items()
                    if key.rsplit("/", 1)[-1].startswith("limited_"))
    assert committed == 200


# One client's elastic channels, each of which has called its callback: the process's threads
# with one channel open, and with all of them.
MANY_CHANNELS = r'''
import json, os, sys, threading, _python_ffi as m
m.bootstrap("x")
config, count = json.loads(sys.argv[1]), int(sys.argv[2])

class Counting:
    def __init__(self, heard):
        self.heard = heard
    def mark_complete(self, *args):
        with self.heard:
            self.heard.threads.add(threading.get_ident())
            self.heard.count += 1
            self.heard.notify_all()
    def invalidate_all_pending_futures(self, *args):
        pass

def threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))

heard = threading.Condition()
heard.count, heard.threads = 0, set()
client = m.PyClient("many", "DB", "SCHEMA", "PIPE", properties=config)
channels, seen = [], {}
for i in range(count):
    name = f"many_{i}"
    client.open_channel(name, Counting(threading.Condition()))[0].close(wait_for_flush=False)
    channel = client.open_channel(name, Counting(heard), is_elastic=True)[0]
    channel.append_rows(b'{"a": 1}', 1, True)
    channel.initiate_flush()
    channels.append(channel)
    if i == 0 or i == count - 1:
        with heard:
            if not heard.wait_for(lambda: heard.count == len(channels), 60):
                sys.exit(f"{heard.count} of {len(channels)} completions heard")
        seen[str(len(channels))] = threads()
print(json.dumps({"threads": seen, "callback_threads": len(heard.threads),
                  "on_main": threading.get_ident() in heard.threads}), flush=True)
os._exit(0)
'''


def test_channels_call_back_on_one_thread_of_their_client(booted, config):
    count = 1000
    p = run_python(MANY_CHANNELS, {"BR_LOG_LEVEL": "error"}, timeout=300,
                   args=[json.dumps(config), str(count)])
    assert p.returncode == 0, p.stdout + p.stderr
    outcome = json.loads(p.stdout.strip().splitlines()[-1])
    assert outcome["callback_threads"] == 1 and not outcome["on_main"], outcome
    threads = outcome["threads"]
    assert threads[str(count)] <= threads["1"] + 2, threads


# Two clients, one made on the main thread and one on a thread that blocks SIGUSR1 and SIGUSR2:
# the signals blocked inside each one's mark_complete, and in a pipeline started there whose
# reader leaves early, against those of the thread that made it.
SIGNAL_MASKS = r'''
import json, os, signal, subprocess, sys, threading, _python_ffi as m
m.bootstrap("x")
config = json.loads(sys.argv[1])

def blocked():
    with open("/proc/thread-self/status") as f:
        return next(line.split()[1] for line in f if line.startswith("SigBlk:"))

class Heard:
    def __init__(self):
        self.done = threading.Event()
    def mark_complete(self, *args):
        if self.done.is_set():
            return
        self.mask = blocked()
        # `yes` fails with EPIPE and says so when SIGPIPE is blocked; else the signal ends it.
        self.pipeline = subprocess.run(["sh", "-c", "yes | head -1"], capture_output=True,
                                       text=True).stderr
        self.done.set()
    def invalidate_all_pending_futures(self, *args):
        pass

def served(name, out):
    out["creator"] = blocked()
    client = m.PyClient(name, "DB", "SCHEMA", "PIPE", properties=config)
    client.open_channel(name, Heard())[0].close(wait_for_flush=False)
    heard = Heard()
    channel = client.open_channel(name, heard, is_elastic=True)[0]
    channel.append_rows(b'{"a": 1}', 1, True)
    channel.initiate_flush()
    if not heard.done.wait(60):
        sys.exit("no completion heard for " + name)
    out["callback"], out["pipeline"] = heard.mask, heard.pipeline
    client.close(wait_for_flush=False)

def masked(out):
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGUSR2})
    served("masked", out)

outcome = {"main": {}, "masked": {}}
served("main", outcome["main"])
t = threading.Thread(target=masked, args=(outcome["masked"],))
t.start()
t.join()
print(json.dumps(outcome), flush=True)
os._exit(0)
'''


def test_callbacks_run_with_the_signal_mask_of_the_thread_that_made_the_client(booted, config):
    p = run_python(SIGNAL_MASKS, {"BR_LOG_LEVEL": "error"}, args=[json.dumps(config)])
    assert p.returncode == 0, p.stdout + p.stderr
    outcome = json.loads(p.stdout.strip().splitlines()[-1])
    assert int(outcome["masked"]["creator"], 16) == int(outcome["main"]["creator"], 16) | 0xA00
    for made_on, seen in outcome.items():
        assert seen["callback"] == seen["creator"], (made_on, outcome)
        assert seen["pipeline"] == "", (made_on, outcome)
