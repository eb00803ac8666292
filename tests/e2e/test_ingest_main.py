"""The main job, examples/ingest_main.py, run as tools/run.sh runs it (its own process) against the
session's emulator: its verdict on valid and invalid input, its argument checks, a channel that a
run gives no rows, which rows go when one cannot, where the library's log lines go, and its end
within --timeout when the service is down or hung from the start or goes away or hangs while rows
are in flight; and its commit wait alone, in this process, on a clock of its own."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from conftest import MODULE_DIR, ROOT
import ingest_main
from ingest_main import LIBRARY_KEYS
from test_restart import EmulatorProcess, free_port

MAIN = ROOT / "examples" / "ingest_main.py"


class _Lines:
    """What a process writes to a pipe, line by line, each line with the time it came
    (time.monotonic()): read on a thread of its own, so that the pipe never fills meanwhile."""

    def __init__(self, pipe):
        self.lines = []
        self._reader = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._reader.start()

    def _read(self, pipe) -> None:
        for line in pipe:
            self.lines.append((time.monotonic(), line))

    def text(self, wait: float = 10) -> str:
        """All that came, once the pipe is closed (or `wait` seconds have passed)."""
        self._reader.join(wait)
        return "".join(line for _, line in self.lines)

    def came(self, pattern: str) -> float | None:
        """When the first line that starts with a match of `pattern` came, or None."""
        return next((t for t, line in self.lines if re.match(pattern, line)), None)


@pytest.fixture
def run_main(emulator, tmp_path):
    info = tmp_path / "emulator.json"
    info.write_text(json.dumps(emulator.info()))
    base_env = {**os.environ, "PYTHONPATH": str(MODULE_DIR), "BR_LOG_LEVEL": "info"}

    def run(*args, timeout=120, env=None):
        """Runs the job; its exit status, standard output and standard error. The lines of its
        last run's standard output stay in run.stdout (with the time each came), and run.ended
        is when it ended."""
        if "--timeout" not in args:
            args = ("--timeout", "30", *args)
        p = subprocess.Popen([sys.executable, str(MAIN), "--emulator-info", str(info), "--quiet",
                              "--log-file", str(tmp_path / "main.log"), *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**base_env, **(env or {})})
        run.stdout, stderr = _Lines(p.stdout), _Lines(p.stderr)
        try:
            p.wait(timeout=timeout)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        run.ended = time.monotonic()
        return p.returncode, run.stdout.text(), stderr.text()
    return run


def test_valid_rows_pass_and_a_channel_without_rows_is_not_awaited(run_main, tmp_path):
    # The first run commits on both channels (one batch of 1000 rows each); the second sends a
    # file of 50 rows, one batch, so the second channel gets none: the run must neither wait for
    # a new commit there nor call its unchanged offset a mismatch.
    rc, out, err = run_main("--rows", "1500", "--channels", "2")
    assert rc == 0 and "all 1500 rows committed" in out, out + err
    data = tmp_path / "rows.ndjson"
    data.write_text("".join(json.dumps({"id": i, "text": "ok"}) + "\n" for i in range(50)) + "\n")
    rc, out, err = run_main(str(data), "--channels", "2")
    assert rc == 0 and "all 50 rows committed" in out, out + err
    assert "MISMATCH" not in out, out
    # The library's lines went to the log file, none to the terminal.
    log = (tmp_path / "main.log").read_text()
    assert " | INFO | " in log and " | " not in err, err


@pytest.mark.parametrize("content", [
    b"this is not json\n{\"also\": not json}\n"
    + "{\"text\": \"caf\xe9\"}\n".encode("latin-1")    # not UTF-8
    + bytes(range(256)) * 4,                             # binary
    # A form feed is no JSON white space: a line holding one is a row, and not JSON.
    b" \x0c\n",
    b"{\"id\": 1}\n \x0c\n",
], ids=["garbage", "form-feed-only", "form-feed-after-a-row"])
def test_garbage_fails_with_the_emulators_verdict(run_main, tmp_path, content):
    data = tmp_path / "garbage.ndjson"
    data.write_bytes(content)
    rc, out, err = run_main(str(data), "--channels", "1")
    assert rc == 1, out + err
    assert "FAILED" in out and "not JSON" in out, out + err


@pytest.mark.parametrize("args,message", [
    (["--rows", "-5"], "--rows must be at least 1 (given -5)"),
    (["/nonexistent/rows.ndjson"], "/nonexistent/rows.ndjson: no such file"),
    (["EMPTY"], "the file holds no rows"),
    (["--channels", "0"], "--channels must be at least 1"),
    (["ROWS", "--rows", "10"], "--rows sets how many rows are generated; it cannot be given with "
                               "an NDJSON file"),
    (["--property", "role"], "--property takes KEY=VALUE (given 'role')"),
    (["--property", "url=https://elsewhere.example.com"],
     "--property url cannot be given: it is set from the emulator's info file"),
    (["--property", "max_append_request_size_mb=0"],
     "--property max_append_request_size_mb must be a whole number of MiB from 1 to 65535"),
    # The library ignores a key it does not know: misspelt, the property would do nothing.
    (["--property", "max_apend_request_size_mb=8"],
     "--property max_apend_request_size_mb is not a configuration key of the library"),
    (["--property", "Mgmt_http_timeout_seconds=5"],
     "--property Mgmt_http_timeout_seconds is not a configuration key of the library"),
    (["--timeout", "0"], "--timeout must be more than 0 seconds"),
    (["--timeout", "nan"], "--timeout must be more than 0 seconds"),
    (["--timeout", "1e300"], "--timeout must be more than 0 seconds and at most"),
    # What was given is echoed with its control characters escaped: a key or a path can neither
    # drive the terminal nor start a line of its own.
    (["--property", "max_\x1b[2Jappend\nsize=8"],
     "--property max_\\x1b[2Jappend\\nsize is not a configuration key of the library"),
    (["/nonexistent/\x1b]0;owned\x07rows.ndjson"],
     "/nonexistent/\\x1b]0;owned\\x07rows.ndjson: no such file"),
])
def test_bad_arguments_are_refused_before_anything_starts(tmp_path, args, message):
    empty = tmp_path / "empty.ndjson"
    empty.write_bytes(b"")
    rows = tmp_path / "rows.ndjson"
    rows.write_bytes(b'{"id": 1}\n')
    args = [{"EMPTY": str(empty), "ROWS": str(rows)}.get(a, a) for a in args]
    # No emulator info and no module on the path: the refusal comes before either is needed.
    p = subprocess.run([sys.executable, str(MAIN), "--check-args", *args], capture_output=True,
                       text=True, timeout=30, env={"PATH": os.environ.get("PATH", "")})
    assert p.returncode == 2 and message in p.stderr, p.stderr
    assert all(line.isprintable() for line in p.stderr.splitlines()), p.stderr


def test_the_jobs_keys_are_the_librarys():
    header = (ROOT / "src" / "util" / "config" / "config_fields.h").read_text()
    keys = re.findall(r"X\((\w+)\)", header.split("#define NV_CONFIG_FIELDS(X)", 1)[1])
    assert len(keys) == 70 and set(keys) == LIBRARY_KEYS


@pytest.mark.parametrize("args,message", [
    # A value the library refuses, named by its key, as the library words it.
    (["--property", "mgmt_http_timeout_seconds=abc"],
     "the library refused the client configuration: ConfigError: Failed to process "
     "configuration input for key=mgmt_http_timeout_seconds with value=abc."),
    (["--property", "mem_throttle_by_process=maybe"],
     "key=mem_throttle_by_process with value=maybe."),
    (["--property", "data_retry_jitter_ratio=2"],
     "key=data_retry_jitter_ratio with value=2. data_retry_jitter_ratio must be a number from 0 "
     "to 1"),
    # The library quotes the value as given: the job shows it escaped.
    (["--property", "mgmt_http_timeout_seconds=5\x1b[2J\r"],
     "key=mgmt_http_timeout_seconds with value=5\\x1b[2J\\r."),
    (["--emulator-info", "/nonexistent/emulator.json"],
     "--emulator-info /nonexistent/emulator.json: cannot be read: No such file or directory"),
    (["--emulator-info", "ROWS"], "not the emulator's info file"),
])
def test_bad_input_is_refused_naming_it_without_a_traceback(run_main, tmp_path, args, message):
    rows = tmp_path / "rows.ndjson"
    rows.write_bytes(b'{"id": 1}\n')
    args = [str(rows) if a == "ROWS" else a for a in args]
    rc, out, err = run_main("--rows", "10", "--channels", "1", *args)
    assert rc == 2 and message in err, out + err
    assert "Traceback" not in out + err, out + err
    assert all(line.isprintable() for line in err.splitlines()), err


def test_timeout_is_one_deadline_for_all_channels_and_fails_the_run(run_main, emulator):
    # Commits that never come in time: four channels must not wait four timeouts, and the run
    # must not call itself committed.
    emulator.set(commit_lag_ms=120_000)
    try:
        rc, out, err = run_main("--rows", "4000", "--channels", "4", "--timeout", "3")
    finally:
        emulator.set(commit_lag_ms=0)
    assert rc == 1, out + err
    assert "flushed and committed" not in out, out
    waited = re.search(r"not committed within --timeout 3 s \(waited (\S+) s\): main_channel_0, "
                       r"main_channel_1, main_channel_2, main_channel_3", out)
    assert waited and float(waited.group(1)) < 4.5, out
    assert "FAILED: 4 channels were not committed within 3 s" in out, out


class _CommitWait:
    """wait_committed in this process, on a clock of its own: a service that answers each status
    query after `took` seconds with the next of `answers` (the one lane's committed offset
    token), and the limits the queries ran under."""

    def __init__(self, monkeypatch, deadline: float, took: float, answers: list):
        self.now, self.limits, self.answers = 0.0, [], list(answers)
        self.lane = SimpleNamespace(name="main_channel_0", rows=10, last_token="9",
                                    committed=None,
                                    channel=SimpleNamespace(initiate_flush=lambda: None))

        def sleep(seconds):
            self.now += seconds

        def statuses(names):
            self.now += took
            status = SimpleNamespace(latest_committed_offset_token=self.answers.pop(0))
            return {name: status for name in names}

        def time_limit(seconds):
            self.limits.append(seconds)
            return real_time_limit(seconds)

        real_time_limit = ingest_main.time_limit
        monkeypatch.setattr(ingest_main, "time_limit", time_limit)
        monkeypatch.setattr(ingest_main, "time",
                            SimpleNamespace(monotonic=lambda: self.now, sleep=sleep))
        self.result = ingest_main.wait_committed(
            SimpleNamespace(get_channel_statuses=statuses), [self.lane], deadline)


@pytest.mark.parametrize("deadline,took,answers,limits,late,committed", [
    # The answers come until the deadline, each query bounded by the time left.
    (10, 1, ["4", "9"], [10, 8.8], False, "9"),
    # The pause after an answer reaches the deadline: no query starts with no time left (it would
    # end at once as one that did not end in time), and the last answer stands.
    (10, 9.875, ["4"], [10], True, "4"),
    # The deadline passed before the wait began: one query still looks, for LAST_LOOK seconds.
    (-1, 1, ["4"], [ingest_main.LAST_LOOK], True, "4"),
])
def test_the_commit_wait_queries_only_with_time_left(monkeypatch, deadline, took, answers, limits,
                                                     late, committed):
    wait = _CommitWait(monkeypatch, deadline, took, answers)
    assert wait.limits == pytest.approx(limits)
    assert wait.result == ([wait.lane] if late else [], None)
    assert wait.lane.committed == committed and not wait.answers


def _row(i: int, size: int) -> bytes:
    """A JSON row of `size` bytes."""
    head = b'{"id":%d,"blob":"' % i
    return head + b"x" * (size - len(head) - 2) + b'"}'


def test_a_file_of_large_rows_commits_exactly(run_main, tmp_path):
    # Rows of 280 KB, once joined 1000 lines at a time into one append whatever its size: a file
    # of such rows made appends that the memory check refused for good (600 of them, 168 MB, on
    # the machine this was measured on) while the job printed nothing. Each append is bounded by
    # bytes too, so such a file commits, and again on a second run. Here the appends the job
    # would have joined are larger than the limit set on an append (33.6 MB against 8 MiB),
    # which refuses them on any machine at a fifth of the data.
    data = tmp_path / "large.ndjson"
    with open(data, "wb") as f:
        for i in range(120):
            f.write(_row(i, 280_000) + b"\n")
    for run in range(2):
        rc, out, err = run_main(str(data), "--channels", "2", "--timeout", "120",
                                "--property", "max_append_request_size_mb=8", timeout=300)
        assert rc == 0 and "all 120 rows committed" in out, (run, out + err)
        assert "MISMATCH" not in out and "refused" not in out, (run, out)


def test_a_row_over_the_append_limit_is_named_by_its_line(run_main, tmp_path):
    # Line 7 (after a blank line) is larger than max_append_request_size_mb: it cannot be sent
    # whatever the wait, so the run stops there at once, names it and fails; what came before it
    # is committed, and nothing after it is sent.
    data = tmp_path / "one-large.ndjson"
    lines = [_row(i, 100) for i in range(5)] + [b"", _row(5, 2 << 20)] + \
        [_row(i, 100) for i in range(6, 9)]
    data.write_bytes(b"\n".join(lines) + b"\n")
    for run in range(2):
        started = time.monotonic()
        rc, out, err = run_main(str(data), "--channels", "1", "--timeout", "60",
                                "--property", "max_append_request_size_mb=1")
        assert rc == 1, (run, out + err)
        assert time.monotonic() - started < 60, (run, out)
        named = ("line 7 (1 row, 2097152 bytes) cannot be sent: an append must be smaller than "
                 "max_append_request_size_mb (1 MiB)")
        assert f"not sent: main_channel_0: {named}" in out, (run, out)
        assert f"FAILED: rows could not be sent: main_channel_0: {named}" in out, (run, out)
        assert "5 rows counted of 5 sent" in out and "MISMATCH" not in out, (run, out)


def test_a_150_mb_row_the_memory_check_refuses_ends_by_the_timeout_named_by_its_line(run_main,
                                                                                    tmp_path):
    # Line 2 holds one row of 150 MB. The memory check reckons seven times an append's size,
    # 1001 MiB here, above the process limit set (which the small rows stay well below, even in a
    # sanitizer build), and no headroom lets it through: the refusal is reported once it lasts,
    # saying what is refused and since when, and --timeout ends it with the line named and exit
    # 1; the row before it is committed, and nothing after it is sent. (At the defaults, whether
    # such a row passes depends on the machine's memory.)
    data = tmp_path / "huge.ndjson"
    with open(data, "wb") as f:
        f.write(_row(0, 100) + b"\n" + _row(1, 150_000_000) + b"\n" + _row(2, 100) + b"\n")
    limits = ("--property", "mem_throttle_threshold_mb_by_process=1000",
              "--property", "skip_mem_throttle_if_available_mb=0")
    for run in range(2):
        rc, out, err = run_main(str(data), "--channels", "1", "--timeout", "12", *limits)
        assert rc == 1, (run, out + err)
        # The refusal, which --timeout bounds, is reported once it has lasted
        # REPORT_REFUSAL_AFTER: it began after the client's start and the reading of the 150 MB
        # row, which take the machine's time (4.5 s in a sanitizer build on two cores).
        reported = run_main.stdout.came(r"main_channel_0: line 2 .* refused since ")
        assert reported is not None, (run, out)
        took = run_main.ended - (reported - ingest_main.REPORT_REFUSAL_AFTER)
        print(f"run {run}: exit {rc} {took:.1f} s after the refusal began")
        assert took < 12 + 20, (run, took, out)
        assert re.search(r"main_channel_0: line 2 \(1 row, 150000000 bytes\) refused since "
                         r"\d\d:\d\d:\d\d \(\d+ s\), retrying until \d\d:\d\d:\d\d: "
                         r"MemoryThresholdExceeded", out), (run, out)
        assert re.search(r"FAILED: rows could not be sent: main_channel_0: line 2 \(1 row, "
                         r"150000000 bytes\) was refused since \d\d:\d\d:\d\d, for 1[23] s "
                         r"\(--timeout 12\): MemoryThresholdExceeded", out), (run, out)
        assert "the mem_throttle_* properties set its limits" in out, (run, out)
        assert "1 rows counted of 1 sent" in out and "MISMATCH" not in out, (run, out)


def test_the_rows_before_a_row_that_cannot_be_sent_always_go_and_none_after_it(run_main,
                                                                              tmp_path):
    # Four rows, one append each, one on each of four channels; the third is over the limit set
    # on an append. The lanes append side by side, and a lane that failed once stopped the others
    # wherever they were: the rows before it went or not, and so did the row after it, from run
    # to run. Now the first two are committed and the fourth never appended, every time.
    data = tmp_path / "third-too-large.ndjson"
    data.write_bytes(b"\n".join([_row(0, 600_000), _row(1, 600_000), _row(2, 2_000_000),
                                 _row(3, 600_000)]) + b"\n")
    for run in range(3):
        rc, out, err = run_main(str(data), "--channels", "4",
                                "--property", "max_append_request_size_mb=1")
        assert rc == 1, (run, out + err)
        assert ("FAILED: rows could not be sent: main_channel_2: line 3 (1 row, 2000000 bytes) "
                "cannot be sent") in out, (run, out)
        for k, sent in enumerate([1, 1, 0, 0]):
            assert f"main_channel_{k}: committed offset " in out, (run, out)
            line = next(x for x in out.splitlines() if x.startswith(f"main_channel_{k}: "))
            assert f"{sent} rows counted of {sent} sent" in line, (run, k, out)
        assert "MISMATCH" not in out, (run, out)


@pytest.fixture
def own_emulator(tmp_path):
    """The emulator with its stage in a process of its own, which a test kills or stops."""
    emu = EmulatorProcess(tmp_path, free_port()).start()
    yield emu
    emu.stop()


# The job's line at the end of the appends: the commit wait that --timeout bounds begins then
# (when no rows were refused until the time was up), however long the appends took.
_APPENDED = r"appended \d+ rows, "


# A killed service refuses connections; a stopped one (SIGSTOP) takes them, since the system
# accepts them for it, and never answers. Killed with a request on a kept-alive connection, the
# service closes that connection with no answer, which the library may meet (and warn of) first.
_REFUSED_WARNING = (r"the library's last warning: .*(Connection refused|Connection reset by peer"
                    r"|closes its connections without an answer)")
_NO_ANSWER = r"the service at 127\.0\.0\.1:\d+ accepted the connection but did not answer within"


@pytest.mark.parametrize("outage,signum,bound,verdict", [
    ("down at start", signal.SIGKILL, 20 + 10,
     r"FAILED: the client was not created within --timeout 20 s; " + _REFUSED_WARNING),
    ("gone mid-stream", signal.SIGKILL, 20 + 10,
     r"FAILED: \d channels were not committed within 20 s; the emulator did not answer: "
     r".*Connection refused.*; " + _REFUSED_WARNING),
    # The library warns of a request left unanswered only at its own request time-out (60 s):
    # the job looks at the service itself, within 2 s.
    ("hung at start", signal.SIGSTOP, 20 + 5,
     r"FAILED: the client was not created within --timeout 20 s; " + _NO_ANSWER + r" 2 s$"),
    # The emulator's counts were asked for with the time the commit wait had left (none), for
    # 3 s: they once waited another 20 s.
    ("hung mid-stream", signal.SIGSTOP, 20 + 10,
     r"FAILED: \d channels were not committed within 20 s; the emulator did not answer: "
     + _NO_ANSWER + r" 3 s; "),
])
def test_a_service_down_gone_or_hung_ends_the_run_by_the_timeout_naming_why(
        own_emulator, tmp_path, outage, signum, bound, verdict):
    # At the default settings a client's creation retries an unreachable service for two hours
    # and a status query of a service gone waits two minutes: the job ended after 240 s without
    # a word, or after 143 s with a traceback. Against a hung service the verdict did not say
    # why, and the emulator's counts waited a second timeout. Every wait ends by --timeout now,
    # and the job exits 1 a few seconds later with a verdict saying which wait ended, and why.
    emu = own_emulator

    def outage_begins():
        if signum == signal.SIGKILL:
            emu.kill()
        else:
            emu.proc.send_signal(signum)

    if outage.endswith("at start"):
        outage_begins()
    env = {**os.environ, "PYTHONPATH": str(MODULE_DIR), "BR_LOG_LEVEL": "info"}
    log = tmp_path / "main.log"
    started = time.monotonic()
    p = subprocess.Popen([sys.executable, str(MAIN), "--emulator-info",
                          str(tmp_path / "info.json"), "--quiet", "--log-file", str(log),
                          "--rows", "400000", "--timeout", "20"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    stdout, stderr = _Lines(p.stdout), _Lines(p.stderr)
    try:
        if outage.endswith("at start"):
            # The client's creation, which --timeout bounds, begins once the module has started:
            # the interpreter's and the module's start take the machine's time.
            while not (log.exists() and "Python FFI bootstrap complete" in log.read_text(
                    errors="replace")):
                assert p.poll() is None, stdout.text() + stderr.text()
                assert time.monotonic() - started < 120, "the module did not start within 120 s"
                time.sleep(0.01)
            started = time.monotonic()
        if outage.endswith("mid-stream"):
            # Once the first rows are committed: the rest are still on their way.
            while not any(c.get("rows_committed") for c in emu.control.channels().values()):
                assert p.poll() is None, stdout.text() + stderr.text()
                assert time.monotonic() - started < 120, "no row committed within 120 s"
                time.sleep(0.05)
            outage_begins()
        p.wait(timeout=120)
        ended = time.monotonic()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        if signum == signal.SIGSTOP:
            # A stopped process takes SIGKILL at once; its TERM would wait for a SIGCONT, and one
            # sent just after the SIGCONT can land on a thread of the emulator that never acts
            # on it.
            emu.kill()
    out, err = stdout.text(), stderr.text()
    if outage.endswith("mid-stream"):
        # The commit wait begins once the rows are appended, before or after the outage began:
        # appending them takes the machine's time (6 s in a sanitizer build on two cores).
        started = stdout.came(_APPENDED)
        assert started is not None, out + err
    took = ended - started
    print(f"{outage}: exit {p.returncode} {took:.1f} s after its wait began\n{out}")
    assert p.returncode == 1, out + err
    assert took < bound, (took, out)
    assert "Traceback" not in out + err, out + err
    line = next(line for line in out.splitlines() if line.startswith("FAILED: "))
    assert re.search(verdict, line), line


def test_log_level_is_taken_in_any_case(run_main, tmp_path):
    rc, out, err = run_main("--rows", "10", "--channels", "1", env={"BR_LOG_LEVEL": "DEBUG"})
    assert rc == 0, out + err
    log = (tmp_path / "main.log").read_text()
    assert "Logger initialized with level: DEBUG" in log and " | DEBUG | " in log, log[:2000]


def _process_table() -> dict:
    """pid -> (parent pid, command line) of every process."""
    table = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            stat = Path(f"/proc/{d}/stat").read_text().rsplit(")", 1)[1].split()
            cmd = Path(f"/proc/{d}/cmdline").read_bytes().replace(b"\0", b" ").decode(
                errors="replace")
        except OSError:
            continue
        if stat[0] != "Z":
            table[int(d)] = (int(stat[1]), cmd)
    return table


def _remember(seen: dict, found: dict) -> None:
    """Adds the processes found to `seen`, keeping the command line a process was first seen
    with: one that is exiting reads as empty before it becomes a zombie."""
    for pid, cmd in found.items():
        if cmd or pid not in seen:
            seen[pid] = cmd


def _descendants(pid: int, table: dict) -> dict:
    found = {pid}
    grew = True
    while grew:
        grew = False
        for p, (parent, _) in table.items():
            if parent in found and p not in found:
                found.add(p)
                grew = True
    return {p: table[p][1] for p in found - {pid}}


@pytest.mark.parametrize("moment", ["emulator starting", "client being created"])
def test_run_sh_stops_with_its_emulator_on_ctrl_c(moment, tmp_path):
    # Ctrl-C reaches the whole foreground group: the script, the emulator it is starting, and
    # the main job once it runs, whose client creation then meets a stopped emulator (and
    # retried it for two hours, ignoring Ctrl-C). All of them must end, azurite included.
    build = MODULE_DIR.parents[2]
    log = tmp_path / "main.log"
    env = {**os.environ, "NV_RUN_SKIP_SETUP": "1", "NV_RUN_BUILD_DIR": str(build),
           "NV_RUN_JOBS": "2", "BR_LOG_LEVEL": "info"}
    p = subprocess.Popen(["bash", str(ROOT / "tools" / "run.sh"), "--rows", "200000",
                          "--log-file", str(log)], cwd=ROOT, env=env, start_new_session=True,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def reached() -> bool:
        if moment == "emulator starting":
            return any("emulator.py serve" in cmd for cmd in seen.values())
        return log.exists() and "JWTManager created" in log.read_text(errors="replace")

    seen = {}
    try:
        deadline = time.monotonic() + 300  # the build check comes first
        while time.monotonic() < deadline and p.poll() is None and not reached():
            _remember(seen, _descendants(p.pid, _process_table()))
            time.sleep(0.002)
        if not reached():
            p.kill()
            pytest.fail(f"run.sh ended before the {moment}: {p.communicate()[0]}")
        os.killpg(p.pid, signal.SIGINT)
        # What the emulator still starts meanwhile (its azurite processes have sessions of their
        # own, out of reach of the signal) is counted too.
        deadline = time.monotonic() + 30
        while p.poll() is None and time.monotonic() < deadline:
            table = _process_table()
            for pid in list(seen) + [p.pid]:
                _remember(seen, _descendants(pid, table))
            time.sleep(0.02)
        out, _ = p.communicate(timeout=1)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert p.returncode != 0, out
    assert any("emulator.py serve" in cmd for cmd in seen.values()), seen
    time.sleep(0.5)
    table = _process_table()
    left = {pid: cmd for pid, cmd in seen.items() if pid in table and table[pid][1] == cmd}
    assert not left, left


def test_run_sh_ends_by_its_timeout_when_its_emulator_hangs_mid_stream(tmp_path):
    # The emulator stopped (SIGSTOP: it takes connections and answers nothing) once the first
    # rows are committed. The job's verdict came 20 s later, and then the script waited for good
    # for the stopped emulator to take its TERM, which lands only once the process runs again.
    from nv_emulator import EmulatorClient
    build = MODULE_DIR.parents[2]
    env = {**os.environ, "NV_RUN_SKIP_SETUP": "1", "NV_RUN_BUILD_DIR": str(build),
           "NV_RUN_JOBS": "2", "BR_LOG_LEVEL": "info"}
    # Enough rows that the emulator stops before they are all committed. The commit wait,
    # bounded by --timeout, begins once they are appended, which the job's line tells, before or
    # after the stop: appending them takes the machine's time (8 to 15 s with the progress bar
    # in a sanitizer build on two cores).
    p = subprocess.Popen(["bash", str(ROOT / "tools" / "run.sh"), "--rows", "400000",
                          "--timeout", "20", "--log-file", str(tmp_path / "main.log")],
                         cwd=ROOT, env=env, start_new_session=True, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    output = _Lines(p.stdout)
    seen = {}
    emulator = None
    try:
        deadline = time.monotonic() + 300  # the build check comes first
        control = None
        while control is None or not any(c.get("rows_committed")
                                         for c in control.channels().values()):
            assert p.poll() is None and time.monotonic() < deadline, output.text()
            table = _process_table()
            _remember(seen, _descendants(p.pid, table))
            if control is None:
                # The script's own child: a process the emulator starts (its workers, azurite)
                # bears its command line until it has exec'd.
                emulator = next((pid for pid, (parent, cmd) in table.items()
                                 if parent == p.pid and "emulator.py serve" in cmd), None)
                args = open(f"/proc/{emulator}/cmdline").read().split("\0") if emulator else []
                info = Path(args[args.index("--info-file") + 1]) if args else None
                if info is not None and info.exists() and info.stat().st_size:
                    info = json.loads(info.read_text())
                    control = EmulatorClient(info["url"], info["ca_file"])
            time.sleep(0.05)
        os.kill(emulator, signal.SIGSTOP)
        stopped = time.monotonic()
        p.wait(timeout=120)
        ended = time.monotonic()
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            if emulator:
                os.kill(emulator, signal.SIGKILL)
    out = output.text()
    appended = output.came(_APPENDED)
    assert appended is not None, out
    took = ended - appended
    print(f"exit {p.returncode} {took:.1f} s after the rows were appended "
          f"({ended - stopped:.1f} s after the stop)\n{out}")
    assert p.returncode == 1, out
    # No rows were refused, so the commit wait counted from the end of the appends.
    assert re.search(r"^not committed within --timeout 20 s \(waited [\d.]+ s\): ", out,
                     re.M), out
    assert took < 20 + 10, (took, out)
    assert re.search(r"^FAILED: .*did not answer", out, re.M), out
    time.sleep(0.5)
    table = _process_table()
    left = {pid: cmd for pid, cmd in seen.items() if pid in table and table[pid][1] == cmd}
    assert not left, left
