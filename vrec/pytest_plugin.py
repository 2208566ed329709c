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
  second_user     a second, unprivileged user in the recorder (SecondUser):
                  second_user.shell(rec, script) boots with that user and a
                  "/tmp" of mode 1777, second_user.run(cmd) is the shell text
                  that runs cmd as that user; skips unless the tests run as
                  real root
"""

import itertools
import os
import shlex
from pathlib import Path

import pytest

from .boot import AS_SECOND_USER, SECOND_GID, SECOND_UID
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


class SecondUser:
    """An unprivileged user (uid SECOND_UID) beside root in the same boot."""

    uid = SECOND_UID
    gid = SECOND_GID
    prefix = AS_SECOND_USER

    def run(self, command):
        """Shell text that runs command (shell text) as the second user."""
        return f"{self.prefix} /bin/sh -c {shlex.quote(command)}"

    def shell(self, rec, script, **kw):
        """One boot of rec running script as root, with the second user there."""
        return rec.shell(script, second_user=True, **kw)


@pytest.fixture
def second_user():
    if os.geteuid() != 0:
        pytest.skip("a second user in the recorder needs real root")
    return SecondUser()
