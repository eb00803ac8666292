#!/usr/bin/python3
"""Runs the Java front end's JUnit tests and the Java example in a real JVM with -Xcheck:jni
against the service emulator, and fails on any JNI check warning the JVM prints.
Then runs the no-loss test under injected faults in a JVM of its own, against a fresh emulator:
over HTTPS with its file-mode stage when the library trusts the emulator's CA (--trusted-ca), else
over HTTP without the file-mode cases.
A library built with AddressSanitizer needs --preload with the ASan runtime."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
from nv_emulator import Emulator  # noqa: E402

# What -Xcheck:jni prints when a native method misuses JNI (a call with an exception pending,
# a local reference overflow, a bad argument), and the fatal form of the same checks; and what its
# periodic signal check prints when the JVM's SIGPIPE handler was replaced, even for a moment
# (libcurl sets SIGPIPE's action around its work unless told not to). The check's note on SIGINT
# and SIGHUP, which a shell may have set to be ignored before the JVM started, is not the library's.
JNI_WARNING = re.compile(r"WARNING in native method|FATAL ERROR in native method|"
                         r"JNI local refs: .* exceeds capacity|Warning: .*JNI|"
                         r"JNI call made without checking exceptions|"
                         r"Warning: SIGPIPE handler", re.IGNORECASE)

failures = 0


def expect(name, cond, detail=""):
    global failures
    if cond:
        print(f"ok {name}")
    else:
        failures += 1
        print(f"FAIL {name}\n{detail}")


def jvm_env(preload):
    env = dict(os.environ)
    if preload:
        env["LD_PRELOAD"] = preload
        # The JVM uses SIGSEGV and friends itself; leak checks would report the JVM's own memory.
        env["ASAN_OPTIONS"] = ("detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                               "handle_sigill=0:allow_user_segv_handler=1:"
                               "detect_stack_use_after_return=0")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    return env


def run(cmd, env, timeout=400):
    p = subprocess.run(cmd, capture_output=True, text=True, errors="replace", env=env,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def run_junit(args, env, emu, test_class, what, extra_props=()):
    """Runs one JUnit class in a JVM with -Xcheck:jni against the emulator `emu`; checks that it
    passed and printed no JNI warning, and returns what it printed on standard output."""
    info = emu.info()
    props = [f"-Dnv.ingest.library={args.library}", f"-Dnv.test.url={emu.url}",
             f"-Dnv.test.account={info['account']}", f"-Dnv.test.user={info['user']}",
             f"-Dnv.test.key_file={info['private_key_file']}", *extra_props]
    rc, out, err = run([args.java, "-Xcheck:jni", *props, "-jar", args.junit,
                        "--disable-banner", "--details=tree", "--fail-if-no-tests",
                        "--class-path", f"{args.jar}:{args.test_classes}",
                        "--select-class", f"com.norvane.ingest.streaming.{test_class}"], env)
    expect(what, rc == 0, out + err)
    warnings = [line for line in (out + err).splitlines() if JNI_WARNING.search(line)]
    expect(f"no -Xcheck:jni warning in the {what}", not warnings, "\n".join(warnings))
    return out, err


def no_loss(args, env):
    """The no-loss test, in a JVM of its own (the library is bootstrapped once per process).
    NV_JAVA_NO_LOSS_FAULTS=id,id runs only those faults (when chasing one)."""
    stage = bool(args.trusted_ca)
    pki = Path(args.trusted_ca).parent if stage else None
    with Emulator(scheme="https" if stage else "http", stage=stage, pki_dir=pki,
                  workers=0) as emu:
        info = emu.info()
        out, _ = run_junit(args, env, emu, "NoLossTest", "no-loss tests", [
            f"-Dnv.test.control={info['control']}", f"-Dnv.test.ca_file={info['ca_file']}",
            f"-Dnv.test.stage={str(stage).lower()}",
            f"-Dnv.test.faults={os.environ.get('NV_JAVA_NO_LOSS_FAULTS', '')}"])
        for line in out.splitlines():
            if "expected failure of" in line:
                print(line)


def main():
    ap = argparse.ArgumentParser()
    for name in ("java", "javac", "library", "jar", "junit", "test-classes", "example",
                 "work-dir"):
        ap.add_argument(f"--{name}", required=True)
    ap.add_argument("--preload", default="")
    ap.add_argument("--trusted-ca", default="",
                    help="the emulator CA the library trusts: file mode through its stage")
    args = ap.parse_args()
    env = jvm_env(args.preload)
    work = Path(args.work_dir)
    work.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory() as tmp, \
            Emulator(scheme="http", pki_dir=Path(tmp) / "pki", workers=0) as emu:
        info = emu.info()
        _, err = run_junit(args, env, emu, "FFITest", "JUnit tests",
                           [f"-Dnv.test.control={info['control']}"])
        # A name's NUL and line break are escaped in the log line that names it; no log line
        # carries a raw NUL.
        expect("control characters of names are escaped in log lines",
               "Channel Name: nul\\x00and\\nbreak," in err and "\0" not in err,
               "\n".join(line for line in err.splitlines() if "Channel Name: nul" in line))

        example_classes = work / "example-classes"
        rc, out, err = run([args.javac, "--release", "17", "-Xlint:all", "-Werror", "-cp",
                            args.jar, "-d", str(example_classes), args.example], env)
        expect("example compiles", rc == 0, out + err)
        if rc == 0:
            # Twice against one emulator: the second run continues after the first's committed
            # offset, so the channel holds 100 rows, each committed once; so does the elastic
            # channel, whose rows continue after the count it holds.
            for run_no, last in ((1, 50), (2, 100)):
                rc, out, err = run([args.java, "-Xcheck:jni",
                                    f"-Dnv.ingest.library={args.library}",
                                    "-cp", f"{args.jar}:{example_classes}", "IngestExample",
                                    emu.url, info["account"], info["user"],
                                    info["private_key_file"]], env)
                expect(f"example run {run_no} ingests rows",
                       rc == 0 and f"committed offset {last}\n" in out
                       and f"elastic rows {last - 49} to {last} committed\n" in out, out + err)
                warnings = [line for line in (out + err).splitlines()
                            if JNI_WARNING.search(line)]
                expect(f"no -Xcheck:jni warning in example run {run_no}", not warnings,
                       "\n".join(warnings))
            channel = [c for k, c in emu.channels().items()
                       if k.lower().endswith("/example-channel")]
            expect("two example runs commit each row of the channel once",
                   len(channel) == 1 and channel[0]["rows_committed"] == 100
                   and channel[0]["last_committed_offset_token"] == "100",
                   json.dumps(channel)[:2000])
            elastic = [c for k, c in emu.channels().items()
                       if k.lower().endswith("/example-elastic")]
            expect("two example runs commit 100 rows to the elastic channel",
                   len(elastic) == 1 and elastic[0]["rows_committed"] == 100,
                   json.dumps(elastic)[:2000])

        state = emu.state()
        expect("no protocol violation", not state["violations"],
               json.dumps(state["violations"])[:4000])

    no_loss(args, env)
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
