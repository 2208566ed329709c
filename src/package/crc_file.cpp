// The checksum of a whole package file.
//
// Reading a cached package costs about as much as checksumming it, so the two
// run at the same time. The checksummed region is taken in blocks of 256 KiB;
// the calling thread and one helper thread take them in turn (even blocks the
// caller, odd blocks the helper). Each reads its block into a buffer of its
// own and checksums it from a running value of 0 while the other reads the
// next one. The caller joins the pieces in file order: the value over A then B
// is ShiftCrc(value over A, |B|) ^ (value over B from 0).
//
// Why not one reader thread that fills buffers for the checksum: the bytes a
// reader copies stay in its processor's cache, and the checksum on another
// processor then fetches them line by line from there. Measured on a cached
// 256 MiB package, that hand-over ran at a third of a plain sequential pass;
// two workers that each checksum what they read themselves run at about twice
// its speed.
//
// The region ends with the first block that comes back short, as a
// sequential pass ends at its first read of 0 bytes. A read error in a block
// before that end fails the pass. Without a helper thread (none can be
// started, or the processor has one core) the caller reads and checksums
// every block in turn through the same buffer.
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "run/fd.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr std::size_t kBlockSize = kPackageBufferSize;
constexpr int kWorkers = 2;
// The pass holds one block buffer per worker.
static_assert(kWorkers * kBlockSize <= 1048576, "the checksum pass holds at most 1 MiB");
// Blocks the helper may run ahead of the caller (their results are small).
constexpr uint64_t kAhead = 4;

constexpr uint32_t kBlockShift = crcimpl::ShiftCrc(1, kBlockSize); // x^(8 * kBlockSize)

// One block's result: its checksum from 0 and its length (short: the region
// ends in it; -1: read error).
struct CRC_PIECE_S {
    uint32_t Crc = 0;
    ssize_t Length = 0;
};

// Reads up to len bytes at off, riding out EINTR and short reads: the bytes
// read (fewer only at the end of the file), or -1 on an error.
ssize_t ReadBlock(int fd, uint8_t* p, std::size_t len, uint64_t off) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, static_cast<off_t>(off + got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

CRC_PIECE_S CountBlock(int fd, uint8_t* buf, uint64_t start, uint64_t block) {
    CRC_PIECE_S piece;
    piece.Length = ReadBlock(fd, buf, kBlockSize, start + block * kBlockSize);
    if (piece.Length > 0) {
        piece.Crc = UPDATE_CountCrc(buf, static_cast<std::size_t>(piece.Length), 0);
    }
    return piece;
}

// The running value over the region so far, and whether it has ended.
struct CRC_JOIN_S {
    uint32_t Value = kCrcInit;
    bool Ended = false;
    bool Failed = false;

    void Add(const CRC_PIECE_S& piece) {
        if (piece.Length < 0) {
            Failed = Ended = true;
            return;
        }
        if (piece.Length > 0) {
            uint32_t shifted = piece.Length == static_cast<ssize_t>(kBlockSize)
                                   ? crcimpl::PolyMulMod(Value, kBlockShift)
                                   : crcimpl::ShiftCrc(Value, static_cast<uint64_t>(piece.Length));
            Value = shifted ^ piece.Crc;
        }
        Ended = piece.Length < static_cast<ssize_t>(kBlockSize);
    }
};

// The helper's results, handed to the caller in block order.
struct CRC_HANDOVER_S {
    std::mutex Lock;
    std::condition_variable Ready; // a result is waiting
    std::condition_variable Room;  // the caller took one, or quit
    CRC_PIECE_S Pieces[kAhead];
    uint64_t Put = 0;  // results the helper has handed over
    uint64_t Took = 0; // results the caller has taken
    bool Quit = false; // the caller needs no more
};

// The helper: blocks 1, 3, 5, ... until one ends the region or the caller
// quits.
void HelperLoop(CRC_HANDOVER_S& h, int fd, uint8_t* buf, uint64_t start) {
    for (uint64_t j = 0;; ++j) {
        {
            std::unique_lock<std::mutex> lk(h.Lock);
            h.Room.wait(lk, [&] { return h.Quit || h.Put - h.Took < kAhead; });
            if (h.Quit) {
                return;
            }
        }
        CRC_PIECE_S piece = CountBlock(fd, buf, start, kWorkers * j + 1);
        {
            std::lock_guard<std::mutex> lk(h.Lock);
            h.Pieces[h.Put % kAhead] = piece;
            ++h.Put;
        }
        h.Ready.notify_one();
        if (piece.Length != static_cast<ssize_t>(kBlockSize)) {
            return;
        }
    }
}

CRC_PIECE_S TakeFromHelper(CRC_HANDOVER_S& h) {
    CRC_PIECE_S piece;
    {
        std::unique_lock<std::mutex> lk(h.Lock);
        h.Ready.wait(lk, [&] { return h.Put > h.Took; });
        piece = h.Pieces[h.Took % kAhead];
        ++h.Took;
    }
    h.Room.notify_one();
    return piece;
}

bool StartHelper(std::jthread& helper, CRC_HANDOVER_S& h, int fd, uint8_t* buf, uint64_t start) {
    if (std::thread::hardware_concurrency() == 1) {
        return false;
    }
    try {
        helper = std::jthread([&h, fd, buf, start] { HelperLoop(h, fd, buf, start); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace

namespace crcimpl {

int CountFdCrc(int fd, uint32_t* crc, CrcPass pass) {
    IoBuffer buf = FUNC_AllocIoBuffer(kWorkers * kBlockSize);
    if (!buf) {
        UPDATE_CONSOLE("malloc head memery failed!");
        return -1;
    }
    off_t start = ::lseek(fd, kPackageCrcOffset, SEEK_SET);
    if (start < 0) {
        UPDATE_CONSOLE("lseek packet file failed!");
        return -1;
    }
    ::posix_fadvise(fd, start, 0, POSIX_FADV_SEQUENTIAL);
    const auto from = static_cast<uint64_t>(start);

    CRC_JOIN_S join;
    CRC_HANDOVER_S handover;
    std::jthread helper;
    if (pass == CRC_PASS_SPLIT && StartHelper(helper, handover, fd, buf.get() + kBlockSize, from)) {
        for (uint64_t j = 0; !join.Ended; ++j) {
            join.Add(CountBlock(fd, buf.get(), from, kWorkers * j));
            if (!join.Ended) {
                join.Add(TakeFromHelper(handover));
            }
        }
        {
            std::lock_guard<std::mutex> lk(handover.Lock);
            handover.Quit = true;
        }
        handover.Room.notify_one();
        helper.join();
    } else {
        for (uint64_t block = 0; !join.Ended; ++block) {
            join.Add(CountBlock(fd, buf.get(), from, block));
        }
    }
    if (join.Failed) {
        UPDATE_CONSOLE("read head file failed!");
        return -1;
    }
    *crc = join.Value;
    return 0;
}

} // namespace crcimpl

int UPDATE_CountFileCrc(int fd, uint32_t* crc) {
    return crcimpl::CountFdCrc(fd, crc, crcimpl::CRC_PASS_SPLIT);
}

int UPDATE_CheckCrc(uint32_t expected, const char* package) {
    UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        UPDATE_LOG("open file %s failed!", package);
        return -1;
    }
    uint32_t counted = 0;
    if (UPDATE_CountFileCrc(fd.get(), &counted) != 0) {
        UPDATE_LOG("Count crc failed!");
        return -1;
    }
    fd.reset();
    UPDATE_LOG("Read head crc: %u, count file crc: %u.", expected, counted);
    return expected == counted ? 0 : -1;
}
