/*
 * Computes a 32-byte BLAKE2sp digest as a tree of two levels. blake2sp deals its input out in
 * rounds of 512 bytes, 64 to each of eight leaf states, and finish hashes the eight leaf digests
 * in order with a root state. Both levels hold back a full buffer until more input comes. A
 * blake2s_state needs start, then its updates, then one finish; blake2sp starts itself on
 * construction and again at the end of finish.
 */
#include "core/blake2sp.h"

#include <algorithm>
#include <cstring>

#include "core/byte_order.h"

namespace {

constexpr uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void blake2s_state::start(uint32_t node_offset, uint8_t node_depth, bool last_node)
{
    // The parameter block: digest length 32, no key, fanout 8, depth 2,
    // leaf length 0, the node offset, the node depth, inner length 32.
    unsigned char param[32] = {32, 0, 8, 2};
    store_le32(param + 8, node_offset);
    param[14] = node_depth;
    param[15] = 32;
    // Folding the parameter block into the first chain value makes two leaves give different
    // digests for the same bytes.
    for (int i = 0; i < 8; ++i)
        h_[i] = iv[i] ^ load_le32(param + 4 * i);
    t_[0] = t_[1] = 0;
    used_ = 0;
    last_node_ = last_node;
}

void blake2s_state::compress(const unsigned char block[64], bool final)
{
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load_le32(block + 4 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = iv[i];
    }
    // The counter is mixed in here, so callers must add the block's bytes to t_ before they call.
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    if (final) {
        v[14] = ~v[14];
        // Leaf 7 and the root carry this mark, each being the last node of its level.
        if (last_node_)
            v[15] = ~v[15];
    }
    // Mixes four words of v with two message words, picked by entries 2i and 2i + 1 of the round's
    // sigma row.
    auto g = [&v, &m](const uint8_t *s, int i, int a, int b, int c, int d) {
        v[a] = v[a] + v[b] + m[s[2 * i]];
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] = v[a] + v[b] + m[s[2 * i + 1]];
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] = v[c] + v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    // Ten rounds, one for each row. The first four calls work on columns and the other four on
    // diagonals, so the two groups cannot be swapped.
    for (const auto &s : sigma) {
        g(s, 0, 0, 4, 8, 12);
        g(s, 1, 1, 5, 9, 13);
        g(s, 2, 2, 6, 10, 14);
        g(s, 3, 3, 7, 11, 15);
        g(s, 4, 0, 5, 10, 15);
        g(s, 5, 1, 6, 11, 12);
        g(s, 6, 2, 7, 8, 13);
        g(s, 7, 3, 4, 9, 14);
    }
    for (int i = 0; i < 8; ++i)
        h_[i] ^= v[i] ^ v[i + 8];
}

void blake2s_state::update(const unsigned char *data, size_t length)
{
    // The last block waits in the buffer: it is compressed with the final flag.
    while (length > 0) {
        if (used_ == sizeof buffer_) {
            // The two words form a 64-bit byte count: a sum below 64 means the low word wrapped.
            t_[0] += 64;
            if (t_[0] < 64)
                ++t_[1];
            compress(buffer_, false);
            used_ = 0;
        }
        const size_t n = std::min(length, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, data, n);
        used_ += n;
        data += n;
        length -= n;
    }
}

void blake2s_state::finish(unsigned char out[32])
{
    // The zeros that pad the block are not counted. Empty input compresses one zero block with a
    // count of 0.
    t_[0] += static_cast<uint32_t>(used_);
    if (t_[0] < used_)
        ++t_[1];
    std::memset(buffer_ + used_, 0, sizeof buffer_ - used_);
    compress(buffer_, true);
    for (int i = 0; i < 8; ++i)
        store_le32(out + 4 * i, h_[i]);
}

void blake2sp::start()
{
    for (int i = 0; i < leaves; ++i)
        leaf_[i].start(static_cast<uint32_t>(i), 0, i == leaves - 1);
    used_ = 0;
}

void blake2sp::update(const void *data, size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // Full rounds of eight blocks go to the leaves, one block each; a
    // partial round waits, since the round's last bytes may end the input.
    while (length > 0) {
        if (used_ == sizeof buffer_) {
            for (int i = 0; i < leaves; ++i)
                leaf_[i].update(buffer_ + i * block, block);
            used_ = 0;
        }
        const size_t n = std::min(length, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, p, n);
        used_ += n;
        p += n;
        length -= n;
    }
}

void blake2sp::finish(unsigned char out[digest_size])
{
    blake2s_state root;
    root.start(0, 1, true);
    for (int i = 0; i < leaves; ++i) {
        const size_t begin = i * block;
        // Hands out what is left in the buffer. Of 600 bytes, 512 went out earlier and 88 remain:
        // leaf 0 takes 64, leaf 1 takes 24 and the others get nothing more.
        if (used_ > begin)
            leaf_[i].update(buffer_ + begin, std::min(block, used_ - begin));
        unsigned char digest[32];
        leaf_[i].finish(digest);
        root.update(digest, sizeof digest);
    }
    root.finish(out);
    start();
}
