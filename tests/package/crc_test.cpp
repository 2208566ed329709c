/*
 * Holds the package checksum to a known value, then to itself. The one-table path serves as the
 * reference: other available paths must match it over many lengths and alignments, and
 * UPDATE_CountCrc, fed in pieces, must match it over the whole buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "package/crc.h"

namespace {

std::vector<uint8_t> RandomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

TEST(Crc, StandardCheckValueOnEveryPath) {
    const char* check = "123456789";
    for (int p = 0; p < CRC_PATH_COUNT; ++p) {
        auto path = static_cast<CrcPath>(p);
        // A path can be unavailable on the machine running the test, so it is skipped rather than
        // failed.
        if (!UPDATE_CrcPathAvailable(path)) {
            continue;
        }
        SCOPED_TRACE(UPDATE_CrcPathName(path));
        EXPECT_EQ(UPDATE_CrcRun(path, check, 9, kCrcInit), 0x0376E6E7u);
    }
    EXPECT_EQ(UPDATE_CountCrc(check, 9, kCrcInit), 0x0376E6E7u);
    // No final exclusive-or: nothing checksummed leaves the initial value.
    EXPECT_EQ(UPDATE_CountCrc(check, 0, kCrcInit), kCrcInit);
}

// Every path against the one-table reference over all short lengths, a few
// long ones and every start alignment within a cache line, from a running
// value that is not the initial one.
TEST(Crc, PathsMatchReferenceOverLengthsAndAlignments) {
    const auto data = RandomBytes(70000, 1);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 600; ++n) {
        lengths.push_back(n);
    }
    for (std::size_t n : {1023, 1024, 1025, 4095, 4096, 4097, 65536, 65537, 69000}) {
        lengths.push_back(n);
    }
    for (int p = 0; p < CRC_PATH_COUNT; ++p) {
        auto path = static_cast<CrcPath>(p);
        // The reference is left out because comparing it with itself would prove nothing.
        if (!UPDATE_CrcPathAvailable(path) || path == CRC_PATH_ONE_TABLE) {
            continue;
        }
        SCOPED_TRACE(UPDATE_CrcPathName(path));
        for (std::size_t align = 0; align < 64; ++align) {
            for (std::size_t n : lengths) {
                // Lengths above 4096 run only at alignments 0, 7, 14 up to 63, which keeps the run
                // short. The furthest read is 63 + 69000 = 69063, inside the 70000 bytes.
                if (align + n > data.size() || (align % 7 != 0 && n > 4096)) {
                    continue;
                }
                uint32_t start = 0x9E3779B9u ^ static_cast<uint32_t>(n);
                uint32_t want = UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data.data() + align, n, start);
                ASSERT_EQ(UPDATE_CrcRun(path, data.data() + align, n, start), want)
                    << "length " << n << " alignment " << align;
            }
        }
    }
}

TEST(Crc, RunningValueCarriesAcrossPieces) {
    const auto data = RandomBytes(300000, 2);
    uint32_t whole = UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data.data(), data.size(), kCrcInit);
    uint32_t crc = kCrcInit;
    std::size_t at = 0;
    std::mt19937 rng(3);
    while (at < data.size()) {
        // A piece is 0 to 4999 bytes, cut to what remains. An empty piece must hand the running
        // value back unchanged, or the final comparison fails.
        std::size_t n = std::min<std::size_t>(rng() % 5000, data.size() - at);
        crc = UPDATE_CountCrc(data.data() + at, n, crc);
        at += n;
    }
    EXPECT_EQ(crc, whole);
}

} // namespace
