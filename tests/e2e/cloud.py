"""Helpers of the cloud download tests: a recorder that takes the test
packages, a package big enough to be caught mid-way, the files a boot left in
its /tmp, and the bound of a download."""

import pytest

from vrec.profiles import profile as board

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


def kept(boot, path):
    """Bytes of a file the boot left in /tmp (keep_tmp=True), or None."""
    p = boot.boot_dir / "tmp" / path[len("/tmp/"):]
    return p.read_bytes() if p.exists() else None


def stat_records(boot):
    return [text for _, text in boot.download_stat]


def breakpoint_lines(boot):
    return [m for m in boot.messages if m.startswith("Http breakpoint transmission fails.")]


def assert_download_failed(boot, code):
    """The run ended with the download's own result, never the -1 that the
    failed download's progress value 101 publishes a moment before it."""
    assert boot.status == code & 0xFF, boot.stdout
    assert f"err:{code}!\n" in boot.stdout
    assert f"load or update failed!err:{code}\n" in boot.stdout
    assert "download version failed.\n" in boot.stdout


def largest_package(profile):
    """The most a package for this board may hold: its head and every partition."""
    return 4096 + sum(r.size for r in board(profile).regions if r.number >= 1)
