#!/usr/bin/python3
"""The flash layer and the update command on Linux's own MTD drivers, compared
with the virtual recorder.

Boots Debian 12's kernel under QEMU (software emulation) with an initramfs
built here that looks like a recorder to the update path, the way the virtual
recorder does: Debian's BusyBox as the recorder's system ("/bin/busybox" and
the platform tools "/usr/sbin/nandwrite", "pidof", "killall", "mount",
"loadtools", "flash_tool", "reboot" are the recorder's stand-ins,
vrec/native/tool.c), the recorder's proc files ("/proc/board_type",
"/proc/uboot_rev", "/proc/cmdline", "/proc/nvram", "/proc/rmc/test") as plain
files in a "/proc" beside the kernel's own procfs ("/proc/real", with "/proc/mtd",
"/proc/self" and the rest linked to it), "/.version", "/var/log", the NVRAM
driver (served through CUSE with the virtual recorder's answers), and a
process 1 (vrec-init) that records the signals sent to it instead of acting
on them. The kernel's MTD modules provide the flash: mtdram (a NOR-like chip) or
nandsim (128 MiB NAND with 2 KiB pages and bad blocks), partitioned like a
board profile. Besides the update binary under test the guest gets the flash
writer's test driver and, in the roles of the platform's NAND and UBI tools
for the scenarios of the flash layer, the tools of Debian's mtd-utils.

The guest runs the scenarios below and sends their results back over the
serial console. The same scenario scripts then run in the virtual recorder,
and the two are compared step by step: console output, error output, exit
status, the watched devices hashed per erase block, and for the runs of the
update command also the progress values, the reboot (signals to process 1,
reset requests), the log lines, the platform tools' command lines, the files
loaded by them, the NVRAM listing and the environment blocks as fw_printenv
reads them. A difference fails unless the table KNOWN_DIFFERENCES lists it
with its reason, and a few facts must hold on every side (Scenario.expect).
The armhf build on Debian's armhf kernel runs the NAND scenarios and
must give exactly what the x86-64 build gives on the x86-64 kernel.

Only Debian packages are downloaded (apt-get download, dpkg-deb -x); the
unpacked kernel, modules and tools are kept in BUILD/kvm-cache.

    scripts/kernel_vm.py [--arch amd64|armhf|all] [--scenario NAME]... [--static]

With --static the guests run the fully static update binaries (presets
static, armhf-static and, for the NOR board of profile 3, static-nor); they
must give what the dynamic build gives in the virtual recorder.
"""

import argparse
import base64
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zipfile
import zlib
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from vrec import envblock, profiles  # noqa: E402
from vrec.recorder import Recorder  # noqa: E402
from vrec.root import BIN_TOOLS, SBIN_TOOLS, USR_SBIN_TOOLS, parse_json_lines  # noqa: E402

NAND_BLOCK = 0x20000
NOR_BLOCK = 0x10000


def main_regions(number):
    """The regions of a board profile that its kernel lists as mtd1, mtd2, ...
    (1-11, each with a size), in number order."""
    prof = profiles.profile(number)
    regions = [r for r in prof.regions if r.number in profiles.MAIN_REGIONS and r.number > 0]
    if [r.number for r in regions] != list(range(1, len(regions) + 1)):
        raise SystemExit(f"kernel-vm: profile {number}'s regions are not numbered 1 to {len(regions)}")
    return regions


def nandsim_layout(number):
    """nandsim's partitions for a board profile, and the recorder's device
    numbers of them. nandsim partitions its chip into consecutive pieces from
    offset 0 and registers no whole-chip device that partitions could be
    added to, so the chip is cut into the profile's regions and the gaps
    between them (regions the recorder does not list), and the guest names
    the device nodes of the regions by the recorder's numbers. Gives (sizes
    in erase blocks, {recorder number: kernel device index})."""
    prof = profiles.profile(number)
    sizes, numbers, at = [], {}, 0
    for r in sorted(main_regions(number), key=lambda r: r.offset):
        if r.offset > at:
            sizes.append((r.offset - at) // prof.erasesize)
        if r.offset < at:
            raise SystemExit(f"kernel-vm: profile {number}'s regions overlap")
        numbers[r.number] = len(sizes)
        sizes.append(r.size // prof.erasesize)
        at = r.offset + r.size
    if at != prof.chip_end:
        sizes.append((prof.chip_end - at) // prof.erasesize)
    return sizes, numbers


# nandsim's chip: 128 MiB, 2 KiB pages, 128 KiB blocks, 64 bytes of OOB, three
# bad blocks, cut like board profile 7 (nandsim_layout): the guest's
# /dev/mtd1-/dev/mtd11 are the recorder's, at their offsets and sizes, and its
# "/proc/mtd" is the recorder's listing. There is no whole-chip device.
NAND_PROFILE = 7
NANDSIM = ("id_bytes=0x20,0xa1,0x00,0x15 parts=" + ",".join(map(str, nandsim_layout(NAND_PROFILE)[0]))
           + " badblocks=103,200,934")
BAD_CHIP_BLOCKS = (103, 200, 934)  # chip block numbers: mtd4 block 1, mtd5 block 34, mtd10 block 0
# The same chip partitioned for board profile 6, whose boot loader (region 1)
# is mtd1 and TV configuration (region 16) mtd9: the guest's mtd1 and mtd9
# have their offsets and sizes. UBI lives in mtd10, the rest of the chip.
NANDSIM6 = "id_bytes=0x20,0xa1,0x00,0x15 parts=14,36,16,4,12,64,144,552,2,80"
MTDRAM = "total_size=8192 erase_size=64"
# Board profile 3's chip: 32 MiB with 64 KiB blocks. mtdram registers it
# whole as mtd0, and the guest's init adds the profile's regions as mtd1-mtd11
# (the kernel's partition requests, mtd-utils' mtdpart): the recorder's layout.
MTDRAM3 = "total_size=32768 erase_size=64"
# Boards whose whole chip the guest's init partitions like a board profile.
PARTITIONED = {"nor3": 3}
# Boards whose device nodes the guest's init names by the recorder's numbers.
RENUMBERED = {"nand": NAND_PROFILE}

# Applets of Debian's BusyBox that the scenarios, the guest's init and the
# update command's shell lines use, linked as on the recorder. The recorder's
# own tools (BIN_TOOLS, SBIN_TOOLS, USR_SBIN_TOOLS of the virtual recorder) are
# its stand-ins; the flash applets are the update binary's: BusyBox's are
# never linked in.
APPLETS = ("sh umount mkdir cat echo ln cp mv rm dd md5sum tar gzip unzip base64 insmod poweroff sleep "
           "ls seq test [ printf head tail wc cmp sync env true false cut sed tr uname grep mknod "
           "rmdir touch chmod date kill").split()
# Debian's mtd-utils: the platform's NAND and UBI tools of the flash layer's
# scenarios, and mtdpart, which partitions the chips.
MTD_TOOLS = ("nandwrite", "ubiattach", "ubimkvol", "ubiupdatevol", "ubidetach", "mtdpart")
# Debian packages the guests take their tools from, besides the kernel.
GUEST_PACKAGES = ("busybox", "mtd-utils")

ARCHES = {
    "amd64": {
        "kernel_meta": "linux-image-amd64",
        "suffix": "",
        "qemu": ["qemu-system-x86_64", "-accel", "tcg", "-m", "1024", "-smp", "1"],
        "console": "ttyS0",
        "triplet": "x86_64-linux-gnu",
        "cc": "gcc",
        "loader": "/lib64/ld-linux-x86-64.so.2",
        # the build trees of the update binary: (dynamic, static), by board
        "builds": {"nor3": ("build-nor", "build-static-nor"),  # presets nor and static-nor
                   None: ("build", "build-static-host")},  # presets release and static
        "boards": ("nor", "nand", "nand6", "nor3"),
    },
    "armhf": {
        "kernel_meta": "linux-image-armmp",
        "suffix": ":armhf",
        "qemu": ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-smp", "1"],
        "console": "ttyAMA0",
        "triplet": "arm-linux-gnueabihf",
        "cc": "arm-linux-gnueabihf-gcc",
        "loader": "/lib/ld-linux-armhf.so.3",
        "builds": {None: ("build-armhf", "build-static-armhf")},  # presets armhf and armhf-static
        "boards": ("nand", "nand6"),  # Debian's armhf kernel has no mtdram
    },
}

# Modules in load order (there is no modules.dep in the initramfs); a module
# the kernel has built in is simply not there. Every guest also loads CUSE,
# which serves its NVRAM driver (NVRAM_MODULES).
NVRAM_MODULES = [("fs/fuse/fuse.ko", ""), ("fs/fuse/cuse.ko", "")]
MODULES = {
    "nor": [("drivers/mtd/mtd.ko", ""), ("drivers/mtd/devices/mtdram.ko", MTDRAM)],
    "nor3": [("drivers/mtd/mtd.ko", ""), ("drivers/mtd/devices/mtdram.ko", MTDRAM3)],
    "nand": [("drivers/mtd/mtd.ko", ""), ("lib/bch.ko", ""), ("drivers/mtd/nand/nandcore.ko", ""),
             ("drivers/mtd/nand/raw/nand.ko", ""), ("drivers/mtd/nand/raw/nandsim.ko", NANDSIM),
             ("drivers/mtd/mtd_blkdevs.ko", ""), ("drivers/mtd/mtdblock.ko", ""),
             ("drivers/mtd/ubi/ubi.ko", "")],
    "nand6": [("drivers/mtd/mtd.ko", ""), ("lib/bch.ko", ""), ("drivers/mtd/nand/nandcore.ko", ""),
              ("drivers/mtd/nand/raw/nand.ko", ""), ("drivers/mtd/nand/raw/nandsim.ko", NANDSIM6),
              ("drivers/mtd/ubi/ubi.ko", "")],
}
# The recorder each board is compared with. Its proc files and "/.version" are
# also the guest's. The NAND recorders take 512-byte sub-pages as nandsim's
# software ECC does; the NOR board of profile 3 is mtdram's kind of chip,
# without lock support (its unlock answers EOPNOTSUPP).
RECORDERS = {
    # a yaffs2 root: the flash writer's program slot takes the "-o" form of nandwrite
    "nor": {"profile": 4, "cmdline": "console=ttyS0 rootfstype=yaffs2"},
    "nand": {"profile": 7, "subpage": 512, "ubi": True, "cmdline": "console=ttyS0 rootfstype=yaffs2",
             "bad_blocks": [b * NAND_BLOCK for b in BAD_CHIP_BLOCKS]},
    # a UBI root: no file-system word on the command line
    "nand6": {"profile": 6, "subpage": 512, "ubi": True, "cmdline": "console=ttyS0 ubi.mtd=5"},
    "nor3": {"profile": 3, "unlock": "EOPNOTSUPP", "cmdline": "console=ttyS0 rootfstype=yaffs2"},
}
# The build tree whose dynamic update binary the recorder runs, by board.
RECORDER_BUILDS = {"nor3": "build-nor"}
# The recorder files that the guest takes from its recorder, and the NVRAM
# driver's store.
RECORDER_FILES = ("/proc/board_type", "/proc/uboot_rev", "/proc/cmdline", "/proc/nvram", "/.version",
                  "/.vrec/nvram")
# ... and on a board whose kernel devices are renumbered, its partition listing
RENUMBERED_FILES = ("/proc/mtd",)


def pattern(n, seed):
    """n bytes that differ from block to block and from erased flash."""
    block = bytes(((i * 131 + seed) & 0xFF) ^ 0x5A for i in range(2048))
    out = bytearray()
    page = 0
    while len(out) < n:
        out += bytes((b + page * 7) & 0xFF for b in block)
        page += 1
    return bytes(out[:n])


# Files every scenario can read under /data (the same bytes in guest and recorder).
DATA = {
    "a.bin": lambda: pattern(300000, 1),
    "page3.bin": lambda: pattern(3 * 2048 + 5, 2),
    "small.bin": lambda: pattern(25600, 3),  # 3 chunks and 1024 bytes: whole sub-pages
    "tiny.bin": lambda: pattern(100, 4),
    "nand-big.bin": lambda: pattern(0xA00000 + 2048, 5),  # mtd3 plus a page
    "nor-big.bin": lambda: pattern(0x800000 + 1, 6),  # the whole chip plus a byte
    "empty.bin": lambda: b"",
    "page.bin": lambda: b"\0" * 2048,
    "sub.bin": lambda: b"\0" * 512,
    "quarter.bin": lambda: b"\0" * 256,
}


@dataclass
class Scenario:
    name: str
    board: str  # a key of RECORDERS
    watch: list  # (device, erase size, blocks hashed after each step)
    steps: list  # (name, shell command)
    arches: tuple = ("amd64", "armhf")
    # preparation before the first step, not compared: {"all"|"vm"|"vrec": shell text}
    prepare: dict = field(default_factory=dict)
    # more files for both sides: {path: bytes or host Path} (a package, say)
    files: dict = field(default_factory=dict)
    # clean-up after the last step, not compared: {"all"|"vm"|"vrec": shell text}
    finish: dict = field(default_factory=dict)
    # runs of the update command as on a recorder: the devices are hashed once
    # before the first step too (step 0), and each step also records the
    # progress values, the reboot (signals to process 1, reset requests), the
    # log lines, the command lines of the recorder's tools and the files they
    # were given
    recorder: bool = False
    # environment partitions whose first ENV_DUMP bytes fw_printenv reads after each step
    env: tuple = ()
    # what each side must show, whatever the others show: [(step, field,
    # what, check(value, value after the step before))]
    expect: list = field(default_factory=list)
    # run by default only when the guests run the static builds (--static):
    # the shipped binary's main job, which the dynamic build in the guests
    # would only repeat; named with --scenario it runs with either
    static_run: bool = False


U = "update"
NOR_WATCH = [("/dev/mtd0", NOR_BLOCK, 128)]
NAND_WATCH = [("/dev/mtd4", NAND_BLOCK, 64)]
# Every partition of the NAND board, whole.
NAND_PARTITIONS = [(f"/dev/mtd{r.number}", NAND_BLOCK, r.size // NAND_BLOCK) for r in main_regions(NAND_PROFILE)]

# The update scenarios' recorders and package. The package holds every
# component of "all" and of the boot loaders, a boot logo and a customisation
# archive: table positions (the same on profiles 3 and 7) -> (layout region,
# length). On the NAND board the kernel crosses mtd4's bad block and the
# secondary kernel starts on the bad block at the start of mtd10.
PACKAGE_COMPONENTS = {0: (1, 100000), 3: (4, 300000), 4: (5, 200000), 5: (6, 150000),
                      11: (9, 50000), 12: (10, 120000), 13: (11, 140000)}
BOOT_LOGO, CUSTOM_ARCHIVE = 7, 10
UPDATE_BOARD = "NVR-3536-KVM"
# NAND board: the installed boot loader's revision 57 and a package of 22.15:
# "Local need to update env", both environment blocks rewritten for the new
# boot loader's 0x20000 bytes; a root on UBI, so the boot loader is written by
# nandwrite_mboot.
NAND_IDENTITY = {"version": "PUB:R3122P01\nINN:WJDHA714K604C19-R3122P01\nBUILD:2024-03-01 10:20:30\n",
                 "uboot_rev": "UB57", "public": "R3122P15", "inner": "WJDHA714K604C19-R3122P15",
                 "cmdline": "mem=256M console=ttyAMA0,115200 ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs"}
# NOR board: an installed inner version of neither family whose environment
# blocks are rewritten for a new boot loader (its 64 KiB environment
# partitions could not hold one).
NOR_IDENTITY = {"version": "PUB:B1020\nINN:V1.0.2.1020\nBUILD:2024-03-01 10:20:30\n", "uboot_rev": "UB58",
                "public": "B1021", "inner": "V1.0.2.1021",
                "cmdline": "mem=64M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=jffs2"}
# The environment both NAND partitions start with: a block of the old boot
# loader's 0x80000 bytes made by mkenvimage.
ENV_VARIABLES = {
    "bootcmd": "nand read 0x82000000 0xcc0000 0x800000;bootm 0x82000000",
    "bootargs": "mem=256M console=ttyAMA0,115200",
    "ethaddr": "00:11:22:33:44:55",
    "quoted": "a 'b;c' \\d",
}
ENV_DEVICES = envblock.ENV_DEVICES
ENV_DUMP = envblock.BLOCK_OLD  # bytes of an environment partition read back
# The reboot of a run that ends in one, as the field "reboot" shows it.
REBOOT = "SIGTERM; +2 s SIGTERM; +1 s SIGTERM; +0 s reset request 'r'"
NOTHING_WRITTEN = ("nothing is written", lambda value, before: value == before)
ENV_KEPT = ("the environment is as before", lambda value, before: value == before)
ENV_FOR_NEW_LOADER = ("fw_printenv reads the variables at the new boot loader's block size (0x20000)",
                      lambda value, _: env_reads(value, envblock.BLOCK_NEW))


def component_image(pos):
    """The bytes of the update scenarios' package at a table position of
    PACKAGE_COMPONENTS."""
    return pattern(PACKAGE_COMPONENTS[pos][1], 20 + pos)


def holds_image(image, erase_size, first_block, bad):
    """A check of a hash listing: from block first_block on, the blocks not in
    bad hold the image one erase block after another, the last one padded
    with erased bytes (as the writers leave them)."""
    def check(value, _):
        listing = {int(p[1]): p[2] for p in (line.split() for line in value.splitlines())
                   if len(p) >= 3 and p[1].isdigit()}
        block, at = first_block, 0
        while at < len(image):
            if block not in bad:
                chunk = image[at:at + erase_size]
                if listing.get(block) != block_crc(chunk + b"\xff" * (erase_size - len(chunk))):
                    return False
                at += erase_size
            block += 1
        return True
    return check


def components_written(step, board):
    """Expectations that after the step each component of the package is in
    its partition (the NAND board: each partition's listing, its bad blocks
    skipped; the NOR board: the whole chip's listing at the region)."""
    prof = profiles.profile(RECORDERS[board]["profile"])
    es = prof.erasesize
    out = []
    for pos, (number, _) in sorted(PACKAGE_COMPONENTS.items()):
        r = prof.region(number)
        if prof.flash == profiles.NOR:
            name, first, bad = "hash /dev/mtd0", r.offset // es, set()
        else:
            bad = {b - r.offset // es for b in BAD_CHIP_BLOCKS if r.offset // es <= b < (r.offset + r.size) // es}
            name, first = f"hash /dev/mtd{number}", 0
        out.append((step, name, f"mtd{number} ({r.name}) holds the package's sub-image {pos}",
                    holds_image(component_image(pos), es, first, bad)))
    return out


def recorder_prepare(ident, erase, env_image=False):
    """Shell text run on both sides before an update scenario's first step: no
    file of the scenarios before in "/tmp", the devices erased (bad blocks
    skipped), the environment image in both environment partitions, the
    recorder's identity in its files."""
    lines = ["rm -rf /tmp/busybox /tmp/Program.bin /tmp/psResult /tmp/update_rate.log /tmp/oem"]
    lines += [f"{U} flash_eraseall {dev} >/dev/null" for dev in erase]
    if env_image:
        lines += [f"$MTDCTL write {dev} 0 /data/env.img >/dev/null" for dev in ENV_DEVICES]
    lines += [f"printf '%s\\n' {sh_quote(UPDATE_BOARD)} > /proc/board_type",
              f"printf '%s\\n' {sh_quote(ident['uboot_rev'])} > /proc/uboot_rev",
              f"printf '%s\\n' {sh_quote(ident['cmdline'])} > /proc/cmdline",
              f"printf '%s' {sh_quote(ident['version'])} > /.version"]
    return "\n".join(lines)


def custom_archive():
    """A customisation archive with the manufacturing file (fixed dates, so
    that both sides get the same bytes)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(zipfile.ZipInfo("oem/manuinfo.txt", date_time=(2024, 3, 1, 10, 20, 30)),
                   b"MAC_ADDRESS:AA:AA:AA:AA:AA:AA\nVENDOR:acme\nDEVICE_SERIAL_NUMBER:OEM-9\n")
    return out.getvalue()


def make_packages(folder):
    """The packages and the environment image of the update scenarios, made
    with the package tool of the recorder's build of each board."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "env.img").write_bytes(envblock.make_image(ENV_VARIABLES, envblock.BLOCK_OLD))
    for name, board, ident, crc in (("nand", "nand", NAND_IDENTITY, "auto"),
                                    ("nand-bad", "nand", NAND_IDENTITY, "wrong"),
                                    ("nor3", "nor3", NOR_IDENTITY, "auto")):
        prof = profiles.profile(RECORDERS[board]["profile"])
        parts = folder / f"{name}.parts"
        parts.mkdir(exist_ok=True)
        images = {pos: component_image(pos) for pos in PACKAGE_COMPONENTS}
        images[BOOT_LOGO] = gzip.compress(b"boot logo " * 200, mtime=0)
        images[CUSTOM_ARCHIVE] = custom_archive()
        lines = ["[head]", f"inner = {ident['inner']}", "tag = kvm", f"public = {ident['public']}",
                 f"crc = {crc}", "[boards]", UPDATE_BOARD]
        for pos, data in sorted(images.items()):
            (parts / f"image{pos}").write_bytes(data)
            lines += [f"[image {pos}]", f"file = image{pos}"]
            if prof.flash == profiles.NOR and pos in PACKAGE_COMPONENTS:
                lines.append(f"flash = {prof.region(PACKAGE_COMPONENTS[pos][0]).offset:#x}")
        (parts / "package.desc").write_text("\n".join(lines) + "\n")
        tool = REPO / RECORDER_BUILDS.get(board, "build") / "pkgtool"
        if not tool.exists():
            raise SystemExit(f"kernel-vm: {tool} is missing: build {tool.parent.name} first")
        run([str(tool), "build", str(parts / "package.desc"), str(folder / f"{name}.bin")],
            stdout=subprocess.DEVNULL)


def scenarios(data):
    """The scenarios; data: the folder the packages of the update scenarios
    are made in (make_packages)."""
    s = []
    s.append(Scenario("nor-eraseall", "nor", NOR_WATCH, [
        ("fill", f"{U} flashcp -l 0 /data/a.bin /dev/mtd0"),
        ("erase the chip", f"{U} flash_eraseall /dev/mtd0"),
        ("read-only node", f"{U} flash_eraseall /dev/mtd0ro"),
        ("not a char device", f"{U} flash_eraseall /data/a.bin"),
        ("no such device", f"{U} flash_eraseall /dev/mtd31"),
    ], arches=("amd64",)))
    s.append(Scenario("nor-flashcp", "nor", NOR_WATCH, [
        ("whole file", f"{U} flashcp /data/a.bin /dev/mtd0"),
        ("range at a block", f"{U} flashcp -g 4096 -l 200001 -o 0x40000 /data/a.bin /dev/mtd0"),
        ("three blocks and a byte", f"{U} flashcp -g 0 -l 0x30001 -o 0x100000 /data/a.bin /dev/mtd0"),
        ("offset off a block", f"{U} flashcp -l 4096 -o 0x1000 /data/a.bin /dev/mtd0"),
        ("past the end", f"{U} flashcp -l 0x20000 -o 0x7f0000 /data/a.bin /dev/mtd0"),
        ("file that does not fit", f"{U} flashcp /data/nor-big.bin /dev/mtd0"),
        ("offset with the whole file", f"{U} flashcp -g 100 -o 0x200000 /data/a.bin /dev/mtd0"),
        ("empty file", f"{U} flashcp /data/empty.bin /dev/mtd0"),
        ("read-only node", f"{U} flashcp /data/tiny.bin /dev/mtd0ro"),
        ("not an MTD device", f"{U} flashcp /data/tiny.bin /data/a.bin"),
        ("usage", f"{U} flashcp -v /data/tiny.bin /dev/mtd0"),
    ], arches=("amd64",)))
    s.append(Scenario("nor-answers", "nor", [], [
        ("fsync", "$MTDCTL fsync /dev/mtd0"),
        ("pwrite at the end", "$MTDCTL write /dev/mtd0 0x800000 /data/tiny.bin"),
        ("pwrite past the end", "$MTDCTL write /dev/mtd0 0x900000 /data/tiny.bin"),
        ("unknown request, no argument", "$MTDCTL ioctl /dev/mtd0 0x4d7f rw"),
        ("unknown request, read-only", "$MTDCTL ioctl /dev/mtd0 0x4d7f ro"),
        ("read-only node for writing", "$MTDCTL open /dev/mtd0ro rw"),
        ("bad-block query past the end", "$MTDCTL bad /dev/mtd0 0x900000"),
        ("unlock", "$MTDCTL unlock /dev/mtd0 0 0x800000"),
        ("lock query", "$MTDCTL islocked /dev/mtd0 0 0x10000"),
        ("ECC layout", "$MTDCTL ecclayout /dev/mtd0 ro"),
    ], arches=("amd64",)))
    s.append(Scenario("nand-eraseall", "nand", NAND_WATCH + [("/dev/mtd3", NAND_BLOCK, 8)], [
        ("fill", f"{U} flashcp -l 0x40000 -o 0x40000 /data/a.bin /dev/mtd4"),
        ("erase with a bad block", f"{U} flash_eraseall /dev/mtd4"),
        ("erase without", f"{U} flash_eraseall /dev/mtd3"),
        ("read-only node", f"{U} flash_eraseall /dev/mtd4ro"),
        ("block device", f"{U} flash_eraseall /dev/mtdblock4"),
    ]))
    s.append(Scenario("nand-flashcp", "nand", NAND_WATCH, [
        ("over the bad block", f"{U} flashcp -l 300000 /data/a.bin /dev/mtd4"),
        ("whole sub-pages", f"{U} flashcp -o 0x40000 /data/small.bin /dev/mtd4"),
        ("unaligned length", f"{U} flashcp -l 300000 -o 0x80000 /data/a.bin /dev/mtd4"),
        ("three pages and five bytes", f"{U} flashcp -o 0x100000 /data/page3.bin /dev/mtd4"),
        ("offset off a block", f"{U} flashcp -o 0x800 /data/small.bin /dev/mtd4"),
        ("past the end", f"{U} flashcp -l 0x40000 -o 0x7e0000 /data/a.bin /dev/mtd4"),
        ("at the end", f"{U} flashcp -l 2048 -o 0x800000 /data/a.bin /dev/mtd4"),
        ("read-only node", f"{U} flashcp /data/small.bin /dev/mtd4ro"),
        ("empty file", f"{U} flashcp -o 0x200000 /data/empty.bin /dev/mtd4"),
    ]))
    s.append(Scenario("nand-does-not-fit", "nand", [("/dev/mtd3", NAND_BLOCK, 80)], [
        ("file that does not fit", f"{U} flashcp /data/nand-big.bin /dev/mtd3"),
    ]))
    writer = "/bin/flash_driver"
    s.append(Scenario("nand-writer", "nand", NAND_WATCH + [("/dev/mtd5", NAND_BLOCK, 40)], [
        ("kernel slot across the bad block", f"{writer} writecomponent @4 /tmp/Program.bin 4096 300005 0"),
        # the component's own bytes, without the rest of the last page
        ("kernel slot contents", "{ dd if=/dev/mtd4 bs=131072 count=1; dd if=/dev/mtd4 bs=131072 skip=2 count=1;"
         " dd if=/dev/mtd4 bs=131072 skip=3 count=1 | head -c 37861; } 2>/dev/null | md5sum"),
        ("kernel slot from the package", "dd if=/tmp/Program.bin bs=4096 skip=1 2>/dev/null | head -c 300005 | md5sum"),
        ("program slot", f"{writer} writecomponent @5 /tmp/Program.bin 0x1000 0x40005 0"),
        ("program slot contents", "dd if=/dev/mtd5 bs=131072 count=3 2>/dev/null | head -c 262149 | md5sum"),
        ("single image", f"{writer} writeimage @4 /data/page3.bin 0 6149 0"),
    ], prepare={"all": "cat /data/a.bin /data/a.bin > /tmp/Program.bin && ln -s /bin/update /tmp/busybox "
                       "&& mkdir -p /var/log && : > /var/log/update.log"}))
    s.append(Scenario("nand-ubi", "nand", [], [
        ("volume update", "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 70000 /data/a.bin"),
        ("volume contents", "cat $UBIVOL | md5sum"),
        ("whole file", "/usr/sbin/ubiupdatevol /dev/ubi0_0 /data/small.bin"),
        ("volume contents again", "cat $UBIVOL | md5sum"),
    ], prepare={"vm": "ubiattach -p /dev/mtd6 >/dev/null && "
                      "ubimkvol /dev/ubi0 -N tvconfig -t static -s 4MiB >/dev/null",
                "vrec": ""},
        # the web partition is the update's again
        finish={"vm": "ubidetach -p /dev/mtd6 >/dev/null"}))
    # Scenarios run in this order on one chip per guest, each on what the one
    # before left (this one writes into the bad block, which no erase clears;
    # the update scenarios after it erase what they watch first). Those that
    # only some guests run come last, so that every guest's other scenarios
    # see the same flash.
    s.append(Scenario("nand-answers", "nand", NAND_WATCH, [
        ("fsync", "$MTDCTL fsync /dev/mtd4"),
        ("pwrite at the end", "$MTDCTL write /dev/mtd4 0x800000 /data/page.bin"),
        ("pwrite past the end", "$MTDCTL write /dev/mtd4 0x900000 /data/page.bin"),
        ("write across the end", "$MTDCTL write /dev/mtd4 0x7ff000 /data/a.bin"),
        ("sub-page", "$MTDCTL write /dev/mtd4 0x40200 /data/sub.bin"),
        ("quarter page", "$MTDCTL write /dev/mtd4 0x40800 /data/quarter.bin"),
        ("write into the bad block", "$MTDCTL write /dev/mtd4 0x20000 /data/page.bin"),
        ("erase over the bad block", "$MTDCTL erase /dev/mtd4 0 0x60000"),
        ("erase of part of a block", "$MTDCTL erase /dev/mtd4 0x40000 0x1000"),
        ("erase off a block", "$MTDCTL erase /dev/mtd4 0x40800 0x20000"),
        ("erase at the end", "$MTDCTL erase /dev/mtd4 0x800000 0x20000"),
        ("erase of length 0", "$MTDCTL erase /dev/mtd4 0x40000 0"),
        ("bad-block query", "$MTDCTL bad /dev/mtd4 0x20000"),
        ("bad-block query past the end", "$MTDCTL bad /dev/mtd4 0x800000"),
        ("lock query", "$MTDCTL islocked /dev/mtd4 0 0x20000"),
        ("unlock past the end", "$MTDCTL unlock /dev/mtd4 0 0x900000"),
        ("unlock", "$MTDCTL unlock /dev/mtd4 0 0x20000"),
        ("unknown request, no argument", "$MTDCTL ioctl /dev/mtd4 0x4d7f rw"),
        ("unknown request, read-only", "$MTDCTL ioctl /dev/mtd4 0x4d7f ro"),
        ("read-only node for writing", "$MTDCTL open /dev/mtd4ro rw"),
        ("read-only node for reading", "$MTDCTL open /dev/mtd4ro ro"),
        ("erase on a read-only descriptor", "$MTDCTL erase /dev/mtd4 0 0x20000 ro"),
        ("seek past the end", "dd if=/dev/mtd4 bs=2048 skip=4097 count=1 2>&1 >/dev/null | head -n 1"),
        ("information", "$MTDCTL info /dev/mtd4"),
        ("ECC layout", "$MTDCTL ecclayout /dev/mtd4 rw"),
        ("ECC layout, read-only", "$MTDCTL ecclayout /dev/mtd4ro ro"),
    ]))
    # The guests' NVRAM driver (CUSE) against the emulation's.
    s.append(Scenario("nvram-answers", "nand", [], [
        ("read of a missing name", "$MTDCTL nvget kvm_missing"),
        ("write", "$MTDCTL nvset kvm_value 'a b=c'"),
        ("read back", "$MTDCTL nvget kvm_value"),
        ("listing", "grep kvm_ /proc/nvram"),
        ("write of an empty value", "$MTDCTL nvset kvm_value ''"),
        ("read of the empty value", "$MTDCTL nvget kvm_value"),
        ("name with an equals sign", "$MTDCTL nvset 'kvm=x' y"),
        ("empty name", "$MTDCTL nvget ''"),
        ("unknown request", "$MTDCTL ioctl /dev/hal_nvram 0x40616 rw"),
        ("read request without a record", "$MTDCTL ioctl /dev/hal_nvram 0x40614 rw"),
    ]))
    s.append(Scenario("nand-writer-ubi", "nand6", [("/dev/mtd9", NAND_BLOCK, 8), ("/dev/mtd1", NAND_BLOCK, 6)], [
        ("TV configuration slot", f"{writer} -profile 6 writecomponent @13 /tmp/Program.bin 4096 70000 0"),
        ("volume contents", "cat $UBIVOL | md5sum"),
        ("from the package", "dd if=/tmp/Program.bin bs=4096 skip=1 2>/dev/null | head -c 70000 | md5sum"),
        ("boot loader slot", f"{writer} -profile 6 writecomponent @1 /tmp/Program.bin 0x800 0x30000 0"),
        ("boot loader contents", "dd if=/dev/mtd1 bs=131072 count=2 2>/dev/null | head -c 196608 | md5sum"),
    ], prepare={"all": "cat /data/a.bin /data/a.bin > /tmp/Program.bin && ln -s /bin/update /tmp/busybox "
                       "&& mkdir -p /var/log && : > /var/log/update.log",
                "vm": "ubiattach -p /dev/mtd10 >/dev/null && "
                      "ubimkvol /dev/ubi0 -N tvconfig -t static -s 4MiB >/dev/null"}))
    # The update command's main job, as on a recorder: check-only runs, a
    # package refused for its checksum and full updates with the boot loader,
    # each from a local folder, on chips partitioned like the board profiles.
    # They come last on their chip: the prepare erases it (bad blocks
    # skipped), so each side starts from the same flash.
    s.append(Scenario("nand-update", "nand", NAND_PARTITIONS, [
        ("check only", f"{U} -local /data/pkg all -check"),
        # "all" alone: with the boot loader the environment would be rewritten
        # before the package's checksum is read
        ("bad checksum", f"{U} -local /data/bad all -loop"),
        ("full update", f"printf 'y\\n' | {U} -local /data/pkg all uboot -loop"),
    ], recorder=True, env=ENV_DEVICES, static_run=True,
        prepare={"all": recorder_prepare(NAND_IDENTITY, [dev for dev, _, _ in NAND_PARTITIONS], env_image=True),
                 "vm": "sh /kvm/recorder-tools.sh"},
        files={"/data/pkg/Program.bin": data / "nand.bin", "/data/bad/Program.bin": data / "nand-bad.bin",
               "/data/env.img": data / "env.img"},
        expect=[
            ("check only", "rc", "a check that holds ends with 0", lambda v, _: v == "0"),
            ("check only", "reboot", "a check does not reboot", lambda v, _: v == ""),
            ("check only", "hash *", *NOTHING_WRITTEN),
            ("bad checksum", "rc", "a wrong checksum ends with -4 (exit status 252)", lambda v, _: v == "252"),
            ("bad checksum", "progress", "the refusal publishes 101", lambda v, _: v == "101"),
            ("bad checksum", "reboot", "a failed update reboots", lambda v, _: v == REBOOT),
            ("bad checksum", "hash *", *NOTHING_WRITTEN),
            ("bad checksum", "env /dev/mtd2", *ENV_KEPT),
            ("bad checksum", "env /dev/mtd7", *ENV_KEPT),
            ("full update", "rc", "the update ends with 0", lambda v, _: v == "0"),
            ("full update", "progress", "the update ends with 99 and 100", lambda v, _: v.endswith(" 99 100")),
            ("full update", "reboot", "the update reboots", lambda v, _: v == REBOOT),
            ("full update", "env /dev/mtd2", *ENV_FOR_NEW_LOADER),
            ("full update", "env /dev/mtd7", *ENV_FOR_NEW_LOADER),
            *components_written("full update", "nand"),
        ]))
    s.append(Scenario("nor3-update", "nor3", [("/dev/mtd0", NOR_BLOCK, 512)], [
        ("check only", f"{U} -local /data/pkg all -check"),
        ("full update", f"printf 'y\\n' | {U} -local /data/pkg all uboot -loop"),
    ], arches=("amd64",), recorder=True, static_run=True,
        prepare={"all": recorder_prepare(NOR_IDENTITY, ["/dev/mtd0"]), "vm": "sh /kvm/recorder-tools.sh"},
        files={"/data/pkg/Program.bin": data / "nor3.bin"},
        expect=[
            ("check only", "rc", "a check that holds ends with 0", lambda v, _: v == "0"),
            ("check only", "hash *", *NOTHING_WRITTEN),
            ("full update", "rc", "the update ends with 0", lambda v, _: v == "0"),
            ("full update", "progress", "the update ends with 99 and 100", lambda v, _: v.endswith(" 99 100")),
            ("full update", "reboot", "the update reboots", lambda v, _: v == REBOOT),
            *components_written("full update", "nor3"),
        ]))
    return s


def blocks_differ(text_a, text_b):
    """{device: {block numbers}} where two hash listings differ."""
    def parse(text):
        return {(p[0], int(p[1])): p[2] for p in (line.split() for line in text.splitlines()) if len(p) >= 3}
    a, b = parse(text_a), parse(text_b)
    out = {}
    for key in set(a) | set(b):
        if a.get(key) != b.get(key):
            out.setdefault(key[0], set()).add(key[1])
    return out


def only_blocks(**blocks):
    """A check: the listings differ in exactly these blocks (device mtdN=...)."""
    want = {f"/dev/{dev}": set(nums) for dev, nums in blocks.items()}
    return lambda a, b: blocks_differ(a, b) == want


def without_lines(pattern, side):
    """A check: the two are the same once the lines matching the pattern are
    left out of one side ("kernel" or "recorder"), and there were some."""
    rx = re.compile(pattern)

    def check(a, b):
        if side == "kernel":
            a, b = b, a
        lines = b.decode("latin-1").split("\n")
        kept = [line for line in lines if not rx.fullmatch(line)]
        return len(kept) < len(lines) and a.decode("latin-1") == "\n".join(kept)
    return check


NANDWRITE_LAST_PAGE = (
    "mtd-utils' nandwrite reads the last page whole from the input file, past the length it was given "
    "(--input-size), where the recorder's stand-in pads the last page with 0xFF; how the platform tool "
    "fills the rest of the last page is its own business, the component's bytes are the same")
NANDWRITE_QUIET = (
    "the recorder's nandwrite stand-in notes a bad block it skips on standard output; mtd-utils' "
    "nandwrite, run quiet, does not")

# The two threads of an update: where the lines of one fall among the other's
# changes from run to run, and between a guest's one processor and the host's
# many. Each: (what, the line on the console, the line in the log).
THREAD_RACES = [
    ("the main thread's first line (\"Begin to start watch!\") and the update thread's first lines race: "
     "the threads start together", r"Begin to start watch!\n", r"\[update -?\d+\]Begin to start watch!\n"),
    ("the update thread's last line (\"done!\", after the history is written) and the main thread's result "
     "lines race: the update thread is left the reboot's first pause to finish", r"done!\n",
     r"\[update -?\d+\]done!\n"),
]
THREAD_RACE_REASON = ("the update's two threads print side by side: " + "; ".join(r[0] for r in THREAD_RACES)
                      + "; the texts are the same")


def without_thread_races(field_):
    """A check: the two are the same once the first line of each race is
    left out of each side, and each side held the same races' lines."""
    rxs = [re.compile(r[1] if field_ == "out" else r[2]) for r in THREAD_RACES]

    def check(a, b):
        a, b = (v.decode("latin-1") if isinstance(v, bytes) else v for v in (a, b))
        for rx in rxs:
            (a, na), (b, nb) = rx.subn("", a, count=1), rx.subn("", b, count=1)
            if na != nb:
                return False
        return a == b
    return check


def timing_races(chosen):
    """Differences that timing alone makes between any two runs of the update
    command: allowed against the recorder and between the guests."""
    return {(sc.name, step, f): (THREAD_RACE_REASON, without_thread_races(f))
            for sc in chosen if sc.recorder for step, _ in sc.steps for f in ("out", "log")}


# Differences between the kernel and the virtual recorder that are known, each
# with its reason: (scenario, step, field) -> (reason, check). A field is "out",
# "err", "rc" or "hash DEVICE"; check(kernel's, recorder's) says whether the
# difference is exactly the known one (None: any difference of that field).
# Any other difference fails.
KNOWN_DIFFERENCES = {
    ("nor-answers", "unlock", "out"): (
        "mtdram is RAM and has no lock support (EOPNOTSUPP); the recorder's NOR chip has lock bits "
        "and unlocks (Debian's kernels cannot attach a CFI chip to compare with)", None),
    ("nor-answers", "unlock", "rc"): ("the same unlock", None),
    ("nor-answers", "lock query", "out"): ("the same: mtdram has no lock query, the NOR chip answers 0", None),
    ("nor-answers", "lock query", "rc"): ("the same lock query", None),
    ("nand-writer", "kernel slot across the bad block", "hash /dev/mtd4"): (
        NANDWRITE_LAST_PAGE, only_blocks(mtd4={3})),
    ("nand-writer", "kernel slot across the bad block", "out"): (
        NANDWRITE_QUIET, without_lines(r"Bad block at [0-9a-f]+, skipping", "recorder")),
    ("nand-writer", "kernel slot contents", "hash /dev/mtd4"): (NANDWRITE_LAST_PAGE, only_blocks(mtd4={3})),
    ("nand-writer", "kernel slot from the package", "hash /dev/mtd4"): (NANDWRITE_LAST_PAGE, only_blocks(mtd4={3})),
    ("nand-writer", "program slot", "hash /dev/mtd4"): (NANDWRITE_LAST_PAGE, only_blocks(mtd4={3})),
    ("nand-writer", "program slot contents", "hash /dev/mtd4"): (NANDWRITE_LAST_PAGE, only_blocks(mtd4={3})),
    ("nand-writer", "program slot contents", "hash /dev/mtd5"): (NANDWRITE_LAST_PAGE, only_blocks(mtd5={2})),
    ("nand-writer", "program slot", "hash /dev/mtd5"): (NANDWRITE_LAST_PAGE, only_blocks(mtd5={2})),
    ("nand-writer", "single image", "hash /dev/mtd5"): (NANDWRITE_LAST_PAGE, only_blocks(mtd5={2})),
}


# ---------------------------------------------------------------------------
# Downloading and unpacking Debian's packages


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def kernel_package(arch):
    a = ARCHES[arch]
    out = run(["apt-cache", "depends", a["kernel_meta"] + a["suffix"]], capture_output=True, text=True).stdout
    m = re.search(r"Depends: (linux-image-\d\S*)", out)
    if not m:
        raise SystemExit(f"cannot resolve the kernel package of {a['kernel_meta']}")
    return m.group(1).split(":")[0]


def fetch(arch, cache):
    """The unpacked packages of one architecture (kernel, BusyBox, mtd-utils)."""
    a = ARCHES[arch]
    kpkg = kernel_package(arch)
    root = cache / arch / kpkg
    # what was unpacked: a cache made for other packages or tools is made anew
    stamp = root / (".unpacked-" + hashlib.sha256(repr((GUEST_PACKAGES, MTD_TOOLS)).encode()).hexdigest()[:12])
    if stamp.exists():
        return root, kpkg
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        names = [n + a["suffix"] for n in (kpkg, *GUEST_PACKAGES)]
        print(f"kernel-vm: downloading {' '.join(names)}", flush=True)
        run(["apt-get", "download", "-q", *names], cwd=tmp, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for deb in sorted(Path(tmp).glob("*.deb")):
            if deb.name.startswith("mtd-utils_"):
                # only the tools named are unpacked out of mtd-utils
                fs = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)], stdout=subprocess.PIPE)
                run(["tar", "-x", "-C", str(root), *(f"./usr/sbin/{t}" for t in MTD_TOOLS)], stdin=fs.stdout)
                fs.stdout.close()
                if fs.wait():
                    raise SystemExit(f"kernel-vm: cannot unpack {deb.name}")
            else:
                run(["dpkg-deb", "-x", str(deb), str(root)])
    stamp.touch()
    return root, kpkg


# ---------------------------------------------------------------------------
# The initramfs


def is_static(binary):
    """A binary without a program interpreter (a static or static-pie
    executable): it needs no loader and no library."""
    out = run(["readelf", "-l", str(binary)], capture_output=True, text=True).stdout
    return "Requesting program interpreter" not in out


def needed_libraries(binary, triplet, loader):
    """Host paths of the shared libraries a dynamic binary needs, and its loader
    (nothing for a static binary)."""
    if is_static(binary):
        return []
    search = [Path(f"/lib/{triplet}"), Path(f"/usr/lib/{triplet}")]
    found, todo = {}, [Path(binary)]
    while todo:
        f = todo.pop()
        out = run(["readelf", "-d", str(f)], capture_output=True, text=True).stdout
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
            if name in found:
                continue
            for d in search:
                if (d / name).exists():
                    found[name] = d / name
                    todo.append((d / name).resolve())
                    break
            else:
                raise SystemExit(f"kernel-vm: {name} (needed by {f}) not found for {triplet}")
    return list(found.values()) + [Path(loader)]


def put(rootfs, path, data=None, src=None, mode=0o644):
    target = rootfs / path.lstrip("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if src is not None:
        shutil.copyfile(src, target)
    else:
        target.write_bytes(data.encode() if isinstance(data, str) else data)
    os.chmod(target, mode)


NANDWRITE_WRAPPER = r"""#!/bin/sh
# The recorder's nandwrite command line, "nandwrite -p|-o DEVICE -g OFFSET -l
# LENGTH -m FILE" (nandwrite_mboot: the same without a device, into
# /dev/mtd1), carried out by mtd-utils' nandwrite: pad the last page, skip bad
# blocks, read LENGTH bytes of FILE from OFFSET (LENGTH 0: to its end).
dev=/dev/mtd1 off=0 len=0 file=
case "$0" in *nandwrite_mboot) spec=g:l:m: ;; *) dev= spec=p:o:g:l:m: ;; esac
while getopts "$spec" c; do
    case $c in
    p|o) dev=$OPTARG ;;
    g) off=$OPTARG ;;
    l) len=$OPTARG ;;
    m) file=$OPTARG ;;
    *) echo "Usage: $0 -p|-o DEVICE -g OFFSET -l LENGTH -m FILE" >&2; exit 1 ;;
    esac
done
if [ -z "$dev" ] || [ -z "$file" ]; then
    echo "Usage: $0 -p|-o DEVICE -g OFFSET -l LENGTH -m FILE" >&2
    exit 1
fi
size=
[ "$len" != 0 ] && size="--input-size=$len"
exec /opt/mtd-utils/nandwrite -q -p --input-skip="$off" $size "$dev" "$file"
"""

# Process 1 of a guest is the virtual recorder's init: it records every
# signal sent to it and acts on none, so that the reboot of an update can be
# watched whole.
GUEST_INIT = r"""#!/bin/sh
exec /.vrec/tools/vrec-init /bin/sh /kvm/init.sh
"""

GUEST_MAIN = r"""#!/bin/sh
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
bb=/usr/bin/busybox
# "mount" is the recorder's stand-in, which only records
$bb mount -t proc proc /proc/real
$bb mount -t sysfs sys /sys
$bb mount -t devtmpfs dev /dev
$bb mount -t tmpfs tmp /tmp
while read -r mod params; do
    [ -f "/modules/$mod" ] || continue
    insmod "/modules/$mod" $params || echo "kernel-vm: insmod $mod failed"
done < /modules.list
# the board profile's partitions of the whole chip (mtd0): mtd1, mtd2, ...
while read -r name offset size; do
    /opt/mtd-utils/mtdpart add /dev/mtd0 "$name" "$offset" "$size" || echo "kernel-vm: partition $name failed"
done < /kvm/partitions
# the recorder's device numbers in place of the kernel's (nandsim's pieces)
if [ -s /kvm/devices ]; then
    rm -f /dev/mtd*
    while read -r n k; do
        mknod /dev/mtd$n c 90 $((2 * k)) && mknod /dev/mtd${n}ro c 90 $((2 * k + 1)) && mknod /dev/mtdblock$n b 31 $k
    done < /kvm/devices
fi
# the recorder's NVRAM driver (CUSE)
/.vrec/tools/kernel_vm_nvram /.vrec/nvram /proc/nvram > /.vrec/boot/nvram.log 2>&1 &
i=0
while [ ! -e /dev/hal_nvram ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
[ -e /dev/hal_nvram ] || { echo "kernel-vm: no NVRAM driver"; cat /.vrec/boot/nvram.log; }
# the progress file and the reset request, recorded as the recorder records them
/.vrec/tools/kernel_vm_watch /.vrec/boot/watch.ready &
i=0
while [ ! -e /.vrec/boot/watch.ready ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
for s in $(cat /scen/list); do
    sh /scen/$s.sh
done
echo "@@KVM-RESULTS-BEGIN"
tar -C /results -cf - . | gzip -1 | base64
echo "@@KVM-RESULTS-END"
sync
$bb poweroff -f
"""

# The update scenarios run the recorder's own NAND and UBI tools, the virtual
# recorder's stand-ins, in place of mtd-utils'.
RECORDER_TOOLS = "".join(f"rm -f /usr/sbin/{t} && ln -s /.vrec/tools/vrec-tool /usr/sbin/{t}\n"
                         for t in USR_SBIN_TOOLS)

# What a step of an update scenario leaves besides its output: the progress
# file's and the reset request's records, the signals to process 1, the log,
# the journal of the recorder's tools and the files loadtools and flash_tool
# kept (each emptied for the next step), and the NVRAM listing.
RECORDED = {"rate": "/.vrec/boot/watch.rate", "rmc": "/.vrec/boot/watch.rmc", "signals": "/.vrec/boot/signals",
            "log": "/var/log/update.log", "journal": "/.vrec/journal"}


def scenario_script(sc, env):
    """The shell script of one scenario: each step's output, error output,
    status and afterwards the hashes of the watched erase blocks go to
    /results/NAME/NN.* (and for an update scenario what the recorder
    recorded, and the environment partitions' first bytes)."""
    lines = ["#!/bin/sh", f"R=/results/{sc.name}", 'mkdir -p "$R"', "hashes() {", '    : > "$1"']
    lines += [f'    $MTDCTL hashes {dev} {es} {count} >> "$1"' for dev, es, count in sc.watch]
    lines.append("}")
    if sc.recorder:
        lines.append("recorded() {")
        lines += [f'    cat {path} > "$1.{kind}" 2>/dev/null; : > {path}' for kind, path in RECORDED.items()]
        lines.append('    cat /proc/nvram > "$1.nvram" 2>/dev/null')
        lines.append('    for f in /.vrec/loaded/*; do [ -f "$f" ] && printf \'%s %s\\n\' "${f##*/}" '
                     '"$(md5sum < "$f")"; done > "$1.loaded"; rm -f /.vrec/loaded/*')
        lines += [f'    dd if={dev} bs=65536 count={ENV_DUMP // 65536} 2>/dev/null > "$1.env.{dev.rsplit("/", 1)[-1]}"'
                  for dev in sc.env]
        lines.append("}")
    prep = sc.prepare.get("all", "") + "\n" + sc.prepare.get(env, "")
    if prep.strip():
        lines.append("{\n" + prep + "\n} > \"$R/prepare.log\" 2>&1")
    if sc.recorder:
        # step 0: the flash as the prepare left it; the records start empty
        lines += ["printf '%s' '(prepared)' > \"$R/00.name\"", 'hashes "$R/00.hash"', 'recorded "$R/00"',
                  'rm -f "$R"/00.rate "$R"/00.rmc "$R"/00.signals "$R"/00.log "$R"/00.journal "$R"/00.loaded']
    for n, (name, cmd) in enumerate(sc.steps, 1):
        p = f'"$R/{n:02d}'
        lines.append(f"printf '%s' {sh_quote(name)} > {p}.name\"")
        lines.append(f"( {cmd} ) > {p}.out\" 2> {p}.err\" < /dev/null; echo $? > {p}.rc\"")
        lines.append(f"hashes {p}.hash\"")
        if sc.recorder:
            lines.append(f'recorded "$R/{n:02d}"')
    fin = sc.finish.get("all", "") + "\n" + sc.finish.get(env, "")
    if fin.strip():
        lines.append("{\n" + fin + "\n} > \"$R/finish.log\" 2>&1")
    return "\n".join(lines) + "\n"


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def guest_build(arch, board):
    """The build tree whose update binary the guest of this board runs."""
    builds = ARCHES[arch]["builds"]
    dynamic, static = builds.get(board, builds[None])
    return REPO / (static if STATIC else dynamic)


def guest_tools(arch, work):
    """The virtual recorder's init, stand-in tools and ioctl client, and the
    guest's file watcher and NVRAM driver, compiled for the guest's
    architecture."""
    a = ARCHES[arch]
    out = work / "tools"
    out.mkdir(parents=True, exist_ok=True)
    sources = {"vrec-init": ("vrec/native/init.c",), "vrec-tool": ("vrec/native/tool.c",),
               "vrec-mtdctl": ("vrec/native/mtdctl.c", "-lz"), "kernel_vm_watch": ("scripts/kernel_vm_watch.c",),
               "kernel_vm_nvram": ("scripts/kernel_vm_nvram.c",)}
    for name, (src, *libs) in sources.items():
        run([a["cc"], "-O2", "-Wall", "-Wextra", "-Werror", "-I", str(REPO / "vrec/native"), "-o", str(out / name),
             str(REPO / src), *libs])
    return {name: out / name for name in sources}


def partition_table(board):
    """"NAME OFFSET SIZE" lines of the partitions the guest's init adds to the
    whole chip (mtd0): the board profile's regions 1-11, which become
    mtd1-mtd11."""
    if board not in PARTITIONED:
        return ""
    return "".join(f"{r.name} {r.offset} {r.size}\n" for r in main_regions(PARTITIONED[board]))  # decimal


def device_numbers(board):
    """"RECORDER-NUMBER KERNEL-INDEX" lines of the device nodes the guest's
    init makes in place of the kernel's."""
    if board not in RENUMBERED:
        return ""
    return "".join(f"{n} {k}\n" for n, k in sorted(nandsim_layout(RENUMBERED[board])[1].items()))


def build_initramfs(arch, board, pkgroot, kpkg, chosen, work, recorder_files):
    a = ARCHES[arch]
    rootfs = work / "rootfs"
    shutil.rmtree(rootfs, ignore_errors=True)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc/real", "proc/rmc", "sys", "dev", "tmp", "mnt", "root",
              "results", "var/log", "var/runtime/log", "var/devcap", "modules", "scen", "data", "kvm",
              "opt/mtd-utils", ".vrec/boot", ".vrec/tools", ".vrec/loaded", ".vrec/ubi", ".vrec/fail"):
        (rootfs / d).mkdir(parents=True, exist_ok=True)
    # A BusyBox system as the virtual recorder's: Debian's BusyBox, its
    # applets linked in "/bin"; "/bin/busybox" and the recorder's own tools
    # are the stand-ins (which take flashcp and flash_eraseall to the update
    # binary and run BusyBox for every other applet).
    binaries = {"/usr/bin/busybox": pkgroot / "bin/busybox"}
    for applet in APPLETS:
        os.symlink("/usr/bin/busybox", rootfs / "bin" / applet)
    for name, src in guest_tools(arch, work).items():
        binaries[f"/.vrec/tools/{name}"] = src
    os.symlink("/.vrec/tools/vrec-tool", rootfs / "bin/busybox")
    for name in BIN_TOOLS:
        os.symlink("/.vrec/tools/vrec-tool", rootfs / "bin" / name)
    for name in SBIN_TOOLS:
        os.symlink("/.vrec/tools/vrec-tool", rootfs / "sbin" / name)
    # The recorder's proc files, and the kernel's own procfs beside them.
    own = RECORDER_FILES + (RENUMBERED_FILES if board in RENUMBERED else ())
    for name in ("self", "thread-self", "meminfo", "cpuinfo", "stat", "uptime", "loadavg", "filesystems", "sys",
                 "mtd"):
        if f"/proc/{name}" not in own:
            os.symlink(f"real/{name}", rootfs / "proc" / name)
    for name in ("net", "mounts"):
        os.symlink(f"self/{name}", rootfs / "proc" / name)
    put(rootfs, "/proc/rmc/test", b"")
    for path in own:
        put(rootfs, path, recorder_files[path])
    put(rootfs, "/var/log/update.log", b"")
    kver = kpkg[len("linux-image-"):]
    mods = []
    for rel, params in MODULES[board] + NVRAM_MODULES:
        src = pkgroot / "lib/modules" / kver / "kernel" / rel
        if src.exists():
            put(rootfs, f"/modules/{rel}", src=src)
        mods.append(f"{rel} {params}")
    put(rootfs, "/modules.list", "\n".join(mods) + "\n")
    put(rootfs, "/kvm/partitions", partition_table(board))
    put(rootfs, "/kvm/devices", device_numbers(board))
    build = guest_build(arch, board)
    binaries["/bin/update"] = build / "update"
    if any("/bin/flash_driver" in cmd for sc in chosen for _, cmd in sc.steps):
        binaries["/bin/flash_driver"] = build / "tests" / "flash_driver"
    libs = set()
    for path, src in binaries.items():
        if not src.exists():
            raise SystemExit(f"kernel-vm: {src} is missing: build {src.parent} first")
        if path == "/bin/update" and STATIC and not is_static(src):
            raise SystemExit(f"kernel-vm: {src} is not statically linked (configure with -DUPDATE_STATIC=ON)")
        put(rootfs, path, src=src, mode=0o755)
        libs.update(needed_libraries(src, a["triplet"], a["loader"]))
    for lib in libs:
        put(rootfs, str(lib), src=lib.resolve(), mode=0o755)
    for tool in MTD_TOOLS:
        put(rootfs, f"/opt/mtd-utils/{tool}", src=pkgroot / "usr/sbin" / tool, mode=0o755)
        if tool not in ("nandwrite", "mtdpart"):
            os.symlink(f"/opt/mtd-utils/{tool}", rootfs / "usr/sbin" / tool)
    put(rootfs, "/usr/sbin/nandwrite", NANDWRITE_WRAPPER, mode=0o755)
    os.symlink("nandwrite", rootfs / "usr/sbin/nandwrite_mboot")
    put(rootfs, "/init", GUEST_INIT, mode=0o755)
    put(rootfs, "/kvm/init.sh", GUEST_MAIN, mode=0o755)
    put(rootfs, "/kvm/recorder-tools.sh", RECORDER_TOOLS, mode=0o755)
    for name, make in DATA.items():
        put(rootfs, f"/data/{name}", make())
    for sc in chosen:
        for path, data in sc.files.items():
            put(rootfs, path, data.read_bytes() if isinstance(data, Path) else data)
        put(rootfs, f"/scen/{sc.name}.sh",
            "export MTDCTL=/.vrec/tools/vrec-mtdctl UBIVOL=/dev/ubi0_0\n" + scenario_script(sc, "vm"))
    put(rootfs, "/scen/list", "\n".join(sc.name for sc in chosen) + "\n")
    image = work / "initrd.gz"
    with open(image, "wb") as out:
        find = subprocess.Popen(["find", "."], cwd=rootfs, stdout=subprocess.PIPE)
        cpio = subprocess.Popen(["/usr/bin/busybox", "cpio", "-o", "-H", "newc"], cwd=rootfs,
                                stdin=find.stdout, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        gz = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
        find.stdout.close()
        cpio.stdout.close()
        if gz.wait() or cpio.wait() or find.wait():
            raise SystemExit("kernel-vm: building the initramfs failed")
    return image


# ---------------------------------------------------------------------------
# Booting and reading the results


def boot_vm(arch, board, kernel, initrd, work, timeout):
    a = ARCHES[arch]
    # The recorder's command line is the guest's "/proc/cmdline" file; the
    # kernel's own is only the console's.
    append = f"console={a['console']} loglevel=1 panic=-1"
    cmd = a["qemu"] + ["-nographic", "-no-reboot", "-kernel", str(kernel), "-initrd", str(initrd),
                       "-append", append]
    started = time.monotonic()
    with open(work / "console.log", "wb") as log:
        try:
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"kernel-vm: the {arch} {board} guest did not end within {timeout} s "
                             f"(console: {work / 'console.log'})") from None
    text = (work / "console.log").read_bytes().decode("latin-1")
    m = re.search(r"@@KVM-RESULTS-BEGIN\r?\n(.*?)@@KVM-RESULTS-END", text, re.S)
    if not m:
        raise SystemExit(f"kernel-vm: no results from the {arch} {board} guest "
                         f"(console: {work / 'console.log'})")
    data = base64.b64decode("".join(m.group(1).split()))
    return read_results(tarfile.open(fileobj=io.BytesIO(data), mode="r:gz")), time.monotonic() - started


def read_results(tar_or_dir):
    """{scenario: [step dict]} from the results tree: each step's files by
    kind ("out", "err", "hash", "rate", "env.mtd2", ...), its name and status."""
    files = {}
    if isinstance(tar_or_dir, Path):
        for p in tar_or_dir.rglob("*"):
            if p.is_file():
                files[str(p.relative_to(tar_or_dir))] = p.read_bytes()
    else:
        for member in tar_or_dir.getmembers():
            if member.isfile():
                files[member.name.lstrip("./")] = tar_or_dir.extractfile(member).read()
    out = {}
    for name, data in sorted(files.items()):
        parts = name.split("/")
        if len(parts) != 2 or "." not in parts[1]:
            continue
        scen, (num, kind) = parts[0], parts[1].split(".", 1)
        if not num.isdigit():
            continue
        out.setdefault(scen, {}).setdefault(int(num), {})[kind] = data
    result = {}
    for scen, steps in out.items():
        result[scen] = []
        for num in sorted(steps):
            st = {"out": b"", "err": b"", **steps[num]}
            st["name"] = st.get("name", b"").decode()
            st["rc"] = st.get("rc", b"").strip().decode()
            st["hash"] = st.get("hash", b"").decode()
            result[scen].append(st)
    return result


def run_vrec(board, chosen, rec):
    """The same scenarios in the virtual recorder, on its dynamic build."""
    build = REPO / RECORDER_BUILDS.get(board, "build")
    if any("/bin/flash_driver" in cmd for sc in chosen for _, cmd in sc.steps):
        rec.write_file("/bin/flash_driver", (build / "tests/flash_driver").read_bytes(), mode=0o755)
    for name, make in DATA.items():
        rec.write_file(f"/data/{name}", make())
    for sc in chosen:
        for path, data in sc.files.items():
            rec.write_file(path, data.read_bytes() if isinstance(data, Path) else data)
        rec.write_file(f"/scen/{sc.name}.sh", "export MTDCTL=/.vrec/tools/vrec-mtdctl UBIVOL=/.vrec/ubi/ubi0_0\n"
                       + scenario_script(sc, "vrec"))
    script = "mkdir -p /results\n" + "".join(f"sh /scen/{sc.name}.sh\n" for sc in chosen)
    boot = rec.shell(script, timeout=600, update=build / "update")
    if boot.ended != "exit":
        raise SystemExit(f"kernel-vm: the recorder's {board} boot ended by {boot.ended}")
    return read_results(rec.host_path("/results"))


# ---------------------------------------------------------------------------
# What a step shows: the fields compared


def block_crc(data):
    """A block's hash as the listing of vrec-mtdctl hashes shows it."""
    return f"{zlib.crc32(data):08x}"


ERASED = {size: block_crc(b"\xff" * size) for size in (NAND_BLOCK, NOR_BLOCK)}
# The private folders of a run (mkdtemp: a random name) and the log's time stamps.
PRIVATE_DIR = re.compile(rb"/tmp/update\.run\.[A-Za-z0-9]{6}")
LOG_TIME = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?=\[\S+ -?\d+\])")
# The recorder's own tools, whose command lines the journal keeps.
OWN_TOOLS = set(BIN_TOOLS) | set(SBIN_TOOLS) | set(USR_SBIN_TOOLS)


def plain(data):
    """Text with the names of a run's private folders made alike."""
    return PRIVATE_DIR.sub(b"/tmp/update.run.XXXXXX", data)


def json_lines(data):
    return parse_json_lines(data.decode("latin-1"))


def progress_text(data):
    """The values the progress file held, in order, each change once."""
    values = []
    for w in json_lines(data):
        content = w.get("content")
        if isinstance(content, str) and content.strip().isdigit():
            value = int(content)
            if not values or values[-1] != value:
                values.append(value)
    return " ".join(map(str, values))


def reboot_text(signals, rmc):
    """The signals to process 1, each with the whole seconds since the one
    before, then the reset requests with the seconds since the last signal.
    (Which of the last signal and the reset request came first cannot be
    told: process 1 notes a signal when it reads it.)"""
    out, last = [], None
    for sg in json_lines(signals):
        t = float(sg["t"])
        out.append(sg.get("name", "?") if last is None else f"+{round(t - last)} s {sg.get('name', '?')}")
        last = t
    for w in json_lines(rmc):
        t = float(w["t"])
        out.append(f"reset request {w.get('content')!r}" if last is None
                   else f"+{abs(round(t - last))} s reset request {w.get('content')!r}")
    return "; ".join(out)


def tools_text(journal):
    """The command lines of the recorder's own tools. The update command's
    own flash applets ("/tmp/busybox flashcp ...", a copy of the command)
    are left out: the virtual recorder's emulation journals them from inside
    the program, which a guest's static binary has no emulation for."""
    return "\n".join(" ".join(e.get("argv", [])) for e in json_lines(journal)
                     if e.get("tool") in OWN_TOOLS and e.get("argv", [""])[:1] != ["/tmp/busybox"])


def loaded_text(data):
    """The files loadtools and flash_tool were given: the tool, the kind, the
    file's name and an MD5 of its bytes (the boot and process numbers of the
    kept copy's name left out)."""
    out = []
    for line in data.decode("latin-1").splitlines():
        name, _, digest = line.partition(" ")
        out.append(f"{name.split('.', 2)[-1]} {digest.split()[0] if digest.split() else ''}")
    return "\n".join(sorted(out))


def env_text(data):
    """What fw_printenv reads from an environment partition's first bytes at
    the block sizes of the old and the new boot loader."""
    out = []
    for size in (envblock.BLOCK_NEW, envblock.BLOCK_OLD):
        status, values, _ = envblock.fw_printenv(data, size)
        out.append(f"{size:#x}: " + (f"variables {json.dumps(values, sort_keys=True)}" if status == 0
                                     else f"refused (status {status})"))
    return "\n".join(out)


def env_reads(text, size):
    """Whether an env_text shows the scenarios' variables read at that size."""
    return f"{size:#x}: variables {json.dumps(ENV_VARIABLES, sort_keys=True)}" in text.split("\n")


def fields(step):
    f = {"out": plain(step["out"]), "err": plain(step["err"]), "rc": step["rc"]}
    by_dev = {}
    for line in step["hash"].splitlines():
        parts = line.split()
        if len(parts) >= 3:
            by_dev.setdefault(parts[0], []).append(line)
    for dev, lines in by_dev.items():
        f[f"hash {dev}"] = "\n".join(lines)
    if "rate" in step:
        f["progress"] = progress_text(step["rate"])
    if "signals" in step or "rmc" in step:
        f["reboot"] = reboot_text(step.get("signals", b""), step.get("rmc", b""))
    if "log" in step:
        f["log"] = plain(LOG_TIME.sub(b"", step["log"]))
    if "journal" in step:
        f["tools"] = tools_text(step["journal"])
    if "loaded" in step:
        f["loaded"] = loaded_text(step["loaded"])
    if "nvram" in step:
        f["nvram"] = step["nvram"]
    for kind, data in step.items():
        if kind.startswith("env."):
            f[f"env /dev/{kind[4:]}"] = env_text(data)
    return f


def add_fields(results):
    for steps in results.values():
        for st in steps:
            st["fields"] = fields(st)


# ---------------------------------------------------------------------------
# Comparing


def describe_hash(text, board=None):
    """The blocks of a hash listing that are not erased, for a report (a
    block of a partitioned chip's mtd0 named by its partition too)."""
    regions, es = [], 0
    if board in PARTITIONED:
        regions, es = main_regions(PARTITIONED[board]), profiles.profile(PARTITIONED[board]).erasesize
    out = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) < 3 or parts[2] in ERASED.values():
            continue
        name = f"{parts[0]}#{parts[1]}"
        if parts[0] == "/dev/mtd0" and parts[1].isdigit():
            at = int(parts[1]) * es
            name += "".join(f"(mtd{r.number}#{(at - r.offset) // es})" for r in regions
                            if r.offset <= at < r.offset + r.size)
        out.append(f"{name}={' '.join(parts[2:])[:8]}")
    return " ".join(out) or "all erased"


def show(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    value = value.replace("\r", "\\r")
    if "\n" in value and len(value) > 400:
        value = value[:400] + "..."
    return value


def compare(left, right, names, known, boards):
    """Rows (scenario, step, status, note) of a step-by-step comparison; status
    "same", "listed" (a known difference), or "DIFFERENT"."""
    rows = []
    for scen in names:
        a, b = left.get(scen), right.get(scen)
        if a is None or b is None:
            rows.append((scen, "-", "DIFFERENT", f"missing on the {'left' if a is None else 'right'}"))
            continue
        if len(a) != len(b):
            rows.append((scen, "-", "DIFFERENT", f"{len(a)} steps against {len(b)}"))
        for sa, sb in zip(a, b):
            fa, fb = sa["fields"], sb["fields"]
            diffs = [k for k in sorted(set(fa) | set(fb)) if fa.get(k) != fb.get(k)]
            if not diffs:
                rows.append((scen, sa["name"], "same", ""))
                continue
            unlisted = []
            for k in diffs:
                entry = known.get((scen, sa["name"], k))
                if entry is None or (entry[1] is not None and not entry[1](fa.get(k, b""), fb.get(k, b""))):
                    unlisted.append(k)
            if unlisted:
                notes = []
                for k in unlisted:
                    va, vb = fa.get(k, ""), fb.get(k, "")
                    if k.startswith("hash"):
                        va, vb = describe_hash(va, boards.get(scen)), describe_hash(vb, boards.get(scen))
                    notes.append(f"{k}: {show(va)!r} against {show(vb)!r}")
                rows.append((scen, sa["name"], "DIFFERENT", "; ".join(notes)))
            else:
                rows.append((scen, sa["name"], "listed",
                             ", ".join(dict.fromkeys(reason_tag(known[(scen, sa["name"], k)][0]) for k in diffs))))
    return rows


def field_value(fields_, name):
    """A field of a step; "hash *" is every device's hash listing together."""
    if name == "hash *":
        hashes = [v for k, v in sorted(fields_.items()) if k.startswith("hash ")]
        return "\n".join(hashes) if hashes else None
    return fields_.get(name)


def expectations(results, chosen):
    """Rows (scenario, step, status, note) of the facts each side must show:
    status "holds" or "FAILS"."""
    rows = []
    for sc in chosen:
        steps = results.get(sc.name, [])
        for step, name, what, check in sc.expect:
            at = [i for i, st in enumerate(steps) if st["name"] == step]
            if not at:
                rows.append((sc.name, step, "FAILS", f"{what}: no such step"))
                continue
            i = at[0]
            value = field_value(steps[i]["fields"], name)
            before = field_value(steps[i - 1]["fields"], name) if i > 0 else None
            ok = value is not None and check(value, before)
            rows.append((sc.name, step, "holds" if ok else "FAILS",
                         what if ok else f"{what}: {name} is {show(value if value is not None else '(none)')!r}"))
    return rows


_reasons = {}


def reason_tag(reason):
    """A short name for a reason, printed in full once under the table."""
    return _reasons.setdefault(reason, f"[{len(_reasons) + 1}]")


def report(title, rows):
    print(f"\n{title}")
    width = max([len(f"{r[0]} / {r[1]}") for r in rows] + [10])
    for scen, step, status, note in rows:
        print(f"  {f'{scen} / {step}':<{width}}  {status:<9} {note}")
    counts = {s: sum(1 for r in rows if r[2] == s) for s in ("same", "listed", "DIFFERENT")}
    print(f"  steps compared {len(rows)}, identical {counts['same']}, listed differences "
          f"{counts['listed']}, unlisted differences {counts['DIFFERENT']}")
    used = {n for r in rows if r[2] == "listed" for n in r[3].split(", ")}
    for reason, tag in _reasons.items():
        if tag in used:
            print(f"  {tag} {reason}")
    return counts["DIFFERENT"] == 0


def report_expectations(title, rows):
    print(f"\n{title}")
    failed = [r for r in rows if r[2] != "holds"]
    for scen, step, status, note in failed:
        print(f"  {scen} / {step}  {status} {note}")
    print(f"  facts checked {len(rows)}, failing {len(failed)}")
    return not failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--arch", choices=("amd64", "armhf", "all"), default="all")
    ap.add_argument("--scenario", action="append", help="only these scenarios")
    ap.add_argument("--build", default=str(REPO / "build"), help="the build tree for the cache and work files")
    ap.add_argument("--timeout", type=int, default=600, help="seconds per guest")
    ap.add_argument("--static", action="store_true",
                    help="the guests run the static update binary (build-static-host and, for the NOR board of "
                         "profile 3, build-static-nor for x86-64, build-static-armhf for armhf) instead of the "
                         "dynamic builds; the virtual recorder, which the preloaded emulation must reach, keeps "
                         "the dynamic ones")
    args = ap.parse_args()
    global STATIC
    STATIC = args.static
    started = time.monotonic()
    build = Path(args.build)
    cache, workroot = build / "kvm-cache", build / "kvm-work"
    cache.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(workroot, ignore_errors=True)
    workroot.mkdir(parents=True)
    all_scen = scenarios(workroot / "packages")
    if args.scenario:
        unknown = set(args.scenario) - {s.name for s in all_scen}
        if unknown:
            raise SystemExit(f"kernel-vm: no scenario {', '.join(sorted(unknown))}")
        all_scen = [s for s in all_scen if s.name in args.scenario]
    elif not STATIC:
        all_scen = [s for s in all_scen if not s.static_run]
    arches = ("amd64", "armhf") if args.arch == "all" else (args.arch,)
    if any(sc.recorder for sc in all_scen):
        make_packages(workroot / "packages")

    guests = []  # (arch, board, scenarios)
    for arch in arches:
        for board in ARCHES[arch]["boards"]:
            chosen = [s for s in all_scen if s.board == board and arch in s.arches]
            if chosen:
                guests.append((arch, board, chosen))
    # One recorder per board: its proc files and "/.version" are also the guests'.
    recorders = {}
    for board in sorted({g[1] for g in guests}):
        recorders[board] = Recorder.create(workroot / f"vrec-{board}" / "rec", **RECORDERS[board])
    recorder_files = {board: {path: rec.read_file(path) for path in RECORDER_FILES + RENUMBERED_FILES}
                      for board, rec in recorders.items()}

    results, errors, times = {}, [], {}

    def guest(arch, board, chosen):
        try:
            pkgroot, kpkg = fetch_locked(arch, cache)
            work = workroot / f"{arch}-{board}"
            work.mkdir(parents=True, exist_ok=True)
            initrd = build_initramfs(arch, board, pkgroot, kpkg, chosen, work, recorder_files[board])
            kernel = pkgroot / "boot" / f"vmlinuz-{kpkg[len('linux-image-'):]}"
            results[(arch, board)], times[(arch, board)] = boot_vm(arch, board, kernel, initrd, work,
                                                                   args.timeout)
        except BaseException as e:  # reported below, after every guest has ended
            errors.append(f"{arch} {board}: {e}")

    def recorder(board, chosen):
        try:
            t = time.monotonic()
            results[("vrec", board)] = run_vrec(board, chosen, recorders[board])
            times[("vrec", board)] = time.monotonic() - t
        except BaseException as e:
            errors.append(f"recorder {board}: {e}")

    threads = [threading.Thread(target=guest, args=g) for g in guests]
    for board in RECORDERS:
        chosen = [s for s in all_scen if s.board == board and "amd64" in s.arches]
        if "amd64" in arches and chosen:
            threads.append(threading.Thread(target=recorder, args=(board, chosen)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e in errors:
        print(f"kernel-vm: {e}", file=sys.stderr)
    if errors:
        return 1
    for key, secs in sorted(times.items()):
        print(f"kernel-vm: {key[0]} {key[1]}: {secs:.1f} s")
    for res in results.values():
        add_fields(res)

    ok = True
    (workroot / "results.json").write_text(json.dumps(
        {f"{k[0]}-{k[1]}": {s: [{n: (v.decode("latin-1") if isinstance(v, bytes) else v) for n, v in st.items()
                                 if not n.startswith("env.")} for st in steps] for s, steps in res.items()}
         for k, res in results.items()}, indent=1, default=str))
    boards = {s.name: s.board for s in all_scen}
    races = timing_races(all_scen)
    if "amd64" in arches:
        for board in RECORDERS:
            names = [s.name for s in all_scen if s.board == board and "amd64" in s.arches]
            if names:
                rows = compare(results[("amd64", board)], results[("vrec", board)], names,
                               {**KNOWN_DIFFERENCES, **races}, boards)
                ok &= report(f"Linux {board} (x86-64 kernel) against the virtual recorder", rows)
    if "armhf" in arches and "amd64" in arches:
        rows = []
        for board in ARCHES["armhf"]["boards"]:
            names = [s.name for s in all_scen if s.board == board and "armhf" in s.arches]
            if names:
                rows += compare(results[("armhf", board)], results[("amd64", board)], names, races, boards)
        if rows:
            ok &= report("armhf build on the armhf kernel against x86-64 on x86-64 (byte for byte)", rows)
    for (who, board), res in sorted(results.items()):
        chosen = [s for s in all_scen if s.board == board and s.expect
                  and (who == "vrec" and "amd64" in s.arches or who in s.arches)]
        if chosen:
            side = "the virtual recorder" if who == "vrec" else f"Linux ({who})"
            ok &= report_expectations(f"What the update scenarios must show, {side}, {board}",
                                      expectations(res, chosen))
    print(f"\nkernel-vm: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.0f} s")
    return 0 if ok else 1


# Whether the guests run the static builds (--static).
STATIC = False
_fetch_lock = threading.Lock()


def fetch_locked(arch, cache):
    with _fetch_lock:
        return fetch(arch, cache)


if __name__ == "__main__":
    sys.exit(main())
