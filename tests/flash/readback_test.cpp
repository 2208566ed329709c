/*
 * Checks FLASH_CompareWritten against a partition and an image held in memory, so no flash device
 * is needed. The test lays the image out past the bad blocks, changes the board, and then compares
 * through three callbacks that read the same board. The order matters: bad blocks known before the
 * layout are skipped by both sides, while whatever changes afterwards is what the comparison has
 * to notice or ignore.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "flash/readback.h"

namespace {

constexpr uint32_t kBlock = 16;

// A partition of `blocks` erase blocks of 16 bytes, and an image; `written`
// lays the image out as the NAND tools do (good blocks only, from the start).
struct Board {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> image;
    std::set<uint64_t> bad; // block numbers
    int badErrno = 0;       // the bad-block query fails with this
    // With UINT64_MAX no read fails, because offset + len cannot exceed it.
    uint64_t unreadableAt = UINT64_MAX;

    Board(std::size_t blocks, std::size_t imageLen)
        : flash(blocks * kBlock, 0xff), image(imageLen) {
        for (std::size_t i = 0; i < image.size(); ++i) {
            // Neighbouring blocks get different bytes (block 0 starts with 1, block 1 with 113),
            // so a block compared at the wrong place shows up. In the at most 49 bytes used here
            // no value is 0 or 0xff, so a zeroed or erased byte always differs.
            image[i] = static_cast<uint8_t>(i * 7 + 1);
        }
    }
    void written() {
        std::size_t pos = 0;
        for (std::size_t done = 0; done < image.size() && pos < flash.size(); pos += kBlock) {
            // A bad block advances pos but not done: with blocks 0 and 2 bad, 49 image bytes land
            // in blocks 1, 3, 4 and 5.
            if (bad.count(pos / kBlock) != 0) {
                continue;
            }
            // The last piece may be shorter than a block; the rest of that block keeps its 0xff
            // fill.
            std::size_t k = std::min<std::size_t>(kBlock, image.size() - done);
            std::memcpy(&flash[pos], &image[done], k);
            done += k;
        }
    }
    FLASH_READBACK_S compare(uint64_t length) {
        MTD_INFO_S info = {};
        info.EraseSize = kBlock;
        info.Size = flash.size();
        FLASH_READBACK_IO_S io;
        io.IsBad = [this](uint64_t offset) {
            if (badErrno != 0) {
                errno = badErrno;
                return -1;
            }
            return bad.count(offset / kBlock) != 0 ? 1 : 0;
        };
        io.ReadFlash = [this](uint64_t offset, void* buf, std::size_t len) -> ssize_t {
            // One unreadable byte fails the whole read covering it. With byte 17 unreadable, the
            // read of block 1 fails and the expected offset is 16, the block's start.
            if (offset <= unreadableAt && unreadableAt < offset + len) {
                errno = EIO;
                return -1;
            }
            std::memcpy(buf, &flash[static_cast<std::size_t>(offset)], len);
            return static_cast<ssize_t>(len);
        };
        io.ReadImage = [this](uint64_t offset, void* buf, std::size_t len) -> ssize_t {
            // Past the end this gives a short count or 0 and leaves errno alone, which is why the
            // case of the shortened image expects error 0.
            std::size_t n =
                offset >= image.size()
                    ? 0
                    : std::min<std::size_t>(len, image.size() - static_cast<std::size_t>(offset));
            std::memcpy(buf, image.data() + offset, n);
            return static_cast<ssize_t>(n);
        };
        return FLASH_CompareWritten(info, length, io);
    }
};

// Each case: the board, what happens to it after the image was written, and
// the verdict (with the offset it names).
TEST(FlashReadBack, ComparesWhatTheNandToolsWrote) {
    struct Case {
        const char* name;
        std::size_t blocks;
        std::size_t imageLen;
        std::set<uint64_t> bad;
        // Runs between layout and comparison. Marking block 0 bad here makes the comparison start
        // at block 1, where 113 meets the image's first byte, 1.
        void (*after)(Board&);
        FLASH_READBACK_E result;
        uint64_t at;
        int err;
    };
    auto none = [](Board&) {};
    const Case cases[] = {
        {"whole blocks", 4, 3 * kBlock, {}, none, FLASH_READBACK_SAME, 0, 0},
        {"a last partial block, its padding not compared",
         4,
         2 * kBlock + 5,
         {},
         [](Board& b) { b.flash[2 * kBlock + 5] = 0; },
         FLASH_READBACK_SAME,
         0,
         0},
        {"bad blocks skipped as the tool skipped them",
         6,
         3 * kBlock + 1,
         {0, 2},
         [](Board& b) { b.flash[0] = 0; },
         FLASH_READBACK_SAME,
         0,
         0},
        {"a byte that did not stick",
         4,
         3 * kBlock,
         {},
         [](Board& b) { b.flash[kBlock + 9] ^= 0x10; },
         FLASH_READBACK_DIFFERS,
         kBlock + 9,
         0},
        {"a difference behind a bad block names the flash offset",
         4,
         2 * kBlock,
         {1},
         [](Board& b) { b.flash[2 * kBlock + 3] = 0; },
         FLASH_READBACK_DIFFERS,
         2 * kBlock + 3,
         0},
        {"an image written over a block marked bad since",
         4,
         2 * kBlock,
         {},
         [](Board& b) { b.bad.insert(0); },
         FLASH_READBACK_DIFFERS,
         kBlock,
         0},
        {"an erased partition",
         4,
         2 * kBlock,
         {},
         [](Board& b) { std::fill(b.flash.begin(), b.flash.end(), 0xff); },
         FLASH_READBACK_DIFFERS,
         0,
         0},
        {"the good blocks end first",
         3,
         2 * kBlock,
         {0, 1, 2},
         none,
         FLASH_READBACK_NO_ROOM,
         3 * kBlock,
         0},
        {"no bad-block table: every block good",
         4,
         2 * kBlock,
         {},
         [](Board& b) { b.badErrno = EOPNOTSUPP; },
         FLASH_READBACK_SAME,
         0,
         0},
        {"the bad-block query fails",
         4,
         2 * kBlock,
         {},
         [](Board& b) { b.badErrno = EIO; },
         FLASH_READBACK_BADBLOCK_FAILED,
         0,
         EIO},
        {"the flash cannot be read",
         4,
         2 * kBlock,
         {},
         [](Board& b) { b.unreadableAt = kBlock + 1; },
         FLASH_READBACK_FLASH_UNREADABLE,
         kBlock,
         EIO},
        {"the image ends early",
         4,
         2 * kBlock,
         {},
         [](Board& b) { b.image.resize(kBlock + 3); },
         FLASH_READBACK_IMAGE_UNREADABLE,
         kBlock,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b(c.blocks, c.imageLen);
        b.bad = c.bad;
        // Needs the bad set in place already, or the image would be laid over the bad blocks.
        b.written();
        c.after(b);
        // Passes the length from the table, not the image's present size, so an image cut to 19
        // bytes is still compared as 32.
        FLASH_READBACK_S r = b.compare(c.imageLen);
        EXPECT_EQ(r.Result, c.result);
        if (c.result != FLASH_READBACK_SAME) {
            EXPECT_EQ(r.At, c.at);
            EXPECT_EQ(r.Errno, c.err);
        }
    }
}

} // namespace
