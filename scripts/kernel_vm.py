#!/usr/bin/python3
"""The flash layer on Linux's own MTD drivers, compared with the virtual recorder.

Boots Debian 12's kernel under QEMU (software emulation) with an initramfs
built here: a static BusyBox, the kernel's MTD modules, the update binary
under test with its libraries, the flash writer's test driver, and the NAND
and UBI tools of Debian's mtd-utils in the roles of the recorder's platform
tools. The guest loads mtdram (a NOR-like 8 MiB chip with 64 KiB blocks) or
nandsim (128 MiB NAND with 2 KiB pages, partitioned like board profile 7,
with two bad blocks), runs the scenarios below and sends their results back
over the serial console. The same scenario scripts then run in the virtual
recorder, and the two are compared step by step: console output, error
output, exit status, and the device contents hashed per erase block. A
difference fails unless the table KNOWN_DIFFERENCES lists it with its
reason. The armhf build on Debian's armhf kernel runs the NAND scenarios and
must give exactly what the x86-64 build gives on the x86-64 kernel.

Only Debian packages are downloaded (apt-get download, dpkg-deb -x); the
unpacked kernel, modules and tools are kept in BUILD/kvm-cache.

    scripts/kernel_vm.py [--arch amd64|armhf|all] [--scenario NAME]... [--static]

With --static the guests run the fully static update binaries (presets
static and armhf-static), which need no library in the initramfs; they must
give what the dynamic build gives in the virtual recorder.

Later scenarios (a full update on the guest's NAND once installation and the
boot environment run there) are added to SCENARIOS; a scenario names the
board it needs, the devices it watches and the files it brings.
"""

import argparse
import base64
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
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO))

from vrec.recorder import Recorder  # noqa: E402

NAND_BLOCK = 0x20000
NOR_BLOCK = 0x10000
# nandsim's chip: 128 MiB, 2 KiB pages, 128 KiB blocks, 64 bytes of OOB. The
# partitions are board profile 7's regions in erase blocks: mtd3, mtd4 and
# mtd5 of the guest have the offsets and sizes of the recorder's mtd3 (config),
# mtd4 (kernel) and mtd5 (program); mtd6 takes the rest (UBI lives there).
NANDSIM = "id_bytes=0x20,0xa1,0x00,0x15 parts=6,4,12,80,64,687 badblocks=103,200"
BAD_CHIP_BLOCKS = (103, 200)  # chip block numbers: mtd4 block 1, mtd5 block 34
# The same chip partitioned for board profile 6, whose boot loader (region 1)
# is mtd1 and TV configuration (region 16) mtd9: the guest's mtd1 and mtd9
# have their offsets and sizes. UBI lives in mtd10, the rest of the chip.
NANDSIM6 = "id_bytes=0x20,0xa1,0x00,0x15 parts=14,36,16,4,12,64,144,552,2,80"
MTDRAM = "total_size=8192 erase_size=64"
# The guest's kernel command line names a yaffs2 root, so that the flash
# writer's program slot takes the "-o" form of nandwrite (its UBI probe looks
# for the word only).
GUEST_CMDLINE_EXTRA = "rootfstype=yaffs2"

# Applets of the guest's BusyBox that the scenarios and the guest's init use.
# The flash applets under test are the update binary's own: BusyBox's are never
# linked in.
APPLETS = ("sh mount umount mkdir cat echo ln cp rm dd md5sum tar gzip base64 insmod poweroff sleep "
           "ls seq test [ printf head tail wc cmp sync env true false cut sed tr uname grep mknod "
           "rmdir touch chmod").split()
# The recorder's platform tools, from Debian's mtd-utils.
MTD_TOOLS = ("nandwrite", "ubiattach", "ubimkvol", "ubiupdatevol", "ubidetach")

ARCHES = {
    "amd64": {
        "kernel_meta": "linux-image-amd64",
        "suffix": "",
        "qemu": ["qemu-system-x86_64", "-accel", "tcg", "-m", "1024", "-smp", "1"],
        "console": "ttyS0",
        "triplet": "x86_64-linux-gnu",
        "loader": "/lib64/ld-linux-x86-64.so.2",
        "build": "build",
        "static_build": "build-static-host",  # preset static
        "boards": ("nor", "nand", "nand6"),
    },
    "armhf": {
        "kernel_meta": "linux-image-armmp",
        "suffix": ":armhf",
        "qemu": ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "1024", "-smp", "1"],
        "console": "ttyAMA0",
        "triplet": "arm-linux-gnueabihf",
        "loader": "/lib/ld-linux-armhf.so.3",
        "build": "build-armhf",
        "static_build": "build-static-armhf",  # preset armhf-static
        "boards": ("nand", "nand6"),  # Debian's armhf kernel has no mtdram
    },
}

# Modules in load order (there is no modules.dep in the initramfs); a module
# the kernel has built in is simply not there.
MODULES = {
    "nor": [("drivers/mtd/mtd.ko", ""), ("drivers/mtd/devices/mtdram.ko", MTDRAM)],
    "nand": [("drivers/mtd/mtd.ko", ""), ("lib/bch.ko", ""), ("drivers/mtd/nand/nandcore.ko", ""),
             ("drivers/mtd/nand/raw/nand.ko", ""), ("drivers/mtd/nand/raw/nandsim.ko", NANDSIM),
             ("drivers/mtd/mtd_blkdevs.ko", ""), ("drivers/mtd/mtdblock.ko", ""),
             ("drivers/mtd/ubi/ubi.ko", "")],
    "nand6": [("drivers/mtd/mtd.ko", ""), ("lib/bch.ko", ""), ("drivers/mtd/nand/nandcore.ko", ""),
              ("drivers/mtd/nand/raw/nand.ko", ""), ("drivers/mtd/nand/raw/nandsim.ko", NANDSIM6),
              ("drivers/mtd/ubi/ubi.ko", "")],
}
# The recorder each board is compared with.
RECORDERS = {
    "nor": {"profile": 4, "cmdline": "console=ttyS0 " + GUEST_CMDLINE_EXTRA},
    "nand": {"profile": 7, "subpage": 512, "ubi": True, "cmdline": "console=ttyS0 " + GUEST_CMDLINE_EXTRA,
             "bad_blocks": [b * NAND_BLOCK for b in BAD_CHIP_BLOCKS]},
    # a UBI root: no file-system word on the command line
    "nand6": {"profile": 6, "subpage": 512, "ubi": True, "cmdline": "console=ttyS0 ubi.mtd=5"},
}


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
    board: str  # "nor" or "nand"
    watch: list  # (device, erase size, blocks hashed after each step)
    steps: list  # (name, shell command)
    arches: tuple = ("amd64", "armhf")
    # preparation before the first step, not compared: {"all"|"vm"|"vrec": shell text}
    prepare: dict = field(default_factory=dict)
    # more files for both sides: {path: bytes or host Path} (a package, say)
    files: dict = field(default_factory=dict)


U = "update"
NOR_WATCH = [("/dev/mtd0", NOR_BLOCK, 128)]
NAND_WATCH = [("/dev/mtd4", NAND_BLOCK, 64)]


def scenarios():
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
                "vrec": ""}))
    # Scenarios run in this order on one chip per guest, each on what the one
    # before left. Those that only some guests run come last, so that every
    # guest's other scenarios see the same flash (this one writes into the
    # bad block, which no erase clears).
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
    s.append(Scenario("nand-writer-ubi", "nand6", [("/dev/mtd9", NAND_BLOCK, 8), ("/dev/mtd1", NAND_BLOCK, 6)], [
        ("TV configuration slot", f"{writer} -profile 6 writecomponent @13 /tmp/Program.bin 4096 70000 0"),
        ("volume contents", "cat $UBIVOL | md5sum"),
        ("from the package", "dd if=/tmp/Program.bin bs=4096 skip=1 2>/dev/null | head -c 70000 | md5sum"),
        ("boot loader slot", f"{writer} -profile 6 writecomponent @1 /tmp/Program.bin 0x800 0x30000 0"),
        ("boot loader contents", "dd if=/dev/mtd1 bs=131072 count=2 2>/dev/null | head -c 196608 | md5sum"),
    ], prepare={"all": "cat /data/a.bin /data/a.bin > /tmp/Program.bin && ln -s /bin/update /tmp/busybox "
                       "&& mkdir -p /var/log && : > /var/log/update.log",
                "vm": "echo 'console=ttyS0 ubi.mtd=5' > /tmp/cmdline && mount --bind /tmp/cmdline /proc/cmdline "
                      "&& ubiattach -p /dev/mtd10 >/dev/null && "
                      "ubimkvol /dev/ubi0 -N tvconfig -t static -s 4MiB >/dev/null"}))
    # A full update on the guest's NAND joins here once installation and the
    # boot environment run on it: a Scenario on board "nand" whose files bring
    # the package (files={"/data/Program.bin": Path(...)}), whose prepare puts
    # the recorder's proc files in place, and whose steps run `update` and
    # read the partitions back.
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
    ("nand-writer-ubi", "TV configuration slot", "out"): (
        "the guest has no NVRAM driver: the writer's note that \"sync_mmap\" could not be set, which "
        "changes no result", without_lines(r"open /dev/hal_nvram failed in SetEnvToFlash at line \d+", "kernel")),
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
    stamp = root / ".unpacked"
    if stamp.exists():
        return root, kpkg
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    with tempfile.TemporaryDirectory(dir=cache) as tmp:
        names = [n + a["suffix"] for n in (kpkg, "busybox-static", "mtd-utils")]
        print(f"kernel-vm: downloading {' '.join(names)}", flush=True)
        run(["apt-get", "download", "-q", *names], cwd=tmp, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        for deb in sorted(Path(tmp).glob("*.deb")):
            if deb.name.startswith("mtd-utils_"):
                # only the platform tools are unpacked out of mtd-utils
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

RECORDER_BUSYBOX = r"""#!/bin/sh
case "$1" in
flashcp|flash_eraseall) exec /bin/update "$@" ;;
*) exec /bin/busybox.static "$@" ;;
esac
"""

GUEST_INIT = r"""#!/bin/sh
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
mkdir -p /results /var/log
while read -r mod params; do
    [ -f "/modules/$mod" ] || continue
    insmod "/modules/$mod" $params || echo "kernel-vm: insmod $mod failed"
done < /modules.list
for s in $(cat /scen/list); do
    sh /scen/$s.sh
done
echo "@@KVM-RESULTS-BEGIN"
tar -C /results -cf - . | gzip -1 | base64
echo "@@KVM-RESULTS-END"
sync
poweroff -f
"""


def scenario_script(sc, env):
    """The shell script of one scenario: each step's output, error output,
    status and afterwards the hashes of the watched erase blocks go to
    /results/NAME/NN.*."""
    # The per-block listing of a device is made again only when the hash of
    # its whole watched range changed since the step before.
    lines = ["#!/bin/sh", f"R=/results/{sc.name}", f"H=/tmp/kvm-hash/{sc.name}", 'mkdir -p "$R" "$H"',
             "hashes() {",
             "    : > \"$1\""]
    for dev, es, count in sc.watch:
        key = dev.rsplit("/", 1)[-1]
        lines += [f"    whole=$(dd if={dev} bs={es} count={count} 2>/dev/null | md5sum)",
                  f"    if [ \"$whole\" != \"$(cat \"$H/{key}.whole\" 2>/dev/null)\" ]; then",
                  f"        : > \"$H/{key}.blocks\"",
                  f"        i=0; while [ $i -lt {count} ]; do "
                  f"printf '%s %d ' {dev} $i >> \"$H/{key}.blocks\"; "
                  f"dd if={dev} bs={es} skip=$i count=1 2>/dev/null | md5sum >> \"$H/{key}.blocks\"; "
                  "i=$((i+1)); done",
                  f"        echo \"$whole\" > \"$H/{key}.whole\"",
                  "    fi",
                  f"    cat \"$H/{key}.blocks\" >> \"$1\""]
    lines.append("}")
    prep = sc.prepare.get("all", "") + "\n" + sc.prepare.get(env, "")
    if prep.strip():
        lines.append("{\n" + prep + "\n} > \"$R/prepare.log\" 2>&1")
    for n, (name, cmd) in enumerate(sc.steps, 1):
        p = f'"$R/{n:02d}'
        lines.append(f"printf '%s' {sh_quote(name)} > {p}.name\"")
        lines.append(f"( {cmd} ) > {p}.out\" 2> {p}.err\" < /dev/null; echo $? > {p}.rc\"")
        lines.append(f"hashes {p}.hash\"")
    return "\n".join(lines) + "\n"


def sh_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def build_initramfs(arch, board, pkgroot, kpkg, chosen, work):
    a = ARCHES[arch]
    rootfs = work / "rootfs"
    shutil.rmtree(rootfs, ignore_errors=True)
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "results", "var/log",
              "modules", "scen", "data", "opt/mtd-utils"):
        (rootfs / d).mkdir(parents=True, exist_ok=True)
    # "/bin/busybox" is the recorder's BusyBox: its flashcp and flash_eraseall
    # applets are the update binary's
    put(rootfs, "/bin/busybox.static", src=pkgroot / "bin/busybox", mode=0o755)
    for applet in APPLETS:
        os.symlink("busybox.static", rootfs / "bin" / applet)
    put(rootfs, "/bin/busybox", RECORDER_BUSYBOX, mode=0o755)
    kver = kpkg[len("linux-image-"):]
    mods = []
    for rel, params in MODULES[board]:
        src = pkgroot / "lib/modules" / kver / "kernel" / rel
        if src.exists():
            put(rootfs, f"/modules/{rel}", src=src)
        mods.append(f"{rel} {params}")
    put(rootfs, "/modules.list", "\n".join(mods) + "\n")
    build = REPO / a[BUILD_KEY]
    binaries = {"/bin/update": build / "update", "/bin/flash_driver": build / "tests" / "flash_driver"}
    if arch == "amd64":
        binaries["/bin/mtdctl"] = build / "vrec" / "vrec-mtdctl"
    else:
        # the harness's small ioctl client is built for the host only: compile it here
        binaries["/bin/mtdctl"] = work / "mtdctl"
        run([f"{a['triplet']}-gcc", "-O2", "-Wall", "-Werror", "-I", str(REPO / "vrec/native"), "-o",
             str(work / "mtdctl"), str(REPO / "vrec/native/mtdctl.c")])
    libs = set()
    for path, src in binaries.items():
        if not src.exists():
            raise SystemExit(f"kernel-vm: {src} is missing: build {a[BUILD_KEY]} first")
        if path == "/bin/update" and BUILD_KEY == "static_build" and not is_static(src):
            raise SystemExit(f"kernel-vm: {src} is not statically linked (configure with -DUPDATE_STATIC=ON)")
        put(rootfs, path, src=src, mode=0o755)
        libs.update(needed_libraries(src, a["triplet"], a["loader"]))
    for lib in libs:
        put(rootfs, str(lib), src=lib.resolve(), mode=0o755)
    for tool in MTD_TOOLS:
        put(rootfs, f"/opt/mtd-utils/{tool}", src=pkgroot / "usr/sbin" / tool, mode=0o755)
        if tool != "nandwrite":
            os.symlink(f"/opt/mtd-utils/{tool}", rootfs / "usr/sbin" / tool)
    put(rootfs, "/usr/sbin/nandwrite", NANDWRITE_WRAPPER, mode=0o755)
    os.symlink("nandwrite", rootfs / "usr/sbin/nandwrite_mboot")
    put(rootfs, "/init", GUEST_INIT, mode=0o755)
    put(rootfs, "/etc/profile", "export MTDCTL=/bin/mtdctl UBIVOL=/dev/ubi0_0\n")
    for name, make in DATA.items():
        put(rootfs, f"/data/{name}", make())
    for sc in chosen:
        for path, data in sc.files.items():
            put(rootfs, path, data.read_bytes() if isinstance(data, Path) else data)
        put(rootfs, f"/scen/{sc.name}.sh",
            "export MTDCTL=/bin/mtdctl UBIVOL=/dev/ubi0_0\n" + scenario_script(sc, "vm"))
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
    append = f"console={a['console']} loglevel=1 panic=-1 {GUEST_CMDLINE_EXTRA}"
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
    """{scenario: [step dict]} from the results tree."""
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
        steps = out.setdefault(scen, {})
        steps.setdefault(int(num), {})[kind] = data
    result = {}
    for scen, steps in out.items():
        result[scen] = []
        for num in sorted(steps):
            st = steps[num]
            result[scen].append({
                "name": st.get("name", b"").decode(),
                "out": st.get("out", b""),
                "err": st.get("err", b""),
                "rc": st.get("rc", b"").strip().decode(),
                "hash": st.get("hash", b"").decode(),
            })
    return result


def run_vrec(board, chosen, work):
    """The same scenarios in the virtual recorder."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    rec = Recorder.create(work / "rec", **RECORDERS[board])
    rec.write_file("/bin/flash_driver", (REPO / "build/tests/flash_driver").read_bytes(), mode=0o755)
    for name, make in DATA.items():
        rec.write_file(f"/data/{name}", make())
    for sc in chosen:
        for path, data in sc.files.items():
            rec.write_file(path, data.read_bytes() if isinstance(data, Path) else data)
        rec.write_file(f"/scen/{sc.name}.sh", "export MTDCTL=/.vrec/tools/vrec-mtdctl UBIVOL=/.vrec/ubi/ubi0_0\n"
                       + scenario_script(sc, "vrec"))
    script = "mkdir -p /results\n" + "".join(f"sh /scen/{sc.name}.sh\n" for sc in chosen)
    boot = rec.shell(script, timeout=240)
    if boot.ended != "exit":
        raise SystemExit(f"kernel-vm: the recorder's {board} boot ended by {boot.ended}")
    return read_results(rec.host_path("/results"))


# ---------------------------------------------------------------------------
# Comparing


ERASED = {NAND_BLOCK: hashlib.md5(b"\xff" * NAND_BLOCK).hexdigest(),
          NOR_BLOCK: hashlib.md5(b"\xff" * NOR_BLOCK).hexdigest()}


def describe_hash(text):
    """The blocks of a hash listing that are not erased, for a report."""
    out = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[2] not in ERASED.values():
            out.append(f"{parts[0]}#{parts[1]}={parts[2][:8]}")
    return " ".join(out) or "all erased"


def fields(step):
    f = {"out": step["out"], "err": step["err"], "rc": step["rc"]}
    by_dev = {}
    for line in step["hash"].splitlines():
        parts = line.split()
        if len(parts) >= 3:
            by_dev.setdefault(parts[0], []).append(line)
    for dev, lines in by_dev.items():
        f[f"hash {dev}"] = "\n".join(lines)
    return f


def show(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    value = value.replace("\r", "\\r")
    if "\n" in value and len(value) > 400:
        value = value[:400] + "..."
    return value


def compare(left, right, names, known):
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
            fa, fb = fields(sa), fields(sb)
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
                        va, vb = describe_hash(va), describe_hash(vb)
                    notes.append(f"{k}: {show(va)!r} against {show(vb)!r}")
                rows.append((scen, sa["name"], "DIFFERENT", "; ".join(notes)))
            else:
                rows.append((scen, sa["name"], "listed",
                             ", ".join(dict.fromkeys(reason_tag(known[(scen, sa["name"], k)][0]) for k in diffs))))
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--arch", choices=("amd64", "armhf", "all"), default="all")
    ap.add_argument("--scenario", action="append", help="only these scenarios")
    ap.add_argument("--build", default=str(REPO / "build"), help="the build tree for the cache and work files")
    ap.add_argument("--timeout", type=int, default=240, help="seconds per guest")
    ap.add_argument("--static", action="store_true",
                    help="the guests run the static update binary (build-static-host for x86-64, "
                         "build-static-armhf for armhf) instead of the dynamic builds; the virtual "
                         "recorder, which the preloaded emulation must reach, keeps build/")
    args = ap.parse_args()
    global BUILD_KEY
    BUILD_KEY = "static_build" if args.static else "build"
    started = time.monotonic()
    build = Path(args.build)
    cache, workroot = build / "kvm-cache", build / "kvm-work"
    cache.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(workroot, ignore_errors=True)
    workroot.mkdir(parents=True)
    all_scen = scenarios()
    if args.scenario:
        unknown = set(args.scenario) - {s.name for s in all_scen}
        if unknown:
            raise SystemExit(f"kernel-vm: no scenario {', '.join(sorted(unknown))}")
        all_scen = [s for s in all_scen if s.name in args.scenario]
    arches = ("amd64", "armhf") if args.arch == "all" else (args.arch,)

    guests = []  # (arch, board, scenarios)
    for arch in arches:
        for board in ARCHES[arch]["boards"]:
            chosen = [s for s in all_scen if s.board == board and arch in s.arches]
            if chosen:
                guests.append((arch, board, chosen))

    results, errors, times = {}, [], {}

    def guest(arch, board, chosen):
        try:
            pkgroot, kpkg = fetch_locked(arch, cache)
            work = workroot / f"{arch}-{board}"
            work.mkdir(parents=True, exist_ok=True)
            initrd = build_initramfs(arch, board, pkgroot, kpkg, chosen, work)
            kernel = pkgroot / "boot" / f"vmlinuz-{kpkg[len('linux-image-'):]}"
            results[(arch, board)], times[(arch, board)] = boot_vm(arch, board, kernel, initrd, work,
                                                                   args.timeout)
        except BaseException as e:  # reported below, after every guest has ended
            errors.append(f"{arch} {board}: {e}")

    def recorder(board, chosen):
        try:
            t = time.monotonic()
            results[("vrec", board)] = run_vrec(board, chosen, workroot / f"vrec-{board}")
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

    ok = True
    (workroot / "results.json").write_text(json.dumps(
        {f"{k[0]}-{k[1]}": {s: [{**st, "out": st["out"].decode("latin-1"), "err": st["err"].decode("latin-1")}
                                for st in steps] for s, steps in v.items()}
         for k, v in results.items()}, indent=1))
    if "amd64" in arches:
        for board in RECORDERS:
            names = [s.name for s in all_scen if s.board == board and "amd64" in s.arches]
            if names:
                rows = compare(results[("amd64", board)], results[("vrec", board)], names, KNOWN_DIFFERENCES)
                ok &= report(f"Linux {board} (x86-64 kernel) against the virtual recorder", rows)
    if "armhf" in arches and "amd64" in arches:
        rows = []
        for board in ARCHES["armhf"]["boards"]:
            names = [s.name for s in all_scen if s.board == board and "armhf" in s.arches]
            if names:
                rows += compare(results[("armhf", board)], results[("amd64", board)], names, {})
        if rows:
            ok &= report("armhf build on the armhf kernel against x86-64 on x86-64 (byte for byte)", rows)
    print(f"\nkernel-vm: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.0f} s")
    return 0 if ok else 1


# Which build tree of ARCHES the guests take ("build", or "static_build" with --static).
BUILD_KEY = "build"
_fetch_lock = threading.Lock()


def fetch_locked(arch, cache):
    with _fetch_lock:
        return fetch(arch, cache)


if __name__ == "__main__":
    sys.exit(main())
