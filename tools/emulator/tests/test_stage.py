"""File mode through the azurite stage: upload with the handed-out SAS, register, count rows."""

import base64
import http.client
import os
import socket
import ssl
import subprocess
import time
import urllib.error

import pytest
import zstandard

from conftest import make_client
from nv_emulator import EmulatorClient
from nv_emulator.service import RowCounter, count_rows
from wire import (encrypt, encrypt_file, fragment, ndjson, no_request_served_through_outage,
                  upload_blob)


@pytest.fixture
def fresh(stage_emu):
    stage_emu.reset()
    stage_emu.clear_faults()
    c = make_client(stage_emu).login()
    yield c
    c.close()


def kinds(emu):
    return {v["kind"] for v in emu.violations()}


def register(c, emu, name, rows, count, start, end, file_name, info=None, tamper=None,
             content=encrypt_file):
    info = info or c.pipe_info().json()
    loc = info["stage_location"]
    data, iv = content(rows, info["encryption_info"]["pipe_key"])
    status, etag, path = upload_blob(loc, emu.ca_file, file_name, data)
    assert status == 201
    frag = fragment(path, etag, data, rows, count, start, end, iv, info)
    if tamper:
        tamper(frag)
    return c.insert_files(name, [frag])


def test_stage_is_reached_under_its_host_name_with_the_test_ca(stage_emu):
    port = stage_emu.azurite.port
    ctx = ssl.create_default_context(cafile=stage_emu.ca_file)
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="devstoreaccount1.blob.localhost") as s:
            assert s.version() in ("TLSv1.2", "TLSv1.3")
    # curl resolves *.localhost to loopback by itself, as the library's HTTP client does.
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                          stage_emu.ca_file, f"https://devstoreaccount1.blob.localhost:{port}/"
                          "stage?restype=container"], capture_output=True, text=True, timeout=30)
    assert out.stdout in ("403", "404", "401"), out


def test_file_round_trip_counts_rows(fresh, stage_emu):
    fresh.open("f")
    r = register(fresh, stage_emu, "f", ndjson(100), 100, "1", "100", "0")
    assert r.status == 200, r.body
    assert fresh.insert_rows("f", ndjson(5, 100), "101", "105").status == 200
    r = register(fresh, stage_emu, "f", ndjson(50, 105), 50, "106", "155", "1")
    assert r.status == 200, r.body
    ch = stage_emu.channels()["DB/SCH/PIPE/f"]
    assert (ch["rows_committed"], ch["last_committed_offset_token"]) == (155, "155")
    assert (ch["file_fragments"], ch["row_batches"]) == (2, 1)
    assert stage_emu.state()["counters"]["fragments_verified"] == 2
    assert stage_emu.violations() == []


def test_wrong_row_count_is_a_violation(fresh, stage_emu):
    fresh.open("f")
    assert register(fresh, stage_emu, "f", ndjson(10), 11, "1", "11", "0").status == 200
    assert kinds(stage_emu) == {"row_count"}
    assert stage_emu.channels()["DB/SCH/PIPE/f"]["rows_committed"] == 10
    assert read_by_workers(stage_emu) == (1 if stage_emu.workers else 0)


def read_by_workers(emu) -> int:
    return emu.state()["counters"].get("fragments_read_by_workers", 0)


def two_frames(rows, key):
    half = rows.index(b"\n", len(rows) // 2) + 1
    z = zstandard.ZstdCompressor(level=3)
    return encrypt(z.compress(rows[:half]) + z.compress(rows[half:]), key)


def other_iv(rows, key):
    data, _ = encrypt_file(rows, key)
    return data, base64.b64encode(os.urandom(16)).decode()


def other_key(rows, key):
    return encrypt_file(rows, base64.b64encode(os.urandom(32)).decode())


def truncated(rows, key):
    return encrypt(zstandard.ZstdCompressor(level=3).compress(rows)[:-8], key)


def in_pieces(rows, key):
    # Written by a streaming compressor: the frame does not declare its size.
    out = zstandard.ZstdCompressor(level=3).compressobj()
    plain = b"".join(out.compress(rows[i:i + 7]) for i in range(0, len(rows), 7)) + out.flush()
    return encrypt(plain, key)


@pytest.mark.parametrize("tamper,kind,status", [
    (lambda f: f.update(file_etag='"other"'), "fragment_field", 200),
    (lambda f: f.update(iv_base64="AAAA"), "fragment_content", 400),
    (lambda f: f.update(iv_base64=7), "fragment_content", 400),
    (lambda f: f.update(master_key_id="99"), "fragment_field", 400),
    (lambda f: f.update(file_path="stage/elsewhere/0.ndjson"), "fragment_path", 400),
    (lambda f: f.update(file_path=f["file_path"].replace(".ndjson", "x.ndjson")),
     "fragment_missing", 400),
    (lambda f: f.pop("min_append_timestamp_ms"), "json_members", 400),
])
def test_fragment_checks(fresh, stage_emu, tamper, kind, status):
    fresh.open("f")
    r = register(fresh, stage_emu, "f", ndjson(3), 3, "1", "3", "0", tamper=tamper)
    assert r.status == status
    assert kind in kinds(stage_emu)


def random_rows(n: int) -> bytes:
    """Rows that hardly compress, so that the stored file spans several read pieces."""
    return b"".join(b'{"id":%d,"blob":"%s"}\n' % (i, os.urandom(60).hex().encode())
                    for i in range(n))


@pytest.mark.parametrize("content,extra_rows,kinds_found,status", [
    (encrypt_file, 0, set(), 200),
    (in_pieces, 0, set(), 200),
    (two_frames, 0, set(), 200),
    (other_iv, 0, {"fragment_content"}, 400),
    (other_key, 0, {"fragment_content"}, 400),
    (truncated, 0, {"fragment_content"}, 400),
    (encrypt_file, 1, {"row_count"}, 200),
], ids=["plain", "streamed", "two-frames", "wrong-iv", "wrong-key", "truncated", "rows-count"])
def test_file_content_is_checked_where_it_is_read(fresh, stage_emu, content, extra_rows,
                                                  kinds_found, status):
    """With workers the worker reads the file and the owner still records what is wrong."""
    fresh.open("f")
    rows = random_rows(20000)
    r = register(fresh, stage_emu, "f", rows, 20000 + extra_rows, "1", "2", "0", content=content)
    assert r.status == status, r.body
    assert kinds(stage_emu) == kinds_found
    assert read_by_workers(stage_emu) == (1 if stage_emu.workers else 0)
    committed = stage_emu.channels()["DB/SCH/PIPE/f"]["rows_committed"]
    assert committed == (20000 if status == 200 else 0)


@pytest.mark.parametrize("text", [b"", b"a", b"a\n", b"\n\na\n\nbb\n\n", b"ab\ncd", b"\n"])
def test_row_count_does_not_depend_on_how_the_text_is_cut(text):
    rows = sum(1 for line in text.split(b"\n") if line)
    assert count_rows(text) == rows
    for cut in range(len(text) + 1):
        for cut2 in range(cut, len(text) + 1):
            counter = RowCounter()
            for piece in (text[:cut], text[cut:cut2], text[cut2:]):
                counter.feed(piece)
            assert counter.total() == rows, (text, cut, cut2)


def test_stage_address_keeps_connections_and_takes_expect_continue(fresh, stage_emu):
    """As a blob client uses it: a PUT announced with Expect: 100-continue, then HEAD and GET of
    several blobs on the same connection (with several azurite processes they live in different
    ones)."""
    loc = fresh.pipe_info().json()["stage_location"]
    container, _, prefix = loc["location"].partition("/")
    sas = loc["creds"]["AZURE_SAS_TOKEN"]
    port = stage_emu.azurite.port
    host = f"devstoreaccount1.blob.localhost:{port}"
    ctx = ssl.create_default_context(cafile=stage_emu.ca_file)
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    with ctx.wrap_socket(raw, server_hostname="devstoreaccount1.blob.localhost") as conn:
        f = conn.makefile("rb")

        def answer():
            status = int(f.readline().split()[1])
            headers = {}
            while (line := f.readline()) not in (b"\r\n", b""):
                k, _, v = line.decode().partition(":")
                headers[k.strip().lower()] = v.strip()
            return status, headers

        blobs = {f"{prefix}k{i}.ndjson": os.urandom(100_000 + i) for i in range(6)}
        for blob, data in blobs.items():
            conn.sendall(f"PUT /{container}/{blob}?{sas} HTTP/1.1\r\nHost: {host}\r\n"
                         "x-ms-blob-type: BlockBlob\r\nx-ms-version: 2021-08-06\r\n"
                         f"Content-Length: {len(data)}\r\nExpect: 100-continue\r\n\r\n".encode())
            assert answer()[0] == 100
            conn.sendall(data)
            status, headers = answer()
            assert status == 201
            f.read(int(headers.get("content-length", 0)))
        for blob, data in blobs.items():
            for method in ("HEAD", "GET"):
                conn.sendall(f"{method} /{container}/{blob}?{sas} HTTP/1.1\r\nHost: {host}\r\n"
                             "x-ms-version: 2021-08-06\r\n\r\n".encode())
                status, headers = answer()
                assert (status, int(headers["content-length"])) == (200, len(data))
                if method == "GET":
                    assert f.read(len(data)) == data


def test_rotated_pipe_key_still_decrypts_older_files(fresh, stage_emu):
    fresh.open("f")
    old = fresh.pipe_info().json()
    stage_emu.rotate_pipe_key()
    new = fresh.pipe_info().json()
    assert new["encryption_info"]["pipe_key_id"] != old["encryption_info"]["pipe_key_id"]
    assert register(fresh, stage_emu, "f", ndjson(2), 2, "1", "2", "0", info=old).status == 200
    assert register(fresh, stage_emu, "f", ndjson(2), 2, "3", "4", "1", info=new).status == 200
    assert stage_emu.violations() == []


@pytest.mark.parametrize("how", ["control", "fault"])
def test_revoked_stage_access_answers_403_until_new_pipe_info(fresh, stage_emu, how):
    old = fresh.pipe_info().json()["stage_location"]
    data = b"x" * 10
    assert upload_blob(old, stage_emu.ca_file, "a", data)[0] == 201
    if how == "control":
        stage_emu.revoke_stage_access()
    else:
        stage_emu.add_fault(kind="stage_forbidden", op="pipe_info")
    new = fresh.pipe_info().json()["stage_location"]
    assert upload_blob(old, stage_emu.ca_file, "b", data)[0] == 403
    assert upload_blob(new, stage_emu.ca_file, "b", data)[0] == 201


def test_stage_outage_refuses_then_resets_handshakes_then_serves_at_the_same_address(front_emu):
    """While the service stays up, the stage's address refuses connections, then accepts each
    one and resets it during the TLS handshake, then serves again where it was: the pipe
    information keeps naming it throughout."""
    c = make_client(front_emu).login()
    loc = c.pipe_info().json()["stage_location"]
    hostname, _, port = f"{loc['storage_account']}.{loc['storage_endpoint']}".rpartition(":")
    ctx = ssl.create_default_context(cafile=front_emu.ca_file)
    assert upload_blob(loc, front_emu.ca_file, "before", b"x" * 10)[0] == 201
    # A connection open when the address goes down is cut.
    kept = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(port)), timeout=10),
                           server_hostname=hostname)
    control = EmulatorClient(front_emu.url, front_emu.ca_file)

    assert control.stage_outage("refuse") == {"mode": "refuse", "resets": 0}
    try:
        assert kept.recv(1) == b""
    except OSError:
        pass
    kept.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", int(port)), timeout=10).close()

    assert control.stage_outage("reset") == {"mode": "reset", "resets": 0}
    for _ in range(2):
        raw = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        with pytest.raises((ConnectionResetError, ssl.SSLError)):
            ctx.wrap_socket(raw, server_hostname=hostname)
        raw.close()

    assert control.stage_outage("up") == {"mode": "up", "resets": 2}
    assert upload_blob(loc, front_emu.ca_file, "after", b"y" * 10)[0] == 201
    assert c.pipe_info().json()["stage_location"]["storage_endpoint"] == loc["storage_endpoint"]
    assert front_emu.violations() == []
    c.close()


def test_stage_outage_needs_a_front_of_the_emulators_own(stage_emu):
    control = EmulatorClient(stage_emu.url, stage_emu.ca_file)
    with pytest.raises(urllib.error.HTTPError) as refused:
        control.stage_outage("sideways")
    assert refused.value.code == 400
    if stage_emu.stage_shards > 1:
        assert control.stage_outage("up") == {"mode": "up", "resets": 0}
        return
    with pytest.raises(urllib.error.HTTPError) as refused:
        control.stage_outage("refuse")
    assert refused.value.code == 400
    assert "no front" in refused.value.read().decode()


@pytest.mark.parametrize("mode", ["refuse", "reset"])
def test_no_connection_is_served_through_a_stage_outage(front_emu, mode):
    """A client that reconnects the moment its connection is cut, as a blob client retrying a
    keep-alive connection does, is not served again until the address comes back: the address
    stops serving before its open connections are cut."""
    c = make_client(front_emu).login()
    loc = c.pipe_info().json()["stage_location"]
    container = loc["location"].partition("/")[0]
    hostname, _, port = f"{loc['storage_account']}.{loc['storage_endpoint']}".rpartition(":")
    request = (f"GET /{container}?restype=container&{loc['creds']['AZURE_SAS_TOKEN']} HTTP/1.1\r\n"
               f"Host: {hostname}:{port}\r\nx-ms-version: 2021-08-06\r\n\r\n").encode()
    no_request_served_through_outage(int(port), hostname, front_emu.ca_file, request,
                                     front_emu.stage_outage, mode)
    c.close()


def test_a_stage_can_come_back_under_a_new_access_policy(front_emu):
    """`stage_outage(mode, revoke=True)` replaces the stored access policy before the address
    switches: a SAS handed out before, during the outage as well, gets 403 when the stage is
    back; pipe information fetched afterwards carries one that the stage accepts."""
    c = make_client(front_emu).login()
    before = c.pipe_info().json()["stage_location"]
    assert upload_blob(before, front_emu.ca_file, "before", b"x" * 10)[0] == 201
    assert front_emu.stage_outage("refuse") == {"mode": "refuse", "resets": 0}
    during = c.pipe_info().json()["stage_location"]
    assert front_emu.stage_outage("up", revoke=True) == {"mode": "up", "resets": 0}
    for stale in (before, during):
        assert upload_blob(stale, front_emu.ca_file, "stale", b"y" * 10)[0] == 403
    after = c.pipe_info().json()["stage_location"]
    assert after["storage_endpoint"] == before["storage_endpoint"]
    assert upload_blob(after, front_emu.ca_file, "after", b"z" * 10)[0] == 201
    # Through the control endpoint, as a test in another process switches it.
    control = EmulatorClient(front_emu.url, front_emu.ca_file)
    assert control.stage_outage("reset", revoke=True)["mode"] == "reset"
    assert control.stage_outage("up") == {"mode": "up", "resets": 0}
    assert upload_blob(after, front_emu.ca_file, "revoked", b"w" * 10)[0] == 403
    assert front_emu.state()["counters"]["stage_revocations"] == 2
    assert front_emu.violations() == []
    c.close()


def test_a_stage_can_forget_connections_that_idled(front_emu):
    """`stage_forget_idle(after)` makes the stage's address forget a kept-alive connection that
    idled for longer than `after` seconds, as a middlebox whose idle time-out ran out does: the
    client finds it open, and the next request on it is read and the connection closed
    unanswered. A connection used again sooner, and a fresh one, are served."""
    c = make_client(front_emu).login()
    loc = c.pipe_info().json()["stage_location"]
    container, _, prefix = loc["location"].partition("/")
    hostname, _, port = f"{loc['storage_account']}.{loc['storage_endpoint']}".rpartition(":")
    conn = http.client.HTTPConnection(hostname, int(port), timeout=30)
    conn.sock = ssl.create_default_context(cafile=front_emu.ca_file).wrap_socket(
        socket.create_connection(("127.0.0.1", int(port)), timeout=30), server_hostname=hostname)

    def put(name: str) -> int:
        conn.request("PUT", f"/{container}/{prefix}{name}.ndjson?{loc['creds']['AZURE_SAS_TOKEN']}",
                     body=b"x" * 10, headers={"x-ms-blob-type": "BlockBlob",
                                              "x-ms-version": "2021-08-06"})
        r = conn.getresponse()
        r.read()
        return r.status

    try:
        assert put("kept") == 201
        assert front_emu.stage_forget_idle(0.5) == {"after": 0.5, "forgotten": 0}
        assert put("again-at-once") == 201
        time.sleep(0.8)
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
            put("after-idling")
    finally:
        conn.close()
    assert upload_blob(loc, front_emu.ca_file, "fresh", b"y" * 10)[0] == 201
    control = EmulatorClient(front_emu.url, front_emu.ca_file)
    assert control.stage_forget_idle(None) == {"after": None, "forgotten": 1}
    assert front_emu.violations() == []
    c.close()
