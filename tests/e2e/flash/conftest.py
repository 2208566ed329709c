"""Fixtures of the flash end-to-end tests: those of the virtual recorder.

Run from the repository root, for the built-in NAND board:
    /usr/bin/python3 -m pytest -q tests/e2e/flash
and for a NOR build (-DUPDATE_BOARD_PROFILE=3 in build-nor/):
    VREC_UPDATE_BIN=build-nor/update VREC_PROFILE=3 /usr/bin/python3 -m pytest -q tests/e2e/flash
"""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
if str(REPO) not in sys.path:
    sys.path.insert(0, str(REPO))

from vrec.pytest_plugin import make_recorder, recorder, update_binary, vrec_profile  # noqa: E402,F401
