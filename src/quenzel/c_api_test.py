#!/usr/bin/python3
"""Runs the C program c_api_test against the service emulator, one scenario per process, and
checks what it printed. Usage:
c_api_test.py PATH_TO_c_api_test [TRUSTED_CA [PATH_TO_c_api_plugin PATH_TO_c_api_linked
              [PATH_TO_c_api_loader PATH_TO_libnv_ingest]]]
TRUSTED_CA: the emulator CA the library trusts (empty or absent: the emulator is met over HTTP
only). c_api_plugin: a host's plugin whose constructor calls bootstrap and new_client;
c_api_linked: a host linked with it; c_api_loader: a host that loads the library, or the plugin,
with dlopen and closes it with dlclose."""
import contextlib
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
from nv_emulator import Emulator  # noqa: E402

failures = 0
passes = 0


def run(binary, *args, stack_limit=None, env=None, timeout=120):
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, stack_limit))
    try:
        p = subprocess.run([binary, *args], capture_output=True, text=True, timeout=timeout,
                           errors="replace", preexec_fn=limit_stack if stack_limit else None,
                           env=None if env is None else {**os.environ, **env})
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or "", f"{e.stderr or ''}\nkilled after {timeout} s"
    return p.returncode, p.stdout, p.stderr


def expect(name, cond, detail=""):
    global failures, passes
    if not cond:
        failures += 1
        print(f"FAIL {name}\n{detail}")
    else:
        passes += 1
        print(f"ok {name}")


# An OpenSSL configuration that loads a provider module when OpenSSL starts, as a system in FIPS
# mode loads its FIPS module: loading it takes the dynamic loader's lock.
PROVIDER_MODULE_CONFIG = """openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
"""


def provider_module_present():
    """Whether OpenSSL's legacy provider module is installed where OpenSSL loads modules from."""
    out = subprocess.run(["openssl", "version", "-m"], capture_output=True, text=True).stdout
    found = re.search(r'MODULESDIR: "([^"]*)"', out)
    return bool(found) and (Path(found[1]) / "legacy.so").is_file()


# How much of the calling thread's stack each C function may use, in KiB, as nv_ingest.h states
# it; the C programs print what each call used ("stack: FUNCTION BYTES").
STACK_LIMITS_KIB = {
    "bootstrap": 7, "bootstrap on the calling thread": 16, "bootstrap in a constructor": 16,
    "new_client": 7, "insert_bytes": 6, "destroy_client": 7,
    "destroy_client on the calling thread": 16, "free_string": 3, "get_test_log": 4,
    "clear_test_log": 1, "nv_ingest_version": 0.1,
}
stack_used = {}


def note_stack(out):
    """Keeps the most each function used of what a run printed."""
    for name, used in re.findall(r"^stack: (.+?):? (\d+)$", out, re.M):
        stack_used[name] = max(stack_used.get(name, 0), int(used))


# The figures are for AddressSanitizer's default options, under which it keeps the frames it
# checks for uses after return on a heap of its own (with detect_stack_use_after_return=0 they
# are on the stack, and the figures up to twice as large).
STACK_ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                    "detect_stack_use_after_return=1"]))}


def stack_cases(binary, plugin, props):
    """Each C function's use of the calling thread's stack, the process's first call included:
    bootstrap on a thread of the library's, and on the calling thread while another thread of
    the host holds the loader's lock inside dlopen; the figures stay within nv_ingest.h's."""
    runs = [("", [])] + ([(" while another thread holds the loader's lock", [plugin])]
                         if plugin else [])
    for name, extra in runs:
        rc, out, err = run(binary, "stack_depths", props, *extra, env=STACK_ENV, timeout=60)
        expect(f"each C function's stack use is measured{name}",
               rc == 0 and "stack: insert_bytes " in out, f"rc={rc}\n{out}{err}")
        note_stack(out)


def check_stack_limits():
    print("stack used (bytes): " + ", ".join(f"{k} {v}" for k, v in sorted(stack_used.items())))
    over = {k: v for k, v in stack_used.items() if v > STACK_LIMITS_KIB[k] * 1024}
    expect("every C function stays within the stack nv_ingest.h states", not over, str(over))


def loader_cases(loader, library, plugin, props):
    """A host that loads the library, or a plugin linked with it, with dlopen and closes it with
    dlclose while the library's threads run: the host that loads the library itself; a plugin
    whose destructor gives its client back during dlclose; a plugin loaded again after its
    dlclose; a plugin closed, the host going on for 2 s. The library stays mapped, and each host
    exits cleanly. The four run at once."""
    env = {**os.environ, "NV_TEST_PLUGIN_PROPERTIES": props}
    shapes = [
        ("the host loads the library itself", "library", props, ""),
        ("the plugin's destructor gives its client back", "plugin_keeps_its_client", plugin,
         "plugin: client given back by its destructor"),
        ("the plugin loaded again", "plugin_loaded_again", plugin,
         "plugin: bootstrap: Bootstrap failed: Failed to initialize runtime: "),
        ("the plugin closed", "plugin_closed", plugin, "plugin: bootstrap: ok; client: made"),
    ]
    started = [(name, said, subprocess.Popen([loader, shape, library, arg], env=env, text=True,
                                             errors="replace", stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE))
               for name, shape, arg, said in shapes]
    for name, said, p in started:
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        expect(f"a host's dlclose leaves the library loaded under its threads: {name}",
               p.returncode == 0 and "still mapped" in out and said in out
               and "client: NULL" not in out, f"rc={p.returncode}\n{out}{err}")


def answered(emu, op):
    """Whether the emulator has answered a request of `op`."""
    return any(r["op"] == op for r in emu.state()["recent_requests"])


class QuietAfterDestroy:
    """Once destroy_client has returned, nothing of that client reaches the service: no telemetry
    report, token, status or pipe information request in the 12 s after (its telemetry reports go
    every 5 s in the first minute), while a client kept alive meanwhile in the same process
    reports to its own service. The client is given back once its first report (sent as it is
    made) has been answered: a report that the client's teardown finds under way is aborted
    without being waited for, and may reach the service after destroy_client has returned.
    Started first and checked last, so that the other cases run during the wait."""
    QUIET_SECONDS = 12

    def __init__(self, binary, tmp):
        self.stack = contextlib.ExitStack()
        self.destroyed, self.kept = (
            self.stack.enter_context(Emulator(scheme="http", pki_dir=Path(tmp) / f"pki-{name}",
                                              workers=0))
            for name in ("destroyed", "kept"))
        props = [json.dumps(emu.client_properties()) for emu in (self.destroyed, self.kept)]
        self.p = subprocess.Popen([binary, "destroyed_client_is_quiet", *props], text=True,
                                  errors="replace", stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.said = [self.p.stdout.readline()]
        deadline = time.monotonic() + 30
        while not answered(self.destroyed, "telemetry") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.p.stdin.write("go\n")
        self.p.stdin.flush()
        self.said.append(self.p.stdout.readline())
        self.since = time.monotonic()
        self.before = self.destroyed.state()["counters"]
        self.reports_before = self.kept.state()["counters"].get("requests.telemetry", 0)

    def check(self):
        gave_back = self.said == ["MADE\n", "DESTROYED\n"]
        if gave_back:
            time.sleep(max(0.0, self.since + self.QUIET_SECONDS - time.monotonic()))
        after = self.destroyed.state()["counters"]
        reports = (self.kept.state()["counters"].get("requests.telemetry", 0)
                   - self.reports_before)
        try:
            out, err = self.p.communicate("go\n", timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        self.stack.close()
        later = {k: after[k] - self.before.get(k, 0) for k in after
                 if k.startswith("requests") and after[k] != self.before.get(k, 0)}
        expect("nothing of a destroyed client reaches the service afterwards",
               self.p.returncode == 0 and gave_back and not later and reports > 0,
               f"rc={self.p.returncode}; requests after destroy_client: {later}; telemetry "
               f"reports of the kept client meanwhile: {reports}\n{''.join(self.said)}{out}{err}")


def plugin_cases(binary, plugin, linked, props, tmp):
    """A host's plugin whose constructor calls bootstrap and new_client: loaded with dlopen (the
    loader holds its lock while the constructor runs), alone, after the host's bootstrap, and with
    an OpenSSL configuration that loads a provider module; linked at start-up. Each returns within
    30 s with a client."""
    config = Path(tmp) / "openssl-provider-module.cnf"
    config.write_text(PROVIDER_MODULE_CONFIG)
    env = {"NV_TEST_PLUGIN_PROPERTIES": props, "NV_TEST_PLUGIN_STACK": "1", **STACK_ENV}
    cases = [
        ("loaded by dlopen", binary, ["plugin", plugin], env, "plugin: bootstrap: ok; client: made"),
        ("loaded by dlopen after the host's bootstrap", binary,
         ["plugin", plugin, "after_bootstrap"], env,
         "plugin: bootstrap: Bootstrap failed: Failed to initialize runtime: "),
        ("loaded by dlopen, OpenSSL loading a provider module", binary, ["plugin", plugin],
         {**env, "OPENSSL_CONF": str(config)}, "plugin: bootstrap: ok; client: made"),
        ("linked at start-up", linked, [], env, "plugin: bootstrap: ok; client: made"),
    ]
    if not provider_module_present():
        print("skipped: the plugin with OpenSSL loading a provider module (no legacy.so)")
        cases = [c for c in cases if "OPENSSL_CONF" not in c[3]]
    for name, program, args, case_env, said in cases:
        rc, out, err = run(program, *args, env=case_env, timeout=30)
        expect(f"a plugin whose constructor makes a client, {name}",
               rc == 0 and said in out and "client: made" in out, f"rc={rc}\n{out}{err}")
        note_stack(out)


def main():
    binary = sys.argv[1]
    trusted_ca = sys.argv[2] if len(sys.argv) > 2 else ""
    plugin = sys.argv[3] if len(sys.argv) > 3 else ""
    linked = sys.argv[4] if len(sys.argv) > 4 else ""
    loader = sys.argv[5] if len(sys.argv) > 5 else ""
    library = sys.argv[6] if len(sys.argv) > 6 else ""
    # Its wait runs while the other cases do.
    quiet_tmp = tempfile.TemporaryDirectory()
    quiet = QuietAfterDestroy(binary, quiet_tmp.name)

    rc, out, err = run(binary, "bootstrap_twice")
    expect("bootstrap twice", rc == 0 and "Cannot double-initialize runtime" in out, out + err)
    workers = re.search(r"workers: (\d+), of which (\d+) block SIGUSR2 and SIGPIPE only", out)
    expect("the runtime's workers block what bootstrap's caller blocked, and SIGPIPE",
           workers and int(workers[1]) > 0 and workers[1] == workers[2], out + err)

    rc, out, err = run(binary, "bad_metrics_address")
    expect("bad metrics address", rc == 0, out + err)

    with tempfile.TemporaryDirectory() as tmp, \
            Emulator(scheme="http", pki_dir=Path(tmp) / "pki", workers=0) as emu:
        info = emu.info()
        profile = Path(tmp) / "profile.json"
        profile.write_text(json.dumps({
            "url": emu.url, "account": info["account"], "user": "WRONG_USER",
            "private_key_file": "/nonexistent"}))
        rc, out, err = run(binary, "clients", emu.url, info["account"], info["user"],
                           info["private_key_file"], str(profile))
        expect("clients", rc == 0, out + err)
        expect("insert_bytes prints text and hex",
               "Converted string: abc\n616263\n" in out
               and "Converted string: <invalid utf-8>\nff\n" in out, out)
        expect("refused handles are logged, not dereferenced",
               "Invalid pointer received from wrapper" in err, err)
        expect("texts above the limits are logged with the argument's name",
               "pipe_name is longer than the limit of 65536 bytes" in err
               and "properties is longer than the limit of 1048576 bytes" in err, err)
        # new_client returns only NULL: the log names the cause of each refusal at error level.
        errors = [line for line in err.splitlines() if " | ERROR | core (" in line]
        for what, text in [
                ("no configuration", "Unable to create a Brellin Streaming Client instance"),
                ("properties that are not a JSON object of strings",
                 "new_client: properties: Unexpected failure: Unable to parse provided map"),
                ("a value that cannot be read",
                 "key=max_append_requests_to_buffer with value=lots"),
                ("a missing profile file",
                 "key=profile_json with value=/nonexistent/profile.json. Cannot open file "
                 "/nonexistent/profile.json: "),
                ("a missing key file",
                 "key=private_key_file with value=/nonexistent/key-file.p8. Failed to read private "
                 "key from file: "),
                ("a name above the limit", "pipe_name is longer than the limit"),
                ("a role just under the properties limit",
                 "properties is longer than the limit of 1048576 bytes; its longest value is "
                 "that of role (1048556 bytes)"),
                ("a role above the properties limit",
                 "the value of role is longer than the limit of 1048576 bytes"),
        ]:
            expect(f"new_client logs {what} at error level",
                   any(text in line for line in errors), "\n".join(errors))
        # A fiber's 16 KiB carved out of the main thread's stack, a thread's 24 KiB and 64 KiB,
        # the main thread's under a small limit: clients are made, used and given back there, and
        # the host's memory outside the stack it gave is left as it was.
        rc, out, err = run(binary, "small_stacks", info["user"], info["private_key_file"],
                           str(profile), stack_limit=256 * 1024)
        expect("new_client, insert_bytes and destroy_client on small stacks write nothing "
               "outside them", rc == 0 and out.count(" 0 bytes changed outside its stack") == 2,
               f"rc={rc}\n{out}{err}")
        props = json.dumps({"url": emu.url, "account": info["account"], "user": info["user"],
                            "private_key_file": info["private_key_file"]})
        # bootstrap, new_client and destroy_client called with a cancellation pending return
        # before the thread is cancelled, their log lines written.
        rc, out, err = run(binary, "cancellation", emu.url, info["account"], info["user"],
                           info["private_key_file"])
        expect("a pending cancellation waits until the C function has returned",
               rc == 0 and "Rethrowing unknown exception" not in err
               and "new_client: could not start the thread that creates the client: " in err
               and "destroy_client: could not start the thread that lets the client go" in err,
               f"rc={rc}\n{out}{err}")
        stack_cases(binary, plugin, props)
        if plugin and linked:
            plugin_cases(binary, plugin, linked, props, tmp)
        check_stack_limits()
        if loader and library:
            loader_cases(loader, library, plugin, props)
        state = emu.state()
        expect("no protocol violation", not state["violations"], json.dumps(state["violations"]))

    # Clients created and destroyed on four threads at once leave the host's SIGPIPE handler in
    # place: their connections (TLS ones where the library trusts the emulator) close as they go.
    with tempfile.TemporaryDirectory() as tmp, \
            Emulator(scheme="https" if trusted_ca else "http",
                     pki_dir=Path(trusted_ca).parent if trusted_ca else Path(tmp) / "pki",
                     workers=0) as emu:
        info = emu.info()
        rc, out, err = run(binary, "sigpipe_handler_kept", emu.url, info["account"], info["user"],
                           info["private_key_file"])
        expect(f"the host's SIGPIPE handler stays while clients come and go ({emu.scheme})",
               rc == 0, out + err)

    quiet.check()
    quiet_tmp.cleanup()

    print(f"{passes} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
