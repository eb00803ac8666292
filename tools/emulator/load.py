#!/usr/bin/python3
"""Capacity of the emulator: insert-rows requests per second with ~1 MiB zstd bodies, and file
registrations per second with large encrypted zstd files on the stage.

Starts the emulator (with its azurite stage for files) in its own process, then drives it from
N client processes, each with one keep-alive connection and one channel (chained continuation
tokens, echoed session), for a fixed time. For files each client does what the library does per
file: uploads it to the stage with the handed-out SAS, then registers it as one fragment; the
emulator reads it back, decrypts, decompresses and counts it before answering. Prints one line
per run: requests/s, compressed MB/s and uncompressed MB/s.

    /usr/bin/python3 tools/emulator/load.py [--scheme http|https] [--clients 1,2,4] [--seconds 5]
        [--what rows,files] [--file-mb 96]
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

from nv_emulator import stage as stage_mod  # noqa: E402
from wire import WireClient, encrypt_file, fragment, upload_blob  # noqa: E402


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
    results.put((n, time.monotonic() - t0, 0.0))
    c.close()


def file_worker(info, idx, rows, seconds, results):
    """Uploads and registers one file after the other; the file is encrypted once (its bytes
    and IV are the same each time, under a new name)."""
    c = WireClient(info["url"], info["ca_file"], info["private_key_file"], info["account"],
                   info["user"], timeout=300)
    c.login()
    name = f"files{idx}"
    c.open(name)
    pipe = c.pipe_info().json()
    loc = pipe["stage_location"]
    data, iv = encrypt_file(rows, pipe["encryption_info"]["pipe_key"])
    nrows = rows.count(b"\n")
    port = int(info["stage_url"].rsplit(":", 1)[1])
    admin = stage_mod.StageAdmin([port], info["ca_file"])
    n, registering = 0, 0.0

    def one(k):
        status, etag, path = upload_blob(loc, info["ca_file"], f"{name}_{k}", data)
        if status != 201:
            raise SystemExit(f"upload failed: {status}")
        started = time.monotonic()
        r = c.insert_files(name, [fragment(path, etag, data, rows, nrows, str(k * nrows + 1),
                                           str((k + 1) * nrows), iv, pipe)])
        if r.status != 200:
            raise SystemExit(f"registration failed: {r.status} {r.body[:200]!r}")
        # The stage keeps files in memory: remove each once it is registered.
        admin.request("DELETE", "/" + path)
        return time.monotonic() - started

    one(0)                                   # warm the connections
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        n += 1
        registering += one(n)
    results.put((n, time.monotonic() - t0, registering))
    c.close()


def run(info, clients, rows, seconds, target=worker):
    q = mp.Queue()
    procs = [mp.Process(target=target, args=(info, i + clients * 100, rows, seconds, q))
             for i in range(clients)]
    for p in procs:
        p.start()
    res = [q.get(timeout=seconds + 300) for _ in procs]
    for p in procs:
        p.join()
    return sum(r[0] for r in res), max(r[1] for r in res), sum(r[2] for r in res)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scheme", choices=["http", "https"], default="https")
    ap.add_argument("--clients", default="1,2,4")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--what", default="rows,files", help="rows, files or both")
    ap.add_argument("--body-kib", type=int, default=1024, help="compressed row body size")
    ap.add_argument("--file-mb", type=int, default=96, help="uncompressed NDJSON per file")
    ap.add_argument("--row-check", default="edges", choices=["none", "edges", "all"])
    ap.add_argument("--workers", help="emulator worker processes (default: its own)")
    a = ap.parse_args()
    what = a.what.split(",")
    clients = [int(x) for x in a.clients.split(",")]
    rows = realistic_rows(a.body_kib * 1024)
    comp_len = len(zstandard.ZstdCompressor(level=3).compress(rows))
    with tempfile.TemporaryDirectory() as tmp:
        info_file = os.path.join(tmp, "info.json")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "emulator.py"), "serve",
                                 "--scheme", a.scheme, "--pki-dir", os.path.join(tmp, "pki"),
                                 "--row-check", a.row_check, "--info-file", info_file]
                                + (["--workers", a.workers] if a.workers else [])
                                + (["--stage"] if "files" in what else []),
                                stdout=subprocess.DEVNULL)
        try:
            while not os.path.exists(info_file):
                if proc.poll() is not None:
                    raise SystemExit(f"the emulator exited with {proc.returncode}")
                time.sleep(0.05)
            info = json.load(open(info_file))
            comp = zstandard.ZstdCompressor(level=3)
            t0, n = time.monotonic(), 0
            while time.monotonic() - t0 < 2:
                comp.compress(rows)
                n += 1
            bare = n * len(rows) / (time.monotonic() - t0) / 1e6
            print(f"scheme {a.scheme}; bare zstd level 3, one thread: {bare:.1f} MB/s")
            if "rows" in what:
                nrows = rows.count(b"\n")
                print(f"row inserts: {comp_len} bytes zstd, {len(rows)} bytes NDJSON, "
                      f"{nrows} rows per request")
                for n in clients:
                    reqs, secs, _ = run(info, n, rows, a.seconds)
                    print(f"clients={n:2d}  {reqs / secs:8.1f} req/s  "
                          f"{reqs * comp_len / secs / 1e6:8.1f} MB/s compressed  "
                          f"{reqs * len(rows) / secs / 1e6:8.1f} MB/s uncompressed", flush=True)
            if "files" in what:
                # Repeats of a block of rows larger than zstd's level-3 window compress as the
                # rows themselves do.
                block = realistic_rows(4 << 20)
                file_rows = block * max(1, round(a.file_mb * 1e6 / len(block)))
                file_len = len(zstandard.ZstdCompressor(level=3).compress(file_rows))
                nrows = file_rows.count(b"\n")
                print(f"file registrations: {file_len} bytes zstd, {len(file_rows)} bytes NDJSON,"
                      f" {nrows} rows per file, each uploaded to the stage, then registered")
                for n in clients:
                    files, secs, registering = run(info, n, file_rows, a.seconds, file_worker)
                    print(f"clients={n:2d}  {files / secs:8.2f} files/s  "
                          f"{files * file_len / secs / 1e6:8.1f} MB/s compressed  "
                          f"{files * len(file_rows) / secs / 1e6:8.1f} MB/s uncompressed  "
                          f"(registration {registering / n / secs * 100:.0f} % of the time)",
                          flush=True)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
