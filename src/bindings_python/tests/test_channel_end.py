"""How the end of a channel reaches a Python host: its invalidation after every completion queued
before it, also after the callback raised, a close without flush that does not wait for the
service, an invalidation that does not wait for a held answer, the true outcome of an insert
abandoned while the service refuses connections, closes after an invalidation that close the
channel and the client, a close with drop given a timeout that returns by it while the service
refuses connections, a drop whose answer was lost that counts as done and spares a channel opened
since, and a client's close without flush that stops another thread's drop. Answers of 500, 502
and 504 to a request the service carried out: an insert's rows of unknown outcome, a drop that is
done without a second DELETE; and a drop whose status query fails, which never succeeds. A
client's close that ends its open, drop by name or status query under way, after which nothing of
it reaches the service; and a drop that may have dropped the channel saying so when its retry
budget or its timeout ends it."""
import json
import re
import socket
import threading
import time

import pytest

from conftest import Emulator, Recorder, ffi, rows
from nv_emulator.tcp_front import TcpFront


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


class RaisesAtFirst(HeldFirst):
    """Holds its first completion until released and then raises from it, after taking it in, as
    a host whose callback has a bug; keeps the ids still pending (issued, not heard of) when it
    is told to give them up."""

    def __init__(self):
        super().__init__()
        self.issued = []            # future ids in append order
        self.replay = None

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        first = not self.entered.is_set()
        super().mark_complete(ranges, ok, code, message, status, status_name)
        if first:
            raise ValueError("mark_complete failed on purpose")

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.cond:
            self.replay = set(self.issued) - self.ids(True) - self.ids(False)
        super().invalidate_all_pending_futures(ok, code, message, status, status_name)


def test_a_raising_callback_hears_of_every_committed_batch_before_the_invalidation(client,
                                                                                   emulator):
    """The host's first mark_complete raises once three later batches of the channel are
    committed, and a fifth waits in the channel unsent. The raise invalidates the client, but the
    host first hears of every batch the service committed, each ok; none is reported failed, and
    what the invalidation tells it to replay is only what the service never got."""
    host = RaisesAtFirst()
    name = "raises_at_first"
    channel, _ = open_elastic(client, name, host)

    def committed() -> int:
        return channel_state(emulator, name).get("rows_committed", 0)

    for batch in range(4):
        with host.cond:
            host.issued.append(channel.append_rows(rows(batch, 1), 1, True))
        channel.initiate_flush()
        if batch == 0:
            assert host.entered.wait(30)
        deadline = time.monotonic() + 30
        while committed() < batch + 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert committed() == batch + 1
    # Not flushed: it waits for the channel's buffer period, which the invalidation ends first.
    with host.cond:
        host.issued.append(channel.append_rows(rows(4, 1), 1, True))
    host.go.set()
    assert host.wait_for(lambda h: h.invalidated, 60), "the client was never invalidated"
    (_, code, message, _, _), = host.invalidated
    assert code == "InvalidClientError" and "mark_complete failed on purpose" in message, message
    committed_ids = set(host.issued[:committed()])
    assert len(committed_ids) >= 4
    assert host.ids(True) == committed_ids
    assert host.ids(False) == set()
    assert host.replay == set(host.issued) - committed_ids
    assert [h[0] for h in host.heard] == ["complete"] * len(committed_ids) + ["invalidate"]


def counter(emulator, name: str) -> int:
    return emulator.state()["counters"].get(name, 0)


def wait_for_counter(emulator, name: str, value: int, timeout: float = 30,
                     what: str = "") -> None:
    deadline = time.monotonic() + timeout
    while counter(emulator, name) < value and time.monotonic() < deadline:
        time.sleep(0.01)
    assert counter(emulator, name) == value, \
        what or f"{name} is {counter(emulator, name)}, not {value}"


def slow_faults_hit(emulator) -> int:
    return counter(emulator, "faults.slow")


def wait_until_held(emulator, hits_before: int) -> None:
    """Waits until an insert has reached the service and met the slow fault that holds its
    answer (the count of slow faults hit has moved on from `hits_before`)."""
    wait_for_counter(emulator, "faults.slow", hits_before + 1,
                     what="the insert never reached the service")


def lose_a_committed_answer(emulator, front, channel, name, recorder, mode):
    """Has the service commit an elastic insert and hold its answer on a kept-alive connection
    that `front` then cuts, taking new connections the `mode` way from then on ("refuse" or
    "reset"). Returns the ids of the insert answered before and of the insert whose answer is
    lost; the service holds the 4 rows of the two."""
    first = channel.append_rows(rows(0, 1), 1, True)
    channel.initiate_flush()  # answered: its connection stays open for the next insert
    assert recorder.wait_for(lambda r: r.completed)
    hits = slow_faults_hit(emulator)
    emulator.add_fault(kind="slow", op="insert_rows", channel=name, delay_ms=30000, count=1)
    lost = channel.append_rows(rows(1, 3), 3, True)
    channel.initiate_flush()
    wait_until_held(emulator, hits)
    assert channel_state(emulator, name).get("rows_accepted") == 4  # committed, answer held
    front.set_mode(mode)  # the connection is cut
    time.sleep(1)  # the insert's resend meets the outage
    return first, lost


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
    wait_until_held(emulator, hits)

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


def channel_state(emulator, name) -> dict:
    return emulator.channels().get(f"DB/SCHEMA/PIPE/{name}", {})


@pytest.mark.parametrize("closing", [False, True], ids=["invalidated", "closing"])
def test_an_invalidation_is_heard_within_a_second_while_the_service_holds_its_answer(
        booted, config, emulator, closing):
    """The service holds its answer to the insert on the wire for 20 s (default time-outs) when the
    host invalidates the channel: the host hears invalidate_all_pending_futures within a second,
    not when the answer comes; the held insert's rows are of unknown outcome (the service did
    take them), the row behind them is given up and never reaches the service, and a close that
    was waiting for the flush returns as promptly."""
    own = ffi.PyClient("held_invalidation", "DB", "SCHEMA", "PIPE", properties=config)
    name = f"held_invalidation_{'closing' if closing else 'host'}"
    recorder = Recorder()
    channel, _ = open_elastic(own, name, recorder)
    hits = slow_faults_hit(emulator)
    emulator.add_fault(kind="slow", op="insert_rows", channel=name, delay_ms=20000, count=1)
    held = channel.append_rows(rows(0, 2), 2, True)
    channel.initiate_flush()
    wait_until_held(emulator, hits)
    behind = channel.append_rows(rows(2, 1), 1, True)

    closed = {}
    closer = None
    if closing:
        def close():
            channel.close(wait_for_flush=True)
            closed["at"] = time.monotonic()
        closer = threading.Thread(target=close)
        closer.start()
        time.sleep(0.3)
        assert closer.is_alive(), "the close did not wait for the held insert"

    started = time.monotonic()
    channel.invalidate_channel("the host gives up")
    assert time.monotonic() - started < 0.5, "invalidate_channel waited"
    assert recorder.wait_for(lambda r: r.invalidated, timeout=25)
    heard = time.monotonic() - started
    assert heard < 1, f"the host heard of the invalidation after {heard:.1f}s"
    if closer:
        closer.join(25)
        assert not closer.is_alive()
        assert closed["at"] - started < 1, f"the close returned after {closed['at'] - started:.1f}s"
        assert channel.is_closed()
    # The ledger: the held rows were taken by the service and are reported of unknown outcome,
    # never failed; the row behind them is given up and never reached the service.
    assert recorder.completed == [([held, held], False, "RequestOutcomeUnknown")]
    assert recorder.invalidated[0][1] == "Fatal"
    assert behind == held + 1
    assert channel_state(emulator, name).get("rows_accepted") == 2
    own.close(wait_for_flush=False)


class CountingProxy:
    """A TCP front for the emulator: it forwards connections and counts the row inserts, and all
    the requests, that pass through it; refuse() closes its port (connections are refused) and
    cuts the connections it holds, so that nothing reaches the service until resume()."""

    INSERT = re.compile(rb"POST [^ ]*/rows[? ]")
    # The end of a request line: what a client sends at the head of every request.
    REQUEST = b" HTTP/1.1\r\n"
    REQUEST_LINE = re.compile(rb"[A-Z]+ (\S+) HTTP/1\.1\r\n")

    def __init__(self, target_port: int):
        self.target = ("127.0.0.1", target_port)
        self.lock = threading.Lock()
        self.inserts = 0
        self.requests = 0
        self.lines = []     # the request lines seen, in order (for the assertions' messages)
        self.conns = []
        self.listener = None
        self.port = 0
        self.resume()

    def resume(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def refuse(self):
        # Closing alone would leave the port listening while accept() blocks on it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            with self.lock:
                self.conns += [client, upstream]
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()

    def _pipe(self, src, dst, counting):
        carry = b""  # the end of what came before, for a request line split between reads
        try:
            while data := src.recv(65536):
                if counting:
                    seen = carry + data
                    with self.lock:
                        self.inserts += len(self.INSERT.findall(data))
                        self.requests += seen.count(self.REQUEST)
                        self.lines += [m.group(0).strip().decode(errors="replace")
                                       for m in self.REQUEST_LINE.finditer(data)]
                    carry = seen[-(len(self.REQUEST) - 1):]
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class MessageRecorder(Recorder):
    """Records each completion's error message too."""

    def __init__(self):
        super().__init__()
        self.messages = []

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        with self.cond:
            self.messages.append(message)
        super().mark_complete(ranges, ok, code, message, status, status_name)


@pytest.mark.parametrize("service", ["refusing", "holding"])
def test_a_close_without_flush_reports_what_the_abandoned_insert_reached(booted, config, emulator,
                                                                         service):
    """An elastic channel appends while the service refuses connections, and the host closes it
    without flush a few seconds later: no attempt of the insert reached the service (the proxy
    in front of it counted none), so its rows failed, with the refusal as the message. An insert
    whose attempt reached the service (it holds the answer) stays of unknown outcome."""
    proxy = CountingProxy(emulator.port)
    props = dict(config, url=f"http://127.0.0.1:{proxy.port}")
    own = ffi.PyClient("abandoned_outcome", "DB", "SCHEMA", "PIPE", properties=props)
    name = f"abandoned_outcome_{service}"
    recorder = MessageRecorder()
    channel, _ = open_elastic(own, name, recorder)
    before = proxy.inserts
    if service == "refusing":
        proxy.refuse()
    else:
        emulator.add_fault(kind="slow", op="insert_rows", channel=name, delay_ms=20000, count=1)
    appended = channel.append_rows(rows(0, 3), 3, True)
    channel.initiate_flush()
    time.sleep(4)  # the insert meets the service as it is: refusing, or holding the answer
    started = time.monotonic()
    channel.close(wait_for_flush=False)
    assert time.monotonic() - started < 1
    assert recorder.wait_for(lambda r: r.completed and r.invalidated)
    (ranges, ok, code), = recorder.completed
    assert ranges == [appended, appended] and not ok, (code, recorder.messages)
    if service == "refusing":
        assert proxy.inserts == before, "an insert reached the service"
        assert code == "HttpRetryableClientError", (code, recorder.messages)
        assert re.search(r"connect|refused", recorder.messages[0], re.I), recorder.messages
        assert channel_state(emulator, name).get("rows_accepted", 0) == 0
        proxy.resume()
    else:
        assert proxy.inserts == before + 1
        assert code == "RequestOutcomeUnknown", (code, recorder.messages)
        assert channel_state(emulator, name).get("rows_accepted") == 3
    own.close(wait_for_flush=False)
    proxy.refuse()


@pytest.fixture(scope="module")
def https_emulator():
    """An emulator over TLS with the CA the library's test builds trust."""
    with Emulator(scheme="https", workers=0) as emu:
        yield emu


@pytest.mark.parametrize("end", ["close", "invalidate", "retry budget"])
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_an_insert_whose_answer_was_lost_is_never_reported_a_plain_failure(
        booted, emulator, https_emulator, scheme, end):
    """The service commits an insert that came on a kept-alive connection and is cut off before
    its answer leaves (it died holding it, or a proxy cut the connection); from then on new
    connections are refused, or over HTTPS their handshakes reset. However the insert then ends (a
    close without flush, an invalidation, the retry budget running out), the host is told its
    rows are of unknown outcome, never a plain failure it would replay: the ledger of what the
    host heard agrees with what the service holds."""
    emu = https_emulator if scheme == "https" else emulator
    emu.clear_faults()
    front = TcpFront(emu.port)
    props = dict(emu.client_properties(), url=f"{scheme}://127.0.0.1:{front.port}")
    if end == "retry budget":
        props["data_retry_total_backoff_seconds"] = "10"
    own = ffi.PyClient("lost_answer", "DB", "SCHEMA", "PIPE", properties=props)
    name = f"lost_answer_{scheme}_{end.replace(' ', '_')}"
    recorder = MessageRecorder()
    try:
        channel, _ = open_elastic(own, name, recorder)
        first, lost = lose_a_committed_answer(emu, front, channel, name, recorder,
                                              "reset" if scheme == "https" else "refuse")
        if end == "close":
            channel.close(wait_for_flush=False)
        elif end == "invalidate":
            channel.invalidate_channel("the host gives up")
        assert recorder.wait_for(lambda r: len(r.completed) == 2 and r.invalidated, timeout=60)
        assert recorder.completed[0] == ([first, first], True, None)
        (ranges, ok, code) = recorder.completed[1]
        assert (ranges, ok, code) == ([lost, lost], False, "RequestOutcomeUnknown"), \
            recorder.messages
        assert channel_state(emu, name).get("rows_accepted") == 4
    finally:
        front.close()
        own.close(wait_for_flush=False)


def replay_plain_failures(emu, name, recorder, appended) -> None:
    """The host of the README: it appends again, on a client of its own, the rows of every append
    told a plain failure, never those of unknown outcome. `appended` maps a future id to the
    first row and the count of its rows."""
    failed = sorted(i for ranges, ok, code in recorder.completed
                    if not ok and code != "RequestOutcomeUnknown"
                    for a, b in zip(ranges[::2], ranges[1::2]) for i in range(a, b + 1))
    if not failed:
        return
    replayer = ffi.PyClient("replayer", "DB", "SCHEMA", "PIPE", properties=emu.client_properties())
    try:
        replayed = Recorder()
        channel, _ = replayer.open_channel(name, replayed, is_elastic=True)
        for i in failed:
            first, count = appended[i]
            channel.append_rows(rows(first, count), count, True)
        channel.initiate_flush()
        assert replayed.wait_for(lambda r: len(r.ids(True)) == len(failed)), replayed.completed
        channel.close()
    finally:
        replayer.close(wait_for_flush=False)


@pytest.mark.parametrize("status,phase,closing,scheme", [
    (500, "after", "channel", "http"),
    (502, "after", "client", "http"),
    (504, "after", "channel", "https"),
    (504, "after", "client", "http"),
    (503, "before", "channel", "http"),
])
def test_an_insert_answered_an_error_after_its_commit_is_of_unknown_outcome(
        booted, emulator, https_emulator, status, phase, closing, scheme):
    """The service commits an elastic insert and then answers it 500, or a gateway that gave up
    waiting for it answers 502 or 504; the host closes the channel or the client without flush
    during the insert's back-off (default settings, about a second), before its resend. The
    appends are of unknown outcome, not failed, their text telling an elastic host to replay and
    deduplicate downstream, and the host of the README, which replays plain failures only, stores
    each row once. A 503 answered before the service took the insert is a
    plain failure: the host replays it, and each row is stored once all the same."""
    emu = https_emulator if scheme == "https" else emulator
    emu.clear_faults()
    own = ffi.PyClient("answered_after", "DB", "SCHEMA", "PIPE", properties=emu.client_properties())
    name = f"answered_after_{status}_{phase}_{closing}_{scheme}"
    recorder = MessageRecorder()
    try:
        channel, _ = open_elastic(own, name, recorder)
        inserts = counter(emu, "requests.insert_rows")
        errors = counter(emu, "faults.error")
        emu.add_fault(kind="error", op="insert_rows", channel=name, status=status, phase=phase,
                      count=1)
        appended = {channel.append_rows(rows(0, 2), 2, True): (0, 2),
                    channel.append_rows(rows(2, 3), 3, True): (2, 3)}
        channel.initiate_flush()
        wait_for_counter(emu, "faults.error", errors + 1)
        # The answer crosses the loopback in far less than this; the back-off that follows it
        # lasts a second at least.
        time.sleep(0.3)
        if closing == "channel":
            channel.close(wait_for_flush=False)
        else:
            own.close(wait_for_flush=False)
        assert recorder.wait_for(lambda r: r.ids(False) | r.ids(True) == set(appended)), \
            recorder.completed
        assert counter(emu, "requests.insert_rows") == inserts + 1, "the insert was sent again"
        taken = 5 if phase == "after" else 0
        assert channel_state(emu, name).get("rows_accepted", 0) == taken
        codes = {code for _, ok, code in recorder.completed}
        assert not recorder.ids(True), recorder.completed

        replay_plain_failures(emu, name, recorder, appended)
        stored = channel_state(emu, name).get("rows_accepted", 0)
        if phase == "after":
            assert (codes, stored) == ({"RequestOutcomeUnknown"}, 5), recorder.messages
            # The channel has no committed offset token that would tell this host what to
            # replay: the error says what an elastic host does.
            assert all("replay them and remove duplicates downstream" in m
                       and "offset token before" not in m for m in recorder.messages), \
                recorder.messages
        else:
            assert (codes, stored) == ({"NvApiInternalServerError"}, 5), recorder.messages
    finally:
        emu.clear_faults()
        own.close(wait_for_flush=False)


def in_thread(call):
    """Runs `call` on a thread of its own; returns the thread and a dict that receives, once the
    call returns, "error" (None, or the library's error object it raised), "took" (seconds) and
    "at" (when it returned, on time.monotonic())."""
    ended = {}

    def run():
        started = time.monotonic()
        try:
            call()
            ended["error"] = None
        except RuntimeError as e:
            ended["error"] = json.loads(e.args[0])
        ended["at"] = time.monotonic()
        ended["took"] = ended["at"] - started
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, ended


def test_a_close_with_a_timeout_returns_by_it_while_its_drop_meets_a_refusing_service(
        booted, emulator):
    """The service commits an elastic insert and holds its answer until the connection is cut;
    from then on its address refuses connections. A close with drop and without flush, given
    5 s, returns within about that (default settings, whose management retries would go on for
    2 hours): it fails with the drop's last failure, the refused connection, and the host has
    already heard that the insert's rows are of unknown outcome. The channel stays with the
    client, closed to appends and not dropped at the service, and the client's close finishes
    it."""
    emulator.clear_faults()
    front = TcpFront(emulator.port)
    props = dict(emulator.client_properties(), url=f"http://127.0.0.1:{front.port}")
    own = ffi.PyClient("close_drop", "DB", "SCHEMA", "PIPE", properties=props)
    name = "close_drop_refused"
    recorder = MessageRecorder()
    closer = None
    try:
        channel, _ = open_elastic(own, name, recorder)
        first, lost = lose_a_committed_answer(emulator, front, channel, name, recorder, "refuse")

        closer, ended = in_thread(
            lambda: channel.close(drop=True, wait_for_flush=False, timeout_seconds=5))
        closer.join(30)
        assert not closer.is_alive(), "the close was still blocked after 30 s"
        print(f"close(drop=True, wait_for_flush=False, timeout_seconds=5) took "
              f"{ended['took']:.2f}s")
        assert ended["took"] < 6, ended
        error = ended["error"]
        assert error and error["error_code"] == "HttpRetryableClientError", ended
        assert "drop_channel" in error["message"] and "5s" in error["message"], error
        assert re.search(r"refused", error["message"], re.I), error

        assert recorder.wait_for(lambda r: len(r.completed) == 2 and r.invalidated, timeout=5)
        assert recorder.completed[0] == ([first, first], True, None)
        assert recorder.completed[1] == ([lost, lost], False, "RequestOutcomeUnknown"), \
            recorder.messages
        assert not channel.is_closed()  # still the client's, for its close to finish
        with pytest.raises(RuntimeError) as appended:
            channel.append_rows(rows(4, 1), 1, True)
        assert "ClosedElasticChannelError" in str(appended.value)
        assert not channel_state(emulator, name).get("dropped")

        own.close()
        assert own.is_closed() and channel.is_closed()
        assert channel_state(emulator, name).get("rows_accepted") == 4
        assert len(recorder.completed) == 2 and len(recorder.invalidated) == 1
    finally:
        front.close()
        if closer is None or not closer.is_alive():  # else the client's close would wait for it
            own.close(wait_for_flush=False)


def append_and_commit(channel, first, count, timeout=30):
    """Appends rows `first`..`first + count - 1` with their offsets and waits until the service
    has committed the last."""
    last = first + count - 1
    channel.append_rows(rows(first, count), count, False, str(first), str(last))
    channel.initiate_flush()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if channel.get_channel_status().latest_committed_offset_token == str(last):
            return
        time.sleep(0.05)
    raise AssertionError(f"offset {last} was never committed")


def drop_requests(emulator) -> int:
    return counter(emulator, "requests.drop_channel")


@pytest.mark.parametrize("scheme,then", [("http", "back"), ("http", "reopened"),
                                         ("http", "never back"), ("https", "back"),
                                         ("https", "reopened")])
def test_a_drop_whose_answer_was_lost_is_done_and_spares_a_channel_opened_since(
        booted, emulator, https_emulator, scheme, then):
    """Client A's close with drop sends its DELETE on a kept-alive connection; the service drops
    the channel and the connection is cut before the answer, and from then on new connections are
    refused (over HTTPS, their handshakes reset), so the DELETE's resend cannot connect. When the
    service is back 2 s later, the close succeeds with no second DELETE. When client B opened the
    name meanwhile (a new channel, nothing committed) and committed 30 rows, A's close succeeds
    all the same and B's channel, its rows and its appends carry on: the drop was not sent again.
    A service that never comes back ends a close given 5 s with an error saying that the attempt
    had gone out."""
    emu = https_emulator if scheme == "https" else emulator
    emu.clear_faults()
    front = TcpFront(emu.port)
    a = ffi.PyClient("drop_lost_a", "DB", "SCHEMA", "PIPE",
                     properties=dict(emu.client_properties(),
                                     url=f"{scheme}://127.0.0.1:{front.port}"))
    b = ffi.PyClient("drop_lost_b", "DB", "SCHEMA", "PIPE", properties=emu.client_properties())
    name = f"drop_lost_{scheme}_{then.replace(' ', '_')}"
    closer = None
    try:
        channel, _ = a.open_channel(name, Recorder())
        append_and_commit(channel, 0, 50)
        deletes = drop_requests(emu)
        hits = slow_faults_hit(emu)
        emu.add_fault(kind="slow", op="drop_channel", channel=name, delay_ms=30000, count=1)
        connections = front.counts()["passed"]
        closer, ended = in_thread(lambda: channel.close(
            drop=True, timeout_seconds=5 if then == "never back" else None))
        wait_until_held(emu, hits)
        assert channel_state(emu, name).get("dropped"), "the DELETE did not drop the channel"
        assert front.counts()["passed"] == connections, "the DELETE took a new connection"
        front.set_mode("reset" if scheme == "https" else "refuse")  # the answer is lost
        if then == "reopened":
            b_recorder = Recorder()
            b_channel, status = b.open_channel(name, b_recorder)
            assert status.latest_committed_offset_token is None  # a new channel
            append_and_commit(b_channel, 0, 30)
        else:
            time.sleep(2)
        if then != "never back":
            front.set_mode("up")
        closer.join(60)
        assert not closer.is_alive(), "the close was still blocked after 60 s"
        assert drop_requests(emu) == deletes + 1, "the drop was sent again"
        if then == "never back":
            error = ended["error"]
            assert error and error["error_code"] == "HttpRetryableClientError", ended
            assert "had gone out" in error["message"], error
            assert "may have dropped the channel" in error["message"], error
            return
        assert ended["error"] is None, ended
        assert channel.is_closed()
        if then == "reopened":
            state = channel_state(emu, name)
            assert not state.get("dropped") and state.get("rows_committed") == 30, state
            append_and_commit(b_channel, 30, 10)
            assert not b_recorder.invalidated
            assert channel_state(emu, name).get("rows_committed") == 40
            b_channel.close(drop=True)
    finally:
        front.close()
        if closer is None or not closer.is_alive():
            a.close(wait_for_flush=False)
        b.close(wait_for_flush=False)


def wait_committed_at(emu, name: str, count: int, timeout: float = 30) -> None:
    """Waits until the service has committed `count` rows of the channel (asking the emulator,
    not the client, whose status queries would meet the test's faults)."""
    deadline = time.monotonic() + timeout
    while channel_state(emu, name).get("rows_committed", 0) < count and \
            time.monotonic() < deadline:
        time.sleep(0.01)
    assert channel_state(emu, name).get("rows_committed") == count


@pytest.mark.parametrize("scheme,status,then", [("http", 504, "alone"), ("http", 500, "alone"),
                                                ("http", 504, "reopened"),
                                                ("https", 500, "reopened")])
def test_a_drop_answered_an_error_after_it_dropped_is_done_and_spares_a_channel_opened_since(
        booted, emulator, https_emulator, scheme, status, then):
    """Client A's close with drop: the service drops the channel and then answers 500, or a
    gateway that gave up waiting answers 504. Within the back-off (default settings, about a
    second) client B may open the name (a new channel) and commit 30 rows. A's close succeeds
    with the one DELETE the service carried out; B's channel, its rows and its appends carry on,
    and B is never invalidated."""
    emu = https_emulator if scheme == "https" else emulator
    emu.clear_faults()
    a = ffi.PyClient("drop_5xx_a", "DB", "SCHEMA", "PIPE", properties=emu.client_properties())
    b = ffi.PyClient("drop_5xx_b", "DB", "SCHEMA", "PIPE", properties=emu.client_properties())
    name = f"drop_5xx_{scheme}_{status}_{then}"
    closer = None
    try:
        channel, _ = a.open_channel(name, Recorder())
        append_and_commit(channel, 0, 20)
        deletes = drop_requests(emu)
        statuses = counter(emu, "requests.channel_status")
        errors = counter(emu, "faults.error")
        emu.add_fault(kind="error", op="drop_channel", channel=name, status=status,
                      phase="after", count=1)
        closer, ended = in_thread(lambda: channel.close(drop=True))
        wait_for_counter(emu, "faults.error", errors + 1)
        assert channel_state(emu, name).get("dropped"), "the DELETE did not drop the channel"
        if then == "reopened":
            b_recorder = Recorder()
            b_channel, opened = b.open_channel(name, b_recorder)
            assert opened.latest_committed_offset_token is None  # a new channel
            # B's channel was opened within A's back-off, before A asked or sent anything more.
            assert (drop_requests(emu), counter(emu, "requests.channel_status")) == \
                (deletes + 1, statuses)
            append_and_commit(b_channel, 0, 30)
        closer.join(30)
        assert not closer.is_alive(), "the close was still blocked after 30 s"
        # What A's close reported, the DELETEs sent, and what the name holds at the service.
        state = channel_state(emu, name)
        outcome = (ended["error"], drop_requests(emu) - deletes, bool(state.get("dropped")),
                   state.get("rows_committed"))
        assert outcome == (None, 1, then == "alone", 20 if then == "alone" else 30), outcome
        assert channel.is_closed()
        if then == "reopened":
            append_and_commit(b_channel, 30, 10)
            assert not b_recorder.invalidated, b_recorder.invalidated
            assert channel_state(emu, name).get("rows_committed") == 40
            b_channel.close(drop=True)
    finally:
        emu.clear_faults()
        if closer is None or not closer.is_alive():
            a.close(wait_for_flush=False)
        b.close(wait_for_flush=False)


def open_with_20_committed(emulator, client, name):
    """Opens `name` on `client` and waits until 20 appended rows are committed; returns the
    channel with the DELETE and status requests the emulator has counted so far."""
    channel, _ = client.open_channel(name, Recorder())
    channel.append_rows(rows(0, 20), 20, False, "0", "19")
    channel.initiate_flush()
    wait_committed_at(emulator, name, 20)
    return channel, drop_requests(emulator), counter(emulator, "requests.channel_status")


@pytest.mark.parametrize("status", [404, 400, 403])
def test_a_drop_whose_status_query_fails_after_a_lost_attempt_never_succeeds(
        booted, emulator, status):
    """The connection of a close's DELETE is closed before the service got to it (nothing was
    dropped) and no answer comes; before sending it again the drop asks what the name holds, and
    that bulk status query is answered 404 (as by a front without that route), 400, or 403 on
    every attempt, token refreshes included. The drop does not succeed: the channel and its rows
    stay at the service, and the close's error says that the status query failed after an
    attempt of the drop had gone out, so the service may have dropped the channel."""
    emulator.clear_faults()
    own = ffi.PyClient("drop_status", "DB", "SCHEMA", "PIPE",
                       properties=emulator.client_properties())
    name = f"drop_status_{status}"
    closer = None
    try:
        channel, deletes, statuses = open_with_20_committed(emulator, own, name)
        emulator.add_faults([
            {"kind": "drop", "op": "drop_channel", "channel": name, "phase": "before"},
            {"kind": "error", "op": "channel_status", "status": status, "count": None,
             "error_code": "ERR_NOT_FOUND" if status == 404 else "ERR_REFUSED",
             "message": "no such endpoint" if status == 404 else "refused"}])
        closer, ended = in_thread(lambda: channel.close(drop=True))
        closer.join(30)
        assert not closer.is_alive(), "the close was still blocked after 30 s"
        assert drop_requests(emulator) == deletes + 1
        assert counter(emulator, "requests.channel_status") > statuses, "no status query"
        state = channel_state(emulator, name)
        assert not state.get("dropped") and state.get("rows_committed") == 20, state
        error = ended["error"]
        assert error and error["error_code"] == "HttpRetryableClientError", ended
        assert "status query" in error["message"], error
        assert "had gone out" in error["message"], error
        assert "may have dropped the channel" in error["message"], error
        assert not channel.is_closed()
    finally:
        emulator.clear_faults()
        if closer is None or not closer.is_alive():
            own.close(wait_for_flush=False)


def test_a_clients_close_without_flush_stops_another_threads_drop(booted, emulator):
    """Another thread's close with drop keeps meeting a service whose address refuses
    connections (default settings: its management retries would go on for 2 hours). The
    client's close without flush, given no timeout, does not wait for that drop: it returns
    within about a second (and the half-second bound of its last telemetry report), the other
    thread's close fails with the closed error, and no attempt of the drop goes out after it."""
    emulator.clear_faults()
    front = TcpFront(emulator.port)
    own = ffi.PyClient("stopped_drop", "DB", "SCHEMA", "PIPE",
                       properties=dict(emulator.client_properties(),
                                       url=f"http://127.0.0.1:{front.port}"))
    name = "stopped_drop"
    closer = None
    try:
        channel, _ = own.open_channel(name, Recorder())
        deletes = drop_requests(emulator)
        front.set_mode("refuse")
        closer, ended = in_thread(lambda: channel.close(drop=True))
        time.sleep(2)  # the drop meets the refusing address, and goes on retrying
        assert closer.is_alive()
        started = time.monotonic()
        own.close(wait_for_flush=False)
        took = time.monotonic() - started
        print(f"client.close(wait_for_flush=False) took {took:.2f}s")
        assert took < 1.5 + 0.5, took
        closer.join(5)
        assert not closer.is_alive(), "the other thread's close was still blocked"
        assert ended["error"] and ended["error"]["error_code"] == "ClosedChannelError", ended
        # It says what its drop reached: no attempt could go out while connections were refused.
        assert "The drop asked of it: the drop was stopped by the client's close before the " \
               "service answered it" in ended["error"]["message"], ended
        assert "had gone out" not in ended["error"]["message"], ended
        assert own.is_closed() and channel.is_closed()
        front.set_mode("up")
        time.sleep(1)
        assert not channel_state(emulator, name).get("dropped")
        assert drop_requests(emulator) == deletes
    finally:
        front.close()
        if closer is None or not closer.is_alive():
            own.close(wait_for_flush=False)


@pytest.mark.parametrize("call,wait_for_flush", [("open", False), ("drop", True)])
def test_a_closed_clients_call_sends_nothing_more_and_spares_another_clients_channel(
        booted, emulator, call, wait_for_flush):
    """Client A opens a name, or drops a name it does not hold, through a front that answers 503
    (default settings: the management retries would go on for 2 hours), and another thread closes
    A during the call's second back-off (1 to 3 s). The call fails with ClosedClientError within
    2 s of the close, saying that none of its attempts was carried out, and no PUT or DELETE of A
    reaches the service after the close returned. Client B opens the name right after the close
    and commits rows meanwhile: A never takes the name over nor drops it, and B keeps its channel,
    its rows and its appends."""
    emulator.clear_faults()
    a = ffi.PyClient("closed_call_a", "DB", "SCHEMA", "PIPE",
                     properties=emulator.client_properties())
    b = ffi.PyClient("closed_call_b", "DB", "SCHEMA", "PIPE",
                     properties=emulator.client_properties())
    name = f"closed_call_{call}"
    op = "open_channel" if call == "open" else "drop_channel"
    caller = None
    try:
        errors = counter(emulator, "faults.error")
        emulator.add_fault(kind="error", op=op, channel=name, status=503, count=None)
        caller, ended = in_thread(lambda: a.open_channel(name, Recorder()) if call == "open"
                                  else a.drop_channel(name))
        wait_for_counter(emulator, "faults.error", errors + 2)  # now in its second back-off
        a.close(wait_for_flush=wait_for_flush)
        closed_at = time.monotonic()
        sent = counter(emulator, f"requests.{op}")
        emulator.clear_faults()  # the front answers again
        b_recorder = Recorder()
        b_channel, opened = b.open_channel(name, b_recorder)
        assert opened.latest_committed_offset_token is None
        append_and_commit(b_channel, 0, 30)

        caller.join(5)
        assert not caller.is_alive(), "the call was still blocked 5 s after the close"
        print(f"{call} ended {ended['at'] - closed_at:.3f}s after the client's close")
        assert ended["at"] - closed_at < 2, ended
        error = ended["error"]
        assert error and error["error_code"] == "ClosedClientError", ended
        assert "The call was under way when the client was closed" in error["message"], error
        assert "none of its attempts was carried out" in error["message"], error
        # A's next attempt would have come within 3 s of its second answer.
        time.sleep(max(0.0, closed_at + 3.5 - time.monotonic()))
        append_and_commit(b_channel, 30, 10)
        assert counter(emulator, f"requests.{op}") == sent + (1 if call == "open" else 0), \
            "a request of the closed client reached the service"
        assert not b_recorder.invalidated, b_recorder.invalidated
        state = channel_state(emulator, name)
        assert not state.get("dropped") and state.get("rows_committed") == 40, state
        b_channel.close()
    finally:
        emulator.clear_faults()
        a.close(wait_for_flush=False)
        b.close(wait_for_flush=False)


@pytest.mark.parametrize("left", ["drop", "channel drop", "inserts"])
def test_a_clients_close_whose_time_runs_out_leaves_nothing_of_it_running(booted, emulator, left):
    """Client A holds a channel with 20 committed rows (default settings: telemetry on, the
    management and data retries going on for 2 hours). On another thread A drops the channel
    (`A.drop_channel`, or `channel.close(drop=True)`), or A's channel sends 10 more rows, and the
    service answers the DELETEs, or the inserts, 503; a couple of seconds later
    `A.close(timeout_seconds=3)` runs out of its time. It raises CloseAllChannelsFailedError
    within 4 s, saying what it stopped; the drop raises the closed error saying that none of its
    attempts was carried out; the rows on their way are given up to A's callback. Client B opens
    the name right after and commits rows 1000 to 1039: no request of A, telemetry included,
    passes A's front once its close returned, and B keeps its channel, its rows and its committed
    offset token."""
    emulator.clear_faults()
    front = CountingProxy(emulator.port)
    a = ffi.PyClient("timed_out_a", "DB", "SCHEMA", "PIPE",
                     properties=dict(emulator.client_properties(),
                                     url=f"http://127.0.0.1:{front.port}"))
    b = ffi.PyClient("timed_out_b", "DB", "SCHEMA", "PIPE",
                     properties=emulator.client_properties())
    name = f"timed_out_{left.replace(' ', '_')}"
    caller, ended = None, None
    try:
        a_recorder = Recorder()
        channel, _ = a.open_channel(name, a_recorder)
        append_and_commit(channel, 0, 20)
        errors = counter(emulator, "faults.error")
        op = "insert_rows" if left == "inserts" else "drop_channel"
        emulator.add_fault(kind="error", op=op, channel=name, status=503, count=None)
        if left == "inserts":
            channel.append_rows(rows(20, 10), 10, False, "20", "29")
            channel.initiate_flush()
        else:
            caller, ended = in_thread(lambda: a.drop_channel(name) if left == "drop"
                                      else channel.close(drop=True))
        wait_for_counter(emulator, "faults.error", errors + 2)  # retried: in its second back-off

        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            a.close(timeout_seconds=3)
        closed_at = time.monotonic()
        with front.lock:
            sent, lines = front.requests, len(front.lines)
        print(f"A's close took {closed_at - started:.2f}s")
        assert closed_at - started <= 3 + 1, closed_at - started
        error = json.loads(raised.value.args[0])
        assert error["error_code"] == "CloseAllChannelsFailedError", error
        left_undone = error["message"].split("The client's close then stopped them, which left: ")
        assert len(left_undone) == 2, error
        if left == "inserts":
            assert "the rows it held and had not yet handed to the service were given up, and " \
                   "its callback was told" in left_undone[1], error
        else:
            # An attempt on the wire just then would have been answered 503 all the same.
            assert re.search(r"its drop under way was stopped (before any of its attempts was "
                             r"carried out, so the channel was not dropped|after an attempt of "
                             r"it had gone out, so the service may have dropped the channel)",
                             left_undone[1]), error

        emulator.clear_faults()  # the service answers again
        b_recorder = Recorder()
        b_channel, opened = b.open_channel(name, b_recorder)
        assert opened.latest_committed_offset_token == "19"
        append_and_commit(b_channel, 1000, 40)

        if caller is not None:
            caller.join(5)
            assert not caller.is_alive(), "the drop was still blocked 5 s after the close"
            assert ended["at"] <= closed_at + 0.5, (ended, closed_at)
            code = "ClosedClientError" if left == "drop" else "ClosedChannelError"
            lead = "The call was under way when the client was closed: " if left == "drop" \
                else "The drop asked of it: "
            assert ended["error"]["error_code"] == code, ended
            assert lead + "the drop was stopped by the client's close before the service " \
                "answered it" in ended["error"]["message"], ended
        else:
            assert a_recorder.wait_for(lambda r: r.invalidated, 5), "A's rows were never given up"
            assert [i[1] for i in a_recorder.invalidated] == ["ClosedChannelError"]
        # A's next attempt would have come within about 4 s of its close, its next telemetry
        # report within 5 s.
        time.sleep(max(0.0, closed_at + 6 - time.monotonic()))
        with front.lock:
            assert front.requests == sent, front.lines[lines:]
        assert not b_recorder.invalidated, b_recorder.invalidated
        state = channel_state(emulator, name)
        assert not state.get("dropped") and state.get("rows_committed") == 60, state
        b_channel.close()
        _, reopened = b.open_channel(name, Recorder())
        assert reopened.latest_committed_offset_token == "1039"
    finally:
        emulator.clear_faults()
        a.close(wait_for_flush=False)
        b.close(wait_for_flush=False)
        front.refuse()


@pytest.mark.parametrize("elastic,closed_by", [
    (False, "channel close"), (False, "client close"), (False, "client close without flush"),
    (False, "client close under way"), (True, "channel close")])
def test_a_drop_asked_of_a_closed_channel_is_never_reported_done(booted, emulator, elastic,
                                                                 closed_by):
    """`channel.close(drop=True)` of a channel already closed (by its own close, or by the
    client's, finished or still under way) sends no DELETE: it raises the closed error saying that
    none was sent, and the channel stays at the service with its rows. A close without drop of a
    closed plain channel still returns."""
    emulator.clear_faults()
    own = ffi.PyClient("closed_drop", "DB", "SCHEMA", "PIPE",
                       properties=emulator.client_properties())
    name = f"closed_drop_{'elastic' if elastic else 'plain'}_{closed_by.replace(' ', '_')}"
    closer = None
    try:
        if elastic:
            channel, _ = open_elastic(own, name, Recorder())
        else:
            channel, _ = own.open_channel(name, Recorder())
            append_and_commit(channel, 0, 20)
        if closed_by == "channel close":
            channel.close()
        elif closed_by == "client close under way":
            # Another channel whose inserts meet 503s keeps the client's close waiting.
            busy, _ = own.open_channel(f"{name}_busy", Recorder())
            emulator.add_fault(kind="error", op="insert_rows", channel=f"{name}_busy",
                               status=503, count=None)
            busy.append_rows(rows(0, 1), 1, False, "0", "0")
            busy.initiate_flush()
            closer, ended = in_thread(lambda: own.close(timeout_seconds=3))
            deadline = time.monotonic() + 5
            while not channel.is_closed() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert channel.is_closed()
        else:
            own.close(wait_for_flush=closed_by == "client close")
        deletes = drop_requests(emulator)
        with pytest.raises(RuntimeError) as raised:
            channel.close(drop=True)
        error = json.loads(raised.value.args[0])
        assert error["error_code"] == ("ClosedElasticChannelError" if elastic
                                       else "ClosedChannelError"), error
        assert "The drop asked of it: none was sent, since the channel was closed already; drop " \
               "it by name with the client's drop_channel" in error["message"], error
        if closer is not None:
            assert closer.is_alive(), "the client's close had already ended"
            closer.join(10)
        assert drop_requests(emulator) == deletes
        assert not channel_state(emulator, name).get("dropped")
        if not elastic:
            assert channel_state(emulator, name).get("rows_committed") == 20
            channel.close()  # still a quiet no-op without drop
    finally:
        emulator.clear_faults()
        own.close(wait_for_flush=False)


def test_two_closes_at_once_both_return_as_the_first_does(booted, emulator):
    """Two threads close one client at the same instant, five times over: both return, as
    closing a closed client does."""
    for _ in range(5):
        own = ffi.PyClient("two_closes", "DB", "SCHEMA", "PIPE",
                           properties=emulator.client_properties())
        own.open_channel("two_closes", Recorder())
        start = threading.Barrier(2)

        def close():
            start.wait()
            own.close()
        closers = [in_thread(close) for _ in range(2)]
        for thread, ended in closers:
            thread.join(30)
            assert not thread.is_alive()
            assert ended["error"] is None, ended
        assert own.is_closed()


def test_a_status_query_under_way_ends_with_the_clients_close(booted, emulator):
    """A status query waits for the status cache's pass, whose bulk status request meets 503s
    (the management retries would go on for 2 hours). The client's close ends the query with
    ClosedClientError within 2 s, and no status request of the client reaches the service after
    the close returned."""
    emulator.clear_faults()
    own = ffi.PyClient("closed_status", "DB", "SCHEMA", "PIPE",
                       properties=emulator.client_properties())
    asker = None
    try:
        errors = counter(emulator, "faults.error")
        emulator.add_fault(kind="error", op="channel_status", status=503, count=None)
        asker, ended = in_thread(lambda: own.get_channel_statuses(["closed_status"]))
        wait_for_counter(emulator, "faults.error", errors + 1)
        own.close()
        closed_at = time.monotonic()
        asked = counter(emulator, "requests.channel_status")
        asker.join(5)
        assert not asker.is_alive(), "the query was still blocked 5 s after the close"
        assert ended["at"] - closed_at < 2, ended
        assert ended["error"] and ended["error"]["error_code"] == "ClosedClientError", ended
        time.sleep(2)  # the pass's next attempt would have come by now
        assert counter(emulator, "requests.channel_status") == asked
    finally:
        emulator.clear_faults()
        own.close(wait_for_flush=False)


@pytest.mark.parametrize("end", ["retry budget", "timeout"])
def test_a_drop_that_may_have_dropped_says_so_however_it_ends(booted, emulator, end):
    """The service drops the channel and a gateway answers the DELETE 504. When the retry budget
    (`mgmt_retry_total_backoff_seconds`, here 0) is spent right then, the close fails with
    HttpRetriesExhaustedError quoting the 504 and saying that the service may have dropped the
    channel. When instead the status query asked before a second DELETE meets 503 until the
    close's timeout (default settings), the close fails naming what that query met. Either way no
    second DELETE goes out, and the service has dropped the channel."""
    emulator.clear_faults()
    props = emulator.client_properties()
    if end == "retry budget":
        props["mgmt_retry_total_backoff_seconds"] = "0"
    own = ffi.PyClient("drop_said", "DB", "SCHEMA", "PIPE", properties=props)
    name = f"drop_said_{end.replace(' ', '_')}"
    closer = None
    try:
        channel, deletes, statuses = open_with_20_committed(emulator, own, name)
        faults = [{"kind": "error", "op": "drop_channel", "channel": name, "status": 504,
                   "phase": "after", "count": 1}]
        if end == "timeout":
            faults.append({"kind": "error", "op": "channel_status", "status": 503, "count": None})
        emulator.add_faults(faults)
        closer, ended = in_thread(lambda: channel.close(
            drop=True, timeout_seconds=4 if end == "timeout" else None))
        closer.join(30)
        assert not closer.is_alive(), "the close was still blocked after 30 s"
        error = ended["error"]
        assert error, ended
        assert drop_requests(emulator) == deletes + 1
        assert channel_state(emulator, name).get("dropped")
        assert "so the service may have dropped the channel" in error["message"], error
        if end == "retry budget":
            assert error["error_code"] == "HttpRetriesExhaustedError", error
            assert "HTTP 504" in error["message"], error
        else:
            assert error["error_code"] == "HttpRetryableClientError", error
            assert counter(emulator, "requests.channel_status") > statuses, "no status query"
            assert re.search(r"the status query that would tell whether it did was cut off too, "
                             r"after its last attempt failed: .*get_channel_status_batch\. "
                             r"HTTP 503", error["message"]), error
    finally:
        emulator.clear_faults()
        if closer is None or not closer.is_alive():
            own.close(wait_for_flush=False)
