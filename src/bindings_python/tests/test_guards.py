"""Arguments the front end refuses before any engine work: texts above the size limits (64 KiB
for names and tokens, 1 MiB for property values and messages); and a process forked after the
runtime started, where nothing would send what the child appends."""
import json
import os
import signal

import pytest

from conftest import Recorder, ffi, rows

NAME = 1 << 16
TEXT = 1 << 20


def invalid_argument(excinfo, argument):
    assert type(excinfo.value) is RuntimeError
    error = json.loads(excinfo.value.args[0])
    assert error["error_code"] == "InvalidArgument", error
    assert argument in error["message"], error
    return error


CLIENT_LIMITS = [
    # (method, args, the argument named)
    ("open_channel", ("c" * (NAME + 1), Recorder()), "channel_name"),
    # 40000 characters, 80000 bytes of UTF-8: refused once encoded.
    ("open_channel", ("é" * 40000, Recorder()), "channel_name"),
    ("open_channel", ("c", Recorder(), "9" * (NAME + 1)), "offset_token"),
    ("drop_channel", ("c" * (NAME + 1),), "channel_name"),
    ("get_channel_statuses", (["a", "c" * (NAME + 1)],), "channel_names"),
]


@pytest.mark.parametrize("method,args,argument", CLIENT_LIMITS)
def test_client_refuses_texts_above_the_limits(client, method, args, argument):
    with pytest.raises(RuntimeError) as e:
        getattr(client, method)(*args)
    invalid_argument(e, argument)
    assert not client.is_closed()


def test_channel_refuses_texts_above_the_limits(client):
    channel, _ = client.open_channel("limits", Recorder())
    for start, end, argument in [("1" * (NAME + 1), None, "start_offset_token"),
                                 ("0", "€" * 30000, "end_offset_token")]:
        with pytest.raises(RuntimeError) as e:
            channel.append_rows(rows(0, 1), 1, False, start, end)
        invalid_argument(e, argument)
    with pytest.raises(RuntimeError) as e:
        channel.invalidate_channel("m" * (TEXT + 1))
    invalid_argument(e, "error_msg")
    assert not channel.is_closed()
    # At the limit a message is taken.
    channel.invalidate_channel("m" * TEXT)


@pytest.mark.parametrize("args,properties,argument", [
    (("c" * (NAME + 1), "DB", "SCHEMA", "PIPE"), {}, "client_name"),
    (("c", "DB", "SCHEMA", "p" * (NAME + 1)), {}, "pipe_name"),
    (("c", "DB", "SCHEMA", "PIPE", "/" * (NAME + 1)), {}, "profile_json"),
    (("c", "DB", "SCHEMA", "PIPE"), {"k" * (NAME + 1): "v"}, "properties"),
    # A value above the limit is named by its key.
    (("c", "DB", "SCHEMA", "PIPE"), {"role": "r" * (TEXT + 1)},
     "properties: the value of role is longer than the limit of 1048576 bytes"),
    # A value just under the limit passes its own check and, with the other properties, trips
    # the whole map's: it is named too.
    (("c", "DB", "SCHEMA", "PIPE"), {"role": "r" * (TEXT - 100)},
     "properties: properties is longer than the limit of 1048576 bytes; its longest value is "
     "that of role (1048476 bytes)"),
    # Every value under the limit, the map as a whole above it, as a properties text would be.
    (("c", "DB", "SCHEMA", "PIPE"), {f"k{i}": "v" * (TEXT // 4) for i in range(4)}, "properties"),
])
def test_constructor_refuses_texts_above_the_limits(booted, config, args, properties, argument):
    with pytest.raises(RuntimeError) as e:
        ffi.PyClient(*args, properties={**config, **properties})
    invalid_argument(e, argument)


def test_constructor_refuses_a_property_no_request_can_carry(booted, config):
    # Within the properties limit, but far above what the head of a request can hold: refused
    # when the client is made, naming the key, rather than retried at every request.
    room = TEXT - sum(len(k) + len(v) for k, v in config.items()) - len("role") - 100
    with pytest.raises(RuntimeError) as e:
        ffi.PyClient("c", "DB", "SCHEMA", "PIPE", properties={**config, "role": "r" * room})
    error = json.loads(e.value.args[0])
    assert error["error_code"] == "ConfigError", error
    assert "key=role " in error["message"], error
    assert len(error["message"]) < 1000, error


FORKED_CHILD = [
    ("append_rows", lambda client, channel: channel.append_rows(rows(1, 1), 1, False, "1", "1")),
    ("channel initiate_flush", lambda client, channel: channel.initiate_flush()),
    ("client initiate_flush", lambda client, channel: client.initiate_flush()),
    ("wait_for_flush", lambda client, channel: channel.wait_for_flush(5)),
]


def test_forked_child_refuses_calls_that_need_the_runtime(client):
    channel, _ = client.open_channel("forked", Recorder())
    channel.append_rows(rows(0, 1), 1, False, "0", "0")
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child reports each call's outcome and leaves without any clean-up
        outcomes = {}
        try:
            signal.alarm(30)  # a hang shows as a signal to the parent
            os.close(read_end)
            for what, call in FORKED_CHILD:
                try:
                    call(client, channel)
                    outcomes[what] = "succeeded"
                except RuntimeError as e:
                    outcomes[what] = "refused" if "forked" in str(e) else str(e)
        finally:
            os.write(write_end, json.dumps(outcomes).encode())
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        reported = pipe.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert json.loads(reported) == {what: "refused" for what, _ in FORKED_CHILD}
    # The parent's channel goes on.
    channel.append_rows(rows(1, 1), 1, False, "1", "1")
    channel.wait_for_flush(30)
