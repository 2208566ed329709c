"""The flash end-to-end tests use the virtual recorder's fixtures (root conftest.py).

Run from the repository root, for the built-in NAND board:
    /usr/bin/python3 -m pytest -q tests/e2e/flash
and for a NOR build (build-nor/, profile 3):
    VREC_BUILD_DIR=build-nor VREC_UPDATE_BIN=build-nor/update VREC_PROFILE=3 \
        /usr/bin/python3 -m pytest -q tests/e2e/flash
"""
