"""Fixtures of the end-to-end tests: the built _python_ffi module (NV_PYTHON_FFI_DIR, else the
newest build whose library trusts the emulator's CA), one bootstrapped process, and the service
emulator over HTTPS with its azurite stage."""
import os
import platform
import sys
import threading
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "emulator"))
sys.path.insert(0, str(ROOT / "examples"))
from nv_emulator import Emulator  # noqa: E402


def _trusts_emulator(build: Path) -> bool:
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        return False
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("NV_EXTRA_TRUST_ANCHORS:"):
            return bool(line.partition("=")[2].strip())
    return False


def _module_dir() -> Path:
    given = os.environ.get("NV_PYTHON_FFI_DIR")
    if given:
        return Path(given)
    built = [p for p in ROOT.glob("build/*/src/bindings_python/module/_python_ffi.abi3.so")
             if _trusts_emulator(p.parents[3])]
    if not built:
        raise RuntimeError("no built _python_ffi.abi3.so that trusts the emulator's CA: configure "
                           "with -DNV_EXTRA_TRUST_ANCHORS=$(tools/emulator/emulator.py pki), build "
                           "nv_python_ffi, or set NV_PYTHON_FFI_DIR")
    return max(built, key=lambda p: p.stat().st_mtime).parent


MODULE_DIR = _module_dir()
sys.path.insert(0, str(MODULE_DIR))
# The trace pass runs in its own interpreter (bootstrap is once per process); this one logs
# warnings only.
os.environ.setdefault("BR_LOG_LEVEL", "warn")

import _python_ffi as ffi  # noqa: E402


@pytest.fixture(scope="session")
def booted():
    ffi.bootstrap(platform.python_version())
    return ffi


@pytest.fixture(scope="session")
def emulator():
    with Emulator(scheme="https", stage=True, workers=0) as emu:
        yield emu


@pytest.fixture
def config(emulator):
    emulator.clear_faults()
    return emulator.client_properties()


class Recorder:
    """A channel callback that records the completions and invalidations the library reports."""

    def __init__(self):
        self.cond = threading.Condition()
        self.completed = []      # (ranges, ok, error_code, message)
        self.invalidated = []    # (ok, error_code, message, http_status, http_status_name)

    def mark_complete(self, ranges, ok, code, message, status, status_name):
        with self.cond:
            self.completed.append((list(ranges), ok, code, message))
            self.cond.notify_all()

    def invalidate_all_pending_futures(self, ok, code, message, status, status_name):
        with self.cond:
            self.invalidated.append((ok, code, message, status, status_name))
            self.cond.notify_all()

    def ids(self, ok: bool) -> set:
        with self.cond:
            return {i for ranges, good, _, _ in self.completed if good == ok
                    for a, b in zip(ranges[::2], ranges[1::2]) for i in range(a, b + 1)}

    def wait_for(self, predicate, timeout=60):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self), timeout)
