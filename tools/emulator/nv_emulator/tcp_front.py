"""A loopback address in front of the service, which a test takes down and brings back at the same
port while the service behind it stays up: it passes the bytes of each connection both ways,
untouched (TLS runs end to end with the service), refuses every connection, or accepts each one
and resets it once the client's first bytes (its TLS hello) arrived. It counts the connections it
accepted, so that a test can see how often a client knocks while the address resets them;
refused connections never reach it.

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
import struct
import sys
import threading

MODES = ("up", "refuse", "reset")


class TcpFront:
    def __init__(self, backend_port: int, port: int = 0):
        self.backend_port = backend_port
        self._listener = self._listen(port)
        self.port = self._listener.getsockname()[1]
        # Holds the port while the address is down: bound, never listening, so that no other
        # program takes it and every connection is refused.
        self._holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._holder.bind(("127.0.0.1", self.port))
        self._cond = threading.Condition()
        self._mode = self._applied = "up"
        self._stopping = False
        self._open: set[socket.socket] = set()
        self.accepted = self.resets = self.passed = 0
        self._thread = threading.Thread(target=self._serve, daemon=True, name="tcp-front")
        self._thread.start()

    def _listen(self, port: int) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1024)
        return s

    def set_mode(self, mode: str, timeout: float = 10.0) -> dict:
        """Switches to `mode` and returns the counts once connections meet it. Taking the address
        down also cuts the connections it was passing on."""
        if mode not in MODES:
            raise ValueError(f"mode is one of {', '.join(MODES)}")
        with self._cond:
            self._mode = mode
            self._cond.notify_all()
            if mode != "up":
                for s in list(self._open):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            if not self._cond.wait_for(lambda: self._applied == mode, timeout):
                raise RuntimeError(f"the front did not switch to {mode}")
        return self.counts()

    def counts(self) -> dict:
        with self._cond:
            return {"mode": self._mode, "accepted": self.accepted, "reset": self.resets,
                    "passed": self.passed}

    def close(self) -> None:
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        self._thread.join(timeout=10)
        with self._cond:
            for s in list(self._open):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        if self._listener is not None:
            self._listener.close()
        self._holder.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------------ serving

    def _serve(self) -> None:
        selector = selectors.DefaultSelector()
        listener = self._listener
        selector.register(listener, selectors.EVENT_READ)
        try:
            while True:
                with self._cond:
                    if self._stopping:
                        return
                    mode = self._mode
                if mode == "refuse" and listener is not None:
                    selector.unregister(listener)
                    listener.close()
                    listener = self._listener = None
                elif mode != "refuse" and listener is None:
                    listener = self._listener = self._listen(self.port)
                    selector.register(listener, selectors.EVENT_READ)
                with self._cond:
                    self._applied = mode
                    self._cond.notify_all()
                    if listener is None:
                        self._cond.wait_for(lambda: self._stopping or self._mode != mode,
                                            timeout=0.2)
                        continue
                if not selector.select(0.2):
                    continue
                try:
                    sock, _ = listener.accept()
                except OSError:
                    continue
                with self._cond:
                    self.accepted += 1
                    if mode == "reset":
                        self.resets += 1
                    else:
                        self.passed += 1
                target = _reset_after_hello if mode == "reset" else self._pass_on
                threading.Thread(target=target, args=(sock,), daemon=True).start()
        finally:
            selector.close()

    def _pass_on(self, client: socket.socket) -> None:
        try:
            server = socket.create_connection(("127.0.0.1", self.backend_port), timeout=10)
        except OSError:
            _reset(client)
            return
        server.settimeout(None)
        with self._cond:
            self._open.update((client, server))
        try:
            _pump(client, server)
        finally:
            with self._cond:
                self._open.discard(client)
                self._open.discard(server)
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


def _reset(sock: socket.socket) -> None:
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _reset_after_hello(sock: socket.socket) -> None:
    """Waits for the client's first bytes, then resets the connection."""
    try:
        sock.settimeout(5)
        sock.recv(1)
    except OSError:
        pass
    _reset(sock)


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
