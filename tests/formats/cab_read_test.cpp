// The CAB reader on cabinets built here (header, table and block faults,
// names, multivolume sets, MSZIP dictionaries, LZX stored blocks with E8
// translation) and on cabinets of another project's test suite.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/memory_source.h"
#include "tessarolin/archive.h"

namespace {

using testing_support::fixture_path;
using testing_support::memory_source;
using testing_support::read_file;

// ---- building cabinets ----

void put16(std::string &s, uint32_t v)
{
    // Least significant byte first; bits above the low 16 are ignored.
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// XORs little-endian 32-bit words into `sum`. Passing an earlier result as `sum` chains several
// buffers into one checksum, as `build` does with a block's data and then its sizes.
uint32_t cab_checksum(const unsigned char *p, size_t n, uint32_t sum)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum ^= p[i] | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 | uint32_t{p[i + 3]} << 24;
    // The last one to three bytes are joined with the first one highest, unlike the full words: 01
    // 02 03 gives 0x010203.
    uint32_t tail = 0;
    for (; i < n; ++i)
        tail = tail << 8 | p[i];
    return sum ^ tail;
}

// `data` and `size` are set apart from each other so that a test can declare a wrong uncompressed
// size.
struct block_spec {
    std::string data;  // compressed bytes
    uint32_t size;     // uncompressed size
    // When false, `build` stores 0 as the checksum.
    bool checksum = true;
    int32_t flip_checksum = 0;  // XORed into the stored checksum
};

struct folder_spec {
    // The low byte selects the method: 0 stored, 1 MSZIP, 2 Quantum, 3 LZX. For LZX the high byte
    // holds the window bits.
    uint16_t type = 0;
    std::vector<block_spec> blocks;
    int32_t offset_adjust = 0;  // added to the first-block offset
};

struct file_spec {
    std::string name;
    uint32_t size;
    // Position in the folder's uncompressed data, not in the cabinet.
    uint32_t offset;
    uint16_t folder = 0;
    uint16_t attributes = 0x20;
};

struct cabinet_spec {
    std::vector<folder_spec> folders;
    std::vector<file_spec> files;
    uint16_t flags = 0;
    uint16_t index = 0;
    uint32_t reserved1 = 0;
    // Copied as is between the header and the folder table; `flags` must announce it, which
    // `build` does not check.
    std::string set_names;  // the previous/next cabinet texts, terminators included
    int32_t files_offset_adjust = 0;
};

// Lays out header, set names, folder table, file table and data blocks in that order. The tables
// are built apart because the header and folder records hold offsets of what follows. Nothing is
// validated, so a faulty spec gives a faulty cabinet with otherwise matching offsets.
std::string build(const cabinet_spec &spec)
{
    std::string folders, files, data;
    // The fixed header is 36 bytes and a folder record 8. For `two_stored_files` the file table
    // starts at 36 + 8 = 44, and its two 22-byte records put the data at 88.
    size_t head = 36 + spec.set_names.size();
    size_t files_start = head + 8 * spec.folders.size();
    for (const auto &f : spec.files) {
        put32(files, f.size);
        put32(files, f.offset);
        put16(files, f.folder);
        // The date packs years since 1980, month and day: 21 * 512 + 3 * 32 + 12 = 0x2A6C. The
        // time counts seconds in twos, so 52 is stored as 26.
        put16(files, 0x2A6C);  // 2001-03-12
        put16(files, 0x59BA);  // 11:13:52
        put16(files, f.attributes);
        files += f.name;
        files += '\0';
    }
    size_t data_start = files_start + files.size();
    for (const auto &folder : spec.folders) {
        // `data` holds the blocks of the earlier folders at this point, so its size gives the
        // start of this one. The signed sum lets a negative adjustment work.
        put32(folders, static_cast<uint32_t>(static_cast<int64_t>(data_start + data.size()) + folder.offset_adjust));
        put16(folders, static_cast<uint32_t>(folder.blocks.size()));
        put16(folders, folder.type);
        for (const auto &b : folder.blocks) {
            std::string header;
            put16(header, static_cast<uint32_t>(b.data.size()));
            put16(header, b.size);
            uint32_t sum = 0;
            if (b.checksum) {
                // The checksum covers the data first and then the two size fields, though both
                // sizes stand before the data in the cabinet.
                sum = cab_checksum(reinterpret_cast<const unsigned char *>(b.data.data()), b.data.size(), 0);
                sum = cab_checksum(reinterpret_cast<const unsigned char *>(header.data()), header.size(), sum);
                // Flipping bits after the sum is complete makes the stored value wrong while the
                // block itself stays intact.
                sum ^= static_cast<uint32_t>(b.flip_checksum);
            }
            put32(data, sum);
            data += header + b.data;
        }
    }
    std::string out = "MSCF";
    put32(out, spec.reserved1);
    put32(out, static_cast<uint32_t>(data_start + data.size()));
    put32(out, 0);
    put32(out, static_cast<uint32_t>(static_cast<int64_t>(files_start) + spec.files_offset_adjust));
    put32(out, 0);
    // Minor version, then major, which the reader reports as "CAB 1.3".
    out += '\3';
    out += '\1';
    put16(out, static_cast<uint32_t>(spec.folders.size()));
    put16(out, static_cast<uint32_t>(spec.files.size()));
    put16(out, spec.flags);
    put16(out, 0x1234);
    put16(out, spec.index);
    return out + spec.set_names + folders + files + data;
}

// A stored folder holding `content` in blocks of 32768 bytes.
folder_spec stored_folder(const std::string &content)
{
    folder_spec f;
    // Blocks are full except perhaps the last: 70004 bytes become 32768, 32768 and 4468. Empty
    // content gives a folder without blocks.
    for (size_t at = 0; at < content.size(); at += 32768) {
        std::string piece = content.substr(at, 32768);
        f.blocks.push_back({piece, static_cast<uint32_t>(piece.size())});
    }
    return f;
}

// ---- reading ----

struct read_entry {
    std::string path, data;
    std::u16string wide_path;
    int64_t size = 0, mtime = 0;
    uint32_t mode = 0;
    // `data_status` ends as AR_EOF after a complete read and stays 0 when only listing.
    int header_status = 0, data_status = 0;
    // Holds the header's warning, if any, until a failed data read replaces it.
    std::string data_error;
};

struct read_outcome {
    int open_status = 0;
    std::vector<read_entry> entries;
    // After a fatal data read this keeps the status of the last header, which was good; look at
    // the entry's `data_status` then.
    int end_status = 0;  // AR_EOF, or the failing header status
    std::string error;
    std::string format_name;
};

// Reads every entry (its data unless `list_only`), going on after a data
// read that failed with AR_FAILED or AR_WARN.
read_outcome read_cab(const std::string &bytes, bool list_only = false, const char *options = nullptr,
                      size_t block = 10240)
{
    read_outcome out;
    archive_handle *h = archive_read_new();
    // With all formats enabled, the CAB reader also has to win the bid for the input.
    archive_read_support_format_all(h);
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_options(h, options), AR_OK);
    }
    // `block` sets the size of the pieces handed to the reader, so tests can split headers and
    // data at many places.
    memory_source input{&bytes, block};
    testing_support::read_from_memory(h, &input);
    out.open_status = archive_read_open(h);
    if (out.open_status == AR_OK) {
        archive_entry *entry = nullptr;
        int r;
        // A warned header still has a usable entry; any other status ends the loop and becomes
        // `end_status`.
        while ((r = archive_read_next_header(h, &entry)) == AR_OK || r == AR_WARN) {
            read_entry e;
            e.header_status = r;
            e.path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
            if (const wchar16 *w = archive_entry_pathname_w(entry))
                e.wide_path = w;
            e.size = archive_entry_size(entry);
            e.mtime = archive_entry_mtime(entry);
            e.mode = archive_entry_mode(entry);
            // Taken before the data is read, because later calls on the handle can replace the
            // message.
            if (r == AR_WARN)
                e.data_error = archive_error_string(h);
            const char *name = archive_format_name(h);
            // Read again after each header, as the name shows the compression; the last entry's
            // value is kept.
            out.format_name = name != nullptr ? name : "";
            if (!list_only) {
                const void *p;
                size_t size;
                int64_t offset;
                while ((e.data_status = archive_read_data_block(h, &p, &size, &offset)) == AR_OK) {
                    // Blocks must come without gaps or overlaps, so each offset equals the number
                    // of bytes gathered so far.
                    EXPECT_EQ(offset, static_cast<int64_t>(e.data.size()));
                    e.data.append(static_cast<const char *>(p), size);
                }
                if (e.data_status != AR_EOF)
                    e.data_error = archive_error_string(h) ? archive_error_string(h) : "";
            }
            out.entries.push_back(e);
            // The entry is stored before the loop ends, so its status and message reach the test.
            if (e.data_status == AR_FATAL)
                break;
        }
        out.end_status = r;
    }
    // Copied into a string while the handle, which owns the text, still exists.
    const char *error = archive_error_string(h);
    out.error = error != nullptr ? error : "";
    archive_read_free(h);
    return out;
}

// Repeatable text of seven letters: the same seed gives the same bytes. The seed wraps modulo
// 2^32, and the letter comes from its upper bits because the low bits of such a generator repeat
// quickly.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        s[i] = static_cast<char>('a' + (seed >> 16) % 7);
    }
    return s;
}

// The valid base that other tests change: one 13-byte block holding files of 6 and 7 bytes, with
// no gap between them.
cabinet_spec two_stored_files()
{
    cabinet_spec spec;
    spec.folders.push_back(stored_folder("hello\nworld!\n"));
    spec.files = {{"a.txt", 6, 0}, {"b.txt", 7, 6}};
    return spec;
}

// ---- tests ----

TEST(CabRead, StoredFilesAcrossBlocksWithNamesModesAndSkips)
{
    const std::string big = pattern(70000, 1);
    cabinet_spec spec;
    spec.folders.push_back(stored_folder(big + "tail"));
    // The first file spans three blocks, and "t" starts 70000 - 65536 = 4464 bytes into the third.
    // Attribute 0x21 adds the read-only bit to 0x20, hence mode 0555 instead of 0666.
    spec.files = {{"dir\\sub\\big.bin", 70000, 0, 0, 0x21}, {"t", 4, 70000}};
    const std::string cab = build(spec);
    // One-byte input splits every multi-byte field between reads.
    for (size_t block : {size_t{1}, size_t{100}, size_t{65536}}) {
        read_outcome r = read_cab(cab, false, nullptr, block);
        ASSERT_EQ(r.entries.size(), 2u) << r.error;
        EXPECT_EQ(r.end_status, AR_EOF);
        EXPECT_EQ(r.entries[0].path, "dir/sub/big.bin");
        EXPECT_EQ(r.entries[0].mode, 0100555u);
        EXPECT_EQ(r.entries[0].data, big);
        EXPECT_EQ(r.entries[1].mode, 0100666u);
        EXPECT_EQ(r.entries[1].data, "tail");
        EXPECT_EQ(r.format_name, "CAB 1.3 (NONE)");
    }
    // Listing skips everything; a later entry read alone passes the skipped bytes.
    EXPECT_EQ(read_cab(cab, true).end_status, AR_EOF);
}

TEST(CabRead, SkippedEntryIsPassedBeforeTheNextOneOfItsFolder)
{
    const std::string big = pattern(70000, 2);
    cabinet_spec spec;
    spec.folders.push_back(stored_folder(big + "xyz"));
    spec.files = {{"big", 70000, 0}, {"small", 3, 70000}};
    const std::string cab = build(spec);
    archive_handle *h = archive_read_new();
    archive_read_support_format_cab(h);
    memory_source input{&cab, 4096};
    testing_support::read_from_memory(h, &input);
    ASSERT_EQ(archive_read_open(h), AR_OK);
    archive_entry *entry;
    ASSERT_EQ(archive_read_next_header(h, &entry), AR_OK);
    const void *p;
    size_t size;
    int64_t offset;
    ASSERT_EQ(archive_read_data_block(h, &p, &size, &offset), AR_OK);  // partly read, then skipped
    // The reader must pass the rest of "big" by itself, since both files share the folder's data
    // and "small" starts at 70000.
    ASSERT_EQ(archive_read_next_header(h, &entry), AR_OK);
    ASSERT_EQ(archive_read_data_block(h, &p, &size, &offset), AR_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(p), size), "xyz");
    // Offsets count from the start of the entry, not of the folder.
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(archive_read_next_header(h, &entry), AR_EOF);
    archive_read_free(h);
}

// An MSZIP folder whose second block refers back into the first block's output.
TEST(CabRead, MszipCarriesTheDictionaryAcrossBlocks)
{
    const std::string first = pattern(32768, 3);
    const std::string second = first.substr(20000, 10000);
    // Compresses one block as raw deflate (negative window bits, no zlib header) behind the "CK"
    // signature. The dictionary stands in for the output of the block before, which the reader
    // must keep.
    auto deflate_block = [](const std::string &in, const std::string *dictionary) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        if (dictionary != nullptr)
            deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary->data()),
                                 static_cast<uInt>(dictionary->size()));
        // `deflateBound` makes room for the whole result, so a single Z_FINISH call must reach the
        // stream's end; `total_out` then trims the string.
        std::string out(deflateBound(&z, in.size()), '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef *>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(z.total_out);
        deflateEnd(&z);
        return "CK" + out;
    };
    cabinet_spec spec;
    folder_spec folder;
    folder.type = 1;
    folder.blocks = {{deflate_block(first, nullptr), 32768}, {deflate_block(second, &first), 10000}};
    // Seven random letters need about 2.8 bits each, so 10000 of them would take some 3500 bytes
    // without matches in the first block.
    ASSERT_LT(folder.blocks[1].data.size(), 1000u);  // it did refer back
    spec.folders.push_back(folder);
    spec.files = {{"one", 32768, 0}, {"two", 10000, 32768}};
    read_outcome r = read_cab(build(spec));
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[0].data, first);
    EXPECT_EQ(r.entries[1].data, second);
    EXPECT_EQ(r.format_name, "CAB 1.3 (MSZIP)");

    // Listing decodes nothing, so blocks that would fail are never opened.
    spec.folders[0].blocks[1].data = "CK\xFF\xFF\xFF";
    EXPECT_EQ(read_cab(build(spec), true).end_status, AR_EOF);
    read_outcome bad = read_cab(build(spec));
    ASSERT_EQ(bad.entries.size(), 2u);
    // The fault lies in the second block, so the first entry must still read to its end.
    EXPECT_EQ(bad.entries[0].data_status, AR_EOF);
    EXPECT_EQ(bad.entries[1].data_status, AR_FATAL);
    EXPECT_EQ(bad.entries[1].data_error, "Deflate decompression failed (-3)");
}

// LZX bit writer: 16-bit little-endian words filled from their top bit.
struct lzx_bits {
    std::string out;
    uint32_t word = 0;
    int used = 0;
    // Writes the low `n` bits of `value`, highest first. A word reaches `out` only when its 16
    // bits are full, so call `align` before using `out` or adding bytes to it.
    void put(uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            word = word << 1 | ((value >> i) & 1);
            if (++used == 16) {
                put16(out, word);
                word = 0;
                used = 0;
            }
        }
    }
    // Pads to the next word; a whole word when already aligned.
    void align()
    {
        put(0, 16 - used);
    }
};

// An LZX frame: the stream header, then one uncompressed block of `raw`.
std::string lzx_stored(const std::string &raw, bool translate, uint32_t translation_size, uint32_t r0 = 1)
{
    lzx_bits b;
    b.put(translate ? 1 : 0, 1);
    if (translate) {
        // The 32-bit translation size goes out upper half first and is present only when the flag
        // bit before it is set.
        b.put(translation_size >> 16, 16);
        b.put(translation_size & 0xFFFF, 16);
    }
    b.put(3, 3);
    // The 24-bit block length, upper 16 bits first: 0x120 is written as 0x0001 and then 0x20.
    b.put(static_cast<uint32_t>(raw.size()) >> 8, 16);
    b.put(static_cast<uint32_t>(raw.size()) & 0xFF, 8);
    // An uncompressed block continues on a word boundary. Flag, type and length take 28 bits, or
    // 60 with a translation size, so 4 bits of padding follow either way.
    b.align();
    // The three repeated offsets, as plain little-endian values; `r0` is a parameter so that a
    // test can make it invalid.
    put32(b.out, r0);
    put32(b.out, 1);
    put32(b.out, 1);
    b.out += raw;
    // Uncompressed data is padded to an even length; the length field still counts only the real
    // bytes.
    if (raw.size() % 2 != 0)
        b.out += '\0';
    return b.out;
}

cabinet_spec lzx_cabinet(const std::string &frame, uint32_t size, uint16_t window_bits = 16)
{
    cabinet_spec spec;
    folder_spec folder;
    // 16 window bits give 0x1003: the window in the high byte, method 3 in the low one.
    folder.type = static_cast<uint16_t>(window_bits << 8 | 3);
    folder.blocks = {{frame, size}};
    spec.folders.push_back(folder);
    spec.files = {{"x", size, 0}};
    return spec;
}

TEST(CabRead, LzxStoredBlockWithCallTranslation)
{
    std::string raw(0x120, 'z');
    // Writes the E8 opcode and its operand, low byte first, as five bytes; the three calls below
    // follow each other directly.
    auto put_call = [&raw](size_t at, uint32_t v) {
        raw[at] = '\xE8';
        for (int i = 0; i < 4; ++i)
            raw[at + 1 + i] = static_cast<char>(v >> (8 * i));
    };
    put_call(0x100, 0x1000);
    put_call(0x105, static_cast<uint32_t>(-0x10));
    put_call(0x10A, 0x200000);  // beyond the translation size: kept
    // Translation turns absolute targets into relative ones. At 0x100, 0x1000 becomes 0x1000 -
    // 0x100 = 0xF00. At 0x105 the negative -0x10 gets the translation size added: 0x100000 - 0x10
    // = 0xFFFF0.
    std::string expected = raw;
    for (int i = 0; i < 4; ++i) {
        expected[0x101 + i] = static_cast<char>(0xF00u >> (8 * i));
        expected[0x106 + i] = static_cast<char>(0xFFFF0u >> (8 * i));
    }
    read_outcome r = read_cab(build(lzx_cabinet(lzx_stored(raw, true, 0x100000), 0x120)));
    ASSERT_EQ(r.entries.size(), 1u) << r.error;
    EXPECT_EQ(r.entries[0].data, expected);
    EXPECT_EQ(r.format_name, "CAB 1.3 (LZX)");

    // Without the flag bit the same E8 bytes must come through unchanged.
    r = read_cab(build(lzx_cabinet(lzx_stored(raw, false, 0), 0x120)));
    ASSERT_EQ(r.entries.size(), 1u) << r.error;
    EXPECT_EQ(r.entries[0].data, raw);
}

struct damage_case {
    const char *what;
    cabinet_spec spec;
    int status;  // of the open, the header or the data read that fails
    const char *message;
};

std::vector<damage_case> damage_cases()
{
    std::vector<damage_case> cases;
    // Each case changes a fresh copy of the valid cabinet, so one fault cannot leak into the next.
    auto add = [&cases](const char *what, auto change, int status, const char *message) {
        cabinet_spec spec = two_stored_files();
        change(spec);
        cases.push_back({what, spec, status, message});
    };
    add("no folders", [](cabinet_spec &s) { s.folders.clear(); s.files.clear(); s.files.push_back({"a", 0, 0}); },
        AR_FATAL, "Invalid CAB header");
    // The first file ends at 6, so an offset of 7 leaves one byte that belongs to no file.
    add("gap between files", [](cabinet_spec &s) { s.files[1].offset = 7; }, AR_FATAL, "Invalid CAB header");
    add("folder out of range", [](cabinet_spec &s) { s.files[1].folder = 1; }, AR_FATAL, "Invalid CAB header");
    // 0xFFFE marks a file that continues in the next cabinet, yet another file follows it here.
    add("continued-to-next not last", [](cabinet_spec &s) { s.files[0].folder = 0xFFFE; }, AR_FATAL,
        "Invalid CAB header");
    add("size past the offset limit", [](cabinet_spec &s) { s.files[1].size = 0x7FFF8000; }, AR_FATAL,
        "Invalid CAB header");
    // The folder table ends at 36 + 8 = 44, and the adjustment moves the file table's offset to
    // 42.
    add("file table before the folders' end", [](cabinet_spec &s) { s.files_offset_adjust = -2; }, AR_FATAL,
        "Invalid offset of CFFILE 42 < 44");
    add("data before the file table's end", [](cabinet_spec &s) { s.folders[0].offset_adjust = -1; }, AR_FATAL,
        "Invalid offset of CFDATA in folder(0) 87 < 88");
    // The message gives the stored sum first and the computed one second; they differ by the
    // flipped 0x10.
    add("bad checksum", [](cabinet_spec &s) { s.folders[0].blocks[0].flip_checksum = 0x10; }, AR_FATAL,
        "Checksum error CFDATA[0] 22720362:22720372 in 13 bytes");
    // The file would end at 6 + 9 = 15, but the folder holds 13 bytes.
    add("file bigger than the folder", [](cabinet_spec &s) { s.files[1].size = 9; }, AR_FATAL, "Invalid CFDATA");
    // The added block makes the 13-byte one no longer the last, and only the last may be shorter
    // than 32768.
    add("short block not last", [](cabinet_spec &s) { s.folders[0].blocks.push_back({"x", 1}); }, AR_FATAL,
        "Invalid CFDATA");
    add("stored sizes differ", [](cabinet_spec &s) { s.folders[0].blocks[0].size = 12; }, AR_FATAL,
        "Invalid CFDATA");
    add("MSZIP without signature", [](cabinet_spec &s) { s.folders[0].type = 1; }, AR_FATAL,
        "CFDATA incorrect(no MSZIP signature)");
    add("MSZIP block shorter than declared",
        [](cabinet_spec &s) {
            s.folders[0].type = 1;
            // The explicit length keeps the zero byte, at which a plain literal would end. The
            // stream is complete but yields nothing, hence 0 of 13.
            s.folders[0].blocks[0].data = std::string("CK\x03\x00", 4);  // an empty final stored block
        },
        AR_FATAL, "Invalid uncompressed size (0 < 13)");
    // An unsupported method gives AR_FAILED and not AR_FATAL, so the reader can go on to later
    // entries.
    add("Quantum", [](cabinet_spec &s) { s.folders[0].type = 2; }, AR_FAILED, "Unsupported CAB compression: Quantum");
    add("unknown method", [](cabinet_spec &s) { s.folders[0].type = 7; }, AR_FAILED,
        "Unsupported CAB compression: UNKNOWN");
    const std::string raw(13, 'q');
    // LZX windows run from 15 to 21 bits; 14 here and 22 below lie just outside.
    cases.push_back({"LZX window too small", lzx_cabinet(lzx_stored(raw, false, 0), 13, 14), AR_FATAL,
                     "Can't initialize LZX decompression"});
    cases.push_back({"LZX window too large", lzx_cabinet(lzx_stored(raw, false, 0), 13, 22), AR_FATAL,
                     "Can't initialize LZX decompression"});
    cases.push_back({"LZX repeated offset too large", lzx_cabinet(lzx_stored(raw, false, 0, 0x80000000u), 13),
                     AR_FATAL, "LZX decompression failed (-4)"});
    cases.push_back({"LZX translation size too large", lzx_cabinet(lzx_stored(raw, true, 0x7FFF8001u), 13),
                     AR_FATAL, "LZX decompression failed (-1)"});
    lzx_bits bad_type;
    bad_type.put(0, 1);
    bad_type.put(5, 3);
    bad_type.put(0, 24);
    bad_type.align();
    cases.push_back({"LZX block type 5", lzx_cabinet(bad_type.out, 13), AR_FATAL, "LZX decompression failed (-2)"});
    lzx_bits oversubscribed;  // a pre-tree of twenty 1-bit codes
    oversubscribed.put(0, 1);
    oversubscribed.put(1, 3);
    oversubscribed.put(13, 24);
    // One-bit codes allow two symbols at most, so twenty of them cannot form a prefix code.
    for (int i = 0; i < 20; ++i)
        oversubscribed.put(1, 4);
    oversubscribed.align();
    cases.push_back({"LZX oversubscribed pre-tree", lzx_cabinet(oversubscribed.out, 13), AR_FATAL,
                     "LZX decompression failed (-3)"});
    return cases;
}

TEST(CabRead, DamagedCabinetsFailClearly)
{
    for (const damage_case &c : damage_cases()) {
        SCOPED_TRACE(c.what);
        read_outcome r = read_cab(build(c.spec));
        // Takes the failure from the open or the last header first. The loop below replaces it
        // with the first failed data read, since `end_status` looks good after one.
        int status = r.open_status != AR_OK ? r.open_status : r.end_status;
        std::string message = r.error;
        for (const auto &e : r.entries)
            if (e.data_status != AR_EOF) {
                status = e.data_status;
                message = e.data_error;
                break;
            }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(message, c.message);
    }
}

TEST(CabRead, BidsAndProgramStubs)
{
    cabinet_spec spec = two_stored_files();
    spec.reserved1 = 7;  // a non-zero first reserved field still bids (32)
    EXPECT_EQ(read_cab(build(spec)).entries.size(), 2u);

    const std::string cab = build(two_stored_files());
    // The reader has to search past 100002 bytes that start like a program to find the cabinet.
    const std::string stub = "MZ" + std::string(100000, 'M');
    read_outcome r = read_cab(stub + cab);
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[1].data, "world!\n");
    // The bid looks no further than 512 KiB.
    EXPECT_NE(read_cab("MZ" + std::string(0x80000, 'x') + cab).open_status, AR_OK);
}

TEST(CabRead, MultivolumeSetIsListedAndContinuedFilesRefused)
{
    cabinet_spec spec = two_stored_files();
    spec.flags = 0x2;
    // The length is given because the text holds zero bytes: 9 for the cabinet name and 7 for the
    // disk name.
    spec.set_names = std::string("next.cab\0disk 2\0", 16);
    spec.files[1].folder = 0xFFFE;
    spec.files[1].size = 100;  // continues in the next cabinet
    read_outcome r = read_cab(build(spec));
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    // Belonging to a set only warns. The first file lies wholly in this cabinet, so its data is
    // read and the header's warning stays in `data_error`.
    EXPECT_EQ(r.entries[0].header_status, AR_WARN);
    EXPECT_EQ(r.entries[0].data_error, "Multivolume cabinet file is unsupported");
    EXPECT_EQ(r.entries[0].data, "hello\n");
    // The split file fails alone, which lets the loop go on to AR_EOF.
    EXPECT_EQ(r.entries[1].data_status, AR_FAILED);
    EXPECT_EQ(r.entries[1].data_error, "Cannot restore this file split in multivolume");
    EXPECT_EQ(r.end_status, AR_EOF);

    spec.set_names = std::string("\0disk 2\0", 8);  // an empty cabinet name
    EXPECT_EQ(read_cab(build(spec)).error, "Invalid CAB header");
}

TEST(CabRead, DoubleByteNamesKeepTheirBackslash)
{
    cabinet_spec spec = two_stored_files();
    // Byte 0x5C after 0x83 is the second half of a character, so separators can be told apart only
    // with the code page known. Here the option names it.
    spec.files[0].name = "\x83\\dir\\f";  // U+30BD in code page 932, then a real separator
    read_outcome r = read_cab(build(spec), false, "hdrcharset=CP932");
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[0].wide_path, u"\u30BDdir/f");
    spec.files[0].name = "d\\\xC3\xA9";
    // 0x80 marks the name as UTF-8 beside the usual 0x20, so no charset option is needed.
    spec.files[0].attributes = 0xA0;  // marked UTF-8
    r = read_cab(build(spec));
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[0].wide_path, u"d/\u00E9");
}

// Cabinets of another project's suite: names, sizes and what must fail.
TEST(CabRead, ForeignCabinets)
{
    read_outcome r = read_cab(read_file(fixture_path("cab/normal_2files_1folder.cab")));
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[0].path, "hello.c");
    EXPECT_EQ(r.entries[0].size, 77);
    EXPECT_EQ(r.entries[1].path, "welcome.c");
    EXPECT_EQ(r.entries[1].size, 74);
    EXPECT_EQ(r.entries[1].data.substr(0, 18), "#include <stdio.h>");

    r = read_cab(read_file(fixture_path("cab/mszip_lzx_qtm.cab")));
    ASSERT_EQ(r.entries.size(), 3u) << r.error;
    EXPECT_EQ(r.entries[2].path, "qtm.txt");
    // Only the Quantum entry fails, and the archive still reaches its end.
    EXPECT_EQ(r.entries[2].data_status, AR_FAILED);
    EXPECT_EQ(r.entries[2].data_error, "Unsupported CAB compression: Quantum");
    EXPECT_EQ(r.end_status, AR_EOF);

    r = read_cab(read_file(fixture_path("cab/split-3.cab")), true);
    EXPECT_EQ(r.end_status, AR_EOF);
    ASSERT_FALSE(r.entries.empty());
    EXPECT_EQ(r.entries[0].header_status, AR_WARN);

    const struct {
        const char *file, *message;
    } refused[] = {
        {"bad_folderindex.cab", "Invalid CAB header"},
        {"partial_shortfile1.cab", "Truncated CAB header"},
        {"partial_str_shortpname.cab", "Invalid CAB header"},
        {"cve-2010-2800-mszip-infinite-loop.cab", "Invalid uncompressed size (1 < 16)"},
        {"cve-2015-4470-mszip-over-read.cab", "Deflate decompression failed (-3)"},
        {"cve-2015-4471-lzx-under-read.cab", "Truncated CAB header"},
        {"lzx-main-tree-no-lengths.cab", "LZX decompression failed (-3)"},
        {"lzx-premature-matches.cab", "LZX decompression failed (-5)"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.file);
        r = read_cab(read_file(fixture_path(std::string("cab/") + c.file)));
        std::string message = r.error;
        // Some of these fail at the open or a header, others while reading data. A failed data
        // read replaces the handle's message, and the last such entry wins.
        for (const auto &e : r.entries)
            if (e.data_status != AR_EOF && !e.data_error.empty())
                message = e.data_error;
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace
