// The flash writer's plans: which commands a write runs, and which writes are
// refused before anything runs. No recorder needed: planning touches nothing.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "flash/profile.h"
#include "flash/writer.h"
#include "testutil.h"

namespace {

// Returns a copy of the profile with its flash layout attached, since the tests index Layout
// directly. The lookup result is dereferenced unchecked, so number must be a profile that exists.
BOARD_PROFILE_S Bound(int number) {
    BOARD_PROFILE_S profile = *FLASH_FindProfile(number);
    profile.Layout = FLASH_FindLayout(number);
    return profile;
}

// One row of the planning table: the inputs of a write, then the whole plan expected from it. Rows
// are filled by position, so a new field has to be added at the same place in every row.
struct PlanCase {
    const char* name;
    int profile;
    int slot; // the device is the slot's; -1 with device
    // When this is null the device comes from the profile's slot. A row with slot -1 must give it,
    // because the slot number would otherwise be used as an index.
    const char* device;
    // Holds the offset in the package, the length and the offset in the flash, in that order. For
    // example, {0x400, 0x1000, 0x40000} becomes "-g 1024 -l 4096 -o 262144" in a NOR copy. The
    // NAND commands carry only the first two, so the 3 in {1, 2, 3} appears nowhere in its
    // command.
    FLASH_RECORD_S record;
    FLASH_ROOT_E root;
    bool single;
    const char* file;
    // A value of -1 stands for a package whose size could not be read, which must be refused even
    // for a single byte at offset 0.
    int64_t fileSize;
    // expected
    const char* erase;
    // An empty string means that no such command runs. Erasing the configuration shows the
    // difference: on NOR flash_eraseall is the write command and erase is empty, on NAND with
    // JFFS2 it is the erase command and write is empty, and under UBI both are empty and
    // resetRuntime is set instead.
    const char* write;
    // Null where the plan names no marker. The single-image NAND program write expects none
    // although it uses the same "-o" form as the YAFFS2 package write, which expects
    // "MTD_PROGRAM".
    const char* marker;
    // Expected for the writes made with nandwrite or nandwrite_mboot. The UBI volume has an erase
    // command too but expects false, so a non-empty erase does not imply this flag.
    bool eraseBeforeRetry;
    bool syncMmap;
    bool resetRuntime;
    // The exact text given for a refused write, or empty for an accepted one. A refused row also
    // expects both commands empty and all three flags false.
    const char* refusal;
};

constexpr FLASH_ROOT_E Y = FLASH_ROOT_YAFFS2;
constexpr FLASH_ROOT_E J = FLASH_ROOT_JFFS2;
constexpr FLASH_ROOT_E U = FLASH_ROOT_UBI;
constexpr char P[] = "/tmp/Program.bin";
// Wide enough in type to match fileSize, so that products such as 6 * MiB are computed in 64 bits.
constexpr int64_t MiB = 1 << 20;

// A write of the record to the slot's device (or to device) of the profile.
FLASH_JOB_S SlotJob(const BOARD_PROFILE_S& profile, int slot, FLASH_RECORD_S record,
                    FLASH_ROOT_E root, bool single = false, const char* file = P,
                    int64_t fileSize = MiB, const char* device = nullptr) {
    // The job keeps the address of the caller's profile, so the profile must outlive it; the tests
    // therefore hold theirs in a local variable instead of passing a temporary.
    FLASH_JOB_S job;
    job.Profile = &profile;
    job.FlashKind = profile.FlashKind;
    job.Slot = slot;
    // An explicit device wins over the slot's own. Only without one is slot used as an index, and
    // then it must be valid.
    job.Device = device != nullptr ? device : profile.Slots[slot].Device;
    job.File = file;
    job.FileSize = fileSize;
    job.Record = record;
    job.Root = root;
    job.SingleImage = single;
    return job;
}

// Several rows sit right at a limit. A package record of 0x1001 bytes at 0xff000 ends one byte
// past 1 MiB. Two bytes at 0xffffffff would end at 1 in 32-bit arithmetic and seem to fit, and so
// would 0x20 bytes at flash offset 0xfffffff0, which would end at 0x10. The slave program fills
// both its package and its region exactly and is accepted. A path of 63 characters passes and one
// of 64 does not.
const PlanCase kCases[] = {
    // NOR: components are copied into the whole chip at their flash offset
    {"nor-uboot",
     3,
     SLOT_UBOOT,
     nullptr,
     {0x400, 0x1000, 0x40000},
     J,
     false,
     P,
     MiB,
     "",
     "/tmp/busybox flashcp -g 1024 -l 4096 -o 262144 /tmp/Program.bin /dev/mtd0",
     nullptr,
     false,
     false,
     false,
     ""},
    {"nor-slave-program-fills-region",
     3,
     SLOT_SLAVE_PROGRAM,
     nullptr,
     {0, 0x600000, 0x1a00000},
     U,
     false,
     P,
     6 * MiB,
     "",
     "/tmp/busybox flashcp -g 0 -l 6291456 -o 27262976 /tmp/Program.bin /dev/mtd0",
     nullptr,
     false,
     false,
     false,
     ""},
    // the configuration is erased, whatever its record says
    {"nor-config",
     3,
     SLOT_CONFIG,
     nullptr,
     {0, 0, 0},
     Y,
     false,
     P,
     MiB,
     "",
     "/tmp/busybox flash_eraseall /dev/mtd3",
     nullptr,
     false,
     false,
     false,
     ""},
    {"nand-config-jffs2",
     7,
     SLOT_CONFIG,
     nullptr,
     {0, 0, 0},
     J,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd3",
     "",
     nullptr,
     false,
     false,
     false,
     ""},
    {"nand-config-ubi",
     7,
     SLOT_CONFIG,
     nullptr,
     {0, 0, 0},
     U,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     true,
     ""},
    // NAND: erase, then the tool the root file system calls for
    {"nand-program-yaffs2",
     7,
     SLOT_PROGRAM,
     nullptr,
     {0x2000, 0x3000, 0},
     Y,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 8192 -l 12288 -m /tmp/Program.bin",
     "MTD_PROGRAM",
     true,
     false,
     false,
     ""},
    {"nand-web-yaffs2",
     7,
     SLOT_WEB,
     nullptr,
     {1, 2, 3},
     Y,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd6",
     "/usr/sbin/nandwrite -o /dev/mtd6 -g 1 -l 2 -m /tmp/Program.bin",
     "MTD_PROGRAM",
     true,
     false,
     false,
     ""},
    {"nand-kernel-yaffs2",
     7,
     SLOT_KERNEL,
     nullptr,
     {0x2000, 0x3000, 0},
     Y,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 8192 -l 12288 -m /tmp/Program.bin",
     nullptr,
     true,
     false,
     false,
     ""},
    {"nand-program-ubi",
     7,
     SLOT_PROGRAM,
     nullptr,
     {0x2000, 0x3000, 0},
     U,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -p /dev/mtd5 -g 8192 -l 12288 -m /tmp/Program.bin",
     nullptr,
     true,
     false,
     false,
     ""},
    {"nand-uboot-ubi",
     7,
     SLOT_UBOOT,
     nullptr,
     {0x100, 0x200, 0},
     U,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite_mboot -g 256 -l 512 -m /tmp/Program.bin",
     "MTD_BOOTLOAD",
     true,
     false,
     false,
     ""},
    {"nand-uboot-squashfs",
     7,
     SLOT_UBOOT,
     nullptr,
     {0x100, 0x200, 0},
     FLASH_ROOT_SQUASHFS,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 256 -l 512 -m /tmp/Program.bin",
     nullptr,
     true,
     false,
     false,
     ""},
    // a UBI volume: no second erase under UBI, "sync_mmap" afterwards
    {"nand-tvconfig-ubi",
     6,
     SLOT_TVCONFIG,
     nullptr,
     {0x100, 0x200, 0},
     U,
     false,
     P,
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd9",
     "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 256 -s 512 /tmp/Program.bin",
     "MTD_BOOTLOAD",
     false,
     true,
     false,
     ""},
    // single images: the recorder's tools, the device itself, the root not looked at
    {"single-nor",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 5000, 0},
     U,
     true,
     "/tmp/image",
     5000,
     "",
     "/bin/busybox flashcp -g 0 -l 5000 -o 0 /tmp/image /dev/mtd4",
     nullptr,
     false,
     false,
     false,
     ""},
    {"single-nand-program",
     7,
     SLOT_PROGRAM,
     nullptr,
     {0, 5000, 0},
     U,
     true,
     "/tmp/image",
     5000,
     "/bin/busybox flash_eraseall /dev/mtd5",
     "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 5000 -m /tmp/image",
     nullptr,
     true,
     false,
     false,
     ""},
    {"single-nand-uboot",
     7,
     SLOT_UBOOT,
     nullptr,
     {0, 5000, 0},
     U,
     true,
     "/tmp/image",
     5000,
     "/bin/busybox flash_eraseall /dev/mtd1",
     "/usr/sbin/nandwrite -p /dev/mtd1 -g 0 -l 5000 -m /tmp/image",
     nullptr,
     true,
     false,
     false,
     ""},

    // refused, nothing runs
    {"nor-length-0",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 0, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 has length 0, nothing written."},
    {"nand-length-0",
     7,
     SLOT_KERNEL,
     nullptr,
     {0x100, 0, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 has length 0, nothing written."},
    {"single-length-0",
     7,
     SLOT_KERNEL,
     nullptr,
     {0, 0, 0},
     J,
     true,
     "/tmp/image",
     0,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 has length 0, nothing written."},
    {"nand-outside-package",
     7,
     SLOT_KERNEL,
     nullptr,
     {0xff000, 0x1001, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 (4097 bytes at 1044480) lies outside /tmp/Program.bin (1048576 bytes), "
     "nothing written."},
    {"nand-outside-package-wrapping",
     7,
     SLOT_KERNEL,
     nullptr,
     {0xffffffff, 2, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 (2 bytes at 4294967295) lies outside /tmp/Program.bin (1048576 bytes), "
     "nothing written."},
    {"nand-package-unreadable",
     7,
     SLOT_KERNEL,
     nullptr,
     {0, 1, 0},
     J,
     false,
     P,
     -1,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Cannot read the size of /tmp/Program.bin, nothing written."},
    {"nor-past-region",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 0x300001, 0x270000},
     J,
     false,
     P,
     4 * MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 (3145729 bytes at 0x270000) does not fit region kernel (0x300000 bytes "
     "at 0x270000), nothing written."},
    {"nor-before-region",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 0x10, 0x260000},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 (16 bytes at 0x260000) does not fit region kernel (0x300000 bytes at "
     "0x270000), nothing written."},
    {"nor-offset-wrapping",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 0x20, 0xfffffff0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Image for /dev/mtd4 (32 bytes at 0xfffffff0) does not fit region kernel (0x300000 bytes at "
     "0x270000), nothing written."},
    {"nor-region-absent",
     4,
     SLOT_WEB,
     nullptr,
     {0, 0x10, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "No flash region for /dev/mtd7, nothing written."},
    {"nor-no-slot",
     3,
     -1,
     "/dev/mtd12",
     {0, 0x10, 0},
     J,
     false,
     P,
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "No flash region for /dev/mtd12, nothing written."},
    {"nand-blank-in-package",
     7,
     SLOT_KERNEL,
     nullptr,
     {0, 0x10, 0},
     J,
     false,
     "/tmp/Program 2.bin",
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Path \"/tmp/Program 2.bin\" holds a blank, nothing written."},
    {"nor-tab-in-package",
     3,
     SLOT_KERNEL,
     nullptr,
     {0, 0x10, 0x270000},
     J,
     false,
     "/tmp/a\tb",
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Path \"/tmp/a\tb\" holds a blank, nothing written."},
    {"nand-64-characters",
     7,
     SLOT_KERNEL,
     nullptr,
     {0, 0x10, 0},
     J,
     false,
     "/tmp/0123456789012345678901234567890123456789012345678901234.bin",
     MiB,
     "",
     "",
     nullptr,
     false,
     false,
     false,
     "Path /tmp/0123456789012345678901234567890123456789012345678901234.bin is longer than 63 "
     "characters, nothing written."},
    {"nand-63-characters",
     7,
     SLOT_KERNEL,
     nullptr,
     {0, 0x10, 0},
     J,
     false,
     "/tmp/012345678901234567890123456789012345678901234567890123.bin",
     MiB,
     "/tmp/busybox flash_eraseall /dev/mtd4",
     "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 16 -m "
     "/tmp/012345678901234567890123456789012345678901234567890123.bin",
     nullptr,
     true,
     false,
     false,
     ""},
};

// Compares every part of the plan for each row, so a refusal that still left a command or flag
// behind would fail as well.
TEST(FlashPlan, CommandsAndRefusals) {
    for (const PlanCase& c : kCases) {
        SCOPED_TRACE(c.name);
        BOARD_PROFILE_S profile = Bound(c.profile);
        FLASH_PLAN_S plan = FLASH_PlanWrite(
            SlotJob(profile, c.slot, c.record, c.root, c.single, c.file, c.fileSize, c.device));
        EXPECT_EQ(plan.Refusal.view(), c.refusal);
        EXPECT_EQ(plan.Erase.view(), c.erase);
        EXPECT_EQ(plan.Write.view(), c.write);
        // A null marker is turned into an empty string first, because a std::string must not be
        // built from a null pointer. Null and empty therefore count as equal here.
        EXPECT_EQ(std::string(plan.Marker != nullptr ? plan.Marker : ""),
                  std::string(c.marker != nullptr ? c.marker : ""));
        EXPECT_EQ(plan.EraseBeforeRetry, c.eraseBeforeRetry);
        EXPECT_EQ(plan.SyncMmap, c.syncMmap);
        EXPECT_EQ(plan.ResetRuntime, c.resetRuntime);
        // Also checked for refused writes: the plan has to state the flash kind even when nothing
        // will run.
        EXPECT_EQ(plan.Nor, profile.FlashKind == FLASH_KIND_NOR);
    }
}

// Which writes are read back: the NAND writes laid out page by page from the
// partition's start, never the boot loader's own tool, the "-o" form, a UBI
// volume, an erase-only slot or a NOR copy.
TEST(FlashPlan, ReadBackOfNandWrites) {
    // The root file system is varied along with the slot because together they select the tool:
    // the boot loader gets its own tool under UBI but "-p" under JFFS2, and the program gets "-o"
    // under YAFFS2 but "-p" under JFFS2.
    struct Case {
        const char* name;
        int profile;
        int slot;
        FLASH_ROOT_E root;
        bool single;
        bool readBack;
    };
    const Case cases[] = {
        {"kernel, -p", 7, SLOT_KERNEL, U, false, true},
        {"boot loader, its own tool", 7, SLOT_UBOOT, U, false, false},
        {"boot loader, -p", 7, SLOT_UBOOT, J, false, true},
        {"program, -o", 7, SLOT_PROGRAM, Y, false, false},
        {"program, -p", 7, SLOT_PROGRAM, J, false, true},
        {"UBI volume", 6, SLOT_TVCONFIG, U, false, false},
        {"configuration, erased only", 7, SLOT_CONFIG, J, false, false},
        {"NOR copy", 3, SLOT_KERNEL, J, false, false},
        {"single image, -p", 7, SLOT_KERNEL, U, true, true},
        {"single image, -o", 7, SLOT_PROGRAM, U, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BOARD_PROFILE_S profile = Bound(c.profile);
        // Starts at the region's own flash offset, so the NOR row passes the region check and
        // reaches the question of reading back. The region number is used as an index, so a slot
        // added to the table must have a region.
        FLASH_RECORD_S record = {0x100, 0x1000, profile.Layout[FLASH_SlotRegion(c.slot)].Offset};
        FLASH_PLAN_S plan = FLASH_PlanWrite(SlotJob(profile, c.slot, record, c.root, c.single));
        // A refused plan would have no file to read back and so would satisfy the rows expecting
        // none for the wrong reason. A failure here ends the test, and later rows are not run.
        ASSERT_TRUE(plan.Refusal.empty()) << plan.Refusal.c_str();
        // In a build with kBuildNandReadBack off, no row may ask for a read back, so the table
        // holds for both settings.
        EXPECT_EQ(plan.ReadBackFile != nullptr, c.readBack && kBuildNandReadBack);
        if (plan.ReadBackFile != nullptr) {
            EXPECT_STREQ(plan.ReadBackFile, P);
            // The range has to repeat the record's place in the package, since the image starts
            // 0x100 bytes into the file and not at its beginning.
            EXPECT_EQ(plan.ReadBackRange.FileOffset, 0x100u);
            EXPECT_EQ(plan.ReadBackRange.FileLength, 0x1000u);
        }
    }
}

// Each flash tool's deadline grows with its work: the erase with the
// partition it erases, the write with the image (on NOR a copy erases only
// the blocks it writes; erasing the configuration partition is its write).
TEST(FlashPlan, DeadlinesFollowTheWork) {
    constexpr uint64_t kMiB = 1 << 20;
    // With no bytes to handle, the base time alone remains.
    EXPECT_EQ(FLASH_ToolDeadline(FLASH_KIND_NAND, 0), kBuildFlashDeadline);
    // A started MiB counts in full: 1 byte costs one MiB's seconds, and 3 MiB plus 1 byte costs
    // four.
    EXPECT_EQ(FLASH_ToolDeadline(FLASH_KIND_NAND, 1),
              kBuildFlashDeadline + kBuildFlashSecondsPerMiBNand);
    EXPECT_EQ(FLASH_ToolDeadline(FLASH_KIND_NAND, 3 * kMiB + 1),
              kBuildFlashDeadline + 4 * kBuildFlashSecondsPerMiBNand);
    // An exact multiple is not rounded up further, and NOR uses its own rate per MiB.
    EXPECT_EQ(FLASH_ToolDeadline(FLASH_KIND_NOR, 2 * kMiB),
              kBuildFlashDeadline + 2 * kBuildFlashSecondsPerMiBNor);

    struct Case {
        const char* name;
        int profile;
        int slot;
        uint32_t length;
        uint64_t erased; // bytes the erase deadline is for (0: no erase)
        // Bytes the write deadline is for; 0 skips the checks on the write command. For the NOR
        // configuration this is the region's size and not the record's 0x1000 bytes, because its
        // write erases the whole partition.
        uint64_t written;
    };
    const Case cases[] = {
        {"NAND kernel", 7, SLOT_KERNEL, 5 * kMiB, Bound(7).Layout[4].Size, 5 * kMiB},
        {"NAND configuration", 7, SLOT_CONFIG, 0x1000, Bound(7).Layout[3].Size, 0},
        {"NOR kernel", 3, SLOT_KERNEL, 0x1000, 0, 0x1000},
        {"NOR configuration", 3, SLOT_CONFIG, 0x1000, 0, Bound(3).Layout[3].Size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BOARD_PROFILE_S profile = Bound(c.profile);
        FLASH_RECORD_S record = {0, c.length, profile.Layout[FLASH_SlotRegion(c.slot)].Offset};
        // JFFS2 makes the NAND configuration row plan an erase, which UBI would not. The package
        // size of 64 MiB leaves room for the 5 MiB kernel, so no row is refused for lying outside
        // it.
        FLASH_PLAN_S plan =
            FLASH_PlanWrite(SlotJob(profile, c.slot, record, J, false, P, 64 * kMiB));
        ASSERT_TRUE(plan.Refusal.empty()) << plan.Refusal.c_str();
        if (c.erased != 0) {
            EXPECT_FALSE(plan.Erase.empty());
            // Computed from the size of the partition, however short the image is: the NAND
            // configuration record is 0x1000 bytes, yet the deadline covers its whole region.
            EXPECT_EQ(plan.EraseDeadline, FLASH_ToolDeadline(profile.FlashKind, c.erased));
        }
        if (c.written != 0) {
            EXPECT_FALSE(plan.Write.empty());
            EXPECT_EQ(plan.WriteDeadline, FLASH_ToolDeadline(profile.FlashKind, c.written));
        }
    }
}

// A tool still running at its deadline (here one that stops itself on its
// first run) is killed and counts as a failed attempt; the next attempt runs.
TEST(FlashRun, AToolPastItsDeadlineIsAFailedAttempt) {
    testutil::TempDir dir;
    std::string tool = dir / "tool";
    // Its existence tells the script that it has run before, which carries the state from the
    // first attempt to the second.
    std::string mark = dir / "ran";
    // The first run creates the mark and then stops its own shell, which never exits by itself but
    // can still be killed. The second run finds the mark, skips that branch and exits with 0.
    testutil::WriteFile(tool, "#!/bin/sh\nif [ ! -e " + mark + " ]; then touch " + mark +
                                  "; kill -STOP $$; fi\nexit 0\n");
    // The plan runs the script by its path, so it needs execute permission.
    chmod(tool.c_str(), 0755);
    FLASH_PLAN_S plan;
    // Selects the NOR wording that the expected failure message below contains.
    plan.Nor = true;
    plan.Write.set(tool);
    // The first attempt lasts until this deadline, so one second keeps the test short.
    plan.WriteDeadline = 1;
    // Capturing has to begin before the run and end before the checks, so that the output can be
    // searched and also shown when a check fails.
    testing::internal::CaptureStdout();
    int r = FLASH_RunPlan(plan, "/dev/mtd4");
    std::string out = testing::internal::GetCapturedStdout();
    // One failed attempt followed by a good one counts as success overall.
    EXPECT_EQ(r, 0) << out;
    // The text spans two lines on purpose: the failure of attempt 0, with error -1, must directly
    // follow the notice that the tool was killed.
    EXPECT_NE(
        out.find(" did not end within 1 seconds: killed\nNOR flash write failed[0] error [-1]\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Write flash over."), std::string::npos) << out;
}

TEST(FlashPlan, SlotsOfDevicesAndTheirRegions) {
    // The same device can belong to different slots in different profiles: /dev/mtd9 is the slave
    // boot loader in profile 7 and the TV configuration in profile 6. A lookup therefore needs the
    // profile as well as the device name.
    BOARD_PROFILE_S p7 = Bound(7);
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd1"), SLOT_UBOOT);
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd3"), SLOT_CONFIG);
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd9"), SLOT_SLAVE_UBOOT);
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd11"), SLOT_SLAVE_PROGRAM);
    // the environment and logo slots are never written
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd2"), -1);
    EXPECT_EQ(FLASH_FindSlot(p7, "/dev/mtd8"), -1);
    // A missing device name gives -1, just like a device without a writable slot.
    EXPECT_EQ(FLASH_FindSlot(p7, nullptr), -1);
    EXPECT_EQ(FLASH_FindSlot(Bound(6), "/dev/mtd9"), SLOT_TVCONFIG);

    // Region numbers are not always the number in the device name: the TV configuration is
    // /dev/mtd9 in profile 6 but region 16. The rows giving -1 cover slots that are not written
    // and both ends of the range, with -1 just below the first slot and kProfileSlots just past
    // the last.
    const std::vector<std::pair<int, int>> regions = {{SLOT_UBOOT, 1},
                                                      {SLOT_CONFIG, 3},
                                                      {SLOT_KERNEL, 4},
                                                      {SLOT_PROGRAM, 5},
                                                      {SLOT_WEB, 6},
                                                      {SLOT_SLAVE_UBOOT, 9},
                                                      {SLOT_SLAVE_KERNEL, 10},
                                                      {SLOT_SLAVE_PROGRAM, 11},
                                                      {SLOT_TVCONFIG, 16},
                                                      {0, -1},
                                                      {2, -1},
                                                      {SLOT_BOOTLOGO, -1},
                                                      {-1, -1},
                                                      {kProfileSlots, -1}};
    for (auto [slot, region] : regions) {
        EXPECT_EQ(FLASH_SlotRegion(slot), region) << slot;
    }
    // the region of each slot is the partition its device names
    const FLASH_REGION_S* layout = FLASH_FindLayout(7);
    // Checks the numbers above against the layouts themselves, so reordering a layout without
    // adapting the slot mapping would be noticed for these two slots.
    EXPECT_STREQ(layout[FLASH_SlotRegion(SLOT_SLAVE_KERNEL)].Name, "kernel_slave");
    EXPECT_STREQ(FLASH_FindLayout(6)[FLASH_SlotRegion(SLOT_TVCONFIG)].Name, "tvconfig");
}

} // namespace
