// The package checksum: CRC-32/MPEG-2.
//
// Polynomial 0x04C11DB7, most significant bit first (no reflection), initial
// value 0xFFFFFFFF, no final exclusive-or. The running value is carried from
// one buffer to the next unchanged, so a file is checksummed piece by piece.
//
// Several implementations give identical results: the portable table form
// (sixteen 256-entry tables, sixteen bytes per step) and, where the processor
// has carry-less multiplication, a folding form picked once at run time. The
// textbook one-table loop is kept as the reference the others are tested and
// measured against.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kCrcPoly = 0x04C11DB7u;
constexpr uint32_t kCrcInit = 0xFFFFFFFFu;

// The checksum step over one buffer, through the fastest path this processor
// offers. Returns the new running value.
uint32_t UPDATE_CountCrc(const void* data, std::size_t len, uint32_t crc);

enum CrcPath : int {
    CRC_PATH_ONE_TABLE = 0, // one table, one byte per step (reference)
    CRC_PATH_TABLE = 1,     // sixteen tables, sixteen bytes per step (portable)
    CRC_PATH_CLMUL = 2,     // x86-64 PCLMULQDQ folding, 128-bit lanes
    CRC_PATH_VCLMUL = 3,    // x86-64 VPCLMULQDQ folding, 256-bit lanes
    CRC_PATH_PMULL = 4,     // ARMv8 PMULL folding (AArch32 and AArch64)
    CRC_PATH_COUNT = 5,
};

// True when the path can run on this processor (the two table paths always).
bool UPDATE_CrcPathAvailable(CrcPath path);
// The path UPDATE_CountCrc uses.
CrcPath UPDATE_CrcSelectedPath();
const char* UPDATE_CrcPathName(CrcPath path);
// Runs one given path; the path must be available.
uint32_t UPDATE_CrcRun(CrcPath path, const void* data, std::size_t len, uint32_t crc);
