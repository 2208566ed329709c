// The checksum pass over a package file: both ways of running it against the
// one-table reference over the whole region, at the block boundaries where
// the pieces are joined, and its failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "run/fd.h"
#include "test_files.h"

namespace {

std::string RandomText(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

TEST(CrcShift, CarriesAValueOverZeroBytesAndJoinsPieces) {
    const std::string zeros(70000, '\0');
    for (uint32_t start : {0x1u, 0xFFFFFFFFu, 0x80000000u, 0x12345678u}) {
        for (std::size_t n : {0, 1, 3, 4, 5, 64, 4096, 65537, 70000}) {
            EXPECT_EQ(crcimpl::ShiftCrc(start, n),
                      UPDATE_CrcRun(CRC_PATH_ONE_TABLE, zeros.data(), n, start))
                << start << " over " << n;
        }
    }
    const std::string data = RandomText(9000, 7);
    for (std::size_t cut : {0, 1, 4095, 4500, 8999, 9000}) {
        uint32_t a = UPDATE_CountCrc(data.data(), cut, kCrcInit);
        uint32_t b = UPDATE_CountCrc(data.data() + cut, data.size() - cut, 0);
        EXPECT_EQ(crcimpl::ShiftCrc(a, data.size() - cut) ^ b,
                  UPDATE_CountCrc(data.data(), data.size(), kCrcInit))
            << "cut at " << cut;
    }
}

// Region sizes around the 256 KiB blocks that the two workers take in turn:
// empty, inside the first block, at and around every boundary of the first
// few blocks, and an odd number of whole blocks plus a tail.
TEST(CrcPass, BothWaysMatchTheReferenceAtEveryBlockBoundary) {
    TempDir dir;
    constexpr std::size_t kBlock = kPackageBufferSize;
    const std::string data = RandomText(4096 + 7 * kBlock + 100, 11);
    std::vector<std::size_t> regions = {
        0, 1, 4095, kBlock - 1, 5 * kBlock + 12345, 7 * kBlock + 100};
    for (std::size_t k = 1; k <= 4; ++k) {
        for (std::size_t d : {kBlock * k - 1, kBlock * k, kBlock * k + 1}) {
            regions.push_back(d);
        }
    }
    for (std::size_t region : regions) {
        SCOPED_TRACE("region of " + std::to_string(region) + " bytes");
        std::string path = dir.write("pkg.bin", data.substr(0, 4096 + region));
        uint32_t want = UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data.data() + 4096, region, kCrcInit);
        for (auto pass : {crcimpl::CRC_PASS_SPLIT, crcimpl::CRC_PASS_SEQUENTIAL}) {
            UniqueFd fd(::open(path.c_str(), O_RDONLY));
            ASSERT_TRUE(fd.ok());
            uint32_t got = 0;
            ASSERT_EQ(crcimpl::CountFdCrc(fd.get(), &got, pass), 0) << pass;
            EXPECT_EQ(got, want) << pass;
        }
        UniqueFd fd(::open(path.c_str(), O_RDONLY));
        uint32_t got = 0;
        ASSERT_EQ(UPDATE_CountFileCrc(fd.get(), &got), 0);
        EXPECT_EQ(got, want);
        EXPECT_EQ(UPDATE_CheckCrc(want, path.c_str()), 0);
        EXPECT_EQ(UPDATE_CheckCrc(want ^ 1, path.c_str()), -1);
    }
    // A file shorter than 4096 bytes has an empty region.
    std::string stub = dir.write("stub.bin", data.substr(0, 100));
    UniqueFd fd(::open(stub.c_str(), O_RDONLY));
    uint32_t got = 0;
    ASSERT_EQ(UPDATE_CountFileCrc(fd.get(), &got), 0);
    EXPECT_EQ(got, kCrcInit);
}

TEST(CrcPass, FailuresGiveTheirConsoleMessages) {
    TempDir dir;
    // A pipe cannot be positioned at 4096.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    UniqueFd readEnd(p[0]), writeEnd(p[1]);
    uint32_t crc = 7;
    std::string out = Console([&] { EXPECT_EQ(UPDATE_CountFileCrc(readEnd.get(), &crc), -1); });
    EXPECT_EQ(out, "lseek packet file failed!\n");
    EXPECT_EQ(crc, 7u);

    // A directory can be positioned but not read.
    for (auto pass : {crcimpl::CRC_PASS_SPLIT, crcimpl::CRC_PASS_SEQUENTIAL}) {
        UniqueFd dirFd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(dirFd.ok());
        out = Console([&] { EXPECT_EQ(crcimpl::CountFdCrc(dirFd.get(), &crc, pass), -1); });
        EXPECT_EQ(out, "read head file failed!\n") << pass;
        EXPECT_EQ(crc, 7u);
    }
    out = Console([&] { EXPECT_EQ(UPDATE_CheckCrc(0, dir.path.c_str()), -1); });
    EXPECT_EQ(out, "read head file failed!\n");
}

// Run inside the virtual recorder by tests/e2e/test_checksum_faults.py, with
// one read of the device failing (its 5th): whichever worker meets it, the
// pass fails, and the next passes, without the fault, agree.
TEST(RecorderFault, ReadErrorInsideTheRegionFailsThePass) {
    const char* device = std::getenv("VREC_CRC_FAULT_DEVICE");
    if (device == nullptr) {
        GTEST_SKIP() << "needs the virtual recorder with a read fault on a device";
    }
    UniqueFd fd(::open(device, O_RDONLY));
    ASSERT_TRUE(fd.ok()) << device;
    uint32_t first = 7;
    std::string out = Console(
        [&] { EXPECT_EQ(crcimpl::CountFdCrc(fd.get(), &first, crcimpl::CRC_PASS_SPLIT), -1); });
    EXPECT_EQ(out, "read head file failed!\n");
    EXPECT_EQ(first, 7u);
    uint32_t sequential = 0;
    uint32_t split = 0;
    ASSERT_EQ(crcimpl::CountFdCrc(fd.get(), &sequential, crcimpl::CRC_PASS_SEQUENTIAL), 0);
    ASSERT_EQ(crcimpl::CountFdCrc(fd.get(), &split, crcimpl::CRC_PASS_SPLIT), 0);
    EXPECT_EQ(split, sequential);
}

} // namespace
