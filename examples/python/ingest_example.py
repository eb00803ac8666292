"""Appends 100 rows to one channel and waits until the service has committed them; run again, it
continues after the channel's committed offset. Usage: ingest_example.py PROFILE_JSON
(PROFILE_JSON: url, account, user, private_key_file; _python_ffi.abi3.so's folder on PYTHONPATH)"""
import json
import platform
import sys
import time

import _python_ffi as ffi


class Callback:
    """Hears about the channel's appends and its invalidation (on the library's threads)."""

    def mark_complete(self, ranges, ok, error_code, message, http_status, http_status_name):
        if not ok:
            print(f"appends {ranges} failed: {error_code} {message}")

    def invalidate_all_pending_futures(self, ok, error_code, message, http_status,
                                       http_status_name):
        if error_code != "ClosedChannelError":  # closing the channel ends what it still holds
            print(f"channel invalidated: {error_code} {message}")


def append_after(channel, committed, last):
    """Appends the rows after offset `committed` (None: nothing committed yet) up to `last`.
    Offset tokens continue after what the service has committed for this channel, so that a run
    after a crash or a restart neither repeats nor skips a row."""
    first = int(committed) + 1 if committed is not None else 0
    if first > last:
        return
    rows = [json.dumps({"id": i, "name": f"row {i}", "price": i * 1.5})
            for i in range(first, last + 1)]
    # One append: rows separated by newlines, no newline after the last (the library adds it).
    channel.append_rows("\n".join(rows).encode(), len(rows), False, str(first), str(last))
    channel.initiate_flush()  # send now, not at the next batch timer


def wait_committed(client, channel, name, last, timeout=60):
    """Waits until offset `last` is committed and returns the channel (a new one if it was
    reopened). A channel the library invalidated dropped what it held: it is opened again and
    fed from the offset the service committed, which the open returns. Any other failure of the
    status query (the service unreachable for a while) is no reason to replay: ask again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if channel.get_channel_status().latest_committed_offset_token == str(last):
                return channel
        except RuntimeError as e:
            if json.loads(str(e)).get("error_code") == "InvalidChannelError":
                channel.close(wait_for_flush=False)  # gives the name back to the client
                channel, status = client.open_channel(name, Callback())
                append_after(channel, status.latest_committed_offset_token, last)
                continue
        time.sleep(0.2)
    raise TimeoutError(f"offset {last} was not committed within {timeout} s")


if __name__ == "__main__":
    ffi.bootstrap(platform.python_version())  # once per process
    client = ffi.PyClient("example_client", "EXAMPLE_DB", "PUBLIC", "EXAMPLE_PIPE",
                          profile_json=sys.argv[1])
    channel, status = client.open_channel("example_channel", Callback())
    committed = status.latest_committed_offset_token
    last = (int(committed) + 1 if committed is not None else 0) + 99
    append_after(channel, committed, last)
    channel = wait_committed(client, channel, "example_channel", last)
    print(f"committed offset {last}")
    channel.close()
    client.close()
