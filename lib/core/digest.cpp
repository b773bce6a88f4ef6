/*
 * Computes MD5, RIPEMD-160, SHA-1, SHA-256, SHA-384 and SHA-512 digests of data that may arrive in
 * pieces. The constructor loads the start words of the chosen kind, update cuts the input into
 * blocks and keeps an incomplete one in buffer_, and compress mixes each full block into h32_ or
 * h64_. finish sends the padding through update as well, then writes the state out as bytes. The
 * calls must run in that order, with finish once at the end, because it leaves the padded state
 * behind and does not reset it.
 */
#include "core/digest.h"

#include <cstring>

namespace {

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit word; the rotation tables and
// the fixed counts used here all stay in that range.
uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_le32(const unsigned char *p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. Reading by bytes also makes the result independent of the host's
    // byte order and of the alignment of p.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t load_be64(const unsigned char *p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

// MD5: the integer parts of 2^32 * |sin(i + 1)|.
constexpr uint32_t md5_k[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A,
    0xA8304613, 0xFD469501, 0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE,
    0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821, 0xF61E2562, 0xC040B340,
    0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8,
    0x676F02D9, 0x8D2A4C8A, 0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C,
    0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70, 0x289B7EC6, 0xEAA127FA,
    0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92,
    0xFFEFF47D, 0x85845DD1, 0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1,
    0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};
// One row per round, and the four counts of a row repeat through its 16 steps: step 17 is row 1,
// column 1, a rotation by 9.
constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Mixes one 64-byte block into the four words of h. The 64 steps work on copies, and the sums at
// the end add the block's result to the state before it, so blocks must come in stream order.
void md5_block(uint32_t *h, const unsigned char *block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        // From here on each round reads all 16 message words once in a different order: steps 16,
        // 17 and 18 take words 1, 6 and 11.
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // Unsigned addition wraps modulo 2^32, which the algorithm relies on. The new value must
        // be complete before the four variables move along by one place, because it uses all of
        // their old values.
        uint32_t next = b + rotl32(a + f + md5_k[i] + m[g], md5_shift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

// RIPEMD-160: two lines of five rounds; per step the message word and the
// rotation of each line.
constexpr int rmd_word_left[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12, 1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
// Step j of the right line reads the message word named here, so step 1 takes word 14 while the
// left line takes word 1.
constexpr int rmd_word_right[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13, 8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr int rmd_shift_left[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8, 7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5, 11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr int rmd_shift_right[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6, 9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5, 15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
constexpr uint32_t rmd_k_left[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t rmd_k_right[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

// The left line calls this with rounds 0 to 4 and the right line with 4 down to 0, so the two
// lines never use the same function in a step except in the middle round.
uint32_t rmd_f(int round, uint32_t x, uint32_t y, uint32_t z)
{
    switch (round) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
    }
}

// Runs two independent lines over the same block, both starting from h, and joins them only at the
// end. It reads words in little-endian order, like MD5, but keeps five state words.
void rmd160_block(uint32_t *h, const unsigned char *block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
    for (int j = 0; j < 80; ++j) {
        int round = j / 16;
        uint32_t t = rotl32(al + rmd_f(round, bl, cl, dl) + x[rmd_word_left[j]] + rmd_k_left[round], rmd_shift_left[j]) + el;
        al = el;
        el = dl;
        dl = rotl32(cl, 10);
        cl = bl;
        bl = t;
        // t can be reused here because the left line has already stored its value in bl.
        t = rotl32(ar + rmd_f(4 - round, br, cr, dr) + x[rmd_word_right[j]] + rmd_k_right[round], rmd_shift_right[j]) + er;
        ar = er;
        er = dr;
        dr = rotl32(cr, 10);
        cr = br;
        br = t;
    }
    // Each new word adds an old state word to one word from each line, shifted by one position.
    // The new h[0] needs the old h[1], which the next line overwrites, so it waits in t until the
    // end.
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
}

// Mixes one 64-byte block into the five words of h, reading the message in big-endian order.
void sha1_block(uint32_t *h, const unsigned char *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    // Stretches the 16 message words to 80. Each new word depends on earlier ones only, so the
    // array is filled upwards: w[16] comes from w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; ++i)
        w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            // The majority of the three words, bit by bit: a result bit is set when at least two
            // of the inputs have it set.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rotl32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// SHA-256: the first 32 bits of the fractional parts of the cube roots of
// the first 64 primes.
constexpr uint32_t sha256_k[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1,
    0x923F82A4, 0xAB1C5ED5, 0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3,
    0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174, 0xE49B69C1, 0xEFBE4786,
    0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147,
    0x06CA6351, 0x14292967, 0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13,
    0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85, 0xA2BFE8A1, 0xA81A664B,
    0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A,
    0x5B9CCA4F, 0x682E6FF3, 0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208,
    0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

// SHA-512: the first 64 bits of the fractional parts of the cube roots of
// the first 80 primes.
constexpr uint64_t sha512_k[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
    0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
    0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
    0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
    0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
    0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
    0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
    0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
    0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
    0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
    0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
    0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
    0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
    0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
    0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
    0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
    0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817,
};

// The rotations and shifts of one SHA-2 width: the two sums over a and e
// of a round, then the two mixes of the message schedule (the third number
// of each mix is a shift).
struct sha2_rotations {
    int sum_a[3], sum_e[3], mix_15[3], mix_2[3];
};

constexpr sha2_rotations sha256_rotations = {{2, 13, 22}, {6, 11, 25}, {7, 18, 3}, {17, 19, 10}};
constexpr sha2_rotations sha512_rotations = {{28, 34, 39}, {14, 18, 41}, {1, 8, 7}, {19, 61, 6}};

// n must lie strictly between 0 and the width of Word, for the same reason as in rotl32. Word must
// be unsigned, so that the right shift brings in zeros.
template <typename Word>
Word rotr(Word x, int n)
{
    return (x >> n) | (x << (8 * sizeof(Word) - n));
}

template <typename Word>
Word load_be(const unsigned char *p)
{
    if constexpr (sizeof(Word) == 4)
        return load_be32(p);
    else
        return load_be64(p);
}

// One body serves both SHA-2 widths. Word and Rounds are deduced from h and k: sha256_k gives
// 32-bit words, 64 rounds and 64-byte blocks, sha512_k gives 64-bit words, 80 rounds and 128-byte
// blocks. The rotations in r must belong to the same width.
template <typename Word, size_t Rounds>
void sha2_block(Word *h, const unsigned char *block, const Word (&k)[Rounds], const sha2_rotations &r)
{
    auto sum = [](Word x, const int (&n)[3]) { return rotr(x, n[0]) ^ rotr(x, n[1]) ^ rotr(x, n[2]); };
    // The last step is a plain shift and not a rotation, so its high bits are filled with zeros.
    auto mix = [](Word x, const int (&n)[3]) { return rotr(x, n[0]) ^ rotr(x, n[1]) ^ (x >> n[2]); };
    Word w[Rounds];
    for (size_t i = 0; i < 16; ++i)
        w[i] = load_be<Word>(block + sizeof(Word) * i);
    // Every new word looks back at most 16 places, so the first one uses w[0], w[1], w[9] and
    // w[14].
    for (size_t i = 16; i < Rounds; ++i)
        w[i] = w[i - 16] + mix(w[i - 15], r.mix_15) + w[i - 7] + mix(w[i - 2], r.mix_2);
    // v holds the working variables a to h in order, so v[0] is a and v[4] is e.
    Word v[8];
    std::memcpy(v, h, sizeof v);
    for (size_t i = 0; i < Rounds; ++i) {
        Word t1 = v[7] + sum(v[4], r.sum_e) + ((v[4] & v[5]) ^ (~v[4] & v[6])) + k[i] + w[i];
        Word t2 = sum(v[0], r.sum_a) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
        // Moves a to g one place on, dropping the old h; the ranges overlap, hence memmove. Both
        // sums must be taken before this. Afterwards v[4] holds the old d, which is why t1 is
        // added to it, and v[0] is replaced.
        std::memmove(v + 1, v, 7 * sizeof v[0]);
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i)
        h[i] += v[i];
}

// Initial values: MD5, RIPEMD-160 and SHA-1 share theirs; SHA-256 and
// SHA-512 take the fractional parts of the square roots of the first 8
// primes, SHA-384 of the next 8.
constexpr uint32_t md_initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr uint32_t sha256_initial[8] = {
    0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C,
    0x1F83D9AB, 0x5BE0CD19,
};
constexpr uint64_t sha512_initial[8] = {
    0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
    0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179,
};
constexpr uint64_t sha384_initial[8] = {
    0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17, 0x152FECD8F70E5939,
    0x67332667FFC00B31, 0x8EB44A8768581511, 0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4,
};

}  // namespace

// The digest length in bytes, which is also how much finish writes to its output; 0 for a kind not
// listed.
size_t message_digest::size_of(int kind)
{
    switch (kind) {
    case AE_DIGEST_MD5: return 16;
    case AE_DIGEST_RMD160: return 20;
    case AE_DIGEST_SHA1: return 20;
    case AE_DIGEST_SHA256: return 32;
    case AE_DIGEST_SHA384: return 48;
    case AE_DIGEST_SHA512: return 64;
    default: return 0;
    }
}

message_digest::message_digest(int kind) : kind_(kind)
{
    switch (kind) {
    case AE_DIGEST_SHA256: std::memcpy(h32_, sha256_initial, sizeof sha256_initial); break;
    case AE_DIGEST_SHA384: std::memcpy(h64_, sha384_initial, sizeof sha384_initial); break;
    case AE_DIGEST_SHA512: std::memcpy(h64_, sha512_initial, sizeof sha512_initial); break;
    // Copies all five words for the kinds that share them; MD5 uses just the first four.
    default: std::memcpy(h32_, md_initial, sizeof md_initial); break;
    }
}

// SHA-384 is SHA-512 with other start words and a shorter output, so both take 128-byte blocks.
size_t message_digest::block_size() const { return kind_ == AE_DIGEST_SHA384 || kind_ == AE_DIGEST_SHA512 ? 128 : 64; }

void message_digest::compress(const unsigned char *block)
{
    switch (kind_) {
    case AE_DIGEST_MD5: md5_block(h32_, block); break;
    case AE_DIGEST_RMD160: rmd160_block(h32_, block); break;
    case AE_DIGEST_SHA1: sha1_block(h32_, block); break;
    case AE_DIGEST_SHA256: sha2_block(h32_, block, sha256_k, sha256_rotations); break;
    default: sha2_block(h64_, block, sha512_k, sha512_rotations); break;
    }
}

// Between calls used_ stays below the block size, because a block is compressed as soon as it is
// full. With 60 bytes held and 100 arriving in 64-byte blocks, 4 complete the held block, 64 are
// compressed straight from the input and 32 are kept.
void message_digest::update(const void *data, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    const size_t block = block_size();
    total_ += length;
    if (used_ > 0) {
        size_t n = length < block - used_ ? length : block - used_;
        std::memcpy(buffer_ + used_, p, n);
        used_ += n;
        p += n;
        length -= n;
        // Still incomplete, so all the input is in the buffer; going on would copy to its start
        // and lose the held bytes.
        if (used_ < block)
            return;
        compress(buffer_);
        used_ = 0;
    }
    for (; length >= block; p += block, length -= block)
        compress(p);
    std::memcpy(buffer_, p, length);
    used_ = length;
}

// Appends a 0x80 byte, zeros and the message length in bits so that the data ends on a block
// boundary, then writes size_of(kind_) bytes to out, which must have room for them.
void message_digest::finish(unsigned char *out)
{
    const size_t block = block_size();
    const size_t length_bytes = block == 128 ? 16 : 8;
    const bool little_endian = kind_ == AE_DIGEST_MD5 || kind_ == AE_DIGEST_RMD160;
    // Taken before the padding goes through update, which adds the padding to total_.
    const uint64_t bits = total_ * 8;  // the length modulo 2^64 bits; larger inputs do not occur here
    unsigned char tail[2 * 128] = {0x80};
    // The 0x80 byte and the length field must both fit, otherwise the padding runs through a
    // further block. With 64-byte blocks, 55 held bytes leave 9, just enough; 56 leave 8, so pad
    // becomes 72.
    size_t pad = block - used_ > length_bytes ? block - used_ : 2 * block - used_;
    // Writes the low 8 bytes of the length; in the 16-byte field of the larger blocks the upper
    // half stays zero. For a 3-byte message pad is 61 and bits is 24, which lands in tail[53] for
    // MD5 and in tail[60] for SHA-1.
    for (size_t i = 0; i < 8; ++i) {
        unsigned char byte = static_cast<unsigned char>(bits >> (8 * i));
        if (little_endian)
            tail[pad - length_bytes + i] = byte;
        else
            tail[pad - 1 - i] = byte;
    }
    update(tail, pad);
    const size_t size = size_of(kind_);
    // Unpacks the state words in the byte order of the kind: byte 9 of a SHA-512 digest is h64_[1]
    // shifted right by 48. SHA-384 stops after 48 bytes, leaving out the last two words.
    for (size_t i = 0; i < size; ++i) {
        if (kind_ == AE_DIGEST_SHA384 || kind_ == AE_DIGEST_SHA512)
            out[i] = static_cast<unsigned char>(h64_[i / 8] >> (56 - 8 * (i % 8)));
        else if (little_endian)
            out[i] = static_cast<unsigned char>(h32_[i / 4] >> (8 * (i % 4)));
        else
            out[i] = static_cast<unsigned char>(h32_[i / 4] >> (24 - 8 * (i % 4)));
    }
}
