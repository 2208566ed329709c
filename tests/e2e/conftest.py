"""End-to-end tests: the real update binary inside the virtual recorder."""

import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_util import build_package  # noqa: E402

pytest_plugins = ["vrec.pytest_plugin"]


@pytest.fixture
def make_package(tmp_path):
    """Builds packages with the package tool (see e2e_util.build_package)."""
    counter = [0]

    def make(**kw):
        counter[0] += 1
        return build_package(tmp_path / f"pkg{counter[0]}", **kw)

    return make
