"""The boot environment: the environment blocks' CRCs rewritten for a new boot
loader, power-safe, checked with an independent reader (fw_printenv); the
secondary processor's boot command fixed up by the update and by -fix."""

import os
import subprocess
import sys
import zlib

import pytest

from vrec import envblock, profiles
from vrec.servers import TFTP

from e2e_util import BOARD, KERNEL, TOP

PROFILE = int(os.environ.get("VREC_PROFILE", "7"))
ENV, BAK = "mtd2", "mtd7"
OLD, NEW = envblock.BLOCK_OLD, envblock.BLOCK_NEW
UBOOT = 0  # table position of the boot loader (profiles 3 and 7)

VARIABLES = {
    "bootcmd": "nand read 0x82000000 0xcc0000 0x800000;bootm 0x82000000",
    "bootargs": "mem=256M console=ttyAMA0,115200",
    "ethaddr": "00:11:22:33:44:55",
    "quoted": "a 'b;c' \\d",
}
VERSION = "PUB:R3120P01\nINN:WJDHA714K604C19-R3120P01\nBUILD:2026-10-01 08:00:00\n"

# The boot-command layouts of the secondary processor.
SLAVE_OLD = ("sf probe 0;sf read 0x61000000 0x100000 0x300000;"
             "sf read 0x62000000 0x400000 0x600000;bootm 0x61000000 0x62000000")
SLAVE_NEW = ("sf probe 0;sf read 0x91000000  0x100000 0x300000;"
             "sf read 0x92000000  0x400000 0x600000;bootm 0x91000000 0x92000000")
SLAVE_NEW_STORED = SLAVE_NEW.replace("  ", " ")
SLAVE_OLD_FIXED = ("sf probe 0;sf read 0x61000000  0x100000 0x300000;"
                   "sf read 0x62000000  0x400000 0x600000;bootm 0x61000000 0x62000000")


def env_partition_size(number):
    prof = profiles.profile(number)
    sizes = [prof.region(n).size if prof.region(n) else 0 for n in (2, 7)]
    return min(sizes)


# The rewrite needs partitions that hold a block of 0x80000 bytes: the NAND
# board does; the NOR board of the NOR build (profile 3) has 64 KiB partitions,
# so its runs rewrite on the NOR board with large partitions (profile 5) and
# check on their own board that the rewrite is refused.
REWRITE_PROFILE = PROFILE if env_partition_size(PROFILE) >= OLD else 5

# Package versions and loader revisions: "Local need to update env" rewrites
# blocks of 0x80000 to 0x20000 bytes, "Image need to update env" the reverse.
LOCAL = dict(public="R3122P15", uboot_rev="UB57", before=OLD, after=NEW,
             message="Local need to update env")
IMAGE = dict(public="R3121P01", uboot_rev="UB58", before=NEW, after=OLD,
             message="Image need to update env")


# Both copies after a rewrite: valid at both block sizes, so the boot loader in
# flash accepts them before the new one is written as well as after.
BOTH = [NEW, OLD]
# The four bytes that make a block valid at both sizes: the large block's last.
PATCH = OLD - 4


def package_for(make_package, public, crc="auto"):
    return make_package(public=public, crc=crc,
                        images={UBOOT: b"boot-loader" * 300, KERNEL: b"kernel-image" * 100})


def env_recorder(make_recorder, case, profile=REWRITE_PROFILE, env=VARIABLES, **kw):
    return make_recorder(profile=profile, board_type=BOARD, version=VERSION,
                         uboot_rev=case["uboot_rev"], env=env, env_size=case["before"], **kw)


def update_uboot(rec, package, *extra, **kw):
    return rec.update("-tftp", "127.0.0.1", "uboot", *extra,
                      servers=[TFTP({"Program.bin": package})], **kw)


def accepted(data):
    """Block sizes at which fw_printenv accepts the block and reads VARIABLES."""
    sizes = []
    for size in (NEW, OLD):
        status, values, _ = envblock.fw_printenv(data, size)
        if status == 0 and values == VARIABLES:
            sizes.append(size)
    return sizes


def vrec_read(rec, device, out):
    """A dump of a partition made with the harness's own command."""
    subprocess.run([sys.executable, "-m", "vrec", "read", str(rec.root), device, "-o", str(out)],
                   cwd=TOP, check=True, capture_output=True)
    return out.read_bytes()


def flash_ops(boot):
    return [(op["dev"], op["op"]) for op in boot.mtdlog if op.get("op") in ("erase", "write")]


REWRITE_OPS = [("/dev/mtd2", "erase"), ("/dev/mtd2", "write"), ("/dev/mtd7", "erase"),
               ("/dev/mtd7", "write")]


@pytest.mark.parametrize("case", [LOCAL, IMAGE], ids=["local-needs", "image-needs"])
def test_rewrite_keeps_the_data_under_a_crc_of_both_lengths(make_recorder, make_package, case,
                                                              tmp_path):
    rec = env_recorder(make_recorder, case)
    before = {d: rec.read_flash(d) for d in (ENV, BAK)}
    boot = update_uboot(rec, package_for(make_package, case["public"]))
    out = boot.stdout
    assert case["message"] + "\n" in out
    assert "\nsuccess to update envcrc bakenvcrc. \n" in out, out
    assert flash_ops(boot)[:4] == REWRITE_OPS
    for device in (ENV, BAK):
        dump = vrec_read(rec, device, tmp_path / f"{device}.dump")
        # The independent reader accepts the block at both sizes.
        assert accepted(dump) == BOTH, device
        # Only the CRC word and the four tail bytes changed.
        assert dump[4:PATCH] == before[device][4:PATCH]
        assert dump[OLD:] == before[device][OLD:]
        # The CRC word is the small block's (the one it had already when the
        # block was of the small size).
        assert dump[:4] == zlib.crc32(before[device][4:NEW]).to_bytes(4, "little")


def test_partition_of_the_small_block_gets_the_small_block(make_recorder, make_package):
    # Profile 0: the environment partition holds the large block, the backup
    # partition only the small one.
    rec = env_recorder(make_recorder, LOCAL, profile=0)
    boot = update_uboot(rec, package_for(make_package, LOCAL["public"]))
    assert "\nsuccess to update envcrc bakenvcrc. \n" in boot.stdout, boot.stdout
    assert accepted(rec.read_flash(ENV)) == BOTH
    assert accepted(rec.read_flash(BAK)) == [NEW]


def test_variables_past_the_small_block_are_refused(make_recorder, make_package):
    rec = env_recorder(make_recorder, LOCAL, env={**VARIABLES, "long": "x" * NEW})
    before = {d: rec.read_flash(d) for d in (ENV, BAK)}
    boot = update_uboot(rec, package_for(make_package, LOCAL["public"]))
    assert ("Env Failed to update crc: the variables in /dev/mtd2 do not end inside the first "
            "0x20000 bytes, nothing written") in boot.messages, boot.stdout
    assert "\nfailed to update back env iRet -1.\n" in boot.stdout
    assert boot.status == 255
    assert flash_ops(boot) == []
    assert {d: rec.read_flash(d) for d in (ENV, BAK)} == before


@pytest.mark.parametrize("profile, case, message", [
    (0, IMAGE, "BakEnv Failed to read flash: /dev/mtd7 holds 0x20000 of the 0x80000 bytes of a block"),
    (3, LOCAL, "Env Failed to read flash: /dev/mtd2 holds 0x10000 of the 0x20000 bytes of a block"),
], ids=["nand-backup-short", "nor-64k"])
def test_partition_shorter_than_the_block_is_refused(make_recorder, make_package, profile, case,
                                                     message):
    rec = env_recorder(make_recorder, case, profile=profile)
    before = {d: rec.read_flash(d) for d in (ENV, BAK)}
    boot = update_uboot(rec, package_for(make_package, case["public"]))
    assert message in boot.messages
    assert "\nfailed to update back env iRet -1.\n" in boot.stdout
    assert boot.status == 255
    assert flash_ops(boot) == []
    assert {d: rec.read_flash(d) for d in (ENV, BAK)} == before


# Power cut at the n-th flash operation (that operation does not happen):
# before the environment's erase, its write, the backup's erase, its write,
# and after the last write. What each copy holds afterwards: the old block
# ("was"), the new one ("new") or nothing any size accepts. A re-run takes a
# copy that no size accepts from the other copy.
CUTS = [
    (1, "was", "was", None),
    (2, None, "was", "Env holds no valid environment, it is rewritten from BakEnv"),
    (3, "new", "was", None),
    (4, "new", None, "BakEnv holds no valid environment, it is rewritten from Env"),
    (5, "new", "new", None),
]


@pytest.mark.parametrize("case", [LOCAL, IMAGE], ids=["local-needs", "image-needs"])
@pytest.mark.parametrize("cut, env_after, bak_after, repair", CUTS, ids=[f"cut{c[0]}" for c in CUTS])
def test_power_cut_leaves_a_valid_copy_and_a_rerun_completes(make_recorder, make_package, case, cut,
                                                             env_after, bak_after, repair):
    sizes = {"was": [case["before"]], "new": BOTH, None: []}
    rec = env_recorder(make_recorder, case)
    package = package_for(make_package, case["public"])
    original = {d: rec.read_flash(d)[4:] for d in (ENV, BAK)}
    rec.powercut(cut)
    boot = update_uboot(rec, package)
    if cut <= len(REWRITE_OPS):
        assert boot.ended == "powercut"
    state = {d: accepted(rec.read_flash(d)) for d in (ENV, BAK)}
    assert state == {ENV: sizes[env_after], BAK: sizes[bak_after]}
    assert state[ENV] or state[BAK]

    again = update_uboot(rec, package)
    assert again.ended == "exit"
    assert "\nsuccess to update envcrc bakenvcrc. \n" in again.stdout
    assert [m for m in again.messages if "holds no valid environment" in m] == \
        ([repair] if repair else [])
    for device in (ENV, BAK):
        data = rec.read_flash(device)
        assert accepted(data) == BOTH, device
        assert data[4:PATCH] == original[device][:PATCH - 4]


# A failing flash operation of the rewrite: the message, the failed update,
# and which copies stay valid (by the sizes at which they are accepted).
FAULTS = [
    ("env-read", ENV, "read", 1, "Env Failed to read flash", [OLD], [OLD]),
    ("bak-read", BAK, "read", 1, "BakEnv Failed to read flash", [OLD], [OLD]),
    ("env-erase", ENV, "erase", 1,
     "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1", [OLD], [OLD]),
    ("env-write", ENV, "write", 1, "Failed to wirte bakenv", [], [OLD]),
    ("env-read-back", ENV, "read", 2,
     "Env Failed to verify flash: the block read back from /dev/mtd2 (-1 of 0x80000 bytes) is "
     "not the one written", BOTH, [OLD]),
    ("bak-erase", BAK, "erase", 1,
     "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1", BOTH, [OLD]),
    ("bak-write", BAK, "write", 1, "Failed to wirte bakenv", BOTH, []),
    ("bak-read-back", BAK, "read", 2,
     "BakEnv Failed to verify flash: the block read back from /dev/mtd7 (-1 of 0x80000 bytes) "
     "is not the one written", BOTH, BOTH),
]


@pytest.mark.parametrize("name, device, op, nth, message, env_after, bak_after", FAULTS,
                         ids=[f[0] for f in FAULTS])
def test_failed_flash_operation_fails_the_update_with_a_copy_left(
        make_recorder, make_package, name, device, op, nth, message, env_after, bak_after):
    rec = env_recorder(make_recorder, LOCAL)
    rec.fault(device, op, nth=nth)
    boot = update_uboot(rec, package_for(make_package, LOCAL["public"]))
    assert message in boot.messages, boot.stdout
    assert "\nfailed to update back env iRet -1.\n" in boot.stdout
    assert "Update failed. System reboot soon...\n" in boot.stdout
    assert boot.status == 255
    state = {d: accepted(rec.read_flash(d)) for d in (ENV, BAK)}
    assert state == {ENV: env_after, BAK: bak_after}
    if device == ENV:
        assert ("/dev/mtd7", "erase") not in flash_ops(boot)


# Runs that must leave both partitions byte for byte as they were.
UNTOUCHED = [
    ("check", ["-check"], "auto", 0, ["Local need to update env\n",
                                      "\ncheck only: envcrc bakenvcrc not updated. \n"]),
    ("check-corrupt", ["-check"], "wrong", 252, ["update check crc failed.\n"]),
    ("corrupt", [], "wrong", 252, ["Local need to update env\n", "update check crc failed.\n",
                                   "Update failed. System reboot soon...\n"]),
    # Forcing skips the version test, never the checksum.
    ("forced-corrupt", ["-f"], "wrong", 252, ["Local need to update env\n",
                                              "update check crc failed.\n"]),
]


@pytest.mark.parametrize("name, extra, crc, status, lines", UNTOUCHED, ids=[u[0] for u in UNTOUCHED])
def test_check_only_and_corrupt_packages_leave_the_environment(make_recorder, make_package, name,
                                                               extra, crc, status, lines):
    rec = env_recorder(make_recorder, LOCAL)
    before = {d: rec.read_flash(d) for d in (ENV, BAK)}
    boot = update_uboot(rec, package_for(make_package, LOCAL["public"], crc=crc), *extra)
    assert boot.status == status, boot.stdout
    for line in lines:
        assert line in boot.stdout
    assert flash_ops(boot) == []
    assert {d: rec.read_flash(d) for d in (ENV, BAK)} == before
    if name != "check":
        assert "/tmp/Program.bin" not in boot.tmp


def test_no_rewrite_when_versions_do_not_ask_for_it(make_recorder, make_package):
    rec = env_recorder(make_recorder, dict(LOCAL, uboot_rev="UB58"))
    boot = update_uboot(rec, package_for(make_package, LOCAL["public"]))
    assert "\nno need to update envcrc bakenvcrc. \n" in boot.stdout
    assert "Local need to update env" not in boot.messages
    assert "Image need to update env" not in boot.messages
    assert [op for op in flash_ops(boot) if op[0] in ("/dev/mtd2", "/dev/mtd7")] == []


# -fix N: the repair of the secondary boot command, from the command line.
# sets: how many stores reach the NVRAM driver (None: not counted).
FIX = [
    ("to-new", "1", SLAVE_OLD, None, 0, SLAVE_NEW, 1,
     ["\nsuccess to update env\n",
      f"[update_nvram_FixupSlaveCmdEnv4Hi3536]Fixed up Env&Value::: slave_bootcmd => {SLAVE_NEW} OK \n"]),
    ("already-old", "0", SLAVE_OLD, None, 0, SLAVE_OLD, 0,
     ["nothing to fix up.\n", "\nsuccess to update env\n"]),
    ("back-to-old", "0", SLAVE_NEW_STORED, None, 0, SLAVE_OLD_FIXED, 1,
     ["\nsuccess to update env\n"]),
    ("unreadable", "1", SLAVE_OLD, ("nvram", "nvget"), 254, SLAVE_OLD, 0,
     ["faild to get etnv, name slave_bootcmd\n", "\nFailed to update main env\n"]),
    ("missing", "1", None, None, 254, None, 0,
     ["faild to get etnv, name slave_bootcmd\n", "\nFailed to update main env\n"]),
    ("store-fails", "1", SLAVE_OLD, ("nvram", "nvset"), 254, SLAVE_OLD, None,
     [f"=>{SLAVE_NEW} err, ret -2\n", "\nFailed to update main env\n"]),
    ("three-segments", "1", "sf probe 0;sf read 0x61000000 0 1;bootm 0x61000000 0x62000000", None,
     255, "sf probe 0;sf read 0x61000000 0 1;bootm 0x61000000 0x62000000", 0,
     ["Failed to decode bootcmd\n", "\nFailed to update main env\n"]),
]


@pytest.mark.parametrize("name, key, value, fault, status, stored, sets, lines", FIX,
                         ids=[f[0] for f in FIX])
def test_fix_from_the_command_line(make_recorder, name, key, value, fault, status, stored, sets,
                                   lines):
    rec = make_recorder(nvram={"slave_bootcmd": value} if value is not None else {})
    if fault:
        rec.fault(*fault)
    boot = rec.update("-fix", key)
    assert boot.status == status, boot.stdout
    for line in lines:
        assert line in boot.stdout
    assert rec.nvram().get("slave_bootcmd") == stored
    if sets is not None:
        assert len([op for op in boot.mtdlog if op.get("op") == "nvset"]) == sets
    # No log is open on this path, and nothing reboots.
    assert boot.log == []
    assert boot.sigterms() == []


# Step 9: an update back across minor 19 puts the boot command back on the old
# layout, but only with an intact package and not in a check-only run.
SLAVE_BACK = [
    ("update", [], "auto", SLAVE_OLD_FIXED,
     ["\nneed to update slave uboot\n", "\nsuccess to update env\n"]),
    ("check", ["-check"], "auto", SLAVE_NEW_STORED,
     ["\nneed to update slave uboot\n", "\ncheck only: slave_bootcmd not fixed up.\n"]),
    ("corrupt", [], "wrong", SLAVE_NEW_STORED, ["update check crc failed.\n"]),
]


@pytest.mark.parametrize("name, extra, crc, stored, lines", SLAVE_BACK, ids=[s[0] for s in SLAVE_BACK])
def test_update_back_to_the_old_layout_fixes_the_slave_boot_command(make_recorder, make_package, name,
                                                                     extra, crc, stored, lines):
    rec = make_recorder(board_type=BOARD, version=VERSION,
                        nvram={"slave_bootcmd": SLAVE_NEW_STORED})
    # A test build is installed whatever the versions say.
    package = make_package(public="R3118P01T", crc=crc)
    boot = rec.update("-tftp", "127.0.0.1", "uImage", *extra, servers=[TFTP({"Program.bin": package})])
    for line in lines:
        assert line in boot.stdout, boot.stdout
    assert rec.nvram()["slave_bootcmd"] == stored
    if name == "corrupt":
        assert boot.status == 252
        assert [op for op in boot.mtdlog if op.get("op") == "nvset"] == []
