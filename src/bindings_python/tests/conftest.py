"""Fixtures of the _python_ffi tests: the built module (NV_PYTHON_FFI_DIR, else the newest
build/*/ copy), one bootstrapped process, and the service emulator on plain HTTP."""
import os
import platform
import subprocess
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
from nv_emulator import Emulator  # noqa: E402


def _module_dir() -> Path:
    given = os.environ.get("NV_PYTHON_FFI_DIR")
    if given:
        return Path(given)
    built = sorted(ROOT.glob("build/*/src/bindings_python/module/_python_ffi.abi3.so"),
                   key=lambda p: p.stat().st_mtime)
    if not built:
        raise RuntimeError("no built _python_ffi.abi3.so: build the nv_python_ffi target "
                           "or set NV_PYTHON_FFI_DIR")
    return built[-1].parent


MODULE_DIR = _module_dir()
sys.path.insert(0, str(MODULE_DIR))
os.environ.setdefault("BR_LOG_LEVEL", "warn")

import _python_ffi as ffi  # noqa: E402


PYENV = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
# The CPython versions the stable-ABI module is built for.
VERSIONS = ["3.8", "3.9", "3.10", "3.11", "3.12", "3.13"]


def interpreters(versions=VERSIONS) -> dict:
    """The pyenv interpreters here of `versions`, by minor version."""
    found = {}
    if PYENV.is_dir():
        for d in sorted(PYENV.iterdir()):
            minor = ".".join(d.name.split(".")[:2])
            if minor in versions and (d / "bin" / "python3").exists():
                found[minor] = d / "bin" / "python3"
    return found


def run_python(code: str, env: dict | None = None, python: str = sys.executable,
               timeout: float = 120, args=()) -> subprocess.CompletedProcess:
    """Runs `code` with the arguments `args` in a fresh interpreter that finds the module
    (bootstrap is once per process, so each bootstrap variant needs its own)."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("BR_")}
    full_env["PYTHONPATH"] = str(MODULE_DIR)
    full_env.update(env or {})
    return subprocess.run([python, "-c", code, *args], capture_output=True, text=True,
                          env=full_env, timeout=timeout, errors="replace")


@pytest.fixture(scope="session")
def booted():
    ffi.bootstrap(platform.python_version())
    return ffi


@pytest.fixture(scope="session")
def emulator(tmp_path_factory):
    with Emulator(scheme="http", pki_dir=tmp_path_factory.mktemp("pki"), workers=0) as emu:
        yield emu


@pytest.fixture
def config(emulator):
    emulator.clear_faults()
    return emulator.client_properties()


@pytest.fixture
def client(booted, config):
    c = ffi.PyClient("py_client", "DB", "SCHEMA", "PIPE", properties=config)
    yield c
    if not c.is_closed():
        try:
            c.close(wait_for_flush=False)
        except RuntimeError:
            pass


class Recorder:
    """A callback object that records what the library reports."""

    def __init__(self):
        self.cond = threading.Condition()
        self.completed = []      # (ranges, ok, error_code)
        self.invalidated = []    # (ok, error_code, message, http_status, http_status_name)

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        with self.cond:
            self.completed.append((list(ranges), ok, code))
            self.cond.notify_all()

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.cond:
            self.invalidated.append((ok, code, message, status, status_name))
            self.cond.notify_all()

    def ids(self, ok: bool) -> set:
        """The future ids of the completions heard with `ok`."""
        with self.cond:
            return {i for ranges, good, _ in self.completed if good == ok
                    for a, b in zip(ranges[::2], ranges[1::2]) for i in range(a, b + 1)}

    def wait_for(self, predicate, timeout=30):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self), timeout)


def rows(first: int, count: int) -> bytes:
    """`count` JSON rows as one append takes them: separated by newlines, none after the last
    (the library ends each append's rows with one)."""
    return b"\n".join(
        f'{{"id": {i}, "name": "row {i}", "tags": ["a", "b"], "price": {i * 1.25}}}'.encode()
        for i in range(first, first + count))
