// Message digests of entry data, computed as the data passes: MD5,
// RIPEMD-160, SHA-1, SHA-256, SHA-384 and SHA-512, by the entry record's
// digest kinds (AE_DIGEST_*).
#ifndef TESSAROLIN_CORE_DIGEST_H
#define TESSAROLIN_CORE_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "tessarolin/entry.h"

class message_digest {
public:
    explicit message_digest(int kind);
    void update(const void *data, size_t length);
    // Writes the digest (size_of(kind) bytes); the object is spent.
    void finish(unsigned char *out);
    // The digest's size in bytes, 0 for an unknown kind.
    static size_t size_of(int kind);

private:
    size_t block_size() const;
    void compress(const unsigned char *block);

    int kind_;
    uint32_t h32_[8] = {};
    uint64_t h64_[8] = {};
    unsigned char buffer_[128] = {};
    size_t used_ = 0;
    uint64_t total_ = 0;
};

#endif
