"""The flash_eraseall applet of the update binary on emulated NOR and NAND."""

import pytest
from flashtest import install_shim, pattern


def eraseall(rec, device, env=None, timeout=30):
    boot = rec.boot(["/bin/update", "flash_eraseall", device], env=env, timeout=timeout)
    assert boot.ended == "exit"
    return boot


def progress(kib, starts, size):
    return "".join(f"\rErasing {kib} Kibyte @ {s:x} - {s * 100 // size:2d}% complete." for s in starts)


def ops(boot, op):
    return [e["off"] for e in boot.mtdlog if e["op"] == op]


def test_nand_bad_second_block_is_left_alone(make_recorder):
    rec = make_recorder(profile=7, bad_blocks=[("mtd1", 0x20000)])
    old = pattern(0xC0000)
    rec.program_flash("mtd1", 0, old)
    boot = eraseall(rec, "/dev/mtd1")
    assert (boot.status, boot.stderr) == (0, "")
    assert boot.stdout == (progress(128, [0], 0xC0000)
                           + "update: \nSkipping bad block at 0x00020000\n"
                           + progress(128, [0x40000, 0x60000, 0x80000, 0xA0000, 0xC0000], 0xC0000) + "\n")
    assert "@ 40000 - 33% complete." in boot.stdout
    assert ops(boot, "erase") == [0, 0x40000, 0x60000, 0x80000, 0xA0000]
    assert rec.read_flash("mtd1", 0x20000, 0x20000) == old[0x20000:0x40000]
    assert rec.read_flash("mtd1", 0x40000, 0x80000) == b"\xff" * 0x80000
    # the whole partition: every block erased but the bad one
    assert rec.read_flash("mtd1") == b"\xff" * 0x20000 + old[0x20000:0x40000] + b"\xff" * 0x80000


@pytest.mark.parametrize("old_kernel, status, err, erased", [
    # an older kernel answers the bad-block query on NOR with EOPNOTSUPP:
    # checking stops at the first block and every block is erased, so the
    # failure waiting for the second query is never met
    (True, 0, "", range(6)),
    (False, 1, "update: MEMGETBADBLOCK error (error Input/output error)\n", range(1)),
])
def test_nor_bad_block_query_stops_when_not_supported(make_recorder, old_kernel, status, err, erased):
    rec = make_recorder(profile=3, old_kernel=old_kernel)
    rec.program_flash("mtd1", 0, pattern(0x60000))
    rec.fault("mtd1", "badblock", nth=2, errno="EIO")
    boot = eraseall(rec, "/dev/mtd1")
    assert (boot.status, boot.stderr) == (status, err)
    assert ops(boot, "erase") == [i * 0x10000 for i in erased]
    if status == 0:
        assert rec.read_flash("mtd1") == b"\xff" * 0x60000
        assert boot.stdout == progress(64, [i * 0x10000 for i in range(7)], 0x60000) + "\n"


def test_nand_without_bad_block_query(make_recorder):
    rec = make_recorder(profile=7)
    rec.set_device_option("mtd1", badblock_errno="EOPNOTSUPP")
    rec.program_flash("mtd1", 0, b"\0" * 16)
    boot = eraseall(rec, "/dev/mtd1")
    assert (boot.status, boot.stdout) == (1, "")
    assert boot.stderr == "update: bad block check not available\n"
    assert ops(boot, "erase") == []
    assert rec.read_flash("mtd1", 0, 16) == b"\0" * 16


@pytest.mark.parametrize("device, fault, err, erased", [
    ("/plain", None, "update: /plain: not a char device\n", []),
    ("/dev/mtdblock1", None, "update: /dev/mtdblock1: not a char device\n", []),
    ("/dev/nothing", None, "update: can't open '/dev/nothing' (error No such file or directory)\n", []),
    ("/dev/mtd1", ("getinfo", 1), "update: ioctl 0x80204d01 failed (error Input/output error)\n", []),
    # blocks erased before an error stay erased; nothing after it is touched
    ("/dev/mtd1", ("badblock", 2), "update: MEMGETBADBLOCK error (error Input/output error)\n", [0]),
    ("/dev/mtd1", ("erase", 2), "update: ioctl 0x40084d02 failed (error Input/output error)\n", [0]),
])
def test_refusals_and_device_errors(make_recorder, device, fault, err, erased):
    rec = make_recorder(profile=7)
    rec.write_file("/plain", b"data")
    rec.program_flash("mtd1", 0, b"\0" * 0x40000)
    before = rec.read_flash("mtd1")
    if fault:
        rec.fault("mtd1", fault[0], nth=fault[1], errno="EIO")
    boot = eraseall(rec, device)
    assert (boot.status, boot.stderr) == (1, err)
    assert rec.read_file("/plain") == b"data"
    done = [e["off"] for e in boot.mtdlog if e["op"] == "erase" and e["errno"] == 0]
    assert done == erased
    assert rec.read_flash("mtd1", 0x20000, 0x20000) == b"\0" * 0x20000
    # the whole partition: the blocks erased before the error, the rest as before
    block = 0x20000
    expected = bytearray(before)
    for off in erased:
        expected[off:off + block] = b"\xff" * block
    assert rec.read_flash("mtd1") == bytes(expected)


def test_usage_without_a_device(recorder):
    boot = recorder.boot(["/bin/update", "flash_eraseall"], timeout=30)
    assert (boot.status, boot.stdout, boot.stderr) == (1, "", "Usage: flash_eraseall DEVICE\n")


def test_progress_of_a_16_mib_device_with_64_kib_blocks(make_recorder):
    rec = make_recorder(profile=2)  # its whole chip: 16 MiB in 64 KiB blocks
    boot = eraseall(rec, "/dev/mtd0")
    assert (boot.status, boot.stderr) == (0, "")
    steps = boot.stdout.rstrip("\n").split("\r")[1:]
    assert len(steps) == 257
    assert steps[0] == "Erasing 64 Kibyte @ 0 -  0% complete."
    assert steps[1] == "Erasing 64 Kibyte @ 10000 -  0% complete."
    assert steps[3] == "Erasing 64 Kibyte @ 30000 -  1% complete."
    assert steps[255] == "Erasing 64 Kibyte @ ff0000 - 99% complete."
    assert steps[256] == "Erasing 64 Kibyte @ 1000000 - 100% complete."
    assert boot.stdout == progress(64, range(0, 0x1000001, 0x10000), 0x1000000) + "\n"
    assert len(ops(boot, "erase")) == 256


@pytest.mark.parametrize("profile", [3, 7])
def test_device_with_erase_size_zero_is_refused(make_recorder, profile):
    rec = make_recorder(profile=profile)
    env = install_shim(rec)
    rec.program_flash("mtd1", 0, b"\0" * 16)
    boot = eraseall(rec, "/dev/mtd1", env=env(erasesize=0), timeout=10)
    assert (boot.status, boot.stdout, boot.stderr) == (1, "", "update: /dev/mtd1 reports an erase size of 0\n")
    assert ops(boot, "erase") == [] and ops(boot, "badblock") == []
    assert rec.read_flash("mtd1", 0, 16) == b"\0" * 16
