"""The one stable-ABI module imports unchanged into every CPython 3.8 or later that pyenv has
here, and the example program ingests rows with it against the emulator on each of them."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import MODULE_DIR, ROOT, VERSIONS, interpreters, run_python

SCRIPT = """
import json, platform, _python_ffi as m
assert m.__file__.endswith("_python_ffi.abi3.so"), m.__file__
m.bootstrap(platform.python_version())
try:
    m.PyClient("c", "d", "s", "p", None, {})
except RuntimeError as e:
    print(json.loads(e.args[0])["error_code"], repr(m.PyBinaryInputFormat.HEX), platform.python_version())
"""


@pytest.mark.parametrize("minor", VERSIONS)
def test_imports_on_every_cpython(minor):
    python = interpreters().get(minor)
    if python is None:
        pytest.skip(f"no CPython {minor} from pyenv here")
    p = run_python(SCRIPT, python=str(python))
    assert p.returncode == 0, p.stderr
    code, fmt, version = p.stdout.split()
    assert (code, fmt) == ("InvalidArgument", "PyBinaryInputFormat.HEX")
    assert version.startswith(minor + ".")


@pytest.mark.parametrize("minor", ["system"] + VERSIONS)
def test_example_ingests_rows(emulator, minor, tmp_path):
    python = sys.executable if minor == "system" else interpreters().get(minor)
    if python is None:
        pytest.skip(f"no CPython {minor} from pyenv here")
    profile = tmp_path / "profile.json"
    profile.write_text(json.dumps(emulator.client_properties()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("BR_")}
    env["PYTHONPATH"] = str(MODULE_DIR)
    p = subprocess.run([str(python), str(ROOT / "examples" / "python" / "ingest_example.py"),
                        str(profile)], capture_output=True, text=True, env=env, timeout=180)
    assert p.returncode == 0, p.stdout + p.stderr
    assert re.search(r"^committed offset \d+$", p.stdout, re.M), p.stdout
    assert not emulator.state()["violations"], json.dumps(emulator.state()["violations"])
