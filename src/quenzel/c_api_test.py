#!/usr/bin/python3
"""Runs the C program c_api_test against the service emulator, one scenario per process, and
checks what it printed. Usage: c_api_test.py PATH_TO_c_api_test [TRUSTED_CA]
TRUSTED_CA: the emulator CA the library trusts (empty or absent: the emulator is met over HTTP
only)."""
import json
import os
import resource
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
from nv_emulator import Emulator  # noqa: E402

failures = 0


def run(binary, *args, stack_limit=None):
    def limit_stack():
        resource.setrlimit(resource.RLIMIT_STACK, (stack_limit, stack_limit))
    p = subprocess.run([binary, *args], capture_output=True, text=True, timeout=120,
                       errors="replace", preexec_fn=limit_stack if stack_limit else None)
    return p.returncode, p.stdout, p.stderr


def expect(name, cond, detail=""):
    global failures
    if not cond:
        failures += 1
        print(f"FAIL {name}\n{detail}")
    else:
        print(f"ok {name}")


def main():
    binary = sys.argv[1]
    trusted_ca = sys.argv[2] if len(sys.argv) > 2 else ""
    rc, out, err = run(binary, "bootstrap_twice")
    expect("bootstrap twice", rc == 0 and "Cannot double-initialize runtime" in out, out + err)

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
        # A fiber's stack carved out of the main thread's, a small thread's, the main thread's
        # under a small limit: the host's memory outside the stack it gave is left as it was.
        rc, out, err = run(binary, "small_stacks", info["user"], info["private_key_file"],
                           str(profile), stack_limit=256 * 1024)
        expect("new_client on small stacks writes nothing outside them",
               rc == 0 and out.count(" 0 bytes changed outside its stack") == 2, out + err)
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

    print(f"{3 + 4 + 8 + 2 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
