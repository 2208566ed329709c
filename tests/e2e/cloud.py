"""Helpers of the cloud download tests: a recorder that takes the test
packages, a package big enough to be caught mid-way, and the files a boot
left in its /tmp."""

import pytest

from e2e_util import BOARD, KERNEL, PROGRAM

VERSION = "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2026-10-01 08:00:00\n"
STAT_FILE = "/tmp/download_stat.log"
PACKAGE_FILE = "/tmp/Program.bin"


def big_images(size=300_000):
    """Images that make a package of several hundred KiB, different per byte."""
    return {KERNEL: bytes((i * 7 + (i >> 8)) & 0xFF for i in range(size)),
            PROGRAM: bytes((i * 13 + (i >> 9)) & 0xFF for i in range(size))}


@pytest.fixture
def rec(make_recorder):
    return make_recorder(board_type=BOARD + "\n", version=VERSION)


def keep_package(rec):
    """A passed check-only run removes the package: with the recorder's rm
    failing, the boot's /tmp still holds it for keep_tmp to copy."""
    rec.fail("rm", times=20)


def kept(boot, path):
    """Bytes of a file the boot left in /tmp (keep_tmp=True), or None."""
    p = boot.boot_dir / "tmp" / path[len("/tmp/"):]
    return p.read_bytes() if p.exists() else None


def stat_records(boot):
    return [text for _, text in boot.download_stat]


def breakpoint_lines(boot):
    return [m for m in boot.messages if m.startswith("Http breakpoint transmission fails.")]


def assert_download_failed(boot, code):
    """The run ended with the download's result. The failed download is
    published first (progress 101, failure code -1) and the update thread's
    own code a moment later: the watch, polling once a second, may end on
    either."""
    assert boot.status in (code, 255), boot.stdout
    shown = code if boot.status == code else -1
    assert f"load or update failed!err:{shown}\n" in boot.stdout
    assert "download version failed.\n" in boot.stdout
