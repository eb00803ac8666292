"""The emulated service driven by hand-built requests: every operation, then each check."""

import json
import time
import uuid

import pytest

from conftest import make_client
from nv_emulator import Emulator
from wire import PIPE, ChannelState, keypair_jwt, ndjson


def kinds(emu):
    return {v["kind"] for v in emu.violations()}


def test_every_operation_round_trip(emu):
    c = make_client(emu)
    r = c.hostname()
    assert r.status == 200 and r.headers["content-type"] == "text/plain"
    assert r.body.decode() == "127.0.0.1"
    assert c.exchange().status == 200
    info = c.pipe_info().json()
    loc = info["stage_location"]
    assert loc["location_type"] == "AZURE" and loc["creds"]["AZURE_SAS_TOKEN"]
    assert loc["location"].startswith("stage/") and loc["storage_account"] == "devstoreaccount1"
    assert loc["expiry_time_ms"] > time.time() * 1000
    assert info["encryption_info"]["pipe_key_id"] == "1"

    opened = c.open("ch1", offset="0")
    assert opened.status == 200
    assert opened.json()["channel_status"]["last_committed_offset_token"] == "0"
    for i in range(3):
        r = c.insert_rows("ch1", ndjson(10, 10 * i), str(10 * i + 1), str(10 * i + 10))
        assert r.status == 200, r.body
        assert r.headers["x-norvane-session"]
    r = c.insert_rows("ch1", ndjson(5, 30), "31", "35", compress=False)
    assert r.status == 200

    statuses = c.status(["ch1", "nope"]).json()["channel_statuses"]
    assert list(statuses) == ["ch1"]
    st = statuses["ch1"]
    assert (st["last_committed_offset_token"], st["rows_inserted"]) == ("35", 35)
    assert st["pipe_name"] == PIPE and st["channel_status_code"] == "SUCCESS"

    assert c.telemetry([{"k": 1}, {"k": 2}]).status == 200
    dropped = c.drop("ch1")
    assert dropped.status == 200 and dropped.json() == {"last_committed_offset_token": "35"}
    assert c.drop("ch1").status == 404
    assert c.status(["ch1"]).json() == {"channel_statuses": {}}

    state = emu.state()
    assert state["violations"] == []
    assert state["telemetry_logs"] == 2
    assert state["channels"][f"DB/SCH/{PIPE}/ch1"]["rows_committed"] == 35
    assert state["counters"]["insert_rows.rows"] == 35
    # A channel opened under the name after the drop is a new one, created later, also within the
    # same millisecond; reopening it keeps it.
    created = c.open("ch1").json()["channel_status"]["created_on_ms"]
    assert created > st["created_on_ms"]
    assert c.open("ch1").json()["channel_status"]["created_on_ms"] == created
    assert c.drop("ch1").status == 200
    c.close()


def test_rewritten_account_host_is_the_token_scope(pki_dir):
    with Emulator(scheme="http", pki_dir=pki_dir, workers=0,
                  account_host="my_acct.ingest.localhost") as emu:
        c = make_client(emu)
        assert c.hostname().body == b"my_acct.ingest.localhost"
        assert c.account_host == "my-acct.ingest.localhost"
        assert c.exchange().status == 200
        assert emu.violations() == []
        c.exchange(scope="my_acct.ingest.localhost")
        assert "token_scope" in kinds(emu)


@pytest.mark.parametrize("case,expect", [
    ("wrong key", "issuer fingerprint"),
    ("expired", "iat is not the current time"),
    ("wrong lifetime", "exp - iat"),
    ("not a jwt", "compact JWS"),
])
def test_key_pair_jwt_refusals(tls_emu, tmp_path, case, expect):
    c = make_client(tls_emu)
    if case == "wrong key":
        from nv_emulator.pki import ensure_client_key
        other = ensure_client_key(tmp_path, "other")
        token = keypair_jwt(str(other.private_key), c.account, c.user)
    elif case == "expired":
        token = keypair_jwt(c.private_key_file, c.account, c.user,
                            now_ms=int(time.time() * 1000) - 3_600_000)
    elif case == "wrong lifetime":
        token = keypair_jwt(c.private_key_file, c.account, c.user, lifetime_ms=3_600_000)
    else:
        token = "abc"
    r = c.send("GET", "/v2/streaming/hostname", c.defaults(token, "KEYPAIR_JWT"))
    assert r.status == 401
    assert expect in r.json()["message"]
    assert "credential_rejected" in kinds(tls_emu)


def test_scoped_token_is_required_for_streaming_calls(client, tls_emu):
    client.scoped = "forged.token.value"
    r = client.pipe_info()
    assert r.status == 401 and r.json()["error_code"] == "ERR_TOKEN_EXPIRED"
    client.scoped = keypair_jwt(client.private_key_file, client.account, client.user)
    assert client.pipe_info().status == 401


def test_reused_request_id_is_a_violation(client, tls_emu):
    rid = str(uuid.uuid4())
    client.open("c")
    assert client.insert_rows("c", ndjson(2), "1", "2", request_id=rid).status == 200
    assert tls_emu.violations() == []
    client.insert_rows("c", ndjson(2, 2), "3", "4", request_id=rid)
    assert kinds(tls_emu) == {"request_id_reused"}


@pytest.mark.parametrize("rid,kind", [("ABC", "request_id_malformed"),
                                      (str(uuid.uuid1()), "request_id_malformed")])
def test_malformed_request_id(client, tls_emu, rid, kind):
    client.send("POST", "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:bulk-channel-status",
                client.defaults(client.scoped) + [("Content-Type", "application/json")],
                b'{"channel_names":[]}', request_id=rid)
    assert kind in kinds(tls_emu)


@pytest.mark.parametrize("batches,violation", [
    ([("1", "5"), ("6", "9")], None),
    ([("1", "5"), ("5", "9")], "offset_order"),      # overlaps the committed end
    ([("1", "5"), ("3", "4")], "offset_order"),      # goes back
    ([("9", "2")], "offset_order"),                  # start after end
    ([("a", "b"), ("a", "c")], None),                # not numbers: order is not judged
])
def test_offset_order(client, tls_emu, batches, violation):
    client.open("c")
    for start, end in batches:
        assert client.insert_rows("c", ndjson(3), start, end).status == 200
    assert kinds(tls_emu) == ({violation} if violation else set())


def test_wrong_uncompressed_length_is_a_violation(client, tls_emu):
    client.open("c")
    rows = ndjson(4)
    assert client.insert_rows("c", rows, "1", "4", declared_length=len(rows) - 1).status == 200
    assert kinds(tls_emu) == {"uncompressed_length"}


def test_undecodable_zstd_body_is_refused(client, tls_emu):
    client.open("c")
    r = client.insert_rows("c", b"not zstd", "1", "1", compress=False,
                           extra_headers=[("Content-Encoding", "zstd"),
                                          ("x-norvane-uncompressed-content-length", "8")])
    assert r.status == 400
    assert "zstd_body" in kinds(tls_emu)


def test_continuation_token_must_be_chained(client, tls_emu):
    client.open("c")
    first = client.channels["c"].token
    assert client.insert_rows("c", ndjson(1), "1", "1").status == 200
    r = client.insert_rows("c", ndjson(1, 1), "2", "2", token=first + "x")
    assert r.status == 400 and r.json()["error_code"] == "ERR_CONTINUATION_TOKEN_INVALID"
    assert kinds(tls_emu) == {"continuation_token_not_chained"}
    assert tls_emu.channels()["DB/SCH/PIPE/c"]["rows_committed"] == 1


def test_reopened_channel_refuses_the_old_token_without_a_violation(client, tls_emu):
    client.open("c")
    old = client.channels["c"].token
    client.insert_rows("c", ndjson(1), "1", "1")
    old = client.channels["c"].token
    client.open("c")
    r = client.insert_rows("c", ndjson(1, 1), "2", "2", token=old, session=None)
    assert r.status == 400
    assert tls_emu.violations() == []


@pytest.mark.parametrize("session,expect", [
    ("echo", set()), (None, {"session_not_echoed"}), ("sess-stale", {"session_not_echoed"})])
def test_session_value_is_echoed(client, tls_emu, session, expect):
    client.open("c")
    assert client.insert_rows("c", ndjson(1), "1", "1").status == 200
    assert client.insert_rows("c", ndjson(1, 1), "2", "2", session=session).status == 200
    assert kinds(tls_emu) == expect


def test_first_insert_after_open_carries_no_session(client, tls_emu):
    client.open("c")
    client.insert_rows("c", ndjson(1), "1", "1", session="made-up")
    assert kinds(tls_emu) == {"session_not_echoed"}


def test_header_order_and_values(client, tls_emu):
    client.open("c")
    h = client.defaults(client.scoped)
    swapped = [h[1], h[0]] + h[2:] + [("Content-Type", "application/json")]
    client.send("POST", "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:bulk-channel-status",
                swapped, b'{"channel_names":["c"]}')
    assert kinds(tls_emu) == {"header_order"}
    tls_emu.reset()
    wrong_kind = client.defaults(client.scoped, "KEYPAIR_JWT") + [("Content-Type", "application/json")]
    client.send("POST", "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:bulk-channel-status",
                wrong_kind, b'{"channel_names":["c"]}')
    assert kinds(tls_emu) == {"header_value"}


@pytest.mark.parametrize("body,kind", [
    (b'{"channel_names": ["c"]}', "json_not_compact"),
    (b'{"channel_names":["c"],"channel_names":["d"]}', "json_body"),
    (b'{"names":["c"]}', "json_members"),
])
def test_json_bodies_are_checked(client, tls_emu, body, kind):
    client.send("POST", "/v2/streaming/databases/DB/schemas/SCH/pipes/PIPE:bulk-channel-status",
                client.defaults(client.scoped) + [("Content-Type", "application/json")], body)
    assert kind in kinds(tls_emu)


def test_open_body_member_order(client, tls_emu):
    r = client.send("PUT", client.channel_path("c"),
                    client.defaults(client.scoped) + [("Content-Type", "application/json")],
                    b'{"fail_on_uncommitted_rows":true,"offset_token":"1"}')
    assert r.status == 200
    assert kinds(tls_emu) == {"json_member_order"}


def test_elastic_inserts_carry_no_tokens(client, tls_emu):
    client.open("e")
    client.channels["e"].token = ""
    assert client.insert_rows("e", ndjson(7), "", "", elastic=True).status == 200
    assert client.insert_rows("e", ndjson(3), "", "", elastic=True).status == 200
    ch = tls_emu.channels()["DB/SCH/PIPE/e"]
    assert ch["rows_committed"] == 10 and ch["last_committed_offset_token"] is None
    assert tls_emu.violations() == []


@pytest.mark.parametrize("steps,expect,restarts", [
    # (session sent by each elastic insert after plain inserts, violations, chains begun)
    ([None, "echo", "echo"], set(), 1),                      # a new elastic opening
    ([None, "echo", None, "echo"], set(), 2),                # closed and opened again
    ([None, "echo", "sess-stale"], {"session_not_echoed"}, 1),
    (["made-up"], {"session_not_echoed"}, 0),
    (["echo", "echo"], set(), 0),                            # the plain chain goes on
])
def test_elastic_opening_begins_a_session_chain(client, tls_emu, steps, expect, restarts):
    client.open("c")
    for i in range(2):
        assert client.insert_rows("c", ndjson(1, i), str(i + 1), str(i + 1)).status == 200
    assert client.channels["c"].session
    for i, session in enumerate(steps):
        r = client.insert_rows("c", ndjson(1, 10 + i), "", "", elastic=True, session=session)
        assert r.status == 200 and r.headers["x-norvane-session"]
    assert kinds(tls_emu) == expect
    assert tls_emu.channels()["DB/SCH/PIPE/c"]["session_restarts"] == restarts


def test_commit_lag_delays_the_committed_offset(client, tls_emu):
    tls_emu.set(commit_lag_ms=1000)
    client.open("c")
    client.insert_rows("c", ndjson(2), "1", "2")
    st = client.status(["c"]).json()["channel_statuses"]["c"]
    assert (st["last_committed_offset_token"], st["rows_inserted"]) == (None, 0)
    deadline = time.monotonic() + 10
    while st["rows_inserted"] == 0 and time.monotonic() < deadline:
        time.sleep(0.1)
        st = client.status(["c"]).json()["channel_statuses"]["c"]
    assert (st["last_committed_offset_token"], st["rows_inserted"]) == ("2", 2)


def test_rows_that_are_not_json_count_as_row_errors(client, tls_emu):
    client.open("c")
    client.insert_rows("c", b'{"a":1}\nnot json\n', "1", "2")
    st = client.status(["c"]).json()["channel_statuses"]["c"]
    assert st["rows_error_count"] == 1 and st["rows_inserted"] == 2
    assert tls_emu.violations() == []


@pytest.mark.parametrize("body,blank", [
    (b'{"a":1}\n{"a":2}\n', 0),
    (b'{"a":1}\n\n{"a":2}\n', 1),          # an append's rows that ended in a newline
    (b'{"a":1}\n{"a":2}\n\n', 1),
    (b'\n{"a":1}\n', 1),
])
def test_blank_lines_in_a_row_body_are_a_violation(client, tls_emu, body, blank):
    client.open("c")
    assert client.insert_rows("c", body, "1", "2").status == 200
    assert kinds(tls_emu) == ({"ndjson_body"} if blank else set())
    st = client.status(["c"]).json()["channel_statuses"]["c"]
    assert st["rows_inserted"] == 2 - body.startswith(b"\n")


def test_unknown_channel_and_endpoint(client, tls_emu):
    client.channels["ghost"] = ChannelState("1.1.1.x")
    assert client.insert_rows("ghost", ndjson(1), "1", "1").status == 404
    r = client.send("GET", "/v2/streaming/nothing", client.defaults(client.scoped))
    assert r.status == 404 and "unknown_endpoint" in kinds(tls_emu)


def test_large_batches_are_decoded_and_counted(emu):
    # Large enough that an emulator with worker processes decodes them in a worker.
    import os
    rows = b"".join(b'{"id":%d,"blob":"%s"}\n' % (i, os.urandom(60).hex().encode())
                    for i in range(2000))
    c = make_client(emu).login()
    c.open("big")
    assert c.insert_rows("big", rows, "1", "2000").status == 200
    assert emu.violations() == []
    assert c.insert_rows("big", rows, "2001", "4000", declared_length=len(rows) + 1).status == 200
    assert {v["kind"] for v in emu.violations()} == {"uncompressed_length"}
    assert emu.channels()["DB/SCH/PIPE/big"]["rows_committed"] == 4000
    c.close()


def test_programmatic_access_token_and_role_scope(pki_dir):
    import urllib.parse
    with Emulator(scheme="http", pki_dir=pki_dir, workers=0, pat="pat-secret",
                  role="analyst role") as emu:
        c = make_client(emu)
        kind = "PROGRAMMATIC_ACCESS_TOKEN"
        assert c.send("GET", "/v2/streaming/hostname", c.defaults("wrong", kind)).status == 401
        r = c.send("GET", "/v2/streaming/hostname", c.defaults("pat-secret", kind))
        assert r.status == 200
        scope = "127.0.0.1 session:role:analyst%20role"
        form = urllib.parse.urlencode({
            "grant_type": "urn:ietf:params:oauth:grant-type:token-exchange", "scope": scope,
            "subject_token_type": "programmatic_access_token"})
        r = c.send("POST", "/oauth/token", c.defaults("pat-secret", kind)
                   + [("Content-Type", "application/x-www-form-urlencoded")], form.encode())
        assert r.status == 200
        c.scoped = r.body.decode()
        assert c.pipe_info().status == 200
        assert [v["detail"] for v in emu.violations()] == [
            "unknown programmatic access token"]


def test_new_pipe_key_replaces_the_key_read_back(pki_dir, tmp_path):
    """A restart with new_pipe_key hands out another key under the same id; without it, the
    key read back."""
    state = str(tmp_path / "state.json")
    keys = []
    for new_pipe_key in (False, False, True):
        emu = Emulator(scheme="http", pki_dir=pki_dir, workers=0, state_file=state,
                       new_pipe_key=new_pipe_key).start()
        try:
            c = make_client(emu)
            c.login()
            info = json.loads(c.pipe_info().body)["encryption_info"]
            keys.append((info["pipe_key_id"], info["pipe_key"]))
            c.close()
        finally:
            emu.stop()
    assert keys[0] == keys[1]
    assert keys[2][0] == keys[0][0] and keys[2][1] != keys[0][1]


def test_state_file_keeps_channels_across_a_restart(pki_dir, tmp_path):
    """An emulator started again on the same port with the same state file goes on where the
    first one stopped: committed rows and offsets, and the continuation token chain."""
    state = str(tmp_path / "state.json")
    first = Emulator(scheme="http", pki_dir=pki_dir, workers=0, state_file=state).start()
    c = make_client(first)
    c.login()
    c.open("kept")
    assert c.insert_rows("kept", ndjson(3), "1", "3").status == 200
    port = first.port
    first.stop()
    second = Emulator(scheme="http", pki_dir=pki_dir, workers=0, port=port,
                      state_file=state).start()
    try:
        c.close()
        c.login()   # scoped tokens are not kept
        assert c.insert_rows("kept", ndjson(2, 3), "4", "5").status == 200
        kept = second.channels()["DB/SCH/PIPE/kept"]
        assert (kept["rows_committed"], kept["last_committed_offset_token"]) == (5, "5")
        assert second.violations() == []
    finally:
        second.stop()
        c.close()
