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


# Where check_keeping_package keeps the downloaded package.
KEPT_PACKAGE = "/tmp/kept.Program.bin"


def check_keeping_package(rec, *args, **kw):
    """Runs update with args in one boot and keeps the downloaded package: a
    passed check-only run removes it (in the process, no tool to make fail),
    so the file the download writes, in the run's private folder, gets a
    second name (a hard link) while it is being written; the download goes
    on into the same file, which the rename to "/tmp/Program.bin" and the
    removal leave to the second name. The poll sleeps a millisecond at a time,
    without a process of its own. The boot's status and console are the
    command's."""
    words = " ".join("'" + str(a).replace("'", "'\\''") + "'" for a in args)
    script = (f"update {words} > /tmp/.out 2> /tmp/.err & pid=$!; "
              "mkfifo /tmp/.tick; exec 3<>/tmp/.tick; "
              "while kill -0 $pid 2>/dev/null; do "
              "for f in /tmp/update.run.*/Program.bin; do "
              f"[ -e \"$f\" ] && ln \"$f\" {KEPT_PACKAGE} 2>/dev/null && break 2; done; "
              "read -t 0.001 x <&3; done; "
              "wait $pid; status=$?; cat /tmp/.out; cat /tmp/.err >&2; "
              "rm -f /tmp/.out /tmp/.err /tmp/.tick; exit $status")
    return rec.shell(script, keep_tmp=True, **kw)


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
