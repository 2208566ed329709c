// Carry-less-multiply folding of the package checksum on ARMv8 (PMULL).
//
// The same folding as on x86-64 (see crc_x86.cpp): 16-byte blocks as
// polynomials, four accumulators folded by 512 bits per step with two
// 64x64-bit polynomial products, the remainder finished by the table form.
// The instructions are enabled per function, so the file builds with the
// portable flags of the target; the kernel's capability bits say whether the
// processor has them.
#include "package/crc_internal.h"

#if defined(__aarch64__) || (defined(__arm__) && defined(__ARM_PCS_VFP))
#define CRC_HAVE_PMULL_BUILD 1
#endif

#if defined(CRC_HAVE_PMULL_BUILD)

#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#if defined(__aarch64__)
#define CRC_PMULL __attribute__((target("+crypto")))
#else
#define CRC_PMULL __attribute__((target("fpu=crypto-neon-fp-armv8")))
#endif

namespace crcimpl {
namespace {

struct Pair {
    poly64_t lo; // x^D mod P
    poly64_t hi; // x^(D+64) mod P
};

// A variable template, so that the compiler computes the constants.
template <unsigned D> constexpr Pair K = Pair{XPowMod(D), XPowMod(D + 64)};

CRC_PMULL inline uint8x16_t Load(const uint8_t* p) {
    return vrev64q_u8(vld1q_u8(p));
}

// a * x^D + b; the vector holds {lo, hi} as lanes 0 and 1 after the byte
// reversal within each half and a swap of the halves.
CRC_PMULL inline uint8x16_t Fold(uint8x16_t a, Pair k, uint8x16_t b) {
    uint64x2_t a64 = vreinterpretq_u64_u8(a);
    poly64_t ahi = static_cast<poly64_t>(vgetq_lane_u64(a64, 0));
    poly64_t alo = static_cast<poly64_t>(vgetq_lane_u64(a64, 1));
    poly128_t ph = vmull_p64(ahi, k.hi);
    poly128_t pl = vmull_p64(alo, k.lo);
    uint8x16_t s = veorq_u8(vreinterpretq_u8_p128(ph), vreinterpretq_u8_p128(pl));
    // The product is a 128-bit number, low half in lane 0; blocks keep their
    // high half in lane 0, so swap before adding.
    s = vextq_u8(s, s, 8);
    return veorq_u8(s, b);
}

CRC_PMULL inline uint32_t Finish(uint8x16_t r) {
    uint8_t bytes[16];
    vst1q_u8(bytes, vrev64q_u8(r));
    return TableUpdate(bytes, sizeof bytes, 0);
}

} // namespace

bool PmullAvailable() {
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return (getauxval(AT_HWCAP2) & HWCAP2_PMULL) != 0;
#endif
}

CRC_PMULL uint32_t PmullUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    if (len < 64) {
        return TableUpdate(p, len, crc);
    }
    const Pair k512 = K<512>;
    // The running value is added to the first 32 bits of the data: the high
    // half of block 0 is lane 0, its top 32 bits the upper word of that lane.
    uint64x2_t init = vcombine_u64(vcreate_u64(static_cast<uint64_t>(crc) << 32), vcreate_u64(0));
    uint8x16_t x0 = veorq_u8(Load(p), vreinterpretq_u8_u64(init));
    uint8x16_t x1 = Load(p + 16);
    uint8x16_t x2 = Load(p + 32);
    uint8x16_t x3 = Load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = Fold(x0, k512, Load(p));
        x1 = Fold(x1, k512, Load(p + 16));
        x2 = Fold(x2, k512, Load(p + 32));
        x3 = Fold(x3, k512, Load(p + 48));
        p += 64;
        len -= 64;
    }
    uint8x16_t r = Fold(x0, K<384>, Fold(x1, K<256>, Fold(x2, K<128>, x3)));
    const Pair k128 = K<128>;
    while (len >= 16) {
        r = Fold(r, k128, Load(p));
        p += 16;
        len -= 16;
    }
    return TableUpdate(p, len, Finish(r));
}

} // namespace crcimpl

#else

namespace crcimpl {

bool PmullAvailable() {
    return false;
}
uint32_t PmullUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    return TableUpdate(p, len, crc);
}

} // namespace crcimpl

#endif
