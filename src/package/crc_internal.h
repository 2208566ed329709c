// Building blocks shared by the checksum paths (not part of the interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/crc.h"

struct PACKAGE_DIGEST_S;

namespace crcimpl {

// x^n mod P over GF(2), for the folding constants.
constexpr uint32_t XPowMod(unsigned n) {
    uint32_t r = 1; // x^0
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
    }
    return r;
}

// a * b mod P over GF(2).
constexpr uint32_t PolyMulMod(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
        if (b & (1u << i)) {
            r ^= a;
        }
    }
    return r;
}

// The running value crc carried over n zero bytes: crc * x^(8n) mod P. The
// checksum is linear, so the value over A followed by B is
// ShiftCrc(value over A, |B|) ^ (value over B from 0): pieces checksummed
// apart are joined in file order with it.
constexpr uint32_t ShiftCrc(uint32_t crc, uint64_t n) {
    uint32_t power = 0x100u; // x^8
    while (n != 0) {
        if (n & 1u) {
            crc = PolyMulMod(crc, power);
        }
        power = PolyMulMod(power, power);
        n >>= 1;
    }
    return crc;
}

uint32_t TableUpdate(const uint8_t* p, std::size_t len, uint32_t crc);
uint32_t OneTableUpdate(const uint8_t* p, std::size_t len, uint32_t crc);

// Folding paths. Each handles any length (short pieces go to the table form).
bool ClmulAvailable();
bool VclmulAvailable();
bool PmullAvailable();
uint32_t ClmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc);
uint32_t VclmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc);
uint32_t PmullUpdate(const uint8_t* p, std::size_t len, uint32_t crc);

// The checksum pass of UPDATE_CountFileCrc over an open file from offset
// 4096: split between the calling thread and a helper (CRC_PASS_SPLIT, what
// UPDATE_CountFileCrc uses), or read and checksummed in turn by the calling
// thread alone (CRC_PASS_SEQUENTIAL, also the fallback when no thread can be
// started). Same result, messages and failures either way. With a digest the
// same pass also takes the file's SHA-256 (package/signature.h), reading
// every block in turn on the calling thread (the hash is the pass's cost).
enum CrcPass : int { CRC_PASS_SEQUENTIAL = 0, CRC_PASS_SPLIT = 1 };
int CountFdCrc(int fd, uint32_t* crc, CrcPass pass, PACKAGE_DIGEST_S* digest = nullptr);

} // namespace crcimpl
