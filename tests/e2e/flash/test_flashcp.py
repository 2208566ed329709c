"""The flashcp applet of the update binary on emulated NOR flash."""

import pytest
from e2e_util import after_write, assert_flash
from flashtest import install_shim, pattern

BLOCK = 0x10000  # erase size of the NOR boards
DEV = "/dev/mtd4"
USAGE = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"


def progress(label, steps, total):
    return "".join(f"\r{label}: {c}/{total} ({c * 100 // total if total else 0}%) " for c in steps) + "\n"


def flashcp(rec, *args, env=None):
    boot = rec.boot(["/bin/update", "flashcp", *map(str, args)], env=env, timeout=30)
    assert boot.ended == "exit"
    return boot


@pytest.fixture
def nor(make_recorder):
    rec = make_recorder(profile=3)
    # old contents everywhere the tests write, so that a missing erase shows
    rec.program_flash("mtd4", 0, b"\0" * (6 * BLOCK))
    return rec


def ops(boot, op):
    return [(e["off"], e["len"]) for e in boot.mtdlog if e["op"] == op and e["dev"] == DEV]


def test_three_blocks_and_one_byte(nor):
    data = pattern(3 * BLOCK + 1)
    before = nor.read_flash("mtd4")
    nor.write_file("/image", data + pattern(100, seed=9))
    boot = flashcp(nor, "-l", hex(len(data)), "/image", DEV)
    assert (boot.status, boot.stderr) == (0, "")
    kb = list(range(0, 193, 8))
    assert boot.stdout == ("\rErasing block: 1/4 (25%) \rErasing block: 2/4 (50%) "
                           "\rErasing block: 3/4 (75%) \rErasing block: 4/4 (100%) \n"
                           + progress("Writing kb", kb, 192) + progress("Verifying kb", kb, 192))
    assert "\rWriting kb: 8/192 (4%) " in boot.stdout
    assert ops(boot, "erase") == [(i * BLOCK, BLOCK) for i in range(4)]
    assert [n for _, n in ops(boot, "write")] == [8192] * 24 + [1]
    assert nor.read_flash("mtd4", 0, 4 * BLOCK) == data + b"\xff" * (BLOCK - 1)
    assert nor.read_flash("mtd4", 4 * BLOCK, 16) == b"\0" * 16  # fifth block left alone
    assert_flash(nor, "mtd4", after_write(before, data, 0, BLOCK))


def test_range_of_a_package_at_a_flash_offset(nor):
    package = pattern(0x30000)
    before = nor.read_flash("mtd4")
    nor.write_file("/tmp-package", package)
    # options in any order, values in every base notation, the last one wins
    boot = flashcp(nor, "-l", "20480", "-o", "0x20000", "-g", "99", "-g", "0x1234", "-o", "0400000",
                   "-o", "0x20000", "/tmp-package", DEV)
    assert (boot.status, boot.stderr) == (0, "")
    assert boot.stdout.startswith(progress("Erasing block", [1], 1))
    assert ops(boot, "erase") == [(0x20000, BLOCK)]
    assert nor.read_flash("mtd4", 0x20000, 0x5000) == package[0x1234:0x6234]
    assert nor.read_flash("mtd4", 0x25000, BLOCK - 0x5000) == b"\xff" * (BLOCK - 0x5000)
    assert nor.read_flash("mtd4", 0x10000, BLOCK) == b"\0" * BLOCK
    assert_flash(nor, "mtd4", after_write(before, package[0x1234:0x6234], 0x20000, BLOCK))


@pytest.mark.parametrize("args", [
    # no length: the whole file
    ["-o", hex(BLOCK)],
    ["-l", "0", "-o", hex(BLOCK)],
])
def test_length_zero_is_the_file_size(nor, args):
    data = pattern(BLOCK + 5000)
    before = nor.read_flash("mtd4")
    nor.write_file("/image", data)
    boot = flashcp(nor, *args, "/image", DEV)
    assert (boot.status, boot.stderr) == (0, "")
    assert ops(boot, "erase") == [(BLOCK, BLOCK), (2 * BLOCK, BLOCK)]
    assert nor.read_flash("mtd4", BLOCK, len(data)) == data
    assert_flash(nor, "mtd4", after_write(before, data, BLOCK, BLOCK))


SIZE = 0x300000  # of /dev/mtd4 on the NOR board


@pytest.mark.parametrize("args, err", [
    # with a file offset the length is still the file's size: the range runs
    # past the end of the file
    (["-g", "0x100", "/image", DEV],
     "update: 0x20000 bytes at 0x100 do not lie inside '/image' (0x20000 bytes)\n"),
    (["-g", "0x1fff0", "-l", "0x20", "/image", DEV],
     "update: 0x20 bytes at 0x1fff0 do not lie inside '/image' (0x20000 bytes)\n"),
    (["-g", "0x20001", "-l", "1", "/image", DEV],
     "update: 0x1 bytes at 0x20001 do not lie inside '/image' (0x20000 bytes)\n"),
    # a file larger than the device, a range across its end
    (["/large", DEV], f"update: 0x300001 bytes at 0x0 do not fit {DEV} (0x300000 bytes)\n"),
    (["-o", "0x2f0000", "-l", hex(2 * BLOCK), "/image", DEV],
     f"update: 0x20000 bytes at 0x2f0000 do not fit {DEV} (0x300000 bytes)\n"),
    # 64-bit offsets and lengths: neither is cut to 32 bits
    (["-o", "0x100000000", "-l", "0x10", "/image", DEV],
     f"update: 0x10 bytes at 0x100000000 do not fit {DEV} (0x300000 bytes)\n"),
    (["-o", "0x100010000", "-l", "0x10", "/image", DEV],
     f"update: 0x10 bytes at 0x100010000 do not fit {DEV} (0x300000 bytes)\n"),
    (["-l", "0xffff0001", "/huge", DEV],
     f"update: 0xffff0001 bytes at 0x0 do not fit {DEV} (0x300000 bytes)\n"),
    (["-g", "1", "-l", "0x100000001", "/huge", DEV],
     f"update: 0x100000001 bytes at 0x0 do not fit {DEV} (0x300000 bytes)\n"),
    # numbers with something besides their digits
    (["-l", "12abc", "/image", DEV], "update: invalid number '12abc'\n"),
    (["-o", "-65536", "/image", DEV], "update: invalid number '-65536'\n"),
    (["-g", " 1", "/image", DEV], "update: invalid number ' 1'\n"),
    (["-g", "", "/image", DEV], "update: invalid number ''\n"),
    (["-o", "0x", "/image", DEV], "update: invalid number '0x'\n"),
    (["-l", "099", "/image", DEV], "update: invalid number '099'\n"),
    (["-l", "0x10000000000000000", "/image", DEV], "update: invalid number '0x10000000000000000'\n"),
    # what is not a regular file
    (["/folder", DEV], "update: /folder: not a regular file\n"),
])
def test_copies_that_cannot_succeed_touch_nothing(nor, args, err):
    nor.write_file("/image", pattern(2 * BLOCK))
    nor.write_file("/large", pattern(SIZE + 1))
    nor.write_file("/folder/inside", b"x")
    with open(nor.host_path("/huge"), "wb") as f:
        f.truncate((1 << 32) + 2)  # sparse
    boot = flashcp(nor, *args)
    assert (boot.status, boot.stdout, boot.stderr) == (1, "", err)
    assert ops(boot, "erase") == [] and ops(boot, "write") == []
    assert nor.read_flash("mtd4", 0, 6 * BLOCK) == b"\0" * (6 * BLOCK)
    assert_flash(nor, "mtd4", b"\0" * (6 * BLOCK) + b"\xff" * (SIZE - 6 * BLOCK))


def test_device_with_erase_size_zero_is_refused(nor):
    env = install_shim(nor)
    nor.write_file("/image", pattern(2 * BLOCK))
    boot = flashcp(nor, "/image", DEV, env=env(erasesize=0))
    assert (boot.status, boot.stdout, boot.stderr) == (1, "", f"update: {DEV} reports an erase size of 0\n")
    assert ops(boot, "erase") == [] and ops(boot, "write") == []


def test_range_ending_at_the_end_of_file_and_device(nor):
    data = pattern(2 * BLOCK)
    before = nor.read_flash("mtd4")
    nor.write_file("/image", data)
    boot = flashcp(nor, "-g", hex(BLOCK), "-l", hex(BLOCK), "-o", hex(SIZE - BLOCK), "/image", DEV)
    assert (boot.status, boot.stderr) == (0, "")
    assert ops(boot, "erase") == [(SIZE - BLOCK, BLOCK)]
    assert nor.read_flash("mtd4", SIZE - BLOCK, BLOCK) == data[BLOCK:]
    assert_flash(nor, "mtd4", after_write(before, data[BLOCK:], SIZE - BLOCK, BLOCK))


def test_empty_file(nor):
    nor.write_file("/empty", b"")
    boot = flashcp(nor, "/empty", DEV)
    assert (boot.status, boot.stdout, boot.stderr) == (0, "\n\n\n", "")
    assert ops(boot, "erase") == [] and ops(boot, "write") == []


@pytest.mark.parametrize("args, err", [
    (["/image", "/plain"], "update: /plain is not a MTD flash device\n"),
    (["/image", "/dev/mtdblock4"], "update: /dev/mtdblock4 is not a MTD flash device\n"),
    (["/image", "/dev/nothing"], "update: can't open '/dev/nothing' (error No such file or directory)\n"),
    (["/none", DEV], "update: can't open '/none' (error No such file or directory)\n"),
    (["-o", "0x8000", "/image", DEV], f"update: erase error at 0x8000 on {DEV} (error Invalid argument)\n"),
    (["-h", "/image", DEV], USAGE),
    (["-v", "/image", DEV], USAGE),
    (["-l", "/image", DEV], None),  # "/image" taken as the length: one operand left
    (["/image"], USAGE),
    ([], USAGE),
])
def test_refusals(nor, args, err):
    nor.write_file("/image", pattern(2 * BLOCK))
    nor.write_file("/plain", b"")
    boot = flashcp(nor, *args)
    assert boot.status == 1
    assert boot.stderr == (err or USAGE)
    assert ops(boot, "write") == []
    if "erase error" not in boot.stderr:
        assert boot.stdout == "" and ops(boot, "erase") == []
    assert nor.read_file("/plain") == b""


def test_verification_mismatch_on_flash_that_was_not_erased(nor):
    env = install_shim(nor)
    data = pattern(3 * 8192)
    nor.write_file("/image", data)
    boot = flashcp(nor, "-o", hex(BLOCK), "/image", DEV, env=env(skip_erase=1))
    assert boot.status == 1
    # the first chunk reads back as the old bytes ANDed with the new ones
    assert boot.stderr == "update: verification mismatch at 0x0\n"
    assert boot.stdout.endswith(progress("Writing kb", [0, 8, 16], 24) + "\rVerifying kb: 0/24 (0%) ")


def test_verification_mismatch_after_the_first_chunk(nor):
    env = install_shim(nor)
    data = pattern(3 * 8192)
    nor.erase_flash("mtd4")
    nor.program_flash("mtd4", BLOCK + 2 * 8192 + 7, b"\x00")
    nor.write_file("/image", data)
    boot = flashcp(nor, "-o", hex(BLOCK), "/image", DEV, env=env(skip_erase=1))
    assert (boot.status, boot.stderr) == (1, "update: verification mismatch at 0x4000\n")


def test_interrupted_and_partial_transfers_are_continued(nor):
    env = install_shim(nor)
    data = pattern(2 * BLOCK + 12345)
    before = nor.read_flash("mtd4")
    nor.write_file("/image", data)
    boot = flashcp(nor, "-g", "1", "-l", hex(len(data) - 1), "/image", DEV, env=env(chop=1))
    assert (boot.status, boot.stderr) == (0, "")
    writes = ops(boot, "write")
    assert max(n for _, n in writes) == 4096 and sum(n for _, n in writes) == len(data) - 1
    assert nor.read_flash("mtd4", 0, len(data) - 1) == data[1:]
    assert_flash(nor, "mtd4", after_write(before, data[1:], 0, BLOCK))


def test_write_error(nor):
    nor.write_file("/image", pattern(3 * 8192))
    nor.fault("mtd4", "write", nth=2, errno="EIO")
    boot = flashcp(nor, "/image", DEV)
    assert boot.status == 1
    assert boot.stderr == (f"update: write error at 0x2000 on {DEV}, write returned -1 "
                           "(error Input/output error)\n")


# Runs flashcp with its standard output on a pipe nobody reads any more, as
# when the console or the program watching it has gone away.
LOST_CONSOLE = r'''
import os, subprocess, sys
r, w = os.pipe()
os.close(r)
child = subprocess.Popen(["/bin/update", sys.argv[1], *sys.argv[2:]], stdout=w, stderr=subprocess.PIPE)
os.close(w)
err = child.stderr.read()
print(child.wait(), err.decode())
'''


@pytest.mark.parametrize("applet", ["flashcp", "flash_eraseall"])
def test_a_lost_console_does_not_end_the_applet_half_way(nor, applet):
    data = pattern(3 * BLOCK)
    before = nor.read_flash("mtd4")
    nor.write_file("/image", data)
    nor.write_file("/lost.py", LOST_CONSOLE)
    args = ["/image", DEV] if applet == "flashcp" else [DEV]
    boot = nor.boot(["/usr/bin/python3", "/lost.py", applet, *args], timeout=30)
    assert (boot.status, boot.stdout) == (0, "0 \n")
    if applet == "flashcp":
        assert nor.read_flash("mtd4", 0, len(data)) == data
        assert_flash(nor, "mtd4", after_write(before, data, 0, BLOCK))
    else:
        assert nor.read_flash("mtd4") == b"\xff" * SIZE
