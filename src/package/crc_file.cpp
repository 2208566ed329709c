// The checksum of a whole package file.
//
// Reading a cached package costs about as much as checksumming it, so the two
// run at the same time. The checksummed region is taken in blocks of 256 KiB.
// The calling thread and a helper thread each claim the next block not yet
// claimed, read it into a buffer of their own and checksum it from a running
// value of 0; the caller joins the pieces in file order: the value over A
// then B is ShiftCrc(value over A, |B|) ^ (value over B from 0). A worker
// that is not scheduled for a while holds up nobody: the other goes on
// claiming blocks (up to kAhead past the last one joined), so a busy
// processor costs at worst the speed of one worker.
//
// Why not one reader thread that fills buffers for the checksum: the bytes a
// reader copies stay in its processor's cache, and the checksum on another
// processor then fetches them line by line from there. Measured on a cached
// 256 MiB package, that hand-over ran at a third of a plain sequential pass;
// two workers that each checksum what they read themselves run at about twice
// its speed (bench/crc_pass_bench.cpp runs the three).
//
// The region ends with the first block that comes back short, as a
// sequential pass ends at its first read of 0 bytes. A read error in a block
// before that end fails the pass. Without a helper thread (none can be
// started, or the processor has one core) the caller reads and checksums
// every block in turn.
//
// The pass can also take the SHA-256 of the whole file (the package
// signature's digest). The hash runs in file order only and costs some thirty
// times the checksum, so with it the caller reads, checksums and hashes every
// block in turn, each block hashed from the cache it was just read into:
// measured on a cached 256 MiB package that is as fast as the hash alone,
// while handing the blocks of two workers to the hash in turn made it a sixth
// slower (each hand-over wakes the other thread). The checksum alone costs
// the same as before.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "package/signature.h"
#include "run/fd.h"
#include "run/lock.h"
#include "run/log.h"

// wolfSSL's build options come first: they decide what its headers declare.
#include <wolfssl/options.h>

#include <wolfssl/wolfcrypt/sha256.h>

static constexpr char kLogModule[] = "update";

namespace {

constexpr std::size_t kBlockSize = kPackageBufferSize;
// The caller and one helper; more helpers would take more of the recorder's
// processors from its own work.
constexpr int kWorkers = 2;
// The pass holds one block buffer per worker.
static_assert(kWorkers * kBlockSize <= 1048576, "the checksum pass holds at most 1 MiB");
// Blocks claimed ahead of the last one joined (their results are small).
constexpr uint64_t kAhead = 16;

constexpr uint32_t kBlockShift = crcimpl::ShiftCrc(1, kBlockSize); // x^(8 * kBlockSize)

// One block's result: its checksum from 0 and its length (short: the region
// ends in it; -1: read error).
struct CRC_PIECE_S {
    uint32_t Crc = 0;
    ssize_t Length = 0;
};

CRC_PIECE_S CountBlock(int fd, uint8_t* buf, uint64_t start, uint64_t block) {
    CRC_PIECE_S piece;
    piece.Length =
        FUNC_PReadFull(fd, buf, kBlockSize, static_cast<off_t>(start + block * kBlockSize));
    if (piece.Length > 0) {
        piece.Crc = UPDATE_CountCrc(buf, static_cast<std::size_t>(piece.Length), 0);
    }
    return piece;
}

// The SHA-256 of the pass, fed in file order: the first 4096 bytes (the
// signature field zeroed), then the region's blocks. Once a block comes back
// short or failed nothing more is hashed, so the digest covers exactly the
// bytes the checksum covers after the head.
struct PASS_HASH_S {
    wc_Sha256 State;
    PACKAGE_DIGEST_S* Digest;
    bool Ready = false;
    bool Ended = false;

    explicit PASS_HASH_S(PACKAGE_DIGEST_S* digest) : Digest(digest) {
        Ready = wc_InitSha256(&State) == 0;
    }
    ~PASS_HASH_S() { wc_Sha256Free(&State); }
    PASS_HASH_S(const PASS_HASH_S&) = delete;
    PASS_HASH_S& operator=(const PASS_HASH_S&) = delete;

    void Update(const uint8_t* p, std::size_t n) {
        if (n > 0 && wc_Sha256Update(&State, p, static_cast<word32>(n)) != 0) {
            Ready = false;
        }
        Digest->Size += n;
    }
    // The first bytes of the file, read into the digest's Start: -1 on a read
    // error.
    int Head(int fd) {
        ssize_t n = FUNC_PReadFull(fd, Digest->Start, kPackageCrcOffset, 0);
        if (n < 0) {
            return -1;
        }
        uint8_t zeroed[kPackageCrcOffset];
        std::memcpy(zeroed, Digest->Start, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) > kSignatureOffset) {
            std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(n),
                                                    kSignatureOffset + kSignatureSize);
            std::memset(zeroed + kSignatureOffset, 0, end - kSignatureOffset);
        }
        Update(zeroed, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < kPackageCrcOffset) {
            Ended = true;
        }
        return 0;
    }
    // The next block of the region, read into buf.
    void Block(const uint8_t* buf, ssize_t length, bool first) {
        if (Ended) {
            return;
        }
        if (length > 0) {
            if (first) {
                std::memcpy(Digest->Start + kPackageCrcOffset, buf,
                            std::min<std::size_t>(static_cast<std::size_t>(length),
                                                  kPackageStartKept - kPackageCrcOffset));
            }
            Update(buf, static_cast<std::size_t>(length));
        }
        Ended = length != static_cast<ssize_t>(kBlockSize);
    }
    int Final() { return Ready && wc_Sha256Final(&State, Digest->Hash) == 0 ? 0 : -1; }
};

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

// The blocks claimed and their results, shared by the workers.
struct CRC_CLAIMS_S {
    pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
    MonotonicCond Ready;        // a result came in
    MonotonicCond Room;         // a result was joined, or the pass ends
    CRC_PIECE_S Pieces[kAhead]; // block b's result in Pieces[b % kAhead]
    uint64_t Done[kAhead] = {}; // b + 1 once block b's result is there
    uint64_t Next = 0;          // the next block to claim
    uint64_t Joined = 0;        // blocks joined by the caller
    bool Last = false;          // a short or failed block was seen
    bool Quit = false;          // the caller needs no more

    // With the lock held: whether a worker may claim the next block.
    bool CanClaim() const { return !Last && Next - Joined < kAhead; }

    // Reads and checksums one claimed block; called without the lock, stores
    // the result with it.
    void Count(int fd, uint8_t* buf, uint64_t start, uint64_t block, Locked& lk) {
        lk.unlock();
        CRC_PIECE_S piece = CountBlock(fd, buf, start, block);
        lk.lock();
        Pieces[block % kAhead] = piece;
        Done[block % kAhead] = block + 1;
        if (piece.Length != static_cast<ssize_t>(kBlockSize)) {
            Last = true;
        }
    }
};

void HelperLoop(CRC_CLAIMS_S& c, int fd, uint8_t* buf, uint64_t start) {
    Locked lk(c.Lock);
    for (;;) {
        while (!(c.Quit || c.Last || c.CanClaim())) {
            c.Room.wait(c.Lock);
        }
        if (c.Quit || c.Last) {
            return;
        }
        c.Count(fd, buf, start, c.Next++, lk);
        c.Ready.signal();
    }
}

// The helpers; stopping them (on every way out) tells them to quit and waits
// for them.
struct CRC_HELPERS_S {
    CRC_CLAIMS_S& Claims;
    std::jthread Thread[kWorkers - 1];

    // True when all of them run; otherwise none does.
    bool Start(int fd, uint8_t* buffers, uint64_t start) {
        if (std::thread::hardware_concurrency() == 1) {
            return false;
        }
        for (int h = 0; h < kWorkers - 1; ++h) {
            try {
                Thread[h] = std::jthread(HelperLoop, std::ref(Claims), fd,
                                         buffers + (h + 1) * kBlockSize, start);
            } catch (const std::system_error&) {
                Stop();
                return false;
            }
        }
        return true;
    }
    void Stop() {
        {
            Locked lk(Claims.Lock);
            Claims.Quit = true;
            Claims.Room.broadcast();
        }
        for (auto& t : Thread) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    ~CRC_HELPERS_S() { Stop(); }
};

// The caller: joins the results in block order, and claims blocks itself
// whenever the next result is not there yet.
void JoinLoop(CRC_CLAIMS_S& c, CRC_JOIN_S& join, int fd, uint8_t* buf, uint64_t start) {
    Locked lk(c.Lock);
    while (!join.Ended) {
        const std::size_t slot = c.Joined % kAhead;
        if (c.Done[slot] == c.Joined + 1) {
            join.Add(c.Pieces[slot]);
            ++c.Joined;
            c.Room.signal();
        } else if (c.CanClaim()) {
            c.Count(fd, buf, start, c.Next++, lk);
        } else {
            c.Ready.wait(c.Lock);
        }
    }
}

} // namespace

namespace crcimpl {

int CountFdCrc(int fd, uint32_t* crc, CrcPass pass, PACKAGE_DIGEST_S* digest) {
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

    std::unique_ptr<PASS_HASH_S> hash;
    if (digest != nullptr) {
        *digest = PACKAGE_DIGEST_S{};
        hash.reset(new (std::nothrow) PASS_HASH_S(digest));
        if (!hash || !hash->Ready) {
            UPDATE_CONSOLE("malloc head memery failed!");
            return -1;
        }
        if (hash->Head(fd) != 0) {
            UPDATE_CONSOLE("read head file failed!");
            return -1;
        }
    }

    CRC_JOIN_S join;
    CRC_CLAIMS_S claims;
    CRC_HELPERS_S helpers{claims, {}};
    if (pass == CRC_PASS_SPLIT && !hash && helpers.Start(fd, buf.get(), from)) {
        JoinLoop(claims, join, fd, buf.get(), from);
        helpers.Stop();
    } else {
        for (uint64_t block = 0; !join.Ended; ++block) {
            CRC_PIECE_S piece = CountBlock(fd, buf.get(), from, block);
            if (hash) {
                hash->Block(buf.get(), piece.Length, block == 0);
            }
            join.Add(piece);
        }
    }
    if (join.Failed) {
        UPDATE_CONSOLE("read head file failed!");
        return -1;
    }
    if (hash && hash->Final() != 0) {
        UPDATE_CONSOLE("Count crc failed!");
        return -1;
    }
    *crc = join.Value;
    return 0;
}

} // namespace crcimpl

int UPDATE_CountFileCrc(int fd, uint32_t* crc) {
    return crcimpl::CountFdCrc(fd, crc, crcimpl::CRC_PASS_SPLIT);
}

int UPDATE_CountFileDigest(int fd, uint32_t* crc, PACKAGE_DIGEST_S& digest) {
    return crcimpl::CountFdCrc(fd, crc, crcimpl::CRC_PASS_SPLIT, &digest);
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
