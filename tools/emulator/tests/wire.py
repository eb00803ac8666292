"""A minimal client of the service protocol, written out by hand for the emulator's tests.

It builds each request the way a well-behaved client does (header order, fresh requestId,
session echo, continuation chaining) so that a test can then break one rule at a time.
"""

from __future__ import annotations

import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import threading
import time
import urllib.parse
import uuid
from dataclasses import dataclass, field

import zstandard
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DB, SCHEMA, PIPE = "DB", "SCH", "PIPE"
UA = "wire-test/1.0"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def keypair_jwt(private_key_file: str, account: str, user: str, now_ms: int | None = None,
                lifetime_ms: int = 3_540_000) -> str:
    key = serialization.load_pem_private_key(open(private_key_file, "rb").read(), None)
    der = key.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.SubjectPublicKeyInfo)
    fp = base64.b64encode(hashlib.sha256(der).digest()).decode()
    sub = f"{account.split('.')[0].upper()}.{user.upper()}"
    iat = int(time.time() * 1000) if now_ms is None else now_ms
    claims = {"iss": f"{sub}.SHA256:{fp}", "sub": sub, "iat": iat, "exp": iat + lifetime_ms}
    head = b64url(json.dumps({"typ": "JWT", "alg": "RS256"}).encode())
    body = b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = key.sign(f"{head}.{body}".encode(), padding.PKCS1v15(), hashes.SHA256())
    return f"{head}.{body}.{b64url(sig)}"


def ndjson(n: int, start: int = 0) -> bytes:
    return b"".join(json.dumps({"id": i, "name": f"user{i}", "v": i * 0.5, "tags": ["x"] * (i % 3)},
                               separators=(",", ":")).encode() + b"\n"
                    for i in range(start, start + n))


@dataclass
class ChannelState:
    token: str = ""
    session: str | None = None


@dataclass
class Response:
    status: int
    headers: dict
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class WireClient:
    url: str
    ca_file: str | None
    private_key_file: str
    account: str
    user: str
    scoped: str = ""
    account_host: str = ""
    channels: dict = field(default_factory=dict)
    timeout: float = 30.0
    retry_disconnect: bool = True     # a stale keep-alive connection gets one fresh attempt

    def __post_init__(self):
        u = urllib.parse.urlsplit(self.url)
        self.scheme, self.host, self.port = u.scheme, u.hostname, u.port
        self.ctx = ssl.create_default_context(cafile=self.ca_file) if self.scheme == "https" else None
        self.conn = None

    # -------------------------------------------------------------- transport

    def _connect(self):
        if self.scheme == "https":
            return http.client.HTTPSConnection(self.host, self.port, timeout=self.timeout,
                                               context=self.ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)

    def send(self, method: str, path: str, headers: list, body: bytes = b"",
             query: str = "", request_id: str | None = None) -> Response:
        for attempt in range(2):
            rid = request_id or str(uuid.uuid4())
            target = path + "?" + (query + "&" if query else "") + f"requestId={rid}"
            if self.conn is None:
                self.conn = self._connect()
            try:
                self.conn.putrequest(method, target, skip_accept_encoding=True)
                for k, v in headers:
                    self.conn.putheader(k, v)
                if body or method in ("POST", "PUT"):
                    self.conn.putheader("Content-Length", str(len(body)))
                self.conn.endheaders(body if body else None)
                r = self.conn.getresponse()
                data = r.read()
                return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, data)
            except (http.client.RemoteDisconnected, ConnectionError, BrokenPipeError):
                self.conn.close()
                self.conn = None
                if attempt or not self.retry_disconnect:
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def defaults(self, token: str, kind: str = "OAUTH") -> list:
        return [("User-Agent", UA), ("Accept", "application/json"), ("Accept-Charset", "UTF-8"),
                ("X-Norvane-Authorization-Token-Type", kind), ("Authorization", f"Bearer {token}")]

    # -------------------------------------------------------------- management calls

    def jwt(self) -> str:
        return keypair_jwt(self.private_key_file, self.account, self.user)

    def hostname(self) -> Response:
        r = self.send("GET", "/v2/streaming/hostname", self.defaults(self.jwt(), "KEYPAIR_JWT"))
        if r.status == 200:
            host = r.body.decode()
            i = host.find(".ingest")
            self.account_host = host if i < 0 else host[:i].replace("_", "-") + host[i:]
        return r

    def exchange(self, scope: str | None = None) -> Response:
        form = urllib.parse.urlencode({"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer",
                                       "scope": scope if scope is not None else self.account_host})
        r = self.send("POST", "/oauth/token",
                      self.defaults(self.jwt(), "KEYPAIR_JWT")
                      + [("Content-Type", "application/x-www-form-urlencoded")], form.encode())
        if r.status == 200:
            self.scoped = r.body.decode()
        return r

    def login(self) -> "WireClient":
        assert self.hostname().status == 200
        assert self.exchange().status == 200
        return self

    def json_call(self, method: str, path: str, obj) -> Response:
        body = json.dumps(obj, separators=(",", ":")).encode()
        return self.send(method, path, self.defaults(self.scoped)
                         + [("Content-Type", "application/json")], body)

    def pipe_info(self) -> Response:
        return self.json_call("POST", f"/v2/streaming/databases/{DB}/schemas/{SCHEMA}/pipes/"
                                      f"{PIPE}:pipe-info",
                              {"generate_new_token": True, "encryption_version": "AES-CTR-128.1"})

    def channel_path(self, name: str) -> str:
        return f"/v2/streaming/databases/{DB}/schemas/{SCHEMA}/pipes/{PIPE}/channels/{name}"

    def open(self, name: str, offset: str | None = None, fail_on_uncommitted: bool = True):
        obj = {} if offset is None else {"offset_token": offset}
        obj["fail_on_uncommitted_rows"] = fail_on_uncommitted
        r = self.json_call("PUT", self.channel_path(name), obj)
        if r.status == 200:
            self.channels[name] = ChannelState(r.json()["next_continuation_token"])
        return r

    def drop(self, name: str) -> Response:
        return self.send("DELETE", self.channel_path(name), self.defaults(self.scoped))

    def status(self, names) -> Response:
        return self.json_call("POST", f"/v2/streaming/databases/{DB}/schemas/{SCHEMA}/pipes/"
                                      f"{PIPE}:bulk-channel-status", {"channel_names": list(names)})

    def telemetry(self, logs) -> Response:
        return self.send("POST", "/telemetry/send/sessionless",
                         self.defaults(self.jwt(), "KEYPAIR_JWT")
                         + [("Content-Type", "application/json")],
                         json.dumps({"logs": logs}).encode())

    # -------------------------------------------------------------- data calls

    def data_path(self, name: str, what: str) -> str:
        return (f"/v2/streaming/data/databases/{DB}/schemas/{SCHEMA}/pipes/{PIPE}"
                f"/channels/{name}/{what}")

    def _after(self, name: str, r: Response) -> Response:
        ch = self.channels[name]
        ch.session = r.headers.get("x-norvane-session")
        if r.status == 200:
            ch.token = r.json()["next_continuation_token"]
        return r

    def insert_rows(self, name: str, rows: bytes, start: str, end: str, compress: bool = True,
                    declared_length: int | None = None, token: str | None = None,
                    session: str | None = "echo", elastic: bool = False,
                    request_id: str | None = None, extra_headers=(),
                    compressed_body: bytes | None = None) -> Response:
        ch = self.channels[name]
        headers = self.defaults(self.scoped) + [("Content-Type", "application/x-ndjson")]
        body = rows
        if compress:
            body = compressed_body or zstandard.ZstdCompressor(level=3).compress(rows)
            headers += [("Content-Encoding", "zstd"),
                        ("x-norvane-uncompressed-content-length",
                         str(len(rows) if declared_length is None else declared_length))]
        headers.append(("x-norvane-min-append-timestamp-ms", str(int(time.time() * 1000))))
        headers += list(extra_headers)
        value = ch.session if session == "echo" else session
        if value is not None:
            headers.append(("x-norvane-session", value))
        query = "" if elastic else (f"startOffsetToken={start}&endOffsetToken={end}"
                                    f"&continuationToken={ch.token if token is None else token}")
        r = self.send("POST", self.data_path(name, "rows"), headers, body, query, request_id)
        return self._after(name, r)

    def insert_files(self, name: str, fragments: list, session: str | None = "echo") -> Response:
        ch = self.channels[name]
        headers = self.defaults(self.scoped)
        value = ch.session if session == "echo" else session
        if value is not None:
            headers.append(("x-norvane-session", value))
        headers.append(("Content-Type", "application/json"))
        body = json.dumps(fragments, separators=(",", ":")).encode()
        r = self.send("POST", self.data_path(name, "filebuffer"), headers, body,
                      f"continuationToken={ch.token}")
        return self._after(name, r)


def encrypt(plain: bytes, pipe_key_b64: str) -> tuple[bytes, str]:
    """AES-256-CTR under the pipe key with a random IV; returns (bytes, iv_base64)."""
    key = base64.b64decode(pipe_key_b64)[:32]
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return enc.update(plain) + enc.finalize(), base64.b64encode(iv).decode()


def encrypt_file(rows: bytes, pipe_key_b64: str) -> tuple[bytes, str]:
    """zstd, then encrypt; returns (bytes, iv_base64)."""
    return encrypt(zstandard.ZstdCompressor(level=3).compress(rows), pipe_key_b64)


def upload_blob(stage_location: dict, ca_file: str, name: str, data: bytes):
    """Put Block Blob through the stage's SAS, as the client's blob upload does."""
    container, _, prefix = stage_location["location"].partition("/")
    host = f"{stage_location['storage_account']}.{stage_location['storage_endpoint']}"
    hostname, _, port = host.rpartition(":")
    ctx = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPConnection(hostname, int(port), timeout=30)
    raw = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    conn.sock = ctx.wrap_socket(raw, server_hostname=hostname)
    blob = f"{prefix}{name}.ndjson"
    try:
        conn.putrequest("PUT", f"/{container}/{blob}?{stage_location['creds']['AZURE_SAS_TOKEN']}",
                        skip_accept_encoding=True)
        conn.putheader("x-ms-blob-type", "BlockBlob")
        conn.putheader("x-ms-version", "2021-08-06")
        conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        r = conn.getresponse()
        r.read()
        return r.status, r.getheader("ETag"), f"{container}/{blob}"
    finally:
        conn.close()


def no_request_served_through_outage(port: int, hostname: str, ca_file: str, request: bytes,
                                      set_mode, mode: str) -> None:
    """Takes an address down with set_mode(mode) while a client sends `request` after request on a
    TLS keep-alive connection to it and connects again the moment its connection ends, as a
    client retrying a cut keep-alive connection does; then brings it back with set_mode("up").
    Asserts that the address served the client before, not during the outage (while the client
    tried to connect again and again), and again after it. `request` must be answered with a
    Content-Length."""
    ctx = ssl.create_default_context(cafile=ca_file)
    served: list[float] = []
    tries: list[float] = []
    stop = threading.Event()

    def reconnecting_client():
        while not stop.is_set():
            tries.append(time.monotonic())
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=5)
                with ctx.wrap_socket(raw, server_hostname=hostname) as conn:
                    f = conn.makefile("rb")
                    while not stop.is_set():
                        # When the request went: one sent once the outage began and answered
                        # was served during it.
                        sent = time.monotonic()
                        conn.sendall(request)
                        status = f.readline()
                        if not status:
                            break
                        length = 0
                        while (line := f.readline()) not in (b"\r\n", b""):
                            name, _, value = line.decode().partition(":")
                            if name.strip().lower() == "content-length":
                                length = int(value)
                        f.read(length)
                        served.append(sent)
            except (OSError, ValueError):
                pass

    client = threading.Thread(target=reconnecting_client, daemon=True)
    client.start()
    try:
        deadline = time.monotonic() + 10
        while not served:
            assert time.monotonic() < deadline, "never served before the outage"
            time.sleep(0.01)
        set_mode(mode)
        down = time.monotonic()
        # A client that kept a connection through the outage is served on it and never tries
        # again; one that did not tries again at once, each time meeting the outage.
        deadline = down + 10
        while (len([t for t in tries if t > down]) < 5
               and not [t for t in served if t > down]):
            assert time.monotonic() < deadline, "the client did not try again during the outage"
            time.sleep(0.01)
        during = [t for t in served if t > down]
        assert during == [], f"{len(during)} requests served during the {mode} outage"
        set_mode("up")
        up = time.monotonic()
        deadline = up + 10
        while not [t for t in served if t > up]:
            assert time.monotonic() < deadline, "not served again after the outage"
            time.sleep(0.01)
    finally:
        stop.set()
        client.join(timeout=10)


def fragment(path: str, etag: str, data: bytes, rows: bytes, row_count: int, start: str, end: str,
             iv: str, info: dict) -> dict:
    enc = info["encryption_info"]
    return {"file_path": path, "content_type": "application/x-ndjson", "file_etag": etag,
            "file_length_bytes": len(data), "fragment_length_bytes": len(data),
            "fragment_length_uncompressed_bytes": len(rows) + row_count,
            "fragment_start_offset_token": start, "fragment_end_offset_token": end,
            "fragment_row_count": row_count, "fragment_start_byte_offset": 0,
            "diversifier": enc["diversifier"], "master_key_id": enc["pipe_key_id"],
            "iv_base64": iv, "encryption_version": "AES-CTR-128.1",
            "min_append_timestamp_ms": int(time.time() * 1000)}
