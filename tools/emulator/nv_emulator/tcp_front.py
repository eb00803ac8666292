"""A loopback address in front of the service, which a test takes down and brings back at the same
port while the service behind it stays up: it passes the bytes of each connection both ways,
untouched (TLS runs end to end with the service), refuses every connection, or accepts each one
and resets it once the client's first bytes (its TLS hello) arrived. It counts the connections it
accepted, so that a test can see how often a client knocks while the address resets them;
refused connections never reach it. Refused attempts are counted by the kernel instead:
`active_opens()` in a network namespace of the test's own.

    front = TcpFront(emu_port)          # up; the client's url names front.port
    front.set_mode("reset")             # or "refuse", "up"
    front.counts()                      # {"mode", "accepted", "reset", "passed"}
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

from .front import OutageFront, reset_connection

MODES = OutageFront.MODES


def active_opens() -> int:
    """Connections begun (SYNs sent) in this network namespace: a refused attempt counts too."""
    with open("/proc/net/snmp") as f:
        lines = [line.split() for line in f if line.startswith("Tcp:")]
    return int(lines[1][lines[0].index("ActiveOpens")])


class TcpFront(OutageFront):
    def __init__(self, backend_port: int, port: int = 0):
        self.backend_port = backend_port
        self.passed = 0
        super().__init__(port)
        self._thread = threading.Thread(target=self.serve, daemon=True, name="tcp-front")
        self._thread.start()

    @property
    def accepted(self) -> int:
        return self.resets + self.passed

    def set_mode(self, mode: str, timeout: float = 10.0) -> dict:
        """Switches to `mode` and returns the counts once connections meet it. Taking the address
        down stops it passing connections on first and then cuts those it was passing on."""
        if mode not in MODES:
            raise ValueError(f"mode is one of {', '.join(MODES)}")
        if not self._switch(mode, timeout):
            raise RuntimeError(f"the front did not switch to {mode}")
        return self.counts()

    def counts(self) -> dict:
        with self._cond:
            return {"mode": self._mode, "accepted": self.accepted, "reset": self.resets,
                    "passed": self.passed}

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
        # Tracked here, not once its thread has reached the service: an outage that begins
        # before then still finds the connection to cut.
        self.track(client, True)
        with self._cond:
            self.passed += 1
        threading.Thread(target=self._pass_on, args=(client,), daemon=True).start()

    def _pass_on(self, client: socket.socket) -> None:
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
            _pump(client, server)
        finally:
            self.track(client, False)
            self.track(server, False)
            client.close()
            server.close()


def _pump(a: socket.socket, b: socket.socket) -> None:
    """Passes bytes both ways until either side ends."""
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
