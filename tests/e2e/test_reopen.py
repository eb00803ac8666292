"""A channel opened again, as the README's host loop opens it: its status is the open's answer at
once, never a missing channel, and the loop replays only what an invalidated channel dropped."""
import json
import sys
import time

from conftest import ROOT, Recorder
from test_e2e import assert_no_violations, emulator_channel, make_client  # noqa: F401

sys.path.insert(0, str(ROOT / "examples" / "python"))
import ingest_example  # noqa: E402  (the README's program)


class CountingClient:
    """The client as the README's loop uses it, counting its reopens and every status query that
    failed on the channels it opened."""

    def __init__(self, client):
        self.client, self.opens, self.failed_queries = client, 0, []

    def open_channel(self, name, callback):
        channel, status = self.client.open_channel(name, callback)
        self.opens += 1
        return CountingChannel(channel, self), status


class CountingChannel:
    def __init__(self, channel, counter):
        self.channel, self.counter = channel, counter

    def get_channel_status(self):
        try:
            return self.channel.get_channel_status()
        except RuntimeError as e:
            self.counter.failed_queries.append(json.loads(str(e))["error_code"])
            raise

    def __getattr__(self, name):
        return getattr(self.channel, name)


def test_status_right_after_an_open_is_the_opens_answer(emulator, make_client):
    """The host asks for the channel before it opens it again (the service has dropped it): the
    status that asking left behind must not answer for the channel the open made."""
    client = make_client("reopen_status")
    name = "reopen_status"
    channel, status = client.open_channel(name, Recorder())
    ingest_example.append_after(channel, status.latest_committed_offset_token, 49)
    channel = ingest_example.wait_committed(client, channel, name, 49)
    channel.close(drop=True)
    deadline = time.monotonic() + 10
    while client.get_channel_statuses([name])[name].status_code != \
            "ERR_CHANNEL_DOES_NOT_EXIST_OR_NOT_AUTHORIZED":
        assert time.monotonic() < deadline, "the dropped channel is still reported"
        time.sleep(0.1)

    channel, opened = client.open_channel(name, Recorder())
    began = time.monotonic()
    status = channel.get_channel_status()
    assert time.monotonic() - began < 0.5
    assert (status.status_code, status.latest_committed_offset_token) == \
        (opened.status_code, opened.latest_committed_offset_token)
    ingest_example.append_after(channel, status.latest_committed_offset_token, 99)
    assert ingest_example.wait_committed(client, channel, name, 99) is channel
    assert emulator_channel(emulator, name)["rows_committed"] == 100
    channel.close()
    assert_no_violations(emulator)


def test_readme_loop_replays_once_after_an_invalidation(emulator, make_client):
    """An insert the service refuses invalidates the channel: the README's loop reopens it once,
    replays from the committed offset, and every later status query answers."""
    host = CountingClient(make_client("reopen_loop"))
    name = "reopen_loop"
    channel, status = host.open_channel(name, Recorder())
    ingest_example.append_after(channel, status.latest_committed_offset_token, 49)
    ingest_example.wait_committed(host, channel, name, 49)
    emulator.add_fault(kind="error", op="insert_rows", status=400, count=1)
    ingest_example.append_after(channel, "49", 99)
    ingest_example.wait_committed(host, channel, name, 99)
    # One failure tells the loop the channel was invalidated; none after the reopen.
    assert (host.opens, host.failed_queries) == (2, ["InvalidChannelError"])
    state = emulator_channel(emulator, name)
    assert (state["rows_committed"], state["last_committed_offset_token"]) == (100, "99")
    assert_no_violations(emulator)
