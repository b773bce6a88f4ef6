// BLAKE2sp: eight BLAKE2s leaves over interleaved 64-byte blocks and a
// root over their digests, with a 32-byte result.
#ifndef TESSAROLIN_CORE_BLAKE2SP_H
#define TESSAROLIN_CORE_BLAKE2SP_H

#include <cstddef>
#include <cstdint>

class blake2s_state {
public:
    // A 32-byte digest node of the BLAKE2sp tree: leaf `node_offset` at
    // depth 0, or the root at depth 1.
    void start(uint32_t node_offset, uint8_t node_depth, bool last_node);
    void update(const unsigned char *data, size_t length);
    void finish(unsigned char out[32]);

private:
    void compress(const unsigned char block[64], bool final);

    uint32_t h_[8] = {};
    uint32_t t_[2] = {};
    unsigned char buffer_[64] = {};
    size_t used_ = 0;
    bool last_node_ = false;
};

class blake2sp {
public:
    static constexpr size_t digest_size = 32;

    blake2sp() { start(); }
    void start();
    void update(const void *data, size_t length);
    // Writes the digest; start() begins a new one.
    void finish(unsigned char out[digest_size]);

private:
    static constexpr int leaves = 8;
    static constexpr size_t block = 64;

    blake2s_state leaf_[leaves];
    unsigned char buffer_[leaves * block] = {};
    size_t used_ = 0;
};

#endif
