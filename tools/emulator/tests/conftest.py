import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

from nv_emulator import Emulator  # noqa: E402
from nv_emulator import stage as stage_mod  # noqa: E402
from wire import WireClient  # noqa: E402


@pytest.fixture(scope="session")
def pki_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("pki")


def make_client(emu) -> WireClient:
    info = emu.info()
    return WireClient(emu.url, info["ca_file"], info["private_key_file"], info["account"],
                      info["user"])


@pytest.fixture(params=[("https", 0), ("http", 0), ("https", 2)],
                ids=["https", "http", "https-workers"])
def emu(request, pki_dir):
    scheme, workers = request.param
    e = Emulator(scheme=scheme, pki_dir=pki_dir, workers=workers).start()
    yield e
    e.stop()


@pytest.fixture
def tls_emu(pki_dir):
    e = Emulator(scheme="https", pki_dir=pki_dir, workers=0).start()
    yield e
    e.stop()


@pytest.fixture(params=[0, 2], ids=["one-process", "workers"])
def both_emu(request, pki_dir):
    e = Emulator(scheme="https", pki_dir=pki_dir, workers=request.param).start()
    yield e
    e.stop()


@pytest.fixture
def both_client(both_emu):
    c = make_client(both_emu).login()
    yield c
    c.close()


@pytest.fixture
def client(tls_emu):
    c = make_client(tls_emu).login()
    yield c
    c.close()


def need_azurite() -> None:
    if stage_mod.find_azurite() is None:
        msg = ("azurite-blob not found: run tools/setup.sh, which installs it into "
               "tools/emulator/node_modules")
        if os.environ.get("NV_EMULATOR_REQUIRE_STAGE"):
            pytest.fail(msg)
        pytest.skip(msg)


@pytest.fixture(scope="module", params=[0, 2], ids=["one-process", "workers"])
def stage_emu(request, pki_dir):
    need_azurite()
    e = Emulator(scheme="https", pki_dir=pki_dir, stage=True, workers=request.param).start()
    yield e
    e.stop()


@pytest.fixture
def front_emu(pki_dir):
    """One azurite process behind the emulator's own stage front, whose address a test takes
    down."""
    need_azurite()
    e = Emulator(scheme="https", pki_dir=pki_dir, stage=True, workers=0, stage_front=True).start()
    yield e
    e.stop()
