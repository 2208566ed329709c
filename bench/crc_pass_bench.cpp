// Ways of running the checksum pass over a cached package, on one file:
//   sequential   read a block, checksum it, in one thread
//   reader ring  a reader thread fills a ring of buffers that the calling
//                thread checksums (the checksum reads bytes another processor
//                has just copied)
//   split        the update command's pass: two workers each read and
//                checksum the blocks they claim, joined in file order
//   crc_pass_bench FILE [ROUNDS]
// Prints the median rate of each, the rounds interleaved.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "run/fd.h"

namespace {

constexpr std::size_t kSlots = 2;
constexpr std::size_t kSlotSize = kPackageBufferSize;

// Two buffers: the reader fills one while the caller checksums the other.
int ReaderRing(int fd, uint32_t* crc) {
    IoBuffer buf = FUNC_AllocIoBuffer(kSlots * kSlotSize);
    if (!buf || ::lseek(fd, kPackageCrcOffset, SEEK_SET) < 0) {
        return -1;
    }
    std::mutex m;
    std::condition_variable filled, freed;
    uint64_t put = 0, took = 0;
    ssize_t len[kSlots] = {};
    std::jthread reader([&] {
        for (uint64_t i = 0;; ++i) {
            {
                std::unique_lock<std::mutex> lk(m);
                freed.wait(lk, [&] { return i - took < kSlots; });
            }
            ssize_t n = FUNC_ReadFull(fd, buf.get() + (i % kSlots) * kSlotSize, kSlotSize);
            {
                std::lock_guard<std::mutex> lk(m);
                len[i % kSlots] = n;
                put = i + 1;
            }
            filled.notify_one();
            if (n <= 0) {
                return;
            }
        }
    });
    uint32_t value = kCrcInit;
    for (uint64_t i = 0;; ++i) {
        ssize_t n = 0;
        {
            std::unique_lock<std::mutex> lk(m);
            filled.wait(lk, [&] { return put > i; });
            n = len[i % kSlots];
        }
        if (n <= 0) {
            *crc = value;
            return n < 0 ? -1 : 0;
        }
        value = UPDATE_CountCrc(buf.get() + (i % kSlots) * kSlotSize, static_cast<std::size_t>(n),
                                value);
        {
            std::lock_guard<std::mutex> lk(m);
            took = i + 1;
        }
        freed.notify_one();
    }
}

int Sequential(int fd, uint32_t* crc) {
    return crcimpl::CountFdCrc(fd, crc, crcimpl::CRC_PASS_SEQUENTIAL);
}

int Split(int fd, uint32_t* crc) {
    return UPDATE_CountFileCrc(fd, crc);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: crc_pass_bench FILE [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    UniqueFd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        std::perror(argv[1]);
        return 2;
    }
    const double bytes = static_cast<double>(::lseek(fd.get(), 0, SEEK_END) - kPackageCrcOffset);
    struct Way {
        const char* Name;
        int (*Run)(int, uint32_t*);
        std::vector<double> Seconds;
    } ways[] = {
        {"sequential", Sequential, {}}, {"reader ring", ReaderRing, {}}, {"split", Split, {}}};
    uint32_t want = 0;
    if (Sequential(fd.get(), &want) != 0) {
        return 2;
    }
    for (int r = 0; r < rounds; ++r) {
        for (auto& way : ways) {
            uint32_t crc = 0;
            auto t0 = std::chrono::steady_clock::now();
            int rc = way.Run(fd.get(), &crc);
            way.Seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (rc != 0 || crc != want) {
                std::fprintf(stderr, "%s: wrong result\n", way.Name);
                return 1;
            }
        }
    }
    for (auto& way : ways) {
        std::sort(way.Seconds.begin(), way.Seconds.end());
        std::printf("  %-12s %6.3f GB/s (median of %d)\n", way.Name,
                    bytes / way.Seconds[way.Seconds.size() / 2] / 1e9, rounds);
    }
    return 0;
}
