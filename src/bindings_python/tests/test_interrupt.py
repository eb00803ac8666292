"""Ctrl-C (SIGINT) ends every call of the module that waits, within a second, with the default
back-offs: a client's creation against a service it cannot reach, and each call that waits on
the service."""
import os
import re
import signal
import socket
import ssl
import threading
import time

import pytest

from conftest import Recorder, ffi, rows, run_python


def interrupted_within(call, after=0.3):
    """Sends SIGINT to this process `after` seconds into `call` and returns how long the call
    took to raise KeyboardInterrupt once the signal was sent."""
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(after, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
    assert sent, "the call ended before the signal was sent"
    return time.monotonic() - sent[0]


@pytest.fixture
def refused_port():
    """A loopback port bound but never listening: every connection is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def tls_port(emulator):
    """A loopback port that speaks TLS (with the emulator's certificate) and serves nothing: a
    request in plain HTTP fails its handshake, and the connection closes without an answer."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(emulator.pki.server_cert, emulator.pki.server_key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            try:
                with context.wrap_socket(sock, server_side=True) as tls:
                    tls.recv(1)
            except (OSError, ssl.SSLError):
                sock.close()

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    listener.close()


@pytest.fixture
def silent_port():
    """A loopback port that listens but never accepts: a request is sent and never answered."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    yield s.getsockname()[1]
    s.close()


INTERRUPTED_CREATION = """
import os, signal, sys, threading, time, _python_ffi as m
m.bootstrap("x")
properties = {"url": sys.argv[1], "account": "A", "user": "U", "private_key_file": sys.argv[2]}
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(1.5, interrupt).start()
try:
    m.PyClient("interrupted", "DB", "SCHEMA", "PIPE", properties=properties)
    print("created")
except KeyboardInterrupt:
    print("interrupted after %.3f" % (time.monotonic() - sent[0]))
"""


@pytest.mark.parametrize("service", ["refused_port", "silent_port"])
def test_interrupt_ends_creation(config, service, request):
    # In a process of its own: a creation that ignores the signal retries for two hours.
    port = request.getfixturevalue(service)
    p = run_python(INTERRUPTED_CREATION, {"BR_LOG_LEVEL": "error"}, timeout=30,
                   args=[f"http://127.0.0.1:{port}", config["private_key_file"]])
    m = re.fullmatch(r"interrupted after (\S+)", p.stdout.strip())
    assert m, p.stdout + p.stderr
    assert float(m.group(1)) < 1.0


# Each call that waits on the service, with the service holding the answer it waits for.
WAITS = {
    "open_channel": ("open_channel", lambda c, ch: c.open_channel("held_open", Recorder())),
    "drop_channel": ("drop_channel", lambda c, ch: c.drop_channel("held_drop")),
    "get_channel_statuses": ("channel_status", lambda c, ch: c.get_channel_statuses(["held"])),
    "get_channel_status": ("channel_status", lambda c, ch: ch.get_channel_status()),
    "channel.wait_for_flush": ("insert_rows", lambda c, ch: ch.wait_for_flush()),
    "client.wait_for_flush": ("insert_rows", lambda c, ch: c.wait_for_flush()),
    "channel.close": ("insert_rows", lambda c, ch: ch.close()),
    "client.close": ("insert_rows", lambda c, ch: c.close()),
    "creation": ("hostname", None),
}


@pytest.mark.parametrize("name", list(WAITS))
def test_interrupt_ends_each_wait(client, config, emulator, name):
    op, call = WAITS[name]
    if call is None:
        emulator.add_fault(kind="slow", op=op, delay_ms=8000, count=1)
        took = interrupted_within(
            lambda: ffi.PyClient("held_client", "DB", "SCHEMA", "PIPE", properties=config))
        assert took < 1.0
        return
    channel, _ = client.open_channel(f"interrupted_{name.replace('.', '_')}", Recorder())
    if op == "insert_rows":
        channel.append_rows(rows(0, 2), 2, False, "0", "1")
    # The status cache's pass in progress (if any) ends first, so that the next one is held; the
    # status that the open made known for the channel is dropped once unasked for 2 s, so that
    # the channel's own query waits for a pass too.
    time.sleep(0.1 if op != "channel_status" else 4.0)
    emulator.add_fault(kind="slow", op=op, delay_ms=3000 if op == "insert_rows" else 8000, count=None)
    try:
        took = interrupted_within(lambda: call(client, channel))
    finally:
        emulator.clear_faults()
    assert took < 1.0


CREATION_WARNINGS = """
import os, signal, sys, threading, time, _python_ffi as m
m.bootstrap("x")
properties = {"url": sys.argv[2], "account": "A", "user": "U", "private_key_file": sys.argv[1]}
threading.Timer(4.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    m.PyClient("warned", "DB", "SCHEMA", "PIPE", properties=properties)
except KeyboardInterrupt:
    print("interrupted")
"""

LOOKUP_WARNING = r"IngestClient\.new: account host lookup for DB\.SCHEMA\.PIPE\.warned: attempt 1 failed: "


@pytest.mark.parametrize("case", ["refused", "http to an https port"])
def test_creation_warns_of_failed_attempts_at_a_bounded_rate(config, refused_port, tls_port,
                                                             case):
    # For 4.5 s the creation fails the account host lookup; its failures are logged at warn at
    # most once in 10 s, with what the attempt met.
    # A refused address is tried about once a second (0.75 to 1.25 s apart): each attempt is
    # logged at debug, and the outage once at warn, by the client's reconnect gate.
    # An HTTPS port spoken to in plain HTTP closes each connection without an answer: the
    # default back-offs fail two attempts (after 0 and 1 to 1.5 s), each logged at info, and the
    # warning says what the scheme should be. A third (after 3 to 4.5 s, if it comes before the
    # interrupt) is the third drop in a row, which takes the address down: it is logged at
    # debug, as a probe about a second later is, and the outage once at warn, with the same
    # hint, by the client's reconnect gate.
    refused = case == "refused"
    url = f"http://127.0.0.1:{refused_port if refused else tls_port}"
    p = run_python(CREATION_WARNINGS, {"BR_LOG_LEVEL": "debug"}, timeout=60,
                   args=[config["private_key_file"], url])
    assert p.stdout.strip() == "interrupted", p.stdout + p.stderr
    attempts = re.findall(r"\| (DEBUG|INFO) \|.*Failed to execute the request at retry_count=\d+ "
                          r"for api=get_subdomain_name", p.stderr)
    warnings = [line for line in p.stderr.splitlines() if " | WARN | " in line]
    if refused:
        assert attempts.count("DEBUG") >= 4 and "INFO" not in attempts, p.stderr
        assert len(warnings) == 2, p.stderr
        assert re.search(r"ReconnectGates: http://127\.0\.0\.1:\d+ does not take connections: "
                         r".*\(Connection refused\)\. Its requests wait for it.* "
                         r"client=DB\.SCHEMA\.PIPE\.warned$", warnings[0]), warnings[0]
        assert re.search(LOOKUP_WARNING + r".*Couldn't connect to server.*\(Connection refused\).* "
                         r"Retrying when http://127\.0\.0\.1:\d+ takes connections\.$",
                         warnings[1]), warnings[1]
    else:
        assert attempts[:2] == ["INFO", "INFO"], p.stderr
        assert set(attempts[2:]) <= {"DEBUG"}, p.stderr
        hint = (r".*(Empty reply from server|Connection reset by peer); the URL is http://, and a "
                r"port that speaks HTTPS answers a plain-HTTP request so: if the service is "
                r"reached over HTTPS, its URL must begin with https://")
        lookup = [w for w in warnings if "IngestClient.new" in w]
        assert len(lookup) == 1, p.stderr
        assert re.search(LOOKUP_WARNING + hint + r".* Retrying after ", lookup[0]), lookup[0]
        gate = [w for w in warnings if "ReconnectGates" in w]
        assert len(gate) == min(1, len(attempts) - 2), p.stderr
        assert len(warnings) == 1 + len(gate), p.stderr
        if gate:
            assert re.search(r"ReconnectGates: http://127\.0\.0\.1:\d+ closes its connections "
                             r"without an answer: " + hint + r"\. Its requests wait for it",
                             gate[0]), gate[0]


def test_client_closes_after_an_interrupted_channel_close(booted, config, emulator):
    # The interrupted close went on in the background for a moment and still claimed the
    # channel: the client's close found it "closing" and failed with CloseAllChannelsFailedError.
    for round in range(3):
        client = ffi.PyClient("interrupted_close", "DB", "SCHEMA", "PIPE", properties=config)
        channel, _ = client.open_channel(f"interrupted_close_{round}", Recorder())
        channel.append_rows(rows(0, 2), 2, False, "0", "1")
        time.sleep(0.1)
        emulator.add_fault(kind="slow", op="insert_rows", delay_ms=3000, count=None)
        try:
            interrupted_within(channel.close)
            client.close(wait_for_flush=False)
        finally:
            emulator.clear_faults()
        assert client.is_closed() and channel.is_closed(), round
