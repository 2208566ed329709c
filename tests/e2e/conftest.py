"""End-to-end tests: the real update binary inside the virtual recorder."""

import pytest

from e2e_util import build_package


@pytest.fixture
def make_package(tmp_path):
    """Builds packages with the package tool (see e2e_util.build_package)."""
    counter = [0]

    def make(**kw):
        counter[0] += 1
        return build_package(tmp_path / f"pkg{counter[0]}", **kw)

    return make
