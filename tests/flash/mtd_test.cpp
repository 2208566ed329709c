// The MTD interface's range arithmetic and its refusals, and flashcp's checks
// before it erases: all 64-bit, none cut to 32 bits. Device behaviour is
// covered end to end in the virtual recorder.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>

#include <gtest/gtest.h>

#include "flash/flashcp.h"
#include "flash/mtd.h"
#include "run/fd.h"
#include "testutil.h"

namespace {

// The units are 64-bit so that products such as 4 * GiB don't wrap before they reach the code
// under test.
constexpr uint64_t KiB = 1024;
constexpr uint64_t GiB = uint64_t{1} << 30;

// Describes a device without opening one. The fields not set here stay zero.
MTD_INFO_S Device(uint64_t size, uint32_t eraseSize) {
    MTD_INFO_S info = {};
    info.Type = MTD_TYPE_NOR;
    info.Size = size;
    info.EraseSize = eraseSize;
    return info;
}

TEST(Mtd, RangesAndBlockCounts) {
    // 3 MiB in 64 KiB blocks, so 48 blocks. An empty range may start exactly at the end, but not
    // one byte later.
    const MTD_INFO_S dev = Device(3 * 1024 * KiB, 64 * KiB);
    EXPECT_TRUE(MTD_RangeFits(dev, 0, dev.Size));
    EXPECT_TRUE(MTD_RangeFits(dev, dev.Size, 0));
    EXPECT_FALSE(MTD_RangeFits(dev, 0, dev.Size + 1));
    EXPECT_FALSE(MTD_RangeFits(dev, dev.Size - 1, 2));
    EXPECT_FALSE(MTD_RangeFits(dev, dev.Size + 1, 0));
    EXPECT_FALSE(MTD_RangeFits(dev, 4 * GiB, 16));        // not cut to 32 bits
    // 16 + (UINT64_MAX - 8) wraps to 7, which would seem to fit if the check simply added offset
    // and length.
    EXPECT_FALSE(MTD_RangeFits(dev, 16, UINT64_MAX - 8)); // no wrap-around
    EXPECT_FALSE(MTD_RangeFits(dev, UINT64_MAX, 2));

    EXPECT_EQ(MTD_BlockCount(dev, 0, 0), 0u);
    EXPECT_EQ(MTD_BlockCount(dev, 0, 1), 1u);
    EXPECT_EQ(MTD_BlockCount(dev, 0, 3 * 64 * KiB + 1), 4u);
    // Two bytes that straddle a boundary touch blocks 0 and 1. Rounding the length up without
    // regard to the offset would give 1.
    EXPECT_EQ(MTD_BlockCount(dev, 64 * KiB - 1, 2), 2u);
    const MTD_INFO_S big = Device(8 * GiB, 128 * KiB);
    // The length is 0xffffffff. Adding the block size less one to round up would overflow 32 bits,
    // while the right answer is 4 GiB / 128 KiB = 32768.
    EXPECT_EQ(MTD_BlockCount(big, 0, 4 * GiB - 1), 32768u);
    EXPECT_EQ(MTD_BlockCount(big, 4 * GiB, 128 * KiB), 1u);
}

TEST(Mtd, OpenAndInfoKeepTheSystemError) {
    testutil::TempDir dir;
    MTD_DEV_S dev;
    EXPECT_EQ(MTD_Open((dir / "none").c_str(), O_RDWR, dev), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(dev.Fd.ok());
    EXPECT_EQ(MTD_Open(nullptr, O_RDWR, dev), -1);
    EXPECT_EQ(errno, EINVAL);

    testutil::WriteFile(dir / "plain", "data");
    ASSERT_EQ(MTD_Open((dir / "plain").c_str(), O_RDWR, dev), 0);
    // a regular file answers ENOTTY (ENOSYS under a user-mode emulator)
    EXPECT_EQ(MTD_GetInfo(dev), -1);
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
    EXPECT_EQ(MTD_Erase(dev, 0, 64 * KiB), -1);
    EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << errno;
    EXPECT_EQ(MTD_IsBadBlock(dev, 0), -1);
    EXPECT_EQ(MTD_Unlock(dev, 0, 4 * GiB), -1); // beyond what the request can carry
    EXPECT_EQ(errno, EINVAL);

    // reads and writes at an offset leave the descriptor's position alone
    char buf[8] = {};
    // Eight bytes are asked for at offset 1 of a four-byte file, so three come back. Reaching the
    // end gives a short count, not an error.
    EXPECT_EQ(MTD_ReadAt(dev, 1, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "ata");
    // Success is 0 here, not the number of bytes as for the read.
    EXPECT_EQ(MTD_WriteAt(dev, 2, "XY", 2), 0);
    EXPECT_EQ(testutil::ReadFile(dir / "plain"), "daXY");
    // As a signed 64-bit file offset this would be -2, and it has to be refused with EINVAL.
    EXPECT_EQ(MTD_ReadAt(dev, UINT64_MAX - 1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Mtd, CountedWriteTellsWhatWasWritten) {
    MTD_DEV_S full;
    // Linux lets /dev/full be opened for writing but fails each write with ENOSPC, which gives a
    // full device without any setup.
    ASSERT_EQ(MTD_Open("/dev/full", O_WRONLY, full), 0);
    // Starts at a value that can't be right, so the 0 expected below proves that the failing call
    // stored its count.
    std::size_t written = 99;
    EXPECT_EQ(MTD_WriteAtCounted(full, 0, "abc", 3, written), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(written, 0u);
}

// A number is decimal, hexadecimal after 0x or octal after a leading 0, and the whole text must
// belong to it. So 0400000 is 131072, and 099 fails because 9 is no octal digit. Leading spaces
// and signs, which the strtoul family accepts, are refused.
TEST(Flashcp, NumbersAreWholeAndSixtyFourBit) {
    const struct {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"0x40000", true, 0x40000},
        {"0X10", true, 16},
        {"0400000", true, 0400000},
        {"0x100000000", true, uint64_t{1} << 32},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"12abc", false, 0},
        {"0x", false, 0},
        {"099", false, 0},
        {"", false, 0},
        {" 1", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1 ", false, 0},
    };
    for (const auto& c : cases) {
        // A successful parse must replace this value. After a failure the content is not checked,
        // so callers can't rely on it from this test.
        uint64_t value = 12345;
        EXPECT_EQ(FLASH_ParseNumber(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Flashcp, RangeIsCheckedBeforeAnythingIsErased) {
    const MTD_INFO_S nor = Device(3 * 1024 * KiB, 64 * KiB);
    // Length 0 means the whole file, but only with file offset 0. The last two columns count only
    // for accepted rows. For 0xffff0001 bytes in 64 KiB blocks the count is 0xffff full blocks and
    // one byte, so 0x10000; adding 0xffff in 32 bits would give 0.
    const struct {
        const char* name;
        uint64_t fileOffset, length, flashOffset, fileSize;
        MTD_INFO_S info;
        FLASHCP_CHECK_E check;
        uint64_t copied, blocks;
    } cases[] = {
        {"whole file", 0, 0, 0, 3 * 64 * KiB + 1, nor, FLASHCP_OK, 3 * 64 * KiB + 1, 4},
        {"empty file", 0, 0, 0, 0, nor, FLASHCP_OK, 0, 0},
        {"range of a package", 0x1234, 0x5000, 0x20000, 0x30000, nor, FLASHCP_OK, 0x5000, 1},
        {"to the end of the device", 0, 64 * KiB, nor.Size - 64 * KiB, 64 * KiB, nor, FLASHCP_OK,
         64 * KiB, 1},
        {"file offset with no length", 0x100, 0, 0, 0x20000, nor, FLASHCP_OUTSIDE_FILE, 0, 0},
        {"past the end of the file", 0x1fff0, 0x20, 0, 0x20000, nor, FLASHCP_OUTSIDE_FILE, 0, 0},
        {"offset beyond the file", 0x20001, 1, 0, 0x20000, nor, FLASHCP_OUTSIDE_FILE, 0, 0},
        {"wrapping file range", UINT64_MAX, 2, 0, 0x20000, nor, FLASHCP_OUTSIDE_FILE, 0, 0},
        {"file larger than the device", 0, 0, 0, nor.Size + 1, nor, FLASHCP_OUTSIDE_DEVICE, 0, 0},
        {"across the device end", 0, 2 * 64 * KiB, 0x2f0000, 0x20000, nor, FLASHCP_OUTSIDE_DEVICE,
         0, 0},
        // a 32-bit count would wrap to 0 blocks and erase nothing before writing
        {"length near 4 GiB", 0, 0xffff0001, 0, 5 * GiB, Device(8 * GiB, 64 * KiB), FLASHCP_OK,
         0xffff0001, 0x10000},
        {"length near 4 GiB on a small device", 0, 0xffff0001, 0, 5 * GiB, nor,
         FLASHCP_OUTSIDE_DEVICE, 0, 0},
        // a 32-bit offset would start the erase at block 0
        {"offset of 4 GiB", 0, 16, 4 * GiB, 16, nor, FLASHCP_OUTSIDE_DEVICE, 0, 0},
        {"offset of 4 GiB on a large device", 0, 16, 4 * GiB, 16, Device(8 * GiB, 64 * KiB),
         FLASHCP_OK, 16, 1},
        {"erase size 0", 0, 16, 0, 16, Device(nor.Size, 0), FLASHCP_ERASE_SIZE_ZERO, 0, 0},
    };
    for (const auto& c : cases) {
        FLASHCP_ARGS_S args;
        args.FileOffset = c.fileOffset;
        args.Length = c.length;
        args.FlashOffset = c.flashOffset;
        FLASHCP_RANGE_S range;
        EXPECT_EQ(FLASH_FlashcpCheck(args, c.fileSize, c.info, range), c.check) << c.name;
        if (c.check == FLASHCP_OK) {
            EXPECT_EQ(range.Length, c.copied) << c.name;
            EXPECT_EQ(range.Blocks, c.blocks) << c.name;
            // The flash offsets of the accepted rows are multiples of the erase size, so this says
            // nothing about an offset inside a block.
            EXPECT_EQ(range.EraseStart, c.flashOffset) << c.name;
        }
    }
}

} // namespace
