#include "package/crc.h"

#include <array>
#include <bit>
#include <cstring>

#include "package/crc_internal.h"

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 16>;

// Table k, entry b: the step of byte b followed by k zero bytes, from a
// running value of 0. Table 0 is the standard table of the polynomial.
constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t r = b << 24;
        for (int i = 0; i < 8; ++i) {
            r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : (r << 1);
        }
        t[0][b] = r;
    }
    for (int k = 1; k < 16; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t prev = t[k - 1][b];
            t[k][b] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

inline uint64_t LoadBe64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap64(v);
    }
    return v;
}

inline uint32_t Step(uint32_t crc, uint8_t byte) {
    return (crc << 8) ^ kTables[0][(crc >> 24) ^ byte];
}

} // namespace

namespace crcimpl {

uint32_t OneTableUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    for (std::size_t i = 0; i < len; ++i) {
        crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ p[i]];
    }
    return crc;
}

namespace {

// The long-buffer form keeps its running value byte-swapped (the first data
// byte in the low byte, as a little-endian load puts it), with tables whose
// entries are swapped the same way, so no swap sits on the dependency chain.
constexpr Tables MakeSwappedTables() {
    Tables t = kTables;
    for (auto& table : t) {
        for (auto& e : table) {
            e = __builtin_bswap32(e);
        }
    }
    return t;
}

constexpr Tables kSwapped = MakeSwappedTables();

inline uint32_t LoadNative32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One sixteen-byte step on a swapped running value: the first four bytes
// absorb it, and every byte goes through the table for its distance from the
// end of the step.
inline uint32_t Step16Swapped(uint32_t s, const uint8_t* p) {
    const auto& t = kSwapped;
    uint32_t a = LoadNative32(p) ^ s;
    uint32_t b = LoadNative32(p + 4);
    uint32_t c = LoadNative32(p + 8);
    uint32_t d = LoadNative32(p + 12);
    return t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^ t[12][a >> 24] ^
           t[11][b & 0xff] ^ t[10][(b >> 8) & 0xff] ^ t[9][(b >> 16) & 0xff] ^ t[8][b >> 24] ^
           t[7][c & 0xff] ^ t[6][(c >> 8) & 0xff] ^ t[5][(c >> 16) & 0xff] ^ t[4][c >> 24] ^
           t[3][d & 0xff] ^ t[2][(d >> 8) & 0xff] ^ t[1][(d >> 16) & 0xff] ^ t[0][d >> 24];
}

// The same step on a plain running value, for big-endian hosts.
[[maybe_unused]] inline uint32_t Step16(uint32_t crc, const uint8_t* p) {
    const auto& t = kTables;
    uint64_t a = LoadBe64(p) ^ (static_cast<uint64_t>(crc) << 32);
    uint64_t b = LoadBe64(p + 8);
    return t[15][a >> 56] ^ t[14][(a >> 48) & 0xff] ^ t[13][(a >> 40) & 0xff] ^
           t[12][(a >> 32) & 0xff] ^ t[11][(a >> 24) & 0xff] ^ t[10][(a >> 16) & 0xff] ^
           t[9][(a >> 8) & 0xff] ^ t[8][a & 0xff] ^ t[7][b >> 56] ^ t[6][(b >> 48) & 0xff] ^
           t[5][(b >> 40) & 0xff] ^ t[4][(b >> 32) & 0xff] ^ t[3][(b >> 24) & 0xff] ^
           t[2][(b >> 16) & 0xff] ^ t[1][(b >> 8) & 0xff] ^ t[0][b & 0xff];
}

inline uint32_t Swap(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap32(v);
    }
    return v;
}

// Long buffers are taken in chunks of two lanes of kLane bytes, one running
// value per lane, so that the steps of the two lanes overlap in the
// processor. The first lane's value is then moved past the second lane by
// multiplying it by x^(8 * kLane) modulo the polynomial: a linear map, done
// with four tables, one per byte of the value.
constexpr std::size_t kLane = 8192;

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTables MakeShiftTables() {
    ShiftTables s{};
    const uint32_t k = crcimpl::XPowMod(8 * kLane);
    for (int byte = 0; byte < 4; ++byte) {
        for (uint32_t b = 0; b < 256; ++b) {
            s[byte][b] = crcimpl::PolyMulMod(b << (8 * byte), k);
        }
    }
    return s;
}

constexpr ShiftTables kShift = MakeShiftTables();

inline uint32_t ShiftLane(uint32_t c) {
    return kShift[3][c >> 24] ^ kShift[2][(c >> 16) & 0xff] ^ kShift[1][(c >> 8) & 0xff] ^
           kShift[0][c & 0xff];
}

} // namespace

uint32_t TableUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    if constexpr (std::endian::native == std::endian::little) {
        while (len >= 2 * kLane) {
            uint32_t s0 = Swap(crc);
            uint32_t s1 = 0;
            for (std::size_t i = 0; i < kLane; i += 16) {
                s0 = Step16Swapped(s0, p + i);
                s1 = Step16Swapped(s1, p + kLane + i);
            }
            crc = ShiftLane(Swap(s0)) ^ Swap(s1);
            p += 2 * kLane;
            len -= 2 * kLane;
        }
        if (len >= 16) {
            uint32_t s = Swap(crc);
            while (len >= 16) {
                s = Step16Swapped(s, p);
                p += 16;
                len -= 16;
            }
            crc = Swap(s);
        }
    } else {
        while (len >= 16) {
            crc = Step16(crc, p);
            p += 16;
            len -= 16;
        }
    }
    while (len > 0) {
        crc = Step(crc, *p++);
        --len;
    }
    return crc;
}

} // namespace crcimpl

namespace {

using UpdateFn = uint32_t (*)(const uint8_t*, std::size_t, uint32_t);

UpdateFn PathFunction(CrcPath path) {
    switch (path) {
    case CRC_PATH_ONE_TABLE:
        return crcimpl::OneTableUpdate;
    case CRC_PATH_TABLE:
        return crcimpl::TableUpdate;
    case CRC_PATH_CLMUL:
        return crcimpl::ClmulUpdate;
    case CRC_PATH_VCLMUL:
        return crcimpl::VclmulUpdate;
    case CRC_PATH_PMULL:
        return crcimpl::PmullUpdate;
    default:
        return nullptr;
    }
}

CrcPath SelectPath() {
    if (UPDATE_CrcPathAvailable(CRC_PATH_VCLMUL)) {
        return CRC_PATH_VCLMUL;
    }
    if (UPDATE_CrcPathAvailable(CRC_PATH_CLMUL)) {
        return CRC_PATH_CLMUL;
    }
    if (UPDATE_CrcPathAvailable(CRC_PATH_PMULL)) {
        return CRC_PATH_PMULL;
    }
    return CRC_PATH_TABLE;
}

} // namespace

bool UPDATE_CrcPathAvailable(CrcPath path) {
    switch (path) {
    case CRC_PATH_ONE_TABLE:
    case CRC_PATH_TABLE:
        return true;
    case CRC_PATH_CLMUL:
        return crcimpl::ClmulAvailable();
    case CRC_PATH_VCLMUL:
        return crcimpl::VclmulAvailable();
    case CRC_PATH_PMULL:
        return crcimpl::PmullAvailable();
    default:
        return false;
    }
}

CrcPath UPDATE_CrcSelectedPath() {
    static const CrcPath selected = SelectPath();
    return selected;
}

const char* UPDATE_CrcPathName(CrcPath path) {
    static const char* const names[CRC_PATH_COUNT] = {"one-table", "table16", "pclmulqdq",
                                                      "vpclmulqdq", "pmull"};
    return (path >= 0 && path < CRC_PATH_COUNT) ? names[path] : "none";
}

uint32_t UPDATE_CrcRun(CrcPath path, const void* data, std::size_t len, uint32_t crc) {
    return PathFunction(path)(static_cast<const uint8_t*>(data), len, crc);
}

uint32_t UPDATE_CountCrc(const void* data, std::size_t len, uint32_t crc) {
    static const UpdateFn fn = PathFunction(UPDATE_CrcSelectedPath());
    return fn(static_cast<const uint8_t*>(data), len, crc);
}
