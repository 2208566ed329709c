// The checks flashcp makes before it erases anything, as pure functions.
#pragma once

#include <cstdint>

#include "flash/mtd.h"

struct FLASHCP_ARGS_S {
    uint64_t FileOffset = 0;
    uint64_t Length = 0; // 0: the size of FILE
    uint64_t FlashOffset = 0;
    const char* File = nullptr;
    const char* Device = nullptr;
};

// Why a copy cannot be made.
enum FLASHCP_CHECK_E : int {
    FLASHCP_OK = 0,
    FLASHCP_ERASE_SIZE_ZERO, // the device reports no erase size
    FLASHCP_OUTSIDE_FILE,    // file offset + length beyond the end of FILE
    FLASHCP_OUTSIDE_DEVICE,  // flash offset + length beyond the end of DEVICE
};

// What the copy touches: the range length and the erase blocks from the
// flash offset on.
struct FLASHCP_RANGE_S {
    uint64_t Length = 0;
    uint64_t EraseStart = 0;
    uint64_t Blocks = 0;
};

// Checks a copy of the arguments' range of a regular file of fileSize bytes
// into a device with that information, all in 64-bit arithmetic, and gives the
// range it touches.
FLASHCP_CHECK_E FLASH_FlashcpCheck(const FLASHCP_ARGS_S& args, uint64_t fileSize,
                                   const MTD_INFO_S& info, FLASHCP_RANGE_S& range);

// An option value: decimal, "0x" hexadecimal or leading-0 octal, nothing
// before or after the digits, at most 64 bits. False when it is none.
bool FLASH_ParseNumber(const char* text, uint64_t& value);
