"""Command line of the emulator.

    emulator.py serve [--scheme https|http] [--port N] [--stage] [--info-file F] ...
        Starts the service (and azurite when --stage is given), prints one JSON line with the
        URL, the CA file, the control URL and the client key, and serves until SIGINT/SIGTERM.
    emulator.py pki [--dir D]     creates the test CA (the trust anchor that test builds compile in)
    emulator.py state URL [--ca F]   prints the state of a running emulator as JSON
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import threading

from . import Emulator, EmulatorClient
from . import pki as pki_mod


def _serve(a) -> int:
    settings = {k: v for k, v in {
        "account": a.account, "user": a.user, "role": a.role, "pat": a.pat,
        "account_host": a.account_host, "token_ttl_s": a.token_ttl, "pipe_info_ttl_s":
        a.pipe_info_ttl, "commit_lag_ms": a.commit_lag_ms, "row_check": a.row_check,
        "state_file": a.state_file, "new_pipe_key": a.new_pipe_key or None,
    }.items() if v is not None}
    emu = Emulator(scheme=a.scheme, host=a.host, port=a.port, pki_dir=a.pki_dir,
                   public_keys=a.public_key, stage=a.stage, azurite=a.azurite,
                   azurite_log=a.azurite_log, workers=a.workers,
                   stage_shards=a.stage_shards, stage_front=a.stage_front, verbose=a.verbose,
                   **settings)
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    try:
        # A Ctrl-C at the terminal also ends the worker processes that start() waits for: what
        # it started before that (the stage's azurite processes, in sessions of their own) is
        # stopped all the same.
        emu.start()
        line = json.dumps(emu.info())
        if a.info_file:
            with open(a.info_file + ".tmp", "w") as f:
                f.write(line + "\n")
            os.replace(a.info_file + ".tmp", a.info_file)
        print(line, flush=True)
        # The signal's handler runs on the main thread, and only once that thread runs Python
        # again: one that reached another thread (a TERM taken while the process was stopped and
        # delivered on SIGCONT) does not wake a wait without a time limit.
        while not done.wait(0.5):
            pass
    finally:
        emu.stop()
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="emulator.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve", help="run the emulator")
    s.add_argument("--scheme", choices=["https", "http"], default="https")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0, help="0 picks a free port")
    s.add_argument("--pki-dir", help="CA directory (default build/emulator-pki or $NV_EMULATOR_PKI)")
    s.add_argument("--public-key", action="append", default=[],
                   help="PEM public key accepted for key-pair JWTs (repeatable); without one a "
                        "client key pair is made beside the CA")
    s.add_argument("--pat", help="programmatic access token accepted instead of key-pair JWTs")
    s.add_argument("--account")
    s.add_argument("--user")
    s.add_argument("--role")
    s.add_argument("--account-host", help="hostname answer (default: the host the client used)")
    s.add_argument("--token-ttl", type=int, help="scoped token lifetime in seconds")
    s.add_argument("--pipe-info-ttl", type=int, help="stage credential lifetime in seconds")
    s.add_argument("--commit-lag-ms", type=int, help="delay before accepted rows count as committed")
    s.add_argument("--row-check", choices=["none", "edges", "all"])
    s.add_argument("--workers", type=int,
                   help="decoding processes for large bodies (default: half the cores, at most 4; "
                        "0 decodes in the connection threads)")
    s.add_argument("--stage", action="store_true", help="start azurite as the file-mode stage")
    s.add_argument("--stage-shards", type=int,
                   help="azurite processes of the stage behind one TLS address (default: as many "
                        "as workers; 1 lets azurite serve TLS itself)")
    s.add_argument("--stage-front", action="store_true",
                   help="serve the stage's address from the emulator's own TLS front even with "
                        "one shard, so that the control call stage/outage can take it down")
    s.add_argument("--azurite", help="azurite-blob executable")
    s.add_argument("--azurite-log")
    s.add_argument("--info-file", help="also write the JSON line to this file")
    s.add_argument("--state-file",
                   help="keep the channels, their committed rows and tokens and the pipe keys in "
                        "this file, written after every call that changes them and read at start: "
                        "an emulator killed and started again on the same port goes on where it "
                        "stopped (its stage starts empty on a new address)")
    s.add_argument("--new-pipe-key", action="store_true",
                   help="with --state-file: replace the pipe key read back by a new one under the "
                        "same key id, as a service restarted with new key material (files "
                        "encrypted before no longer decrypt)")
    s.add_argument("--verbose", action="store_true", help="log every request to stderr")
    k = sub.add_parser("pki", help="create the test CA and print its PEM path")
    k.add_argument("--dir")
    st = sub.add_parser("state", help="print a running emulator's state")
    st.add_argument("url")
    st.add_argument("--ca")
    a = p.parse_args(argv)
    if a.cmd == "serve":
        return _serve(a)
    if a.cmd == "pki":
        print(pki_mod.ensure(a.dir).ca_cert)
        return 0
    print(json.dumps(EmulatorClient(a.url, a.ca).state(), indent=1))
    return 0
