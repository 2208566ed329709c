"""The recorder boards' kernel partition tables, one per board profile.

Each layout has 18 regions; region 0 is the whole device and region N is
"/dev/mtdN" on the recorder, except where NUMBERED_REGIONS says otherwise. A
region of size 0 does not exist on that board.
"""

from dataclasses import dataclass

NOR = "nor"
NAND = "nand"


@dataclass(frozen=True)
class Region:
    number: int
    name: str
    offset: int
    size: int


@dataclass(frozen=True)
class Profile:
    number: int
    flash: str  # NOR or NAND
    erasesize: int
    regions: tuple  # of Region, only those with a size

    def region(self, number):
        for r in self.regions:
            if r.number == number:
                return r
        return None

    @property
    def chip_end(self):
        """Bytes of flash the layout spans (the chip store's size)."""
        return max(r.offset + r.size for r in self.regions)


def _layout(*entries):
    return tuple(Region(n, name, off, size) for n, name, off, size in entries)


_P7 = _layout(
    (0, "chip", 0x0, 0x8000000),
    (1, "uboot", 0x0, 0xC0000),
    (2, "env", 0xC0000, 0x80000),
    (3, "config", 0x2C0000, 0xA00000),
    (4, "kernel", 0xCC0000, 0x800000),
    (5, "program", 0x14C0000, 0x55E0000),
    (6, "ActiveX", 0x6AC0000, 0x800000),
    (7, "backenv", 0x72C0000, 0x80000),
    (8, "custom", 0x7340000, 0x100000),
    (9, "uboot_slave", 0x7440000, 0x80000),
    (10, "kernel_slave", 0x74C0000, 0x300000),
    (11, "program_slave", 0x77C0000, 0x840000),
    (12, "bootlogo_zh.gz", 0x140000, 0x80000),
    (13, "bootlogo_en.gz", 0x1C0000, 0x80000),
    (14, "bootlogo_non.gz", 0x240000, 0x80000),
    (17, "erasecnt", 0x6AA0000, 0x20000),
)

_P0 = _layout(
    (0, "chip", 0x0, 0x8000000),
    (1, "uboot", 0x0, 0xC0000),
    (2, "env", 0xC0000, 0x80000),
    (3, "config", 0x200000, 0x800000),
    (4, "kernel", 0xA00000, 0x800000),
    (5, "program", 0x1200000, 0x6880000),
    (6, "ActiveX", 0x7B00000, 0x500000),
    (7, "backenv", 0x7AA0000, 0x20000),
    (8, "custom", 0x7AC0000, 0x40000),
    (12, "bootlogo_zh.gz", 0x1C0000, 0x40000),
    (13, "bootlogo_en.gz", 0x180000, 0x40000),
    (14, "bootlogo_non.gz", 0x140000, 0x40000),
    (17, "erasecnt", 0x7A80000, 0x20000),
)

_P1 = _layout(
    (0, "chip", 0x0, 0x8000000),
    (1, "uboot", 0x0, 0xC0000),
    (2, "env", 0xC0000, 0x80000),
    (3, "config", 0x200000, 0xA00000),
    (4, "kernel", 0xC00000, 0x800000),
    (5, "program", 0x1400000, 0x5F80000),
    (6, "ActiveX", 0x7400000, 0xC00000),
    (7, "backenv", 0x73A0000, 0x20000),
    (8, "custom", 0x73C0000, 0x40000),
    (12, "bootlogo_zh.gz", 0x1C0000, 0x40000),
    (13, "bootlogo_en.gz", 0x180000, 0x40000),
    (14, "bootlogo_non.gz", 0x140000, 0x40000),
    (17, "erasecnt", 0x7380000, 0x20000),
)

_P2 = _layout(
    (0, "chip", 0x0, 0x1000000),
    (1, "uboot", 0x0, 0x40000),
    (2, "env", 0x40000, 0x10000),
    (3, "config", 0x50000, 0x60000),
    (4, "kernel", 0xB0000, 0x1B0000),
    (5, "program", 0x260000, 0xC80000),
    (6, "ActiveX", 0xF00000, 0x100000),
    (7, "backenv", 0xEE0000, 0x10000),
    (8, "custom", 0xEF0000, 0x10000),
    (12, "bootlogo_zh.gz", 0x41000, 0x5000),
    (13, "bootlogo_en.gz", 0x46000, 0x5000),
    (14, "bootlogo_non.gz", 0x4B000, 0x5000),
)

_P3 = _layout(
    (0, "chip", 0x0, 0x2000000),
    (1, "uboot", 0x0, 0x60000),
    (2, "env", 0x60000, 0x10000),
    (3, "config", 0xA0000, 0x1D0000),
    (4, "kernel", 0x270000, 0x300000),
    (5, "program", 0x570000, 0xF50000),
    (6, "ActiveX", 0x14E0000, 0x200000),
    (7, "backenv", 0x14C0000, 0x10000),
    (8, "custom", 0x14D0000, 0x10000),
    (9, "uboot_slave", 0x16E0000, 0x20000),
    (10, "kernel_slave", 0x1700000, 0x300000),
    (11, "program_slave", 0x1A00000, 0x600000),
    (12, "bootlogo_zh.gz", 0x70000, 0x10000),
    (13, "bootlogo_en.gz", 0x80000, 0x10000),
    (14, "bootlogo_non.gz", 0x90000, 0x10000),
)

_P4 = _layout(
    (0, "chip", 0x0, 0x800000),
    (1, "uboot", 0x0, 0x40000),
    (2, "env", 0x40000, 0x10000),
    (3, "config", 0x50000, 0x60000),
    (4, "kernel", 0xB0000, 0x150000),
    (5, "program", 0x200000, 0x600000),
    (12, "bootlogo_zh.gz", 0x41000, 0x5000),
    (13, "bootlogo_en.gz", 0x46000, 0x5000),
    (14, "bootlogo_non.gz", 0x4B000, 0x5000),
)

# The disk board: region 0 ("ssd_or_emmc") has no size; the others are carried
# for completeness and appear as MTD windows like on the flash boards.
_P5 = _layout(
    (1, "boot", 0x100000, 0x4000000),
    (2, "env", 0x4100000, 0x100000),
    (3, "cfg", 0x1C300000, 0x40000000),
    (4, "kernel", 0x4200000, 0x8000000),
    (5, "program", 0x80000000, 0x40000000),
    (6, "ActiveX", 0x14300000, 0x8000000),
    (7, "backenv", 0xC200000, 0x100000),
    (8, "custom", 0x5C600000, 0x100000),
    (10, "kernel_slave", 0xC300000, 0x8000000),
    (12, "bootlogo_zh.gz", 0x5C400000, 0x100000),
    (13, "bootlogo_en.gz", 0x5C300000, 0x100000),
    (14, "bootlogo_non.gz", 0x5C500000, 0x100000),
)

_P6 = _layout(
    (0, "chip", 0x1C0000, 0x7E40000),
    (1, "uboot", 0x1C0000, 0x480000),
    (2, "fenv", 0x840000, 0x80000),
    (3, "config", 0xA40000, 0x800000),
    (4, "kernel", 0x1240000, 0x1200000),
    (5, "program", 0x2440000, 0x4500000),
    (6, "ActiveX", 0x7400000, 0xC00000),
    (7, "backenv", 0x6960000, 0x20000),
    (8, "custom", 0x7380000, 0x80000),
    (12, "bootlogo_zh.gz", 0x9C0000, 0x80000),
    (13, "bootlogo_en.gz", 0x940000, 0x80000),
    (14, "bootlogo_non.gz", 0x8C0000, 0x80000),
    (15, "env", 0x640000, 0x200000),
    (16, "tvconfig", 0x6980000, 0xA00000),
    (17, "erasecnt", 0x6940000, 0x20000),
)

_P8 = _layout(
    (0, "chip", 0x0, 0x8000000),
    (1, "uboot", 0x0, 0xC0000),
    (2, "fenv", 0x140000, 0x80000),
    (3, "config", 0x340000, 0xA00000),
    (4, "kernel", 0xD40000, 0x800000),
    (5, "program", 0x1EC0000, 0x6140000),
    (6, "ActiveX", 0x1540000, 0x7E0000),
    (7, "backenv", 0x1D40000, 0x80000),
    (8, "custom", 0x1DC0000, 0x100000),
    (12, "bootlogo_zh.gz", 0x1C0000, 0x80000),
    (13, "bootlogo_en.gz", 0x240000, 0x80000),
    (14, "bootlogo_non.gz", 0x2C0000, 0x80000),
    (15, "env", 0xC0000, 0x80000),
    (17, "erasecnt", 0x1D20000, 0x20000),
)

PROFILES = {
    0: Profile(0, NAND, 0x20000, _P0),
    1: Profile(1, NAND, 0x20000, _P1),
    2: Profile(2, NAND, 0x10000, _P2),
    3: Profile(3, NOR, 0x10000, _P3),
    4: Profile(4, NOR, 0x10000, _P4),
    5: Profile(5, NOR, 0x20000, _P5),
    6: Profile(6, NAND, 0x20000, _P6),
    7: Profile(7, NAND, 0x20000, _P7),
    8: Profile(8, NAND, 0x20000, _P8),
}

# The components a recorder needs to start, by the boards' component slots:
# (name, slot, layout region of its partition, table position of its
# sub-image in a package). The positions are the same on every flash board;
# tests/e2e/flash/test_catalogue.py holds them to the update binary's
# catalogue.
BOOT_COMPONENTS = (
    ("uboot", 1, 1, 0),
    ("kernel", 4, 4, 3),
    ("program", 5, 5, 4),
)

# The partitions the kernel lists by default: the whole device and the
# component partitions 1-11; the logo, environment-copy and erase-counter
# regions (12-17) only when asked for.
MAIN_REGIONS = range(0, 12)

# Regions beyond those that a board lists under another partition number:
# {profile: {region: mtd number}}. Profile 6 keeps its TV configuration
# (region 16) in "/dev/mtd9", the device its TV-configuration slot names.
NUMBERED_REGIONS = {6: {16: 9}}


def partition_number(profile_number, region_number):
    return NUMBERED_REGIONS.get(profile_number, {}).get(region_number, region_number)


def profile(number):
    try:
        return PROFILES[int(number)]
    except (KeyError, ValueError):
        raise ValueError(f"no board profile {number!r} (0-8)") from None
