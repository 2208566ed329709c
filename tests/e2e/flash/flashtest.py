"""Helpers of the flash end-to-end tests: the flash test driver, the test
shim, the boards the tests model."""

import os

import pytest

from vrec.recorder import update_bin

DRIVER = "/bin/flash_driver"
NOR_PROFILES = (3, 4)


def built_in_profile():
    return int(os.environ.get("VREC_PROFILE", "7"))


def nor_profile():
    """The NOR board the tests model: the build's own when it is one."""
    return built_in_profile() if built_in_profile() in NOR_PROFILES else 3


def nand_profile():
    return 7 if built_in_profile() in NOR_PROFILES else built_in_profile()


def pattern(n, seed=1):
    """n bytes that differ from block to block and from erased flash."""
    return bytes(((i * 131 + (i >> 11) * 7 + seed) & 0xFF) ^ 0x5A for i in range(n))


def driver_path():
    """The flash test driver of the build that made the update binary."""
    path = update_bin().parent / "tests" / "flash_driver"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    return path


def install_driver(rec):
    rec.write_file(DRIVER, driver_path().read_bytes(), mode=0o755)


def driver_args(rec, *words):
    """Command line of the driver for this recorder's board; the build's own
    profile is left to the driver's built-in binding."""
    args = [DRIVER]
    if rec.profile.number != built_in_profile():
        args += ["-profile", str(rec.profile.number)]
    return args + [str(w) for w in words]


def lines(text):
    """Output lines without the progress lines that rewrite themselves."""
    return [line for line in text.split("\n") if "\r" not in line]



SHIM = "/opt/flashtest/libflash_shim.so"


def install_shim(rec):
    """Puts the test shim into the recorder; returns the environment that
    preloads it in front of the device emulation, with the given switches."""
    shim = update_bin().parent / "tests" / "libflash_shim.so"
    if not shim.exists():
        pytest.fail(f"{shim} is missing: build the project first")
    rec.write_file(SHIM, shim.read_bytes(), mode=0o755)

    def env(**switches):
        e = {"LD_PRELOAD": f"{SHIM} /.vrec/tools/libvrecmtd.so"}
        e.update({f"FLASH_SHIM_{k.upper()}": str(v) for k, v in switches.items()})
        return e

    return env
