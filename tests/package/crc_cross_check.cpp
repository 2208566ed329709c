// The checksum paths against the one-table reference, as a plain program for
// cross builds run under an emulator (scripts/crc-cross.sh): every path this
// processor offers, many lengths, all alignments within 32 bytes.
#include <cstdio>
#include <vector>

#include "package/crc.h"

int main() {
    std::vector<unsigned char> data(70000);
    unsigned x = 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    int bad = UPDATE_CountCrc("123456789", 9, kCrcInit) == 0x0376E6E7u ? 0 : 1;
    for (int p = 0; p < CRC_PATH_COUNT; ++p) {
        auto path = static_cast<CrcPath>(p);
        std::printf("%-10s %s\n", UPDATE_CrcPathName(path),
                    UPDATE_CrcPathAvailable(path) ? "available" : "-");
        if (!UPDATE_CrcPathAvailable(path)) {
            continue;
        }
        for (std::size_t align = 0; align < 32; ++align) {
            for (std::size_t n = 0; n < 3000; n += (n < 600 ? 1 : 97)) {
                unsigned start = 0x12345678u ^ static_cast<unsigned>(n);
                if (UPDATE_CrcRun(path, data.data() + align, n, start) !=
                    UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data.data() + align, n, start)) {
                    ++bad;
                }
            }
        }
        if (UPDATE_CrcRun(path, data.data(), data.size(), kCrcInit) !=
            UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data.data(), data.size(), kCrcInit)) {
            ++bad;
        }
    }
    std::printf("selected %s, mismatches %d\n", UPDATE_CrcPathName(UPDATE_CrcSelectedPath()), bad);
    return bad == 0 ? 0 : 1;
}
