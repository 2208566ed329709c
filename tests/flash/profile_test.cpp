/*
 * Checks the compiled board tables against a second copy written as text, then the lookups on the
 * bound profile and two routines that work on the kernel's partition list. Each text entry becomes
 * one parameterized test, which turns the compiled slots back into text and parses the layout text
 * into numbers, so that a mismatch shows up whichever side changed. The getters used without a
 * profile number need a profile to be bound first. The last test runs in the recorder, where it
 * reads the real partition list and compares it with the commands printed.
 */
#include "flash/profile.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/jffs2.h"
#include "run/exec.h"
#include "testutil.h"

namespace {

// The catalogue as the board documentation writes it, parsed here so that the
// compiled tables are checked against an independent transcription.
struct ProfileText {
    // Key for both lookups, the profile and its layout. It also forms the test's name, so it must
    // be unique in the list.
    int number;
    int boardFlag;
    int flashKind;
    uint32_t mask;
    // Slots 0 to 13: "-" or "index device".
    std::vector<std::string> slots;
    // Regions: "n "name" offset+size; ...".
    std::string layout;
};

// A change to a compiled table needs the same change here, made by hand: copying the table's
// output would make the check meaningless. Each entry must write out all its slots, because the
// test indexes them without looking at the vector's length. Regions that are left out are not
// ignored but are required to be empty.
const ProfileText
    kProfiles[] =
        {
            {0,
             1,
             2,
             0xff,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5",
              "5 /dev/mtd6", "9 /dev/mtd7", "-", "-", "-", "-", "-", "-"},
             R"(0 "chip" 0x0+0x8000000; 1 "uboot" 0x0+0xc0000; 2 "env" 0xc0000+0x80000; 3 "config" 0x200000+0x800000; 4 "kernel" 0xa00000+0x800000; 5 "program" 0x1200000+0x6880000; 6 "ActiveX" 0x7b00000+0x500000; 7 "backenv" 0x7aa0000+0x20000; 8 "custom" 0x7ac0000+0x40000; 12 "bootlogo_zh.gz" 0x1c0000+0x40000; 13 "bootlogo_en.gz" 0x180000+0x40000; 14 "bootlogo_non.gz" 0x140000+0x40000; 17 "erasecnt" 0x7a80000+0x20000)"},
            {1,
             1,
             2,
             0x1f,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5", "-",
              "9 /dev/mtd6", "-", "-", "-", "-", "-", "-"},
             R"(0 "chip" 0x0+0x8000000; 1 "uboot" 0x0+0xc0000; 2 "env" 0xc0000+0x80000; 3 "config" 0x200000+0xa00000; 4 "kernel" 0xc00000+0x800000; 5 "program" 0x1400000+0x5f80000; 6 "ActiveX" 0x7400000+0xc00000; 7 "backenv" 0x73a0000+0x20000; 8 "custom" 0x73c0000+0x40000; 12 "bootlogo_zh.gz" 0x1c0000+0x40000; 13 "bootlogo_en.gz" 0x180000+0x40000; 14 "bootlogo_non.gz" 0x140000+0x40000; 17 "erasecnt" 0x7380000+0x20000)"},
            {2,
             1,
             2,
             0x1f,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5",
              "5 /dev/mtd6", "9 /dev/mtd7", "-", "-", "-", "-", "-", "-"},
             R"(0 "chip" 0x0+0x1000000; 1 "uboot" 0x0+0x40000; 2 "env" 0x40000+0x10000; 3 "config" 0x50000+0x60000; 4 "kernel" 0xb0000+0x1b0000; 5 "program" 0x260000+0xc80000; 6 "ActiveX" 0xf00000+0x100000; 7 "backenv" 0xee0000+0x10000; 8 "custom" 0xef0000+0x10000; 12 "bootlogo_zh.gz" 0x41000+0x5000; 13 "bootlogo_en.gz" 0x46000+0x5000; 14 "bootlogo_non.gz" 0x4b000+0x5000)"},
            {3,
             0,
             1,
             0x7ff,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5",
              "5 /dev/mtd6", "9 /dev/mtd8", "1 /dev/mtd2", "7 /dev/mtd2", "11 /dev/mtd9",
              "12 /dev/mtd10", "13 /dev/mtd11", "-"},
             R"(0 "chip" 0x0+0x2000000; 1 "uboot" 0x0+0x60000; 2 "env" 0x60000+0x10000; 3 "config" 0xa0000+0x1d0000; 4 "kernel" 0x270000+0x300000; 5 "program" 0x570000+0xf50000; 6 "ActiveX" 0x14e0000+0x200000; 7 "backenv" 0x14c0000+0x10000; 8 "custom" 0x14d0000+0x10000; 9 "uboot_slave" 0x16e0000+0x20000; 10 "kernel_slave" 0x1700000+0x300000; 11 "program_slave" 0x1a00000+0x600000; 12 "bootlogo_zh.gz" 0x70000+0x10000; 13 "bootlogo_en.gz" 0x80000+0x10000; 14 "bootlogo_non.gz" 0x90000+0x10000)"},
            {4,
             1,
             1,
             0xff,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5",
              "5 /dev/mtd7", "9 /dev/mtd8", "1 /dev/mtd2", "7 /dev/mtd2", "-", "-", "-", "-"},
             R"(0 "chip" 0x0+0x800000; 1 "uboot" 0x0+0x40000; 2 "env" 0x40000+0x10000; 3 "config" 0x50000+0x60000; 4 "kernel" 0xb0000+0x150000; 5 "program" 0x200000+0x600000; 12 "bootlogo_zh.gz" 0x41000+0x5000; 13 "bootlogo_en.gz" 0x46000+0x5000; 14 "bootlogo_non.gz" 0x4b000+0x5000)"},
            {5,
             1,
             1,
             0x107f,
             {"0 /dev/parttable", "1 /dev/sda1", "10 /dev/bootlogo_zh", "2 /dev/sda7",
              "3 /dev/sda3", "4 /dev/sda8", "5 /dev/sda6", "-", "6 /dev/bootlogo_en",
              "7 /dev/bootlogo_non", "-", "14 /dev/sda5", "-", "-"},
             R"(0 "ssd_or_emmc" 0x0+0x0; 1 "boot" 0x100000+0x4000000; 2 "env" 0x4100000+0x100000; 3 "cfg" 0x1c300000+0x40000000; 4 "kernel" 0x4200000+0x8000000; 5 "program" 0x80000000+0x40000000; 6 "ActiveX" 0x14300000+0x8000000; 7 "backenv" 0xc200000+0x100000; 8 "custom" 0x5c600000+0x100000; 10 "kernel_slave" 0xc300000+0x8000000; 12 "bootlogo_zh.gz" 0x5c400000+0x100000; 13 "bootlogo_en.gz" 0x5c300000+0x100000; 14 "bootlogo_non.gz" 0x5c500000+0x100000)"},
            {6,
             1,
             2,
             0x8ff,
             {"-", "0 /dev/mtd1", "-", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5", "5 /dev/mtd6",
              "9 /dev/mtd7", "-", "-", "-", "-", "-", "14 /dev/mtd9"},
             R"(0 "chip" 0x1c0000+0x7e40000; 1 "uboot" 0x1c0000+0x480000; 2 "fenv" 0x840000+0x80000; 3 "config" 0xa40000+0x800000; 4 "kernel" 0x1240000+0x1200000; 5 "program" 0x2440000+0x4500000; 6 "ActiveX" 0x7400000+0xc00000; 7 "backenv" 0x6960000+0x20000; 8 "custom" 0x7380000+0x80000; 12 "bootlogo_zh.gz" 0x9c0000+0x80000; 13 "bootlogo_en.gz" 0x940000+0x80000; 14 "bootlogo_non.gz" 0x8c0000+0x80000; 15 "env" 0x640000+0x200000; 16 "tvconfig" 0x6980000+0xa00000; 17 "erasecnt" 0x6940000+0x20000)"},
            {7,
             1,
             2,
             0x7ff,
             {"-", "0 /dev/mtd1", "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5",
              "5 /dev/mtd6", "9 /dev/mtd8", "1 /dev/mtd2", "7 /dev/mtd2", "11 /dev/mtd9",
              "12 /dev/mtd10", "13 /dev/mtd11", "-"},
             R"(0 "chip" 0x0+0x8000000; 1 "uboot" 0x0+0xc0000; 2 "env" 0xc0000+0x80000; 3 "config" 0x2c0000+0xa00000; 4 "kernel" 0xcc0000+0x800000; 5 "program" 0x14c0000+0x55e0000; 6 "ActiveX" 0x6ac0000+0x800000; 7 "backenv" 0x72c0000+0x80000; 8 "custom" 0x7340000+0x100000; 9 "uboot_slave" 0x7440000+0x80000; 10 "kernel_slave" 0x74c0000+0x300000; 11 "program_slave" 0x77c0000+0x840000; 12 "bootlogo_zh.gz" 0x140000+0x80000; 13 "bootlogo_en.gz" 0x1c0000+0x80000; 14 "bootlogo_non.gz" 0x240000+0x80000; 17 "erasecnt" 0x6aa0000+0x20000)"},
            {8,
             1,
             2,
             0xff,
             {"-", "0 /dev/mtd1",
              "1 /dev/mtd2", "2 /dev/mtd3", "3 /dev/mtd4", "4 /dev/mtd5", "5 /dev/mtd6", "9 /dev/mtd7", "-", "-", "-", "-", "-", "-"},
             R"(0 "chip" 0x0+0x8000000; 1 "uboot" 0x0+0xc0000; 2 "fenv" 0x140000+0x80000; 3 "config" 0x340000+0xa00000; 4 "kernel" 0xd40000+0x800000; 5 "program" 0x1ec0000+0x6140000; 6 "ActiveX" 0x1540000+0x7e0000; 7 "backenv" 0x1d40000+0x80000; 8 "custom" 0x1dc0000+0x100000; 12 "bootlogo_zh.gz" 0x1c0000+0x80000; 13 "bootlogo_en.gz" 0x240000+0x80000; 14 "bootlogo_non.gz" 0x2c0000+0x80000; 15 "env" 0xc0000+0x80000; 17 "erasecnt" 0x1d20000+0x20000)"},
};

class Profiles : public ::testing::TestWithParam<ProfileText> {};

// Compares one profile completely: the plain fields, then each slot, then the listed regions and
// at last those not listed. The pointers are checked with ASSERT because the lines after them
// dereference them, while the EXPECT checks let one run report each difference.
TEST_P(Profiles, MatchTheCatalogue) {
    const ProfileText& t = GetParam();
    const BOARD_PROFILE_S* p = FLASH_FindProfile(t.number);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->BoardFlag, t.boardFlag);
    EXPECT_EQ(p->FlashKind, t.flashKind);
    EXPECT_EQ(p->CapabilityMask, t.mask);
    for (int s = 0; s < kProfileSlots; ++s) {
        // Rebuilds the text form of a slot, such as "9 /dev/mtd7" for image index 9. Index 0 is
        // valid with a device, so emptiness is decided by the device pointer. An empty slot with
        // an index left in it gives "?", which matches no entry.
        std::string got = p->Slots[s].Device == nullptr
                              ? (p->Slots[s].ImageIndex == 0 ? "-" : "?")
                              : std::to_string(p->Slots[s].ImageIndex) + " " + p->Slots[s].Device;
        EXPECT_EQ(got, t.slots[static_cast<std::size_t>(s)])
            << "profile " << t.number << " slot " << s;
    }

    const FLASH_REGION_S* layout = FLASH_FindLayout(t.number);
    ASSERT_NE(layout, nullptr);
    // The text doesn't carry erase sizes, so they are derived from the number: 64 KiB for profiles
    // 2 to 4 and 128 KiB for the others. A new profile has to be placed on the right side of this.
    const uint32_t erase = (t.number >= 2 && t.number <= 4) ? 0x10000 : 0x20000;
    std::vector<bool> listed(kLayoutRegions, false);
    // Each entry reads: n "name" 0xOFFSET+0xSIZE, entries separated by "; ".
    std::istringstream entries(t.layout);
    std::string entry;
    // Splitting at the semicolon leaves a space in front of later entries, which the leading space
    // in the scan format skips. A region name must not contain a semicolon.
    while (std::getline(entries, entry, ';')) {
        int n = -1;
        char name[32] = {};
        unsigned long offset = 0;
        unsigned long size = 0;
        // For 2 "env" 0xc0000+0x80000 this gives n = 2, the name env, and the two numbers, as %lx
        // accepts the 0x prefix. The limit of 31 leaves room for the terminator in name. Fewer
        // than four conversions stop the test before n is used as an index.
        ASSERT_EQ(std::sscanf(entry.c_str(), " %d \"%31[^\"]\" %lx+%lx", &n, name, &offset, &size),
                  4)
            << entry;
        // The number indexes both the marks and the layout directly, so the text may only use 0 to
        // kLayoutRegions - 1.
        listed[static_cast<std::size_t>(n)] = true;
        const FLASH_REGION_S& r = layout[n];
        EXPECT_STREQ(r.Name, name) << "profile " << t.number << " region " << n;
        EXPECT_EQ(r.Offset, offset) << t.number << "/" << n;
        EXPECT_EQ(r.Size, size) << t.number << "/" << n;
        EXPECT_EQ(r.EraseSize, erase) << t.number << "/" << n;
        bool logo = n >= 12 && n <= 14;
        // The flag isn't in the text either. It is 0 for regions 12 to 14 in all profiles but 3,
        // and for region 8 in profile 5; each other listed region has 1.
        bool flagZero = (logo && t.number != 3) || (n == 8 && t.number == 5);
        EXPECT_EQ(r.Flag, flagZero ? 0u : 1u) << t.number << "/" << n;
    }
    // Catches a region that the table has and the text lacks. Profile 4, for example, lists
    // nothing for 6 to 11 and 15 to 17, so those entries must be zero in every byte, the name and
    // erase size included.
    for (int n = 0; n < kLayoutRegions; ++n) {
        if (!listed[static_cast<std::size_t>(n)]) {
            FLASH_REGION_S zero = {};
            EXPECT_EQ(std::memcmp(&layout[n], &zero, sizeof zero), 0)
                << "profile " << t.number << " region " << n << " should be empty";
        }
    }
}

// Names each case after its profile number, such as P7, instead of its position in the list. A
// failure then points to the profile, and the name stays the same when entries are moved.
INSTANTIATE_TEST_SUITE_P(Catalogue, Profiles, ::testing::ValuesIn(kProfiles), [](const auto& info) {
    std::string name = "P";
    return name.append(std::to_string(info.param.number));
});

TEST(Profiles, BuiltInIsBoundWithItsLayout) {
    // Must come first, because the getters below take no profile number and answer from the bound
    // profile.
    ASSERT_EQ(FLASH_LoadProfile(), 0);
    // Compares pointers, so the bound profile has to refer to the catalogue's own layout and not
    // to a copy.
    EXPECT_EQ(FLASH_Profile().Layout, FLASH_FindLayout(kBuiltInProfile));
    EXPECT_EQ(FLASH_GetCapabilityMask(), FLASH_FindProfile(kBuiltInProfile)->CapabilityMask);
    // One past the highest number in the list above, and then one below the lowest.
    EXPECT_EQ(FLASH_FindProfile(9), nullptr);
    EXPECT_EQ(FLASH_FindLayout(-1), nullptr);
    // Can fail only when the built-in profile is 7; for another one it holds whatever the lookup
    // returns.
    EXPECT_FALSE(FLASH_IsSlotDevice(SLOT_TVCONFIG, "/dev/mtd9") && kBuiltInProfile == 7);
    // A slot without a device holds a null pointer, as slot 0 does in most profiles, and null must
    // not match it.
    EXPECT_FALSE(FLASH_IsSlotDevice(0, nullptr));
    // The values below are those of profile 7, so a build with another profile skips them.
    if (kBuiltInProfile == 7) {
        // Comparing with the whole mask demands all four bits; a test for nonzero would pass with
        // one of them.
        EXPECT_EQ(FLASH_GetCapabilityMask() & 0xa3, 0xa3u);
        EXPECT_EQ(FLASH_GetCapabilityMask() & 0x800, 0u);
        EXPECT_STREQ(FLASH_GetDevice(SLOT_KERNEL), "/dev/mtd4");
        // Slots and images are numbered separately: in profile 7, image 13 stands in slot 12. The
        // region number in the next check is a third numbering.
        EXPECT_EQ(FLASH_GetImageIndex(SLOT_SLAVE_PROGRAM), 13);
        EXPECT_EQ(FLASH_GetRegionSize(10), 0x300000u);
        EXPECT_TRUE(FLASH_IsSlotDevice(SLOT_WEB, "/dev/mtd6"));
    }
}

TEST(CountMtd, CountsPartitionLines) {
    testutil::TempDir dir;
    std::string list = "dev:    size   erasesize  name\n";
    // Twelve entries bring in two-digit numbers, mtd10 and mtd11. The heading starts with "dev"
    // and must not count.
    for (int i = 0; i < 12; ++i) {
        list += "mtd" + std::to_string(i) + ": 00800000 00020000 \"part\"\n";
    }
    // A very long line is read in pieces; its tail must not count again.
    list += "x" + std::string(600, ' ') + "mtd tail\n";
    testutil::WriteFile(dir / "mtd", list);
    EXPECT_EQ(FLASH_CountMtd((dir / "mtd").c_str()), 12);

    // A zero byte inside a line neither ends it nor hides the next one.
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, where a plain literal would be cut at the first one. The
    // last line has a zero byte inside "mtd" and so doesn't count, which leaves 2.
    testutil::WriteFile(dir / "mtd", "dev: x\0y\nmtd0: a\nmtd1: b\nmt\0d2\n"s);
    EXPECT_EQ(FLASH_CountMtd((dir / "mtd").c_str()), 2);

    testing::internal::CaptureStdout();
    // A list that can't be opened counts as no partitions, not as a negative error value, and the
    // message goes to standard output.
    EXPECT_EQ(FLASH_CountMtd((dir / "missing").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open No such file or directory\n");
}

} // namespace

namespace {

TEST(InRecorderJffs2, StopsTheCollectorOfEveryPartition) {
    SKIP_UNLESS_IN_RECORDER();
    // The kernel's list: a heading and one "mtdN: ..." line per partition.
    std::istringstream list(testutil::ReadFile("/proc/mtd"));
    std::string line;
    int partitions = 0;
    while (std::getline(list, line)) {
        // Looks at the start of the line only, so the heading is not counted.
        partitions += line.rfind("mtd", 0) == 0 ? 1 : 0;
    }
    // With a single partition, a routine that stopped only the first collector would pass.
    ASSERT_GT(partitions, 1);
    std::string expected;
    for (int i = 0; i < partitions; ++i) {
        // One command per partition, numbered from 0 upwards without gaps. The exact comparison
        // below also fails on an extra command, a missing one or another order.
        expected += "kill cmd killall -9 jffs2_gcd_mtd" + std::to_string(i) + "\n";
    }
    testing::internal::CaptureStdout();
    FLASH_KillJffs2Gc();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

} // namespace
