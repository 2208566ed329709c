// Carry-less-multiply folding of the package checksum on x86-64.
//
// The data is taken 16 bytes at a time as a polynomial of degree < 128, the
// first byte holding the highest powers (each block is byte-reversed into a
// register). Independent accumulators walk the buffer in parallel; each step
// multiplies an accumulator by x^D modulo the polynomial (D the distance to
// its next block) as two 64x32-bit carry-less products and adds the next
// block. The accumulators are then folded into one 128-bit remainder R, whose
// checksum step R * x^32 mod P is the table step of its 16 bytes from 0. What
// is left after the last whole block goes through the table form.
//
// The functions carry their instruction sets as target attributes, so the
// file builds with portable flags; the processor is asked before use.
#include "package/crc_internal.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

namespace crcimpl {
namespace {

#define CRC_SSE __attribute__((target("pclmul,ssse3,sse4.1")))
#define CRC_AVX __attribute__((target("vpclmulqdq,pclmul,avx2")))

// The constants of a fold by D bits: x^D mod P in the low quadword (for the
// low half of the accumulator), x^(D+64) mod P in the high quadword.
// Variable templates, so that the compiler computes them.
template <unsigned D> constexpr long long KLo = static_cast<long long>(XPowMod(D));
template <unsigned D> constexpr long long KHi = static_cast<long long>(XPowMod(D + 64));

CRC_SSE inline __m128i Reverse(__m128i v) {
    const __m128i mask = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(v, mask);
}

CRC_SSE inline __m128i Load(const uint8_t* p) {
    return Reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <unsigned D> CRC_SSE inline __m128i K() {
    return _mm_set_epi64x(KHi<D>, KLo<D>);
}

// a * x^D + b, congruent modulo P, in at most 96 bits.
CRC_SSE inline __m128i Fold(__m128i a, __m128i k, __m128i b) {
    __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
    __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), b);
}

// Checksum step of the 16 bytes of r from a running value of 0.
CRC_SSE inline uint32_t Finish(__m128i r) {
    alignas(16) uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), Reverse(r));
    return TableUpdate(bytes, sizeof bytes, 0);
}

// Whole 16-byte blocks after the bulk, then the tail through the tables.
CRC_SSE inline uint32_t Tail(__m128i r, const uint8_t* p, std::size_t len) {
    const __m128i k128 = K<128>();
    while (len >= 16) {
        r = Fold(r, k128, Load(p));
        p += 16;
        len -= 16;
    }
    return TableUpdate(p, len, Finish(r));
}

CRC_AVX inline __m256i Load2(const uint8_t* p) {
    const __m256i mask = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                         2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), mask);
}

template <unsigned D> CRC_AVX inline __m256i K2() {
    return _mm256_set_epi64x(KHi<D>, KLo<D>, KHi<D>, KLo<D>);
}

CRC_AVX inline __m256i Fold2(__m256i a, __m256i k, __m256i b) {
    __m256i hi = _mm256_clmulepi64_epi128(a, k, 0x11);
    __m256i lo = _mm256_clmulepi64_epi128(a, k, 0x00);
    return _mm256_xor_si256(_mm256_xor_si256(hi, lo), b);
}

struct CpuFeatures {
    bool clmul = false;
    bool vclmul = false;
};

CpuFeatures AskCpu() {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return f;
    }
    const bool pclmul = c & (1u << 1);
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    const bool osxsave = c & (1u << 27);
    const bool avx = c & (1u << 28);
    f.clmul = pclmul && ssse3 && sse41;
    if (!(f.clmul && osxsave && avx)) {
        return f;
    }
    // The system must save the vector registers (SSE and AVX state).
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6u) != 6u) {
        return f;
    }
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        return f;
    }
    const bool avx2 = b & (1u << 5);
    const bool vpclmulqdq = c & (1u << 10);
    f.vclmul = avx2 && vpclmulqdq;
    return f;
}

const CpuFeatures& Cpu() {
    static const CpuFeatures f = AskCpu();
    return f;
}

} // namespace

bool ClmulAvailable() {
    return Cpu().clmul;
}
bool VclmulAvailable() {
    return Cpu().vclmul;
}

CRC_SSE uint32_t ClmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    if (len < 64) {
        return TableUpdate(p, len, crc);
    }
    const __m128i k512 = K<512>();
    // The running value is added to the first 32 bits of the data.
    __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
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
    __m128i r = Fold(x0, K<384>(), Fold(x1, K<256>(), Fold(x2, K<128>(), x3)));
    return Tail(r, p, len);
}

CRC_AVX uint32_t VclmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    if (len < 256) {
        return ClmulUpdate(p, len, crc);
    }
    // Eight accumulators of 16 bytes (two per register), 128 bytes a step.
    const __m256i k1024 = K2<1024>();
    __m256i x0 =
        _mm256_xor_si256(Load2(p), _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i x1 = Load2(p + 32);
    __m256i x2 = Load2(p + 64);
    __m256i x3 = Load2(p + 96);
    p += 128;
    len -= 128;
    while (len >= 128) {
        x0 = Fold2(x0, k1024, Load2(p));
        x1 = Fold2(x1, k1024, Load2(p + 32));
        x2 = Fold2(x2, k1024, Load2(p + 64));
        x3 = Fold2(x3, k1024, Load2(p + 96));
        p += 128;
        len -= 128;
    }
    // Both halves of a register move by the same distance.
    __m256i y = Fold2(x0, K2<768>(), Fold2(x1, K2<512>(), Fold2(x2, K2<256>(), x3)));
    while (len >= 32) {
        y = Fold2(y, K2<256>(), Load2(p));
        p += 32;
        len -= 32;
    }
    __m128i r = Fold(_mm256_castsi256_si128(y), K<128>(), _mm256_extracti128_si256(y, 1));
    return Tail(r, p, len);
}

} // namespace crcimpl

#else

namespace crcimpl {

bool ClmulAvailable() {
    return false;
}
bool VclmulAvailable() {
    return false;
}
uint32_t ClmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    return TableUpdate(p, len, crc);
}
uint32_t VclmulUpdate(const uint8_t* p, std::size_t len, uint32_t crc) {
    return TableUpdate(p, len, crc);
}

} // namespace crcimpl

#endif
