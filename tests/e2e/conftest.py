"""End-to-end tests: the real update binary inside the virtual recorder."""

import pytest

from e2e_util import build_package
from vrec.recorder import dynamically_linked


@pytest.fixture
def make_package(tmp_path):
    """Builds packages with the package tool (see e2e_util.build_package)."""
    counter = [0]

    def make(**kw):
        counter[0] += 1
        return build_package(tmp_path / f"pkg{counter[0]}", **kw)

    return make


@pytest.fixture
def watched(update_binary):
    """True when the preloaded emulation sees the binary under test (a
    dynamically linked build), False for a static build: it runs in the
    virtual recorder too, but no emulated device, watched file (progress,
    download status, reset requests) or operation log sees what it does, so
    tests marked no_flash assert those only when this is true."""
    return dynamically_linked(update_binary)
