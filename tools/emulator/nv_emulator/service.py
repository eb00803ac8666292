"""The emulated streaming service: routing, protocol checks, channel state, faults and counters.

`Service.handle` takes one parsed HTTP request and returns the reply to write; it is called from
many connection threads at once. Shared state sits behind one lock held only for short updates;
decompression, decryption and stage reads run outside it.
"""

from __future__ import annotations

import base64
import collections
import json
import os
import random
import re
import secrets
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

import zstandard

from . import stage as stage_mod
from .tokens import (
    KeyPairVerifier, ScopedTokens, TokenError, jwt_subject, reject_duplicate_members)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DIGITS = re.compile(r"^[0-9]+$")
ENCRYPTION_VERSION = "AES-CTR-128.1"
UNCOMMITTED = "ERR_CHANNEL_HAS_UNCOMMITTED_DATA"
NO_CHANNEL = "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED"

DATA_OPS = ("insert_rows", "insert_files")
CONFIGURED_AUTH_OPS = ("hostname", "token", "telemetry")
DEFAULT_HEADERS = ["user-agent", "accept", "accept-charset",
                   "x-norvane-authorization-token-type", "authorization"]
ROW_HEADERS = DEFAULT_HEADERS + ["content-type", "content-encoding",
                                 "x-norvane-uncompressed-content-length",
                                 "x-norvane-min-append-timestamp-ms", "x-norvane-session"]
JSON_HEADERS = DEFAULT_HEADERS + ["x-norvane-session", "content-type"]
FRAGMENT_FIELDS = ["file_path", "content_type", "file_etag", "file_length_bytes",
                   "fragment_length_bytes", "fragment_length_uncompressed_bytes",
                   "fragment_start_offset_token", "fragment_end_offset_token",
                   "fragment_row_count", "fragment_start_byte_offset", "diversifier",
                   "master_key_id", "iv_base64", "encryption_version", "min_append_timestamp_ms"]

_SEGMENT = r"(.+?)"
ROUTES = [
    ("GET", re.compile(r"^/v2/streaming/hostname$"), "hostname"),
    ("POST", re.compile(r"^/oauth/token$"), "token"),
    ("POST", re.compile(r"^/telemetry/send/sessionless$"), "telemetry"),
    ("POST", re.compile(rf"^/v2/streaming/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/(.+):pipe-info$"),
     "pipe_info"),
    ("POST", re.compile(
        rf"^/v2/streaming/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/(.+):bulk-channel-status$"),
     "channel_status"),
    ("PUT", re.compile(
        rf"^/v2/streaming/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/{_SEGMENT}/channels/(.+)$"),
     "open_channel"),
    ("DELETE", re.compile(
        rf"^/v2/streaming/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/{_SEGMENT}/channels/(.+)$"),
     "drop_channel"),
    ("POST", re.compile(
        rf"^/v2/streaming/data/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/{_SEGMENT}"
        r"/channels/(.+)/rows$"), "insert_rows"),
    ("POST", re.compile(
        rf"^/v2/streaming/data/databases/{_SEGMENT}/schemas/{_SEGMENT}/pipes/{_SEGMENT}"
        r"/channels/(.+)/filebuffer$"), "insert_files"),
]


@dataclass
class Request:
    method: str
    target: str                  # path and query as sent
    headers: list                # (name, value) in arrival order, duplicates kept
    body: bytes
    chunked: bool = False
    body_len: int = -1           # length as received, when the body was decoded elsewhere
    inspected: tuple | None = None   # inspect_rows result computed by a worker process
    files: list | None = None    # per fragment, what a worker process read from the stage

    def __post_init__(self):
        if self.body_len < 0:
            self.body_len = len(self.body)

    def header(self, name: str):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None


@dataclass
class Reply:
    status: int
    body: bytes = b""
    content_type: str | None = "application/json"
    headers: list = field(default_factory=list)
    delay_s: float = 0.0
    drop: bool = False           # close the connection without writing this reply


def _json(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode()


def error_reply(status: int, code: str, message: str) -> Reply:
    return Reply(status, _json({"error_code": code, "message": message}))


class BadRequest(Exception):
    def __init__(self, status: int, code: str, message: str):
        super().__init__(message)
        self.reply = error_reply(status, code, message)


_strict_pairs = reject_duplicate_members(ValueError)


def _has_blank_outside_strings(text: str) -> bool:
    in_str = esc = False
    for ch in text:
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
        elif ch == '"':
            in_str = True
        elif ch in " \t\r\n":
            return True
    return False


def count_rows(body: bytes) -> int:
    """Non-empty NDJSON lines of a whole text."""
    counter = RowCounter()
    counter.feed(body)
    return counter.total()


MAX_ONE_SHOT = 512 << 20


def decompress(data: bytes, declared: int | None) -> bytes:
    """One zstd frame. One-shot into a buffer of the declared size when the frame does not carry
    its own (streamed frames do not); the streaming decoder when the declared size is wrong."""
    d = zstandard.ZstdDecompressor()
    try:
        if zstandard.frame_content_size(data) >= 0:
            return d.decompress(data)
        if declared is not None and 0 < declared <= MAX_ONE_SHOT:
            return d.decompress(data, max_output_size=declared)
    except zstandard.ZstdError:
        pass
    return d.decompressobj().decompress(data)


def check_rows(body: bytes, mode: str) -> int:
    """Rows that are not JSON: all of them, the first and the last ("edges"), or none."""
    if mode == "none" or not body:
        return 0
    if mode == "all":
        lines = [line for line in body.split(b"\n") if line]
    else:
        start = body.find(b"\n")
        end = body.rfind(b"\n", 0, len(body) - 1)
        lines = [body[:start] if start >= 0 else body, body[end + 1:].rstrip(b"\n")]
    bad = 0
    for line in lines:
        if not line:
            continue
        try:
            json.loads(line)
        except ValueError:
            bad += 1
    return bad


def inspect_rows(body: bytes, encoded: bool, declared: int | None, row_check: str):
    """Decodes one row batch: (decoded length, rows, bad rows, ends with newline, blank lines,
    zstd error)."""
    if encoded:
        try:
            body = decompress(body, declared)
        except zstandard.ZstdError as e:
            return 0, 0, 0, True, 0, str(e)
    counter = RowCounter()
    counter.feed(body)
    return (len(body), counter.total(), check_rows(body, row_check),
            not body or body.endswith(b"\n"), counter.blank, None)


class RowCounter:
    """Counts the non-empty NDJSON lines of a text that may arrive in pieces. A find loop: memchr
    per row beats bytes.count on rows this long."""

    def __init__(self):
        self.rows = 0
        self.blank = 0           # empty lines: a row body never holds one
        self.in_row = False      # the last piece ended inside a non-empty line

    def feed(self, piece: bytes) -> None:
        n = blank = pos = 0
        in_row, find = self.in_row, piece.find
        while True:
            i = find(b"\n", pos)
            if i < 0:
                break
            if i > pos or in_row:
                n += 1
            else:
                blank += 1
            in_row = False
            pos = i + 1
        self.rows += n
        self.blank += blank
        self.in_row = True if pos < len(piece) else in_row

    def total(self) -> int:
        return self.rows + (1 if self.in_row else 0)


class StagedFileCheck:
    """Decrypts, decompresses and counts one staged file as its bytes arrive, so that a large file
    is never held whole. A file may hold several zstd frames one after the other."""

    def __init__(self, key: bytes, iv: bytes | None):
        self.cipher = stage_mod.aes_ctr_decryptor(key, iv) if iv is not None else None
        self.dctx = zstandard.ZstdDecompressor()
        self.frame = self.dctx.decompressobj()
        self.in_frame = False
        self.size = self.length = 0
        self.rows = RowCounter()
        self.error = None
        self.plain = bytearray()

    def feed(self, data) -> None:
        self.size += len(data)
        if self.cipher is None or self.error is not None:
            return
        try:
            # Into one reused buffer: a new bytes object per piece makes decryption ten times
            # slower than the cipher itself.
            if len(self.plain) < len(data) + 15:
                self.plain = bytearray(len(data) + 15)
            n = self.cipher.update_into(data, self.plain)
            plain = memoryview(self.plain)[:n]
            while plain:
                out = self.frame.decompress(plain)
                self.in_frame = True
                self.length += len(out)
                self.rows.feed(out)
                if not self.frame.eof:
                    break
                plain = self.frame.unused_data
                self.frame, self.in_frame = self.dctx.decompressobj(), False
        except zstandard.ZstdError as e:
            self.error = str(e)

    def finish(self):
        """(decoded length, rows, error or None)."""
        if self.error is None and self.in_frame:
            self.error = "the file ends inside a zstd frame"
        if self.error is not None:
            return 0, 0, self.error
        return self.length, self.rows.total(), None


def inspect_staged_file(admin, container: str, blob: str, key: bytes, iv_base64):
    """Reads one registered file from the stage and checks it as it arrives:
    (stage status, ETag, stored bytes, decoded bytes, rows, error or None)."""
    try:
        iv = base64.b64decode(iv_base64 or "", validate=True)
        if len(iv) != 16:
            raise ValueError("IV is not 16 bytes")
        iv_error = None
    except (ValueError, TypeError) as e:
        iv, iv_error = None, str(e)
    check = StagedFileCheck(key, iv)
    status, etag = admin.read_blob(container, blob, check.feed)
    length, rows, error = check.finish()
    return status, etag, check.size, length, rows, iv_error or error


def stage_blob_name_ok(blob: str) -> bool:
    """A file name a client may register: no step out of its folder, the NDJSON suffix."""
    return ".." not in blob.split("/") and blob.endswith(".ndjson")


# The fragment members a worker's read of a staged file depends on: the owner takes the read only
# for the same file, key and IV.
READ_FOR = ("file_path", "master_key_id", "iv_base64")


def _offset_number(token):
    return int(token) if token is not None and DIGITS.match(token) else None


@dataclass
class Fault:
    id: int
    kind: str
    ops: frozenset | None
    channel: str | None = None
    skip: int = 0
    count: int | None = 1        # None: every matching request
    rate: float = 1.0
    status: int = 503
    error_code: str = ""
    message: str = ""
    delay_ms: int = 0
    phase: str = "before"
    session: bool = True
    hits: int = 0

    def public(self) -> dict:
        d = dict(self.__dict__)
        d["ops"] = sorted(self.ops) if self.ops else None
        return d


FAULT_KINDS = {
    # kind: (default ops, default status, default error code, default message)
    "error": (None, 503, "ERR_INTERNAL", "injected server error"),
    "throttle": (None, 429, "ERR_TOO_MANY_REQUESTS", "injected throttling"),
    "token_expiry": (None, 401, "ERR_TOKEN_EXPIRED", "token expired"),
    "uncommitted": (("open_channel",), 409, UNCOMMITTED, "channel has uncommitted data"),
    "failover": (None, 410, "ERR_PIPE_FAILED_OVER", "pipe failed over"),
    "switch_to_file_mode": (("insert_rows",), 503, "SWITCH_TO_FILE_MODE", "use file mode"),
    "slow": (None, 0, "", ""),
    "drop": (None, 0, "", ""),
    "stage_forbidden": (None, 0, "", ""),
}


class Channel:
    def __init__(self, serial: int, key: tuple, now_ms: int):
        self.serial = serial
        self.key = key                       # (db, schema, pipe, channel)
        self.created_on_ms = now_ms
        self.generation = 0
        self.dropped = False
        self.seq = 0
        self.next_token = ""
        self.last_consumed_token = None
        self.last_batch_sig = None
        self.last_reply_token = None
        self.committed_offset = None
        self.accepted_end_offset = None      # newest accepted end offset (committed or pending)
        self.pending = collections.deque()   # (due monotonic, end offset, rows) under commit lag
        self.rows_accepted = 0
        self.rows_committed = 0
        self.rows_error_count = 0
        self.row_batches = 0
        self.file_fragments = 0
        self.bytes_compressed = 0
        self.bytes_uncompressed = 0
        self.replays = 0
        self.opens = 0
        self.forced_reopens = 0
        self.expected_session = None
        self.session_before = None           # the session sent with the last committed batch
        self.session_seq = 0
        self.session_restarts = 0            # elastic inserts that began a new session chain
        self.last_error_message = None
        self.lock = threading.Lock()

    def new_token(self) -> str:
        self.seq += 1
        self.next_token = f"{self.serial}.{self.generation}.{self.seq}.{secrets.token_hex(4)}"
        return self.next_token

    def token_generation(self, token: str):
        parts = token.split(".")
        if len(parts) == 4 and parts[0] == str(self.serial) and parts[1].isdigit():
            return int(parts[1])
        return None

    def apply_due(self, now: float) -> None:
        while self.pending and self.pending[0][0] <= now:
            _, end, rows = self.pending.popleft()
            self.rows_committed += rows
            if end is not None:
                self.committed_offset = end

    def status(self, now: float) -> dict:
        self.apply_due(now)
        db, schema, pipe, name = self.key
        return {
            "database_name": db, "schema_name": schema, "pipe_name": pipe,
            "channel_name": name, "channel_status_code": "SUCCESS",
            "last_committed_offset_token": self.committed_offset,
            "created_on_ms": self.created_on_ms,
            "rows_inserted": self.rows_committed, "rows_parsed": self.rows_committed,
            "rows_error_count": self.rows_error_count,
            "last_error_offset_upper_bound": None,
            "last_error_message": self.last_error_message,
            "last_error_timestamp_ms": None,
            "norvane_avg_processing_latency_ms": 0,
        }

    def summary(self, now: float) -> dict:
        s = self.status(now)
        s.update(dropped=self.dropped, generation=self.generation, rows_accepted=self.rows_accepted,
                 rows_committed=self.rows_committed, row_batches=self.row_batches,
                 file_fragments=self.file_fragments, bytes_compressed=self.bytes_compressed,
                 bytes_uncompressed=self.bytes_uncompressed, replays=self.replays,
                 opens=self.opens, forced_reopens=self.forced_reopens,
                 session_restarts=self.session_restarts)
        return s


@dataclass
class Settings:
    account: str = "EMU_ACCOUNT"
    user: str = "EMU_USER"
    role: str = ""
    pat: str | None = None
    account_host: str | None = None      # hostname answer; None echoes the request's host
    token_ttl_s: int = 3600
    pipe_info_ttl_s: int = 3600
    commit_lag_ms: int = 0
    binary_input_format: str = "BASE64"
    max_append_request_buffer_duration_ms: int | None = None
    row_check: str = "edges"             # "none", "edges" (first and last row) or "all"
    seed: int = 0
    recent_requests: int = 256
    # Where what a service keeps across a restart is written after every call that changes it
    # (channels with their committed rows and offsets, continuation tokens, pipe keys), and read
    # back at start: a service killed and started again goes on where it stopped.
    state_file: str | None = None
    # With a state file: the pipe key read back is replaced at start by a new one under the same
    # key id, as a service restarted with new key material has it. A file encrypted under the
    # old key no longer decrypts.
    new_pipe_key: bool = False


class Service:
    def __init__(self, settings: Settings, public_keys=(), stage=None):
        self.settings = settings
        self.lock = threading.Lock()
        self.verifier = KeyPairVerifier(settings.account, settings.user, public_keys,
                                        settings.role) if public_keys else None
        self.tokens = ScopedTokens(settings.token_ttl_s)
        self.token_cache: dict[str, dict] = {}
        self.stage = stage                    # StageAdmin or None
        self.stage_port = None
        self.container = "stage"
        self.policy_serial = 1
        self.rng = random.Random(settings.seed)
        self.pipe_keys = {"1": secrets.token_bytes(32)}
        self.pipe_key_id = "1"
        self.diversifier = secrets.token_hex(8)
        self.prefix_serial = 0
        self.issued_prefixes: set[str] = set()
        self.account_hosts: set[str] = set()
        self.channels: dict[tuple, Channel] = {}
        self.channel_serial = 0
        self.faults: list[Fault] = []
        self.spent_faults: list[Fault] = []
        self.fault_serial = 0
        self.request_ids: set[int] = set()
        self.counters = collections.Counter()
        self.violations: list[dict] = []
        self.violation_counts = collections.Counter()
        self.recent = collections.deque(maxlen=settings.recent_requests)
        self.telemetry_logs = 0
        if settings.state_file and os.path.exists(settings.state_file):
            self._load_state(settings.state_file)
            if settings.new_pipe_key:
                self.pipe_keys = {self.pipe_key_id: secrets.token_bytes(32)}

    # ---------------------------------------------------------------- durable state

    _DURABLE = ("pipe_key_id", "diversifier", "prefix_serial", "channel_serial", "policy_serial")

    def _save_state(self) -> None:
        """Writes the durable state (the caller holds no channel lock)."""
        with self.lock:
            channels = []
            for ch in self.channels.values():
                with ch.lock:
                    d = {k: v for k, v in vars(ch).items() if k not in ("lock", "pending")}
                    d["key"] = list(ch.key)
                    d["pending"] = [list(p) for p in ch.pending]
                channels.append(d)
            state = {k: getattr(self, k) for k in self._DURABLE}
            state.update(pipe_keys={k: base64.b64encode(v).decode()
                                    for k, v in self.pipe_keys.items()},
                         issued_prefixes=sorted(self.issued_prefixes), channels=channels)
            path = self.settings.state_file
            with open(path + ".tmp", "w") as f:
                json.dump(state, f)
            os.replace(path + ".tmp", path)

    def _load_state(self, path: str) -> None:
        with open(path) as f:
            state = json.load(f)
        for k in self._DURABLE:
            setattr(self, k, state[k])
        self.pipe_keys = {k: base64.b64decode(v) for k, v in state["pipe_keys"].items()}
        self.issued_prefixes = set(state["issued_prefixes"])
        now = time.monotonic()
        for d in state["channels"]:
            ch = Channel(d["serial"], tuple(d["key"]), d["created_on_ms"])
            for k, v in d.items():
                if k not in ("key", "pending"):
                    setattr(ch, k, v)
            # Rows still under commit lag were accepted: they become final at the restart.
            ch.pending = collections.deque((now, end, rows) for _, end, rows in d["pending"])
            self.channels[ch.key] = ch

    # ---------------------------------------------------------------- stage set-up

    def attach_stage(self, admin, port: int) -> None:
        self.stage, self.stage_port = admin, port
        admin.create_container(self.container)
        admin.set_policy(self.container, self._policy_id())

    def _policy_id(self) -> str:
        return f"policy-{self.policy_serial}"

    def revoke_stage_access(self) -> None:
        """Replaces the container's stored policy: every SAS handed out so far now gets 403."""
        with self.lock:
            self.policy_serial += 1
            policy = self._policy_id()
            self.counters["stage_revocations"] += 1
        if self.stage:
            self.stage.set_policy(self.container, policy)

    def expire_tokens(self) -> None:
        with self.lock:
            self.tokens.revoke_all()
            self.token_cache.clear()
            self.counters["token_revocations"] += 1

    def rotate_pipe_key(self) -> str:
        with self.lock:
            new_id = str(int(self.pipe_key_id) + 1)
            self.pipe_keys[new_id] = secrets.token_bytes(32)
            self.pipe_key_id = new_id
            return new_id

    def pipe_key(self, key_id) -> bytes | None:
        with self.lock:
            return self.pipe_keys.get(key_id) if isinstance(key_id, str) else None

    # ---------------------------------------------------------------- bookkeeping

    def violate(self, kind: str, detail: str, op: str | None = None,
                channel: str | None = None) -> None:
        with self.lock:
            self.violation_counts[kind] += 1
            if len(self.violations) < 10000:
                self.violations.append({"kind": kind, "op": op, "channel": channel,
                                        "detail": detail, "time_ms": int(time.time() * 1000)})

    def add_faults(self, rules) -> list[int]:
        made = []
        for r in rules:
            r = dict(r)
            kind = r.pop("kind", "error")
            if kind not in FAULT_KINDS:
                raise ValueError(f"unknown fault kind {kind!r}")
            ops_default, status, code, message = FAULT_KINDS[kind]
            ops = r.pop("op", r.pop("ops", None)) or ops_default
            if isinstance(ops, str):
                ops = None if ops == "*" else (ops,)
            with self.lock:
                self.fault_serial += 1
                f = Fault(id=self.fault_serial, kind=kind,
                          ops=frozenset(ops) if ops else None,
                          status=r.pop("status", status), error_code=r.pop("error_code", code),
                          message=r.pop("message", message))
                for k, v in r.items():
                    if not hasattr(f, k) or k in ("id", "hits", "kind"):
                        raise ValueError(f"unknown fault field {k!r}")
                    setattr(f, k, v)
                if f.count is not None and f.count < 0:
                    f.count = None
                if f.phase not in ("before", "after"):
                    raise ValueError(f"unknown fault phase {f.phase!r}")
                self.faults.append(f)
            made.append(f.id)
        return made

    def clear_faults(self) -> None:
        with self.lock:
            self.spent_faults.extend(self.faults)
            self.faults.clear()

    def reset(self) -> None:
        with self.lock:
            self.faults.clear()
            self.spent_faults.clear()
            self.channels.clear()
            self.counters.clear()
            self.violations.clear()
            self.violation_counts.clear()
            self.recent.clear()
            self.request_ids.clear()
            self.telemetry_logs = 0

    def update_settings(self, values: dict) -> None:
        with self.lock:
            for k, v in values.items():
                if not hasattr(self.settings, k) or k in ("account", "user", "role", "seed"):
                    raise ValueError(f"setting {k!r} cannot be changed")
                setattr(self.settings, k, v)
            self.tokens.ttl_s = self.settings.token_ttl_s

    def state(self) -> dict:
        now = time.monotonic()
        with self.lock:
            channels = {"/".join(k): ch.summary(now) for k, ch in self.channels.items()}
            return {
                "counters": dict(self.counters),
                "violation_counts": dict(self.violation_counts),
                "violations": list(self.violations),
                "channels": channels,
                "faults": [f.public() for f in self.faults],
                "spent_faults": [f.public() for f in self.spent_faults],
                "telemetry_logs": self.telemetry_logs,
                "recent_requests": list(self.recent),
                "pipe_key_id": self.pipe_key_id,
            }

    # ---------------------------------------------------------------- entry point

    def handle(self, req: Request) -> Reply:
        path, _, query = req.target.partition("?")
        op, params = None, ()
        for method, rx, name in ROUTES:
            m = rx.match(path)
            if m and req.method == method:
                op, params = name, m.groups()
                break
        if op is None:
            self.violate("unknown_endpoint", f"{req.method} {path}")
            return error_reply(404, "ERR_NOT_FOUND", "no such endpoint")
        with self.lock:
            self.counters[f"requests.{op}"] += 1
            self.counters["requests"] += 1
            self.counters["bytes_in"] += req.body_len
        channel_name = params[3] if len(params) == 4 else None
        pairs = [p.partition("=")[::2] for p in query.split("&")] if query else []
        self._check_request(req, op, pairs, channel_name)
        try:
            reply = self._dispatch(req, op, params, pairs, channel_name)
        except BadRequest as e:
            reply = e.reply
        if self.settings.state_file and op in ("open_channel", "drop_channel", "pipe_info",
                                               *DATA_OPS):
            # Before the answer leaves: what the client is told is kept.
            self._save_state()
        with self.lock:
            self.counters[f"status.{reply.status}"] += 1
            self.recent.append({"op": op, "method": req.method, "target": req.target,
                                "status": reply.status, "drop": reply.drop})
        return reply

    def _dispatch(self, req, op, params, pairs, channel_name) -> Reply:
        fault_reply, delay_s, after = self._apply_faults(req, op, channel_name)
        if fault_reply is not None:
            fault_reply.delay_s += delay_s
            return fault_reply
        claims = self._authorize(req, op, channel_name)
        if isinstance(claims, Reply):
            claims.delay_s += delay_s
            return claims
        handler = getattr(self, f"_op_{op}")
        drop_after = after is not None and after.kind == "drop"
        ch = self._channel_for_session(req, channel_name) if drop_after and op in DATA_OPS else None
        kept_session = ch.expected_session if ch else None
        try:
            reply = handler(req, params, dict(pairs), claims)
        except BadRequest as e:
            reply = e.reply
        if drop_after:
            # The answer never reaches the client, so the session it carried was never handed out.
            reply.drop = True
            if ch is not None:
                ch.expected_session = kept_session
        elif after is not None:
            # Carried out, and then answered an error, as by a gateway that gave up waiting or a
            # service that failed after acting: the client hears the error alone.
            with self.lock:
                reply = self._error_answer(after, req, op, channel_name)
        reply.delay_s += delay_s
        return reply

    # ---------------------------------------------------------------- checks common to all calls

    def _check_request(self, req: Request, op: str, pairs, channel_name) -> None:
        names = [k for k, _ in pairs]
        ids = [v for k, v in pairs if k == "requestId"]
        if len(ids) != 1:
            self.violate("request_id_missing" if not ids else "request_id_repeated",
                         f"requestId occurs {len(ids)} times", op, channel_name)
        else:
            rid = ids[0]
            if names[-1] != "requestId":
                self.violate("request_id_not_last", f"query {names}", op, channel_name)
            if not UUID4.match(rid):
                self.violate("request_id_malformed", rid, op, channel_name)
            else:
                key = int(rid.replace("-", ""), 16)
                with self.lock:
                    reused = key in self.request_ids
                    if not reused:
                        if len(self.request_ids) > 4_000_000:
                            self.request_ids.clear()
                        self.request_ids.add(key)
                if reused:
                    self.violate("request_id_reused", rid, op, channel_name)
        expected_query = {"insert_rows": ["startOffsetToken", "endOffsetToken", "continuationToken"],
                          "insert_files": ["continuationToken"]}.get(op, [])
        got = names[:-1] if names and names[-1] == "requestId" else names
        if got and got != expected_query:
            self.violate("query_parameters", f"query {names}", op, channel_name)

        if op == "insert_rows":
            order = ROW_HEADERS
        elif req.method in ("GET", "DELETE"):
            order = DEFAULT_HEADERS + ["x-norvane-session"]
        elif op == "token":
            order = DEFAULT_HEADERS + ["content-type"]
        else:
            order = JSON_HEADERS
        seen = []
        for k, _ in req.headers:
            k = k.lower()
            if k in order and k not in seen:
                seen.append(k)
        want = [h for h in order if h in seen]
        if seen != want:
            self.violate("header_order", f"{seen} instead of {want}", op, channel_name)
        for h in DEFAULT_HEADERS:
            if h not in seen:
                self.violate("header_missing", h, op, channel_name)
        if not (req.header("user-agent") or "").strip():
            self.violate("header_value", "empty User-Agent", op, channel_name)
        if req.header("accept") not in (None, "application/json"):
            self.violate("header_value", f"Accept {req.header('accept')!r}", op, channel_name)
        if req.header("accept-charset") not in (None, "UTF-8"):
            self.violate("header_value", f"Accept-Charset {req.header('accept-charset')!r}", op,
                         channel_name)
        kind = req.header("x-norvane-authorization-token-type")
        want_kind = self._configured_kind() if op in CONFIGURED_AUTH_OPS else "OAUTH"
        if kind is not None and kind != want_kind:
            self.violate("header_value", f"token type {kind!r}, expected {want_kind!r}", op,
                         channel_name)
        ctype = req.header("content-type")
        want_ctype = {"insert_rows": "application/x-ndjson",
                      "token": "application/x-www-form-urlencoded"}.get(op, "application/json")
        if req.method in ("GET", "DELETE"):
            if ctype is not None or req.body:
                self.violate("body_not_allowed", f"{req.method} with a body", op, channel_name)
        elif ctype != want_ctype:
            self.violate("header_value", f"Content-Type {ctype!r}, expected {want_ctype!r}", op,
                         channel_name)
        if req.chunked:
            self.violate("body_length_not_declared", "chunked request body", op, channel_name)

    def _configured_kind(self) -> str:
        return "PROGRAMMATIC_ACCESS_TOKEN" if self.settings.pat and not self.verifier \
            else "KEYPAIR_JWT"

    # ---------------------------------------------------------------- faults

    def _apply_faults(self, req, op, channel_name):
        """Returns (reply or None, delay in seconds, the `drop` or `error` fault whose answer
        replaces the one of the request carried out, or None)."""
        if not self.faults:
            return None, 0.0, None
        delay = 0.0
        with self.lock:
            for f in list(self.faults):
                if f.ops is not None and op not in f.ops:
                    continue
                if f.channel is not None and f.channel != channel_name:
                    continue
                if f.kind == "uncommitted" and not _fails_on_uncommitted(req):
                    continue
                if f.skip > 0:
                    f.skip -= 1
                    continue
                if f.rate < 1.0 and self.rng.random() >= f.rate:
                    continue
                f.hits += 1
                if f.count is not None:
                    f.count -= 1
                    if f.count <= 0:
                        self.faults.remove(f)
                        self.spent_faults.append(f)
                self.counters[f"faults.{f.kind}"] += 1
                if f.kind == "slow":
                    delay += f.delay_ms / 1000.0
                    continue
                if f.kind == "stage_forbidden":
                    self.policy_serial += 1
                    policy = self._policy_id()
                    self.counters["stage_revocations"] += 1
                    if self.stage:
                        # Outside the lock would be nicer, but revocation is rare and quick.
                        self.stage.set_policy(self.container, policy)
                    continue
                if f.kind == "token_expiry":
                    self.tokens.revoke_all()
                    self.token_cache.clear()
                    self.counters["token_revocations"] += 1
                    continue
                if f.phase == "after" and f.kind in ("drop", "error"):
                    return None, delay, f
                if f.kind == "drop":
                    return Reply(0, drop=True, delay_s=delay), 0.0, None
                return self._error_answer(f, req, op, channel_name), delay, None
        return None, delay, None

    def _error_answer(self, f: Fault, req, op, channel_name) -> Reply:
        """The answer of an `error` fault (under the lock): its status, and on a data call a new
        session value unless the fault says `session: false`."""
        reply = error_reply(f.status, f.error_code, f.message)
        if op in DATA_OPS:
            ch = self._channel_for_session(req, channel_name)
            if ch is not None and f.session:
                self._issue_session(ch, reply)
            elif ch is not None:
                ch.expected_session = None
        return reply

    def _channel_for_session(self, req, channel_name):
        path = req.target.partition("?")[0]
        for method, rx, name in ROUTES:
            if name in DATA_OPS:
                m = rx.match(path)
                if m:
                    return self.channels.get(tuple(m.groups()))
        return None

    @staticmethod
    def _issue_session(ch: Channel, reply: Reply) -> None:
        ch.session_seq += 1
        value = f"sess-{ch.serial}-{ch.generation}-{ch.session_seq}"
        ch.expected_session = value
        reply.headers.append(("x-norvane-session", value))

    # ---------------------------------------------------------------- authorization

    def _authorize(self, req, op, channel_name):
        auth = req.header("authorization") or ""
        if not auth.startswith("Bearer "):
            self.violate("authorization_missing", "no bearer token", op, channel_name)
            return error_reply(401, "ERR_NO_TOKEN", "missing bearer token")
        token = auth[len("Bearer "):]
        if op in CONFIGURED_AUTH_OPS:
            kind = req.header("x-norvane-authorization-token-type")
            try:
                if kind == "PROGRAMMATIC_ACCESS_TOKEN":
                    if not self.settings.pat or not secrets.compare_digest(token, self.settings.pat):
                        raise TokenError("unknown programmatic access token")
                    return {"sub": jwt_subject(self.settings.account, self.settings.user),
                            "kind": "PAT"}
                if self.verifier is None:
                    raise TokenError("no public key registered for key-pair JWTs")
                claims = self.verifier.verify(token)
                claims["kind"] = "JWT"
                return claims
            except TokenError as e:
                self.violate("credential_rejected", str(e), op, channel_name)
                with self.lock:
                    self.counters["auth_failures"] += 1
                return error_reply(401, "ERR_INVALID_CREDENTIAL", str(e))
        claims = self.token_cache.get(token)
        if claims is None or claims.get("epoch") != self.tokens.epoch or claims["exp"] < time.time():
            try:
                claims = self.tokens.check(token)
            except TokenError as e:
                with self.lock:
                    self.counters["auth_failures"] += 1
                reply = error_reply(401, "ERR_TOKEN_EXPIRED", str(e))
                if op in DATA_OPS:
                    ch = self._channel_for_session(req, channel_name)
                    if ch is not None:
                        with self.lock:
                            self._issue_session(ch, reply)
                return reply
            with self.lock:
                if len(self.token_cache) > 1000:
                    self.token_cache.clear()
                self.token_cache[token] = claims
        return claims

    # ---------------------------------------------------------------- body helpers

    def _json_body(self, req, op, channel_name=None):
        try:
            text = req.body.decode("utf-8")
            obj = json.loads(text, object_pairs_hook=_strict_pairs)
        except (UnicodeDecodeError, ValueError) as e:
            self.violate("json_body", f"unreadable JSON body: {e}", op, channel_name)
            raise BadRequest(400, "ERR_INVALID_JSON", "request body is not JSON") from None
        if op != "telemetry" and _has_blank_outside_strings(text):
            self.violate("json_not_compact", "white space outside strings", op, channel_name)
        return obj

    def _check_members(self, obj, required, optional, op, channel_name=None, what="body"):
        if not isinstance(obj, dict):
            self.violate("json_body", f"{what} is not an object", op, channel_name)
            raise BadRequest(400, "ERR_INVALID_JSON", f"{what} is not an object")
        order = [k for k in required + optional if k in obj]
        extra = [k for k in obj if k not in required + optional]
        missing = [k for k in required if k not in obj]
        if missing or extra:
            self.violate("json_members", f"{what}: missing {missing}, unexpected {extra}", op,
                         channel_name)
            if missing:
                raise BadRequest(400, "ERR_INVALID_JSON", f"missing {missing}")
        elif list(obj) != order:
            self.violate("json_member_order", f"{what}: {list(obj)} instead of {order}", op,
                         channel_name)

    def _channel(self, params, op, create=False) -> Channel | None:
        key = tuple(params)
        with self.lock:
            ch = self.channels.get(key)
            if create and (ch is None or ch.dropped):
                self.channel_serial += 1
                # Each channel made under a name has a creation time of its own, later than the
                # one before it, also within one millisecond: a client tells its own channel from
                # one opened after it was dropped by that time.
                now_ms = int(time.time() * 1000)
                if ch is not None:
                    now_ms = max(now_ms, ch.created_on_ms + 1)
                ch = Channel(self.channel_serial, key, now_ms)
                self.channels[key] = ch
        return ch

    def _check_host(self, req, op):
        if not self.account_hosts:
            return
        host = (req.header("host") or "").rsplit(":", 1)[0].strip("[]")
        if host not in self.account_hosts:
            self.violate("wrong_host", f"{op} sent to {host!r}, account hosts "
                                       f"{sorted(self.account_hosts)}", op)

    # ---------------------------------------------------------------- operations

    def _op_hostname(self, req, params, query, claims) -> Reply:
        host = self.settings.account_host
        if not host:
            host = (req.header("host") or "localhost").rsplit(":", 1)[0].strip("[]")
        rewritten = rewrite_account_host(host)
        with self.lock:
            self.account_hosts.add(rewritten)
        return Reply(200, host.encode(), "text/plain")

    def _op_token(self, req, params, query, claims) -> Reply:
        text = req.body.decode("utf-8", "replace")
        fields = [p.partition("=")[::2] for p in text.split("&")] if text else []
        form = {urllib.parse.unquote_plus(k): urllib.parse.unquote_plus(v) for k, v in fields}
        names = [urllib.parse.unquote_plus(k) for k, _ in fields]
        if claims["kind"] == "JWT":
            want_names = ["grant_type", "scope"]
            want_grant = "urn:ietf:params:oauth:grant-type:jwt-bearer"
        else:
            want_names = ["grant_type", "scope", "subject_token_type"]
            want_grant = "urn:ietf:params:oauth:grant-type:token-exchange"
            if form.get("subject_token_type") != "programmatic_access_token":
                self.violate("token_form", f"subject_token_type {form.get('subject_token_type')!r}",
                             "token")
        if names != want_names:
            self.violate("token_form", f"form fields {names}, expected {want_names}", "token")
        if form.get("grant_type") != want_grant:
            self.violate("token_form", f"grant_type {form.get('grant_type')!r}", "token")
            return error_reply(400, "ERR_INVALID_GRANT", "unsupported grant_type")
        scope = form.get("scope", "")
        host = scope.split(" ", 1)[0]
        if self.account_hosts and host not in self.account_hosts:
            self.violate("token_scope", f"scope host {host!r} is not an account host", "token")
        if claims["kind"] == "PAT" and self.settings.role:
            want = f"{host} session:role:{urllib.parse.quote(self.settings.role, safe='-._~')}"
            if scope != want:
                self.violate("token_scope", f"scope {scope!r}, expected {want!r}", "token")
        with self.lock:
            token, _ = self.tokens.issue(claims["sub"], scope)
            self.counters["scoped_tokens_issued"] += 1
        return Reply(200, token.encode(), "text/plain")

    def _op_telemetry(self, req, params, query, claims) -> Reply:
        obj = self._json_body(req, "telemetry")
        self._check_members(obj, ["logs"], [], "telemetry")
        if not isinstance(obj.get("logs"), list):
            self.violate("json_body", "logs is not an array", "telemetry")
            raise BadRequest(400, "ERR_INVALID_JSON", "logs is not an array")
        with self.lock:
            self.telemetry_logs += len(obj["logs"])
        return Reply(200, _json({"data": "", "code": None, "message": None, "success": True}))

    def _op_pipe_info(self, req, params, query, claims) -> Reply:
        self._check_host(req, "pipe_info")
        obj = self._json_body(req, "pipe_info")
        self._check_members(obj, ["generate_new_token", "encryption_version"], [], "pipe_info")
        if obj.get("encryption_version") != ENCRYPTION_VERSION or \
                obj.get("generate_new_token") is not True:
            self.violate("json_body", f"pipe info request {obj}", "pipe_info")
        s = self.settings
        with self.lock:
            self.prefix_serial += 1
            prefix = f"c{self.prefix_serial}/"
            self.issued_prefixes.add(prefix)
            policy = self._policy_id()
            key_id = self.pipe_key_id
            key = self.pipe_keys[key_id]
        sas = stage_mod.container_sas(self.container, policy)
        endpoint = f"{stage_mod.HOST_SUFFIX}:{self.stage_port or 9}"
        overrides = {"binary_input_format": s.binary_input_format}
        if s.max_append_request_buffer_duration_ms is not None:
            overrides["max_append_request_buffer_duration_ms"] = s.max_append_request_buffer_duration_ms
        record = {
            "stage_location": {
                "expiry_time_ms": int(time.time() * 1000) + s.pipe_info_ttl_s * 1000,
                "location_type": "AZURE",
                "use_s3_regional_url": False,
                "location": f"{self.container}/{prefix}",
                "region": "local",
                "storage_account": stage_mod.ACCOUNT,
                "storage_endpoint": endpoint,
                "creds": {"AZURE_SAS_TOKEN": sas},
                "parameters": {
                    "max_client_lag_seconds": 1, "rowset_flush_threshold_kb": 4096,
                    "max_buffered_kb_for_rowset_mode": 1024,
                    "rowset_threshold_lookback_seconds": 10, "rowset_threshold_ewma_weight": 50,
                    "target_file_size_compressed_mb": 64,
                    "cpu_throttle_high_watermark_percent": 90,
                    "cpu_throttle_low_watermark_percent": 70,
                    "mem_throttle_high_watermark_percent": 90,
                    "mem_throttle_low_watermark_percent": 70,
                },
            },
            "encryption_info": {"pipe_key": base64.b64encode(key).decode(),
                                "pipe_key_id": key_id, "diversifier": self.diversifier},
            "parameter_overrides": overrides,
        }
        with self.lock:
            self.counters["pipe_infos_issued"] += 1
        return Reply(200, _json(record))

    def _op_open_channel(self, req, params, query, claims) -> Reply:
        self._check_host(req, "open_channel")
        obj = self._json_body(req, "open_channel", params[3])
        self._check_members(obj, ["fail_on_uncommitted_rows"], [], "open_channel", params[3]) \
            if "offset_token" not in obj else \
            self._check_members(obj, ["offset_token", "fail_on_uncommitted_rows"], [],
                                "open_channel", params[3])
        offset = obj.get("offset_token")
        if offset is not None and not isinstance(offset, str):
            self.violate("json_body", "offset_token is not a string", "open_channel", params[3])
        if not isinstance(obj.get("fail_on_uncommitted_rows"), bool):
            self.violate("json_body", "fail_on_uncommitted_rows is not a boolean", "open_channel",
                         params[3])
        ch = self._channel(params, "open_channel", create=True)
        now = time.monotonic()
        with ch.lock:
            ch.generation += 1
            ch.opens += 1
            if obj.get("fail_on_uncommitted_rows") is False:
                ch.forced_reopens += 1
            # Reopening makes pending rows final: the channel is handed over in a settled state.
            ch.apply_due(float("inf"))
            if isinstance(offset, str):
                ch.committed_offset = offset
                ch.accepted_end_offset = offset
            ch.expected_session = None
            ch.last_consumed_token = ch.last_batch_sig = None
            token = ch.new_token()
            status = ch.status(now)
        with self.lock:
            self.counters["channels_opened"] += 1
        return Reply(200, _json({"next_continuation_token": token, "channel_status": status}))

    def _op_drop_channel(self, req, params, query, claims) -> Reply:
        self._check_host(req, "drop_channel")
        ch = self._channel(params, "drop_channel")
        if ch is None or ch.dropped:
            return error_reply(404, NO_CHANNEL, "channel does not exist")
        with ch.lock:
            ch.apply_due(float("inf"))
            ch.dropped = True
            last = ch.committed_offset
        with self.lock:
            self.counters["channels_dropped"] += 1
        return Reply(200, _json({"last_committed_offset_token": last}))

    def _op_channel_status(self, req, params, query, claims) -> Reply:
        self._check_host(req, "channel_status")
        obj = self._json_body(req, "channel_status")
        self._check_members(obj, ["channel_names"], [], "channel_status")
        names = obj.get("channel_names")
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            self.violate("json_body", "channel_names is not an array of strings", "channel_status")
            raise BadRequest(400, "ERR_INVALID_JSON", "channel_names is not an array of strings")
        now = time.monotonic()
        out = {}
        for n in names:
            ch = self.channels.get((params[0], params[1], params[2], n))
            if ch is not None and not ch.dropped:
                with ch.lock:
                    out[n] = ch.status(now)
        return Reply(200, _json({"channel_statuses": out}))

    def _op_insert_rows(self, req, params, query, claims) -> Reply:
        name = params[3]
        self._check_host(req, "insert_rows")
        elastic = "continuationToken" not in query
        encoding = req.header("content-encoding")
        declared = req.header("x-norvane-uncompressed-content-length")
        declared_n = int(declared) if declared and DIGITS.match(declared) else None
        if encoding is not None and encoding != "zstd":
            self.violate("content_encoding", f"Content-Encoding {encoding!r}", "insert_rows", name)
            raise BadRequest(400, "ERR_UNSUPPORTED_ENCODING", "only zstd is accepted")
        length, rows, bad_rows, newline_end, blank, error = req.inspected or inspect_rows(
            req.body, encoding is not None, declared_n, self.settings.row_check)
        if error is not None:
            self.violate("zstd_body", f"undecodable zstd body: {error}", "insert_rows", name)
            raise BadRequest(400, "ERR_INVALID_PAYLOAD", "body is not one zstd frame")
        if encoding is not None:
            if declared_n != length:
                self.violate("uncompressed_length",
                             f"declared {declared!r}, decompressed {length} bytes",
                             "insert_rows", name)
        elif declared is not None:
            self.violate("uncompressed_length", "length header on an uncompressed body",
                         "insert_rows", name)
        ts = req.header("x-norvane-min-append-timestamp-ms")
        if ts is not None and (not DIGITS.match(ts) or int(ts) > time.time() * 1000 + 60_000):
            self.violate("header_value", f"x-norvane-min-append-timestamp-ms {ts!r}",
                         "insert_rows", name)
        if not newline_end:
            self.violate("ndjson_body", "body does not end with a newline", "insert_rows", name)
        if blank:
            # The client ends each append's rows with one newline: rows appended with a newline
            # of their own leave an empty line behind them.
            self.violate("ndjson_body", f"{blank} blank lines in the body", "insert_rows", name)
        return self._commit(req, params, query, elastic, "insert_rows",
                            query.get("startOffsetToken"), query.get("endOffsetToken"),
                            rows, bad_rows, req.body_len, length, fragments=0)

    def _op_insert_files(self, req, params, query, claims) -> Reply:
        name = params[3]
        self._check_host(req, "insert_files")
        elastic = "continuationToken" not in query
        frags = self._json_body(req, "insert_files", name)
        if not isinstance(frags, list) or not frags:
            self.violate("json_body", "body is not a non-empty array", "insert_files", name)
            raise BadRequest(400, "ERR_INVALID_JSON", "body is not a non-empty array of fragments")
        rows = uncompressed = compressed = 0
        files = req.files if req.files is not None and len(req.files) == len(frags) else None
        for i, frag in enumerate(frags):
            self._check_members(frag, FRAGMENT_FIELDS, [], "insert_files", name, f"fragment {i}")
            r, u = self._verify_fragment(frag, name, files[i] if files else None)
            rows += r
            uncompressed += u
            compressed += frag.get("fragment_length_bytes") or 0
        return self._commit(req, params, query, elastic, "insert_files",
                            frags[0].get("fragment_start_offset_token"),
                            frags[-1].get("fragment_end_offset_token"),
                            rows, 0, compressed, uncompressed, fragments=len(frags))

    def _verify_fragment(self, frag: dict, name: str, read: dict | None = None):
        """Reads the registered file back from the stage, or takes what a worker process read
        for it (`read`, see ForwardingService); returns (rows, uncompressed bytes)."""
        types = {"file_path": str, "content_type": str, "file_etag": str,
                 "fragment_start_offset_token": str, "fragment_end_offset_token": str}
        for k, t in types.items():
            if not isinstance(frag.get(k), t):
                self.violate("fragment_field", f"{k} is not a {t.__name__}", "insert_files", name)
                raise BadRequest(400, "ERR_INVALID_FRAGMENT", f"{k} is not a {t.__name__}")
        for k in ("file_length_bytes", "fragment_length_bytes", "fragment_length_uncompressed_bytes",
                  "fragment_row_count", "fragment_start_byte_offset", "min_append_timestamp_ms"):
            v = frag.get(k)
            if type(v) is not int or v < 0:
                self.violate("fragment_field", f"{k} is not an unsigned integer", "insert_files", name)
                raise BadRequest(400, "ERR_INVALID_FRAGMENT", f"{k} is not an unsigned integer")
        if frag["content_type"] != "application/x-ndjson":
            self.violate("fragment_field", f"content_type {frag['content_type']!r}", "insert_files",
                         name)
        if frag.get("encryption_version") != ENCRYPTION_VERSION:
            self.violate("fragment_field", f"encryption_version {frag.get('encryption_version')!r}",
                         "insert_files", name)
        if frag.get("diversifier") != self.diversifier:
            self.violate("fragment_field", "diversifier is not the pipe's", "insert_files", name)
        key = self.pipe_key(frag.get("master_key_id"))
        if key is None:
            self.violate("fragment_field", f"unknown master_key_id {frag.get('master_key_id')!r}",
                         "insert_files", name)
            raise BadRequest(400, "ERR_INVALID_FRAGMENT", "unknown master_key_id")
        container, _, blob = frag["file_path"].partition("/")
        if container != self.container or not any(blob.startswith(p) for p in self.issued_prefixes) \
                or not stage_blob_name_ok(blob):
            self.violate("fragment_path", f"file_path {frag['file_path']!r} is outside the stage",
                         "insert_files", name)
            raise BadRequest(400, "ERR_INVALID_FRAGMENT", "file_path is outside the stage")
        if frag["fragment_start_byte_offset"] != 0 or \
                frag["fragment_length_bytes"] != frag["file_length_bytes"]:
            self.violate("fragment_field", "fragment is not the whole file", "insert_files", name)
        if self.stage is None:
            rows = frag["fragment_row_count"]
            with self.lock:
                self.counters["fragments_unverified"] += 1
            return rows, frag["fragment_length_uncompressed_bytes"]
        if read is not None and all(read.get(k) == frag.get(k) for k in READ_FOR):
            status, etag, size, length, rows, error = read["result"]
            with self.lock:
                self.counters["fragments_read_by_workers"] += 1
        else:
            status, etag, size, length, rows, error = inspect_staged_file(
                self.stage, container, blob, key, frag.get("iv_base64"))
        if status != 200:
            self.violate("fragment_missing", f"stage answered {status} for {blob}", "insert_files",
                         name)
            raise BadRequest(400, "ERR_FILE_NOT_FOUND", "registered file is not on the stage")
        if etag != frag["file_etag"]:
            self.violate("fragment_field", f"file_etag {frag['file_etag']!r}, stage has {etag!r}",
                         "insert_files", name)
        if size != frag["file_length_bytes"]:
            self.violate("fragment_field",
                         f"file_length_bytes {frag['file_length_bytes']}, stage has {size}",
                         "insert_files", name)
        if error is not None:
            self.violate("fragment_content", f"file does not decrypt and decompress: {error}",
                         "insert_files", name)
            raise BadRequest(400, "ERR_INVALID_FRAGMENT", "file does not decrypt")
        if rows != frag["fragment_row_count"]:
            self.violate("row_count", f"fragment_row_count {frag['fragment_row_count']}, "
                                      f"file holds {rows} rows", "insert_files", name)
        with self.lock:
            self.counters["fragments_verified"] += 1
        return rows, length

    def _commit(self, req, params, query, elastic, op, start, end, rows, bad_rows,
                compressed, uncompressed, fragments) -> Reply:
        name = params[3]
        ch = self.channels.get(tuple(params))
        if ch is None or ch.dropped:
            return error_reply(404, NO_CHANNEL, "channel does not exist")
        token = query.get("continuationToken")
        sig = (start, end, rows, uncompressed)
        session = req.header("x-norvane-session")
        now = time.monotonic()
        with ch.lock:
            replay = not elastic and token == ch.last_consumed_token and sig == ch.last_batch_sig
            # A replayed batch may carry the session of the answer before the lost one: a client
            # that timed out never read the newer value.
            if session == ch.expected_session or (replay and session == ch.session_before):
                pass
            elif elastic and session is None:
                # A client opens an elastic channel without any request of its own here (it only
                # looks the status up), and a newly opened channel sends its first insert without
                # a session: the value handed out before belonged to an earlier opening.
                ch.session_restarts += 1
            else:
                self.violate("session_not_echoed",
                             f"sent {session!r}, last handed out {ch.expected_session!r}", op, name)
            reply = Reply(200)
            if not elastic:
                if replay:
                    # The answer to this batch was lost: answer again without committing twice.
                    ch.replays += 1
                    reply.body = _json({"next_continuation_token": ch.next_token})
                    self._issue_session(ch, reply)
                    with self.lock:
                        self.counters["replayed_batches"] += 1
                    return reply
                if token != ch.next_token:
                    gen = ch.token_generation(token or "")
                    if gen is None or gen == ch.generation:
                        self.violate("continuation_token_not_chained",
                                     f"sent {token!r}, issued {ch.next_token!r}", op, name)
                    reply = error_reply(400, "ERR_CONTINUATION_TOKEN_INVALID",
                                        "continuation token is not the channel's current one")
                    self._issue_session(ch, reply)
                    return reply
                prev = _offset_number(ch.accepted_end_offset)
                s, e = _offset_number(start), _offset_number(end)
                if s is not None and e is not None and s > e:
                    self.violate("offset_order", f"start {start} after end {end}", op, name)
                if prev is not None and s is not None and s <= prev:
                    self.violate("offset_order",
                                 f"start {start} not after the last accepted end {ch.accepted_end_offset}",
                                 op, name)
                ch.last_consumed_token = token
                ch.last_batch_sig = sig
                ch.session_before = session
                if end:
                    ch.accepted_end_offset = end
            ch.rows_accepted += rows
            ch.rows_error_count += bad_rows
            if bad_rows:
                ch.last_error_message = f"{bad_rows} rows are not JSON"
            ch.bytes_compressed += compressed
            ch.bytes_uncompressed += uncompressed
            if fragments:
                ch.file_fragments += fragments
            else:
                ch.row_batches += 1
            commit_end = end if (end and not elastic) else None
            lag = self.settings.commit_lag_ms
            if lag > 0:
                ch.pending.append((now + lag / 1000.0, commit_end, rows))
            else:
                ch.apply_due(now)
                ch.rows_committed += rows
                if commit_end is not None:
                    ch.committed_offset = commit_end
            reply.body = _json({"next_continuation_token": ch.new_token()})
            self._issue_session(ch, reply)
        with self.lock:
            self.counters[f"{op}.rows"] += rows
            self.counters[f"{op}.bytes_compressed"] += compressed
            self.counters[f"{op}.bytes_uncompressed"] += uncompressed
        return reply


def _fails_on_uncommitted(req: Request) -> bool:
    try:
        return json.loads(req.body).get("fail_on_uncommitted_rows") is True
    except (ValueError, AttributeError):
        return False


def rewrite_account_host(host: str) -> str:
    """The client's rewrite of a hostname answer: dashes for underscores before ".ingest"."""
    i = host.find(".ingest")
    if i < 0:
        return host
    return host[:i].replace("_", "-") + host[i:]
