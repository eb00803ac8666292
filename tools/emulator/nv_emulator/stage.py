"""The blob stage of file mode: an azurite process on loopback HTTPS, and the emulator's side of it.

The emulator creates the stage container, hands clients container SAS tokens bound to a stored
access policy (so that a test can revoke them and the store answers 403), and reads registered
files back to decrypt and count them.
"""

from __future__ import annotations

import base64
import datetime
import email.utils
import hashlib
import hmac
import http.client
import os
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import tempfile
import time
import threading
import urllib.parse
import zlib
from pathlib import Path

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .front import OutageFront, TrackedHandler

ACCOUNT = "devstoreaccount1"
# azurite's well-known development account key.
ACCOUNT_KEY = base64.b64decode(
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==")
API_VERSION = "2021-08-06"
SAS_VERSION = "2020-12-06"
HOST_SUFFIX = "blob.localhost"


class StageError(Exception):
    pass


def find_azurite() -> str | None:
    """azurite-blob from the project-local install, then from PATH."""
    local = Path(__file__).resolve().parents[1] / "node_modules" / ".bin" / "azurite-blob"
    if local.exists():
        return str(local)
    return shutil.which("azurite-blob")


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _iso(t: datetime.datetime) -> str:
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def aes_ctr_decryptor(key: bytes, iv: bytes):
    """AES-256-CTR with the IV as the first 128-bit big-endian counter block; `update` takes the
    file's bytes in pieces."""
    return Cipher(algorithms.AES(key[:32]), modes.CTR(iv)).decryptor()


class Azurite:
    """One azurite blob server, started on a free loopback port with the emulator's certificate."""

    def __init__(self, cert: Path, key: Path, ca: Path, binary: str | None = None,
                 port: int = 0, log: Path | None = None):
        self.binary = binary or find_azurite()
        if not self.binary:
            raise StageError("azurite-blob not found: run tools/setup.sh (npm install in "
                             "tools/emulator) or put azurite-blob on PATH")
        self.cert, self.key, self.ca = cert, key, ca
        self.port = port or free_port()
        self.log = log
        self.proc: subprocess.Popen | None = None
        self.workdir: str | None = None

    def start(self, timeout: float = 30.0) -> None:
        self.launch()
        self.wait_ready(timeout)

    def launch(self) -> None:
        self.workdir = tempfile.mkdtemp(prefix="nv-azurite-")
        out = open(self.log, "ab") if self.log else subprocess.DEVNULL
        args = [self.binary, "--blobHost", "127.0.0.1", "--blobPort", str(self.port),
                "--inMemoryPersistence", "--skipApiVersionCheck", "--disableTelemetry",
                "--loose", "--cert", str(self.cert), "--key", str(self.key)]
        if not self.log:
            args.append("--silent")
        self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.workdir,
                                     start_new_session=True)

    def wait_ready(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise StageError(f"azurite exited with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise StageError("azurite did not start listening in time")

    def terminate(self) -> None:
        if self.proc and self.proc.poll() is None:
            # azurite runs in its own session: end its process group, not only the wrapper.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def stop(self) -> None:
        self.terminate()
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None


def shard_of(path: str, shards: int) -> int:
    """The azurite process that holds the blob at this (unquoted) path."""
    return zlib.crc32(path.encode()) % shards if shards > 1 else 0


class StageAdmin:
    """The emulator's own, shared-key authorized client of the blob store: `ports` is the stage's
    address, or its azurite processes in shard order (container settings then go to every one)."""

    def __init__(self, ports: list[int], ca: Path, host: str = f"{ACCOUNT}.{HOST_SUFFIX}"):
        self.ports = list(ports)
        self.host = host
        self.ca = ca
        self.ctx = ssl.create_default_context(cafile=str(ca))

    def _conn(self, timeout: float, port: int) -> http.client.HTTPConnection:
        # Connect to loopback but verify the certificate against the production-style host
        # name, which the system resolver need not know. The Host header names the account.
        conn = http.client.HTTPConnection(self.host, port, timeout=timeout)
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        conn.sock = self.ctx.wrap_socket(raw, server_hostname=self.host)
        return conn

    def _port_for(self, path: str) -> int:
        return self.ports[shard_of(path, len(self.ports))]

    def _sign(self, method: str, path: str, query: dict, headers: dict, length: int) -> str:
        lower = {k.lower(): v for k, v in headers.items()}
        std = ["content-encoding", "content-language", "content-length", "content-md5",
               "content-type", "date", "if-modified-since", "if-match", "if-none-match",
               "if-unmodified-since", "range"]
        values = []
        for h in std:
            v = str(length) if h == "content-length" and length else lower.get(h, "")
            values.append(v)
        canon_headers = "".join(f"{k}:{lower[k]}\n" for k in sorted(lower) if k.startswith("x-ms-"))
        resource = f"/{ACCOUNT}{path}"
        for k in sorted(query):
            resource += f"\n{k.lower()}:{query[k]}"
        to_sign = method + "\n" + "\n".join(values) + "\n" + canon_headers + resource
        sig = base64.b64encode(hmac.new(ACCOUNT_KEY, to_sign.encode(), hashlib.sha256).digest())
        return f"SharedKey {ACCOUNT}:{sig.decode()}"

    def request(self, method: str, path: str, query: dict | None = None, body: bytes = b"",
                headers: dict | None = None, timeout: float = 30.0, port: int | None = None):
        conn, resp = self._send(method, path, query, body, headers, timeout, port)
        try:
            data = resp.read()
            return resp.status, dict(resp.getheaders()), data
        finally:
            conn.close()

    def _send(self, method, path, query, body, headers, timeout, port=None):
        """Sends one request and returns (connection, response) with the body still unread."""
        query = query or {}
        headers = dict(headers or {})
        headers["x-ms-date"] = email.utils.formatdate(usegmt=True)
        headers["x-ms-version"] = API_VERSION
        headers["Authorization"] = self._sign(method, path, query, headers, len(body))
        qs = urllib.parse.urlencode(query)
        target = urllib.parse.quote(path) + (f"?{qs}" if qs else "")
        port = port or self._port_for(path)
        conn = self._conn(timeout, port)
        try:
            headers["Host"] = f"{self.host}:{port}"
            conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            for k, v in headers.items():
                conn.putheader(k, v)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body if body else None)
            return conn, conn.getresponse()
        except BaseException:
            conn.close()
            raise

    def create_container(self, container: str) -> None:
        for port in self.ports:
            status, _, body = self.request("PUT", f"/{container}", {"restype": "container"},
                                           port=port)
            if status not in (201, 409):
                raise StageError(f"create container {container}: HTTP {status} {body[:200]!r}")

    def set_policy(self, container: str, policy_id: str, permissions: str = "racwl",
                   days: int = 7) -> None:
        """Replaces the container's stored access policies with the one named policy_id."""
        now = datetime.datetime.now(datetime.timezone.utc)
        xml = ('<?xml version="1.0" encoding="utf-8"?><SignedIdentifiers>'
               f"<SignedIdentifier><Id>{policy_id}</Id><AccessPolicy>"
               f"<Start>{_iso(now - datetime.timedelta(hours=1))}</Start>"
               f"<Expiry>{_iso(now + datetime.timedelta(days=days))}</Expiry>"
               f"<Permission>{permissions}</Permission></AccessPolicy></SignedIdentifier>"
               "</SignedIdentifiers>").encode()
        for port in self.ports:
            status, _, body = self.request("PUT", f"/{container}",
                                           {"restype": "container", "comp": "acl"}, xml,
                                           {"Content-Type": "application/xml"}, port=port)
            if status != 200:
                raise StageError(f"set container policy: HTTP {status} {body[:200]!r}")

    def read_blob(self, container: str, blob: str, consume, piece: int = 1 << 20):
        """Reads a blob in pieces, handing each to consume(memoryview) as it arrives, so that a
        large file is never held whole; the view is valid only during the call. Returns
        (status, etag). Nothing is consumed unless 200."""
        conn, resp = self._send("GET", f"/{container}/{blob}", None, b"", None, 120.0)
        try:
            if resp.status == 200:
                # One buffer for every piece: a fresh megabyte per read costs more than the read.
                view = memoryview(bytearray(piece))
                while n := resp.readinto(view):
                    consume(view[:n])
            else:
                resp.read()
            return resp.status, resp.getheader("ETag")
        finally:
            conn.close()


def container_sas(container: str, policy_id: str) -> str:
    """A container SAS whose permissions and expiry come from the stored access policy."""
    fields = [
        "",                               # sp: from the policy
        "",                               # st
        "",                               # se: from the policy
        f"/blob/{ACCOUNT}/{container}",   # canonical resource
        policy_id,                        # si
        "",                               # sip
        "https",                          # spr
        SAS_VERSION,                      # sv
        "c",                              # sr
        "",                               # snapshot time
        "",                               # encryption scope
        "", "", "", "", "",               # rscc, rscd, rsce, rscl, rsct
    ]
    sig = base64.b64encode(
        hmac.new(ACCOUNT_KEY, "\n".join(fields).encode(), hashlib.sha256).digest()).decode()
    return urllib.parse.urlencode({"sv": SAS_VERSION, "sr": "c", "si": policy_id,
                                   "spr": "https", "sig": sig})


# ------------------------------------------------------------------ the stage's address
#
# One azurite process is one node event loop: every file passes it twice (the client's upload,
# the emulator's read back) and it would bound file mode. So the stage runs several azurite
# processes and a TLS front on the address clients are handed, which forwards each request to
# the process its blob path hashes to (over TLS too: a SAS is valid for HTTPS only). Container
# settings (creation, the stored access policy) go to every process, so each one checks a SAS as
# a single one would.

HOP_HEADERS = (b"connection", b"keep-alive", b"expect", b"proxy-connection", b"te",
               b"upgrade")
PIECE = 1 << 20


class _Closed(Exception):
    pass


def _read_head(rfile):
    """(first line, [(name lower, raw line)]) of one HTTP message, or None at a clean end."""
    line = rfile.readline(65537)
    while line in (b"\r\n", b"\n"):
        line = rfile.readline(65537)
    if not line:
        return None
    headers = []
    while True:
        h = rfile.readline(65537)
        if not h:
            raise _Closed()
        if h in (b"\r\n", b"\n"):
            return line, headers
        headers.append((h.split(b":", 1)[0].strip().lower(), h))


def _header(headers, name: bytes):
    for k, line in headers:
        if k == name:
            return line.split(b":", 1)[1].strip()
    return None


def _copy(rfile, out, n: int, buf: memoryview) -> None:
    while n > 0:
        got = rfile.readinto(buf[:min(n, len(buf))])
        if not got:
            raise _Closed()
        out.sendall(buf[:got])
        n -= got


def _copy_chunked(rfile, out, buf: memoryview) -> None:
    while True:
        size_line = rfile.readline(65537)
        if not size_line:
            raise _Closed()
        out.sendall(size_line)
        size = int(size_line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            while True:
                trailer = rfile.readline(65537)
                if not trailer:
                    raise _Closed()
                out.sendall(trailer)
                if trailer in (b"\r\n", b"\n"):
                    return
        _copy(rfile, out, size + 2, buf)      # the chunk and its line end


def _copy_body(rfile, out, headers, buf, until_close=False) -> None:
    if b"chunked" in (_header(headers, b"transfer-encoding") or b"").lower():
        _copy_chunked(rfile, out, buf)
        return
    length = _header(headers, b"content-length")
    if length is not None:
        _copy(rfile, out, int(length), buf)
    elif until_close:
        while got := rfile.readinto(buf):
            out.sendall(buf[:got])


class StageFront(OutageFront, socketserver.ThreadingTCPServer):
    """The TLS address of the stage in front of its azurite processes; one thread per client
    connection, keep-alive. A test can take the address down while the service stays up (see
    `set_outage`): it then refuses connections, or accepts them and resets each one during the
    TLS handshake, and comes back at the same address. It can also forget kept-alive connections
    that idled (see `forget_idle`)."""

    daemon_threads = True
    request_queue_size = 128
    OUTAGE_MODES = OutageFront.MODES

    def __init__(self, tls: ssl.SSLContext, shards: list[int], ca: Path):
        self.tls, self.shards = tls, shards
        self.upstream = ssl.create_default_context(cafile=str(ca))
        OutageFront.__init__(self)
        self.forget_after: float | None = None
        self.forgotten = 0
        # The front's listener is the server's: TCPServer's own socket would be a second one.
        socketserver.BaseServer.__init__(self, ("127.0.0.1", self.port), _FrontHandler)

    def _serve_connection(self, sock: socket.socket, addr) -> None:
        try:
            request = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        except OSError:
            sock.close()
            return
        # Tracked from here, not from its handler thread's start: an outage that begins before
        # that thread runs still finds the connection to cut.
        self.track(request, True)
        self.process_request(request, addr)

    def set_outage(self, mode: str, timeout: float = 10.0) -> None:
        """`refuse`: the address refuses every connection; `reset`: it accepts each one and
        resets it once the client's TLS hello has arrived; `up`: it serves again. Taking the
        address down stops it serving first and then cuts the connections it had open, so that
        none is served during the outage. Returns once the mode is applied."""
        if mode not in self.OUTAGE_MODES:
            raise ValueError(f"outage mode is one of {', '.join(self.OUTAGE_MODES)}")
        if not self._switch(mode, timeout):
            raise StageError(f"the stage front did not switch to {mode}")

    def outage(self) -> dict:
        with self._cond:
            return {"mode": self._mode, "resets": self.resets}

    def forget_idle(self, after: float | None) -> dict:
        """From now on a kept-alive connection that idled for more than `after` seconds between
        an answer and the next request is forgotten without a word to the client, as a middlebox
        whose idle time-out ran out forgets it: that request is read and the connection closed
        unanswered. None: connections are kept as long as clients keep them. Returns {"after",
        "forgotten"}: the connections forgotten so far."""
        if after is not None and not after >= 0:
            raise ValueError("an idle time is a number of seconds, 0 or more")
        with self._cond:
            self.forget_after = after
            return {"after": after, "forgotten": self.forgotten}

    def forgets(self, idle: float) -> bool:
        """Whether a request that comes after `idle` seconds of a connection's idleness meets a
        forgotten connection (counted)."""
        with self._cond:
            if self.forget_after is None or idle <= self.forget_after:
                return False
            self.forgotten += 1
            return True

    def server_close(self) -> None:
        self.close_address()

    def handle_error(self, request, client_address):
        pass

    def shutdown_request(self, request):
        self.track(request, False)
        super().shutdown_request(request)


class _FrontHandler(TrackedHandler, socketserver.StreamRequestHandler):
    rbufsize = 1 << 16
    timeout = 120

    def handle(self):
        buf = memoryview(bytearray(PIECE))
        # Since the last answer: the first request of a connection comes as soon as it is made.
        self.answered: float | None = None
        try:
            while self._one(buf):
                self.answered = time.monotonic()
        except (_Closed, ConnectionError, ssl.SSLError, TimeoutError, OSError, ValueError):
            pass

    def _one(self, buf) -> bool:
        head = _read_head(self.rfile)
        if head is None:
            return False
        if self.answered is not None and self.server.forgets(time.monotonic() - self.answered):
            return False
        line, headers = head
        method, target, _ = line.split(b" ", 2)
        path = urllib.parse.unquote(target.split(b"?", 1)[0].decode("latin-1"))
        port = self.server.shards[shard_of(path, len(self.server.shards))]
        keep = b"close" not in (_header(headers, b"connection") or b"").lower()
        if (_header(headers, b"expect") or b"").lower() == b"100-continue":
            # The body is taken at once; the shard sees no Expect.
            self.connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        # One shard connection per request, closed by the shard after its answer: nothing
        # forwarded can land on a connection the shard has just timed out.
        raw = socket.create_connection(("127.0.0.1", port), timeout=120)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.server.upstream.wrap_socket(raw, server_hostname=f"{ACCOUNT}.{HOST_SUFFIX}") \
                as up:
            up.sendall(line + b"".join(h for k, h in headers if k not in HOP_HEADERS)
                       + b"Connection: close\r\n\r\n")
            _copy_body(self.rfile, up, headers, buf)
            with up.makefile("rb", buffering=1 << 16) as upfile:
                answer = _read_head(upfile)
                while answer is not None and answer[0].split(b" ", 2)[1].startswith(b"1"):
                    answer = _read_head(upfile)       # an interim answer of the shard's own
                if answer is None:
                    raise _Closed()
                status_line, reply = answer
                status = int(status_line.split(b" ", 2)[1])
                framed = _header(reply, b"content-length") is not None or \
                    b"chunked" in (_header(reply, b"transfer-encoding") or b"").lower()
                bodiless = method == b"HEAD" or status in (204, 304)
                keep = keep and (framed or bodiless)
                out = [status_line] + [h for k, h in reply if k not in HOP_HEADERS]
                out.append(b"\r\n" if keep else b"Connection: close\r\n\r\n")
                self.connection.sendall(b"".join(out))
                if not bodiless:
                    _copy_body(upfile, self.connection, reply, buf, until_close=True)
        return keep


class Stage:
    """The file-mode stage: `shards` azurite processes behind a TLS front (see StageFront); with
    one shard azurite serves TLS itself, unless `front` asks for the front all the same (a test
    that takes the stage's address down). `port`, `url` and `endpoint` name the address clients
    use (under the account's host name, which libcurl resolves to loopback); `admin()` is the
    emulator's own client of it, which reaches the azurite processes directly."""

    def __init__(self, cert: Path, key: Path, ca: Path, binary: str | None = None,
                 log: Path | None = None, shards: int = 1, tls: ssl.SSLContext | None = None,
                 front: bool = False):
        self.ca = ca
        ports: list[int] = []
        while len(ports) < max(1, shards):
            port = free_port()
            if port not in ports:
                ports.append(port)
        self.shards = [Azurite(cert, key, ca, binary, port=port, log=log) for port in ports]
        self.tls = tls
        self.want_front = front or len(self.shards) > 1
        self.front: StageFront | None = None
        self._thread: threading.Thread | None = None
        self.port = self.shards[0].port

    @property
    def host(self) -> str:
        return f"{ACCOUNT}.{HOST_SUFFIX}"

    @property
    def endpoint(self) -> str:
        """The stage location's storage_endpoint: the host after the account name, with port."""
        return f"{HOST_SUFFIX}:{self.port}"

    @property
    def url(self) -> str:
        return f"https://{self.host}:{self.port}"

    def start(self) -> None:
        try:
            for a in self.shards:
                a.launch()
            for a in self.shards:
                a.wait_ready()
            if self.want_front:
                self.front = StageFront(self.tls, [a.port for a in self.shards], self.ca)
                self.port = self.front.port
                self._thread = threading.Thread(target=self.front.serve, name="nv-stage-front",
                                                daemon=True)
                self._thread.start()
        except BaseException:
            self.stop()
            raise

    def set_outage(self, mode: str) -> dict:
        """Takes the stage's address down or brings it back (StageFront.set_outage) while the
        service stays up; returns the front's outage state."""
        if not self.front:
            raise StageError("the stage has no front of its own to take down: start the "
                             "emulator with stage_front=True (--stage-front) or several shards")
        self.front.set_outage(mode)
        return self.front.outage()

    def forget_idle(self, after: float | None) -> dict:
        """Lets the stage's address forget kept-alive connections that idled for more than
        `after` seconds (StageFront.forget_idle); returns the front's count of them."""
        if not self.front:
            raise StageError("the stage has no front of its own that could forget connections: "
                             "start the emulator with stage_front=True (--stage-front) or several "
                             "shards")
        return self.front.forget_idle(after)

    def admin(self) -> StageAdmin:
        return StageAdmin([a.port for a in self.shards], self.ca)

    def pids(self) -> list[int]:
        """The azurite processes, each the leader of a session of its own."""
        return [a.proc.pid for a in self.shards if a.proc]

    def stop(self) -> None:
        if self.front:
            self.front.stop_serving()
            if self._thread:
                self._thread.join(timeout=10)
                self._thread = None
            self.front.close_connections()
            self.front.server_close()
            self.front = None
        for a in self.shards:
            a.terminate()
        for a in self.shards:
            a.stop()
