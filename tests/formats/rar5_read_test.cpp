// The RAR5 reader on archives of another project's test suite (checked
// against their header dumps), on archives built here byte by byte for the
// header faults, and on compressed streams built here bit by bit for the
// decoder, its repeat distances and its filters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "formats/rar5_read.h"
#include "support/harness.h"
#include "support/memory_source.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

namespace fs = std::filesystem;
using tar_memory::outcome;
using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::scratch_dir;

// Only the RAR5 reader is registered, so input it does not recognise ends in an error instead of
// passing to another format. Tests pass a smaller `block` to make read boundaries fall inside
// headers and packed data.
outcome read_rar5(const std::string &bytes, size_t block = 10240)
{
    return tar_memory::read_archive(archive_read_support_format_rar5, bytes, "", block);
}

std::string fixture(const std::string &name) { return read_file(fixture_path("rar5/" + name)); }

// Used both for the header checksums the builders write and for comparing decoded data. The length
// goes through zlib's uInt, so the data must stay below 4 GiB.
uint32_t crc_of(const std::string &data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// ---- building archives ----

std::string vint(uint64_t v)
{
    std::string out;
    // Seven bits go out at a time, lowest group first, and the high bit of a byte says that more
    // follow. 300 becomes AC 02. The loop body runs before its test, so 0 still gives one zero
    // byte instead of an empty string.
    do {
        unsigned char b = v & 0x7F;
        // The shift has to come before the test: the continuation bit depends on what is left
        // after this group, not on the group itself.
        v >>= 7;
        if (v != 0)
            b |= 0x80;
        out += static_cast<char>(b);
    } while (v != 0);
    return out;
}

std::string le32(uint32_t v)
{
    // Low byte first whatever the host's byte order: 0x12345678 is written as 78 56 34 12.
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The explicit length keeps the final zero byte, which a plain C string constructor would drop.
// Offsets elsewhere in these tests count on the size being 8.
const std::string signature("Rar!\x1A\x07\x01\x00", 8);

// A base block: CRC, size, type, flags, the extra-area and data sizes the
// flags call for, the fields, the extra area, then the data.
std::string base_block(uint64_t type, uint64_t flags, const std::string &fields, const std::string &extra = "",
                       const std::string *data = nullptr)
{
    // The two area flags are derived here, so callers pass just the remaining bits in `flags`. A
    // non-null pointer to empty data still sets 0x02 and writes a size of 0.
    if (!extra.empty())
        flags |= 0x01;
    if (data != nullptr)
        flags |= 0x02;
    // The order is fixed: the extra size comes before the data size, and both come before the
    // fields. The reader learns from the flags which of the two are there.
    std::string header = vint(type) + vint(flags);
    if (!extra.empty())
        header += vint(extra.size());
    if (data != nullptr)
        header += vint(data->size());
    header += fields + extra;
    // The size counts from the type to the end of the extra area, not itself or the CRC. The CRC
    // covers the size and the header but not the data area. An end block is therefore 03 05 00 00
    // behind its four CRC bytes, 8 bytes in total.
    const std::string sized = vint(header.size()) + header;
    return le32(crc_of(sized)) + sized + (data != nullptr ? *data : "");
}

std::string main_block(uint64_t archive_flags = 0) { return base_block(1, 0, vint(archive_flags)); }
std::string end_block() { return base_block(5, 0, vint(0)); }

// The defaults describe a regular file with mode 0644 from host 1, stored without compression,
// with a CRC field. Tests change single members to reach one case at a time. Nothing checks that
// the members agree, so a spec can also describe a file that contradicts itself.
struct file_spec {
    std::string name = "f.txt";
    std::string packed;        // the data area
    uint64_t unpacked = 0;
    uint32_t crc = 0;          // with file flag 0x04
    uint64_t method = 0;
    // 0 gives the 128 KiB window that most streams here use, 4 gives 2 MiB and 9 gives 64 MiB.
    uint64_t dictionary = 0;   // n: 0x20000 << n bytes
    bool solid = false;
    uint64_t host = 1;
    uint64_t attributes = 0100644;
    uint64_t file_flags = 0x04;
    std::string extra;
    // Bits for the base block, such as 0x08 and 0x10 for a file split across volumes; base_block
    // adds the area flags itself.
    uint64_t header_flags = 0;
};

std::string file_block(const file_spec &f, uint64_t type = 2)
{
    // The CRC field exists only when file flag 0x04 is set. A test that replaces `file_flags`
    // therefore also changes the layout, and `crc` is then ignored.
    std::string fields = vint(f.file_flags) + vint(f.unpacked) + vint(f.attributes);
    if (f.file_flags & 0x04)
        fields += le32(f.crc);
    // Three values share one number: the solid bit at 0x40, the method from bit 7 and the
    // dictionary from bit 10. Method 1 with dictionary 4 gives 0x80 + 0x1000 = 0x1080.
    fields += vint(f.dictionary << 10 | f.method << 7 | (f.solid ? 0x40 : 0));
    fields += vint(f.host) + vint(f.name.size()) + f.name;
    // The data pointer is never null, so even an empty file gets flag 0x02 and a data size of 0.
    return base_block(type, f.header_flags, fields, f.extra, &f.packed);
}

file_spec stored(const std::string &name, const std::string &data)
{
    // With method 0 the packed bytes are the content, so both sizes are equal and the CRC is taken
    // over the same string.
    file_spec f;
    f.name = name;
    f.packed = data;
    f.unpacked = data.size();
    f.crc = crc_of(data);
    return f;
}

std::string archive_of(const std::vector<std::string> &blocks, uint64_t archive_flags = 0)
{
    // The blocks go in as given, between a main block and an end block. Because the signature and
    // a main block with small flags take 8 bytes each, the first block of the list starts at
    // offset 16.
    std::string out = signature + main_block(archive_flags);
    for (const auto &b : blocks)
        out += b;
    return out + end_block();
}

// ---- building compressed streams ----

class bit_writer {
public:
    // Bits go out highest first and fill each byte from its top, so put(5, 4) on an empty writer
    // gives 0x50 and a second one makes it 0x55. A width of 0 writes nothing, which match() relies
    // on.
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A new byte starts at zero and has bits set in it later, so the unused tail of the
            // last byte stays zero.
            if (count_ % 8 == 0)
                bytes_ += '\0';
            if ((value >> i) & 1)
                bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (count_ % 8)));
            ++count_;
        }
    }
    const std::string &bytes() const { return bytes_; }
    // The result runs from 1 to 8, never 0: a stream ending on a byte boundary has 8 valid bits in
    // its last byte. The block header stores this value less one in three bits.
    int last_byte_bits() const { return count_ % 8 == 0 ? 8 : count_ % 8; }

private:
    std::string bytes_;
    int count_ = 0;
};

// Fixed tables: every literal symbol 9 bits (its code is its value), every
// distance 6 bits, every low distance 4 bits, every length 6 bits; the
// lengths are sent with a bit-length code of twenty 5-bit codes.
void put_tables(bit_writer &w, const std::vector<uint8_t> &lengths = {})
{
    // Twenty codes of equal length are numbered in symbol order, so the code of symbol n is n in
    // five bits. That is why the loop at the end can write a length directly as its own code.
    for (int i = 0; i < 20; ++i)
        w.put(5, 4);
    // A caller's own list must hold 430 lengths in the order used below: 306 for literals and
    // lengths, 64 for distances, 16 for low distances and 44 for repeat lengths.
    std::vector<uint8_t> all = lengths;
    if (all.empty()) {
        all.insert(all.end(), 306, 9);
        all.insert(all.end(), 64, 6);
        all.insert(all.end(), 16, 4);
        all.insert(all.end(), 44, 6);
    }
    for (uint8_t l : all)
        w.put(l, 5);
}

void literal(bit_writer &w, const std::string &text)
{
    // The unsigned type matters for bytes from 0x80 up. As a signed char, 0xE8 would be
    // sign-extended and its nine low bits would become 0x1E8, a match symbol instead of a literal.
    for (unsigned char c : text)
        w.put(c, 9);
}

// A match of 2 to 9 bytes at distance 1 to 4.
void near_match(bit_writer &w, uint32_t length, uint32_t distance)
{
    // Lengths 2 to 9 are symbols 262 to 269 and distances 1 to 4 are slots 0 to 3, none with extra
    // bits. Six bytes at distance 3 are therefore symbol 266 and slot 2. Larger values need
    // match().
    w.put(262 + length - 2, 9);
    w.put(distance - 1, 6);
}

void filter_number(bit_writer &w, uint32_t v)
{
    // The byte count less one goes first in two bits, then the bytes, lowest first. 0x1234 is sent
    // as 1, 0x34, 0x12. Zero still takes one byte.
    const int bytes = v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x1000000 ? 3 : 4;
    w.put(bytes - 1, 2);
    for (int i = 0; i < bytes; ++i)
        w.put((v >> (8 * i)) & 0xFF, 8);
}

// Symbol 256 announces a filter over output that is still to come, so it must precede the literals
// it covers. `start` counts from the current output position, not from the start of the file. Only
// type 0 carries a channel count, sent less one.
void filter(bit_writer &w, uint32_t start, uint32_t length, uint32_t type, uint32_t channels = 1)
{
    w.put(256, 9);
    filter_number(w, start);
    filter_number(w, length);
    w.put(type, 3);
    if (type == 0)
        w.put(channels - 1, 5);
}

// One compressed block around the bits.
std::string compressed_block(const bit_writer &w, bool last = true, bool tables = true)
{
    // The header is a flag byte, a check byte and one to three size bytes. The flags hold the
    // valid bits of the last byte less one, the size width less one from bit 3, 0x40 for the last
    // block and 0x80 when tables lead the data.
    const std::string &data = w.bytes();
    const uint32_t width = data.size() < 0x100 ? 1 : data.size() < 0x10000 ? 2 : 3;
    const auto flags = static_cast<unsigned char>((w.last_byte_bits() - 1) | ((width - 1) << 3) |
                                                  (last ? 0x40 : 0) | (tables ? 0x80 : 0));
    std::string size;
    // The check byte is 0x5A XORed with the flags and each size byte. Tables alone take 2230 bits,
    // so 279 bytes with 6 valid bits in the last: flags 0xCD, size 17 01, check 0x81.
    unsigned char check = 0x5A ^ flags;
    for (uint32_t i = 0; i < width; ++i) {
        size += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
        check ^= static_cast<unsigned char>(size.back());
    }
    return std::string(1, static_cast<char>(flags)) + static_cast<char>(check) + size + data;
}

file_spec compressed(const std::string &packed, const std::string &content)
{
    // Starting from stored() sets the unpacked size and the CRC from the expected content; only
    // then is the packed data replaced. The reader's own size and CRC checks thus apply to the
    // decoded result.
    file_spec f = stored("c.bin", content);
    f.packed = packed;
    f.method = 1;
    return f;
}

// The single entry of an archive with one compressed file.
tar_memory::listed_entry decode_one(const std::string &packed, const std::string &content)
{
    const outcome o = read_rar5(archive_of({file_block(compressed(packed, content))}));
    // A fatal assertion cannot be used in a function that returns a value, so a missing entry is
    // recorded as a failure and a blank entry is returned to keep the caller from indexing an
    // empty list.
    EXPECT_EQ(o.entries.size(), 1u);
    return o.entries.empty() ? tar_memory::listed_entry{} : o.entries[0];
}

// ---- the other project's archives ----

struct expected_entry {
    std::string path;
    uint32_t type;
    int64_t size;  // -1: unset
    uint32_t crc;  // of the data
    std::string link;  // symlink or hard-link target
};

TEST(Rar5ReadFixtures, EntriesMatchTheHeaderDumps)
{
    // The same 2048-byte text recurs in most samples, so one CRC serves for checksummed, solid and
    // quick-open variants alike.
    const uint32_t stest = 0xC5B7E6A2;
    const struct {
        const char *file;
        std::vector<expected_entry> entries;
    } cases[] = {
        {"rar5-crc.rar", {{"stest1.txt", AE_IFREG, 2048, stest, ""}, {"stest2.txt", AE_IFREG, 2048, stest, ""}}},
        {"rar5-blake.rar", {{"stest1.txt", AE_IFREG, 2048, stest, ""}, {"stest2.txt", AE_IFREG, 2048, stest, ""}}},
        {"rar5-solid.rar", {{"stest1.txt", AE_IFREG, 2048, stest, ""}, {"stest2.txt", AE_IFREG, 2048, stest, ""}}},
        {"rar5-quick-open.rar",
         {{"stest1.txt", AE_IFREG, 2048, stest, ""}, {"stest2.txt", AE_IFREG, 2048, stest, ""}}},
        {"rar5-solid-qo.rar",
         {{"somedir/stest1.txt", AE_IFREG, 2048, stest, ""},
          {"stest1.txt", AE_IFREG, 2048, stest, ""},
          {"somedir/stest2.txt", AE_IFREG, 2048, stest, ""},
          {"stest2.txt", AE_IFREG, 2048, stest, ""}}},
        {"rar5-hlink.rar",
         {{"stest1.txt", AE_IFREG, 2048, stest, ""},
          {"stest2.txt", AE_IFREG, -1, 0, "stest1.txt"},
          {"stest3.txt", AE_IFREG, -1, 0, "stest1.txt"}}},
        {"rar5-symlink-unix.rar",
         {{"data_link", AE_IFLNK, -1, 0, "data.txt"},
          {"data.txt", AE_IFREG, 5, 0xE6C1C582, ""},
          {"random_link", AE_IFLNK, -1, 0, "../random123"}}},
        {"rar5-versions.rar",
         {{"versioned.txt;1", AE_IFREG, 2, crc_of("1\n"), ""},
          {"versioned.txt;2", AE_IFREG, 2, crc_of("2\n"), ""},
          {"versioned.txt", AE_IFREG, 2, 0x55679ED1, ""}}},
        {"ctime5.rar", {{"timed.txt", AE_IFREG, 2, 0xEA5F4713, ""}}},
        {"rar5-readonly-unix.rar",
         {{"ro_dir/ro_file.txt", AE_IFREG, 9, 0x818D2276, ""},
          {"ro_dir", AE_IFDIR, 0, 0, ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const outcome o = read_rar5(fixture(c.file));
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        EXPECT_EQ(o.format, AR_FORMAT_RAR5);
        EXPECT_EQ(o.format_name, "RAR5");
        // This has to stop the test on a mismatch, since the loop below indexes both lists with
        // the same counter.
        ASSERT_EQ(o.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const auto &got = o.entries[i];
            const auto &want = c.entries[i];
            SCOPED_TRACE(want.path);
            EXPECT_EQ(got.path, want.path);
            EXPECT_EQ(got.type, want.type);
            // An unset size is mapped to -1, so a reader that reports 0 for a link instead of
            // leaving the size unset fails here.
            EXPECT_EQ(got.size_is_set ? got.size : -1, want.size);
            EXPECT_EQ(got.data_status, AR_EOF) << got.data_error;
            if (want.crc != 0) {
                EXPECT_EQ(crc_of(got.data), want.crc);
            }
            // For everything but a symlink the hard-link field is compared, so an ordinary file
            // with an empty `link` also proves that no link target was set on it.
            EXPECT_EQ(want.type == AE_IFLNK ? got.symlink : got.hardlink, want.link);
        }
    }
}

TEST(Rar5ReadFixtures, ModesOwnersAndTimes)
{
    const outcome unix_ro = read_rar5(fixture("rar5-readonly-unix.rar"));
    ASSERT_EQ(unix_ro.entries.size(), 2u);
    EXPECT_EQ(unix_ro.entries[0].strmode, "-r--r--r-- ");
    EXPECT_EQ(unix_ro.entries[1].strmode, "dr-xr-xr-x ");

    const outcome owner = read_rar5(fixture("rar5-owner.rar"));
    ASSERT_EQ(owner.entries.size(), 2u);
    EXPECT_EQ(owner.entries[0].uname, "bin");
    EXPECT_EQ(owner.entries[0].gname, "sys");
    // The first entry carries owner names, the second numeric ids, so the two ways of storing an
    // owner are checked separately.
    EXPECT_EQ(owner.entries[1].uid, 400);
    EXPECT_EQ(owner.entries[1].gid, 500);

    // Nanosecond times from the extra area: 2020-07-30T20:26:59.677675904.
    const outcome timed = read_rar5(fixture("ctime5.rar"));
    ASSERT_EQ(timed.entries.size(), 1u);
    EXPECT_EQ(timed.entries[0].mtime, 1596140819);
    EXPECT_EQ(timed.entries[0].mtime_ns, 677675904);
    EXPECT_EQ(timed.entries[0].atime, 1596140830);

    // The 4-byte time of the header: 2011-06-12 09:53:33.
    const outcome crc = read_rar5(fixture("rar5-crc.rar"));
    ASSERT_EQ(crc.entries.size(), 2u);
    EXPECT_EQ(crc.entries[0].mtime, 1307872413);
    EXPECT_EQ(crc.entries[0].strmode, "-rw-r--r-- ");
}

TEST(Rar5ReadFixtures, WindowsLinksAndJunctions)
{
    const outcome o = read_rar5(fixture("rar5-symlink-win.rar"));
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    // Looking entries up by path keeps the test independent of their order in the archive.
    // Indexing the map with a path that is missing creates a blank entry, so a lost file shows up
    // as failed comparisons.
    std::map<std::string, tar_memory::listed_entry> by_path;
    for (const auto &e : o.entries)
        by_path[e.path] = e;
    EXPECT_EQ(by_path["links/file_link"].type, AE_IFLNK);
    EXPECT_EQ(by_path["links/file_link"].symlink, "../content/file.txt");
    EXPECT_EQ(by_path["links/dir_link"].symlink, "../content/dir1");
    // A junction is kept as the directory it is.
    EXPECT_EQ(by_path["links/dir_junction"].type, AE_IFDIR);
    EXPECT_EQ(by_path["links/dir_junction"].data_status, AR_EOF) << by_path["links/dir_junction"].data_error;
    EXPECT_EQ(by_path["content/file.txt"].data, "a-file \r\n");
}

TEST(Rar5ReadFixtures, FileCopiesBecomeLinksToTheirSource)
{
    const outcome o = read_rar5(fixture("rar5-dups.rar"));
    ASSERT_GE(o.entries.size(), 2u);
    EXPECT_EQ(o.entries[0].path, "stest1.txt");
    // Starts at 1 because the first entry is the source that holds the data; the copies name it as
    // their link target and carry no size of their own.
    for (size_t i = 1; i < o.entries.size(); ++i) {
        EXPECT_EQ(o.entries[i].hardlink, "stest1.txt") << o.entries[i].path;
        EXPECT_FALSE(o.entries[i].size_is_set);
    }
}

TEST(Rar5ReadFixtures, EncryptionIsRefused)
{
    // With encrypted headers not even the names can be read, so no entry appears and the archive
    // ends fatally. With just the data encrypted, below, both entries are listed and each fails
    // with AR_FAILED, which lets reading go on to the next header.
    const outcome headers = read_rar5(fixture("rar5-hpsw.rar"));
    EXPECT_TRUE(headers.entries.empty());
    EXPECT_EQ(headers.end_status, AR_FATAL);
    EXPECT_EQ(headers.end_error, "Encryption is not supported");

    const outcome files = read_rar5(fixture("rar5-psw.rar"));
    ASSERT_EQ(files.entries.size(), 2u);
    for (const auto &e : files.entries) {
        EXPECT_EQ(e.path.substr(0, 5), "stest");
        EXPECT_EQ(e.data_status, AR_FAILED);
        EXPECT_EQ(e.data_error, "Reading encrypted data is not currently supported");
    }
}

TEST(Rar5ReadFixtures, VolumeSetReadAsOneStream)
{
    // Joined end to end, the parts form one input in which a new signature and main block turn up
    // in the middle of a file. The reader must carry on with that file and report it once.
    const std::string set =
        fixture("rar5-vols.part1.rar") + fixture("rar5-vols.part2.rar") + fixture("rar5-vols.part3.rar");
    // 4093 does not line up with 10240, so the second pass puts the read boundaries at other
    // places in the headers and the data.
    for (size_t block : {size_t{10240}, size_t{4093}}) {
        const outcome o = read_rar5(set, block);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        ASSERT_EQ(o.entries.size(), 2u);
        EXPECT_EQ(o.entries[0].path, "vols/bigfile.txt");
        EXPECT_EQ(o.entries[0].data.size(), 205000u);
        EXPECT_EQ(crc_of(o.entries[0].data), 0x509AD74Cu);
        EXPECT_EQ(o.entries[1].path, "vols/smallfile.txt");
        EXPECT_EQ(crc_of(o.entries[1].data), 0xD08A1F86u);
    }
    // The first file reaches into the third part. Without that part its data ends in a fatal error
    // rather than in a shortened file that looks complete.
    const outcome missing = read_rar5(fixture("rar5-vols.part1.rar") + fixture("rar5-vols.part2.rar"));
    ASSERT_GE(missing.entries.size(), 1u);
    EXPECT_EQ(missing.entries[0].data_status, AR_FATAL);
    EXPECT_EQ(missing.entries[0].data_error,
              "Truncated RAR5 archive: file continues in a subsequent volume that is not available");
}

// Reads every entry, skipping the data of those `skip` selects.
std::vector<std::pair<std::string, std::string>> read_skipping(const std::string &bytes,
                                                               const std::function<bool(size_t)> &skip)
{
    std::vector<std::pair<std::string, std::string>> out;
    archive_handle *h = archive_read_new();
    archive_read_support_format_rar5(h);
    testing_support::memory_source source{&bytes, 10240};
    testing_support::read_from_memory(h, &source);
    EXPECT_EQ(archive_read_open(h), AR_OK);
    archive_entry *e = nullptr;
    int r;
    while ((r = archive_read_next_header(h, &e)) == AR_OK) {
        std::string data;
        // One pair is added per header, so the size of `out` is the index of the current entry. A
        // skipped entry goes straight on to the next header and is recorded with empty data.
        if (!skip(out.size())) {
            const void *block;
            size_t size;
            int64_t offset;
            while ((r = archive_read_data_block(h, &block, &size, &offset)) == AR_OK)
                data.append(static_cast<const char *>(block), size);
            EXPECT_EQ(r, AR_EOF) << archive_error_string(h);
        }
        out.emplace_back(archive_entry_pathname(e), data);
    }
    // `r` is also used by the data loop, but the outer condition assigns it again, so here it
    // holds the result of the last header read.
    EXPECT_EQ(r, AR_EOF) << archive_error_string(h);
    archive_read_free(h);
    return out;
}

TEST(Rar5ReadFixtures, SkippingInASolidArchiveKeepsTheWindow)
{
    for (const char *name : {"rar5-solid.rar", "rar5-solid-qo.rar"}) {
        SCOPED_TRACE(name);
        // The first file is skipped and the second read. In a solid archive the second refers back
        // to the window left by the first, so its CRC matches only if the reader decodes the file
        // it skips.
        const auto got = read_skipping(fixture(name), [](size_t i) { return i % 2 == 0; });
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(crc_of(got[1].second), 0xC5B7E6A2u);
    }
    // A first file that cannot be decoded ends a solid archive: the window
    // every later file needs is lost (and the next header is not retried
    // for ever).
    std::string solid = fixture("rar5-solid.rar");
    // 10 is the length of the name. The name ends the header in this sample, so `block` is the
    // offset of the first byte of packed data, the flag byte of a compressed block.
    const size_t block = solid.find("stest1.txt") + 10;
    solid[block + 1] ^= 0x01;  // the block header's check byte
    const outcome o = read_rar5(solid);
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].data_error.substr(0, 21), "Block checksum error:");
    EXPECT_EQ(o.end_status, AR_FATAL);
}

TEST(Rar5ReadFixtures, SelfExtractingExecutable)
{
    // The sample's stub is blanked; with an executable's first bytes back the
    // archive is found at offset 128000.
    std::string sfx = fixture("rar5-crc.sfx");
    // Pins down the sample itself: if the signature were elsewhere, the checks below would no
    // longer test a search through a long stub.
    ASSERT_EQ(sfx.find(signature), 128000u);
    EXPECT_EQ(read_rar5(sfx).end_status, AR_FATAL);  // no reader bids on zeros
    // MZ is the mark at the start of a DOS or Windows executable; it is what makes the reader
    // search for a signature further on.
    sfx[0] = 'M';
    sfx[1] = 'Z';
    const outcome o = read_rar5(sfx);
    ASSERT_EQ(o.entries.size(), 2u);
    EXPECT_EQ(crc_of(o.entries[1].data), 0xC5B7E6A2u);

    // A plain archive bids 64, the executable 30, anything else 0.
    const struct {
        std::string bytes;
        int bid;
    } bids[] = {{fixture("rar5-crc.rar"), 64}, {sfx, 30}, {std::string(0x20000, 'x'), 0}};
    for (const auto &b : bids) {
        archive_handle *h = archive_read_new();
        archive_read_support_format_rar5(h);
        archive_read_support_format_raw(h);
        testing_support::memory_source source{&b.bytes, 10240};
        testing_support::read_from_memory(h, &source);
        archive_read_open(h);
        archive_entry *e = nullptr;
        archive_read_next_header(h, &e);
        EXPECT_EQ(archive_format(h), b.bid > 0 ? AR_FORMAT_RAR5 : AR_FORMAT_RAW) << b.bid;
        archive_read_free(h);
    }
}

testing_support::run_options in_dir(const fs::path &path)
{
    testing_support::run_options options;
    options.cwd = path;
    return options;
}

TEST(Rar5ReadFixtures, ThroughFennox)
{
    scratch_dir dir;
    // The listing prints dates, so it runs in UTC to give the same text on machines in other time
    // zones.
    const auto list = run_fennox({"-tvf", fixture_path("rar5/rar5-symlink-unix.rar").string()},
                                 testing_support::in_utc(dir));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "lrwxrwxrwx  0 0      0           0 Jul 26  2020 data_link -> data.txt\n"
              "-rw-rw-r--  0 0      0           5 Jul 26  2020 data.txt\n"
              "lrwxrwxrwx  0 0      0           0 Jul 26  2020 random_link -> ../random123\n");

    // The second file of a solid archive is the one compared, because it comes out right only if
    // the first was decoded before it.
    const auto solid = run_fennox({"-xf", fixture_path("rar5/rar5-solid.rar").string()}, in_dir(dir.path()));
    EXPECT_EQ(solid.status, 0) << solid.err;
    EXPECT_EQ(crc_of(read_file(dir.path() / "stest2.txt")), 0xC5B7E6A2u);

    // "up" -> "..", then up/pwned.txt: nothing is written outside.
    const fs::path inner = dir.path() / "inner";
    fs::create_directory(inner);
    const auto evil =
        run_fennox({"-xf", fixture_path("rar5/rar5-evil-symlink-traversal.rar").string()}, in_dir(inner));
    // The link itself may be created; writing through it is what must fail, and the exit status
    // has to report it.
    EXPECT_EQ(evil.status, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned.txt"));
    EXPECT_TRUE(fs::is_symlink(inner / "up"));

    const auto hard = run_fennox({"-xf", fixture_path("rar5/rar5-hlink.rar").string()}, in_dir(inner));
    EXPECT_EQ(hard.status, 0) << hard.err;
    // Three names for one file: two hard links were made to the first entry rather than separate
    // copies of its data.
    EXPECT_EQ(fs::hard_link_count(inner / "stest1.txt"), 3u);
}

// Every cut of an archive ends in an error or at the end, never a crash;
// every flipped bit either is caught or leaves the data whole.
TEST(Rar5ReadFixtures, TruncatedAndBitFlipped)
{
    for (const char *name : {"rar5-crc.rar", "rar5-solid.rar", "rar5-blake.rar"}) {
        SCOPED_TRACE(name);
        const std::string good = fixture(name);
        // Cuts start at 0, so the empty input and a partial signature are covered as well as cuts
        // in headers and in data.
        for (size_t cut = 0; cut < good.size(); cut += 7) {
            const outcome o = read_rar5(good.substr(0, cut));
            for (const auto &e : o.entries) {
                // Only entries that report a clean end, a known size and the full 2048 bytes are
                // compared; after a cut the other entries may stop early.
                if (e.data_status == AR_EOF && e.size_is_set && e.data.size() == 2048u) {
                    EXPECT_EQ(crc_of(e.data), 0xC5B7E6A2u) << cut;
                }
            }
        }
        // Larger samples are sampled at every third byte to limit the number of full reads. As 3
        // and 8 share no factor, `at % 8` below still goes through all eight bit positions.
        const size_t stride = good.size() > 1000 ? 3 : 1;
        // Starts behind the 8-byte signature, so the input is still recognised as RAR5 and the
        // flips test the parsing instead of the bid.
        for (size_t at = 8; at < good.size(); at += stride) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ (1 << (at % 8)));
            const outcome o = read_rar5(bad);
            for (const auto &e : o.entries) {
                if (e.data_status == AR_EOF) {
                    EXPECT_EQ(crc_of(e.data), 0xC5B7E6A2u) << "flip at " << at;
                }
            }
        }
    }
}

// ---- header faults, on archives built here ----

TEST(Rar5ReadHeaders, StoredFilesAndChecks)
{
    const outcome ok = read_rar5(archive_of({file_block(stored("a.txt", "hello\n"))}));
    ASSERT_EQ(ok.entries.size(), 1u);
    EXPECT_EQ(ok.entries[0].data, "hello\n");
    EXPECT_EQ(ok.entries[0].data_status, AR_EOF) << ok.entries[0].data_error;

    file_spec bad_crc = stored("a.txt", "hello\n");
    // One flipped bit makes the stored CRC wrong while the header CRC, computed later in
    // base_block, stays right. The data is then read and fails with AR_FAILED at its checksum.
    bad_crc.crc ^= 1;
    const outcome crc = read_rar5(archive_of({file_block(bad_crc)}));
    ASSERT_EQ(crc.entries.size(), 1u);
    EXPECT_EQ(crc.entries[0].data_status, AR_FAILED);
    EXPECT_EQ(crc.entries[0].data_error, "Checksum error: CRC32");

    file_spec no_crc = stored("a.txt", "hello\n");
    no_crc.crc = 0;  // 0 means none
    EXPECT_EQ(read_rar5(archive_of({file_block(no_crc)})).entries[0].data_status, AR_EOF);

    // A BLAKE2sp record that does not match.
    file_spec blake = stored("a.txt", "hello\n");
    // The record size of 34 counts the type, the hash kind and the 32 digest bytes, not itself.
    // The CRC of this file is right, so the error shows that the digest is checked as well.
    blake.extra = vint(1 + 1 + 32) + vint(2) + vint(0) + std::string(32, 'x');
    EXPECT_EQ(read_rar5(archive_of({file_block(blake)})).entries[0].data_error, "Checksum error: BLAKE2");

    // Windows attributes: read-only hidden file, directory.
    file_spec win = stored("w.txt", "w");
    win.host = 0;
    // 0x01 is read-only and 0x02 hidden. Windows has no permission bits, so the reader makes up a
    // mode, and read-only takes the write bits out of it.
    win.attributes = 0x03;
    file_spec dir = stored("d", "");
    dir.host = 0;
    dir.attributes = 0x10;
    // 0x01 marks a directory. Assigning rather than adding it also drops 0x04, so no CRC field is
    // written for an entry that has no data.
    dir.file_flags = 0x01;
    dir.packed.clear();
    const outcome windows = read_rar5(archive_of({file_block(win), file_block(dir)}));
    ASSERT_EQ(windows.entries.size(), 2u);
    EXPECT_EQ(windows.entries[0].strmode, "-r--r--r-- ");
    EXPECT_EQ(windows.entries[1].strmode, "drwxr-xr-x ");

    // Unix permission bits without a file type: a regular file.
    file_spec bare = stored("p.txt", "p");
    bare.attributes = 0600;
    const outcome plain = read_rar5(archive_of({file_block(bare)}));
    ASSERT_EQ(plain.entries.size(), 1u);
    EXPECT_EQ(plain.entries[0].strmode, "-rw------- ");

    // A 64 MiB window is accepted.
    file_spec big_window = stored("a.txt", "x");
    // 0x20000 << 9 is 64 MiB, the largest window these tests see accepted; one step more, 128 MiB,
    // is refused in the malformed-header cases.
    big_window.dictionary = 9;
    EXPECT_EQ(read_rar5(archive_of({file_block(big_window)})).entries[0].data, "x");
}

TEST(Rar5ReadHeaders, WindowsAttributeText)
{
    file_spec win = stored("w.txt", "w");
    win.host = 0;
    win.attributes = 0x03;
    const std::string bytes = archive_of({file_block(win)});
    archive_handle *h = archive_read_new();
    archive_read_support_format_rar5(h);
    testing_support::memory_source source{&bytes, 10240};
    testing_support::read_from_memory(h, &source);
    ASSERT_EQ(archive_read_open(h), AR_OK);
    archive_entry *e = nullptr;
    ASSERT_EQ(archive_read_next_header(h, &e), AR_OK);
    EXPECT_STREQ(archive_entry_fflags_text(e), "rdonly,hidden");
    EXPECT_EQ(archive_entry_mode(e), 0100444u);
    archive_read_free(h);
}

TEST(Rar5ReadHeaders, MalformedHeadersGiveCleanErrors)
{
    // The change is made before the block is built, so sizes and header CRC fit the altered
    // fields. The reader then gets past the checksum and stops at the fault under test.
    auto with = [](auto change) {
        file_spec f = stored("a.txt", "data");
        change(f);
        return archive_of({file_block(f)});
    };
    std::string bad_header_crc = archive_of({file_block(stored("a.txt", "data"))});
    // Offset 28 is the 13th byte of the file block, the last byte of its attributes. The flip
    // leaves the sizes intact, so only the CRC can give it away.
    bad_header_crc[signature.size() + 20] ^= 1;
    std::string huge_number = signature + main_block();
    {
        // A header-size vint of ten bytes that does not fit 64 bits.
        huge_number += le32(0) + std::string(9, '\xFF') + '\x7F';
    }
    const std::string data_area(4, 'd');
    // Each message is compared in full. In the extra-area cases the first number is the record
    // size: a record of size 9 with a single byte behind it runs past the area, while the link
    // cases declare a consistent record whose inner length is 0, 5000 or beyond its end.
    const struct {
        const char *name;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"header CRC", bad_header_crc, "Header CRC error"},
        {"number beyond 64 bits", huge_number, "Number too large"},
        {"header too large", signature + le32(0) + vint(0x200000), "Base block header is too large"},
        {"header too small", signature + le32(0) + vint(0), "Too small block encountered (0 bytes)"},
        {"window 128 MiB", with([](file_spec &f) { f.dictionary = 10; }), "Declared dictionary size is not supported"},
        {"host OS", with([](file_spec &f) { f.host = 2; }), "Unsupported Host OS: 0x2"},
        {"no name", with([](file_spec &f) { f.name.clear(); }), "No filename specified"},
        {"long name", with([](file_spec &f) { f.name.assign(2048, 'n'); }), "Filename is too long"},
        {"unknown size", with([](file_spec &f) { f.file_flags |= 0x08; }),
         "Files with unknown unpacked size are not supported"},
        {"directory with data", with([](file_spec &f) { f.file_flags |= 0x01; }),
         "directory entries cannot have any data"},
        {"hash type", with([](file_spec &f) { f.extra = vint(3) + vint(2) + vint(1) + "x"; }),
         "Unsupported hash type (0x1)"},
        {"extra record too large", with([](file_spec &f) { f.extra = vint(9) + vint(7); }),
         "RAR5 extra-field size exceeds remaining extra-field data"},
        {"link target missing", with([](file_spec &f) { f.extra = vint(4) + vint(5) + vint(1) + vint(0) + vint(0); }),
         "No link target specified"},
        {"link target too long",
         with([](file_spec &f) { f.extra = vint(5) + vint(5) + vint(1) + vint(0) + vint(5000); }),
         "Link target is too long"},
        {"link target beyond the record",
         with([](file_spec &f) { f.extra = vint(5) + vint(5) + vint(1) + vint(0) + vint(9) + "x"; }),
         "Extra data size is too small for link target"},
        {"owner name too long", with([](file_spec &f) { f.extra = vint(4) + vint(6) + vint(1) + vint(40) + "x"; }),
         "Owner name is too long"},
        {"unknown header type", signature + main_block() + base_block(7, 0, ""), "Header type error"},
        {"archive encryption", signature + base_block(4, 0, vint(0)), "Encryption is not supported"},
        {"main extra type",
         signature + base_block(1, 0, vint(0), vint(2) + vint(3)) + end_block(), "Unsupported extra type (0x3)"},
        {"data size beyond 63 bits",
         signature + main_block() +
             [] {
                 // Written by hand because base_block would store the true size of its data. The
                 // CRC is valid, so the reader reaches the data size of 2^64 - 1, which cannot be
                 // held in a signed 64-bit offset.
                 std::string fields = vint(0) + vint(1) + vint(0) + vint(0) + vint(1) + vint(1) + "a";
                 std::string header = vint(2) + vint(0x02) + vint(UINT64_MAX) + fields;
                 const std::string sized = vint(header.size()) + header;
                 return le32(crc_of(sized)) + sized;
             }(),
         "File data size is too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const outcome o = read_rar5(c.bytes);
        EXPECT_EQ(o.end_status, AR_FATAL);
        EXPECT_EQ(o.end_error, c.error);
    }
    (void)data_area;

    // An unknown header type that may be skipped is, with its data area.
    const std::string unknown_data = "unknown data";
    // Flag 0x04 makes the difference from the unknown type in the table above. The 12 data bytes
    // have to be passed over too, or the next header would be read from the middle of them.
    const outcome skipped = read_rar5(signature + main_block() + base_block(7, 0x04, "zz", "", &unknown_data) +
                                      file_block(stored("a", "b")) + end_block());
    ASSERT_EQ(skipped.entries.size(), 1u);
    EXPECT_EQ(skipped.entries[0].data, "b");
}

TEST(Rar5ReadHeaders, ExtraRecords)
{
    file_spec f = stored("a.txt", "x");
    // Records follow each other without padding, and each starts with a size that leaves itself
    // out. Here 3 counts the type, the flags and the version number, and the version ends up in
    // the path as ";3".
    f.extra = vint(3) + vint(4) + vint(0) + vint(3);                         // version 3
    // Size 9 is type, flags, name length, five letters and the uid. Flag 0x1 announces the user
    // name and 0x4 the numeric uid.
    f.extra += vint(9) + vint(6) + vint(0x5) + vint(5) + "alice" + vint(7);  // owner "alice", uid 7
    // Flag 0x1 selects Unix seconds and 0x2 says that a modification time is present. With the
    // type and the flags, the four time bytes make a size of 6.
    f.extra += vint(6) + vint(3) + vint(0x3) + le32(1000000000);             // Unix mtime
    f.extra += vint(4) + vint(99) + "abc";                                   // unknown: skipped
    file_spec link = stored("l", "");
    // Size 10: type 5, link kind 1, flags 0, the target length and the six letters of the target.
    link.extra = vint(1 + 1 + 1 + 1 + 6) + vint(5) + vint(1) + vint(0) + vint(6) + "target";
    const outcome o = read_rar5(archive_of({file_block(f), file_block(link)}));
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    ASSERT_EQ(o.entries.size(), 2u);
    EXPECT_EQ(o.entries[0].path, "a.txt;3");
    EXPECT_EQ(o.entries[0].uname, "alice");
    EXPECT_EQ(o.entries[0].uid, 7);
    EXPECT_EQ(o.entries[0].mtime, 1000000000);
    EXPECT_EQ(o.entries[1].type, AE_IFLNK);
    EXPECT_EQ(o.entries[1].symlink, "target");
    EXPECT_FALSE(o.entries[1].size_is_set);
}

// ---- the decoder, on streams built here ----

TEST(Rar5ReadDecoder, LiteralsMatchesAndRepeats)
{
    bit_writer w;
    put_tables(w);
    // The output grows from 3 to 9 bytes with the near match, to 12 with symbol 258 and to 15 with
    // symbol 257. With "xy" it is 17 bytes long, the size of `head`.
    literal(w, "abc");
    near_match(w, 6, 3);  // abcabc
    w.put(258, 9);        // the last distance again, length slot 1: 3 bytes
    w.put(1, 6);
    w.put(257, 9);        // the last match again
    literal(w, "xy");
    // Slot 4 covers distances 5 and 6, and the extra bit picks 6. From 17 bytes of output this
    // copies offsets 11 and 12, "ca".
    w.put(262 + 0, 9);    // 2 bytes at distance 6: slot 4 and one extra bit of 1
    w.put(4, 6);
    w.put(1, 1);
    // Slot 10 starts at distance 33 and symbol 7 adds 7. From slot 10 on, the low four bits of a
    // distance come from the low-distance table instead of plain bits; slot 10 has no others.
    w.put(262 + 0, 9);    // 2 bytes at distance 40: slot 10, low-distance symbol 7
    w.put(10, 6);
    w.put(7, 4);
    // 4 + 3 bytes at distance 0x100001 + (5 << 4): slot 40, 15 bits, low 0;
    // the window is still zero there.
    w.put(262 + 2, 9);
    w.put(40, 6);
    w.put(5, 15);
    w.put(0, 4);
    literal(w, "!");
    const std::string head = "abcabcabcabcabcxy";
    const std::string at6 = head.substr(head.size() - 6, 2);
    const std::string before40 = head + at6;
    const std::string content = before40 + std::string(2, '\0') + std::string(7, '\0') + "!";
    // Distance 40 reaches before the start of the data: zeros.
    file_spec f = compressed(compressed_block(w), content);
    // The distance of 0x100051 would not fit the default window of 0x20000 bytes; 0x20000 << 4 is
    // 0x200000.
    f.dictionary = 4;  // 2 MiB, so that the long distance stays inside
    const outcome o = read_rar5(archive_of({file_block(f)}));
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].data_status, AR_EOF) << o.entries[0].data_error;
    EXPECT_EQ(o.entries[0].data, content);
}

// A match of any length at any distance, with the length the decoder
// adds back for long distances taken off.
void match(bit_writer &w, uint32_t length, uint32_t distance)
{
    // The length must be at least 2 plus the bytes taken off, or the unsigned subtraction below
    // wraps round. Distance 0x3000 takes off 2, so 4 is the shortest length possible there.
    length -= (distance > 0x100) + (distance > 0x2000) + (distance > 0x40000);
    // The count of leading zeros is undefined for 0. The callers below only pass values of at
    // least 8 and 4.
    auto bit_width = [](uint32_t v) { return 32 - __builtin_clz(v); };
    const uint32_t u = length - 2;
    if (u < 8) {
        w.put(262 + u, 9);
    } else {
        // Each group of four symbols shares a number of extra bits. For length 22 at a short
        // distance, u is 20, b is 2 and the symbol is 262 + 12 + 1 = 275, followed by two zero
        // bits.
        const uint32_t b = bit_width(u) - 3;
        w.put(262 + 4 * (b + 1) + ((u >> b) & 3), 9);
        w.put(u & ((1u << b) - 1), static_cast<int>(b));
    }
    const uint32_t v = distance - 1;
    if (v < 4) {
        w.put(v, 6);
        return;
    }
    // Each pair of slots shares a number of extra bits, and the bit below the top one picks the
    // slot in the pair. Distance 40 gives v = 39, b = 4, slot 10 and an extra value of 7, as
    // written by hand in the test above.
    const uint32_t b = bit_width(v) - 2;
    const uint32_t slot = 2 * (b + 1) + ((v >> b) & 1);
    w.put(slot, 6);
    const uint32_t extra = v & ((1u << b) - 1);
    if (slot < 10) {
        w.put(extra, static_cast<int>(b));
    } else {
        // For slot 10 and 11 b is 4, so this writes no bits and the low-distance code that follows
        // carries the whole remainder.
        w.put(extra >> 4, static_cast<int>(b - 4));
        w.put(extra & 15, 4);
    }
}

// Output three times the window: the window wraps, and decoding pauses
// while half a window waits to be handed out.
TEST(Rar5ReadDecoder, OutputBeyondTheWindow)
{
    bit_writer w;
    put_tables(w);
    std::string expected;
    // A fixed seed and a generator of its own give the same stream on each run, so a failure can
    // be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    while (expected.size() < 3 * 0x20000) {
        // The first 16 bytes are literals, so that matches have something to copy; after that
        // about one step in four is a literal.
        if (expected.size() < 16 || next(4) == 0) {
            const char c = static_cast<char>('a' + next(26));
            literal(w, std::string(1, c));
            expected += c;
            continue;
        }
        // The distance is at most the output so far, so no match reaches before the start, and at
        // most 0x1F000, which stays inside the 0x20000-byte window.
        const uint32_t distance = 1 + next(std::min<uint32_t>(static_cast<uint32_t>(expected.size()), 0x1F000));
        const uint32_t length = 4 + next(300);
        match(w, length, distance);
        // Copied byte by byte because a match may be longer than its distance; it then repeats
        // bytes that it has just written.
        for (uint32_t i = 0; i < length; ++i)
            expected += expected[expected.size() - distance];
    }
    const outcome o = read_rar5(archive_of({file_block(compressed(compressed_block(w), expected))}));
    ASSERT_EQ(o.entries.size(), 1u);
    EXPECT_EQ(o.entries[0].data_status, AR_EOF) << o.entries[0].data_error;
    // Compared as a boolean so that a failure does not print two strings of nearly 400 KB.
    EXPECT_TRUE(o.entries[0].data == expected);
}

// The compressed data of one file cut into volumes at `cuts` (offsets in
// the data area); each volume is a whole archive of its own.
std::string volume_set(const file_spec &whole, const std::vector<size_t> &cuts)
{
    // The cuts must be in ascending order; n of them give n + 1 volumes. Each part repeats the
    // unpacked size and CRC of the whole file, and only its slice of the packed data differs.
    std::string out;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : whole.packed.size();
        file_spec part = whole;
        part.packed = whole.packed.substr(from, to - from);
        // 0x08 says that the file continues from the previous volume and 0x10 that it goes on in
        // the next. A middle volume has both, and with no cuts neither is set.
        part.header_flags = (i > 0 ? 0x08 : 0) | (i < cuts.size() ? 0x10 : 0);
        // 0x01 marks the archive as a volume and 0x02 says that a volume number follows. The first
        // volume has no number, so the field is left out there.
        const uint64_t volume_flags = 0x01 | (i > 0 ? 0x02 : 0);
        const std::string number = i > 0 ? vint(i) : "";
        out += signature + base_block(1, 0, vint(volume_flags) + number) + file_block(part) + end_block();
        from = to;
    }
    return out;
}

TEST(Rar5ReadDecoder, BlocksSplitAcrossVolumes)
{
    bit_writer first, second;
    put_tables(first);
    literal(first, "split ");
    near_match(first, 6, 3);
    literal(second, "volumes");
    const std::string block1 = compressed_block(first, false);
    // The second block sends no tables and must be decoded with those of the first, so the reader
    // has to keep them across blocks and volumes.
    const std::string packed = block1 + compressed_block(second, true, false);
    // The near match repeats "it " twice, since it copies 6 bytes from a distance of 3.
    const std::string content = "split it it volumes";
    const file_spec whole = compressed(packed, content);
    // The offsets count in `packed`. The first block carries tables and has a 4-byte header; the
    // second holds 8 bytes of data, so its size takes one byte and its header is 3 long. Cut +2 is
    // therefore inside that header and cut +4 inside its data.
    const struct {
        const char *name;
        std::vector<size_t> cuts;
    } cases[] = {
        {"inside the first block", {40}},
        {"just after a block header", {4}},  // flags, check, two size bytes
        {"inside a block header", {1}},
        {"inside the second block header", {block1.size() + 2}},
        {"between blocks", {block1.size()}},
        {"three volumes", {10, block1.size() + 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Seven bytes at a time is less than the signature, so the reader also has to join pieces
        // within a volume.
        const outcome o = read_rar5(volume_set(whole, c.cuts), 7);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        ASSERT_EQ(o.entries.size(), 1u);
        EXPECT_EQ(o.entries[0].data_status, AR_EOF) << o.entries[0].data_error;
        EXPECT_EQ(o.entries[0].data, content);
    }
    // The last volume missing.
    std::string first_only = volume_set(whole, {40});
    // Searching from offset 1 passes over the first signature and finds the start of the second
    // volume, where the input is cut off.
    first_only.resize(first_only.find(signature, 1));
    const outcome cut = read_rar5(first_only);
    ASSERT_EQ(cut.entries.size(), 1u);
    EXPECT_EQ(cut.entries[0].data_status, AR_FATAL);
    EXPECT_EQ(cut.entries[0].data_error,
              "Truncated RAR5 archive: file continues in a subsequent volume that is not available");
}

TEST(Rar5ReadDecoder, Filters)
{
    // For delta, each channel's bytes lie together as differences: channel 0 holds 1 and 2, giving
    // -1 and -3, or FF and FD, and the results are interleaved. For E8, the operand 0x0A at offset
    // 1 becomes 9. A negative operand is instead raised by 0x1000000, so FFFFFFFF turns into
    // 00FFFFFF.
    const struct {
        const char *name;
        uint32_t type, channels, start;
        std::string window, output;
    } cases[] = {
        {"delta", 0, 3, 0, "\x01\x02\x03\x04\x05\x06", "\xFF\xFD\xFB\xFD\xF9\xF5"},
        {"x86 E8", 1, 0, 0, std::string("\xE8\x0A\x00\x00\x00\xE9\x0A\x00\x00\x00", 10),
         std::string("\xE8\x09\x00\x00\x00\xE9\x0A\x00\x00\x00", 10)},
        {"x86 E8 E9", 2, 0, 0, std::string("\xE8\xFF\xFF\xFF\xFF\xE9\x0A\x00\x00\x00xx", 12),
         std::string("\xE8\xFF\xFF\xFF\x00\xE9\x04\x00\x00\x00xx", 12)},
        {"ARM", 3, 0, 4, std::string("pad!\x00\x00\x00\x00\x05\x00\x00\xEB", 12),
         std::string("pad!\x00\x00\x00\x00\x03\x00\x00\xEB", 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bit_writer w;
        put_tables(w);
        // Only the ARM case has a lead. Its branch lies at file offset 8, which is 2 units of 4
        // bytes, so 5 becomes 3. This shows that positions count from the start of the file and
        // not of the filtered range.
        const std::string lead = c.start == 4 ? c.window.substr(0, 4) : "";
        literal(w, lead);
        filter(w, 0, static_cast<uint32_t>(c.window.size() - lead.size()), c.type, c.channels);
        literal(w, c.window.substr(lead.size()));
        const auto e = decode_one(compressed_block(w), c.output);
        EXPECT_EQ(e.data_status, AR_EOF) << e.data_error;
        EXPECT_EQ(e.data, c.output);
    }
}

TEST(Rar5ReadDecoder, FilterUnitOnAWrappingWindow)
{
    // The range starts 3 bytes before the end of a 16-byte window.
    unsigned char window[16] = {};
    const unsigned char source[6] = {1, 2, 3, 4, 5, 6};
    // The six bytes land at offsets 13, 14, 15, 0, 1 and 2, so the filter must mask each index as
    // it reads.
    for (int j = 0; j < 6; ++j)
        window[(13 + j) & 15] = source[j];
    rar5_filter f;
    f.type = rar5_filter_delta;
    f.channels = 3;
    f.block_start = 10;
    f.block_length = 6;
    unsigned char out[6];
    // 15 is the mask of the 16-byte window, and the 3 is added to `block_start` to give the
    // position 13 in it. The expected bytes are those of the delta case above, there without a
    // wrap.
    ASSERT_TRUE(rar5_apply_filter(f, window, 15, 3, out));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), "\xFF\xFD\xFB\xFD\xF9\xF5");
    f.type = 5;
    EXPECT_FALSE(rar5_apply_filter(f, window, 15, 3, out));
}

TEST(Rar5ReadDecoder, StreamFaults)
{
    // Three codes of length 1 do not make a code.
    bit_writer overfull;
    // One length for each entry of the four tables, 306 + 64 + 16 + 44. Two codes of length 1
    // already use up the code space, so the third one overfills the literal table.
    std::vector<uint8_t> lengths(430, 0);
    lengths[0] = lengths[1] = lengths[2] = 1;
    put_tables(overfull, lengths);

    bit_writer unknown_filter;
    put_tables(unknown_filter);
    // Type 5 fits the three bits but names no filter the reader knows. The length of 4 is
    // accepted, so the type is what is reported; the next stream uses 3 to fail on the length.
    filter(unknown_filter, 0, 4, 5);
    literal(unknown_filter, "abcd");

    bit_writer tiny_filter;
    put_tables(tiny_filter);
    filter(tiny_filter, 0, 3, 1);

    bit_writer too_long;
    put_tables(too_long);
    literal(too_long, "abcdef");

    bit_writer far_back;
    put_tables(far_back);
    // Slot 63 has 30 extra bits, 26 plain and 4 from the low-distance table. With all of them set
    // the value is 0xFFFFFFFF, and adding one for the distance no longer fits 32 bits.
    far_back.put(262, 9);  // distance slot 63: beyond the largest distance
    far_back.put(63, 6);
    far_back.put(0x3FFFFFF, 26);
    far_back.put(15, 4);

    std::string bad_check = compressed_block(tiny_filter);
    bad_check[1] ^= 0x10;
    std::string wide_size = compressed_block(tiny_filter);
    // This also makes the check byte wrong. The expected message is the one about the width, so
    // the reader must look at the width before it verifies the check.
    wide_size[0] |= 0x18;  // a 4-byte size field

    const struct {
        const char *name;
        std::string packed;
        std::string content;
        int status;
        const char *error;
    } cases[] = {
        {"over-full code", compressed_block(overfull), "x", AR_FAILED, "Failed to create literal table"},
        {"unknown filter", compressed_block(unknown_filter), "abcd", AR_FAILED, "Unsupported filter type: 0x5"},
        {"filter too short", compressed_block(tiny_filter), "x", AR_FAILED, "Invalid filter encountered"},
        {"more than declared", compressed_block(too_long), "abc", AR_FAILED, "Uncompressed data exceeds declared size"},
        {"distance overflow", compressed_block(far_back), "abc", AR_FAILED, "Distance pointer overflow"},
        {"block checksum", bad_check, "x", AR_FAILED, "Block checksum error: got 0x"},
        {"block size width", wide_size, "x", AR_FAILED, "Unsupported block header size (was 3, max is 2)"},
        {"block beyond the data", compressed_block(too_long).substr(0, 20), "abcdef", AR_FATAL,
         "Truncated RAR5 archive: file continues in a subsequent volume that is not available"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = decode_one(c.packed, c.content);
        EXPECT_EQ(e.data_status, c.status);
        // Only the start is compared, since the checksum message goes on with values that depend
        // on the stream.
        EXPECT_EQ(e.data_error.substr(0, std::string(c.error).size()), c.error);
    }
}

}  // namespace
