// One small interface to an MTD character device ("/dev/mtdN"): open, the
// device's information, erase, bad-block query, unlock, reads and writes at an
// offset. Every MTD request of the update command goes through here.
//
// Every routine returns 0 (or a count) on success and -1 on failure with errno
// kept from the failing system call (or set to EINVAL for a refused argument).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "run/fd.h"

struct MTD_INFO_S {
    uint8_t Type; // MTD type as the kernel reports it (4 = NAND, 3 = NOR, 1 = RAM)
    uint32_t Flags;
    uint64_t Size;      // device size in bytes
    uint32_t EraseSize; // erase block size in bytes
    uint32_t WriteSize; // minimal write unit in bytes
    uint32_t OobSize;
};

struct MTD_DEV_S {
    UniqueFd Fd;
    MTD_INFO_S Info = {};
};

constexpr uint8_t MTD_TYPE_RAM = 1;
constexpr uint8_t MTD_TYPE_NOR = 3;
constexpr uint8_t MTD_TYPE_NAND = 4;

// open(path, flags | O_CLOEXEC). Does not ask for the MTD information.
int MTD_Open(const char* path, int flags, MTD_DEV_S& dev);
// MEMGETINFO into dev.Info. A device reporting erase size 0 is refused (EINVAL).
int MTD_GetInfo(MTD_DEV_S& dev);
// MEMERASE (MEMERASE64 where the range needs it) of [start, start + length).
int MTD_Erase(const MTD_DEV_S& dev, uint64_t start, uint64_t length);
// MEMGETBADBLOCK: 1 bad, 0 good, -1 failure (errno EOPNOTSUPP when not supported).
int MTD_IsBadBlock(const MTD_DEV_S& dev, uint64_t offset);
// MEMUNLOCK of [start, start + length).
int MTD_Unlock(const MTD_DEV_S& dev, uint64_t start, uint64_t length);
// Reads up to len bytes at offset (repeating interrupted and partial reads);
// the count read (short only at the end of the device), or -1.
ssize_t MTD_ReadAt(const MTD_DEV_S& dev, uint64_t offset, void* buf, std::size_t len);
// Writes all len bytes at offset (repeating interrupted and partial writes); 0 or -1.
int MTD_WriteAt(const MTD_DEV_S& dev, uint64_t offset, const void* buf, std::size_t len);

// Additions to the agreed interface.

// MEMGETINFO into dev.Info as the device answers it, erase size 0 included
// (for a caller that reports that case in its own words).
int MTD_ReadInfo(MTD_DEV_S& dev);
// Request numbers, for messages that name the request that failed: the
// information request, and the erase request MTD_Erase uses for that range.
unsigned long MTD_InfoRequest();
unsigned long MTD_EraseRequest(uint64_t start, uint64_t length);

// MTD_WriteAt that also tells how many bytes reached the device before a
// failure (all len on success).
int MTD_WriteAtCounted(const MTD_DEV_S& dev, uint64_t offset, const void* buf, std::size_t len,
                       std::size_t& written);
// True when [start, start + length) lies inside the device (no wrap-around).
bool MTD_RangeFits(const MTD_INFO_S& info, uint64_t start, uint64_t length);
// Number of erase blocks [start, start + length) touches, counted from the
// block holding start (0 for an empty range).
uint64_t MTD_BlockCount(const MTD_INFO_S& info, uint64_t start, uint64_t length);
