"""Type stub and API reference of the extension module _python_ffi, the library's Python front
end: installed beside _python_ffi.abi3.so.

Errors of the library are raised as RuntimeError whose one argument is the error's JSON object
text (keys error_code, message, http_status_code, http_status_name); bad arguments raise
TypeError, ValueError or OverflowError before anything is done. Every call that waits on the
service (creating a client, opening, dropping, querying, flushing and closing) releases the
interpreter lock while it waits and raises KeyboardInterrupt within a second of Ctrl-C (SIGINT),
abandoning the operation. A timeout_seconds of None or 0 waits without a limit."""

from typing import Protocol

__version__: str
"""The library's version, "MAJOR.MINOR.PATCH"."""

class _FuturesCallback(Protocol):
    """The callback object of a channel. The library calls it on one thread that the client
    started with it, holding the interpreter lock, and never on its worker threads: each
    channel's calls in order, the channels taking turns. It must not call a method of this module
    that waits. A call that does not return holds up the callbacks of the client's other channels
    (not their rows, which go on being sent, nor opens, status queries or other clients). Once
    1,024 of a channel's mark_complete calls are still to be made or have not returned, its
    appends with with_wait=True raise RuntimeError ReceiverSaturated until fewer are. The 1,024
    counts calls, not appends: each call reports one batch, every append the channel sent
    together (often hundreds), so tens of thousands of appends may await their call before the
    first refusal."""

    def mark_complete(self, ranges: list[int], ok: bool, error_code: str | None,
                      message: str | None, http_status: int | None,
                      http_status_name: str | None) -> None:
        """Appends made with with_wait=True have completed: `ranges` is a flat list of
        inclusive (first, last) request-identifier pairs; `ok` False with the error's code,
        message and HTTP status when they failed. RequestOutcomeUnknown: the service may have
        committed their rows or not; an elastic channel has no committed offset token that would
        tell, so replay them and remove duplicates downstream."""

    def invalidate_all_pending_futures(self, ok: bool, error_code: str | None,
                                       message: str | None, http_status: int | None,
                                       http_status_name: str | None) -> None:
        """The channel was invalidated (or closed): every request still pending on it failed
        with this error and will not complete."""

def bootstrap(language_version: str) -> None:
    """Starts the library once per process: the worker runtime, the logger (level from
    BR_LOG_LEVEL: error, warn, info, debug or trace; default info), the process memory sampler
    and the metrics recorders (BR_ENABLE_METRICS, BR_METRICS_IP, BR_METRICS_PORT,
    BR_PROCESS_INFO_REFRESH_DURATION_MS, BR_CHECK_KUBECTL_MEMORY). `language_version` is the
    interpreter's version (platform.python_version()). Later calls do nothing; a failed set-up
    raises RuntimeError with its text on every call."""

class PyBinaryInputFormat:
    """The pipe's binary input format. int() gives 0, 1 or 2; values compare equal to the member
    of the same number and to that int; they are not hashable and have no order."""

    BASE64: PyBinaryInputFormat
    HEX: PyBinaryInputFormat
    UTF8: PyBinaryInputFormat
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

class PyChannelStatus:
    """The status of a channel as the service last reported it (a copy; assignable)."""

    database_name: str
    schema_name: str
    pipe_name: str
    channel_name: str
    status_code: str
    latest_committed_offset_token: str | None
    """The offset token of the last row the service has committed, None before any."""
    created_on_ms: int
    rows_inserted: int
    rows_parsed: int
    rows_error_count: int
    last_error_offset_upper_bound: str | None
    last_error_message: str | None
    last_error_timestamp_ms: int | None
    norvane_avg_processing_latency_ms: int | None
    last_refreshed_on_ms: int
    """When the library received this status, in milliseconds since the Unix epoch."""

class PyChannel:
    """One channel of a client, made by PyClient.open_channel. Any thread may use it; releasing
    it neither closes nor drops the channel."""

    @property
    def channel_name(self) -> str: ...
    @property
    def db_name(self) -> str: ...
    @property
    def schema_name(self) -> str: ...
    @property
    def pipe_name(self) -> str: ...
    def append_rows(self, rows: bytes, num_rows: int, with_wait: bool,
                    start_offset_token: str | None = None,
                    end_offset_token: str | None = None) -> int | None:
        """Queues `num_rows` newline-delimited JSON rows (`rows`: bytes, rows separated by a
        newline, none after the last) without waiting for the service. `start_offset_token` and
        `end_offset_token` mark the first and last row in the caller's source; the channel's
        committed offset token later reaches `end_offset_token`. `with_wait` (elastic channels
        only) returns a request identifier that the callback's mark_complete reports; else
        None. Raises RuntimeError when the channel refuses the rows: ReceiverSaturated and
        MemoryThresholdExceeded mean "append the same rows again shortly". With `with_wait`,
        ReceiverSaturated also comes while 1,024 of the channel's mark_complete calls are still to
        be made or have not returned: one call per batch, covering all the batch's appends."""
    def close(self, drop: bool = False, wait_for_flush: bool = True,
              timeout_seconds: int | None = None) -> None:
        """Closes the channel: first waits until what was appended has been handed to the
        service (`wait_for_flush`), then, with `drop`, stops the channel and drops it at the
        service, waiting for the service's answer also when `wait_for_flush` is False. The whole
        close, drop included, takes at most `timeout_seconds`; without it a drop waits for as
        long as the management retries go on (`mgmt_retry_total_backoff_seconds`, 2 hours by
        default). A drop not answered by the timeout is stopped and raises RuntimeError
        HttpRetryableClientError naming the drop's last failure; the channel then stays with the
        client, refusing appends, and the client's close finishes it. A drop goes by name; after
        an attempt whose answer was lost (or was a 500, 502 or 504), the drop is sent again only
        when the service still holds this channel under the name, not one created since, and a
        failed query of what the name holds (or the timeout during its retries) ends it naming
        what the query met. A failed drop did not drop the channel unless its error says that an
        attempt had gone out; HttpRetriesExhaustedError says so too when the retry budget ran out
        right after such an attempt. The client's close may stop the drop (see PyClient.close):
        the close then raises ClosedChannelError saying what the drop's attempts reached. Closing
        a closed channel returns for a plain channel and raises RuntimeError
        ClosedElasticChannelError for an elastic one; with `drop`, a channel that is closed, or
        that another close is closing, sends no drop and raises ClosedChannelError (or
        ClosedElasticChannelError) saying that none was sent: drop it by name with
        PyClient.drop_channel."""
    def is_closed(self) -> bool:
        """Whether the channel has been closed."""
    def initiate_flush(self) -> None:
        """Asks the channel to send what it holds now, without waiting."""
    def wait_for_flush(self, timeout_seconds: int | None = None) -> None:
        """Waits until everything appended before the call has been handed to the service;
        RuntimeError ChannelWaitForFlushTimeout after `timeout_seconds`."""
    def get_channel_status(self) -> PyChannelStatus:
        """The channel's status as the service last reported it (refreshed every second); right
        after the channel's open, the status that the open returned."""
    def invalidate_channel(self, error_msg: str) -> None:
        """Invalidates the channel with a Fatal error of message `error_msg`: it takes no more
        rows, and the callback's invalidate_all_pending_futures is called on this thread, or on
        the client's callback thread after the completions still to reach the callback."""

class PyClient:
    """A client of one pipe. Any thread may use it; releasing it does not close it."""

    def __init__(self, client_name: str, db_name: str, schema_name: str, pipe_name: str,
                 profile_json: str | None = None, properties: dict[str, str] | None = None,
                 is_table_mode: bool = False) -> None:
        """Creates the client: `client_name` names it in the service and in log lines;
        `db_name`, `schema_name` and `pipe_name` name the pipe; `profile_json` is the path of a
        JSON profile file (an object of string values: url, account, user, private_key_file and
        the other configuration keys); `properties` are configuration keys that override the
        profile's; one of the two must be given. `is_table_mode` is passed on to the service.
        Starts the thread on which the client's channels call their callbacks, first: when it
        cannot start (the process may start no more threads) it raises RuntimeError Fatal
        "Failed to start the thread that calls the host back: " and the system's reason. Waits
        until the service has answered (an unreachable service is retried for the
        management back-off, two hours by default, with a warning logged per failed attempt at
        most every ten seconds); Ctrl-C ends the wait."""
    @property
    def client_name(self) -> str: ...
    @property
    def db_name(self) -> str: ...
    @property
    def schema_name(self) -> str: ...
    @property
    def pipe_name(self) -> str: ...
    @property
    def binary_input_format(self) -> PyBinaryInputFormat:
        """The pipe's binary input format, as the service reported it at creation."""
    def close(self, wait_for_flush: bool = True, timeout_seconds: int | None = None) -> None:
        """Closes every channel of the client (with `wait_for_flush`, each first waits, for at
        most `timeout_seconds`, until its rows are handed to the service) and stops the client.
        Without `wait_for_flush` it also stops, at once, another thread's close of a channel that
        is waiting for its flush or its drop; that close raises ClosedChannelError, saying what
        its drop's attempts reached. When `timeout_seconds` runs out, or a channel fails to close,
        it stops what is left the same way (drops and inserts still retried, another thread's
        close) and raises RuntimeError CloseAllChannelsFailedError, which says channel by channel
        what was left undone (rows given up or of unknown outcome, a drop that may have been
        carried out); the client is closed all the same. Either way it first ends every other
        call of the client under way on another thread (an open, a drop of a channel the client
        does not hold, a status query): each raises RuntimeError ClosedClientError at once, its
        attempt under way taken off the wire, and nothing of the client reaches the service once
        the close returned or raised. A close made while another is under way waits for it and
        returns (or raises) as it does; without `wait_for_flush`, or once its own timeout has run
        out, it first stops what that close waits for. Closing a closed client does nothing."""
    def is_closed(self) -> bool:
        """Whether the client has been closed."""
    def initiate_flush(self) -> None:
        """Asks every channel of the client to send what it holds now, without waiting."""
    def wait_for_flush(self, timeout_seconds: int | None = None) -> None:
        """Waits until every channel has handed what it held to the service;
        RuntimeError ClientWaitForFlushTimeout after `timeout_seconds`."""
    def open_channel(self, channel_name: str, callback: _FuturesCallback,
                     offset_token: str | None = None,
                     is_elastic: bool = False) -> tuple[PyChannel, PyChannelStatus]:
        """Opens the channel `channel_name` at the service and returns it with its status: the
        status's latest_committed_offset_token tells where to continue. `callback` hears of
        completed appends and of the channel's invalidation; an object without its two methods,
        None included, raises TypeError. `offset_token` is passed on to the service's open (an
        elastic channel takes none); `is_elastic` opens a channel that several clients share,
        whose appends may wait for completion. The client's close ends an open under way with
        RuntimeError ClosedClientError, whose message goes on "The call was under way when the
        client was closed: " and says whether an attempt had gone out that may have opened the
        channel (and so taken the name over from another client's channel)."""
    def drop_channel(self, channel_name: str) -> None:
        """Drops the channel `channel_name` at the service, whether or not this client has it
        open. A channel this client does not hold is dropped by name alone: after an attempt
        whose answer was lost (or was a 500, 502 or 504) it is not sent again when the name holds a channel, which may be
        one opened since, and raises RuntimeError HttpRetryableClientError saying so. A retry
        budget spent right after such an attempt raises HttpRetriesExhaustedError saying that the
        service may have dropped the channel. The client's close ends a drop under way (of a
        channel it holds, too) with RuntimeError ClosedClientError, saying whether an attempt had
        gone out that may have dropped the channel."""
    def get_channel_statuses(self, channel_names: list[str]) -> dict[str, PyChannelStatus]:
        """The status of each channel named in `channel_names` (1 to 1000 names), by name. The
        client's close ends a query under way with RuntimeError ClosedClientError."""
