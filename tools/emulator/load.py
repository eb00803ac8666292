#!/usr/bin/python3
"""Capacity of the emulator: insert-rows requests per second with ~1 MiB zstd bodies.

Starts the emulator in its own process, then drives it from N client processes, each with one
keep-alive connection and one channel (chained continuation tokens, echoed session), for a fixed
time. Prints one line per run: requests/s, compressed MB/s and uncompressed MB/s.

    /usr/bin/python3 tools/emulator/load.py [--scheme http|https] [--clients 1,2,4] [--seconds 5]
"""

import argparse
import json
import multiprocessing as mp
import os
import random
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "tests"))
sys.path.insert(0, HERE)

import zstandard  # noqa: E402

from wire import WireClient  # noqa: E402


def realistic_rows(target_compressed: int, seed: int = 1) -> bytes:
    """NDJSON rows of 200-1000 bytes with mixed fields, until ~target_compressed bytes of zstd."""
    rnd = random.Random(seed)
    words = ["".join(rnd.choices(string.ascii_lowercase, k=rnd.randint(3, 10))) for _ in range(2000)]
    out, i = [], 0
    while True:
        for _ in range(2000):
            row = {"id": i, "ts": 1_700_000_000_000 + i * 17, "user": f"user{rnd.randint(1, 10**6)}",
                   "ok": rnd.random() < 0.9, "score": round(rnd.random() * 1000, 3),
                   "tags": rnd.sample(words, rnd.randint(0, 5)),
                   "geo": {"lat": round(rnd.uniform(-90, 90), 5), "lon": round(rnd.uniform(-180, 180), 5)},
                   "text": " ".join(rnd.choices(words, k=rnd.randint(20, 140)))}
            out.append(json.dumps(row, separators=(",", ":")).encode() + b"\n")
            i += 1
        body = b"".join(out)
        if len(zstandard.ZstdCompressor(level=3).compress(body)) >= target_compressed:
            return body


def worker(info, idx, rows, seconds, results):
    c = WireClient(info["url"], info["ca_file"], info["private_key_file"], info["account"],
                   info["user"], timeout=120)
    c.login()
    name = f"load{idx}"
    c.open(name)
    comp = zstandard.ZstdCompressor(level=3).compress(rows)
    n, offset = 0, 0
    c.insert_rows(name, rows, "1", "1")     # warm the connection
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        offset += 1
        r = c.insert_rows(name, rows, str(offset * 10), str(offset * 10 + 9), compressed_body=comp)
        if r.status != 200:
            raise SystemExit(f"insert failed: {r.status} {r.body[:200]!r}")
        n += 1
    results.put((n, time.monotonic() - t0))
    c.close()


def run(info, clients, rows, seconds):
    q = mp.Queue()
    procs = [mp.Process(target=worker, args=(info, i + clients * 100, rows, seconds, q))
             for i in range(clients)]
    for p in procs:
        p.start()
    res = [q.get(timeout=seconds + 120) for _ in procs]
    for p in procs:
        p.join()
    return sum(n for n, _ in res), max(t for _, t in res)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scheme", choices=["http", "https"], default="https")
    ap.add_argument("--clients", default="1,2,4")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--body-kib", type=int, default=1024, help="compressed body size")
    ap.add_argument("--row-check", default="edges", choices=["none", "edges", "all"])
    ap.add_argument("--workers", help="emulator worker processes (default: its own)")
    a = ap.parse_args()
    rows = realistic_rows(a.body_kib * 1024)
    comp_len = len(zstandard.ZstdCompressor(level=3).compress(rows))
    with tempfile.TemporaryDirectory() as tmp:
        info_file = os.path.join(tmp, "info.json")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "emulator.py"), "serve",
                                 "--scheme", a.scheme, "--pki-dir", os.path.join(tmp, "pki"),
                                 "--row-check", a.row_check, "--info-file", info_file]
                                + (["--workers", a.workers] if a.workers else []),
                                stdout=subprocess.DEVNULL)
        try:
            while not os.path.exists(info_file):
                time.sleep(0.05)
            info = json.load(open(info_file))
            comp = zstandard.ZstdCompressor(level=3)
            t0, n = time.monotonic(), 0
            while time.monotonic() - t0 < 2:
                comp.compress(rows)
                n += 1
            bare = n * len(rows) / (time.monotonic() - t0) / 1e6
            nrows = rows.count(b"\n")
            print(f"body: {comp_len} bytes zstd, {len(rows)} bytes NDJSON, {nrows} rows; "
                  f"scheme {a.scheme}; bare zstd level 3, one thread: {bare:.1f} MB/s")
            for n in [int(x) for x in a.clients.split(",")]:
                reqs, secs = run(info, n, rows, a.seconds)
                print(f"clients={n:2d}  {reqs / secs:8.1f} req/s  "
                      f"{reqs * comp_len / secs / 1e6:8.1f} MB/s compressed  "
                      f"{reqs * len(rows) / secs / 1e6:8.1f} MB/s uncompressed", flush=True)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
