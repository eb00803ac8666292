"""Servers that cut their open connections, and loopback addresses that a test takes down and
brings back at the same port while whatever serves behind them stays up.

`TrackedConnections` (with `TrackedHandler` on the handler side) keeps a server's open client
connections so that it can cut them all. `OutageFront` is such a server whose address refuses
every connection, accepts each one and resets it once the client's first bytes arrived, or
serves; the stage's TLS front (stage.StageFront) and the byte-level front of the service
(tcp_front.TcpFront) say only what serving a connection is.
"""

from __future__ import annotations

import selectors
import socket
import ssl
import struct
import threading


class TrackedConnections:
    """Keeps the server's open client connections, so that stopping it can cut them all."""

    def __init__(self) -> None:
        self._conns: set = set()
        self._conns_lock = threading.Lock()

    def track(self, conn, alive: bool) -> None:
        with self._conns_lock:
            (self._conns.add if alive else self._conns.discard)(conn)

    def close_connections(self) -> None:
        with self._conns_lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class TrackedHandler:
    """The handler side of TrackedConnections: registers its connection while it serves it, and
    runs the TLS handshake in the connection's own thread (under a short timeout), not in the
    accepting one."""

    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
        super().setup()
        self.server.track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.track(self.connection, False)


def reset_connection(sock: socket.socket) -> None:
    """Closes with a reset rather than an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _reset_after_first_bytes(sock: socket.socket) -> None:
    """Waits for the client's first bytes (its TLS hello), then resets the connection."""
    try:
        sock.settimeout(5)
        sock.recv(1)
    except OSError:
        pass
    reset_connection(sock)


class OutageFront(TrackedConnections):
    """A loopback address in one of three modes: `up` serves each connection it accepts
    (`_serve_connection`, which a subclass defines), `refuse` refuses every connection while the
    port stays held, `reset` accepts each one and resets it once the client's first bytes arrived
    (counted in `resets`). `serve` runs the accepting loop until `stop_serving`; `_switch` changes
    the mode. A subclass may add modes of its own: when it listens in them (`_listens`) and what
    it does with a connection it accepts (`_serve_in_mode`)."""

    MODES = ("up", "refuse", "reset")
    request_queue_size = 1024

    def __init__(self, port: int = 0) -> None:
        TrackedConnections.__init__(self)
        self.socket: socket.socket | None = self._listen(port)
        self.port = self.socket.getsockname()[1]
        # Holds the port while the address is down: bound, never listening, so that no other
        # program takes it and every connection is refused.
        self._holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self._holder.bind(("127.0.0.1", self.port))
        self._cond = threading.Condition()
        self._mode = self._applied = "up"
        self._stopping = False
        self.resets = 0

    def _listen(self, port: int) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port))
        s.listen(self.request_queue_size)
        return s

    def _serve_connection(self, sock: socket.socket, addr) -> None:
        """Serves a connection accepted while the address is up. Runs in the accepting loop and
        tracks the connection before it returns: the loop applies a new mode only after that, so
        an outage then finds the connection to cut."""
        raise NotImplementedError

    def _listens(self, mode: str) -> bool:
        """Whether the address listens now in `mode`; asked by the accepting loop each round."""
        return mode != "refuse"

    def _idle_wait(self, mode: str) -> float:
        """How long the accepting loop may sleep in `mode` before it looks at the mode again."""
        return 0.2

    def _stopped_listening(self, mode: str) -> None:
        """Called by the accepting loop once the address stopped listening in `mode`."""

    def _serve_in_mode(self, mode: str, sock: socket.socket, addr) -> None:
        """Serves a connection accepted in a mode of a subclass's own (one beyond MODES)."""
        raise NotImplementedError

    def serve(self) -> None:
        """Accepts connections until `stop_serving`, applying the mode as it changes."""
        selector = selectors.DefaultSelector()
        listener = self.socket
        selector.register(listener, selectors.EVENT_READ)
        try:
            while True:
                with self._cond:
                    if self._stopping:
                        return
                    mode = self._mode
                listens = self._listens(mode)
                if not listens and listener is not None:
                    selector.unregister(listener)
                    listener.close()
                    listener = self.socket = None
                    self._stopped_listening(mode)
                elif listens and listener is None:
                    listener = self.socket = self._listen(self.port)
                    selector.register(listener, selectors.EVENT_READ)
                with self._cond:
                    self._applied = mode
                    self._cond.notify_all()
                    if listener is None:
                        self._cond.wait_for(lambda: self._stopping or self._mode != mode,
                                            timeout=self._idle_wait(mode))
                        continue
                if not selector.select(self._idle_wait(mode)):
                    continue
                try:
                    sock, addr = listener.accept()
                except OSError:
                    continue
                with self._cond:
                    # The mode read above may be stale: a connection that arrives after the
                    # address went down must meet the outage, not slip through as served.
                    mode = self._mode
                    if mode == "reset":
                        self.resets += 1
                if mode == "refuse":
                    # As the listener's closing resets those still waiting to be accepted.
                    reset_connection(sock)
                elif mode == "reset":
                    threading.Thread(target=_reset_after_first_bytes, args=(sock,),
                                     daemon=True).start()
                elif mode == "up":
                    self._serve_connection(sock, addr)
                else:
                    self._serve_in_mode(mode, sock, addr)
        finally:
            selector.close()

    def _switch(self, mode: str, timeout: float) -> bool:
        """Switches to `mode` (one of MODES); returns once the accepting loop has applied it, and
        False if it has not within `timeout`. Taking the address down stops it serving first and
        then cuts the connections it had open, so that none is served during the outage."""
        with self._cond:
            self._mode = mode
            self._cond.notify_all()
            if not self._cond.wait_for(lambda: self._applied == mode, timeout):
                return False
        # Only once the address has stopped serving: a connection cut while it still served
        # would reconnect at once and be served through the whole outage.
        if mode != "up":
            self.close_connections()
        return True

    def stop_serving(self) -> None:
        with self._cond:
            self._stopping = True
            self._cond.notify_all()

    def close_address(self) -> None:
        """Releases the port; after `serve` has returned."""
        if self.socket is not None:
            self.socket.close()
        self._holder.close()
