"""The TCP front a test puts before the service's address: it passes TLS through to the
emulator untouched, refuses connections at the same port, resets each one after the client's
hello, flaps, drops each one when its request comes, and counts what it accepted."""
import socket
import ssl
import time

import pytest

from nv_emulator.tcp_front import FLAP_REFUSE_S, FLAP_UP_S, TcpFront
from wire import no_request_served_through_outage


def handshake(port: int, ca_file: str) -> None:
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"GET /v2/streaming/hostname HTTP/1.1\r\nHost: x\r\n"
                        b"Connection: close\r\n\r\n")
            assert tls.recv(12).startswith(b"HTTP/1.1")


def test_front_passes_refuses_resets_and_serves_again_at_the_same_port(tls_emu):
    ca_file = tls_emu.info()["ca_file"]
    with TcpFront(int(tls_emu.url.rsplit(":", 1)[1])) as front:
        handshake(front.port, ca_file)
        assert front.set_mode("refuse") == {"mode": "refuse", "accepted": 1, "reset": 0,
                                            "passed": 1, "dropped": 0}
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", front.port), timeout=5)
        front.set_mode("reset")
        with pytest.raises((ConnectionResetError, ssl.SSLError)):
            handshake(front.port, ca_file)
        front.set_mode("up")
        handshake(front.port, ca_file)
        assert front.counts() == {"mode": "up", "accepted": 3, "reset": 1, "passed": 2,
                                  "dropped": 0}


def test_drop_lets_the_handshake_through_and_resets_the_connection_at_the_request(tls_emu):
    """The client meets the service's own certificate, and then no answer: its request never
    reaches the service."""
    ca_file = tls_emu.info()["ca_file"]
    requests = lambda: tls_emu.state()["counters"].get("requests.hostname", 0)  # noqa: E731
    with TcpFront(int(tls_emu.url.rsplit(":", 1)[1])) as front:
        handshake(front.port, ca_file)
        served = requests()
        front.set_mode("drop")
        context = ssl.create_default_context(cafile=ca_file)
        with socket.create_connection(("127.0.0.1", front.port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                try:
                    tls.sendall(b"GET /v2/streaming/hostname HTTP/1.1\r\nHost: x\r\n\r\n")
                    answer = tls.recv(12)
                except (ConnectionResetError, ssl.SSLError):
                    answer = b""
        assert answer == b""
        assert front.counts() == {"mode": "drop", "accepted": 2, "reset": 0, "passed": 1,
                                  "dropped": 1}
        front.set_mode("up")
        handshake(front.port, ca_file)
        assert requests() == served + 1


def test_flap_serves_for_a_moment_then_refuses_and_cuts_what_it_served(tls_emu):
    ca_file = tls_emu.info()["ca_file"]
    with TcpFront(int(tls_emu.url.rsplit(":", 1)[1])) as front:
        front.set_mode("flap")
        context = ssl.create_default_context(cafile=ca_file)
        raw = socket.create_connection(("127.0.0.1", front.port), timeout=5)
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as kept:
            kept.sendall(b"GET /v2/streaming/hostname HTTP/1.1\r\nHost: x\r\n\r\n")
            assert kept.recv(12).startswith(b"HTTP/1.1")
            began = time.monotonic()
            # After its moment the address refuses, and the connection it served is cut.
            while True:
                try:
                    socket.create_connection(("127.0.0.1", front.port), timeout=5).close()
                except (ConnectionRefusedError, ConnectionResetError):
                    break  # refused, or reset as the listener closed with it in its queue
                assert time.monotonic() - began < FLAP_UP_S + 1
            refused_at = time.monotonic()
            kept.settimeout(5)
            try:
                while kept.recv(4096):  # the rest of the answer, then the end
                    pass
            except (ConnectionError, ssl.SSLError):
                pass  # cut with a reset
            # (a connection left open would have timed out above)
            # Then it listens for the next round.
            while True:
                try:
                    handshake(front.port, ca_file)
                    break
                except (ConnectionRefusedError, ConnectionResetError, ssl.SSLError):
                    time.sleep(0.05)
                assert time.monotonic() - refused_at < FLAP_REFUSE_S + 1
            assert time.monotonic() - refused_at >= FLAP_REFUSE_S - 0.3
        assert front.counts()["mode"] == "flap"


@pytest.mark.parametrize("mode", ["refuse", "reset"])
def test_no_connection_is_passed_on_through_an_outage(tls_emu, mode):
    """A client that reconnects the moment its connection is cut is not passed on to the service
    until the address comes back: the address stops passing connections on before it cuts the
    open ones, and a connection it accepts as the mode changes meets the new mode."""
    request = b"GET /_emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with TcpFront(int(tls_emu.url.rsplit(":", 1)[1])) as front:
        no_request_served_through_outage(front.port, "127.0.0.1", tls_emu.info()["ca_file"],
                                         request, front.set_mode, mode)
