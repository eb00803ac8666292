"""File mode through the azurite stage: upload with the handed-out SAS, register, count rows."""

import socket
import ssl
import subprocess

import pytest

from conftest import make_client
from wire import encrypt_file, fragment, ndjson, upload_blob


@pytest.fixture
def fresh(stage_emu):
    stage_emu.reset()
    stage_emu.clear_faults()
    c = make_client(stage_emu).login()
    yield c
    c.close()


def kinds(emu):
    return {v["kind"] for v in emu.violations()}


def register(c, emu, name, rows, count, start, end, file_name, info=None, tamper=None):
    info = info or c.pipe_info().json()
    loc = info["stage_location"]
    data, iv = encrypt_file(rows, info["encryption_info"]["pipe_key"])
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


@pytest.mark.parametrize("tamper,kind,status", [
    (lambda f: f.update(file_etag='"other"'), "fragment_field", 200),
    (lambda f: f.update(iv_base64="AAAA"), "fragment_content", 400),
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
