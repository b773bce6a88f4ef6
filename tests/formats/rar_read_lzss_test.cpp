// The RAR decoder on streams written here symbol by symbol: every kind of
// match, table changes, a window that wraps, a filter defined in the stream,
// and the damaged cases. The expected output comes from a plain copy model.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/rar_test_archive.h"
#include "tessarolin/archive.h"

namespace {

using namespace rar_test;

// Bits from the highest of each byte down.
class bit_writer {
public:
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            byte_ = static_cast<uint8_t>(byte_ << 1 | ((value >> i) & 1));
            if (++count_ == 8) {
                out_.push_back(static_cast<char>(byte_));
                byte_ = 0;
                count_ = 0;
            }
        }
    }
    void align()
    {
        while (count_ != 0)
            put(0, 1);
    }
    std::string bytes()
    {
        align();
        return out_;
    }

private:
    std::string out_;
    uint8_t byte_ = 0;
    int count_ = 0;
};

// The filter programs' variable-length numbers.
void put_number(bit_writer &w, uint32_t v)
{
    if (v < 16) {
        w.put(0, 2);
        w.put(v, 4);
    } else if (v < 256) {
        w.put(1, 2);
        w.put(v, 8);
    } else if (v < 65536) {
        w.put(2, 2);
        w.put(v, 16);
    } else {
        w.put(3, 2);
        w.put(v, 32);
    }
}

constexpr uint8_t length_base[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t length_extra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint8_t short_base[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t short_extra[8] = {2, 2, 3, 4, 5, 6, 6, 6};

struct offset_slot {
    uint32_t base;
    int bits;
};

offset_slot offset_slot_of(int slot)
{
    uint32_t base = 0;
    for (int s = 0;; ++s) {
        const int bits = s < 4 ? 0 : s < 34 ? (s - 2) / 2 : s < 48 ? 16 : 18;
        if (s == slot)
            return {base, bits};
        base += uint32_t{1} << bits;
    }
}

// Writes a stream whose codes give every symbol the same length, so that a
// symbol's code is its number: main 9 bits, offsets 6, low offsets 5,
// lengths 5; and keeps the bytes the stream decodes to.
class stream_writer {
public:
    static constexpr int main_bits = 9, offset_bits = 6, low_bits = 5, length_bits = 5;

    stream_writer() { tables(false); }

    // LZSS tables: the pre-code gives all 20 symbols 5 bits; the lengths are
    // written with the repeat symbols 16 and 17 (or as zero changes when kept).
    void tables(bool keep)
    {
        w.align();
        w.put(0, 1);
        w.put(keep ? 1 : 0, 1);
        for (int i = 0; i < 20; ++i)
            w.put(5, 4);
        if (keep) {
            for (int i = 0; i < 404; ++i)
                w.put(0, 5);
            return;
        }
        for (const auto &[count, length] : {std::pair{299, main_bits}, std::pair{60, offset_bits},
                                            std::pair{17, low_bits}, std::pair{28, length_bits}}) {
            w.put(static_cast<uint32_t>(length), 5);
            int left = count - 1;
            while (left >= 11) {
                const int n = std::min(left, 138);
                w.put(17, 5);
                w.put(static_cast<uint32_t>(n - 11), 7);
                left -= n;
            }
            while (left >= 3) {
                const int n = std::min(left, 10);
                w.put(16, 5);
                w.put(static_cast<uint32_t>(n - 3), 3);
                left -= n;
            }
            for (; left > 0; --left)
                w.put(static_cast<uint32_t>(length), 5);
        }
    }

    void literal(uint8_t b)
    {
        w.put(b, main_bits);
        out.push_back(static_cast<char>(b));
    }
    void literals(const std::string &s)
    {
        for (char c : s)
            literal(static_cast<uint8_t>(c));
    }

    // Symbols 263..270: length 2.
    void short_match(uint32_t offset)
    {
        int slot = 7;
        while (short_base[slot] + 1u > offset)
            --slot;
        w.put(263u + static_cast<uint32_t>(slot), main_bits);
        w.put(offset - short_base[slot] - 1, short_extra[slot]);
        copy(offset, 2);
    }

    // Symbols 271..298; `low_repeat` writes the low-offset code's repeat
    // symbol instead of the low bits (which must then equal the last ones).
    void long_match(uint32_t length, uint32_t offset, bool low_repeat = false)
    {
        const uint32_t coded = length - (offset > 0x3FFFF ? 2 : offset > 0x1FFF ? 1 : 0);
        int slot = 27;
        while (length_base[slot] + 3u > coded)
            --slot;
        w.put(271u + static_cast<uint32_t>(slot), main_bits);
        w.put(coded - length_base[slot] - 3, length_extra[slot]);
        int oslot = 59;
        while (offset_slot_of(oslot).base + 1 > offset)
            --oslot;
        const offset_slot os = offset_slot_of(oslot);
        const uint32_t extra = offset - os.base - 1;
        w.put(static_cast<uint32_t>(oslot), offset_bits);
        if (oslot < 10) {
            w.put(extra, os.bits);
        } else {
            if (os.bits > 4)
                w.put(extra >> 4, os.bits - 4);
            // While a repeat lasts the low bits are the last ones, unwritten.
            if (low_repeats_ > 0) {
                EXPECT_EQ(extra & 15, last_low_) << "offset " << offset;
                --low_repeats_;
            } else if (low_repeat) {
                EXPECT_EQ(extra & 15, last_low_) << "offset " << offset;
                w.put(16, low_bits);
                low_repeats_ = 15;
            } else {
                w.put(extra & 15, low_bits);
                last_low_ = extra & 15;
            }
        }
        copy(offset, length);
    }

    // Symbols 259..262: one of the four last offsets (the caller names it).
    void old_match(int index, uint32_t offset, uint32_t length)
    {
        w.put(259u + static_cast<uint32_t>(index), main_bits);
        int slot = 27;
        while (length_base[slot] + 2u > length)
            --slot;
        w.put(static_cast<uint32_t>(slot), length_bits);
        w.put(length - length_base[slot] - 2, length_extra[slot]);
        copy(offset, length);
    }

    // Symbol 258: the last match again.
    void repeat(uint32_t offset, uint32_t length)
    {
        w.put(258, main_bits);
        copy(offset, length);
    }

    void new_tables()
    {
        w.put(256, main_bits);
        w.put(1, 1);
        tables(true);
    }

    void end_of_data()
    {
        w.put(256, main_bits);
        w.put(0, 2);
    }

    // Symbol 257 with the definition's bytes.
    void filter(uint8_t flags, const std::string &code)
    {
        w.put(257, main_bits);
        const uint32_t n = static_cast<uint32_t>(code.size());
        if (n <= 6) {
            w.put((flags & 0xF8) | (n - 1), 8);
        } else if (n < 256 + 7) {
            w.put((flags & 0xF8) | 6, 8);
            w.put(n - 7, 8);
        } else {
            w.put((flags & 0xF8) | 7, 8);
            w.put(n, 16);
        }
        for (char c : code)
            w.put(static_cast<uint8_t>(c), 8);
    }

    std::string archive(const std::string &expected_output)
    {
        file_spec f;
        f.method = '5';
        f.data = w.bytes();
        f.unpacked = static_cast<int64_t>(expected_output.size());
        f.crc = crc_of(expected_output);
        return one_file(f);
    }

    bit_writer w;
    std::string out;

private:
    int low_repeats_ = 0;
    uint32_t last_low_ = 0;

    void copy(uint32_t offset, uint32_t length)
    {
        for (uint32_t i = 0; i < length; ++i)
            out.push_back(offset <= out.size() ? out[out.size() - offset] : '\0');
    }
};

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
    return s;
}

TEST(RarReadLzss, DecodesEveryKindOfMatch)
{
    stream_writer s;
    s.literals(pattern(0x3000));
    s.short_match(3);
    s.long_match(10, 10);
    s.long_match(40, 300);         // slot 16 and up: 4 low bits from their own code
    s.long_match(20, 117, false);  // low bits 4
    s.long_match(20, 117 + 32, true);  // the same low bits through the repeat symbol, for 16 matches
    s.long_match(7, 0x2805);        // one longer beyond 8 KiB
    s.old_match(0, 0x2805, 5);
    s.old_match(2, 117, 9);         // moves to the front
    s.old_match(0, 117, 3);
    s.repeat(117, 3);
    s.new_tables();
    s.literals("after new tables");
    s.long_match(258, 997);
    s.end_of_data();
    const std::string expected = s.out;
    for (size_t block : {size_t{10240}, size_t{7}}) {
        SCOPED_TRACE(block);
        const rar_listing out = read_rar(s.archive(expected), block);
        ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
        EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
        EXPECT_TRUE(out.entries[0].data == expected);
    }
}

// 5 MiB of output: more than the 4 MiB window and many unpack buffers.
TEST(RarReadLzss, WindowWrapsForLargeFiles)
{
    stream_writer s;
    s.literals(pattern(1000));
    while (s.out.size() < (size_t{5} << 20))
        s.long_match(258, 1000);
    s.end_of_data();
    const std::string expected = s.out;
    const rar_listing out = read_rar(s.archive(expected));
    ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
    EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
    EXPECT_TRUE(out.entries[0].data == expected);
}

// A byte string of `size` bytes whose CRC-32 is `crc` and whose first byte
// is the XOR of all the others, as a filter program's bytecode must be.
std::string forge_program(uint32_t size, uint32_t crc)
{
    std::string code(size, '\0');
    for (uint32_t i = 1; i + 4 < size; ++i)
        code[i] = static_cast<char>(i * 37);
    for (int seed = 0;; ++seed) {
        code[1] = static_cast<char>(seed);
        for (int first = 0; first < 256; ++first) {
            code[0] = static_cast<char>(first);
            // CRC-32 is affine in the last four bytes: solve for them.
            auto crc_with = [&](uint32_t tail) {
                for (int k = 0; k < 4; ++k)
                    code[size - 4 + static_cast<uint32_t>(k)] = static_cast<char>(tail >> (8 * k));
                return crc_of(code);
            };
            const uint32_t base = crc_with(0);
            uint32_t rows[32], values[32];
            for (int j = 0; j < 32; ++j) {
                rows[j] = crc_with(uint32_t{1} << j) ^ base;
                values[j] = uint32_t{1} << j;
            }
            uint32_t want = crc ^ base, tail = 0;
            bool solved = true;
            for (int bit = 0; bit < 32 && solved; ++bit) {
                int pivot = -1;
                for (int j = bit; j < 32; ++j) {
                    if (rows[j] >> bit & 1) {
                        pivot = j;
                        break;
                    }
                }
                if (pivot < 0) {
                    solved = false;
                    break;
                }
                std::swap(rows[bit], rows[pivot]);
                std::swap(values[bit], values[pivot]);
                for (int j = 0; j < 32; ++j) {
                    if (j != bit && (rows[j] >> bit & 1)) {
                        rows[j] ^= rows[bit];
                        values[j] ^= values[bit];
                    }
                }
            }
            if (!solved)
                continue;
            for (int bit = 0; bit < 32; ++bit) {
                if (want >> bit & 1)
                    tail ^= values[bit];
            }
            if (crc_with(tail) != crc)
                continue;
            unsigned char sum = 0;
            for (char c : code)
                sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(c));
            if (sum == 0)
                return code;
        }
    }
}

// The definition of a new filter program over `length` bytes from `start`
// past the current position.
std::string filter_definition(const std::string &program, uint32_t start, uint32_t length)
{
    bit_writer w;
    put_number(w, 0);  // a fresh set of programs: program 0
    put_number(w, start);
    put_number(w, length);
    put_number(w, static_cast<uint32_t>(program.size()));
    for (char c : program)
        w.put(static_cast<uint8_t>(c), 8);
    return w.bytes();
}

// An E8 filter on 16 bytes: the call's stored absolute address 0x100 at
// block position 0 + 1 becomes 0x100 - (file position of the address).
TEST(RarReadLzss, RunsAFilterDefinedInTheStream)
{
    const std::string e8 = forge_program(53, 0xAD576887);
    stream_writer s;
    s.literals("0123456789");
    s.filter(0x80 | 0x20, filter_definition(e8, 0, 16));
    std::string block = std::string("\xe8\x00\x01\x00\x00", 5) + "ABCDEFGHIJK";
    s.literals(block);
    s.literals("tail");
    s.end_of_data();
    std::string expected = s.out;
    const uint32_t relative = 0x100 - (10 + 1);
    expected[11] = static_cast<char>(relative & 0xFF);
    expected[12] = static_cast<char>(relative >> 8);
    const rar_listing out = read_rar(s.archive(expected));
    ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
    EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
    EXPECT_EQ(out.entries[0].data, expected);
}

TEST(RarReadLzss, DamagedStreamsFail)
{
    auto failing = [](const char *what, const std::string &archive, const char *error) {
        SCOPED_TRACE(what);
        const rar_listing out = read_rar(archive);
        ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
        EXPECT_EQ(out.entries[0].data_error, error);
        EXPECT_NE(out.entries[0].data_status, AR_EOF);
    };
    {
        stream_writer s;
        s.literals(pattern(100));
        std::string expected = s.out + "more";
        failing("cut short", s.archive(expected), "Truncated RAR file data");
    }
    {
        stream_writer s;
        s.literals(pattern(100));
        s.end_of_data();
        failing("ends early", s.archive(s.out + "x"), "File CRC error");
    }
    {
        stream_writer s;
        s.literals("abc");
        s.end_of_data();
        std::string wrong = s.out;
        wrong[1] = 'x';
        failing("wrong CRC", s.archive(wrong), "File CRC error");
    }
    {
        bit_writer w;
        w.put(0, 2);
        for (int i = 0; i < 20; ++i)
            w.put(1, 4);  // 20 codes of one bit
        file_spec f;
        f.method = '3';
        f.data = w.bytes() + std::string(8, '\0');
        f.unpacked = 10;
        failing("over-full code", one_file(f), "Prefix found");
    }
    {
        bit_writer w;
        w.put(0, 2);
        for (int i = 0; i < 20; ++i)
            w.put(5, 4);
        w.put(16, 5);  // repeat with nothing before
        w.put(0, 3);
        file_spec f;
        f.method = '3';
        f.data = w.bytes() + std::string(8, '\0');
        f.unpacked = 10;
        failing("repeat first", one_file(f), "Internal error extracting RAR file");
    }
    {
        stream_writer s;
        s.literals("0123456789");
        s.filter(0x80 | 0x20, filter_definition(forge_program(53, 0x12345678), 0, 16));
        s.literals(pattern(40));
        s.end_of_data();
        failing("unknown program", s.archive(s.out), "No support for RAR VM program filter");
    }
    {
        stream_writer s;
        s.literals("0123456789");
        s.filter(0x80 | 0x20, filter_definition(forge_program(53, 0xAD576887), 0, 0x100000));
        s.literals(pattern(40));
        s.end_of_data();
        failing("block beyond the window", s.archive(s.out), "Bad RAR file data");
    }
    {
        stream_writer s;
        s.literals("0123456789");
        std::string program = forge_program(53, 0xAD576887);
        program[0] ^= 1;
        s.filter(0x80 | 0x20, filter_definition(program, 0, 16));
        s.literals(pattern(40));
        s.end_of_data();
        failing("bytecode check", s.archive(s.out), "Bad RAR file data");
    }
    {
        // A second filter starting inside the first one's block.
        stream_writer s;
        s.literals("0123456789");
        s.filter(0x80 | 0x20, filter_definition(forge_program(53, 0xAD576887), 0, 16));
        bit_writer again;
        put_number(again, 1);  // program 0 again
        put_number(again, 4);
        put_number(again, 16);
        s.filter(0x80 | 0x20, again.bytes());
        s.literals(pattern(40));
        s.end_of_data();
        failing("nested filter", s.archive(s.out), "Bad RAR file data");
    }
    {
        stream_writer s;
        s.literals(pattern(10));
        s.w.put(299, 9);
        s.end_of_data();
        failing("symbol 299", s.archive(s.out + "xx"), "Invalid prefix code in bitstream");
    }
}

// Every prefix of a compressed file and every flipped byte: a clean failure
// or the right data, never a crash or a hang.
TEST(RarReadLzss, CutAndFlippedStreamsFailCleanly)
{
    stream_writer s;
    s.literals(pattern(300));
    s.long_match(100, 250);
    s.old_match(0, 250, 9);
    s.new_tables();
    s.long_match(30, 0x123);
    s.filter(0x80 | 0x20, filter_definition(forge_program(57, 0x3CD7E57E), 3, 40));
    s.literals(pattern(60));
    s.end_of_data();
    const std::string expected = s.out;
    const std::string good = s.archive(expected);
    ASSERT_EQ(read_rar(good).entries.at(0).data, expected);
    const size_t data_start = archive_start().size();
    for (size_t n = data_start; n + end_block().size() < good.size(); n += 3) {
        // The end mark past the last byte needed may be cut off.
        const rar_listing out = read_rar(good.substr(0, n));
        for (const rar_entry &e : out.entries) {
            if (e.data_status == AR_EOF) {
                EXPECT_TRUE(e.data == expected) << n;
            }
        }
    }
    for (size_t at = data_start; at < good.size(); ++at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ (0x11 << (at % 4)));
        const rar_listing out = read_rar(bytes);
        for (const rar_entry &e : out.entries) {
            if (e.data_status == AR_EOF) {
                EXPECT_EQ(crc_of(e.data), crc_of(expected));
            }
        }
    }
}

}  // namespace
