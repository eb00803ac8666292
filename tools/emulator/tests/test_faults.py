"""Fault injection: each kind, its matching rules, and the control endpoint over HTTP."""

import http.client
import time

import pytest

from conftest import make_client
from nv_emulator import EmulatorClient
from wire import ndjson


def committed(emu, name="c"):
    ch = emu.channels()[f"DB/SCH/PIPE/{name}"]
    return ch["rows_committed"], ch["last_committed_offset_token"]


@pytest.mark.parametrize("rule,status,code", [
    ({"kind": "error", "status": 503}, 503, "ERR_INTERNAL"),
    ({"kind": "error", "status": 500, "error_code": "X"}, 500, "X"),
    ({"kind": "throttle"}, 429, "ERR_TOO_MANY_REQUESTS"),
    ({"kind": "failover"}, 410, "ERR_PIPE_FAILED_OVER"),
    ({"kind": "switch_to_file_mode"}, 503, "SWITCH_TO_FILE_MODE"),
])
def test_status_bursts_then_recovery(client, tls_emu, rule, status, code):
    client.open("c")
    tls_emu.add_fault(op="insert_rows", count=3, **rule)
    for _ in range(3):
        r = client.insert_rows("c", ndjson(2), "1", "2")
        assert (r.status, r.json()["error_code"]) == (status, code)
        assert r.headers["x-norvane-session"]          # the retry must echo it
    assert client.insert_rows("c", ndjson(2), "1", "2").status == 200
    assert committed(tls_emu) == (2, "2")
    assert tls_emu.violations() == []
    assert tls_emu.state()["spent_faults"][0]["hits"] == 3


def test_fault_without_session_header_expects_none_on_the_retry(client, tls_emu):
    client.open("c")
    client.insert_rows("c", ndjson(1), "1", "1")
    tls_emu.add_fault(kind="error", op="insert_rows", session=False)
    r = client.insert_rows("c", ndjson(1, 1), "2", "2")
    assert r.status == 503 and "x-norvane-session" not in r.headers
    assert client.insert_rows("c", ndjson(1, 1), "2", "2").status == 200
    assert tls_emu.violations() == []


def test_fault_matching_by_op_channel_skip_and_rate(client, tls_emu):
    client.open("a")
    client.open("b")
    tls_emu.add_fault(kind="error", op="insert_rows", channel="b", skip=1, count=None)
    assert client.insert_rows("a", ndjson(1), "1", "1").status == 200
    assert client.insert_rows("b", ndjson(1), "1", "1").status == 200      # skipped
    assert client.insert_rows("b", ndjson(1, 1), "2", "2").status == 503
    assert client.insert_rows("b", ndjson(1, 1), "2", "2").status == 503   # no count limit
    tls_emu.clear_faults()
    assert client.insert_rows("b", ndjson(1, 1), "2", "2").status == 200
    tls_emu.add_fault(kind="throttle", op="insert_rows", rate=0.0, count=None)
    assert client.insert_rows("a", ndjson(1, 1), "2", "2").status == 200


def test_token_expiry_fault_and_refresh(client, tls_emu):
    tls_emu.add_fault(kind="token_expiry", op="channel_status")
    r = client.status(["x"])
    assert r.status == 401 and r.json()["error_code"] == "ERR_TOKEN_EXPIRED"
    assert client.status(["x"]).status == 401          # every token issued so far is void
    assert client.exchange().status == 200
    assert client.status(["x"]).status == 200


def test_expire_tokens_control(client, tls_emu):
    client.open("c")
    client.insert_rows("c", ndjson(1), "1", "1")
    tls_emu.expire_tokens()
    r = client.insert_rows("c", ndjson(1, 1), "2", "2")
    assert r.status == 401 and r.headers["x-norvane-session"]
    client.exchange()
    assert client.insert_rows("c", ndjson(1, 1), "2", "2").status == 200
    assert tls_emu.violations() == []


def test_short_token_lifetime(client, tls_emu):
    tls_emu.set(token_ttl_s=-1)
    client.exchange()
    assert client.status(["x"]).status == 401


def test_uncommitted_conflict_on_open_then_forced_reopen(client, tls_emu):
    tls_emu.add_fault(kind="uncommitted", count=None)
    r = client.open("c", offset="7")
    assert (r.status, r.json()["error_code"]) == (409, "ERR_CHANNEL_HAS_UNCOMMITTED_DATA")
    r = client.open("c", offset="7", fail_on_uncommitted=False)
    assert r.status == 200
    assert r.json()["channel_status"]["last_committed_offset_token"] == "7"
    ch = tls_emu.channels()["DB/SCH/PIPE/c"]
    assert (ch["opens"], ch["forced_reopens"]) == (1, 1)


def test_slow_answers(both_client, both_emu):
    both_emu.add_fault(kind="slow", op="channel_status", delay_ms=300)
    t = time.monotonic()
    assert both_client.status(["x"]).status == 200
    assert time.monotonic() - t >= 0.3


def test_drop_before_processing_commits_nothing(both_client, both_emu):
    both_client.open("c")
    both_client.retry_disconnect = False
    both_emu.add_fault(kind="drop", op="insert_rows", phase="before")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        both_client.insert_rows("c", ndjson(2), "1", "2")
    assert committed(both_emu) == (0, None)
    both_client.conn = None
    assert both_client.insert_rows("c", ndjson(2), "1", "2").status == 200
    assert committed(both_emu) == (2, "2")
    assert both_emu.violations() == []


def test_drop_after_processing_is_answered_again_on_retry(both_client, both_emu):
    both_client.open("c")
    token = both_client.channels["c"].token
    session = both_client.channels["c"].session
    both_client.retry_disconnect = False
    both_emu.add_fault(kind="drop", op="insert_rows", phase="after")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        both_client.insert_rows("c", ndjson(2), "1", "2")
    assert committed(both_emu) == (2, "2")
    both_client.conn = None
    both_client.channels["c"].token, both_client.channels["c"].session = token, session
    r = both_client.insert_rows("c", ndjson(2), "1", "2")
    assert r.status == 200
    assert committed(both_emu) == (2, "2")             # not counted twice
    assert both_client.insert_rows("c", ndjson(1, 2), "3", "3").status == 200
    assert committed(both_emu) == (3, "3")
    assert both_emu.channels()["DB/SCH/PIPE/c"]["replays"] == 1
    assert both_emu.violations() == []


@pytest.mark.parametrize("op,status", [("insert_rows", 500), ("insert_rows", 504),
                                       ("drop_channel", 502), ("drop_channel", 504)])
def test_error_after_processing_carries_the_request_out(both_client, both_emu, op, status):
    """An error answered after the request was carried out: the rows are committed (the resend
    of the batch is a replay, not committed twice), the channel is dropped (a second DELETE finds
    nothing)."""
    both_client.open("c")
    both_emu.add_fault(kind="error", op=op, status=status, phase="after")
    if op == "insert_rows":
        r = both_client.insert_rows("c", ndjson(2), "1", "2")
        assert (r.status, r.json()["error_code"]) == (status, "ERR_INTERNAL")
        assert r.headers["x-norvane-session"]
        assert committed(both_emu) == (2, "2")
        assert both_client.insert_rows("c", ndjson(2), "1", "2").status == 200
        assert committed(both_emu) == (2, "2")
        assert both_emu.channels()["DB/SCH/PIPE/c"]["replays"] == 1
    else:
        r = both_client.drop("c")
        assert (r.status, r.json()["error_code"]) == (status, "ERR_INTERNAL")
        assert both_emu.channels()["DB/SCH/PIPE/c"]["dropped"]
        assert both_client.drop("c").status == 404
        assert both_emu.state()["counters"]["requests.drop_channel"] == 2
    assert both_emu.violations() == []
    with pytest.raises(Exception):
        both_emu.add_fault(kind="error", phase="later")


def test_faults_on_management_and_token_calls(tls_emu):
    c = make_client(tls_emu)
    tls_emu.add_faults([{"kind": "error", "op": "hostname", "status": 502},
                        {"kind": "error", "op": "token", "status": 500},
                        {"kind": "throttle", "op": "pipe_info"}])
    assert c.hostname().status == 502
    assert c.hostname().status == 200
    assert c.exchange().status == 500
    assert c.exchange().status == 200
    assert c.pipe_info().status == 429
    assert c.pipe_info().status == 200
    c.close()


def test_control_endpoint_over_http(emu):
    ctl = EmulatorClient(emu.url, emu.ca_file)
    c = make_client(emu).login()
    c.open("c")
    fid = ctl.add_fault(kind="error", op="insert_rows", status=504)
    assert ctl.state()["faults"][0]["id"] == fid
    assert c.insert_rows("c", ndjson(1), "1", "1").status == 504
    assert c.insert_rows("c", ndjson(1), "1", "1").status == 200
    ctl.set(commit_lag_ms=0)
    ctl.expire_tokens()
    assert c.status(["c"]).status == 401
    c.exchange()
    assert ctl.channels()["DB/SCH/PIPE/c"]["rows_committed"] == 1
    assert ctl.violations() == []
    assert ctl.rotate_pipe_key() == "2"
    ctl.reset()
    assert ctl.state()["counters"] == {}
    with pytest.raises(Exception):
        ctl.add_fault(kind="nonsense")
    c.close()


def test_answer_lost_to_a_client_timeout_is_replayed(client, tls_emu):
    client.open("c")
    client.insert_rows("c", ndjson(1), "1", "1")
    token, session = client.channels["c"].token, client.channels["c"].session
    tls_emu.add_fault(kind="slow", op="insert_rows", delay_ms=600)
    client.conn.sock.settimeout(0.2)      # the connection stands, so only the answer can time out
    client.retry_disconnect = False
    with pytest.raises(TimeoutError):
        client.insert_rows("c", ndjson(1, 1), "2", "2")
    client.close()
    time.sleep(0.6)
    client.channels["c"].token, client.channels["c"].session = token, session
    assert client.insert_rows("c", ndjson(1, 1), "2", "2").status == 200
    assert committed(tls_emu) == (2, "2")
    assert tls_emu.channels()["DB/SCH/PIPE/c"]["replays"] == 1
    assert tls_emu.violations() == []
