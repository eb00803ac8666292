"""How the end of a channel reaches a Python host: its invalidation after every completion queued
before it, a close without flush that does not wait for the service, and closes after an
invalidation that close the channel and the client."""
import threading
import time

import pytest

from conftest import Recorder, ffi, rows


def open_elastic(client, name, callback):
    """An elastic open finds a channel the service already has: open it plainly first."""
    plain, _ = client.open_channel(name, Recorder())
    plain.close()
    return client.open_channel(name, callback, is_elastic=True)


class HeldFirst(Recorder):
    """Holds its first completion until released, as a host busy elsewhere holds the interpreter
    lock; records what it hears, in order."""

    def __init__(self):
        super().__init__()
        self.entered = threading.Event()
        self.go = threading.Event()
        self.heard = []

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        if not self.entered.is_set():
            self.entered.set()
            self.go.wait(30)
        with self.cond:
            self.heard.append(("complete", list(ranges), ok, code))
        super().mark_complete(ranges, ok, code, message, status, status_name)

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.cond:
            self.heard.append(("invalidate", code))
        super().invalidate_all_pending_futures(ok, code, message, status, status_name)


def test_invalidation_reaches_the_host_after_the_completion_it_holds(client):
    host = HeldFirst()
    channel, _ = open_elastic(client, "held_completion", host)
    first = channel.append_rows(rows(0, 1), 1, True)
    channel.initiate_flush()
    assert host.entered.wait(30)
    channel.invalidate_channel("the host gives up")
    host.go.set()
    assert host.wait_for(lambda h: h.invalidated)
    assert host.heard == [("complete", [first, first], True, None), ("invalidate", "Fatal")]


def slow_faults_hit(emulator) -> int:
    return emulator.state()["counters"].get("faults.slow", 0)


@pytest.mark.parametrize("closing", ["channel", "client"])
def test_close_without_flush_returns_while_the_service_holds_its_answer(booted, config, emulator,
                                                                        closing):
    own = ffi.PyClient("close_no_flush", "DB", "SCHEMA", "PIPE", properties=config)
    recorder = Recorder()
    channel, _ = open_elastic(own, f"held_answer_{closing}", recorder)
    hits = slow_faults_hit(emulator)
    emulator.add_fault(kind="slow", op="insert_rows", delay_ms=5000, count=1)
    first = channel.append_rows(rows(0, 2), 2, True)
    channel.initiate_flush()
    deadline = time.monotonic() + 30
    while slow_faults_hit(emulator) == hits and time.monotonic() < deadline:
        time.sleep(0.01)
    assert slow_faults_hit(emulator) == hits + 1, "the insert never reached the service"

    started = time.monotonic()
    if closing == "channel":
        channel.close(wait_for_flush=False)
    else:
        own.close(wait_for_flush=False)
    took = time.monotonic() - started
    assert took < 1, took
    assert channel.is_closed()
    # The rows on the wire are of unknown outcome, never reported failed.
    assert recorder.wait_for(lambda r: r.completed and r.invalidated)
    assert recorder.completed == [([first, first], False, "RequestOutcomeUnknown")]
    if closing == "channel":
        own.close(wait_for_flush=False)


def invalidate(how, channel, name, emulator, elastic):
    """Invalidates `channel` (named `name`) the way `how` says: the host asks for it, the service
    refuses its insert (400, the channel alone), or the pipe fails over (410, the whole client)."""
    if how == "host":
        channel.invalidate_channel("the host gives up")
        return
    if how == "refused":
        emulator.add_fault(kind="error", op="insert_rows", channel=name, status=400,
                           error_code="ERR_INVALID_ROWS", message="refused", count=None)
    else:
        emulator.add_fault(kind="failover", op="insert_rows", channel=name, count=1)
    channel.append_rows(rows(0, 2), 2, elastic, "0", "1")
    channel.initiate_flush()


@pytest.mark.parametrize("elastic", [False, True], ids=["plain", "elastic"])
@pytest.mark.parametrize("how", ["host", "refused", "failover"])
@pytest.mark.parametrize("order", ["channel_then_client", "client_only"])
def test_close_after_an_invalidation_closes(booted, config, emulator, elastic, how, order):
    """A host's `finally: client.close()` after any invalidation, of the channel or of the whole
    client: the close (with its default flush) skips the flush of the invalid channel and closes
    it and the client, whose background tasks stop."""
    own = ffi.PyClient("close_invalid", "DB", "SCHEMA", "PIPE", properties=config)
    name = f"close_invalid_{how}_{order}_{'elastic' if elastic else 'plain'}"
    recorder = Recorder()
    channel, _ = open_elastic(own, name, recorder) if elastic else own.open_channel(name, recorder)
    invalidate(how, channel, name, emulator, elastic)
    assert recorder.wait_for(lambda r: r.invalidated), "the channel was never invalidated"
    with pytest.raises(RuntimeError) as e:
        channel.append_rows(rows(2, 1), 1, False)
    assert "InvalidChannelError" in str(e.value)
    if order == "channel_then_client":
        channel.close()
        assert channel.is_closed()
    own.close()
    assert own.is_closed()
    assert channel.is_closed()
    assert len(recorder.invalidated) == 1, recorder.invalidated


@pytest.mark.parametrize("closing", ["channel", "client"])
def test_an_invalidation_during_the_close_flush_still_closes(booted, config, emulator, closing):
    """The service refuses the insert that the close waits for: the invalidation ends the flush
    wait and the close goes on as if the channel had been invalid when it began; the host hears
    of the lost rows through its callback."""
    own = ffi.PyClient("close_refused", "DB", "SCHEMA", "PIPE", properties=config)
    name = f"close_refused_{closing}"
    recorder = Recorder()
    channel, _ = own.open_channel(name, recorder)
    emulator.add_fault(kind="error", op="insert_rows", channel=name, status=400,
                       error_code="ERR_INVALID_ROWS", message="refused", count=None)
    channel.append_rows(rows(0, 2), 2, False, "0", "1")
    if closing == "channel":
        channel.close(wait_for_flush=True, timeout_seconds=60)
        assert channel.is_closed()
    own.close(timeout_seconds=60)
    assert own.is_closed() and channel.is_closed()
    assert recorder.wait_for(lambda r: r.invalidated), "the refusal invalidated the channel"
    assert recorder.invalidated[0][1] == "Fatal"
