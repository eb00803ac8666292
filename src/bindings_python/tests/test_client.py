"""PyClient and PyChannel against the service emulator."""
import gc
import json
import sys
import threading
import time
import weakref

import pytest

from conftest import Recorder, ffi, rows, run_python


def engine_error(excinfo) -> dict:
    assert type(excinfo.value) is RuntimeError
    return json.loads(excinfo.value.args[0])


def open_elastic(client, name, callback):
    """An elastic open finds a channel the service already has: open it plainly first."""
    plain, _ = client.open_channel(name, Recorder())
    plain.close()
    return client.open_channel(name, callback, is_elastic=True)


def wait_committed(channel, token, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = channel.get_channel_status()
        if status.latest_committed_offset_token == token:
            return status
        time.sleep(0.1)
    raise AssertionError(f"offset {token} not committed")


def test_client_names_and_format(client):
    assert (client.client_name, client.db_name, client.schema_name, client.pipe_name) == (
        "py_client", "DB", "SCHEMA", "PIPE")
    a, b = client.binary_input_format, client.binary_input_format
    assert a is not b and a == b
    assert isinstance(a, ffi.PyBinaryInputFormat)
    assert not client.is_closed()


def test_profile_file_and_properties(booted, config, tmp_path):
    profile = tmp_path / "profile.json"
    profile.write_text(json.dumps({**config, "user": "WRONG_USER"}))
    c = ffi.PyClient("c", "DB", "SCHEMA", "PIPE", str(profile), {"user": config["user"]})
    c.close()
    with pytest.raises(RuntimeError) as e:
        ffi.PyClient("c", "DB", "SCHEMA", "PIPE", "", {})
    assert engine_error(e)["error_code"] == "InvalidArgument"


@pytest.mark.parametrize("overrides,header", [
    ({"Content-Length": "0"}, "Content-Length"),
    ({"transfer-encoding": "chunked"}, "transfer-encoding"),
    # Set by the library on every insert: a second value may be taken instead of its own.
    ({"Authorization": "Bearer another"}, "Authorization"),
    ({"content-encoding": "gzip"}, "content-encoding"),
    ({"X-Trace": "a\r\nInjected: 1"}, "X-Trace"),
])
def test_header_overrides_that_break_inserts_refuse_the_client(booted, emulator, config,
                                                                overrides, header):
    # Each would make every insert fail or be misread (a second Content-Length of 0 made the
    # service commit an offset holding no rows): the client is not made, and nothing reaches the
    # service.
    before = emulator.state()["counters"].get("requests", 0)
    with pytest.raises(RuntimeError) as e:
        ffi.PyClient("c", "DB", "SCHEMA", "PIPE",
                     properties={**config, "data_header_overrides": json.dumps(overrides)})
    error = engine_error(e)
    assert error["error_code"] == "ConfigError", error
    assert "key=data_header_overrides " in error["message"], error
    assert f"`{header}`" in error["message"], error
    assert emulator.state()["counters"].get("requests", 0) == before


def test_append_flush_status_close(client):
    channel, status = client.open_channel("plain", Recorder())
    assert isinstance(status, ffi.PyChannelStatus)
    assert status.channel_name == "plain" and status.last_error_message is None
    assert status.last_error_offset_upper_bound is None and status.last_error_timestamp_ms is None
    assert (channel.channel_name, channel.db_name, channel.schema_name, channel.pipe_name) == (
        "plain", "DB", "SCHEMA", "PIPE")
    assert channel.append_rows(rows(0, 10), 10, False, "0", "9") is None
    data = bytearray(rows(10, 5))
    assert channel.append_rows(bytes(data), 5, False, start_offset_token="10",
                               end_offset_token="14") is None
    channel.initiate_flush()
    channel.wait_for_flush(0)
    channel.wait_for_flush(timeout_seconds=None)
    client.wait_for_flush(30)
    status = wait_committed(channel, "14")
    assert status.rows_inserted == 15 and status.last_refreshed_on_ms > 0
    statuses = client.get_channel_statuses(["plain", "missing"])
    assert set(statuses) == {"plain", "missing"}
    assert statuses["missing"].status_code == "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED"
    client.initiate_flush()
    assert not channel.is_closed()
    channel.close()
    assert channel.is_closed() and channel.channel_name == "plain"
    assert channel.close() is None  # a second close of a closed channel is quiet
    with pytest.raises(RuntimeError) as e:
        channel.get_channel_status()
    assert engine_error(e)["error_code"] == "ClosedChannelError"
    client.close()
    assert client.is_closed() and client.client_name == "py_client"
    with pytest.raises(RuntimeError) as e:
        client.initiate_flush()
    assert engine_error(e)["error_code"] == "ClosedClientError"


def test_status_requests(client):
    for names, code in [([], "InvalidRequest"), ([f"c{i}" for i in range(1001)], "InvalidRequest")]:
        with pytest.raises(RuntimeError) as e:
            client.get_channel_statuses(names)
        assert engine_error(e)["error_code"] == code


def test_drop_channel(client, emulator):
    channel, _ = client.open_channel("to_drop", Recorder())
    channel.append_rows(rows(0, 3), 3, False, "0", "2")
    client.drop_channel("to_drop")
    assert channel.is_closed()


def test_elastic_append_with_wait_completes(client):
    recorder = Recorder()
    channel, _ = open_elastic(client, "elastic_one", recorder)
    ids = [channel.append_rows(rows(i * 4, 4), 4, True) for i in range(3)]
    assert all(isinstance(i, int) for i in ids) and len(set(ids)) == 3
    channel.initiate_flush()

    assert recorder.wait_for(lambda r: set(ids) <= r.ids(True)), recorder.completed
    for ranges, ok, code in recorder.completed:
        assert len(ranges) % 2 == 0 and ranges == sorted(ranges) and ok and code is None
    channel.close()
    with pytest.raises(RuntimeError) as e:
        channel.close()
    assert engine_error(e)["error_code"] == "ClosedElasticChannelError"


def test_with_wait_refused_on_plain_channel(client):
    channel, _ = client.open_channel("plain_wait", Recorder())
    with pytest.raises(RuntimeError) as e:
        channel.append_rows(rows(0, 1), 1, True)
    assert engine_error(e)["error_code"] == "InvalidRequest"


def test_invalidate_channel_calls_back_on_this_thread(client):
    recorder = Recorder()
    channel, _ = client.open_channel("to_invalidate", recorder)
    caller = threading.get_ident()
    seen = []
    recorder.invalidate_all_pending_futures = lambda *a: seen.append((threading.get_ident(), a))
    channel.invalidate_channel("")
    assert seen and seen[0][0] == caller
    ok, code, message, status, status_name = seen[0][1]
    assert (ok, code, status, status_name) == (False, "Fatal", 500, "Internal Server Error")
    with pytest.raises(RuntimeError) as e:
        channel.append_rows(rows(0, 1), 1, False)
    assert engine_error(e)["error_code"] == "InvalidChannelError"


class NoArgs:
    pass


CONVERSIONS = [
    # (method, args, kwargs, exception, text)
    ("append_rows", ("x", 1, False), {}, TypeError, "argument 'rows'"),
    ("append_rows", (bytearray(b"{}\n"), 1, False), {}, TypeError, "argument 'rows'"),
    ("append_rows", (memoryview(b"{}\n"), 1, False), {}, TypeError, "argument 'rows'"),
    ("append_rows", (b"{}\n", 1.0, False), {}, TypeError, "argument 'num_rows'"),
    ("append_rows", (b"{}\n", 2 ** 63, False), {}, OverflowError, "argument 'num_rows'"),
    ("append_rows", (b"{}\n", 1, 1), {}, TypeError, "argument 'with_wait'"),
    ("append_rows", (b"{}\n", 1, False, 5), {}, TypeError, "argument 'start_offset_token'"),
    ("append_rows", (b"{}\n", 1, False, None, b"x"), {}, TypeError,
     "argument 'end_offset_token'"),
    ("append_rows", (b"{}\n",), {}, TypeError, "PyChannel.append_rows"),
    ("append_rows", (b"{}\n", 1, False), {"nope": 1}, TypeError, "nope"),
    ("close", (), {"timeout_seconds": -1}, OverflowError, "argument 'timeout_seconds'"),
    ("close", (), {"drop": "yes"}, TypeError, "argument 'drop'"),
    ("close", (), {"wait_for_flush": None}, TypeError, "argument 'wait_for_flush'"),
    ("wait_for_flush", (-5,), {}, OverflowError, "argument 'timeout_seconds'"),
    ("wait_for_flush", ("5",), {}, TypeError, "argument 'timeout_seconds'"),
    ("invalidate_channel", (3,), {}, TypeError, "argument 'error_msg'"),
    # A lone surrogate cannot be encoded: a ValueError naming the argument and the problem.
    ("invalidate_channel", ("\ud800",), {}, ValueError,
     "argument 'error_msg': .*surrogates not allowed"),
    ("append_rows", (b"{}\n", 1, False, "\udc00"), {}, ValueError,
     "argument 'start_offset_token': .*surrogates not allowed"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", CONVERSIONS)
def test_channel_argument_errors(client, method, args, kwargs, exc, text):
    channel, _ = client.open_channel("conversions", Recorder())
    with pytest.raises(exc, match=text):
        getattr(channel, method)(*args, **kwargs)
    assert not channel.is_closed()  # nothing reached the engine


CLIENT_CONVERSIONS = [
    ("open_channel", (1, None), {}, TypeError, "argument 'channel_name'"),
    ("open_channel", ("c", Recorder()), {"offset_token": 1}, TypeError,
     "argument 'offset_token'"),
    ("open_channel", ("c", Recorder()), {"is_elastic": "no"}, TypeError,
     "argument 'is_elastic'"),
    ("open_channel", ("a\ud800b", Recorder()), {}, ValueError,
     "argument 'channel_name': .*surrogates not allowed"),
    ("get_channel_statuses", (["\udfff"],), {}, ValueError,
     "argument 'channel_names': .*surrogates not allowed"),
    ("open_channel", ("c",), {}, TypeError, "PyClient.open_channel"),
    ("drop_channel", (None,), {}, TypeError, "argument 'channel_name'"),
    ("get_channel_statuses", (("a",),), {}, TypeError, "argument 'channel_names'"),
    ("get_channel_statuses", (["a", 1],), {}, TypeError, "argument 'channel_names'"),
    ("wait_for_flush", (), {"timeout_seconds": -1}, OverflowError, "argument 'timeout_seconds'"),
    ("close", (), {"timeout_seconds": 2 ** 64}, OverflowError, "argument 'timeout_seconds'"),
    ("close", (), {"wait_for_flush": 0}, TypeError, "argument 'wait_for_flush'"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", CLIENT_CONVERSIONS)
def test_client_argument_errors(client, method, args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        getattr(client, method)(*args, **kwargs)
    assert not client.is_closed()


CONSTRUCTOR_CONVERSIONS = [
    ((1, "d", "s", "p"), {}, TypeError, "argument 'client_name'"),
    (("c", "d", "s", b"p"), {}, TypeError, "argument 'pipe_name'"),
    (("c", "d", "s", "p", 5), {}, TypeError, "argument 'profile_json'"),
    (("c", "d", "s", "p"), {"properties": [("url", "x")]}, TypeError, "argument 'properties'"),
    (("c", "d", "s", "p"), {"properties": {"url": 1}}, TypeError, "argument 'properties'"),
    (("c", "d", "s", "p"), {"properties": {1: "x"}}, TypeError, "argument 'properties'"),
    (("c", "d", "s", "p"), {"properties": {"a": "b"}, "is_table_mode": 1}, TypeError,
     "argument 'is_table_mode'"),
    (("c", "d", "s"), {}, TypeError, "PyClient"),
    (("c", "d", "s", "\ud800"), {}, ValueError, "argument 'pipe_name': .*surrogates not allowed"),
    (("c", "d", "s", "p"), {"properties": {"url": "\ud800"}}, ValueError,
     "argument 'properties': .*surrogates not allowed"),
]


@pytest.mark.parametrize("args,kwargs,exc,text", CONSTRUCTOR_CONVERSIONS)
def test_constructor_argument_errors(booted, args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        ffi.PyClient(*args, **kwargs)


STATUS_SETTERS = [
    ("rows_inserted", "5", TypeError, "argument 'rows_inserted'"),
    ("rows_inserted", 2 ** 63, OverflowError, "argument 'rows_inserted'"),
    ("last_refreshed_on_ms", -1, OverflowError, "argument 'last_refreshed_on_ms'"),
    ("channel_name", None, TypeError, "argument 'channel_name'"),
    ("last_error_message", 3, TypeError, "argument 'last_error_message'"),
]


def test_channel_status_attributes(client):
    _, status = client.open_channel("status_attrs", Recorder())
    status.latest_committed_offset_token = None
    assert status.latest_committed_offset_token is None
    status.latest_committed_offset_token = "42"
    status.rows_inserted = True + 6
    status.norvane_avg_processing_latency_ms = None
    status.last_refreshed_on_ms = 2 ** 64 - 1
    assert (status.latest_committed_offset_token, status.rows_inserted,
            status.norvane_avg_processing_latency_ms, status.last_refreshed_on_ms) == (
        "42", 7, None, 2 ** 64 - 1)
    for name, value, exc, text in STATUS_SETTERS:
        before = getattr(status, name)
        with pytest.raises(exc, match=text):
            setattr(status, name, value)
        assert getattr(status, name) == before
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del status.channel_name
    assert status.channel_name == "status_attrs"
    with pytest.raises(AttributeError):
        status.unknown = 1


def test_waiting_call_releases_the_interpreter_lock(client, emulator):
    channel, _ = client.open_channel("slow", Recorder())
    emulator.add_fault(kind="slow", op="insert_rows", delay_ms=1500, count=1)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        channel.append_rows(rows(0, 2), 2, False, "0", "1")
        started = time.monotonic()
        channel.wait_for_flush(60)
        ended = time.monotonic()
    finally:
        stop.set()
        spinner.join()
    assert ended - started >= 1.0
    inside = [t for t in ticks if started < t < ended]
    assert len(inside) >= 20, (len(inside), ended - started)


class RowBytes(bytes):
    """A bytes subclass, which the channel copies rather than holds."""


def test_large_appends_are_read_from_the_hosts_bytes_and_let_go_once_sent(client, emulator):
    channel, _ = client.open_channel("lent", Recorder())
    appends = [(rows(0, 400), 400), (rows(400, 2), 2), (RowBytes(rows(402, 400)), 400)]
    assert len(appends[0][0]) > 16384 and len(appends[1][0]) < 16384
    before = [sys.getrefcount(data) for data, _ in appends]
    first = 0
    for data, count in appends:
        channel.append_rows(data, count, False, str(first), str(first + count - 1))
        first += count
    del data
    # Only the large plain bytes object is held; the small rows and the subclass were copied.
    assert [sys.getrefcount(data) for data, _ in appends] == [before[0] + 1, *before[1:]]
    channel.wait_for_flush(60)  # a wait ends by letting go of what the channel is done with
    assert [sys.getrefcount(data) for data, _ in appends] == before
    wait_committed(channel, str(first - 1))
    summary = emulator.channels()["DB/SCHEMA/PIPE/lent"]
    assert summary["rows_committed"] == first
    assert summary["bytes_uncompressed"] == sum(len(data) + 1 for data, _ in appends)
    assert emulator.violations() == []


def test_lent_bytes_are_let_go_while_the_host_calls_nothing(client):
    # The main thread gets them back at its next turn in the interpreter, without a call.
    channel, _ = client.open_channel("lent_idle", Recorder())
    data = rows(0, 400)
    before = sys.getrefcount(data)

    def append():
        channel.append_rows(data, 400, False, "0", "399")
        channel.initiate_flush()
    appender = threading.Thread(target=append)
    appender.start()
    appender.join()
    deadline = time.monotonic() + 30
    while sys.getrefcount(data) != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sys.getrefcount(data) == before


def test_dropped_objects_release_the_engine(booted, config):
    def open_one():
        c = ffi.PyClient("gc_client", "DB", "SCHEMA", "PIPE", properties=config)
        recorder = Recorder()
        channel, _ = c.open_channel("gc_channel", recorder)
        channel.append_rows(rows(0, 1), 1, False, "0", "0")
        return c, channel, weakref.ref(recorder)
    c, channel, recorder = open_one()
    del channel
    gc.collect()
    time.sleep(0.5)
    assert recorder() is not None  # the client's cache still holds the open channel
    del c
    deadline = time.monotonic() + 20
    while recorder() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.05)
    assert recorder() is None, "the channel (and its callback) outlived its client"


class Raising(Recorder):
    def mark_complete(self, *args):
        super().mark_complete(*args)
        raise ValueError("mark_complete failed on purpose")

    def invalidate_all_pending_futures(self, *args):
        super().invalidate_all_pending_futures(*args)
        raise KeyError("invalidate failed on purpose")


def test_raising_callback_is_reported_not_leaked(client):
    recorder = Raising()
    channel, _ = client.open_channel("raising", recorder)
    with pytest.raises(RuntimeError) as e:
        channel.invalidate_channel("stop")
    err = engine_error(e)
    assert err["error_code"] == "Fatal"
    assert "Failed to invoke Python invalidate_all_pending_futures callback" in err["message"]
    assert "invalidate failed on purpose" in err["message"]
    assert sys.exc_info() == (None, None, None)
    assert channel.is_closed() is False  # a plain call after it sees no stray exception

    elastic = Raising()
    ch, _ = open_elastic(client, "raising_elastic", elastic)
    ch.append_rows(rows(0, 1), 1, True)
    ch.initiate_flush()
    assert elastic.wait_for(lambda r: r.completed)
    # The informer failed with the callback's error, which invalidates the client.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            client.initiate_flush()
        except RuntimeError as err:
            assert engine_error_text(err)["error_code"] in ("InvalidClientError", "Fatal")
            break
        time.sleep(0.05)
    else:
        raise AssertionError("client stayed valid after a failing callback")


def engine_error_text(err):
    return json.loads(err.args[0])


def test_encoding_error_keeps_the_encoder_error_as_cause(client):
    with pytest.raises(ValueError) as e:
        client.drop_channel("\ud800")
    assert str(e.value).startswith("argument 'channel_name': 'utf-8' codec can't encode")
    assert isinstance(e.value.__cause__, UnicodeEncodeError)


class HalfCallback:
    def mark_complete(self, *args):
        pass


class NotCallable:
    mark_complete = 5

    def invalidate_all_pending_futures(self, *args):
        pass


@pytest.mark.parametrize("callback,missing", [
    (None, "mark_complete"), (3, "mark_complete"), ("callback", "mark_complete"),
    (NoArgs(), "mark_complete"), (HalfCallback(), "invalidate_all_pending_futures"),
    (NotCallable(), "mark_complete")])
def test_callback_without_its_methods_is_refused_at_open(client, callback, missing):
    # Accepted, such an object failed the channel's first completion, and with it the client.
    with pytest.raises(TypeError, match=f"argument 'callback': .*'{missing}'"):
        client.open_channel("callback_refused", callback)
    status = client.get_channel_statuses(["callback_refused"])["callback_refused"]
    assert status.status_code == "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED"


def test_keyboard_interrupt_ends_a_wait(client, emulator):
    import _thread
    channel, _ = client.open_channel("interrupted", Recorder())
    emulator.add_fault(kind="slow", op="insert_rows", delay_ms=8000, count=1)
    channel.append_rows(rows(0, 2), 2, False, "0", "1")
    timer = threading.Timer(0.3, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        channel.wait_for_flush(60)
    timer.join()
    assert time.monotonic() - started < 5
    assert not channel.is_closed()  # only the wait ended


EXIT_WITHOUT_CLOSE = """
import json, sys, _python_ffi as m
m.bootstrap("x")
config = json.loads(sys.argv[1] if len(sys.argv) > 1 else input())
class Cb:
    def mark_complete(self, *a): pass
    def invalidate_all_pending_futures(self, *a): pass
c = m.PyClient("exit_client", "DB", "SCHEMA", "PIPE", properties=config)
ch, _ = c.open_channel("exit_channel", Cb())
ch.append_rows(b'{"a": 1}', 1, False, "0", "0")
print("leaving")
"""


def test_interpreter_exits_with_open_client(config):
    code = "import sys; sys.argv.append(%r)\n" % json.dumps(config) + EXIT_WITHOUT_CLOSE
    p = run_python(code, {"BR_LOG_LEVEL": "warn"}, timeout=60)
    assert p.returncode == 0 and "leaving" in p.stdout, p.stdout + p.stderr
