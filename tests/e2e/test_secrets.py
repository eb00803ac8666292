"""One end-to-end pass at trace log level, in its own interpreter, with an encrypted private key:
no log line and no error text the host sees holds the private key, its passphrase, a JWT, a
scoped token, a SAS, the pipe key or a session value."""
import base64
import ctypes
import errno
import json
import os
import platform
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest
from cryptography.hazmat.primitives import serialization

from conftest import MODULE_DIR, ROOT

PASSPHRASE = "correct horse battery staple 4711"
# The C program of the C interface's tests, built beside the Python module.
C_HOST = os.environ.get("NV_C_API_TEST") or str(MODULE_DIR.parents[1] / "quenzel" / "c_api_test")

DRIVER = r"""
import json, platform, sys, threading, time
sys.path.insert(0, sys.argv[2])
import _python_ffi as ffi
from ingest_main import ndjson_rows
import random
texts = []

class Callback:
    def __init__(self):
        self.done = threading.Event()
    def mark_complete(self, ranges, ok, code, message, status, status_name):
        texts.append(f"complete {ranges} {ok} {code} {message} {status} {status_name}")
        self.done.set()
    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        texts.append(f"invalidated {ok} {code} {message} {status} {status_name}")
        self.done.set()

def attempt(f, *a, **k):
    try:
        return f(*a, **k)
    except Exception as e:
        texts.append(f"{type(e).__name__}: {e}")

config = json.loads(sys.argv[1])
ffi.bootstrap(platform.python_version())
rng = random.Random(3)
for extra in ({}, {"max_buffered_kb_for_rowset_mode": "1"}):
    client = ffi.PyClient("secrets", "SEC_DB", "PUBLIC", "SEC_PIPE", properties={**config, **extra})
    name = "sec_files" if extra else "sec_rows"
    channel, status = client.open_channel(name, Callback())
    n = 0
    for k in range(6):
        if attempt(channel.append_rows, ndjson_rows(n, 300, rng), 300, False, str(n),
                   str(n + 299)) is None:
            n += 300
        attempt(channel.initiate_flush)
        attempt(channel.wait_for_flush, 60)
        print("STEP", name, k, flush=True)
        sys.stdin.readline()   # the test injects the next fault
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        status = attempt(channel.get_channel_status)
        if status is None:
            break
        texts.append(f"status {status.latest_committed_offset_token} {status.last_error_message}")
        if status.latest_committed_offset_token == str(n - 1):
            break
        time.sleep(0.2)
    cb = Callback()
    plain, _ = client.open_channel(name + "_e", Callback())
    plain.close()
    elastic, _ = client.open_channel(name + "_e", cb, is_elastic=True)
    attempt(elastic.append_rows, ndjson_rows(0, 5, rng), 5, True)
    elastic.initiate_flush()
    cb.done.wait(60)
    attempt(elastic.close, timeout_seconds=60)
    attempt(channel.append_rows, b"{}\n", 1, True)           # refused: not elastic
    attempt(client.get_channel_statuses, [])
    attempt(channel.close, timeout_seconds=60)
    attempt(client.close, timeout_seconds=60)
attempt(ffi.PyClient, "bad", "D", "S", "P", properties={**config, "private_key_passphrase": "x"})
print("TEXTS", json.dumps(texts), flush=True)
"""

# Faults that make the library handle fresh credentials and error answers between steps.
STEP_FAULTS = [
    {"kind": "token_expiry", "op": "insert_rows"},
    {"kind": "error", "op": "insert_rows", "status": 503, "count": 2},
    {"kind": "throttle", "op": "insert_rows", "count": 2},
    {"kind": "error", "op": "insert_rows", "status": 500, "count": 1, "session": False},
    {"kind": "drop", "op": "insert_rows", "phase": "after"},
    {"kind": "stage_forbidden", "op": "insert_files"},
]


class Capture:
    """Wraps the in-process emulator's request handler and keeps every secret that crosses it."""

    def __init__(self, service):
        self.service, self.inner = service, service.handle
        self.secrets = set()
        self.lock = threading.Lock()
        service.handle = self

    def __call__(self, req):
        reply = self.inner(req)
        found = []
        auth = req.header("authorization")
        if auth:
            found.append(auth.partition(" ")[2])
        if req.body and b"assertion=" in req.body or b"grant_type" in (req.body or b""):
            for part in req.body.decode(errors="replace").split("&"):
                name, _, value = part.partition("=")
                if name not in ("grant_type", "scope"):   # the JWT or access token
                    found.append(urllib.parse.unquote_plus(value))
        if reply is not None:
            for name, value in reply.headers:
                if name.lower() == "x-norvane-session":
                    found.append(value)
            if req.target.startswith("/oauth/token") and reply.status == 200:
                found.append(reply.body.decode(errors="replace"))   # a scoped token
            elif reply.body:
                try:
                    found += _secret_values(json.loads(reply.body))
                except ValueError:
                    pass
        with self.lock:
            self.secrets.update(s for s in found if s and len(s) >= 8)
        return reply

    def restore(self):
        self.service.handle = self.inner


def _secret_values(obj, key=""):
    if isinstance(obj, dict):
        for k, v in obj.items():
            yield from _secret_values(v, k)
    elif isinstance(obj, list):
        for v in obj:
            yield from _secret_values(v, key)
    elif isinstance(obj, str) and any(w in key.lower() for w in ("token", "sas", "key",
                                                                  "secret", "diversifier")):
        # Offset and continuation tokens are not credentials: they travel in request URLs.
        if not key.endswith("_id") and not key.endswith("offset_token") \
                and "continuation" not in key:
            yield obj


def test_trace_pass_leaks_no_secret(emulator, config, tmp_path):
    key_pem = open(config["private_key_file"], "rb").read()
    key = serialization.load_pem_private_key(key_pem, password=None)
    encrypted = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.BestAvailableEncryption(PASSPHRASE.encode()))
    key_file = tmp_path / "encrypted_key.p8"
    key_file.write_bytes(encrypted)
    client_config = {**config, "private_key_file": str(key_file),
                     "private_key_passphrase": PASSPHRASE}

    capture = Capture(emulator.service)
    env = {k: v for k, v in os.environ.items() if not k.startswith("BR_")}
    env.update(BR_LOG_LEVEL="trace", PYTHONPATH=str(MODULE_DIR))
    proc = subprocess.Popen([sys.executable, "-c", DRIVER, json.dumps(client_config),
                             str(ROOT / "examples")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True,
                            errors="replace")
    stderr = []
    reader = threading.Thread(target=lambda: stderr.extend(proc.stderr), daemon=True)
    reader.start()
    stdout = []
    try:
        step = 0
        for line in proc.stdout:
            stdout.append(line)
            if line.startswith("STEP"):
                emulator.add_fault(**STEP_FAULTS[step % len(STEP_FAULTS)])
                step += 1
                proc.stdin.write("\n")
                proc.stdin.flush()
        proc.wait(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
        capture.restore()
        emulator.clear_faults()
    reader.join(10)
    assert proc.returncode == 0, "".join(stderr)[-4000:]
    texts = next(json.loads(line[6:]) for line in stdout if line.startswith("TEXTS "))
    logs = "".join(stderr) + "".join(l for l in stdout if not l.startswith("TEXTS "))
    assert logs.count("\n") > 100, "trace logging did not reach the output"
    haystack = logs + "\n".join(texts)

    pem_body = [l for l in key_pem.decode().splitlines() if l and not l.startswith("-----")]
    enc_body = [l for l in encrypted.decode().splitlines() if l and not l.startswith("-----")]
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    secrets = {"passphrase": [PASSPHRASE], "private key": pem_body + enc_body
               + [base64.b64encode(der).decode()[:40], der.hex()[:40]],
               "handed out": sorted(capture.secrets)}
    seen = capture.secrets
    kinds = {"session": any(v.startswith("sess-") for v in seen),
             "SAS": any("sig=" in v for v in seen),
             "JWT": any(v.startswith("eyJ") and v.count(".") == 2 for v in seen),
             "pipe key": any(len(v) == 44 and v.endswith("=") for v in seen)}
    assert all(kinds.values()), f"not every kind of secret crossed the emulator: {kinds}"
    leaks = {kind: [s[:12] + "..." for s in values if s in haystack]
             for kind, values in secrets.items()}
    assert not any(leaks.values()), leaks


CLOSE_DRIVER = r"""
import json, platform, random, sys
sys.path.insert(0, sys.argv[2])
import _python_ffi as ffi
from ingest_main import ndjson_rows

class Callback:
    def mark_complete(self, *args):
        pass
    def invalidate_all_pending_futures(self, *args):
        pass

ffi.bootstrap(platform.python_version())
if sys.argv[4]:   # a profile file holds the configuration
    client = ffi.PyClient("close", "CLOSE_DB", "PUBLIC", "CLOSE_PIPE", profile_json=sys.argv[4])
else:
    client = ffi.PyClient("close", "CLOSE_DB", "PUBLIC", "CLOSE_PIPE",
                          properties=json.loads(sys.argv[1]))
channel, _ = client.open_channel("close_rows", Callback())
channel.append_rows(ndjson_rows(0, 50, random.Random(7)), 50, False, "0", "49")
channel.close(timeout_seconds=60)
print("CLOSE", flush=True)
sys.stdin.readline()   # the test makes the service silent, or not
client.close(wait_for_flush=sys.argv[3] == "flush")
print("CLOSED", flush=True)
sys.stdin.readline()   # the test reads this process's memory meanwhile
"""


# Mappings larger than this are address space a sanitizer reserved for its shadow (terabytes,
# never touched but where it maps its bookkeeping), not memory the process keeps data in.
_LARGEST_SCANNED_MAPPING = 64 << 30
_SCAN_CHUNK = 16 << 20


def _copies(pid: int, needles: list[bytes]) -> list[str]:
    """The places in the memory of process `pid` that hold one of `needles`, read a chunk at a
    time; needles found next to each other or overlapping (the pieces of one copy of a secret)
    are one place. A core dump holds the threads' registers too: see _register_copies."""
    hits = []
    longest = max(map(len, needles))
    overlap = longest - 1
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if "r" not in fields[1] or (len(fields) > 5 and fields[5].startswith("[v")):
                continue
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            if hi - lo > _LARGEST_SCANNED_MAPPING:
                continue
            # Each chunk starts `overlap` bytes before the end of the previous one, so that a
            # needle across the border is found, and counted only where it was not found whole
            # before.
            start = lo
            while start < hi:
                try:
                    mem.seek(max(lo, start - overlap))
                    data = mem.read(min(hi, start + _SCAN_CHUNK) - max(lo, start - overlap))
                except (OSError, ValueError, OverflowError):
                    break
                base = max(lo, start - overlap)
                for needle in needles:
                    at = data.find(needle)
                    while at >= 0:
                        if start == lo or base + at + len(needle) > start:
                            hits.append((base + at, line.strip(), lo, data[max(0, at - 40):at]))
                        at = data.find(needle, at + 1)
                start += _SCAN_CHUNK
    found, end = [], -1
    for address, mapping, lo, before in sorted(hits):
        if address > end:
            found.append(f"{mapping} +{address - lo:#x}: {before!r}")
        end = max(end, address + longest)
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.restype = ctypes.c_long
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_PTRACE_GETREGSET, _PTRACE_DETACH, _PTRACE_SEIZE, _PTRACE_INTERRUPT = 0x4204, 17, 0x4206, 0x4207
_WALL = 0x40000000


class _IoVec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def _register_copies(pid: int, needles: list[bytes]) -> list[str]:
    """The threads of process `pid` whose vector registers hold one of `needles`, as a core dump
    of the process shows them: the string and copy routines leave the last bytes they moved in
    them (up to 64 bytes a register, neighbours laid out one after the other), and a thread that
    sleeps keeps them. Each thread is stopped for the reading (ptrace), then let go."""
    kind = 0x202 if platform.machine() == "x86_64" else 2   # NT_X86_XSTATE, else NT_PRFPREG
    found = []
    for tid in map(int, os.listdir(f"/proc/{pid}/task")):
        if _libc.ptrace(_PTRACE_SEIZE, tid, None, None) != 0:
            if ctypes.get_errno() == errno.ESRCH:
                continue   # the thread has ended meanwhile
            raise OSError(ctypes.get_errno(), f"ptrace of thread {tid}")
        try:
            _libc.ptrace(_PTRACE_INTERRUPT, tid, None, None)
            _libc.waitpid(tid, ctypes.byref(ctypes.c_int()), _WALL)
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            buf = ctypes.create_string_buffer(1 << 16)
            iov = _IoVec(ctypes.cast(buf, ctypes.c_void_p), len(buf))
            if _libc.ptrace(_PTRACE_GETREGSET, tid, ctypes.c_void_p(kind), ctypes.byref(iov)):
                raise OSError(ctypes.get_errno(), f"registers of thread {tid}")
            registers = buf.raw[:iov.len]
        finally:
            _libc.ptrace(_PTRACE_DETACH, tid, None, None)
        for needle in needles:
            at = registers.find(needle)
            if at >= 0:
                found.append(f"registers of thread {tid} ({name}) +{at:#x}: "
                             f"{registers[max(0, at - 40):at]!r}")
                break
    return found


def _pieces(secret: str, size: int = 12) -> list[bytes]:
    """Every `size`-byte piece of `secret`, at each offset. A freed block keeps its text but for
    its first bytes, where the allocator writes its free-list links, so a search for the whole
    secret (or for a header that holds it) misses the copies that freed memory keeps."""
    data = secret.encode()
    return sorted({data[at:at + size] for at in range(len(data) - size + 1)})


@pytest.mark.parametrize("host, close, silent, source, auth",
                         [("python", "flush", False, "properties", "PAT"),
                          ("python", "no_flush", True, "properties", "PAT"),
                          ("python", "flush", False, "profile", "PAT"),
                          ("python", "no_flush", True, "profile", "PAT"),
                          ("python", "flush", False, "profile", "JWT"),
                          ("python", "no_flush", True, "profile", "JWT"),
                          ("c", "destroy", False, "profile", "PAT"),
                          ("c", "destroy", False, "profile", "JWT"),
                          ("c+timer", "destroy", False, "profile", "PAT"),
                          ("c+timer", "destroy", False, "profile", "JWT")])
def test_no_copy_of_a_secret_outlives_a_close(tmp_path, host, close, silent, source, auth):
    """A client that authorized with a programmatic access token, or with a private key and its
    passphrase, and was closed (with flush against a service that answers, or without flush
    while the service takes the last telemetry report and never answers it) leaves no copy of
    its secret in its process, in memory (live or freed) or in the registers of its threads.
    Configured by a profile file, the secret reaches the host's process through the file alone:
    no 12-byte piece of it may remain, in a request head, the file's text, the configuration
    or its copies, nor on the stack of the host's thread that created the client (a C host's
    client is given back with destroy_client, which has no flush; "c+timer": a timer signal
    hits that thread every 100 us during new_client, and each delivery saves the thread's
    registers on its stack). Configured by properties,
    the host holds the token itself, and no request head may hold it: the telemetry reports
    carry the token itself, not the scoped one."""
    import secrets as random_secrets
    from nv_emulator import Emulator
    token = "pat-" + random_secrets.token_hex(20)
    passphrase = random_secrets.token_urlsafe(24)
    with Emulator(scheme="https", stage=False, workers=0,
                  **({"pat": token} if auth == "PAT" else {})) as emu:
        info = emu.info()
        config = {"url": emu.url, "account": info["account"], "user": info["user"]}
        if auth == "PAT":
            config.update(authorization_type="PAT", personal_access_token=token)
            secret = token
        else:
            key = serialization.load_pem_private_key(
                open(info["private_key_file"], "rb").read(), password=None)
            key_file = tmp_path / "encrypted_key.p8"
            key_file.write_bytes(key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.BestAvailableEncryption(passphrase.encode())))
            config.update(private_key_file=str(key_file), private_key_passphrase=passphrase)
            secret = passphrase
        profile = ""
        if source == "profile":
            profile = str(tmp_path / "profile.json")
            with open(profile, "w") as f:
                json.dump(config, f)
            needles = _pieces(secret)
        else:
            # A request head's line, whole or cut off before "Authorization" (a register holds
            # 64 bytes): the host holds the token itself, never followed by a line end.
            needles = [b"Bearer " + token.encode(), token.encode() + b"\r\n"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("BR_")}
        env.update(BR_LOG_LEVEL="error", PYTHONPATH=str(MODULE_DIR))
        if host != "python":
            env.pop("LD_PRELOAD", None)   # the program carries its own sanitizer runtime
            command = [str(C_HOST), "profile_secret", profile] + (["timer"] if "timer" in host
                                                                  else [])
        else:
            command = [sys.executable, "-c", CLOSE_DRIVER, json.dumps({} if profile else config),
                       str(ROOT / "examples"), close, profile]
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, text=True)
        try:
            if host == "python":
                assert proc.stdout.readline().strip() == "CLOSE", proc.stderr.read()[-4000:]
                if silent:
                    emu.add_fault(kind="slow", op="telemetry", delay_ms=900_000, count=None)
                proc.stdin.write("\n")
                proc.stdin.flush()
            assert proc.stdout.readline().strip() == "CLOSED", proc.stderr.read()[-4000:]
            # destroy_client does not wait for the work the client had in flight: the copies
            # that work holds (a request head being sent) go with it moments later. What the
            # host's own thread keeps, while it waits for the next line, stays.
            settled = time.monotonic() + (0 if host == "python" else 10)
            while True:
                copies = _copies(proc.pid, needles) + _register_copies(proc.pid, needles)
                if not copies or time.monotonic() > settled:
                    break
                time.sleep(0.2)
            proc.stdin.write("\n")
            proc.stdin.flush()
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
            emu.clear_faults()
        assert proc.returncode == 0, proc.stderr.read()[-4000:]
        if host == "python":   # a C host's client opens no channel
            assert emu.state()["counters"].get("requests.telemetry", 0) >= 2, "no telemetry report"
    assert not copies, "\n".join(copies)
