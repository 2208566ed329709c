/*
 * Holds a built-in catalogue of board profiles and flash layouts, and answers questions about the
 * one profile that is bound. FLASH_BindProfile looks a number up in both catalogue tables, copies
 * the profile into g_current and attaches the layout of the same number. The getters go through
 * FLASH_Profile, which binds the built-in profile on first use if nothing was bound before. Slots
 * (devices and image indexes) and regions (flash ranges) are separate numberings, each addressed
 * by its position in its array, so entries must not be moved or dropped.
 */
#include "flash/profile.h"

#include <cstring>

namespace {

// Erase block size of layouts 2, 3 and 4.
constexpr uint32_t kErase64K = 0x10000;
// Erase block size of layouts 0, 1 and 5 to 8.
constexpr uint32_t kErase128K = 0x20000;
// Fills the index of a region a layout does not have, so that later regions keep their numbers.
// Its Size is 0, which FLASH_GetRegionSize returns just as it does for an index out of range.
constexpr FLASH_REGION_S kNoRegion = {};
// Fills an unused slot. Its ImageIndex is 0, which is also a real index (slot 1 of Profile0 has
// it), so a null Device is what marks a slot as unused.
constexpr PROFILE_SLOT_S kNoSlot = {};

// The catalogue's data is kept as tables, one region or slot a line.
// clang-format off

// Flash layouts of profiles 0 to 8: regions 0 to 17.
const FLASH_REGION_S Layout0[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,       .Size = 0x8000000, .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,       .Size = 0xc0000,   .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0xc0000,   .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x200000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xa00000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x1200000, .Size = 0x6880000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x7b00000, .Size = 0x500000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x7aa0000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x7ac0000, .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 1},
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x1c0000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x180000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x140000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ {.Name = "erasecnt",        .Offset = 0x7a80000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
};

// The regions tile the chip without gaps, so resizing one means moving its neighbours. Compared
// with Layout0, config grows by 0x200000, which moves kernel to 0x200000 + 0xa00000 = 0xc00000. At
// the far end program stops at 0x1400000 + 0x5f80000 = 0x7380000, where erasecnt starts, followed
// by backenv, custom and ActiveX up to 0x8000000. Address order therefore differs from index
// order.
const FLASH_REGION_S Layout1[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,       .Size = 0x8000000, .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,       .Size = 0xc0000,   .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0xc0000,   .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x200000,  .Size = 0xa00000,  .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xc00000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x1400000, .Size = 0x5f80000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x7400000, .Size = 0xc00000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x73a0000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x73c0000, .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 1},
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x1c0000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x180000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x140000,  .Size = 0x40000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ {.Name = "erasecnt",        .Offset = 0x7380000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
};

// The three logos lie inside env: they run from 0x41000 in steps of 0x5000 and end at 0x50000,
// exactly where env ends. All of that is one 64 KiB erase block, so erasing it for env wipes the
// logos as well, and the other way round. Only the first 0x1000 bytes of env are outside the
// logos.
const FLASH_REGION_S Layout2[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,      .Size = 0x1000000, .EraseSize = kErase64K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,      .Size = 0x40000,   .EraseSize = kErase64K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0x40000,  .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x50000,  .Size = 0x60000,   .EraseSize = kErase64K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xb0000,  .Size = 0x1b0000,  .EraseSize = kErase64K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x260000, .Size = 0xc80000,  .EraseSize = kErase64K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0xf00000, .Size = 0x100000,  .EraseSize = kErase64K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0xee0000, .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0xef0000, .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x41000,  .Size = 0x5000,    .EraseSize = kErase64K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x46000,  .Size = 0x5000,    .EraseSize = kErase64K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x4b000,  .Size = 0x5000,    .EraseSize = kErase64K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ kNoRegion,
};

// Here each logo has an erase block of its own, between env and config. The slave regions fill the
// chip from 0x16e0000 to 0x2000000. kernel_slave is as large as kernel, but uboot_slave (0x20000
// against 0x60000) and program_slave (0x600000 against 0xf50000) are smaller than their
// counterparts, so data that fits the main region may not fit the slave.
const FLASH_REGION_S Layout3[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,       .Size = 0x2000000, .EraseSize = kErase64K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,       .Size = 0x60000,   .EraseSize = kErase64K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0x60000,   .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0xa0000,   .Size = 0x1d0000,  .EraseSize = kErase64K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0x270000,  .Size = 0x300000,  .EraseSize = kErase64K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x570000,  .Size = 0xf50000,  .EraseSize = kErase64K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x14e0000, .Size = 0x200000,  .EraseSize = kErase64K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x14c0000, .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x14d0000, .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /*  9 */ {.Name = "uboot_slave",     .Offset = 0x16e0000, .Size = 0x20000,   .EraseSize = kErase64K, .Flag = 1},
    /* 10 */ {.Name = "kernel_slave",    .Offset = 0x1700000, .Size = 0x300000,  .EraseSize = kErase64K, .Flag = 1},
    /* 11 */ {.Name = "program_slave",   .Offset = 0x1a00000, .Size = 0x600000,  .EraseSize = kErase64K, .Flag = 1},
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x70000,   .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x80000,   .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x90000,   .Size = 0x10000,   .EraseSize = kErase64K, .Flag = 1},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ kNoRegion,
};

// The smallest chip of the catalogue, 0x800000 bytes. Program runs from 0x200000 to the very end,
// and regions 6 to 11 do not exist, so their size is reported as 0. The logos share the env erase
// block in the same way as in Layout2.
const FLASH_REGION_S Layout4[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,      .Size = 0x800000, .EraseSize = kErase64K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,      .Size = 0x40000,  .EraseSize = kErase64K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0x40000,  .Size = 0x10000,  .EraseSize = kErase64K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x50000,  .Size = 0x60000,  .EraseSize = kErase64K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xb0000,  .Size = 0x150000, .EraseSize = kErase64K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x200000, .Size = 0x600000, .EraseSize = kErase64K, .Flag = 1},
    /*  6 */ kNoRegion,
    /*  7 */ kNoRegion,
    /*  8 */ kNoRegion,
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x41000,  .Size = 0x5000,   .EraseSize = kErase64K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x46000,  .Size = 0x5000,   .EraseSize = kErase64K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x4b000,  .Size = 0x5000,   .EraseSize = kErase64K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ kNoRegion,
};

// Region 0 has a name but Size 0, so its size alone cannot tell it from a missing region. Regions
// 1 and 3 are named "boot" and "cfg" instead of "uboot" and "config", which matters to a search by
// name but not by index. The regions run on from boot at 0x100000 to the end of custom at
// 0x5c700000; program stands apart at 0x80000000 and ends at 0xc0000000, which needs unsigned
// 32-bit arithmetic.
const FLASH_REGION_S Layout5[kLayoutRegions] = {
    /*  0 */ {.Name = "ssd_or_emmc",     .Offset = 0x0,        .Size = 0x0,        .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "boot",            .Offset = 0x100000,   .Size = 0x4000000,  .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0x4100000,  .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "cfg",             .Offset = 0x1c300000, .Size = 0x40000000, .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0x4200000,  .Size = 0x8000000,  .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x80000000, .Size = 0x40000000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x14300000, .Size = 0x8000000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0xc200000,  .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x5c600000, .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 0},
    /*  9 */ kNoRegion,
    /* 10 */ {.Name = "kernel_slave",    .Offset = 0xc300000,  .Size = 0x8000000,  .EraseSize = kErase128K, .Flag = 1},
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x5c400000, .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x5c300000, .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x5c500000, .Size = 0x100000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ kNoRegion,
};

// The chip region starts at 0x1c0000 rather than 0, and its size is cut to match: 0x1c0000 +
// 0x7e40000 = 0x8000000. Index 2 is "fenv" here, and "env" sits at index 15, so looking up region
// 2 and looking up the name "env" give different ranges. Region 15 lies between uboot and fenv,
// from 0x640000 to 0x840000.
const FLASH_REGION_S Layout6[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x1c0000,  .Size = 0x7e40000, .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x1c0000,  .Size = 0x480000,  .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "fenv",            .Offset = 0x840000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0xa40000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0x1240000, .Size = 0x1200000, .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x2440000, .Size = 0x4500000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x7400000, .Size = 0xc00000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x6960000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x7380000, .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x9c0000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x940000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x8c0000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ {.Name = "env",             .Offset = 0x640000,  .Size = 0x200000,  .EraseSize = kErase128K, .Flag = 1},
    /* 16 */ {.Name = "tvconfig",        .Offset = 0x6980000, .Size = 0xa00000,  .EraseSize = kErase128K, .Flag = 1},
    /* 17 */ {.Name = "erasecnt",        .Offset = 0x6940000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
};

// Has slave regions like Layout3, but all three are smaller than their main regions: for
// kernel_slave it is 0x300000 against 0x800000. They take the end of the chip, from 0x7440000 to
// 0x8000000. The logos are stored in the order zh, en, non, the reverse of Layout0 and Layout1, so
// their addresses cannot be carried over from one layout to another.
const FLASH_REGION_S Layout7[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,       .Size = 0x8000000, .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,       .Size = 0xc0000,   .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "env",             .Offset = 0xc0000,   .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x2c0000,  .Size = 0xa00000,  .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xcc0000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x14c0000, .Size = 0x55e0000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x6ac0000, .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x72c0000, .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x7340000, .Size = 0x100000,  .EraseSize = kErase128K, .Flag = 1},
    /*  9 */ {.Name = "uboot_slave",     .Offset = 0x7440000, .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /* 10 */ {.Name = "kernel_slave",    .Offset = 0x74c0000, .Size = 0x300000,  .EraseSize = kErase128K, .Flag = 1},
    /* 11 */ {.Name = "program_slave",   .Offset = 0x77c0000, .Size = 0x840000,  .EraseSize = kErase128K, .Flag = 1},
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x140000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x1c0000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x240000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ kNoRegion,
    /* 16 */ kNoRegion,
    /* 17 */ {.Name = "erasecnt",        .Offset = 0x6aa0000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
};

// Program comes last in this layout, from 0x1ec0000 to 0x8000000, while ActiveX, erasecnt, backenv
// and custom sit between kernel and program. As in Layout6, index 2 is "fenv" and "env" is at
// index 15, here directly after uboot at 0xc0000.
const FLASH_REGION_S Layout8[kLayoutRegions] = {
    /*  0 */ {.Name = "chip",            .Offset = 0x0,       .Size = 0x8000000, .EraseSize = kErase128K, .Flag = 1},
    /*  1 */ {.Name = "uboot",           .Offset = 0x0,       .Size = 0xc0000,   .EraseSize = kErase128K, .Flag = 1},
    /*  2 */ {.Name = "fenv",            .Offset = 0x140000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  3 */ {.Name = "config",          .Offset = 0x340000,  .Size = 0xa00000,  .EraseSize = kErase128K, .Flag = 1},
    /*  4 */ {.Name = "kernel",          .Offset = 0xd40000,  .Size = 0x800000,  .EraseSize = kErase128K, .Flag = 1},
    /*  5 */ {.Name = "program",         .Offset = 0x1ec0000, .Size = 0x6140000, .EraseSize = kErase128K, .Flag = 1},
    /*  6 */ {.Name = "ActiveX",         .Offset = 0x1540000, .Size = 0x7e0000,  .EraseSize = kErase128K, .Flag = 1},
    /*  7 */ {.Name = "backenv",         .Offset = 0x1d40000, .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /*  8 */ {.Name = "custom",          .Offset = 0x1dc0000, .Size = 0x100000,  .EraseSize = kErase128K, .Flag = 1},
    /*  9 */ kNoRegion,
    /* 10 */ kNoRegion,
    /* 11 */ kNoRegion,
    /* 12 */ {.Name = "bootlogo_zh.gz",  .Offset = 0x1c0000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 13 */ {.Name = "bootlogo_en.gz",  .Offset = 0x240000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 14 */ {.Name = "bootlogo_non.gz", .Offset = 0x2c0000,  .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 0},
    /* 15 */ {.Name = "env",             .Offset = 0xc0000,   .Size = 0x80000,   .EraseSize = kErase128K, .Flag = 1},
    /* 16 */ kNoRegion,
    /* 17 */ {.Name = "erasecnt",        .Offset = 0x1d20000, .Size = 0x20000,   .EraseSize = kErase128K, .Flag = 1},
};

// Board profiles 0 to 8: slots 0 to 13, {ImageIndex, Device}.
const BOARD_PROFILE_S Profile0 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0xff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd7"},
        /*  8 */ kNoSlot,
        /*  9 */ kNoSlot,
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// Slot 6 is unused and slot 7 takes /dev/mtd6, where Profile0 has /dev/mtd7. A slot number is
// therefore not the number of its MTD device, and the path has to come from FLASH_GetDevice.
const BOARD_PROFILE_S Profile1 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0x1f,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ kNoSlot,
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd6"},
        /*  8 */ kNoSlot,
        /*  9 */ kNoSlot,
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// Uses the same slots and devices as Profile0 but the capability mask of Profile1, 0x1f.
const BOARD_PROFILE_S Profile2 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0x1f,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd7"},
        /*  8 */ kNoSlot,
        /*  9 */ kNoSlot,
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// The only profile whose BoardFlag is 0. Slots 2, 8 and 9 all name /dev/mtd2, slots 2 and 8 with
// image index 1 and slot 9 with image index 7. A device path thus does not identify one slot:
// FLASH_IsSlotDevice is true for all three with that path. No slot uses /dev/mtd7.
const BOARD_PROFILE_S Profile3 = {
    .BoardFlag = 0,
    .FlashKind = FLASH_KIND_NOR,
    .CapabilityMask = 0x7ff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd8"},
        /*  8 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  9 */ {.ImageIndex = 7, .Device = "/dev/mtd2"},
        /* 10 */ {.ImageIndex = 11, .Device = "/dev/mtd9"},
        /* 11 */ {.ImageIndex = 12, .Device = "/dev/mtd10"},
        /* 12 */ {.ImageIndex = 13, .Device = "/dev/mtd11"},
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// Skips /dev/mtd6: slot 6 goes to /dev/mtd7 and slot 7 to /dev/mtd8. Slots 2, 8 and 9 share
// /dev/mtd2 as in Profile3, but slots 10 to 12 are unused.
const BOARD_PROFILE_S Profile4 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NOR,
    .CapabilityMask = 0xff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd7"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd8"},
        /*  8 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  9 */ {.ImageIndex = 7, .Device = "/dev/mtd2"},
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// The only profile without /dev/mtd paths, and the only one that uses slot 0. That shifts the
// image indexes: slot 0 has index 0 and slot 1 has index 1, whereas slot 1 has index 0 in every
// other profile. Slot 2 holds index 10 rather than 1, so code must ask FLASH_GetImageIndex instead
// of deriving the index from the slot.
const BOARD_PROFILE_S Profile5 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NOR,
    .CapabilityMask = 0x107f,
    .Slots = {
        /*  0 */ {.ImageIndex = 0, .Device = "/dev/parttable"},
        /*  1 */ {.ImageIndex = 1, .Device = "/dev/sda1"},
        /*  2 */ {.ImageIndex = 10, .Device = "/dev/bootlogo_zh"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/sda7"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/sda3"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/sda8"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/sda6"},
        /*  7 */ kNoSlot,
        /*  8 */ {.ImageIndex = 6, .Device = "/dev/bootlogo_en"},
        /*  9 */ {.ImageIndex = 7, .Device = "/dev/bootlogo_non"},
        /* 10 */ kNoSlot,
        /* 11 */ {.ImageIndex = 14, .Device = "/dev/sda5"},
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// Slot 2 is unused, and slot 13 is used in this profile alone. It carries image index 14, which
// Profile5 has in slot 11, so the same index can sit in different slots from one profile to the
// next.
const BOARD_PROFILE_S Profile6 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0x8ff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ kNoSlot,
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd7"},
        /*  8 */ kNoSlot,
        /*  9 */ kNoSlot,
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ {.ImageIndex = 14, .Device = "/dev/mtd9"},
    },
    .Layout = nullptr,
};

// The slots and the capability mask equal those of Profile3; BoardFlag and FlashKind differ. The
// tables are separate copies, so a change meant for both has to be made twice.
const BOARD_PROFILE_S Profile7 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0x7ff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd8"},
        /*  8 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  9 */ {.ImageIndex = 7, .Device = "/dev/mtd2"},
        /* 10 */ {.ImageIndex = 11, .Device = "/dev/mtd9"},
        /* 11 */ {.ImageIndex = 12, .Device = "/dev/mtd10"},
        /* 12 */ {.ImageIndex = 13, .Device = "/dev/mtd11"},
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};

// Every value here equals that of Profile0. What sets the two apart once bound is the layout,
// since number 8 brings in Layout8 with its different offsets.
const BOARD_PROFILE_S Profile8 = {
    .BoardFlag = 1,
    .FlashKind = FLASH_KIND_NAND,
    .CapabilityMask = 0xff,
    .Slots = {
        /*  0 */ kNoSlot,
        /*  1 */ {.ImageIndex = 0, .Device = "/dev/mtd1"},
        /*  2 */ {.ImageIndex = 1, .Device = "/dev/mtd2"},
        /*  3 */ {.ImageIndex = 2, .Device = "/dev/mtd3"},
        /*  4 */ {.ImageIndex = 3, .Device = "/dev/mtd4"},
        /*  5 */ {.ImageIndex = 4, .Device = "/dev/mtd5"},
        /*  6 */ {.ImageIndex = 5, .Device = "/dev/mtd6"},
        /*  7 */ {.ImageIndex = 9, .Device = "/dev/mtd7"},
        /*  8 */ kNoSlot,
        /*  9 */ kNoSlot,
        /* 10 */ kNoSlot,
        /* 11 */ kNoSlot,
        /* 12 */ kNoSlot,
        /* 13 */ kNoSlot,
    },
    .Layout = nullptr,
};
// clang-format on

// The bound profile: a copy of the catalogue entry with its layout filled in.
BOARD_PROFILE_S g_current = {};
// Set by the first successful bind and not cleared afterwards, so a later bind that fails leaves
// the earlier profile in force.
bool g_bound = false;

} // namespace

// Lookups compare the stored number and not the position, so the order of the entries is free. The
// profiles listed here have a null Layout; only the bound copy gets one.
const BOARD_PROFILE_ENTRY_S BoardProfileTable[kProfileCount] = {
    {0, &Profile0}, {1, &Profile1}, {2, &Profile2}, {3, &Profile3}, {4, &Profile4},
    {5, &Profile5}, {6, &Profile6}, {7, &Profile7}, {8, &Profile8}};

// A number must appear in this table as well as in BoardProfileTable, because FLASH_BindProfile
// fails when either lookup does. Each pointer refers to an array of kLayoutRegions regions.
const FLASH_LAYOUT_ENTRY_S FlashLayoutTable[kProfileCount] = {
    {0, Layout0}, {1, Layout1}, {2, Layout2}, {3, Layout3}, {4, Layout4},
    {5, Layout5}, {6, Layout6}, {7, Layout7}, {8, Layout8}};

// Returns the catalogue entry itself, or null for an unknown number, negative ones included. A
// caller that needs regions without binding has to call FLASH_FindLayout with the same number, as
// Layout is null in the result.
const BOARD_PROFILE_S* FLASH_FindProfile(int32_t number) {
    for (const auto& entry : BoardProfileTable) {
        if (entry.Number == number) {
            return entry.Profile;
        }
    }
    return nullptr;
}

// The result points to the first region of the layout and carries no length; valid indexes are 0
// to kLayoutRegions - 1. An unknown number gives null.
const FLASH_REGION_S* FLASH_FindLayout(int32_t number) {
    for (const auto& entry : FlashLayoutTable) {
        if (entry.Number == number) {
            return entry.Layout;
        }
    }
    return nullptr;
}

// Binds anew even when a profile is already bound, so calling this after FLASH_BindProfile
// replaces that choice with the built-in one.
int FLASH_LoadProfile() {
    return FLASH_BindProfile(kBuiltInProfile);
}

// Returns 0, or -1 for a number that lacks a profile or a layout. Both lookups come before the
// first write to g_current, so a failure cannot leave a profile paired with the layout of another.
int FLASH_BindProfile(int32_t number) {
    const BOARD_PROFILE_S* profile = FLASH_FindProfile(number);
    if (profile == nullptr) {
        return -1;
    }
    const FLASH_REGION_S* layout = FLASH_FindLayout(number);
    if (layout == nullptr) {
        return -1;
    }
    g_current = *profile;
    // Must follow the copy, which would otherwise overwrite the pointer with the null Layout of
    // the catalogue entry.
    g_current.Layout = layout;
    g_bound = true;
    return 0;
}

// The reference is to g_current itself, so binding another profile later changes what an earlier
// caller sees through it. Copy the values that have to outlive a new bind.
const BOARD_PROFILE_S& FLASH_Profile() {
    if (!g_bound) {
        // The result is not checked: if the bind fails, the caller gets the zero-initialised
        // g_current, and the next call tries again because g_bound is still false.
        FLASH_LoadProfile();
    }
    return g_current;
}

// Like the getters below, this may bind the built-in profile as a side effect, so a different
// profile has to be bound before the first query.
int32_t FLASH_GetFlashKind() {
    return FLASH_Profile().FlashKind;
}
uint32_t FLASH_GetCapabilityMask() {
    return FLASH_Profile().CapabilityMask;
}

// Null stands both for a slot out of range and for an unused one. With profile 1 bound, slot 7
// gives "/dev/mtd6" and slot 6 gives null.
const char* FLASH_GetDevice(int slot) {
    // Checked before FLASH_Profile is called, so a bad slot neither indexes outside Slots nor
    // triggers the first bind.
    if (slot < 0 || slot >= kProfileSlots) {
        return nullptr;
    }
    return FLASH_Profile().Slots[slot].Device;
}

// The result 0 is ambiguous: it can be image index 0, an unused slot or a slot out of range. Check
// FLASH_GetDevice for null first to tell them apart.
int32_t FLASH_GetImageIndex(int slot) {
    if (slot < 0 || slot >= kProfileSlots) {
        return 0;
    }
    return FLASH_Profile().Slots[slot].ImageIndex;
}

// Size in bytes of a region of the bound layout. With profile 1 bound, region 3 gives 0xa00000 and
// region 9, which that layout lacks, gives 0.
uint32_t FLASH_GetRegionSize(int region) {
    const FLASH_REGION_S* layout = FLASH_Profile().Layout;
    // The layout is null when no bind has succeeded, so it is tested before it is indexed.
    if (layout == nullptr || region < 0 || region >= kLayoutRegions) {
        return 0;
    }
    return layout[region].Size;
}

// Compares the whole path text, so "/dev/mtd1" does not match "/dev/mtd10", and another path to
// the same device does not match either.
bool FLASH_IsSlotDevice(int slot, const char* device) {
    const char* own = FLASH_GetDevice(slot);
    // The null tests must come before strcmp, which needs two valid strings. They also keep an
    // unused slot from matching a null device.
    return own != nullptr && device != nullptr && std::strcmp(own, device) == 0;
}
