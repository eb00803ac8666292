"""The TCP front a test puts before the service's address: it passes TLS through to the
emulator untouched, refuses connections at the same port, resets each one after the client's
hello, and counts what it accepted."""
import socket
import ssl

import pytest

from nv_emulator.tcp_front import TcpFront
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
                                            "passed": 1}
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", front.port), timeout=5)
        front.set_mode("reset")
        with pytest.raises((ConnectionResetError, ssl.SSLError)):
            handshake(front.port, ca_file)
        front.set_mode("up")
        handshake(front.port, ca_file)
        assert front.counts() == {"mode": "up", "accepted": 3, "reset": 1, "passed": 2}


@pytest.mark.parametrize("mode", ["refuse", "reset"])
def test_no_connection_is_passed_on_through_an_outage(tls_emu, mode):
    """A client that reconnects the moment its connection is cut is not passed on to the service
    until the address comes back: the address stops passing connections on before it cuts the
    open ones, and a connection it accepts as the mode changes meets the new mode."""
    request = b"GET /_emulator/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    with TcpFront(int(tls_emu.url.rsplit(":", 1)[1])) as front:
        no_request_served_through_outage(front.port, "127.0.0.1", tls_emu.info()["ca_file"],
                                         request, front.set_mode, mode)
