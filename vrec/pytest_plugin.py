"""pytest fixtures of the virtual recorder.

Loaded by the repository's root conftest.py (pytest.ini puts the root on the
import path); elsewhere `pytest -p vrec.pytest_plugin`.

Fixtures:
  recorder        a fresh recorder root in the test's tmp_path, profile from
                  VREC_PROFILE (default 7); configure it, then recorder.run(...)
  make_recorder   factory: make_recorder(profile=3, board_type=..., ...) for
                  tests that need other settings or several recorders
  vrec_profile    the board profile the binary under test was built for
  update_binary   the update binary under test (--update-bin, VREC_UPDATE_BIN,
                  default build/update)
"""

import itertools
import os
from pathlib import Path

import pytest

from .recorder import Recorder, update_bin


def pytest_addoption(parser):
    group = parser.getgroup("vrec", "virtual recorder")
    group.addoption("--update-bin", default=None,
                    help="update binary to run in the virtual recorder "
                         "(default: $VREC_UPDATE_BIN, else build/update)")


def pytest_configure(config):
    path = config.getoption("--update-bin", default=None)
    if path:
        os.environ["VREC_UPDATE_BIN"] = str(Path(path).resolve())


@pytest.fixture
def vrec_profile():
    return int(os.environ.get("VREC_PROFILE", "7"))


@pytest.fixture
def update_binary():
    path = update_bin()
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    return path


@pytest.fixture
def make_recorder(tmp_path, vrec_profile, update_binary):
    counter = itertools.count()

    def make(**settings):
        settings.setdefault("profile", vrec_profile)
        return Recorder.create(tmp_path / f"recorder{next(counter)}", **settings)

    return make


@pytest.fixture
def recorder(make_recorder):
    return make_recorder()
