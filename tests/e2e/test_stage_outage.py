"""The stage's address goes down for 30 s while the service stays up: it refuses connections,
then accepts them and resets each one during the TLS handshake, then serves again where it was.
With the default settings the files appended meanwhile wait for it: the channel is never
invalidated, and every row is committed exactly once. A service whose certificate fails
verification, by contrast, ends a client's creation at once."""
import json
import random
import time

import pytest

from conftest import Emulator, Recorder, ffi
from ingest_main import ndjson_rows
from test_e2e import FILE_MODE, emulator_channel, wait_committed

ROWS_PER_BATCH = 50
REFUSING_S = 15
RESETTING_S = 15


@pytest.fixture
def fronted():
    """An emulator of its own whose stage address a test can take down."""
    with Emulator(scheme="https", stage=True, workers=0, stage_front=True) as emu:
        yield emu


def registrations(emu) -> int:
    return emu.state()["counters"].get("requests.insert_files", 0)


class FileChannel:
    """A client of the emulator on the default settings, every batch a file, and one channel
    whose batches of ROWS_PER_BATCH rows carry their row numbers as offsets."""

    def __init__(self, emu, name: str):
        self.emu, self.name = emu, name
        self.client = ffi.PyClient(name, "E2E_DB", "PUBLIC", "E2E_PIPE",
                                   properties={**emu.client_properties(), **FILE_MODE})
        self.recorder = Recorder()
        self.channel, _ = self.client.open_channel(name, self.recorder)
        self.appended = 0

    def append_batch(self) -> None:
        rows = ndjson_rows(self.appended, ROWS_PER_BATCH, random.Random(self.appended))
        self.channel.append_rows(rows, ROWS_PER_BATCH, False, str(self.appended),
                                 str(self.appended + ROWS_PER_BATCH - 1))
        self.channel.initiate_flush()
        self.appended += ROWS_PER_BATCH

    def commit_a_batch(self) -> None:
        """Appends a batch and waits until the service has committed it."""
        self.append_batch()
        wait_committed(self.channel, str(self.appended - 1))

    def check_every_row_committed_once(self) -> None:
        """The channel was never invalidated, and the service holds each row exactly once."""
        state = emulator_channel(self.emu, self.name)
        assert self.recorder.invalidated == [], self.recorder.invalidated
        assert state["rows_committed"] == self.appended
        assert state["last_committed_offset_token"] == str(self.appended - 1)
        assert self.emu.violations() == []
        assert not self.channel.is_closed()
        self.channel.close()
        self.client.close()


def test_a_stage_down_for_30_s_is_waited_for_without_invalidating_the_channel(booted, fronted):
    emu = fronted
    # The default back-offs and time-outs, as a user meets a stage outage; every batch a file.
    fc = FileChannel(emu, "stage_outage")
    recorder = fc.recorder
    fc.commit_a_batch()
    registered = registrations(emu)

    # Down: a batch appended every few seconds meets the refusing address, then the resets.
    down = time.monotonic()
    for mode, length in (("refuse", REFUSING_S), ("reset", RESETTING_S)):
        emu.stage_outage(mode)
        phase_end = time.monotonic() + length
        while time.monotonic() < phase_end:
            fc.append_batch()
            time.sleep(min(3.0, max(0.0, phase_end - time.monotonic())))
    outage = emu.stage_outage("up")
    back = time.monotonic()
    assert outage["resets"] > 0, "no upload met a reset handshake"
    assert registrations(emu) == registered, "a file was registered while the stage was down"
    assert recorder.invalidated == [], recorder.invalidated

    # The first file appended during the outage is registered once an upload's back-off brings
    # it to the stage again: at most the longest back-off (30 s) after the stage answers.
    while registrations(emu) == registered:
        assert not recorder.invalidated, recorder.invalidated
        assert time.monotonic() - back < 45, "no file registered within 45 s of the stage's return"
        time.sleep(0.05)
    print(f"stage down {back - down:.1f} s; first file registered "
          f"{time.monotonic() - back:.2f} s after it answered again")

    wait_committed(fc.channel, str(fc.appended - 1), timeout=120)
    fc.check_every_row_committed_once()


OUTAGE_S = 20
# How long the stage's address keeps an idle kept-alive connection in the test of connections
# that die idle: less than the uploads idle between the stage's return and their next attempts.
IDLE_KEPT_S = 5


@pytest.mark.parametrize("revoked", ["during the outage", "as the stage returns"])
def test_stage_credentials_revoked_during_an_outage_are_fetched_anew(booted, fronted, revoked):
    """The stage's address goes down for 20 s while the service stays up, and its stored access
    policy is replaced meanwhile (15 s in, or as the address comes back): every SAS handed out
    before is refused once the stage answers again, those of the pipe information that the
    uploads fetched while it was down too. With the default settings each refused upload fetches
    new credentials and goes on: the channel is never invalidated, and every row is committed
    exactly once."""
    revoked_during_an_outage(fronted, revoked)


def test_stage_connections_that_die_idle_as_an_outage_ends_cost_no_upload_attempt(booted,
                                                                                  fronted):
    """The outage above with the access policy replaced a second before the stage returns,
    behind an address that forgets a kept-alive connection once it idled for 5 s, without a word
    to the client (as a middlebox whose idle time-out ran out): an upload written on such a
    connection gets no answer. The uploads of the outage resend on their back-off schedule, seconds
    apart, so most attempts after the stage's return meet such a connection, and an upload's last
    attempts come when little of its minute of resending is left. A store upload writes the same
    bytes under the same name, so each goes out again at once on a fresh connection, and that
    answer (stored, or the revoked SAS refused) is the attempt's: the channel is never
    invalidated, and every row is committed exactly once."""
    assert fronted.stage_forget_idle(IDLE_KEPT_S)["forgotten"] == 0
    revoked_during_an_outage(fronted, "a second before the stage returns")
    forgotten = fronted.stage_forget_idle(None)["forgotten"]
    print(f"requests that met a connection forgotten after {IDLE_KEPT_S} s idle: {forgotten}")
    assert forgotten > 0, "no upload met a dead connection"


def revoked_during_an_outage(emu, revoked: str) -> None:
    """The outage of the tests above, with the stage's access policy replaced `revoked`: "during
    the outage" (15 s in), "a second before the stage returns", or "as the stage returns"."""
    fc = FileChannel(emu, "stage_revoked")
    recorder = fc.recorder
    fc.commit_a_batch()
    registered = registrations(emu)

    # Refused for 10 s, with a batch appended every 2 s: several uploads wait for the stage at
    # once, and each has asked for fresh pipe information before the revocation. Then reset in
    # the handshake for 10 s, with nothing appended.
    emu.stage_outage("refuse")
    down = time.monotonic()
    while time.monotonic() < down + OUTAGE_S / 2:
        fc.append_batch()
        time.sleep(min(2.0, max(0.0, down + OUTAGE_S / 2 - time.monotonic())))
    emu.stage_outage("reset")
    revoke_at = {"during the outage": OUTAGE_S * 3 / 4,
                 "a second before the stage returns": OUTAGE_S - 1}.get(revoked)
    if revoke_at is not None:
        time.sleep(max(0.0, down + revoke_at - time.monotonic()))
        emu.revoke_stage_access()
    time.sleep(max(0.0, down + OUTAGE_S - time.monotonic()))
    emu.stage_outage("up", revoke=revoked == "as the stage returns")
    back = time.monotonic()
    assert registrations(emu) == registered, "a file was registered while the stage was down"
    assert emu.state()["counters"]["stage_revocations"] == 1

    while registrations(emu) == registered and not recorder.invalidated:
        assert time.monotonic() - back < 60, "no file registered within 60 s of the stage's return"
        time.sleep(0.05)
    first = time.monotonic() - back
    if recorder.invalidated:
        time.sleep(5)   # what an invalidated channel still had on the wire settles
    else:
        wait_committed(fc.channel, str(fc.appended - 1), timeout=120)
    state = emulator_channel(emu, fc.name)
    print(f"credentials revoked {revoked}: stage down {back - down:.1f} s, first file registered "
          f"{first:.2f} s after it answered again, invalidations={len(recorder.invalidated)}, "
          f"rows committed {state['rows_committed']} of {fc.appended}, "
          f"violations={len(emu.violations())}, "
          f"pipe information fetches={emu.state()['counters'].get('requests.pipe_info', 0)}")
    fc.check_every_row_committed_once()


def test_a_service_certificate_that_fails_verification_ends_creation_at_once(booted, tmp_path):
    """A service whose certificate was issued by an authority the library does not trust: every
    attempt would meet the same certificate, so creation ends at once, saying why."""
    with Emulator(scheme="https", workers=0, pki_dir=tmp_path / "untrusted-pki") as emu:
        began = time.monotonic()
        with pytest.raises(RuntimeError) as refused:
            ffi.PyClient("untrusted", "E2E_DB", "PUBLIC", "E2E_PIPE",
                         properties=emu.client_properties())
        assert time.monotonic() - began < 10
        error = json.loads(refused.value.args[0])
        assert error["error_code"] == "HttpClientNonRetryableError", error
        assert "error_code=ServerCertificateVerificationFailed" in error["message"], error
        assert "SSL certificate problem" in error["message"], error
        assert emu.state()["counters"].get("requests.hostname", 0) == 0
