"""HTTP/1.1 keep-alive server of the emulator, plain or TLS, one thread per connection.

Requests under /_emulator/ are the control endpoint for tests; every other request goes to
`Service.handle`. Nothing is logged per request unless the server is made verbose.
"""

from __future__ import annotations

import json
import multiprocessing
import multiprocessing.connection
import subprocess
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import stage as stage_mod
from .front import TrackedConnections, TrackedHandler
from .service import (DIGITS, READ_FOR, Reply, Request, Service, inspect_rows,
                      inspect_staged_file, stage_blob_name_ok)

CONTROL_PREFIX = "/_emulator/"
IDLE_TIMEOUT_S = 120      # longer than the client's 90 s pool idle time, so the client closes first
REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 401: "Unauthorized",
           403: "Forbidden", 404: "Not Found", 408: "Request Timeout", 409: "Conflict",
           410: "Gone", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


class _Handler(TrackedHandler, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nv-emulator"
    timeout = IDLE_TIMEOUT_S

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError, OSError):
            self.close_connection = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("emulator: %s - %s\n" % (self.address_string(), fmt % args))

    def _read_body(self) -> tuple[bytes, bool]:
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            parts = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(parts), True
                parts.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(length) if length else b""), False

    def _serve(self):
        body, chunked = self._read_body()
        if self.path.startswith(CONTROL_PREFIX):
            reply = self.server.control(self.command, self.path, body)
        else:
            req = Request(self.command, self.path, list(self.headers.items()), body, chunked)
            try:
                reply = self.server.service.handle(req)
            except Exception as e:  # a bug here must not take the connection thread down silently
                self.server.service.violate("emulator_error", repr(e))
                reply = Reply(500, json.dumps({"error_code": "ERR_EMULATOR",
                                               "message": repr(e)}).encode())
        if reply.delay_s:
            time.sleep(reply.delay_s)
        if reply.drop:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        head = [f"HTTP/1.1 {reply.status} {REASONS.get(reply.status, 'Status')}\r\n"]
        if reply.content_type:
            head.append(f"Content-Type: {reply.content_type}\r\n")
        head.append(f"Content-Length: {len(reply.body)}\r\n")
        for k, v in reply.headers:
            head.append(f"{k}: {v}\r\n")
        if self.close_connection:
            head.append("Connection: close\r\n")
        head.append("\r\n")
        self.wfile.write("".join(head).encode("latin-1") + reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve


class EmulatorServer(TrackedConnections, ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, service: Service, control, tls: ssl.SSLContext | None = None,
                 verbose: bool = False, reuse_port: bool = False):
        self.service = service
        self.control = control
        self.tls = tls
        self.verbose = verbose
        self.reuse_port = reuse_port
        TrackedConnections.__init__(self)
        ThreadingHTTPServer.__init__(self, addr, _Handler)

    def server_bind(self):
        if self.reuse_port:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls is not None:
            # The handshake runs in the connection's own thread (see front.TrackedHandler).
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def tls_context(cert, key) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(str(cert), str(key))
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx


# ------------------------------------------------------------------ multi-process front end
#
# With workers, the HTTP connections are served by worker processes that share the port
# (SO_REUSEPORT). A worker decodes large row bodies itself and forwards every request, without
# the large body, to the owning process over a Unix socket; the owner keeps all state and
# answers. A worker also reads the files a fragment registration names back from the stage
# (decrypting, decompressing and counting them) and forwards what it found beside the request;
# the owner makes every check on those facts. So decompression, decryption and TLS run on
# several cores while the state stays in one place.

DECODE_IN_WORKER_BYTES = 64 << 10


class ForwardingService:
    """Stands in for Service inside a worker process."""

    def __init__(self, address: str, authkey: bytes, row_check: str, stage=None):
        self.address, self.authkey, self.row_check = address, authkey, row_check
        self.local = threading.local()
        self.stage = self.container = None
        if stage:
            self.container = stage["container"]
            self.stage = stage_mod.StageAdmin(stage["shards"], stage["ca"])
        self.pipe_keys: dict[str, bytes] = {}    # a key id never changes its key

    def _call(self, message):
        conn = getattr(self.local, "conn", None)
        if conn is None:
            conn = self.local.conn = multiprocessing.connection.Client(
                self.address, family="AF_UNIX", authkey=self.authkey)
        conn.send(message)
        return conn.recv()

    def handle(self, req: Request) -> Reply:
        path = req.target.partition("?")[0]
        if req.method == "POST" and self.stage is not None and path.endswith("/filebuffer"):
            req.files = self._read_files(req.body)
        if (req.method == "POST" and len(req.body) >= DECODE_IN_WORKER_BYTES
                and path.endswith("/rows")):
            encoding = req.header("content-encoding")
            declared = req.header("x-norvane-uncompressed-content-length")
            if encoding in (None, "zstd"):
                req.inspected = inspect_rows(
                    req.body, encoding is not None,
                    int(declared) if declared and DIGITS.match(declared) else None, self.row_check)
                req.body = b""
        return self._call(("handle", req))

    def _read_files(self, body: bytes):
        """Per fragment of a registration, what the stage holds under its file path: None where
        the fragment does not name a readable file, and the owner then decides alone."""
        try:
            frags = json.loads(body)
        except ValueError:
            return None
        if not isinstance(frags, list):
            return None
        reads = []
        for frag in frags:
            read = None
            try:
                read = self._read_file(frag)
            except Exception:   # the owner reads the file itself and reports what goes wrong
                pass
            reads.append(read)
        return reads

    def _read_file(self, frag):
        if not isinstance(frag, dict):
            return None
        path, key_id = frag.get("file_path"), frag.get("master_key_id")
        if not isinstance(path, str) or not isinstance(key_id, str):
            return None
        container, _, blob = path.partition("/")
        if container != self.container or not stage_blob_name_ok(blob):
            return None
        key = self.pipe_keys.get(key_id)
        if key is None:
            key = self._call(("pipe_key", key_id))
            if key is None:
                return None
            self.pipe_keys[key_id] = key
        read = {k: frag.get(k) for k in READ_FOR}
        read["result"] = inspect_staged_file(self.stage, container, blob, key,
                                             frag.get("iv_base64"))
        return read

    def control(self, method: str, path: str, body: bytes) -> Reply:
        return self._call(("control", method, path, body))

    def violate(self, kind: str, detail: str, *args) -> None:
        try:
            self._call(("violate", kind, detail))
        except OSError:
            pass


def _exit_with_owner(owner: int) -> None:
    # A worker must not outlive its owner (killed without a chance to stop it) and keep the port.
    while os.getppid() == owner:
        time.sleep(1.0)
    os._exit(0)


def worker_main() -> None:
    """Entry of a worker process: its settings arrive as one JSON line on standard input."""
    cfg = json.loads(sys.stdin.readline())
    threading.Thread(target=_exit_with_owner, args=(cfg["owner"],), daemon=True).start()
    service = ForwardingService(cfg["address"], bytes.fromhex(cfg["authkey"]), cfg["row_check"],
                                cfg["stage"])
    tls = tls_context(cfg["cert"], cfg["key"]) if cfg["cert"] else None
    server = EmulatorServer((cfg["host"], cfg["port"]), service, service.control, tls,
                            cfg["verbose"], reuse_port=True)
    print("ready", flush=True)
    server.serve_forever(poll_interval=0.5)


class WorkerPool:
    """Starts the worker processes and serves their forwarded requests in the owning process."""

    def __init__(self, service: Service, control, count: int, host: str, port: int,
                 tls_files, row_check: str, verbose: bool, address: str):
        self.service, self.control = service, control
        self.authkey = os.urandom(32)
        self.listener = multiprocessing.connection.Listener(address, family="AF_UNIX",
                                                            authkey=self.authkey)
        self.conns: list = []
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, name="nv-emulator-owner", daemon=True).start()
        # Plain interpreter processes, not multiprocessing children: those would import the
        # caller's main script again, which a test or a main job need not guard.
        package_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        code = (f"import sys; sys.path.insert(0, {package_dir!r}); "
                "from nv_emulator.server import worker_main; worker_main()")
        cert, key = tls_files if tls_files else (None, None)
        admin = service.stage
        stage = {"ca": str(admin.ca), "shards": admin.ports,
                 "container": service.container} if admin else None
        cfg = json.dumps({"host": host, "port": port, "cert": str(cert) if cert else None,
                          "key": str(key) if key else None, "address": address,
                          "authkey": self.authkey.hex(), "row_check": row_check,
                          "verbose": verbose, "owner": os.getpid(), "stage": stage})
        self.procs = []
        for _ in range(count):
            p = subprocess.Popen([sys.executable or "/usr/bin/python3", "-c", code],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            p.stdin.write(cfg + "\n")
            p.stdin.close()
            self.procs.append(p)
        for p in self.procs:
            if p.stdout.readline().strip() != "ready":
                code = p.poll()
                self.stop()
                raise RuntimeError(f"emulator worker did not start (exit code {code})")

    def _accept(self):
        while not self.closed:
            try:
                conn = self.listener.accept()
            except (OSError, EOFError, multiprocessing.AuthenticationError):
                if self.closed:
                    return
                continue
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                msg = conn.recv()
                if msg[0] == "handle":
                    try:
                        reply = self.service.handle(msg[1])
                    except Exception as e:
                        self.service.violate("emulator_error", repr(e))
                        reply = Reply(500, json.dumps({"error_code": "ERR_EMULATOR",
                                                       "message": repr(e)}).encode())
                elif msg[0] == "control":
                    reply = self.control(*msg[1:])
                elif msg[0] == "pipe_key":
                    reply = self.service.pipe_key(msg[1])
                else:
                    self.service.violate(msg[1], msg[2])
                    reply = None
                conn.send(reply)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.closed = True
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            p.stdout.close()
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass
