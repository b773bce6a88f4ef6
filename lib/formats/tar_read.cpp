// The tar reader: bids, the chain of header blocks of one entry, the regular
// header variants (v7, ustar, GNU) and delivery of entry data by blocks.
#include <cstring>

#include "formats/tar_read.h"

namespace {

const char *field_at(const char *block, tar_field f) { return block + f.offset; }

int64_t number_at(const char *block, tar_field f) { return tar_parse_number(block + f.offset, f.width); }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// For bidding: a base-256 or empty first byte, or spaces, octal digits,
// then only spaces and NULs.
bool plausible_number(const char *block, tar_field f)
{
    const char *p = field_at(block, f);
    const auto first = static_cast<unsigned char>(p[0]);
    if (first == 0x00 || first == 0x80 || first == 0xFF)
        return true;
    size_t i = 0;
    while (i < f.width && p[i] == ' ')
        ++i;
    while (i < f.width && is_octal(p[i]))
        ++i;
    for (; i < f.width; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    }
    return true;
}

bool has_ustar_magic(const char *block)
{
    return std::memcmp(field_at(block, TAR_USTAR_MAGIC), TAR_USTAR_MAGIC_TEXT, TAR_USTAR_MAGIC.width) == 0 &&
           std::memcmp(field_at(block, TAR_USTAR_VERSION), TAR_USTAR_VERSION_TEXT, TAR_USTAR_VERSION.width) == 0;
}

bool has_gnu_magic(const char *block)
{
    return std::memcmp(field_at(block, TAR_GNU_MAGIC), TAR_GNU_MAGIC_TEXT, TAR_GNU_MAGIC.width) == 0;
}

}  // namespace

bool tar_block_is_zero(const char *block)
{
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        if (block[i] != 0)
            return false;
    }
    return true;
}

bool tar_checksum_ok(const char *block)
{
    const char *stored_text = field_at(block, TAR_CHECKSUM);
    for (size_t i = 0; i < TAR_CHECKSUM.width; ++i) {
        const char c = stored_text[i];
        if (c != '\0' && c != ' ' && !is_octal(c))
            return false;
    }
    const int64_t stored = number_at(block, TAR_CHECKSUM);
    const size_t begin = TAR_CHECKSUM.offset;
    const size_t end = begin + TAR_CHECKSUM.width;
    // Some old writers summed the bytes as signed chars.
    int64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        const bool in_checksum = i >= begin && i < end;
        unsigned_sum += in_checksum ? ' ' : static_cast<unsigned char>(block[i]);
        signed_sum += in_checksum ? ' ' : static_cast<signed char>(block[i]);
    }
    return stored == unsigned_sum || stored == signed_sum;
}

int tar_bid_block(const char *block)
{
    if (tar_block_is_zero(block))
        return 10;
    if (!tar_checksum_ok(block))
        return 0;
    int bid = 48;
    if (has_ustar_magic(block) || has_gnu_magic(block))
        bid += 56;
    const char typeflag = block[TAR_TYPEFLAG.offset];
    const bool typeflag_ok = typeflag == '\0' || (typeflag >= '0' && typeflag <= '9') ||
                             (typeflag >= 'A' && typeflag <= 'Z') || (typeflag >= 'a' && typeflag <= 'z');
    if (!typeflag_ok)
        return 0;
    bid += 2;
    for (tar_field f : {TAR_MODE, TAR_UID, TAR_GID, TAR_MTIME, TAR_SIZE, TAR_DEVMAJOR, TAR_DEVMINOR}) {
        if (!plausible_number(block, f))
            return 0;
    }
    return bid;
}
