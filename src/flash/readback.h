// Reading a NAND component back after its write. The NAND tools write an
// image from the start of the partition, one erase block at a time, skipping
// the blocks the device reports bad (the last page padded with 0xFF); the
// read-back walks the partition the same way and compares each block's
// share of the image with what the flash now holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "flash/mtd.h"

// What the comparison reads: the flash (through MTD) and the image.
struct FLASH_READBACK_IO_S {
    // 1 bad, 0 good, -1 failure with errno (EOPNOTSUPP: no bad-block table,
    // every block counts as good, as the NAND tools take it).
    std::function<int(uint64_t offset)> IsBad;
    // The count read, or -1 with errno.
    std::function<ssize_t(uint64_t offset, void* buf, std::size_t len)> ReadFlash;
    // offset counted from the image's first byte.
    std::function<ssize_t(uint64_t offset, void* buf, std::size_t len)> ReadImage;
};

enum FLASH_READBACK_E : int {
    FLASH_READBACK_SAME = 0,
    FLASH_READBACK_DIFFERS,          // At: the first flash offset that differs
    FLASH_READBACK_NO_ROOM,          // the good blocks end before the image does
    FLASH_READBACK_BADBLOCK_FAILED,  // At: the block whose query failed; Errno
    FLASH_READBACK_FLASH_UNREADABLE, // At: the flash offset; Errno (0: read short)
    FLASH_READBACK_IMAGE_UNREADABLE, // At: the image offset; Errno (0: read short)
};

struct FLASH_READBACK_S {
    FLASH_READBACK_E Result = FLASH_READBACK_SAME;
    uint64_t At = 0;
    int Errno = 0;
};

// Compares length bytes of the image with the partition described by info
// (its erase size and size), laid out as the NAND tools lay it.
FLASH_READBACK_S FLASH_CompareWritten(const MTD_INFO_S& info, uint64_t length,
                                      const FLASH_READBACK_IO_S& io);

// Reads [fileOffset, fileOffset + length) of the file back from the device
// and compares. 0 when the flash holds it; otherwise -1 after a report that
// says what differs or could not be read.
int FLASH_VerifyNand(const char* device, const char* file, uint64_t fileOffset, uint64_t length);
