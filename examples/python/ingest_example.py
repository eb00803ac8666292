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


ffi.bootstrap(platform.python_version())  # once per process
client = ffi.PyClient("example_client", "EXAMPLE_DB", "PUBLIC", "EXAMPLE_PIPE",
                      profile_json=sys.argv[1])
channel, status = client.open_channel("example_channel", Callback())

# Offset tokens continue after what the service has committed for this channel, so that a run
# after a crash or a restart neither repeats nor skips a row.
committed = status.latest_committed_offset_token
first = int(committed) + 1 if committed is not None else 0
last = first + 99
rows = [json.dumps({"id": i, "name": f"row {i}", "price": i * 1.5}) for i in range(first, last + 1)]
# One append: rows separated by newlines, no newline after the last (the library adds it).
channel.append_rows("\n".join(rows).encode(), len(rows), False, str(first), str(last))
channel.wait_for_flush(timeout_seconds=60)  # the rows have reached the service

deadline = time.monotonic() + 60
while channel.get_channel_status().latest_committed_offset_token != str(last):
    if time.monotonic() > deadline:
        sys.exit(f"offset {last} was not committed within 60 s")
    time.sleep(0.2)
print(f"committed offset {last}")
channel.close()
client.close()
