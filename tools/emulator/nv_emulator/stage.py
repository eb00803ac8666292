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
import ssl
import subprocess
import tempfile
import time
import urllib.parse
from pathlib import Path

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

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

    def start(self, timeout: float = 30.0) -> None:
        self.workdir = tempfile.mkdtemp(prefix="nv-azurite-")
        out = open(self.log, "ab") if self.log else subprocess.DEVNULL
        args = [self.binary, "--blobHost", "127.0.0.1", "--blobPort", str(self.port),
                "--cert", str(self.cert), "--key", str(self.key),
                "--inMemoryPersistence", "--skipApiVersionCheck", "--disableTelemetry",
                "--loose"]
        if not self.log:
            args.append("--silent")
        self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.workdir,
                                     start_new_session=True)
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

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            # azurite runs in its own session: end its process group, not only the wrapper.
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None


class StageAdmin:
    """The emulator's own, shared-key authorized client of the blob store."""

    def __init__(self, port: int, ca: Path, host: str = f"{ACCOUNT}.{HOST_SUFFIX}"):
        self.port = port
        self.host = host
        self.ca = ca
        self.ctx = ssl.create_default_context(cafile=str(ca))

    def _conn(self, timeout: float) -> http.client.HTTPConnection:
        # Connect to loopback but verify the certificate against the production-style host
        # name, which the system resolver need not know.
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        conn.sock = self.ctx.wrap_socket(raw, server_hostname=self.host)
        return conn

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
                headers: dict | None = None, timeout: float = 30.0):
        conn, resp = self._send(method, path, query, body, headers, timeout)
        try:
            data = resp.read()
            return resp.status, dict(resp.getheaders()), data
        finally:
            conn.close()

    def _send(self, method, path, query, body, headers, timeout):
        """Sends one request and returns (connection, response) with the body still unread."""
        query = query or {}
        headers = dict(headers or {})
        headers["x-ms-date"] = email.utils.formatdate(usegmt=True)
        headers["x-ms-version"] = API_VERSION
        headers["Authorization"] = self._sign(method, path, query, headers, len(body))
        qs = urllib.parse.urlencode(query)
        target = urllib.parse.quote(path) + (f"?{qs}" if qs else "")
        conn = self._conn(timeout)
        try:
            headers["Host"] = f"{self.host}:{self.port}"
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
        status, _, body = self.request("PUT", f"/{container}", {"restype": "container"})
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
        status, _, body = self.request("PUT", f"/{container}",
                                       {"restype": "container", "comp": "acl"}, xml,
                                       {"Content-Type": "application/xml"})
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

    def put_blob(self, container: str, blob: str, data: bytes, sas: str | None = None):
        """Puts a block blob; with a SAS instead of the shared key when sas is given."""
        if sas is None:
            return self.request("PUT", f"/{container}/{blob}", body=data,
                                headers={"x-ms-blob-type": "BlockBlob"})[0]
        conn = self._conn(30)
        try:
            conn.putrequest("PUT", f"/{container}/{urllib.parse.quote(blob)}?{sas}",
                            skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", f"{self.host}:{self.port}")
            conn.putheader("x-ms-blob-type", "BlockBlob")
            conn.putheader("x-ms-version", API_VERSION)
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            resp = conn.getresponse()
            resp.read()
            return resp.status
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
