"""Local emulator of the streaming ingestion service, for end-to-end tests and benchmarks.

    emu = Emulator(scheme="https", stage=True).start()
    emu.url            # "https://127.0.0.1:PORT", the client's url setting
    emu.add_fault(kind="error", op="insert_rows", status=503, count=3)
    emu.state()        # counters, violations, channels with committed offsets and row counts
    emu.stop()

The same control operations are served over HTTP under URL/_emulator/ and wrapped by
EmulatorClient for tests that run the emulator in another process (see cli.py).
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import ssl
import tempfile
import threading
import urllib.request
from pathlib import Path

from . import pki as pki_mod
from . import stage as stage_mod
from .server import CONTROL_PREFIX, EmulatorServer, WorkerPool, tls_context
from .service import Reply, Service, Settings
from .tokens import load_public_key

__all__ = ["Emulator", "EmulatorClient", "Settings"]


class Emulator:
    def __init__(self, *, scheme: str = "https", host: str = "127.0.0.1", port: int = 0,
                 pki_dir=None, public_keys=(), stage: bool = False, azurite: str | None = None,
                 azurite_log=None, workers: int | None = None, stage_shards: int | None = None,
                 stage_front: bool = False, verbose: bool = False, **settings):
        if scheme not in ("http", "https"):
            raise ValueError("scheme is http or https")
        self.scheme, self.host, self.port = scheme, host, port
        self.verbose = verbose
        # Decoding large bodies runs in worker processes, so that one interpreter lock does not
        # cap the emulator's throughput; 0 decodes in the connection threads.
        self.workers = workers if workers is not None else \
            max(1, min(4, (os.cpu_count() or 2) // 2))
        # Azurite processes of the stage: one node event loop does not keep up with the workers.
        self.stage_shards = stage_shards if stage_shards is not None else max(1, self.workers)
        # A TLS front of the emulator's own on the stage's address even with one shard, so that a
        # test can take that address down (stage_outage).
        self.stage_front = stage_front
        self.pki = pki_mod.ensure(pki_dir, extra_names=[settings.get("account_host")])
        keys = [Path(k) for k in public_keys]
        self.client_key = None
        if not keys and not settings.get("pat"):
            self.client_key = pki_mod.ensure_client_key(self.pki.dir)
            keys = [self.client_key.public_key]
        self.settings = Settings(**settings)
        self.service = Service(self.settings, [load_public_key(k.read_bytes()) for k in keys])
        self.want_stage = stage
        self.azurite_binary = azurite
        self.azurite_log = azurite_log
        self.azurite: stage_mod.Stage | None = None
        self.server: EmulatorServer | None = None
        self.pool: WorkerPool | None = None
        self._thread: threading.Thread | None = None
        self._tmp: str | None = None

    # ------------------------------------------------------------------ lifecycle

    def start(self) -> "Emulator":
        try:
            return self._start()
        except BaseException:
            self.stop()  # nothing it started is left running, the stage's azurite included
            raise

    def _start(self) -> "Emulator":
        if self.want_stage:
            self.azurite = stage_mod.Stage(self.pki.server_cert, self.pki.server_key,
                                           self.pki.ca_cert, self.azurite_binary,
                                           log=self.azurite_log, shards=self.stage_shards,
                                           tls=tls_context(self.pki.server_cert,
                                                           self.pki.server_key),
                                           front=self.stage_front)
            self.azurite.start()
            try:
                self.service.attach_stage(self.azurite.admin(), self.azurite.port)
            except Exception:
                self.azurite.stop()
                raise
        if self.workers > 0:
            self._start_workers()
            return self
        tls = tls_context(self.pki.server_cert, self.pki.server_key) \
            if self.scheme == "https" else None
        self.server = EmulatorServer((self.host, self.port), self.service, self._control, tls,
                                     self.verbose)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.2},
                                        name="nv-emulator", daemon=True)
        self._thread.start()
        return self

    def _start_workers(self) -> None:
        # Hold the port (bound, not listening, so no connection lands here) while the workers
        # bind it too; the kernel then spreads connections over the workers.
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        holder = socket.socket(family, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        holder.bind((self.host, self.port))
        self.port = holder.getsockname()[1]
        self._tmp = tempfile.mkdtemp(prefix="nv-emulator-")
        try:
            tls = (self.pki.server_cert, self.pki.server_key) if self.scheme == "https" else None
            self.pool = WorkerPool(self.service, self._control, self.workers, self.host,
                                   self.port, tls, self.settings.row_check, self.verbose,
                                   os.path.join(self._tmp, "owner.sock"))
        except Exception:
            shutil.rmtree(self._tmp, ignore_errors=True)
            raise
        finally:
            holder.close()

    def stop(self) -> None:
        if self.pool:
            self.pool.stop()
            self.pool = None
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        if self.server:
            self.server.shutdown()
            self.server.close_connections()
            self.server.server_close()
            self.server = None
        if self.azurite:
            self.azurite.stop()
            self.azurite = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------------ what clients need

    @property
    def url(self) -> str:
        return f"{self.scheme}://{self.host}:{self.port}"

    @property
    def ca_file(self) -> str:
        return str(self.pki.ca_cert)

    def info(self) -> dict:
        return {
            "url": self.url, "scheme": self.scheme, "host": self.host, "port": self.port,
            "control": self.url + CONTROL_PREFIX.rstrip("/"),
            "ca_file": self.ca_file,
            "account": self.settings.account, "user": self.settings.user,
            "private_key_file": str(self.client_key.private_key) if self.client_key else None,
            "stage_url": self.azurite.url if self.azurite else None,
            # The stage's processes (each in a session of its own), for a test that kills the
            # service and its stage together.
            "stage_pids": self.azurite.pids() if self.azurite else [],
        }

    def client_properties(self) -> dict:
        """The connection properties a client uses to reach this emulator as its user."""
        info = self.info()
        return {"url": self.url, "account": info["account"], "user": info["user"],
                "private_key_file": info["private_key_file"]}

    # ------------------------------------------------------------------ control

    def add_fault(self, **rule) -> int:
        return self.service.add_faults([rule])[0]

    def add_faults(self, rules) -> list[int]:
        return self.service.add_faults(rules)

    def clear_faults(self) -> None:
        self.service.clear_faults()

    def expire_tokens(self) -> None:
        self.service.expire_tokens()

    def revoke_stage_access(self) -> None:
        self.service.revoke_stage_access()

    def rotate_pipe_key(self) -> str:
        return self.service.rotate_pipe_key()

    def stage_outage(self, mode: str, revoke: bool = False) -> dict:
        """Takes the stage's address down while the service stays up, or brings it back at the
        same address: `refuse` refuses every connection, `reset` accepts each one and resets it
        during the TLS handshake, `up` serves again. Needs a stage front (stage_front=True, or
        several shards). With `revoke` the stage's stored access policy is replaced before the
        address switches (revoke_stage_access): every SAS handed out so far gets 403 from then
        on, so `up` with `revoke` brings the stage back under a new access policy. Returns
        {"mode", "resets"}: the resets made so far."""
        if not self.azurite:
            raise stage_mod.StageError("the emulator has no stage")
        if mode not in stage_mod.StageFront.OUTAGE_MODES:
            raise ValueError(f"outage mode is one of {', '.join(stage_mod.StageFront.OUTAGE_MODES)}")
        # Without a front of its own, set_outage refuses: nothing is revoked then.
        if revoke and self.azurite.front:
            self.revoke_stage_access()
        return self.azurite.set_outage(mode)

    def stage_forget_idle(self, after: float | None) -> dict:
        """From now on the stage's address forgets a kept-alive connection that idled for more
        than `after` seconds, without a word to the client (as a middlebox whose idle time-out ran
        out does): the next request on it is read and the connection closed unanswered. None:
        connections are kept as long as clients keep them. Needs a stage front, as stage_outage
        does. Returns {"after", "forgotten"}: the connections forgotten so far."""
        if not self.azurite:
            raise stage_mod.StageError("the emulator has no stage")
        return self.azurite.forget_idle(after)

    def set(self, **settings) -> None:
        self.service.update_settings(settings)

    def reset(self) -> None:
        self.service.reset()

    def state(self) -> dict:
        return self.service.state()

    def violations(self) -> list[dict]:
        return self.service.state()["violations"]

    def channels(self) -> dict:
        return self.service.state()["channels"]

    def _control(self, method: str, path: str, body: bytes) -> Reply:
        try:
            arg = json.loads(body) if body else {}
            what = path[len(CONTROL_PREFIX):].split("?")[0].strip("/")
            result = None
            if what == "state" and method == "GET":
                result = self.state()
            elif what == "violations" and method == "GET":
                result = self.violations()
            elif what == "channels" and method == "GET":
                result = self.channels()
            elif what == "info" and method == "GET":
                result = self.info()
            elif what == "faults" and method == "POST":
                rules = arg.get("faults", [arg]) if isinstance(arg, dict) else arg
                result = {"ids": self.add_faults(rules)}
            elif what == "faults" and method == "DELETE":
                self.clear_faults()
            elif what == "settings" and method == "POST":
                self.set(**arg)
            elif what == "expire-tokens" and method == "POST":
                self.expire_tokens()
            elif what == "stage/revoke" and method == "POST":
                self.revoke_stage_access()
            elif what == "stage/outage" and method == "POST":
                result = self.stage_outage(arg.get("mode", ""), bool(arg.get("revoke", False)))
            elif what == "stage/forget-idle" and method == "POST":
                after = arg.get("after")
                result = self.stage_forget_idle(None if after is None else float(after))
            elif what == "pipe-key/rotate" and method == "POST":
                result = {"pipe_key_id": self.rotate_pipe_key()}
            elif what == "reset" and method == "POST":
                self.reset()
            else:
                return Reply(404, json.dumps({"error": f"no control {method} {what}"}).encode())
            return Reply(200, json.dumps({"ok": True} if result is None else result).encode())
        except (ValueError, TypeError, stage_mod.StageError) as e:
            return Reply(400, json.dumps({"error": str(e)}).encode())


class EmulatorClient:
    """Controls an emulator in another process through its control endpoint."""

    def __init__(self, url: str, ca_file: str | None = None, timeout: float = 30.0):
        self.base = url.rstrip("/") + CONTROL_PREFIX
        self.ctx = ssl.create_default_context(cafile=ca_file) if url.startswith("https") else None
        self.timeout = timeout

    def _call(self, method: str, what: str, arg=None):
        data = json.dumps(arg).encode() if arg is not None else None
        req = urllib.request.Request(self.base + what, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=self.timeout, context=self.ctx) as r:
            return json.loads(r.read())

    def add_fault(self, **rule) -> int:
        return self._call("POST", "faults", rule)["ids"][0]

    def add_faults(self, rules) -> list[int]:
        return self._call("POST", "faults", {"faults": list(rules)})["ids"]

    def clear_faults(self) -> None:
        self._call("DELETE", "faults")

    def expire_tokens(self) -> None:
        self._call("POST", "expire-tokens")

    def revoke_stage_access(self) -> None:
        self._call("POST", "stage/revoke")

    def rotate_pipe_key(self) -> str:
        return self._call("POST", "pipe-key/rotate")["pipe_key_id"]

    def stage_outage(self, mode: str, revoke: bool = False) -> dict:
        return self._call("POST", "stage/outage", {"mode": mode, "revoke": revoke})

    def stage_forget_idle(self, after: float | None) -> dict:
        return self._call("POST", "stage/forget-idle", {"after": after})

    def set(self, **settings) -> None:
        self._call("POST", "settings", settings)

    def reset(self) -> None:
        self._call("POST", "reset")

    def state(self) -> dict:
        return self._call("GET", "state")

    def violations(self) -> list[dict]:
        return self._call("GET", "violations")

    def channels(self) -> dict:
        return self._call("GET", "channels")

    def info(self) -> dict:
        return self._call("GET", "info")
