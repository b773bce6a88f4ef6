#include "core/crc32.h"

#include <algorithm>

#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CRC32_FOLDING 1
#endif

namespace {

// zlib's table-driven CRC-32; zlib takes its lengths as 32-bit counts.
uint32_t crc32_by_table(uint32_t crc, const unsigned char *p, size_t length)
{
    constexpr size_t chunk = 1u << 30;
    uLong value = crc;
    while (length > 0) {
        size_t n = std::min(length, chunk);
        value = crc32(value, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return static_cast<uint32_t>(value);
}

#if CRC32_FOLDING

// Carry-less multiplication folds the data 16 bytes at a time (four
// independent lanes, so that the multiplier's latency overlaps) into one
// 16-byte lane with the same remainder; the table finishes that lane and the
// tail. The CRC register enters as the first four bytes of the data, xored
// in, which makes the remainder of the data alone (no start value) the answer.
//
// In the reflected bit order a 16-byte lane L at distance D bits before
// another is folded into it as lo(L) * reflect(x^(D+63) mod P) xor
// hi(L) * reflect(x^(D-1) mod P), each constant the 32-bit remainder placed in
// the upper half of a 64-bit word.
constexpr long long fold_512_low = 0x653d982200000000;
constexpr long long fold_512_high = static_cast<long long>(0xcad38e8f00000000);
constexpr long long fold_128_low = 0x65673b4600000000;
constexpr long long fold_128_high = static_cast<long long>(0x9ba54c6f00000000);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants, __m128i into)
{
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), into);
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32_by_folding(uint32_t crc, const unsigned char *p, size_t length)
{
    auto load = [](const unsigned char *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    p += 16;
    length -= 16;
    const __m128i by_one = _mm_set_epi64x(fold_128_high, fold_128_low);
    if (length >= 48) {
        __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
        p += 48;
        length -= 48;
        const __m128i by_four = _mm_set_epi64x(fold_512_high, fold_512_low);
        while (length >= 64) {
            x0 = fold(x0, by_four, load(p));
            x1 = fold(x1, by_four, load(p + 16));
            x2 = fold(x2, by_four, load(p + 32));
            x3 = fold(x3, by_four, load(p + 48));
            p += 64;
            length -= 64;
        }
        x0 = fold(fold(fold(x0, by_one, x1), by_one, x2), by_one, x3);
    }
    while (length >= 16) {
        x0 = fold(x0, by_one, load(p));
        p += 16;
        length -= 16;
    }
    // The folded lane and the tail, as data of their own: the table with a
    // start value of all ones gives the remainder of the data alone, inverted.
    unsigned char last[32];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x0);
    std::copy(p, p + length, last + 16);
    return crc32_by_table(0xffffffffu, last, 16 + length);
}

bool has_carry_less_multiply()
{
    static const bool supported = __builtin_cpu_supports("pclmul");
    return supported;
}

#endif

}  // namespace

uint32_t checksum_crc32(uint32_t crc, const void *data, size_t length)
{
    if (data == nullptr)
        return 0;
    auto *p = static_cast<const unsigned char *>(data);
#if CRC32_FOLDING
    // Below a few lanes the table is as quick and needs no setup.
    if (length >= 64 && has_carry_less_multiply())
        return crc32_by_folding(crc, p, length);
#endif
    return crc32_by_table(crc, p, length);
}
