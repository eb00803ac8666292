#!/usr/bin/env python3
"""Streams rows into one channel with the _python_ffi module and waits until they are committed.

Usage: ingest_example.py URL ACCOUNT USER PRIVATE_KEY_FILE
(the directory holding _python_ffi.abi3.so must be on PYTHONPATH)."""
import json
import platform
import sys
import time

import _python_ffi as ffi


class Callback:
    """Receives the channel's completions and invalidations (on the library's threads)."""

    def mark_complete(self, ranges, ok, error_code, message, http_status, http_status_name):
        print(f"completed {ranges}: {'ok' if ok else error_code + ' ' + message}")

    def invalidate_all_pending_futures(self, ok, error_code, message, http_status,
                                       http_status_name):
        print(f"channel invalidated: {error_code} {message}")


def main(url, account, user, private_key_file):
    ffi.bootstrap(platform.python_version())  # once per process
    client = ffi.PyClient("example_client", "EXAMPLE_DB", "PUBLIC", "EXAMPLE_PIPE",
                          properties={"url": url, "account": account, "user": user,
                                      "private_key_file": private_key_file})
    channel, status = client.open_channel("example_channel", Callback())
    committed = status.latest_committed_offset_token
    print(f"opened {channel.channel_name}, committed offset {committed}")

    # Offsets continue after what the service has committed for this channel.
    first = int(committed) + 1 if committed is not None else 0
    last = first + 99
    rows = [{"id": i, "name": f"row {i}", "tags": ["example"], "price": i * 1.5}
            for i in range(first, last + 1)]
    payload = b"".join(json.dumps(row).encode() + b"\n" for row in rows)
    channel.append_rows(payload, len(rows), False, str(first), str(last))
    channel.wait_for_flush(timeout_seconds=60)  # the rows have reached the service

    deadline = time.monotonic() + 60
    while channel.get_channel_status().latest_committed_offset_token != str(last):
        if time.monotonic() > deadline:
            raise SystemExit("rows were not committed in time")
        time.sleep(0.2)
    print(f"committed offset {last}")

    channel.close()
    client.close()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
