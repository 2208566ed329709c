// Building blocks shared by the checksum paths (not part of the interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/crc.h"

namespace crcimpl {

// x^n mod P over GF(2), for the folding constants.
constexpr uint32_t XPowMod(unsigned n) {
    uint32_t r = 1; // x^0
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
    }
    return r;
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

} // namespace crcimpl
