// Fixed-width integers stored in archives, read from their bytes in either
// byte order, and stored the same way.
#ifndef TESSAROLIN_CORE_BYTE_ORDER_H
#define TESSAROLIN_CORE_BYTE_ORDER_H

#include <cstdint>

// The bytes widen to int before the shift, so the high one is not lost: 12 34 in hex reads as
// 0x1234.
constexpr uint16_t load_be16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
constexpr uint32_t load_be32(const unsigned char *p)
{
    // Widening to uint32_t matters for the top byte: as a plain int, 0x80 shifted by 24 would run
    // into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
constexpr uint64_t load_be64(const unsigned char *p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

constexpr uint16_t load_le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t load_le32(const unsigned char *p)
{
    // Byte 0 is the lowest, so 78 56 34 12 reads as 0x12345678 whatever the byte order of the
    // host.
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
constexpr uint64_t load_le64(const unsigned char *p) { return load_le32(p) | (uint64_t{load_le32(p + 4)} << 32); }

constexpr void store_le16(unsigned char *p, uint16_t value)
{
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
}
constexpr void store_be16(unsigned char *p, uint16_t value)
{
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value);
}
constexpr void store_le32(unsigned char *p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}
constexpr void store_be32(unsigned char *p, uint32_t value)
{
    // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}
constexpr void store_le64(unsigned char *p, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

#endif
