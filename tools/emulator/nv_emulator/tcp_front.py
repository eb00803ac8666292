"""A loopback address in front of the service, which a test takes down and brings back at the same
port while the service behind it stays up: it passes the bytes of each connection both ways,
untouched (TLS runs end to end with the service), refuses every connection, or accepts each one
and resets it once the client's first bytes (its TLS hello) arrived. Two more modes stand for a
service that is neither up nor down:
- `flap` listens until it accepts a connection and serves whatever it accepts for a moment after
  it (FLAP_UP_S), then goes down as in `refuse` for 1.5 s (FLAP_REFUSE_S), cutting what it
  served, and listens again: the address answers for a moment about every 1.5 s;
- `drop` passes the TLS handshake of each connection through to the service, then resets the
  connection when the client's request comes, which never reaches the service: the address
  accepts and closes at once, without an answer.
It counts the connections it accepted, so that a test can see how often a client knocks while the
address resets them; refused connections never reach it. Refused attempts are counted by the
kernel instead: `active_opens()` in a network namespace of the test's own, where the front's own
connections to the service (one for each connection it passed on or dropped) count too.

    front = TcpFront(emu_port)          # up; the client's url names front.port
    front.set_mode("reset")             # or "refuse", "up", "flap", "drop"
    front.counts()                      # {"mode", "accepted", "reset", "passed", "dropped"}
    front.close()

Runs its own threads; any thread may call any method. Also a program, for a client in another
process: `python3 -m nv_emulator.tcp_front BACKEND_PORT` prints {"port": P} and then reads one
mode per line from stdin, answering each with the counts as one JSON line.
"""

from __future__ import annotations

import json
import selectors
import socket
import sys
import threading
import time

from .front import OutageFront, reset_connection

MODES = OutageFront.MODES + ("flap", "drop")
# How long a flapping address serves after the first connection of its round, and how long it
# refuses connections then.
FLAP_UP_S = 0.2
FLAP_REFUSE_S = 1.5


def active_opens() -> int:
    """Connections begun (SYNs sent) in this network namespace: a refused attempt counts too."""
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("ActiveOpens")])


class TcpFront(OutageFront):
    def __init__(self, backend_port: int, port: int = 0):
        self.backend_port = backend_port
        self.passed = 0
        self.dropped = 0
        # The round of a flapping address: when it stops serving, to refuse for FLAP_REFUSE_S then
        # (0: it listens for the first connection of a round). Read and set by the accepting loop
        # only, and cleared as the mode changes.
        self._flap_up_until = 0.0
        super().__init__(port)
        self._thread = threading.Thread(target=self.serve, daemon=True, name="tcp-front")
        self._thread.start()

    @property
    def accepted(self) -> int:
        return self.resets + self.passed + self.dropped

    def set_mode(self, mode: str, timeout: float = 10.0) -> dict:
        """Switches to `mode` and returns the counts once connections meet it. Taking the address
        down stops it passing connections on first and then cuts those it was passing on."""
        if mode not in MODES:
            raise ValueError(f"mode is one of {', '.join(MODES)}")
        self._flap_up_until = 0.0  # a flap begins by listening
        if not self._switch(mode, timeout):
            raise RuntimeError(f"the front did not switch to {mode}")
        return self.counts()

    def counts(self) -> dict:
        with self._cond:
            return {"mode": self._mode, "accepted": self.accepted, "reset": self.resets,
                    "passed": self.passed, "dropped": self.dropped}

    def close(self) -> None:
        self.stop_serving()
        self._thread.join(timeout=10)
        self.close_connections()
        self.close_address()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------------ serving

    def _serve_connection(self, client: socket.socket, addr) -> None:
        self._start_pass_on(client, False)

    def _start_pass_on(self, client: socket.socket, drop: bool) -> None:
        """Passes the connection on in a thread of its own, counted as passed or, with `drop`
        (its request is not passed on), as dropped."""
        # Tracked here, not once its thread has reached the service: an outage that begins
        # before then still finds the connection to cut.
        self.track(client, True)
        with self._cond:
            if drop:
                self.dropped += 1
            else:
                self.passed += 1
        threading.Thread(target=self._pass_on, args=(client, drop), daemon=True).start()

    def _listens(self, mode: str) -> bool:
        if mode != "flap":
            return super()._listens(mode)
        now = time.monotonic()
        if not self._flap_up_until or now < self._flap_up_until:
            return True
        if now < self._flap_up_until + FLAP_REFUSE_S:
            return False
        self._flap_up_until = 0.0
        return True

    def _stopped_listening(self, mode: str) -> None:
        if mode == "flap":
            # Down as in "refuse": what the round served is cut once no more is accepted.
            self.close_connections()

    def _idle_wait(self, mode: str) -> float:
        if mode != "flap":
            return super()._idle_wait(mode)
        if not self._flap_up_until:
            return 0.2  # listening for the round's first connection
        now = time.monotonic()
        until = self._flap_up_until
        if now >= until:
            until += FLAP_REFUSE_S
        return min(0.2, max(0.0, until - now))

    def _serve_in_mode(self, mode: str, sock: socket.socket, addr) -> None:
        if mode == "flap":
            if not self._flap_up_until:
                self._flap_up_until = time.monotonic() + FLAP_UP_S
        # A flapping address serves as one that is up; "drop" passes on the handshake only.
        self._start_pass_on(sock, mode == "drop")

    def _pass_on(self, client: socket.socket, drop: bool) -> None:
        try:
            server = socket.create_connection(("127.0.0.1", self.backend_port), timeout=10)
        except OSError:
            self.track(client, False)
            reset_connection(client)
            return
        server.settimeout(None)
        # A cut that comes before this still ends the pump: the client's side is shut down.
        self.track(server, True)
        try:
            _pump(client, server, drop)
        finally:
            self.track(client, False)
            self.track(server, False)
            client.close()
            server.close()


class _RequestWatch:
    """Reads the TLS records a client sends and tells when its request begins: the record after
    its handshake's Finished, which follows its ChangeCipherSpec (TLS 1.2, and TLS 1.3 as OpenSSL
    and most clients speak it)."""

    def __init__(self) -> None:
        self._pending = b""
        self._after_ccs = False
        self.handshake_done = False

    def records(self, data: bytes):
        """The whole records in `data` (and what came before it), as they may be passed on, up to
        the first one of the request; `handshake_done` is set once that one came."""
        self._pending += data
        out = []
        while len(self._pending) >= 5 and not self.handshake_done:
            size = 5 + int.from_bytes(self._pending[3:5], "big")
            if len(self._pending) < size:
                break
            if self._after_ccs and self._pending[0] != 20:
                # This is the client's Finished; whatever comes after it is the request.
                out.append(self._pending[:size])
                self._pending = self._pending[size:]
                self.handshake_done = True
                break
            if self._pending[0] == 20:
                self._after_ccs = True
            out.append(self._pending[:size])
            self._pending = self._pending[size:]
        return out

    def request_came(self) -> bool:
        return self.handshake_done and bool(self._pending)


def _pump(a: socket.socket, b: socket.socket, drop: bool = False) -> None:
    """Passes bytes both ways until either side ends. With `drop`, `a` is the client's side: its
    TLS records are passed on up to its request, and when that comes the client's connection is
    reset instead."""
    watch = _RequestWatch() if drop else None
    selector = selectors.DefaultSelector()
    selector.register(a, selectors.EVENT_READ, b)
    selector.register(b, selectors.EVENT_READ, a)
    try:
        while True:
            for key, _ in selector.select():
                try:
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    if watch is not None and key.fileobj is a:
                        for record in watch.records(data):
                            b.sendall(record)
                        if watch.request_came():
                            reset_connection(a)
                            return
                        continue
                    key.data.sendall(data)
                except OSError:
                    return
    finally:
        selector.close()


def main() -> None:
    front = TcpFront(int(sys.argv[1]))
    print(json.dumps({"port": front.port}), flush=True)
    for line in sys.stdin:
        mode = line.strip()
        if not mode:
            continue
        print(json.dumps(front.counts() if mode == "counts" else front.set_mode(mode)),
              flush=True)
    front.close()


if __name__ == "__main__":
    main()
