"""The flash writer, driven by the flash test driver inside the virtual
recorder: the command lines it runs, what ends up in flash, retries, and the
NOR chip unlock."""

import shlex

import pytest
from e2e_util import after_write, assert_flash
from flashtest import (driver_args, install_driver, install_shim, lines, nand_profile, nor_profile,
                       pattern)
from vrec.recorder import DEFAULT_CMDLINE

PACKAGE = "/tmp/Program.bin"
BASE = "mem=256M console=ttyAMA0,115200 "
ROOTS = {
    "yaffs2": BASE + "root=/dev/mtdblock5 rootfstype=yaffs2",
    "jffs2": BASE + "root=/dev/mtdblock5 rootfstype=jffs2",
    "squashfs": BASE + "root=/dev/mtdblock5 rootfstype=squashfs",
    "ubi": DEFAULT_CMDLINE,
}
# Component slots and the partitions the boards give them.
SLOTS = {"uboot": 1, "config": 3, "kernel": 4, "program": 5, "web": 6, "tvconfig": 13}
DEVICES = {1: "/dev/mtd1", 3: "/dev/mtd3", 4: "/dev/mtd4", 5: "/dev/mtd5", 6: "/dev/mtd6", 13: "/dev/mtd9"}
TVCONFIG_PROFILE = 6
TVCONFIG_REGION = 16
# Where a component starts in the package, and its length (three NAND pages and a bit).
LENGTH = 3 * 2048 + 5
WRITE_TOOLS = ("flashcp", "flash_eraseall", "nandwrite", "nandwrite_mboot", "ubiupdatevol")


def file_offset(slot):
    return 0x1000 + slot * 0x100


def expected(board, root, slot):
    """(commands echoed, console markers before the last command, what the
    flash holds afterwards) of one component write."""
    dev = DEVICES[slot]
    off = file_offset(slot)
    erase = f"/tmp/busybox flash_eraseall {dev}"
    if board == "nor":
        if slot == SLOTS["config"]:
            return [erase], [], "erased"
        return [f"/tmp/busybox flashcp -g {off} -l {LENGTH} -o {{flash}} {PACKAGE} /dev/mtd0"], [], "data"
    if slot == SLOTS["config"]:
        return ([], [], "runtime emptied") if root == "ubi" else ([erase], [], "erased")
    if root == "ubi" and slot == SLOTS["uboot"]:
        return [erase, f"/usr/sbin/nandwrite_mboot -g {off} -l {LENGTH} -m {PACKAGE}"], ["MTD_BOOTLOAD"], "data"
    if root == "ubi" and slot == SLOTS["tvconfig"]:
        return ([erase, f"/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip {off} -s {LENGTH} {PACKAGE}"],
                ["MTD_BOOTLOAD"], "volume")
    if root == "yaffs2" and slot in (SLOTS["program"], SLOTS["web"]):
        return [erase, f"/usr/sbin/nandwrite -o {dev} -g {off} -l {LENGTH} -m {PACKAGE}"], ["MTD_PROGRAM"], "data"
    return [erase, f"/usr/sbin/nandwrite -p {dev} -g {off} -l {LENGTH} -m {PACKAGE}"], [], "data"


def read_back(cmds, dev, length):
    """The log line of the read-back that follows a NAND write laid out page by
    page (the "-p" form; the boot loader's own tool lays its image out as the
    platform wants, so it is not read back)."""
    last = cmds[-1] if cmds else ""
    if " -p " in last:
        return [f"{dev} read back: {length} bytes as written"]
    return []


def cases():
    for board, number in (("nor", nor_profile()), ("nand", nand_profile())):
        for root in ROOTS:
            for name, slot in SLOTS.items():
                if slot != SLOTS["tvconfig"]:
                    yield pytest.param(number, root, slot, id=f"{board}{number}-{root}-{name}")
    for root in ROOTS:
        yield pytest.param(TVCONFIG_PROFILE, root, SLOTS["tvconfig"], id=f"nand{TVCONFIG_PROFILE}-{root}-tvconfig")


def make_board(make_recorder, number, cmdline):
    rec = make_recorder(profile=number, cmdline=cmdline)
    install_driver(rec)
    return rec


def write(rec, *words, mode="writecomponent", files=None, env=None):
    """Boots with the files (default: a package) in /tmp and /tmp/busybox in
    place, and runs the driver once: the boot, the driver's result and the
    console lines before it (progress lines left out)."""
    files = files if files is not None else {PACKAGE: pattern(0x10000)}
    setup = []
    for path, data in files.items():
        rec.write_file("/pkg" + path, data)
        setup.append(f"cp {shlex.quote('/pkg' + path)} {shlex.quote(path)}")
    setup.append("ln -s /bin/busybox /tmp/busybox")
    cmd = " ".join(shlex.quote(w) for w in driver_args(rec, mode, *words))
    boot = rec.shell(" && ".join(setup + [f"exec {cmd}"]), env=env, timeout=60)
    assert boot.ended == "exit" and boot.status == 0, boot.stderr
    out = lines(boot.stdout)
    assert out[-1] == "" and out[-2].startswith("result "), out
    return boot, int(out[-2].split()[1]), out[:-2]


def commands(boot):
    return [" ".join(e["argv"]) for e in boot.journal if e["tool"] in WRITE_TOOLS]


@pytest.mark.parametrize("number, root, slot", cases())
def test_component_write(make_recorder, number, root, slot):
    rec = make_board(make_recorder, number, ROOTS[root])
    board = "nor" if rec.profile.flash == "nor" else "nand"
    region = rec.profile.region(slot if slot != SLOTS["tvconfig"] else TVCONFIG_REGION)
    if region is None:
        pytest.skip(f"profile {number} has no partition for slot {slot}")
    dev = DEVICES[slot]
    package = pattern(0x10000, seed=slot)
    old = b"\0" * 0x20000
    rec.program_flash(dev, 0, old)
    before = rec.read_flash(dev)
    rec.write_file("/var/runtime/config/settings", b"x")
    cmds, markers, holds = expected(board, root, slot)
    cmds = [c.format(flash=region.offset) for c in cmds]

    boot, result, console = write(rec, f"@{slot}", PACKAGE, file_offset(slot), LENGTH, region.offset,
                                  files={PACKAGE: package})

    assert result == 0
    if holds == "runtime emptied":
        assert boot.messages == [f"Begin write flash, mtd:{dev}", "rm -rf /var/runtime/*."]
        assert commands(boot) == []
        assert ["sh", "-c", "rm -rf /var/runtime/*"] in boot.tools("sh")
        assert list((rec.root / "var/runtime").iterdir()) == []
        assert_flash(rec, dev, before)
        return
    assert boot.messages == [f"Begin write flash, mtd:{dev}", *cmds, *read_back(cmds, dev, LENGTH),
                             "Write flash over."]
    assert console == [f"Begin write flash, mtd:{dev}", *cmds[:-1], *markers, cmds[-1], "Write flash over."]
    assert commands(boot) == cmds
    assert rec.host_path("/var/runtime/config/settings").exists()
    data = package[file_offset(slot):file_offset(slot) + LENGTH]
    block = rec.profile.erasesize
    first, second = rec.read_flash(dev, 0, block), rec.read_flash(dev, block, block)
    assert first == (data + b"\xff" * (block - LENGTH) if holds == "data" else b"\xff" * block)
    # flashcp erases only the blocks it writes; flash_eraseall the whole partition
    assert second == (old[:block] if cmds[0].startswith("/tmp/busybox flashcp") else b"\xff" * block)
    # and nothing else in the partition changed
    flashcp = cmds[0].startswith("/tmp/busybox flashcp")
    assert_flash(rec, dev, after_write(before, data if holds == "data" else b"", 0,
                                       block if flashcp else None))
    if holds == "volume":
        assert rec.ubi_volume() == data
        assert rec.nvram().get("sync_mmap") == "1"
    else:
        assert "sync_mmap" not in rec.nvram()


@pytest.mark.parametrize("board, dev, cmds", [
    ("nor", "/dev/mtd4", ["/bin/busybox flashcp -g 0 -l {n} -o 0 /tmp/image /dev/mtd4"]),
    ("nand", "/dev/mtd5", ["/bin/busybox flash_eraseall /dev/mtd5",
                           "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l {n} -m /tmp/image"]),
    ("nand", "/dev/mtd4", ["/bin/busybox flash_eraseall /dev/mtd4",
                           "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l {n} -m /tmp/image"]),
])
def test_single_image_write(make_recorder, board, dev, cmds):
    # the root file system is not looked at: a UBI root still gets the "-o" form
    rec = make_board(make_recorder, nor_profile() if board == "nor" else nand_profile(), ROOTS["ubi"])
    image = pattern(5 * 8192 + 3, seed=7)
    rec.program_flash(dev, 0, b"\0" * 0x20000)
    before = rec.read_flash(dev)
    cmds = [c.format(n=len(image)) for c in cmds]
    boot, result, console = write(rec, dev, "/tmp/image", 0, len(image), 0, mode="writeimage",
                                  files={"/tmp/image": image})
    assert result == 0
    assert console == [f"Begin write flash, mtd:{dev}", *cmds, "Write flash over."]
    assert boot.messages == [f"Begin write flash, mtd:{dev}", *cmds, *read_back(cmds, dev, len(image)),
                             "Write flash over."]
    assert commands(boot) == cmds
    assert rec.read_flash(dev, 0, len(image)) == image
    assert_flash(rec, dev, after_write(before, image, 0, rec.profile.erasesize if board == "nor" else None))


@pytest.mark.parametrize("board, tool, failures", [
    ("nor", "flashcp", 10),
    ("nand", "nandwrite", 10),
    ("nor", "flashcp", 2),
    ("nand", "nandwrite", 2),
])
def test_retries(make_recorder, board, tool, failures):
    rec = make_board(make_recorder, nor_profile() if board == "nor" else nand_profile(), ROOTS["jffs2"])
    kernel = rec.profile.region(SLOTS["kernel"])
    rec.fail(tool, times=failures, status=3)
    package = pattern(0x10000)
    before = rec.read_flash("mtd4")
    boot, result, console = write(rec, "@4", PACKAGE, 0x100, LENGTH, kernel.offset, files={PACKAGE: package})

    attempts = min(failures + 1, 10)
    calls = [e for e in boot.journal if e["tool"] == tool]
    assert len(calls) == attempts
    pauses = [b["t"] - a["t"] for a, b in zip(calls, calls[1:])]
    assert len(pauses) == attempts - 1 and all(p >= 1.0 for p in pauses)
    erase = "/tmp/busybox flash_eraseall /dev/mtd4"
    if board == "nor":
        failed = [f"NOR flash write failed[{i}] error [3]" for i in range(failures)]
        final = "NOR flash write final failed."
        after = failed
    else:
        failed = [f"NAND flash write failed[{i}]." for i in range(failures)]
        final = "NAND flash write final failed."
        # NAND pages are programmed once between erases: the partition is
        # erased before the first attempt and again before each further one
        tools = [e["tool"] for e in boot.journal if e["tool"] in WRITE_TOOLS]
        assert tools == ["flash_eraseall", "nandwrite"] * attempts
        after = [m for f in failed for m in (f, erase)]
        if failures == 10:
            after = after[:-1]
    messages = boot.messages[2 if board == "nor" else 3:]
    if failures == 10:
        assert result == -1
        assert messages == after + [final]
    else:
        assert result == 0
        checked = [] if board == "nor" else ["/dev/mtd4 read back: 6149 bytes as written"]
        assert messages == after + checked + ["Write flash over."]
        assert rec.read_flash("mtd4", 0, LENGTH) == package[0x100:0x100 + LENGTH]
        assert_flash(rec, "mtd4", after_write(before, package[0x100:0x100 + LENGTH], 0,
                                              rec.profile.erasesize if board == "nor" else None))
        messages = [m for m in messages if m not in checked]
    assert console[-len(messages):] == messages


def test_failing_erase_before_a_nand_retry_costs_one_attempt(make_recorder):
    rec = make_board(make_recorder, nand_profile(), ROOTS["jffs2"])
    blocks = rec.profile.region(SLOTS["kernel"]).size // rec.profile.erasesize
    rec.fail("nandwrite", times=1, status=3)
    rec.fault("mtd4", "erase", nth=blocks + 1, errno="EIO")  # the first block of the second erase
    package = pattern(0x10000)
    boot, result, console = write(rec, "@4", PACKAGE, 0x100, LENGTH, 0, files={PACKAGE: package})
    erase = "/tmp/busybox flash_eraseall /dev/mtd4"
    assert result == 0
    assert boot.messages == ["Begin write flash, mtd:/dev/mtd4", erase,
                             f"/usr/sbin/nandwrite -p /dev/mtd4 -g 256 -l {LENGTH} -m {PACKAGE}",
                             "NAND flash write failed[0].", erase, "Erase flash failed, err=1",
                             "Erase flash failed.", "NAND flash write failed[1].", erase,
                             f"/dev/mtd4 read back: {LENGTH} bytes as written", "Write flash over."]
    assert [e["tool"] for e in boot.journal if e["tool"] in WRITE_TOOLS] == [
        "flash_eraseall", "nandwrite", "flash_eraseall", "flash_eraseall", "nandwrite"]
    assert rec.read_flash("mtd4", 0, LENGTH) == package[0x100:0x100 + LENGTH]


@pytest.mark.parametrize("failing, result", [(1, 0), (10, -1)], ids=["transient", "always"])
def test_failing_nand_erase_is_retried_within_the_attempts(make_recorder, failing, result):
    rec = make_board(make_recorder, nand_profile(), ROOTS["ubi"])
    # an erase stops at its first failing block: the first call of each erase
    rec.fault("mtd4", "erase", nth=1, count=failing if failing < 10 else 0, errno="EIO")
    package = pattern(0x10000)
    boot, got, console = write(rec, "@4", PACKAGE, 0, LENGTH, 0, files={PACKAGE: package})
    assert got == result
    erase = "/tmp/busybox flash_eraseall /dev/mtd4"
    attempts = [m for n in range(failing) for m in (
        erase, "Erase flash failed, err=1", "Erase flash failed.", f"NAND flash write failed[{n}].")]
    if failing == 10:
        assert boot.messages == ["Begin write flash, mtd:/dev/mtd4", *attempts,
                                 "NAND flash write final failed."]
        assert commands(boot) == [erase] * 10
    else:
        assert boot.messages == ["Begin write flash, mtd:/dev/mtd4", *attempts, erase,
                                 f"/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l {LENGTH} -m {PACKAGE}",
                                 f"/dev/mtd4 read back: {LENGTH} bytes as written", "Write flash over."]
        assert rec.read_flash("mtd4", 0, LENGTH) == package[:LENGTH]
    # the erase's result code goes to the log only
    assert "err=" not in boot.stdout
    assert "update: ioctl 0x40084d02 failed (error Input/output error)" in boot.stderr


# A NAND write that did not stick although its tool succeeded: the erase
# before it left the old contents (the test shim makes it succeed without
# erasing), so the pages hold old AND new. The read-back finds it and the
# attempt is made again; while every erase does nothing, every attempt fails.
# (The boot loader is read back where "nandwrite -p" writes it: on a root file
# system other than UBI.)
@pytest.mark.parametrize("slot, root, skipped", [
    (SLOTS["kernel"], "ubi", "once"), (SLOTS["uboot"], "jffs2", "once"),
    (SLOTS["kernel"], "ubi", "always"),
], ids=["kernel-once", "uboot-once", "kernel-always"])
def test_write_that_did_not_stick_is_written_again(make_recorder, slot, root, skipped):
    rec = make_board(make_recorder, nand_profile(), ROOTS[root])
    env = install_shim(rec)
    dev = DEVICES[slot]
    old = pattern(0x20000, seed=9)
    rec.program_flash(dev, 0, old)
    if skipped == "once":
        rec.write_file("/var/skip-erase", b"")
        switches = env(skip_erase_once="/var/skip-erase")
    else:
        switches = env(skip_erase=1)
    package = pattern(0x10000, seed=slot)
    boot, result, console = write(rec, f"@{slot}", PACKAGE, 0x100, LENGTH, 0, files={PACKAGE: package},
                                  env=switches)
    data = package[0x100:0x100 + LENGTH]
    differs = [m for m in boot.messages if m.startswith("NAND flash verify failed")]
    assert differs[0] == f"NAND flash verify failed: {dev} holds other bytes than the image at 0x0"
    if skipped == "once":
        assert result == 0
        assert len(differs) == 1
        assert "NAND flash write failed[0]." in boot.messages
        assert boot.messages[-2:] == [f"{dev} read back: {LENGTH} bytes as written", "Write flash over."]
        assert rec.read_flash(dev, 0, LENGTH) == data
    else:
        assert result == -1
        assert len(differs) == 10
        assert boot.messages[-1] == "NAND flash write final failed."
        assert rec.read_flash(dev, 0, LENGTH) != data


def unlock(rec):
    boot, result, console = write(rec, mode="unlock", files={})
    return boot, console, [e for e in boot.mtdlog if e["op"] in ("unlock", "getinfo")]


def test_unlock_on_a_nor_board(make_recorder):
    rec = make_board(make_recorder, nor_profile(), ROOTS["jffs2"])
    boot, console, ops = unlock(rec)
    assert boot.messages == console == ["unlock flash success!"]
    assert [(e["dev"], e["op"], e["off"], e["len"], e["errno"]) for e in ops if e["op"] == "unlock"] == [
        ("/dev/mtd0", "unlock", 0, rec.profile.region(0).size, 0)]


@pytest.mark.parametrize("fault, message", [
    (("unlock", "EROFS"), "failed to unlock flash, error Read-only file system"),
    (("getinfo", "EIO"), "failed to get mtd info, error Input/output error"),
])
def test_unlock_failures_are_reported(make_recorder, fault, message):
    rec = make_board(make_recorder, nor_profile(), ROOTS["jffs2"])
    rec.fault("mtd0", fault[0], nth=1, errno=fault[1])
    boot, console, _ = unlock(rec)
    assert boot.messages == console == [message]


def test_unlock_does_nothing_on_a_nand_board(make_recorder):
    rec = make_board(make_recorder, 7, ROOTS["ubi"])
    boot, console, ops = unlock(rec)
    assert (boot.messages, console, ops) == ([], [], [])


LONGEST = "/tmp/" + "p" * 54 + ".bin"  # 63 characters, the longest word the runner takes


def refusal_cases():
    nor, nand = nor_profile(), nand_profile()
    for board, number in (("nor", nor), ("nand", nand)):
        # an absent sub-image: its record has length 0
        yield pytest.param(number, PACKAGE, 0, 0, None, "Image for /dev/mtd4 has length 0, nothing written.",
                           id=f"{board}-length-0")
        yield pytest.param(number, PACKAGE, 0xF000, 0x1001, None,
                           "Image for /dev/mtd4 (4097 bytes at 61440) lies outside /tmp/Program.bin "
                           "(65536 bytes), nothing written.", id=f"{board}-outside-package")
        yield pytest.param(number, "/tmp/my package.bin", 0, LENGTH, None,
                           'Path "/tmp/my package.bin" holds a blank, nothing written.', id=f"{board}-blank")
        yield pytest.param(number, "/tmp/a\tb", 0, LENGTH, None,
                           'Path "/tmp/a\tb" holds a blank, nothing written.', id=f"{board}-tab")
        yield pytest.param(number, LONGEST[:-4] + "x.bin", 0, LENGTH, None,
                           f"Path {LONGEST[:-4]}x.bin is longer than 63 characters, nothing written.",
                           id=f"{board}-64-characters")
    # on NOR the record is copied into the whole chip: it must stay in its region
    yield pytest.param(nor, PACKAGE, 0, 0x8000, ("end", -0x4000),
                       "Image for /dev/mtd4 (32768 bytes at 0x{at:x}) does not fit region kernel "
                       "(0x{size:x} bytes at 0x{off:x}), nothing written.", id="nor-past-its-region")
    yield pytest.param(nor, PACKAGE, 0, 0x100, ("start", -0x100),
                       "Image for /dev/mtd4 (256 bytes at 0x{at:x}) does not fit region kernel "
                       "(0x{size:x} bytes at 0x{off:x}), nothing written.", id="nor-before-its-region")


@pytest.mark.parametrize("number, package, offset, length, flash, message", refusal_cases())
def test_writes_that_cannot_succeed_touch_nothing(make_recorder, number, package, offset, length, flash,
                                                  message):
    rec = make_board(make_recorder, number, ROOTS["jffs2"])
    kernel = rec.profile.region(SLOTS["kernel"])
    at = kernel.offset
    if flash is not None:
        at = (kernel.offset + kernel.size if flash[0] == "end" else kernel.offset) + flash[1]
    old = pattern(0x20000, seed=3)
    rec.program_flash("mtd4", 0, old)
    boot_loader = pattern(0x20000, seed=4)
    rec.program_flash("mtd1", 0, boot_loader)
    before = {dev: rec.read_flash(dev) for dev in ("mtd4", "mtd1")}
    boot, result, console = write(rec, "@4", package, offset, length, at, files={package: pattern(0x10000)})
    message = message.format(at=at, size=kernel.size, off=kernel.offset)
    assert result == -1
    assert boot.messages == console == ["Begin write flash, mtd:/dev/mtd4", message]
    assert commands(boot) == []
    assert rec.read_flash("mtd4", 0, len(old)) == old
    assert rec.read_flash("mtd1", 0, len(boot_loader)) == boot_loader
    for dev, data in before.items():
        assert_flash(rec, dev, data)


@pytest.mark.parametrize("board", ["nor", "nand"])
def test_longest_package_path_and_a_record_filling_its_region(make_recorder, board):
    rec = make_board(make_recorder, nor_profile() if board == "nor" else nand_profile(), ROOTS["jffs2"])
    web = rec.profile.region(SLOTS["web"])
    block = rec.profile.erasesize
    package = pattern(0x8000) + pattern(block, seed=5)
    before = rec.read_flash("mtd6")
    # the web client ends where its region ends, and where the package ends
    boot, result, console = write(rec, "@6", LONGEST, 0x8000, block, web.offset + web.size - block,
                                  files={LONGEST: package})
    assert result == 0
    assert boot.messages[-1] == "Write flash over."
    assert rec.read_flash("mtd6", web.size - block if board == "nor" else 0, block) == package[0x8000:]
    if board == "nor":
        assert_flash(rec, "mtd6", after_write(before, package[0x8000:], web.size - block, block))
    else:
        assert_flash(rec, "mtd6", after_write(before, package[0x8000:]))
