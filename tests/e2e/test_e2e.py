"""End to end through the Python front end against the service emulator over HTTPS with its
azurite stage: row mode and file mode, and no lost or doubled row under each injected fault."""
import json
import random
import time

import pytest

from conftest import Recorder, ffi
from ingest_main import ndjson_rows

FILE_MODE = {"max_buffered_kb_for_rowset_mode": "1"}   # every batch of more than 1 KiB is a file


def engine_error(excinfo) -> dict:
    assert type(excinfo.value) is RuntimeError
    return json.loads(excinfo.value.args[0])


def emulator_channel(emulator, name):
    for key, state in emulator.channels().items():
        if key.rsplit("/", 1)[-1].lower() == name.lower():
            return state
    raise AssertionError(f"the emulator has no channel {name}")


def wait_committed(channel, token, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status = channel.get_channel_status()
        if status.latest_committed_offset_token == token:
            return status
        time.sleep(0.1)
    raise AssertionError(f"offset {token} not committed: {status.latest_committed_offset_token}")


def wait_emulator_rows(emulator, name, rows, timeout=60):
    deadline = time.monotonic() + timeout
    while (got := emulator_channel(emulator, name)["rows_committed"]) != rows:
        assert time.monotonic() < deadline, f"{got} rows committed, expected {rows}"
        time.sleep(0.1)


def open_elastic(client, name, callback):
    """An elastic open finds a channel the service already has: it is opened plainly first."""
    plain, _ = client.open_channel(name, Recorder())
    plain.close()
    return client.open_channel(name, callback, is_elastic=True)


@pytest.fixture
def make_client(booted, config):
    made = []

    def make(name="e2e", **extra):
        c = ffi.PyClient(name, "E2E_DB", "PUBLIC", "E2E_PIPE", properties={**config, **extra})
        made.append(c)
        return c
    yield make
    for c in made:
        if not c.is_closed():
            try:
                c.close(wait_for_flush=False)
            except RuntimeError:
                pass


def assert_no_violations(emulator):
    assert emulator.state()["violation_counts"] == {}, emulator.violations()[:5]


MODES = [
    # (mode, extra client properties, emulator counter that must rise)
    ("rows", {}, "insert_rows.rows"),
    ("files", FILE_MODE, "insert_files.rows"),
]


@pytest.mark.parametrize("mode,extra,counter", MODES)
def test_channel_lifecycle(emulator, make_client, mode, extra, counter):
    client = make_client(f"life_{mode}", **extra)
    before = emulator.state()["counters"].get(counter, 0)
    rng = random.Random(7)
    name = f"life_{mode}"

    # Plain channel: appends without a wait, offsets committed in order.
    channel, status = client.open_channel(name, Recorder())
    assert status.channel_name == name and status.latest_committed_offset_token is None
    channel.append_rows(ndjson_rows(0, 40, rng), 40, False, "0", "39")
    channel.append_rows(ndjson_rows(40, 60, rng), 60, False, "40", "99")
    channel.initiate_flush()
    channel.wait_for_flush(60)
    status = wait_committed(channel, "99")
    assert status.rows_inserted == 100
    statuses = client.get_channel_statuses([name])
    assert statuses[name].latest_committed_offset_token == "99"
    channel.close()
    assert channel.is_closed()
    assert emulator_channel(emulator, name)["rows_committed"] == 100

    # Reopened, the channel resumes after the committed offset.
    channel, status = client.open_channel(name, Recorder())
    assert status.latest_committed_offset_token == "99"
    channel.close()

    # Elastic channel: appends with a wait complete through the callback.
    recorder = Recorder()
    elastic, _ = open_elastic(client, name, recorder)
    ids = {elastic.append_rows(ndjson_rows(100 + 10 * k, 10, rng), 10, True): 10
           for k in range(5)}
    elastic.append_rows(ndjson_rows(150, 10, rng), 10, False)
    elastic.initiate_flush()
    assert recorder.wait_for(lambda r: set(ids) <= r.ids(True)), recorder.completed
    wait_emulator_rows(emulator, name, 160)
    assert recorder.ids(False) == set() and recorder.invalidated == []
    elastic.close(timeout_seconds=60)
    assert emulator.state()["counters"].get(counter, 0) - before == 160

    # Drop: the channel is gone from the service and closed on the host.
    channel, _ = client.open_channel(name, Recorder())
    client.drop_channel(name)
    assert channel.is_closed()
    assert emulator_channel(emulator, name)["dropped"]
    client.close()
    assert client.is_closed()
    assert_no_violations(emulator)


def test_elastic_open_after_plain_inserts(emulator, make_client):
    """An elastic channel opened where plain inserts went before starts its own session: its
    first insert carries none, its later ones echo what the service handed out."""
    client = make_client("handover")
    rng = random.Random(5)
    name = "handover"
    violations = emulator.state()["violation_counts"]
    channel, _ = client.open_channel(name, Recorder())
    channel.append_rows(ndjson_rows(0, 10, rng), 10, False, "0", "9")
    channel.append_rows(ndjson_rows(10, 10, rng), 10, False, "10", "19")
    channel.initiate_flush()
    channel.wait_for_flush(60)
    wait_committed(channel, "19")
    channel.close()

    recorder = Recorder()
    elastic, _ = client.open_channel(name, recorder, is_elastic=True)
    ids = set()
    for k in range(3):
        ids.add(elastic.append_rows(ndjson_rows(20 + 10 * k, 10, rng), 10, True))
        elastic.initiate_flush()
        assert recorder.wait_for(lambda r: ids <= r.ids(True)), recorder.completed
    wait_emulator_rows(emulator, name, 50)
    elastic.close(timeout_seconds=60)
    state = emulator_channel(emulator, name)
    assert state["session_restarts"] == 1, state
    assert emulator.state()["violation_counts"] == violations, emulator.violations()[-5:]


FAULTS = [
    # (id, fault rules, client properties)
    ("5xx_burst", [{"kind": "error", "op": "insert_rows", "status": 503, "count": 4}], {}),
    ("5xx_burst_files", [{"kind": "error", "op": "insert_files", "status": 500, "count": 3}],
     FILE_MODE),
    ("429_storm", [{"kind": "throttle", "op": "insert_rows", "count": 12}], {}),
    ("401_token_expiry", [{"kind": "token_expiry", "op": "insert_rows", "skip": 1, "count": 2}],
     {}),
    ("409_uncommitted_on_open", [{"kind": "uncommitted", "op": "open_channel", "count": 2}], {}),
    ("410_failover", [{"kind": "failover", "op": "insert_rows", "skip": 1, "count": 1}], {}),
    ("switch_to_file_mode", [{"kind": "switch_to_file_mode", "op": "insert_rows", "count": 1}],
     {}),
    ("slow_answers", [{"kind": "slow", "op": ["insert_rows", "channel_status"], "delay_ms": 1500,
                       "count": 3}], {}),
    ("drop_before", [{"kind": "drop", "op": "insert_rows", "phase": "before", "count": 2}], {}),
    ("drop_after", [{"kind": "drop", "op": "insert_rows", "phase": "after", "count": 2,
                     "channel": "plain"}], {}),
    pytest.param(
        [{"kind": "drop", "op": "insert_rows", "phase": "after", "count": 2,
          "channel": "elastic"}], {},
        id="drop_after_elastic",
        marks=pytest.mark.xfail(strict=True, reason=(
            "an elastic insert whose answer was lost after the commit is sent again and its rows "
            "are committed twice: elastic inserts carry nothing the service could deduplicate"))),
    ("drop_after_files", [{"kind": "drop", "op": "insert_files", "phase": "after", "count": 1,
                           "channel": "plain"}], FILE_MODE),
    pytest.param(
        [{"kind": "drop", "op": "insert_files", "phase": "after", "count": 1,
          "channel": "elastic"}], FILE_MODE,
        id="drop_after_files_elastic",
        marks=pytest.mark.xfail(strict=True, reason=(
            "an elastic file registration whose answer was lost after the commit is sent again "
            "and its rows are committed twice"))),
    ("403_from_stage", [{"kind": "stage_forbidden", "op": "insert_files", "count": 1}],
     FILE_MODE),
]


@pytest.mark.parametrize("rules,extra", [
    pytest.param(*f[1:], id=f[0]) if isinstance(f[0], str) else f for f in FAULTS])
def test_no_loss_under_fault(emulator, make_client, rules, extra):
    """Every row appended with a wait is committed once or reported failed to the host, and the
    rows the host saw acknowledged are exactly the rows the emulator committed (when the channel
    was invalidated, at most the rows it was told nothing of may be committed beside them: a
    request already on the wire when the channel stopped). On a plain channel
    beside it (offset token = row number) the emulator counts exactly the rows up to the committed
    offset, and every row when the host was told of no failure."""
    tag = "_".join([rules[0]["kind"], rules[0].get("phase", ""), rules[0].get("channel", ""),
                    str(len(extra))])
    client = make_client(f"nl_{tag}", **extra)
    rng = random.Random(11)
    recorder = Recorder()
    elastic_name, plain_name = f"nl_e_{tag}", f"nl_p_{tag}"
    violations = emulator.state()["violation_counts"]
    names = {"elastic": elastic_name, "plain": plain_name}
    rules = [{**r, "channel": names[r["channel"]]} if "channel" in r else r for r in rules]
    on_open = [r for r in rules if r["op"] == "open_channel"]
    fault_ids = set(emulator.add_faults(on_open)) if on_open else set()
    elastic, _ = open_elastic(client, elastic_name, recorder)
    plain, _ = client.open_channel(plain_name, Recorder())
    base = emulator_channel(emulator, elastic_name)["rows_committed"]
    fault_ids |= set(emulator.add_faults([r for r in rules if r["op"] != "open_channel"]))

    sizes = {}
    plain_rows = 0
    host_errors = []
    for k in range(24):
        n = rng.randint(1, 40)
        try:
            sizes[elastic.append_rows(ndjson_rows(1000 * k, n, rng), n, True)] = n
        except RuntimeError as e:
            host_errors.append(str(e))   # refused at once: the host knows these rows failed
        if not host_errors:
            try:
                plain.append_rows(ndjson_rows(1000 * k, n, rng), n, False, str(plain_rows),
                                  str(plain_rows + n - 1))
                plain_rows += n
            except RuntimeError as e:
                host_errors.append(str(e))
        if k % 6 == 5 or k == 23:
            for channel in (elastic, plain):
                try:
                    channel.initiate_flush()
                except RuntimeError as e:
                    host_errors.append(str(e))   # an invalidated channel says so

    def settled(r):
        return r.invalidated or set(sizes) <= r.ids(True) | r.ids(False)
    settled_in_time = recorder.wait_for(settled, timeout=120)
    if not host_errors:
        try:
            plain.wait_for_flush(120)
            wait_committed(plain, str(plain_rows - 1), timeout=120)
        except (RuntimeError, AssertionError) as e:
            host_errors.append(str(e))
    # Closing an elastic channel always invalidates what it still has pending: only an
    # invalidation before the close says the channel stopped under the fault.
    invalidated_under_fault = bool(recorder.invalidated)
    for channel in (elastic, plain):
        try:
            channel.close(timeout_seconds=60)
        except RuntimeError as e:
            host_errors.append(str(e))   # a failed flush is reported to the host

    ok, bad = recorder.ids(True), recorder.ids(False)
    acknowledged = sum(n for i, n in sizes.items() if i in ok)
    committed = emulator_channel(emulator, elastic_name)["rows_committed"] - base
    plain_state = emulator_channel(emulator, plain_name)
    plain_offset = plain_state["last_committed_offset_token"]
    plain_prefix = int(plain_offset) + 1 if plain_offset is not None else 0
    state = emulator.state()
    emulator.clear_faults()

    assert settled_in_time, f"requests neither completed nor failed: {recorder.completed}"
    assert ok.isdisjoint(bad), "a request reported both committed and failed"
    if invalidated_under_fault:
        # An invalidation stops the channel's sender where it is: a request already on the wire
        # may have been committed though the host was told its rows failed with the channel. So
        # only rows the host was not told about either way may be committed beyond those it saw
        # acknowledged: the host replays them (at least once), and none is lost.
        unsettled = sum(n for i, n in sizes.items() if i not in ok and i not in bad)
        assert acknowledged <= committed <= acknowledged + unsettled, (
            committed, acknowledged, unsettled, recorder.completed, recorder.invalidated)
    else:
        assert set(sizes) <= ok | bad
        assert committed == acknowledged, (committed, acknowledged, recorder.completed)
    assert plain_state["rows_committed"] == plain_prefix, (plain_state, plain_rows)
    if not host_errors:
        assert plain_prefix == plain_rows
    if not bad and not invalidated_under_fault and not host_errors:
        assert acknowledged == sum(sizes.values())
    hits = {f["id"]: f["hits"] for f in state["faults"] + state["spent_faults"]
            if f["id"] in fault_ids}
    assert all(hits.values()) and len(hits) == len(fault_ids), f"a fault never fired: {hits}"
    assert state["violation_counts"] == violations, emulator.violations()[-5:]


def test_close_without_flush_does_not_wait_for_a_silent_telemetry_endpoint(emulator, make_client):
    """The service takes the telemetry reports and never answers them: with the default settings
    the client's final report would wait a minute (telemetry_flush_timeout_seconds), but a close
    without flush returns within a second. Its channel's rows were committed before."""
    emulator.add_fault(kind="slow", op="telemetry", delay_ms=900_000, count=None)
    client = make_client("silent_telemetry")
    recorder = Recorder()
    channel, _ = client.open_channel("silent_telemetry_ch", recorder)
    channel.append_rows(ndjson_rows(0, 20, random.Random(5)), 20, False, "0", "19")
    assert wait_committed(channel, "19")
    started = time.monotonic()
    client.close(wait_for_flush=False)
    took = time.monotonic() - started
    emulator.clear_faults()
    assert took < 1, f"the close took {took:.1f} s"
    assert client.is_closed()
    assert emulator.state()["counters"].get("faults.slow", 0) >= 1, "no report reached the service"
