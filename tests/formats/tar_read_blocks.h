// Hand-made tar header blocks for the reader's tests: the shapes no peer
// writes (bad checksums, signed sums, odd fields).
#ifndef TESTS_FORMATS_TAR_READ_BLOCKS_H
#define TESTS_FORMATS_TAR_READ_BLOCKS_H

#include <cstdio>
#include <cstring>
#include <string>

namespace tar_blocks {

enum class magic { v7, ustar, gnu };

struct header {
    std::string block = std::string(512, '\0');

    explicit header(const std::string &name, char typeflag = '0', unsigned long long size = 0,
                    magic kind = magic::ustar)
    {
        field(0, 100, name);
        octal(100, 8, 0644);
        octal(108, 8, 1000);
        octal(116, 8, 1000);
        octal(124, 12, size);
        octal(136, 12, 1700000000);
        block[156] = typeflag;
        if (kind == magic::ustar)
            field(257, 8, std::string("ustar\0" "00", 8));
        else if (kind == magic::gnu)
            field(257, 8, std::string("ustar  \0", 8));
    }
    header &field(size_t offset, size_t width, const std::string &bytes)
    {
        block.replace(offset, width, std::string(width, '\0'));
        block.replace(offset, std::min(width, bytes.size()), bytes.substr(0, width));
        return *this;
    }
    // width-1 octal digits and a NUL.
    header &octal(size_t offset, size_t width, unsigned long long value)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), value);
        return field(offset, width, text);
    }
    // The unsigned sum (or the signed one) as six digits, a NUL and a space.
    std::string done(bool signed_sum = false)
    {
        block.replace(148, 8, std::string(8, ' '));
        long long sum = 0;
        for (char c : block)
            sum += signed_sum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
        char text[16];
        std::snprintf(text, sizeof text, "%06llo", sum);
        block.replace(148, 7, std::string(text, 6) + '\0');
        return block;
    }
};

// A body padded to whole blocks.
inline std::string body(const std::string &bytes)
{
    return bytes + std::string((512 - bytes.size() % 512) % 512, '\0');
}

// "LEN keyword=value\n" with LEN counting itself.
inline std::string pax_record(const std::string &keyword, const std::string &value)
{
    size_t length = keyword.size() + value.size() + 3;
    size_t digits = std::to_string(length).size();
    while (std::to_string(length + digits).size() != digits)
        ++digits;
    return std::to_string(length + digits) + " " + keyword + "=" + value + "\n";
}

inline std::string end_of_archive() { return std::string(1024, '\0'); }

}  // namespace tar_blocks

#endif
