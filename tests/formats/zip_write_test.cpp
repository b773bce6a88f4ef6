// The zip writer: the bytes of local headers, descriptors, central records
// and end records for each kind of entry and option, the refusals, and
// archives read back by the zip reader.
#include <gtest/gtest.h>

#include <zlib.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "formats/tar_write_support.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"
#include "write/write_handle.h"

namespace {

using tar_write_testing::file_entry;
using tar_write_testing::tar_writer;

struct entry_deleter {
    void operator()(archive_entry *e) const { archive_entry_free(e); }
};
using entry_ptr = std::unique_ptr<archive_entry, entry_deleter>;

// ---- reading the layout back ----

uint64_t le(const std::string &s, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = width; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
    return v;
}

std::string signature(int a, int b) { return {'P', 'K', static_cast<char>(a), static_cast<char>(b)}; }

struct local_header {
    uint64_t version, flags, method, dos_time, crc, compressed, uncompressed;
    std::string name, extra;
    size_t data;  // where the data starts
};

local_header local_at(const std::string &z, size_t at)
{
    EXPECT_EQ(z.substr(at, 4), signature(3, 4)) << "at " << at;
    const size_t name_length = le(z, at + 26, 2), extra_length = le(z, at + 28, 2);
    return {le(z, at + 4, 2),  le(z, at + 6, 2),  le(z, at + 8, 2),
            le(z, at + 10, 4), le(z, at + 14, 4), le(z, at + 18, 4),
            le(z, at + 22, 4), z.substr(at + 30, name_length), z.substr(at + 30 + name_length, extra_length),
            at + 30 + name_length + extra_length};
}

struct central_record {
    uint64_t made_by, version, flags, method, dos_time, crc, compressed, uncompressed, external, offset;
    std::string name, extra;
};

struct zip_layout {
    std::vector<central_record> central;
    uint64_t end_count, end_size, end_offset;
    std::optional<uint64_t> end64_count, end64_size, end64_offset;  // with zip64 end records
};

// The end records (the archive has no comment), then the central directory.
zip_layout layout_of(const std::string &z)
{
    zip_layout out{};
    const size_t end = z.size() - 22;
    EXPECT_EQ(z.substr(end, 4), signature(5, 6));
    out.end_count = le(z, end + 10, 2);
    out.end_size = le(z, end + 12, 4);
    out.end_offset = le(z, end + 16, 4);
    uint64_t count = out.end_count, offset = out.end_offset;
    if (end >= 20 && z.substr(end - 20, 4) == signature(6, 7)) {
        const size_t end64 = le(z, end - 20 + 8, 8);
        EXPECT_EQ(end64, end - 20 - 56);
        EXPECT_EQ(z.substr(end64, 4), signature(6, 6));
        EXPECT_EQ(le(z, end64 + 4, 8), 44u);
        EXPECT_EQ(le(z, end64 + 12, 2), 45u);
        EXPECT_EQ(le(z, end64 + 24, 8), le(z, end64 + 32, 8));
        EXPECT_EQ(le(z, end - 20 + 16, 4), 1u);  // total disks
        out.end64_count = count = le(z, end64 + 32, 8);
        out.end64_size = le(z, end64 + 40, 8);
        out.end64_offset = offset = le(z, end64 + 48, 8);
    }
    size_t at = offset;
    for (uint64_t i = 0; i < count; ++i) {
        EXPECT_EQ(z.substr(at, 4), signature(1, 2)) << "record " << i;
        const size_t name_length = le(z, at + 28, 2), extra_length = le(z, at + 30, 2);
        out.central.push_back({le(z, at + 4, 2), le(z, at + 6, 2), le(z, at + 8, 2), le(z, at + 10, 2),
                               le(z, at + 12, 4), le(z, at + 16, 4), le(z, at + 20, 4), le(z, at + 24, 4),
                               le(z, at + 38, 4), le(z, at + 42, 4), z.substr(at + 46, name_length),
                               z.substr(at + 46 + name_length, extra_length)});
        at += 46 + name_length + extra_length + le(z, at + 32, 2);
    }
    return out;
}

// The data of the extra-field block `id`, or none.
std::optional<std::string> block(const std::string &extra, uint16_t id)
{
    for (size_t at = 0; at + 4 <= extra.size();) {
        const size_t size = le(extra, at + 2, 2);
        if (le(extra, at, 2) == id)
            return extra.substr(at + 4, size);
        at += 4 + size;
    }
    return std::nullopt;
}

uint32_t crc_of(const std::string &data)
{
    const auto *bytes = reinterpret_cast<const Bytef *>(data.data());
    return static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(data.size())));
}

std::string le_bytes(uint64_t v, int width)
{
    std::string s;
    for (int i = 0; i < width; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

tar_memory::outcome read_back(const std::string &bytes)
{
    return tar_memory::read_archive(archive_read_support_format_zip, bytes);
}

entry_ptr make(const std::string &path, unsigned mode, std::optional<int64_t> size = std::nullopt)
{
    entry_ptr e(archive_entry_new(nullptr));
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_mode(e.get(), mode);
    if (size)
        archive_entry_set_size(e.get(), *size);
    return e;
}

// ---- regular files ----

TEST(zip_write, regular_file_of_known_size_by_option)
{
    struct option_case {
        const char *options;
        uint64_t version, method, flags;
        size_t overhead;  // encryption header bytes before the data
    };
    const option_case cases[] = {
        {"", 20, 8, 0x8, 0},
        {"zip:compression=store", 10, 0, 0x8, 0},
        {"zip:compression-level=0", 10, 0, 0x8, 0},
        {"zip:compression-level=1", 20, 8, 0x8 | 0x6, 0},
        {"zip:compression-level=4", 20, 8, 0x8 | 0x4, 0},
        {"zip:compression-level=9", 20, 8, 0x8 | 0x2, 0},
        {"zip:compression=store,compression-level=9", 10, 0, 0x8, 0},
        {"zip:zip64", 45, 8, 0x8, 0},
        {"zip:compression=store,encryption=traditional", 20, 0, 0x9, 12},
        {"zip:encryption=zipcrypt", 20, 8, 0x9, 12},
    };
    const std::string data = std::string(60, 'a') + std::string(40, 'b');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        tar_writer w(archive_write_set_format_zip, c.options, SIZE_MAX, "secret");
        ASSERT_EQ(w.options_status(), AR_OK) << w.options_error();
        entry_ptr e(file_entry("f.txt", 100));
        ASSERT_EQ(w.add(e.get(), data), AR_OK) << w.error();
        const std::string z = w.close();

        const local_header h = local_at(z, 0);
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.method, c.method);
        EXPECT_EQ(h.crc, 0u);
        EXPECT_EQ(h.compressed, 0u);
        EXPECT_EQ(h.uncompressed, 0u);
        EXPECT_EQ(h.name, "f.txt");
        // The check byte of the encryption header is the time word's high byte.
        EXPECT_EQ((h.dos_time >> 8) & 0xFF, (h.dos_time & 0xFFFF) >> 8);

        const zip_layout l = layout_of(z);
        ASSERT_EQ(l.central.size(), 1u);
        const central_record &r = l.central[0];
        EXPECT_EQ(r.made_by, 0x0300 | c.version);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.dos_time, h.dos_time);
        EXPECT_EQ(r.crc, crc_of(data));
        EXPECT_EQ(r.uncompressed, 100u);
        EXPECT_EQ(r.external, 0100644u << 16);
        EXPECT_EQ(r.offset, 0u);
        if (c.method == 0) {
            EXPECT_EQ(r.compressed, 100 + c.overhead);
        }

        // The descriptor follows the data; 8-byte sizes when zip64 is forced.
        const bool zip64 = c.version == 45;
        const size_t descriptor = h.data + r.compressed;
        EXPECT_EQ(z.substr(descriptor, 4), signature(7, 8));
        EXPECT_EQ(le(z, descriptor + 4, 4), crc_of(data));
        EXPECT_EQ(le(z, descriptor + 8, zip64 ? 8 : 4), r.compressed);
        EXPECT_EQ(le(z, descriptor + (zip64 ? 16 : 12), zip64 ? 8 : 4), 100u);
        EXPECT_EQ(descriptor + (zip64 ? 24 : 16), l.end64_offset.value_or(l.end_offset));
        EXPECT_EQ(l.end64_count.has_value(), zip64);

        if (c.overhead == 0) {
            const tar_memory::outcome back = read_back(z);
            ASSERT_EQ(back.entries.size(), 1u) << back.end_error;
            EXPECT_EQ(back.entries[0].data, data);
            EXPECT_EQ(back.end_status, AR_EOF) << back.end_error;
        }
    }
}

TEST(zip_write, unknown_size_needs_zip64_unless_avoided)
{
    struct size_case {
        const char *options;
        uint64_t version;
        size_t descriptor;
        bool end64;
    };
    const size_case cases[] = {
        {"", 45, 16, false},
        {"zip:zip64", 45, 24, true},
        {"zip:!zip64", 20, 16, false},
        {"zip:!zip64,compression=store", 10, 16, false},
    };
    const std::string data = "streamed data of no declared size\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        tar_writer w(archive_write_set_format_zip, c.options);
        entry_ptr e = make("piped", AE_IFREG | 0600);
        ASSERT_EQ(w.add(e.get(), data), AR_OK) << w.error();
        const std::string z = w.close();
        const local_header h = local_at(z, 0);
        EXPECT_EQ(h.version, c.version);
        const zip_layout l = layout_of(z);
        ASSERT_EQ(l.central.size(), 1u);
        EXPECT_EQ(l.central[0].uncompressed, data.size());
        const size_t descriptor = h.data + l.central[0].compressed;
        EXPECT_EQ(descriptor + c.descriptor, l.end64_offset.value_or(l.end_offset));
        EXPECT_EQ(l.end64_count.has_value(), c.end64);
        if (c.end64) {
            EXPECT_EQ(*l.end64_count, 1u);
            EXPECT_EQ(*l.end64_size, l.end_size);
            EXPECT_EQ(*l.end64_offset, l.end_offset);
        }
        const tar_memory::outcome back = read_back(z);
        ASSERT_EQ(back.entries.size(), 1u) << back.end_error;
        EXPECT_EQ(back.entries[0].data, data);
    }
}

// More data than declared is cut at the declared size; less is recorded as
// what it is.
TEST(zip_write, data_is_held_to_the_declared_size)
{
    tar_writer w(archive_write_set_format_zip, "zip:compression=store");
    entry_ptr e(file_entry("short", 5));
    ASSERT_EQ(archive_write_header(w.handle(), e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.handle(), "abcdefgh", 8), 5);
    EXPECT_EQ(archive_write_data(w.handle(), "x", 1), 0);
    entry_ptr f(file_entry("long", 10));
    ASSERT_EQ(w.add(f.get(), "abc"), AR_OK);
    const zip_layout l = layout_of(w.close());
    ASSERT_EQ(l.central.size(), 2u);
    EXPECT_EQ(l.central[0].uncompressed, 5u);
    EXPECT_EQ(l.central[0].crc, crc_of("abcde"));
    EXPECT_EQ(l.central[1].uncompressed, 3u);
    EXPECT_EQ(l.central[1].compressed, 3u);
}

// ---- directories, links, extra fields, names ----

TEST(zip_write, directories_and_links_carry_their_sizes_in_the_local_header)
{
    tar_writer w(archive_write_set_format_zip, "zip:experimental");
    entry_ptr dir = make("dir", AE_IFDIR | 0755, 4096);
    ASSERT_EQ(w.add(dir.get()), AR_OK) << w.error();
    EXPECT_EQ(archive_entry_size(dir.get()), 0);  // the caller's entry
    entry_ptr link = make("dir/ln", AE_IFLNK | 0777);
    archive_entry_copy_symlink(link.get(), "../target");
    ASSERT_EQ(archive_write_header(w.handle(), link.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.handle(), "more", 4), 0);  // the target is the whole data
    const std::string z = w.close();

    const local_header d = local_at(z, 0);
    EXPECT_EQ(d.name, "dir/");
    EXPECT_EQ(d.version, 20u);
    EXPECT_EQ(d.flags, 0u);
    EXPECT_EQ(d.method, 0u);
    const local_header s = local_at(z, d.data);  // no descriptor between them
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.crc, crc_of("../target"));
    EXPECT_EQ(s.compressed, 9u);
    EXPECT_EQ(s.uncompressed, 9u);
    EXPECT_EQ(z.substr(s.data, 9), "../target");
    // With "experimental" the local header carries the attributes too.
    EXPECT_EQ(block(s.extra, 0x6C78), std::string("\x07\x14\x03\0\0", 5) + le_bytes(0120777u << 16, 4));

    const zip_layout l = layout_of(z);
    ASSERT_EQ(l.central.size(), 2u);
    EXPECT_EQ(l.central[0].external, 040755u << 16);
    EXPECT_EQ(l.central[1].external, 0120777u << 16);
    EXPECT_EQ(l.central[1].offset, d.data);
    EXPECT_EQ(l.central[0].name, "dir/");

    // The streaming reader learns the link's type from that block.
    const tar_memory::outcome back = read_back(z);
    ASSERT_EQ(back.entries.size(), 2u) << back.end_error;
    EXPECT_EQ(back.entries[0].path, "dir/");
    EXPECT_EQ(back.entries[0].type, AE_IFDIR);
    EXPECT_EQ(back.entries[1].type, AE_IFLNK);
    EXPECT_EQ(back.entries[1].symlink, "../target");
}

TEST(zip_write, owners_and_times_go_to_extra_fields)
{
    tar_writer w(archive_write_set_format_zip);
    entry_ptr e(file_entry("owned", 1));  // uid 1000, gid 100, mtime 1700000000
    archive_entry_set_atime(e.get(), 1700000100, 0);
    archive_entry_set_ctime(e.get(), 1700000200, 0);
    ASSERT_EQ(w.add(e.get(), "x"), AR_OK);
    entry_ptr bare = make("bare", AE_IFREG | 0644, 0);
    ASSERT_EQ(w.add(bare.get()), AR_OK);
    const std::string z = w.close();

    const std::string unix3 = std::string("\x01\x04", 2) + le_bytes(1000, 4) + "\x04" + le_bytes(100, 4);
    const local_header h = local_at(z, 0);
    EXPECT_EQ(block(h.extra, 0x7875), unix3);
    EXPECT_EQ(block(h.extra, 0x5455),
              "\x07" + le_bytes(1700000000, 4) + le_bytes(1700000100, 4) + le_bytes(1700000200, 4));
    EXPECT_EQ(block(h.extra, 0x0001), std::nullopt);
    const zip_layout l = layout_of(z);
    ASSERT_EQ(l.central.size(), 2u);
    EXPECT_EQ(block(l.central[0].extra, 0x7875), unix3);
    EXPECT_EQ(block(l.central[0].extra, 0x5455), "\x01" + le_bytes(1700000000, 4));
    EXPECT_EQ(l.central[1].extra, "");
    EXPECT_EQ(local_at(z, l.central[1].offset).extra, "");

    const tar_memory::outcome back = read_back(z);
    ASSERT_EQ(back.entries.size(), 2u) << back.end_error;
    EXPECT_EQ(back.entries[0].uid, 1000);
    EXPECT_EQ(back.entries[0].gid, 100);
    EXPECT_EQ(back.entries[0].mtime, 1700000000);
    EXPECT_EQ(back.entries[0].atime, 1700000100);
}

// Readers take the timestamp block's 32 bits as signed or unsigned: a time
// outside 1970-2038 stays out of it, and the DOS time carries the mtime.
TEST(zip_write, times_outside_1970_to_2038_stay_out_of_the_timestamp_block)
{
    tar_writer w(archive_write_set_format_zip);
    entry_ptr old_file = make("old", AE_IFREG | 0644, 0);
    archive_entry_set_mtime(old_file.get(), -315619200, 0);  // 1960-01-01
    archive_entry_set_atime(old_file.get(), 1700000100, 0);
    entry_ptr late = make("late", AE_IFREG | 0644, 0);
    archive_entry_set_mtime(late.get(), 4115404800, 0);  // 2100-06-01
    ASSERT_EQ(w.add(old_file.get()), AR_OK) << w.error();
    ASSERT_EQ(w.add(late.get()), AR_OK) << w.error();
    const std::string z = w.close();
    const zip_layout l = layout_of(z);
    ASSERT_EQ(l.central.size(), 2u);
    EXPECT_EQ(block(local_at(z, l.central[0].offset).extra, 0x5455), "\x02" + le_bytes(1700000100, 4));
    EXPECT_EQ(block(local_at(z, l.central[1].offset).extra, 0x5455), std::nullopt);
    EXPECT_EQ(block(l.central[0].extra, 0x5455), std::nullopt);
    EXPECT_EQ(block(l.central[1].extra, 0x5455), std::nullopt);
    const tar_memory::outcome back = read_back(z);
    ASSERT_EQ(back.entries.size(), 2u) << back.end_error;
    EXPECT_EQ(back.entries[1].mtime, 4115404800);
}

// Peers read a name without the UTF-8 flag in their own code page, so the flag
// goes with every name stored as UTF-8: converted to it, or in a UTF-8 locale.
TEST(zip_write, utf8_flag_whenever_names_are_stored_as_utf8)
{
    const struct {
        const char *locale;
        const char *options;
        bool flagged;
    } cases[] = {
        {"C.UTF-8", "zip:hdrcharset=UTF-8", true},
        {"C.UTF-8", "", true},
        {"C", "", false},
    };
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.options);
        std::setlocale(LC_CTYPE, c.locale);
        tar_writer w(archive_write_set_format_zip, c.options);
        entry_ptr e(file_entry("caf\xC3\xA9", 0));
        entry_ptr plain(file_entry("plain", 0));
        ASSERT_EQ(w.add(e.get()), AR_OK) << w.error();
        ASSERT_EQ(w.add(plain.get()), AR_OK) << w.error();
        const zip_layout l = layout_of(w.close());
        ASSERT_EQ(l.central.size(), 2u);
        EXPECT_EQ(l.central[0].name, "caf\xC3\xA9");
        EXPECT_EQ(l.central[0].flags & 0x800, c.flagged ? 0x800u : 0u);
        EXPECT_EQ(l.central[1].flags & 0x800, 0u);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(zip_write, fakecrc32_writes_zero_checksums)
{
    tar_writer w(archive_write_set_format_zip, "zip:fakecrc32");
    entry_ptr e(file_entry("f", 3));
    ASSERT_EQ(w.add(e.get(), "abc"), AR_OK);
    const std::string z = w.close();
    const zip_layout l = layout_of(z);
    EXPECT_EQ(l.central[0].crc, 0u);
    EXPECT_EQ(le(z, local_at(z, 0).data + l.central[0].compressed + 4, 4), 0u);
}

// ---- counts and offsets beyond the 16- and 32-bit fields ----

TEST(zip_write, more_than_65535_entries_need_zip64_end_records)
{
    tar_writer w(archive_write_set_format_zip);
    entry_ptr e = make("d", AE_IFDIR | 0755);
    constexpr uint64_t count = 70000;
    for (uint64_t i = 0; i < count; ++i) {
        archive_entry_copy_pathname(e.get(), std::to_string(i).c_str());
        ASSERT_EQ(w.add(e.get()), AR_OK) << i;
    }
    const std::string z = w.close();
    const zip_layout l = layout_of(z);
    EXPECT_EQ(l.end_count, 65535u);
    EXPECT_EQ(l.end64_count, count);
    ASSERT_EQ(l.central.size(), count);
    EXPECT_EQ(l.central.back().name, "69999/");
    const tar_memory::outcome back = read_back(z);
    EXPECT_EQ(back.entries.size(), count);
    EXPECT_EQ(back.end_status, AR_EOF) << back.end_error;
}

ar_ssize_t discard(archive_handle *, void *written, const void *, size_t length)
{
    *static_cast<uint64_t *>(written) += length;
    return static_cast<ar_ssize_t>(length);
}

// Once 4 GiB are written, avoiding zip64 refuses the next entry; the data
// passes unread (stored, no CRC), so this costs no time.
TEST(zip_write, archives_past_4_GiB_without_zip64_refuse_more_entries)
{
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_set_format_zip(h), AR_OK);
    ASSERT_EQ(archive_write_set_options(h, "zip:!zip64,zip:compression=store,zip:fakecrc32"), AR_OK);
    archive_write_set_bytes_per_block(h, 0);
    uint64_t written = 0;
    ASSERT_EQ(archive_write_open(h, &written, nullptr, discard, nullptr, nullptr), AR_OK);
    const std::string chunk(1 << 20, '\0');
    constexpr int64_t part = int64_t{3} << 30;  // two of them pass 4 GiB
    for (const char *name : {"one", "two"}) {
        entry_ptr e(file_entry(name, part));
        ASSERT_EQ(archive_write_header(h, e.get()), AR_OK) << name;
        for (int64_t left = part; left > 0; left -= static_cast<int64_t>(chunk.size()))
            ASSERT_EQ(archive_write_data(h, chunk.data(), chunk.size()), static_cast<ar_ssize_t>(chunk.size()));
    }
    entry_ptr three(file_entry("three", 1));
    EXPECT_EQ(archive_write_header(h, three.get()), AR_FAILED);
    EXPECT_STREQ(archive_error_string(h), "Archives > 4GB require Zip64 extensions");
    EXPECT_GT(written, uint64_t{6} << 30);
    archive_write_free(h);
}

// ---- refusals ----

TEST(zip_write, refused_entries_write_nothing)
{
    struct refusal {
        const char *what;
        entry_ptr entry;
        const char *options;
        const char *message;
        int error;
    };
    entry_ptr nameless(archive_entry_new(nullptr));
    archive_entry_set_mode(nameless.get(), AE_IFREG | 0644);
    // A target the code page ("C" in the tests) cannot express was stored empty.
    entry_ptr wide_target = make("l", AE_IFLNK | 0777);
    archive_entry_copy_symlink_w(wide_target.get(), u"\u4E2D");
    refusal cases[] = {
        {"fifo", make("p", AE_IFIFO | 0644), "", "p: zip format cannot archive named pipes",
         AR_ERRNO_FILE_FORMAT},
        {"device", make("c", AE_IFCHR | 0644), "", "c: zip format cannot archive character devices",
         AR_ERRNO_FILE_FORMAT},
        {"no name", std::move(nameless), "", "Can't record entry in zip file without pathname", AR_ERRNO_MISC},
        {"empty name", make("", AE_IFREG | 0644, 0), "", "ZIP format requires a non-empty pathname", AR_ERRNO_MISC},
        {"empty directory name", make("", AE_IFDIR | 0755), "", "ZIP format requires a non-empty pathname",
         AR_ERRNO_MISC},
        {"file named as a directory", make("f/", AE_IFREG | 0644, 0), "",
         "ZIP format cannot archive a non-directory named with a final '/'", AR_ERRNO_MISC},
        {"link named as a directory", make("l/", AE_IFLNK | 0777), "",
         "ZIP format cannot archive a non-directory named with a final '/'", AR_ERRNO_MISC},
        {"link target outside the code page", std::move(wide_target), "",
         "Can't translate linkname to current locale", AR_ERRNO_FILE_FORMAT},
        {"long name", make(std::string(65536, 'n'), AE_IFREG | 0644, 0), "", "Pathname too long for ZIP format",
         ENAMETOOLONG},
        {"directory slash past the limit", make(std::string(65535, 'n'), AE_IFDIR | 0755), "",
         "Pathname too long for ZIP format", ENAMETOOLONG},
        {"5 GiB without zip64", make("big", AE_IFREG | 0644, int64_t{5} << 30), "zip:!zip64",
         "Files > 4GB require Zip64 extensions", AR_ERRNO_MISC},
        {"encrypted size overflow", make("huge", AE_IFREG | 0644, INT64_MAX - 5), "zip:encryption",
         "File size too large for encrypted ZIP entry", AR_ERRNO_MISC},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tar_writer w(archive_write_set_format_zip, c.options, SIZE_MAX, "pw");
        EXPECT_EQ(archive_write_header(w.handle(), c.entry.get()), AR_FAILED);
        EXPECT_EQ(w.error(), c.message);
        EXPECT_EQ(archive_errno(w.handle()), c.error);
        // The handle goes on with the next entry.
        entry_ptr next(file_entry("next", 1));
        ASSERT_EQ(w.add(next.get(), "n"), AR_OK) << w.error();
        const std::string z = w.close();
        EXPECT_EQ(local_at(z, 0).name, "next");
        EXPECT_EQ(layout_of(z).central.size(), 1u);
    }
}

TEST(zip_write, encryption_needs_a_passphrase_at_the_first_data)
{
    tar_writer w(archive_write_set_format_zip, "zip:encryption=traditional");
    entry_ptr e(file_entry("secret", 4));
    ASSERT_EQ(archive_write_header(w.handle(), e.get()), AR_OK);
    EXPECT_EQ(archive_write_data(w.handle(), "data", 4), AR_FAILED);
    EXPECT_EQ(w.error(), "Encryption needs passphrase");
    // The entry stays without its encryption header: its finish warns, and
    // the next entry goes on.
    EXPECT_EQ(archive_write_finish_entry(w.handle()), AR_WARN);
    EXPECT_EQ(w.error(), "Encryption needs passphrase");
    // An empty file is not encrypted, so it needs none.
    entry_ptr empty(file_entry("empty", 0));
    EXPECT_EQ(w.add(empty.get()), AR_OK) << w.error();
    const zip_layout l = layout_of(w.close());
    ASSERT_EQ(l.central.size(), 2u);
    EXPECT_EQ(l.central[0].flags & 1, 1u);
    EXPECT_EQ(l.central[1].flags & 1, 0u);
}

// An encrypted entry that gets no data still gets its encryption header,
// so that readers find the 12 bytes the flag promises.
TEST(zip_write, encrypted_entry_without_data_has_its_header)
{
    for (const char *options : {"zip:encryption", "zip:encryption,compression=store"}) {
        SCOPED_TRACE(options);
        tar_writer w(archive_write_set_format_zip, options, SIZE_MAX, "pw");
        entry_ptr e = make("unsized", AE_IFREG | 0644);
        ASSERT_EQ(w.add(e.get()), AR_OK) << w.error();
        const zip_layout l = layout_of(w.close());
        ASSERT_EQ(l.central.size(), 1u);
        EXPECT_EQ(l.central[0].flags & 1, 1u);
        EXPECT_GE(l.central[0].compressed, 12u);
        EXPECT_EQ(l.central[0].uncompressed, 0u);
    }
}

// ---- options ----

TEST(zip_write, options_answer_and_explain)
{
    struct option_case {
        const char *key;
        const char *value;
        int status;
        const char *message;  // none: nothing recorded
    };
    const option_case cases[] = {
        {"compression", "deflate", AR_OK, nullptr},
        {"compression", nullptr, AR_FAILED, "zip: compression option needs a compression name"},
        {"compression", "bzip2", AR_FAILED, "bzip2 compression not supported"},
        {"compression", "zstd", AR_FAILED, "zstd compression not supported"},
        {"compression", "lzw", AR_FAILED, nullptr},
        {"compression-level", nullptr, AR_WARN, nullptr},
        {"compression-level", "10", AR_WARN, nullptr},
        {"compression-level", "7", AR_OK, nullptr},
        {"encryption", "1", AR_OK, nullptr},
        {"encryption", "ZipCrypt", AR_OK, nullptr},
        {"encryption", nullptr, AR_OK, nullptr},
        {"encryption", "aes256", AR_FAILED, "encryption not supported"},
        {"encryption", "aes128", AR_FAILED, "encryption not supported"},
        {"encryption", "rot13", AR_FAILED, "zip: unknown encryption 'rot13'"},
        {"threads", "0", AR_OK, nullptr},
        {"threads", "32767", AR_OK, nullptr},
        {"threads", "32768", AR_FAILED, "Illegal value `32768'"},
        {"threads", "2x", AR_FAILED, "Illegal value `2x'"},
        {"threads", nullptr, AR_FAILED, "Option 'threads' requires an argument"},
        {"hdrcharset", nullptr, AR_FAILED, "zip: hdrcharset option needs a character-set name"},
        {"hdrcharset", "UTF-8", AR_OK, nullptr},
        {"experimental", "1", AR_OK, nullptr},
        {"fakecrc32", nullptr, AR_OK, nullptr},
        {"zip64", nullptr, AR_OK, nullptr},
        {"nonsense", "1", AR_WARN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "(off)"));
        archive_handle *h = archive_write_new();
        ASSERT_EQ(archive_write_set_format_zip(h), AR_OK);
        archive_write *a = as_write(h);
        EXPECT_EQ(a->format.options(a, c.key, c.value), c.status);
        const char *message = archive_error_string(h);
        EXPECT_STREQ(message, c.message);
        archive_write_free(h);
    }
}

TEST(zip_write, selected_by_name_and_code)
{
    for (bool by_name : {true, false}) {
        archive_handle *h = archive_write_new();
        ASSERT_EQ(by_name ? archive_write_set_format_by_name(h, "zip") : archive_write_set_format(h, AR_FORMAT_ZIP),
                  AR_OK);
        EXPECT_EQ(archive_format(h), AR_FORMAT_ZIP);
        EXPECT_STREQ(archive_format_name(h), "ZIP");
        archive_write_free(h);
    }
}

}  // namespace
