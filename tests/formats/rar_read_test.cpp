// The RAR reader: archives of another project's test suite checked against
// its header dumps, volumes and seeking, archives built here byte by byte for
// the header rules and the damaged cases.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "read/read_handle.h"
#include "formats/rar_test_archive.h"
#include "support/harness.h"
#include "tessarolin/archive.h"

namespace {

using namespace rar_test;
using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::scratch_dir;

std::string fixture(const std::string &name) { return read_file(fixture_path("rar/" + name)); }



// ---- archives of another project's test suite --------------------------------

struct expected_entry {
    const char *path;
    uint32_t mode;
    // Compared with the size the entry reports and with the number of bytes read.
    int64_t size;
    // 0 leaves the CRC unchecked, as for directories, links and the older versions in
    // rar3-versions.rar.
    uint32_t crc;
    // Seconds since 1970; 0 skips this check and that of mtime_ns.
    int64_t mtime;
    // A multiple of 100, since RAR counts fractions of a second in steps of 100 ns.
    int32_t mtime_ns;
    // Compared for every entry, so an empty string states that no link target may be reported.
    const char *symlink;
};

struct fixture_case {
    const char *name;
    std::vector<expected_entry> entries;
};

// Names, modes, sizes, data CRCs and times as the dumps next to the archives
// give them (mode by host: Windows 0100644 or 040755, Unix its own bits).
TEST(RarRead, FixturesMatchTheirHeaderDumps)
{
    // The order of the entries counts, since they are matched by index. The two rar3-readonly
    // archives hold the same file: from a Unix host it keeps mode 0100444, from Windows it becomes
    // 0100644, so the read-only attribute does not show in the mode.
    const fixture_case cases[] = {
        {"seektest.rar",  // method 5 beside a stored copy
         {{"stest1.txt", 0100644, 2048, 0xc5b7e6a2, 1307883213, 0, ""},
          {"stest2.txt", 0100644, 2048, 0xc5b7e6a2, 1307883213, 0, ""}}},
        {"rar3-symlink-unix.rar",
         {{"data_link", 0120777, 0, 0, 1595805238, 125453100, "data.txt"},
          {"data.txt", 0100664, 5, 0xe6c1c582, 1595805213, 568312800, ""},
          {"random_link", 0120777, 0, 0, 1595806328, 896575800, "../random123"}}},
        {"unicode2.rar",  // compact Unicode names, one beyond the 16-bit plane
         {{"\U0001D400\U0001D401\U0001D401\U0001D402.txt", 0100644, 2, 0x6751fc53, 1309970884, 0, ""},
          {"\u0443\u0438\u0438\u043e\u043e\u0442\u0438\u0432\u043b.txt", 0100644, 2, 0x6751fc53, 1309970884, 0,
           ""}}},
        {"rar3-subdirs.rar",
         {{"sub/dir2/file2.txt", 0100644, 6, 0xc904a4c7, 1595278904, 319218800, ""},
          {"sub/with space/long fn.txt", 0100644, 8, 0x71b7247d, 1595278937, 499892000, ""},
          {"sub/\u00fc\u0235\u0129\u00f6\u1e0b\u00e8/file.txt", 0100644, 5, 0x2fec89c1, 1595279220, 141758600, ""},
          {"sub/dir1/file1.txt", 0100644, 6, 0xe229f704, 1595278893, 875008200, ""},
          {"sub/dir2", 040755, 0, 0, 1595278904, 335219100, ""},
          {"sub/with space", 040755, 0, 0, 1595278937, 511892300, ""},
          {"sub/empty", 040755, 0, 0, 1595278869, 182513600, ""},
          {"sub/\u00fc\u0235\u0129\u00f6\u1e0b\u00e8", 040755, 0, 0, 1595279220, 153758800, ""},
          {"sub/dir1", 040755, 0, 0, 1595278893, 887008500, ""},
          {"sub", 040755, 0, 0, 1595279202, 241383800, ""}}},
        {"rar3-readonly-unix.rar",
         {{"ro_dir/ro_file.txt", 0100444, 9, 0x818d2276, 1595801502, 312616300, ""},
          {"ro_dir", 040555, 0, 0, 1595801502, 328617000, ""}}},
        {"rar3-readonly-win.rar",
         {{"ro_dir/ro_file.txt", 0100644, 9, 0x818d2276, 1595801502, 312616300, ""},
          {"ro_dir", 040755, 0, 0, 1595801502, 328617000, ""}}},
        {"rar202-comment-nopsw.rar",  // comments inside the headers, left out of their CRCs
         {{"FILE1.TXT", 0100644, 7, 0x7a197dba, 1288744048, 0, ""},
          {"FILE2.TXT", 0100644, 7, 0x785fc3e3, 1288744054, 0, ""}}},
        {"rar3-versions.rar",
         {{"versioned.txt;1", 0100644, 2, 0, 0, 0, ""},
          {"versioned.txt;2", 0100644, 2, 0, 0, 0, ""},
          {"versioned.txt", 0100644, 2, 0x55679ed1, 1596149566, 436647500, ""}}},
        {"rar3-owner.rar",  // sub-blocks with the solid mark between the files
         {{"owner1.txt", 0100644, 2, 0x6751fc53, 1596149291, 364898100, ""},
          {"owner2.txt", 0100644, 2, 0x4c7caf90, 1596149296, 347603000, ""}}},
        {"rar3-comment-plain.rar",
         {{"file1.txt", 0100644, 0, 0, 1288692205, 0, ""}, {"file2.txt", 0100644, 0, 0, 1288692205, 0, ""}}},
    };
    for (const fixture_case &c : cases) {
        SCOPED_TRACE(c.name);
        const rar_listing out = read_rar(fixture(c.name));
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_EQ(out.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            const expected_entry &want = c.entries[i];
            const rar_entry &got = out.entries[i];
            SCOPED_TRACE(want.path);
            EXPECT_EQ(got.status, AR_OK) << got.error;
            EXPECT_EQ(got.path, want.path);
            EXPECT_EQ(got.mode, want.mode);
            EXPECT_EQ(got.size, want.size);
            EXPECT_EQ(got.data_status, AR_EOF) << got.data_error;
            EXPECT_EQ(static_cast<int64_t>(got.data.size()), want.size);
            if (want.crc != 0) {
                EXPECT_EQ(crc_of(got.data), want.crc);
            }
            if (want.mtime != 0) {
                EXPECT_EQ(got.mtime, want.mtime);
                EXPECT_EQ(got.mtime_ns, want.mtime_ns);
            }
            EXPECT_EQ(got.symlink, want.symlink);
        }
    }
}

// The change time of ctime0..4 is absent, then given with 0 to 3 bytes of
// fraction; the modification time always with 3.
TEST(RarRead, ExtendedTimesKeepTheirPrecision)
{
    // The ctime fractions are one time cut to fewer bytes, the low ones lost first. In units of
    // 100 ns, 899345100 is 0x893AAB; two bytes keep 0x893A00, which is 899328000, and one keeps
    // 0x890000, which is 897843200. With no byte the fraction is 0, yet the time still counts as
    // present.
    const struct {
        const char *name;
        bool has_ctime;
        int32_t ctime_ns;
    } cases[] = {{"ctime0.rar", false, 0},
                 {"ctime1.rar", true, 0},
                 {"ctime2.rar", true, 897843200},
                 {"ctime3.rar", true, 899328000},
                 {"ctime4.rar", true, 899345100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rar_listing out = read_rar(fixture(c.name));
        ASSERT_EQ(out.entries.size(), 1u);
        const rar_entry &e = out.entries[0];
        EXPECT_EQ(e.path, "afile.txt");
        EXPECT_EQ(e.mtime, 1305062927);
        EXPECT_EQ(e.mtime_ns, 899345100);
        EXPECT_EQ(e.has_ctime, c.has_ctime);
        if (c.has_ctime) {
            EXPECT_EQ(e.ctime, 1305062927);
            EXPECT_EQ(e.ctime_ns, c.ctime_ns);
        }
    }
}

// What the reader does not support ends with the message the archive calls for.
TEST(RarRead, RefusesSolidArchivesAndEncryption)
{
    {
        // Encrypted headers: nothing can be read.
        const rar_listing out = read_rar(fixture("rar3-comment-hpsw.rar"));
        EXPECT_TRUE(out.entries.empty());
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(out.end_error, "RAR encryption support unavailable");
    }
    for (const auto &[name, crc] : {std::pair{"rar3-solid.rar", 0xc5b7e6a2u}, std::pair{"unicode.rar", 0x6751fc53u}}) {
        // The first file is not solid and decodes (LZSS, PPMd); the second is refused.
        SCOPED_TRACE(name);
        const rar_listing out = read_rar(fixture(name));
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
        EXPECT_EQ(crc_of(out.entries[0].data), crc);
        // The refusal comes with the second header, so it ends the listing and leaves the first
        // entry's own status alone.
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(out.end_error, "RAR solid archive support unavailable");
    }
    {
        // Encrypted files are listed, marked, and their data refused.
        const rar_listing out = read_rar(fixture("rar202-comment-psw.rar"));
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_EQ(out.entries.size(), 2u);
        for (const rar_entry &e : out.entries) {
            EXPECT_EQ(e.path.substr(0, 4), "FILE");
            EXPECT_TRUE(e.encrypted);
            // AR_FAILED concerns this one entry: the reader goes on to the next header, which is
            // why both files are listed and the archive ends with AR_EOF.
            EXPECT_EQ(e.data_status, AR_FAILED);
            EXPECT_EQ(e.data_error, "RAR encryption support unavailable");
        }
    }
}

// ---- header rules, on archives built here --------------------------------------------

TEST(RarRead, HeaderFieldsAreChecked)
{
    auto with = [](auto change) {
        file_spec f;
        change(f);
        return one_file(f);
    };
    std::string bad_crc = one_file(file_spec{});
    bad_crc[archive_start().size()] ^= 1;
    std::string bad_type = one_file(file_spec{});
    // Byte 2 is the block type. The header CRC is not made anew and no longer fits, but the
    // message wanted is about the type, which therefore has to be looked at first.
    bad_type[archive_start().size() + 2] = 0x71;
    // Several cases announce more than they supply: 0x1000 with 0xF000 promises a time with three
    // bytes of fraction, and none follow. A high half of 0x80000000, shifted by 32 bits, gives at
    // least 2^63, more than a signed 64-bit size can hold. A link target of 0x100001 bytes is one
    // over 1 MiB, while 0x1000 is an accepted length with too little data behind it.
    const struct {
        const char *what;
        std::string bytes;
        const char *error;
    } cases[] = {
        {"header CRC", bad_crc, "Header CRC error"},
        {"block type", bad_type, "Bad RAR file"},
        {"marker", std::string("Rar!\x1a\x07\x00", 7) + block(0x72, 0, "") + end_block(), "Invalid marker header"},
        {"main header size", marker_block + block(0x73, 0, "12345") + end_block(), "Invalid header size"},
        {"file header size", archive_start() + block(0x74, 0x8000, std::string(20, '\0')), "Invalid header size"},
        {"host system 6", with([](file_spec &f) { f.host = 6; }), "Unknown file attributes from RAR file's host OS"},
        {"name size", with([](file_spec &f) { f.name_size = 200; }), "Invalid filename size"},
        {"sizes above 2^63", with([](file_spec &f) { f.flags |= 0x0100; f.high_sizes = le32(0) + le32(0x80000000); }),
         "Invalid sizes specified"},
        {"large sizes missing", with([](file_spec &f) { f.flags |= 0x0100; f.name = "f"; }), "Invalid header size"},
        {"salt missing", with([](file_spec &f) { f.flags |= 0x0400; }), "Invalid header size"},
        {"times missing", with([](file_spec &f) { f.flags |= 0x1000; f.after_name = le16(0xF000); }), "Invalid header size"},
        {"link too long", with([](file_spec &f) { f.attributes = 0120777; f.packed = 0x100001; f.data = "x"; }),
         "Unable to read link"},
        {"link missing", with([](file_spec &f) { f.attributes = 0120777; f.packed = 0x1000; f.data = "x"; }),
         "Failed to read link"},
        {"sub-block data missing", archive_start() + block(0x7A, 0x8000, le32(0x7FFFFFF0) + std::string(21, '\0') + "CMT"),
         "Invalid RAR file: Cannot read extended header data"},
        {"compact name too long",
         with([](file_spec &f) { f.flags |= 0x0200; f.name = std::string("ab\0\0\xff\xff\x7f", 7); }), "Invalid filename"},
        {"solid file", with([](file_spec &f) { f.flags |= 0x0010; }), "RAR solid archive support unavailable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const rar_listing out = read_rar(c.bytes);
        // Even the link cases fail at the header: a link's target is stored as its data, yet it
        // must be read before the entry can be handed out.
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(out.end_error, c.error);
    }
}

TEST(RarRead, DataRules)
{
    {
        // A wrong CRC is found once all data is out.
        file_spec f;
        f.crc = 1;
        const rar_listing out = read_rar(one_file(f));
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data, "hello\n");
        EXPECT_EQ(out.entries[0].data_status, AR_FAILED);
        EXPECT_EQ(out.entries[0].data_error, "File CRC error");
    }
    {
        // No packed data for a file that is not empty.
        file_spec f;
        f.data.clear();
        f.unpacked = 6;
        // The CRC is right for the six missing bytes. Nothing comes out, and the CRC of nothing is
        // 0, so the file fails instead of passing as empty.
        f.crc = crc_of("hello\n");
        const rar_listing out = read_rar(one_file(f));
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data_error, "File CRC error");
    }
    {
        file_spec f;
        // The method is a digit character, '0' for stored up to '5'; '6' is the first beyond them.
        // The entry is still listed, and the error comes with its data.
        f.method = '6';
        const rar_listing out = read_rar(one_file(f));
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data_error, "Unsupported compression method for RAR file");
    }
    {
        // Stored data cut short.
        std::string bytes = archive_start() + file_block(file_spec{});
        // No end block was added, so the cut falls in the data: four of its six bytes are left.
        bytes.resize(bytes.size() - 2);
        const rar_listing out = read_rar(bytes);
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data_error, "Truncated RAR file data");
    }
    {
        // Two files of the same name outside a volume set are two files.
        file_spec second;
        // A file continued in the next volume repeats its header under the same name, so a
        // repeated name must not by itself be taken for a continuation.
        second.data = "again\n";
        const rar_listing out = read_rar(archive_start() + file_block(file_spec{}) + file_block(second) + end_block());
        ASSERT_EQ(out.entries.size(), 2u);
        EXPECT_EQ(out.entries[1].data, "again\n");
        EXPECT_EQ(out.end_status, AR_EOF);
    }
    {
        // Windows attributes: a directory, a file; names with '\'.
        file_spec dir;
        dir.host = 2;
        dir.attributes = 0x10;
        dir.name = "a\\b";
        dir.data.clear();
        file_spec file;
        file.host = 0;
        // 0x21 is the archive bit 0x20 with the read-only bit 0x01. The mode is still 0644:
        // read-only is not carried over.
        file.attributes = 0x21;
        file.name = "a\\b\\c.txt";
        // There is no end block; input that stops between two blocks is a normal end, hence
        // AR_EOF.
        const rar_listing out = read_rar(archive_start() + file_block(dir) + file_block(file));
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_EQ(out.entries.size(), 2u);
        EXPECT_EQ(out.entries[0].path, "a/b");
        EXPECT_EQ(out.entries[0].mode, 040755u);
        EXPECT_EQ(out.entries[1].path, "a/b/c.txt");
        EXPECT_EQ(out.entries[1].mode, 0100644u);
    }
}

// A name the chosen character set cannot decode keeps its bytes, with a warning.
TEST(RarRead, UnconvertibleNameKeepsItsBytes)
{
    file_spec f;
    // The byte 0xFF occurs in no UTF-8 text, so the conversion has to fail. The separator is still
    // changed to '/' in the bytes that are kept.
    f.name = "bad\xff\\name";
    std::vector<volume> volumes{volume{one_file(f)}};
    int status = 0;
    archive_handle *h = open_volumes(volumes, &status, "rar:hdrcharset=UTF-8");
    ASSERT_EQ(status, AR_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(h, &entry), AR_WARN);
    EXPECT_EQ(text(archive_error_string(h)), "Pathname cannot be converted from UTF-8 to current locale");
    EXPECT_EQ(text(archive_entry_pathname(entry)), "bad\xff/name");
    archive_read_free(h);
}

// In a double-byte code page the second byte of a character may be the byte
// of '\\' (U+8868 is 95 5C in code page 932): separators are found in the
// decoded name, so only the real one becomes '/'.
TEST(RarRead, DoubleByteNamesKeepTheirSecondBytes)
{
    file_spec f;
    // The bytes are 95 5C 78 5C 79 and on. 95 5C make U+8868 and 78 is x; the second 5C stands
    // alone and is the separator. Replacing backslashes before decoding would split the first
    // character.
    f.name = "\x95\\x\\y.txt";
    std::vector<volume> volumes{volume{one_file(f)}};
    int status = 0;
    archive_handle *h = open_volumes(volumes, &status, "rar:hdrcharset=CP932");
    ASSERT_EQ(status, AR_OK);
    archive_entry *entry = nullptr;
    EXPECT_EQ(archive_read_next_header(h, &entry), AR_OK) << archive_error_string(h);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(archive_entry_pathname_w(entry))), u"\u8868x/y.txt");
    archive_read_free(h);
}

// The fraction of a time: its first byte the least significant, a lone byte
// at bit 16; bit 4 of a field adds a second.
TEST(RarRead, ExtendedTimeFractions)
{
    // The top four bits of the field belong to the modification time: 8 says it is there, 4 adds a
    // second, the low two count the fraction bytes. 0x9000 thus has one byte, whose value 1 means
    // 0x010000, or 65536 steps of 100 ns. Three bytes of 0xff are 16777215 steps, 1677721500 ns;
    // the whole second is carried, which leaves 677721500 and raises mtime by one.
    const struct {
        std::string times;
        int64_t mtime;
        int32_t mtime_ns;
    } cases[] = {
        {le16(0x8000), 1265808326, 0},
        {le16(0xB000) + std::string("\x01\x00\x00", 3), 1265808326, 100},
        {le16(0x9000) + "\x01", 1265808326, 6553600},
        {le16(0xC000), 1265808327, 0},
        {le16(0xB000) + "\xff\xff\xff", 1265808327, 677721500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mtime_ns);
        file_spec f;
        f.flags |= 0x1000;
        f.after_name = c.times;
        const rar_listing out = read_rar(one_file(f));
        ASSERT_EQ(out.entries.size(), 1u) << out.end_error;
        EXPECT_EQ(out.entries[0].mtime, c.mtime);
        EXPECT_EQ(out.entries[0].mtime_ns, c.mtime_ns);
    }
}

// Behind a program stub the marker is found at a 16-byte step from 64 KiB on.
TEST(RarRead, FindsTheArchiveBehindAProgramStub)
{
    const std::string archive = fixture("seektest.rar");
    // The lengths add up to 0x10230, so the marker lies past 64 KiB and on a multiple of 16.
    std::string stub = "MZ" + std::string(0x10000 - 2 + 0x230, '\0');
    {
        const rar_listing out = read_rar(stub + archive);
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_EQ(out.entries.size(), 2u);
        EXPECT_EQ(crc_of(out.entries[0].data), 0xc5b7e6a2u);
    }
    // Three archives that must not be found: one byte more moves the marker to 0x10231, off the
    // 16-byte step; the next has it at 0x80002, half a megabyte in; the last has it right at
    // 0x10000 but does not start with MZ.
    for (const std::string &bytes : {stub + "x" + archive, "MZ" + std::string(0x80000, '\0') + archive,
                                     std::string(0x10000, '\0') + archive}) {
        const rar_listing out = read_rar(bytes);
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(out.end_error, "Unrecognized archive format");
    }
}

// No archive is opened here: registering the format is enough for its option to be accepted. The
// part before the colon names the format that the option is for.
TEST(RarRead, Options)
{
    archive_handle *h = archive_read_new();
    archive_read_support_format_rar(h);
    EXPECT_EQ(archive_read_set_options(h, "rar:hdrcharset=CP866"), AR_OK) << archive_error_string(h);
    archive_read_free(h);
}

// Cut or damaged archives end in an error or fewer entries, never in a
// crash, hang or a success with wrong data.
TEST(RarRead, DamagedArchivesFailCleanly)
{
    for (const char *name : {"seektest.rar", "rar3-symlink-unix.rar", "unicode2.rar", "rar202-comment-nopsw.rar"}) {
        SCOPED_TRACE(name);
        const std::string good = fixture(name);
        const rar_listing whole = read_rar(good);
        auto check = [&](const std::string &bytes) {
            const rar_listing out = read_rar(bytes, 97);
            for (size_t i = 0; i < out.entries.size(); ++i) {
                const rar_entry &e = out.entries[i];
                // Damage may change a path or size, or drop an entry so that later ones move up.
                // Data is compared only where path and size still agree at the same index and the
                // reading ended with AR_EOF.
                if (i < whole.entries.size() && e.path == whole.entries[i].path && e.data_status == AR_EOF &&
                    e.size == whole.entries[i].size && e.symlink.empty()) {
                    EXPECT_EQ(e.data, whole.entries[i].data);
                }
            }
        };
        for (size_t n = 0; n < good.size(); ++n)
            check(good.substr(0, n));
        for (size_t at = 0; at < good.size(); ++at) {
            std::string bytes = good;
            // One bit per byte, its position moving on with at % 8: byte 0 has bit 0 flipped, byte
            // 9 bit 1.
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
            check(bytes);
        }
    }
}

// ---- volumes and seeking --------------------------------------------------------

std::vector<std::string> volume_set()
{
    return {fixture("rar3-vols.part1.rar"), fixture("rar3-vols.part2.rar"), fixture("rar3-vols.part3.rar")};
}

TEST(RarRead, FollowsAFileAcrossVolumes)
{
    // Skipping has to pass through the volumes too, as the header of the second file lies behind
    // the whole of the first. The expected sizes are those of the full files.
    for (const bool with_data : {true, false}) {
        SCOPED_TRACE(with_data ? "read" : "skipped");
        const rar_listing out = read_volumes(volume_set(), with_data);
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_EQ(out.entries.size(), 2u);
        EXPECT_EQ(out.entries[0].path, "vols/bigfile.txt");
        EXPECT_EQ(out.entries[0].size, 205000);
        EXPECT_EQ(out.entries[1].path, "vols/smallfile.txt");
        EXPECT_EQ(out.entries[1].size, 2050);
        if (with_data) {
            EXPECT_EQ(out.entries[0].data_status, AR_EOF) << out.entries[0].data_error;
            EXPECT_EQ(out.entries[0].data.size(), 205000u);
            EXPECT_EQ(crc_of(out.entries[0].data), 0x509ad74cu);
            EXPECT_EQ(crc_of(out.entries[1].data), 0xd08a1f86u);
        }
    }
    {
        // The first volume alone ends inside the file.
        const rar_listing out = read_volumes({fixture("rar3-vols.part1.rar")});
        ASSERT_FALSE(out.entries.empty());
        EXPECT_EQ(out.entries[0].data_status, AR_FAILED);
        EXPECT_EQ(out.entries[0].data_error, "Truncated RAR file data");
    }
    {
        // A middle volume first, or a volume missing: the file's data is wrong.
        for (const auto &volumes : {std::vector<std::string>{fixture("rar3-vols.part2.rar"), fixture("rar3-vols.part3.rar")},
                                    std::vector<std::string>{fixture("rar3-vols.part1.rar"), fixture("rar3-vols.part3.rar")}}) {
            // Both sets still have the third volume, so the result wanted is a CRC that does not
            // match, where the first volume alone is reported as truncated.
            const rar_listing out = read_volumes(volumes);
            ASSERT_FALSE(out.entries.empty());
            EXPECT_EQ(out.entries[0].path, "vols/bigfile.txt");
            EXPECT_EQ(out.entries[0].data_status, AR_FAILED);
            EXPECT_EQ(out.entries[0].data_error, "File CRC error");
        }
    }
}

// Seeks through the format's seek operation, reading a few bytes after each.
class seeker {
public:
    // Takes the volumes by value, so their bytes can be moved. volumes_ is complete before
    // open_volumes gets it and is not changed afterwards, so references into it stay valid.
    explicit seeker(std::vector<std::string> bytes)
    {
        for (std::string &b : bytes)
            volumes_.push_back(volume{std::move(b), 4096});
        int status = 0;
        h_ = open_volumes(volumes_, &status);
        EXPECT_EQ(status, AR_OK);
    }
    // Runs before the members are destroyed, so volumes_ still exists while the handle is closed.
    ~seeker() { archive_read_free(h_); }

    // Moves to the entry called `name`.
    void entry(const std::string &name)
    {
        archive_entry *e = nullptr;
        // Goes forward only: each call starts behind the header read last, so entries must be
        // asked for in archive order. A header with AR_WARN ends the search just as an error or
        // the end does.
        while (archive_read_next_header(h_, &e) == AR_OK) {
            if (text(archive_entry_pathname(e)) == name)
                return;
        }
        ADD_FAILURE() << name << " not found";
    }

    // Calls the format's own operation directly. whence is 0 for the start, 1 for the current
    // offset and 2 for the end. The result is the new offset, or -1 or AR_FAILED when the seek is
    // refused.
    int64_t seek(int64_t offset, int whence)
    {
        archive_read *a = as_read(h_);
        return a->format->seek_data(a, offset, whence);
    }

    // Up to n bytes from the current offset; `at` gets the offset of the first.
    std::string read(size_t n, int64_t *at)
    {
        std::string out;
        *at = -1;
        // Blocks come in whatever size the reader gives, so several may be needed for n bytes. At
        // the end or on an error the loop stops and what was gathered is returned; status_ tells
        // which of the two it was.
        while (out.size() < n) {
            const void *block = nullptr;
            size_t size = 0;
            int64_t offset = 0;
            status_ = archive_read_data_block(h_, &block, &size, &offset);
            if (status_ != AR_OK)
                break;
            if (*at < 0)
                *at = offset;
            out.append(static_cast<const char *>(block), std::min(size, n - out.size()));
        }
        return out;
    }

    std::string error() const { return text(archive_error_string(h_)); }
    int status() const { return status_; }

private:
    int status_ = AR_OK;
    std::vector<volume> volumes_;
    archive_handle *h_ = nullptr;
};

TEST(RarRead, SeeksInStoredData)
{
    const std::string sequential = read_rar(fixture("seektest.rar")).entries.at(1).data;
    ASSERT_EQ(sequential.size(), 2048u);
    seeker s({fixture("seektest.rar")});
    s.entry("stest2.txt");
    // Targets reached from the start, the current offset and the end.
    const struct {
        // The absolute offset wanted; the test turns it into one relative to whence. 2044 with
        // whence 2 becomes 2044 - 2048 = -4.
        int64_t target;
        int whence;
    } moves[] = {{1024, 0}, {1032, 1}, {2044, 2}, {0, 0}, {-100, 1}, {3000, 0}, {2048, 2}, {16, 1}};
    for (const auto &m : moves) {
        SCOPED_TRACE(m.target);
        // The current offset is asked for with a seek of 0, because read() may have taken a block
        // longer than its four bytes and the offset cannot be worked out from the last target.
        const int64_t base = m.whence == 0 ? 0 : m.whence == 1 ? s.seek(0, 1) : 2048;
        const int64_t got = s.seek(m.target - base, m.whence);
        // A target before the start is refused with -1, and the moves after it show that the
        // handle stays usable.
        if (m.target < 0) {
            EXPECT_EQ(got, -1);
            continue;
        }
        EXPECT_EQ(got, m.target);
        int64_t at = 0;
        const std::string bytes = s.read(4, &at);
        // Offsets at or past the end are reached without an error, 3000 in a file of 2048 bytes
        // too; there is just nothing to read there.
        if (got >= 2048) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        EXPECT_EQ(at, got);
        EXPECT_EQ(bytes, sequential.substr(static_cast<size_t>(got), 4));
    }
    // Reading on to the end after a seek is not a CRC error.
    ASSERT_EQ(s.seek(20, 0), 20);
    int64_t at = 0;
    // 4096 is more than the 2028 bytes left, so read() goes on until it meets the end status that
    // the next line checks.
    EXPECT_EQ(s.read(4096, &at), sequential.substr(20)) << s.error();
    EXPECT_EQ(s.status(), AR_EOF) << s.error();

    seeker compressed({fixture("seektest.rar")});
    compressed.entry("stest1.txt");
    EXPECT_EQ(compressed.seek(0, 0), AR_FAILED);
    EXPECT_EQ(compressed.error(), "Seeking of compressed RAR files is unsupported");
}

TEST(RarRead, SeeksAcrossVolumes)
{
    const std::string sequential = read_volumes(volume_set()).entries.at(0).data;
    ASSERT_EQ(sequential.size(), 205000u);
    seeker s(volume_set());
    s.entry("vols/bigfile.txt");
    // The moves go far ahead, back near the start and ahead again, so the reader has to return to
    // data it has passed. 204990 plus 10 is exactly the end of the file.
    for (const int64_t target : {int64_t{150000}, int64_t{10}, int64_t{204990}, int64_t{102309}, int64_t{102310}}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(s.seek(target, 0), target) << s.error();
        int64_t at = 0;
        EXPECT_EQ(s.read(10, &at), sequential.substr(static_cast<size_t>(target), 10)) << s.error();
    }
    // The next entry follows once the file is left.
    s.entry("vols/smallfile.txt");
    int64_t at = 0;
    // 2050 is all of smallfile.txt: its header is found although the last seek left the reader in
    // the middle of the big file.
    EXPECT_EQ(s.read(4096, &at).size(), 2050u);
}

// ---- through the program -------------------------------------------------------------

TEST(RarRead, FennoxListsAndExtracts)
{
    scratch_dir dir;
    // No target directory is given to -xf, so the program has to run inside the scratch directory.
    auto in_dir = testing_support::in_utc(dir);
    const auto list = run_fennox({"-tvf", fixture_path("rar/rar3-symlink-unix.rar").string()}, in_dir);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("data_link -> data.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("random_link -> ../random123"), std::string::npos) << list.out;
    for (const char *name : {"rar3-symlink-unix.rar", "seektest.rar", "rar3-subdirs.rar"}) {
        const auto r = run_fennox({"-xf", fixture_path(std::string("rar/") + name).string()}, in_dir);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    }
    // One of the two was compressed and the other stored, so equal contents check the decoder
    // against plain data.
    EXPECT_EQ(read_file(dir / "stest1.txt"), read_file(dir / "stest2.txt"));
    EXPECT_EQ(crc_of(read_file(dir / "stest1.txt")), 0xc5b7e6a2u);
    EXPECT_EQ(read_file(dir / "data.txt"), "data\n");
    EXPECT_EQ(std::filesystem::read_symlink(dir / "data_link"), "data.txt");
    EXPECT_EQ(read_file(dir / "sub/with space/long fn.txt").size(), 8u);
    // The archive lists no file in this directory, so it exists only if its own entry was
    // extracted.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "sub/empty"));
}

}  // namespace
