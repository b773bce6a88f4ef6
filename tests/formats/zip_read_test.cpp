// The zip reader on archives built here byte by byte, both through the
// seekable reader (central directory) and the streaming one (local headers),
// and on damaged copies of them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "disk/file_layer.h"
#include "support/harness.h"
#include "support/memory_source.h"
#include "tessarolin/archive.h"

// The members below are written with designated initializers, naming only
// the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- building archives ----

void put16(std::string *s, uint32_t v)
{
    // The low byte goes first, so 0x1234 is stored as 34 12. Bits above the sixteenth are dropped
    // without notice, so a count over 65535 would wrap.
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Both halves go through put16, low half first, so 0x04034B50 comes out as 50 4B 03 04, the "PK"
// signature of a local header.
void put32(std::string *s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

void put64(std::string *s, uint64_t v)
{
    put32(s, static_cast<uint32_t>(v));
    put32(s, static_cast<uint32_t>(v >> 32));
}

uint32_t crc_of(const std::string &data)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size())));
}

// Compresses the whole input in one call. The tests also call it again with the same text to learn
// how long the stored bytes are, which works because equal input and settings give equal output.
std::string raw_deflate(const std::string &data)
{
    z_stream z{};
    // Negative window bits ask zlib for a raw stream without its header and checksum, the form a
    // zip member of method 8 holds.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst case for this stream, so the single deflate call with Z_FINISH
    // has room to finish. The string is cut to the real length afterwards.
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Wraps a payload as one block of an extra field: id, length, payload. The length leaves out these
// four leading bytes, so a 4-byte payload gives an 8-byte block with length 4. Blocks can be
// joined by adding the strings.
std::string extra_block(uint16_t id, const std::string &data)
{
    std::string s;
    put16(&s, id);
    put16(&s, static_cast<uint32_t>(data.size()));
    return s + data;
}

// The year counts from 1980, hence 40, and seconds are kept in steps of two, hence 2 for 04. The
// time is in the low half and the date in the high half, so one put32 fills both header fields in
// their order.
constexpr uint32_t dos_2020 = (40u << 25) | (1u << 21) | (2u << 16) | (3u << 11) | (4u << 5) | 2u;  // 2020-01-02 03:04:04
// Unix modes sit in the upper 16 bits of the external attributes. The lower bits are left for
// MS-DOS attributes.
constexpr uint32_t unix_file = 0100644u << 16;

// Describes one archive member to build. Designated initializers must follow the declaration
// order, so moving a field here breaks the tests that name it together with its neighbours.
struct member {
    std::string name;
    std::string data;
    // Only 8 makes build compress the data. Any other number is just written into the headers over
    // unchanged data, which is how the tests get members with methods 14 and 99.
    int method = 0;
    uint16_t flags = 0;
    unsigned char system = 3;
    uint32_t external = unix_file;
    // Whole extra fields as raw bytes, normally made with extra_block. Nothing checks them, so a
    // test can pass a malformed field.
    std::string local_extra, central_extra;
    bool descriptor = false;  // flag 0x8 with a signed 32-bit descriptor
    // Each is used on its own: setting just local_crc leaves the real CRC in the central
    // directory, so the two disagree. With a descriptor, local_crc goes into the descriptor and
    // the local header holds 0.
    std::optional<uint32_t> local_crc, central_crc;  // instead of the real CRC
    // Filled in on build's own copy of the members, so the caller's members keep it empty.
    std::string stored;  // set by build: the bytes as stored
};

// The offsets count from the start of bytes, with any prefix included, and are meant for patching.
// They describe the archive as built: inserting or erasing bytes makes the offsets behind that
// place stale.
struct built {
    std::string bytes;
    std::vector<size_t> local_offsets;
    size_t central_offset = 0;
    size_t end_offset = 0;
};

// Writes each local header with its data straight into the result while collecting the directory
// headers in a second string, then appends that directory and the end record. The offsets stored
// in the archive leave the prefix out, as if it had been put in front of a finished archive.
built build(std::vector<member> members, const std::string &prefix = "")
{
    built b;
    b.bytes = prefix;
    std::string central;
    for (member &m : members) {
        m.stored = m.method == 8 ? raw_deflate(m.data) : m.data;
        const uint32_t crc = crc_of(m.data);
        b.local_offsets.push_back(b.bytes.size());
        const uint16_t flags = static_cast<uint16_t>(m.flags | (m.descriptor ? 0x8 : 0));
        std::string &s = b.bytes;
        put32(&s, 0x04034B50);
        put16(&s, 20);
        put16(&s, flags);
        put16(&s, static_cast<uint32_t>(m.method));
        put32(&s, dos_2020);
        // With a descriptor the CRC and both sizes are 0 here, and the real values follow the
        // data. A reader that sees only local headers must then find the end of the data itself.
        put32(&s, m.descriptor ? 0 : m.local_crc.value_or(crc));
        // This field is at offset 18 of the local header and the uncompressed size at 22, the
        // places the tests patch. The fixed part is 30 bytes, so the data starts at 30 plus the
        // lengths of the name and the extra field.
        put32(&s, m.descriptor ? 0 : static_cast<uint32_t>(m.stored.size()));
        put32(&s, m.descriptor ? 0 : static_cast<uint32_t>(m.data.size()));
        put16(&s, static_cast<uint32_t>(m.name.size()));
        put16(&s, static_cast<uint32_t>(m.local_extra.size()));
        s += m.name + m.local_extra + m.stored;
        // The descriptor takes 16 bytes: signature, CRC, compressed size, uncompressed size.
        if (m.descriptor) {
            put32(&s, 0x08074B50);
            put32(&s, m.local_crc.value_or(crc));
            put32(&s, static_cast<uint32_t>(m.stored.size()));
            put32(&s, static_cast<uint32_t>(m.data.size()));
        }
        put32(&central, 0x02014B50);
        central.push_back(30);
        // The high byte of the "made by" field names the system: 0 for MS-DOS, 3 for Unix. It
        // decides how the external attributes are read.
        central.push_back(static_cast<char>(m.system));
        put16(&central, 20);
        put16(&central, flags);
        put16(&central, static_cast<uint32_t>(m.method));
        put32(&central, dos_2020);
        put32(&central, m.central_crc.value_or(crc));
        // The directory has the real sizes even for members with a descriptor. They are at offsets
        // 20 and 24 of this header.
        put32(&central, static_cast<uint32_t>(m.stored.size()));
        put32(&central, static_cast<uint32_t>(m.data.size()));
        put16(&central, static_cast<uint32_t>(m.name.size()));
        put16(&central, static_cast<uint32_t>(m.central_extra.size()));
        // Comment length, disk number and internal attributes, all 0. With them the external
        // attributes fall at offset 38, the local offset at 42 and the name at 46.
        put16(&central, 0);
        put16(&central, 0);
        put16(&central, 0);
        put32(&central, m.external);
        // The offset without the prefix: with 100 bytes in front, the first member lies at 100 in
        // bytes but is recorded as 0.
        put32(&central, static_cast<uint32_t>(b.local_offsets.back() - prefix.size()));
        central += m.name + m.central_extra;
    }
    b.central_offset = b.bytes.size();
    b.bytes += central;
    b.end_offset = b.bytes.size();
    put32(&b.bytes, 0x06054B50);
    // One 32-bit zero covers both 16-bit disk numbers.
    put32(&b.bytes, 0);
    // The count for this disk, at offset 8, is followed by the total count at 10. The directory
    // size is at 12 and its offset at 16.
    put16(&b.bytes, static_cast<uint32_t>(members.size()));
    put16(&b.bytes, static_cast<uint32_t>(members.size()));
    put32(&b.bytes, static_cast<uint32_t>(central.size()));
    put32(&b.bytes, static_cast<uint32_t>(b.central_offset - prefix.size()));
    put16(&b.bytes, 0);
    return b;
}

// Overwrites four bytes in place, low byte first, so the length and all offsets stay as they were.
// The caller must make sure that at + 3 lies inside the string, as nothing checks it.
void patch32(std::string *s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---- reading them ----

struct read_entry {
    int header_status = 0;
    std::string header_error;
    std::string path, path_utf8, symlink, data, mac_metadata;
    uint32_t mode = 0;
    // A size of -1 means the entry had none set, which keeps it apart from a real size of 0.
    int64_t size = -1, mtime = 0, uid = 0, gid = 0;
    // The status that ended the data loop, so AR_EOF means that all data was read.
    int data_status = 0;
    std::string data_error;
};

// What one pass over an archive gave. A failed open leaves the entries empty and puts its status
// and message into the end fields.
struct outcome {
    std::vector<read_entry> entries;
    int end_status = 0;
    std::string end_error;
    std::string format_name;
};

struct read_setup {
    bool seekable = true;
    std::string options;
    std::vector<std::string> passphrases;
    // Handed to the memory source together with the bytes. Tests lower it to 1 or 3 to ask for the
    // same results from very small blocks.
    size_t block = 10240;
};

// Building a std::string from a null pointer is undefined, so null becomes an empty string. The
// result is a copy and stays valid after the handle is freed.
std::string text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Reads every entry with its data until the end or an error and returns plain copies. Reading
// errors are recorded, not asserted, so that tests on damaged archives can compare them. A
// rejected option string does fail the test.
outcome read_zip(const std::string &bytes, const read_setup &setup = {})
{
    outcome out;
    archive_handle *h = archive_read_new();
    archive_read_support_format_zip(h);
    if (!setup.options.empty()) {
        EXPECT_EQ(archive_read_set_options(h, setup.options.c_str()), AR_OK);
    }
    for (const std::string &p : setup.passphrases)
        archive_read_add_passphrase(h, p.c_str());
    // This lives on the stack and points at the caller's bytes, so the handle that reads from it
    // must be freed before this function returns, as both exits do.
    testing_support::memory_source input{&bytes, setup.block};
    testing_support::read_from_memory(h, &input);
    // The seek callback is the only thing that differs between the two modes. Without it the
    // reader cannot jump to the directory at the end.
    if (setup.seekable)
        archive_read_set_seek_callback(h, testing_support::seek_memory_block);
    int r = archive_read_open(h);
    if (r != AR_OK) {
        out.end_status = r;
        // The message has to be copied before the handle that owns it is freed.
        out.end_error = text_or_empty(archive_error_string(h));
        archive_read_free(h);
        return out;
    }
    for (;;) {
        archive_entry *entry = nullptr;
        r = archive_read_next_header(h, &entry);
        // A warning still delivers a usable entry, so it is kept with its message. Any other
        // status ends the loop, including the normal AR_EOF.
        if (r != AR_OK && r != AR_WARN)
            break;
        read_entry e;
        e.header_status = r;
        if (r == AR_WARN)
            e.header_error = text_or_empty(archive_error_string(h));
        e.path = text_or_empty(archive_entry_pathname(entry));
        e.path_utf8 = text_or_empty(archive_entry_pathname_utf8(entry));
        e.symlink = text_or_empty(archive_entry_symlink(entry));
        e.mode = archive_entry_mode(entry);
        e.size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
        e.mtime = archive_entry_mtime(entry);
        e.uid = archive_entry_uid(entry);
        e.gid = archive_entry_gid(entry);
        size_t mac_size = 0;
        if (const void *mac = archive_entry_mac_metadata(entry, &mac_size); mac != nullptr)
            e.mac_metadata.assign(static_cast<const char *>(mac), mac_size);
        const void *p = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        // Blocks are appended in the order they arrive and the offset is not looked at, so a gap
        // between blocks would not show in the result.
        while ((e.data_status = archive_read_data_block(h, &p, &size, &offset)) == AR_OK)
            e.data.append(static_cast<const char *>(p), size);
        if (e.data_status != AR_EOF)
            e.data_error = text_or_empty(archive_error_string(h));
        out.entries.push_back(e);
        out.format_name = text_or_empty(archive_format_name(h));
        // Only a fatal data error stops the pass. After AR_FAILED the loop goes on to the next
        // header, which the passphrase test relies on.
        if (e.data_status == AR_FATAL)
            break;
    }
    // This is the status of the last header call, not of the data. After a fatal data error it is
    // still AR_OK or AR_WARN, and since that is not AR_EOF the message is also copied into
    // end_error.
    out.end_status = r;
    if (r != AR_EOF)
        out.end_error = text_or_empty(archive_error_string(h));
    archive_read_free(h);
    return out;
}

const read_setup seekable{};
const read_setup streaming{.seekable = false};

// A directory, a stored file, a deflated file and an empty file. The long run of one letter
// shrinks to far less than its 100003 bytes, so stored and real sizes differ widely.
std::vector<member> sample_members()
{
    return {
        {.name = "dir/", .external = (040755u << 16) | 0x10},
        {.name = "dir/stored.txt", .data = "stored data\n"},
        {.name = "dir/deflated.txt", .data = std::string(100000, 'z') + "end", .method = 8},
        {.name = "empty", .data = ""},
    };
}

TEST(ZipRead, StoredAndDeflatedMembersReadBothWays)
{
    const built b = build(sample_members());
    for (const read_setup &setup : {seekable, streaming, read_setup{.seekable = false, .block = 1}}) {
        SCOPED_TRACE(setup.seekable ? "seekable" : "streaming " + std::to_string(setup.block));
        const outcome r = read_zip(b.bytes, setup);
        EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
        ASSERT_EQ(r.entries.size(), 4u);
        const std::vector<member> expected = sample_members();
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(r.entries[i].path, expected[i].name);
            EXPECT_EQ(r.entries[i].data, expected[i].data);
            EXPECT_EQ(r.entries[i].data_status, AR_EOF) << r.entries[i].data_error;
            // DOS times carry no time zone, so the expected value comes from a conversion call
            // instead of a fixed number.
            EXPECT_EQ(r.entries[i].mtime, dos_time_to_unix(dos_2020));
        }
        // In streaming mode nothing but the trailing slash of "dir/" marks this as a directory,
        // since its mode is only in the central directory.
        EXPECT_EQ(r.entries[0].mode & AE_IFMT, static_cast<uint32_t>(AE_IFDIR));
        // Only the central directory carries the Unix mode.
        EXPECT_EQ(r.entries[1].mode, setup.seekable ? 0100644u : 0100664u);
        EXPECT_EQ(r.entries[2].size, 100003);
        // The name is taken again after each entry, so it describes the last one, the stored
        // member "empty", although a deflated member came before it.
        EXPECT_EQ(r.format_name, "ZIP 2.0 (uncompressed)");
    }
}

TEST(ZipRead, DescriptorsEndStoredDataInStreamingMode)
{
    // The data holds a descriptor signature whose CRC does not match: it is
    // data, and the real descriptor follows.
    const std::string tricky = "abc PK\x07\x08 not a descriptor PK\x07\x08\x01\x02\x03\x04 and more";
    // Member "a" holds the signature twice. After the second one the next four bytes would read as
    // CRC 0x04030201. Member "c" has no data, so its descriptor follows the header directly.
    std::vector<member> members = {{.name = "a", .data = tricky, .descriptor = true},
                                   {.name = "b", .data = std::string(70000, 'b'), .method = 8, .descriptor = true},
                                   {.name = "c", .data = "", .descriptor = true}};
    const built b = build(members);
    // A block of 3 bytes cannot hold a 4-byte signature, so the search has to work across block
    // borders.
    for (const read_setup &setup : {streaming, seekable, read_setup{.seekable = false, .block = 3}}) {
        const outcome r = read_zip(b.bytes, setup);
        EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
        ASSERT_EQ(r.entries.size(), 3u);
        EXPECT_EQ(r.entries[0].data, tricky);
        EXPECT_EQ(r.entries[1].data, members[1].data);
        for (const read_entry &e : r.entries)
            EXPECT_EQ(e.data_status, AR_EOF) << e.data_error;
    }
    // Without its descriptor a deflated member ends with its stream, and the
    // CRC of the local header (0) is what is left to compare; a stored one
    // has no end.
    for (int method : {8, 0}) {
        std::string cut = build({{.name = "a", .data = "data", .method = method, .descriptor = true}}).bytes;
        // The 30-byte header, the 1-byte name and the stored data come first, so for method 0 the
        // 16 bytes of the descriptor start at 35. The directory stays behind, and the stored
        // member runs on through it to the end of the input.
        cut.erase(30 + 1 + (method == 8 ? raw_deflate("data").size() : 4), 16);
        const outcome r = read_zip(cut, streaming);
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].data_error,
                  method == 8 ? "ZIP bad CRC: 0xadf3f363 should be 0x0" : "Truncated ZIP file data");
    }
}

TEST(ZipRead, PrependedJunkIsPassedOver)
{
    // The directory is found where the end record says it ends, and the
    // offsets are corrected by the difference.
    const built b = build(sample_members(), std::string(100, 'j'));
    const outcome r = read_zip(b.bytes, seekable);
    EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[2].data, sample_members()[2].data);
    // Junk between members is passed over by the streaming reader.
    std::string spaced = build(sample_members()).bytes;
    // The offsets in b include the 100 bytes of junk, while spaced was built without them: 134 -
    // 100 = 34, right behind the header and name of "dir/". The directory's offsets are now wrong,
    // so this copy suits only the streaming reader.
    spaced.insert(b.local_offsets[1] - 100, "junk PK junk");
    const outcome s = read_zip(spaced, streaming);
    EXPECT_EQ(s.entries.size(), 4u);
}

TEST(ZipRead, LocalAndCentralDisagreementWarns)
{
    // The directory keeps the real CRC of "x", so only the local header is wrong.
    const built b = build({{.name = "a", .data = "x", .local_crc = 0x12345678}});
    outcome r = read_zip(b.bytes);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].header_status, AR_WARN);
    EXPECT_EQ(r.entries[0].header_error, "Inconsistent CRC32 values");
    r = read_zip(b.bytes, {.options = "zip:ignorecrc32"});
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].header_status, AR_OK);
    EXPECT_EQ(r.entries[0].data, "x");

    // A bad CRC in both places is found when the data is read.
    r = read_zip(build({{.name = "a", .data = "x", .local_crc = 1, .central_crc = 1}}).bytes);
    ASSERT_EQ(r.entries.size(), 1u);
    // Only this member fails. The status is not AR_FATAL.
    EXPECT_EQ(r.entries[0].data_status, AR_FAILED);
    EXPECT_EQ(r.entries[0].data_error, "ZIP bad CRC: 0x8cdc1683 should be 0x1");

    // Sizes that disagree.
    built sizes = build({{.name = "a", .data = "xyz"}});
    // Offset 22 is the uncompressed size in the local header of the first member. The directory
    // still says 3.
    patch32(&sizes.bytes, 22, 2);
    r = read_zip(sizes.bytes);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].header_error, "Inconsistent uncompressed size: 3 in central directory, 2 in local header");
    EXPECT_EQ(r.entries[0].data_status, AR_FAILED);
}

TEST(ZipRead, ModesAndNamesFromMsDosAttributes)
{
    // In MS-DOS attributes 0x01 is read-only, 0x10 a directory and 0x20 the archive bit. So 0x11
    // is a read-only directory, expected as 040555, and 0x20 alone changes nothing in the default
    // file mode.
    const built b = build({{.name = "dir/", .system = 0, .external = 0x11},
                           {.name = "a\\b\\c.txt", .data = "c", .system = 0, .external = 0x20},
                           {.name = "ro.txt", .data = "r", .system = 0, .external = 0x01},
                           {.name = "noslash", .system = 3, .external = (040700u << 16)}});
    const outcome r = read_zip(b.bytes);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].mode, 040555u);
    // Backslashes count as separators in this member, which is marked as made on MS-DOS.
    EXPECT_EQ(r.entries[1].path, "a/b/c.txt");
    EXPECT_EQ(r.entries[1].mode, 0100664u);
    EXPECT_EQ(r.entries[2].mode, 0100444u);
    // The Unix mode says directory while the name does not, so the reader adds the slash.
    EXPECT_EQ(r.entries[3].path, "noslash/");
}

TEST(ZipRead, ExtraFieldsGiveTimesOwnersAndZip64Sizes)
{
    // The flag byte 1 says that only the modification time follows.
    std::string timestamp(1, '\x01');
    put32(&timestamp, 0x80000000);  // after 2038, not before 1970
    // Version 1, then each id with its own length in front: 4 bytes for the user, 2 for the group.
    std::string owners(1, '\x01');
    owners += '\x04';
    put32(&owners, 1000);
    owners += '\x02';
    put16(&owners, 50);
    // Four reserved bytes, then tag 1 with 24 bytes: three 64-bit times, modification first.
    std::string ntfs(4, '\0');
    put16(&ntfs, 1);
    put16(&ntfs, 24);
    // These are 100 ns ticks since 1601: 13222310400 seconds less the 11644473600 up to 1970 gives
    // 1577836800. The 5 extra ticks are half a microsecond and must not change the seconds.
    put64(&ntfs, 132223104000000000ull + 5);  // 2020-01-01 00:00:00.0000005
    put64(&ntfs, 0);
    put64(&ntfs, 0);
    // The blocks are only in the local headers, so the seekable reader must read those too, and
    // let their times replace the DOS time that build writes.
    const built b = build({{.name = "t", .data = "t", .local_extra = extra_block(0x5455, timestamp) +
                                                                     extra_block(0x7875, owners)},
                           {.name = "n", .data = "n", .local_extra = extra_block(0x000A, ntfs)}});
    const outcome r = read_zip(b.bytes);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].mtime, 2147483648);
    EXPECT_EQ(r.entries[0].uid, 1000);
    EXPECT_EQ(r.entries[0].gid, 50);
    EXPECT_EQ(r.entries[1].mtime, 1577836800);

    // zip64: the local sizes are 0xFFFFFFFF, the extra block has them.
    std::string sizes64;
    // The uncompressed size comes first, then the compressed one. Both are 5 because the member is
    // stored.
    put64(&sizes64, 5);
    put64(&sizes64, 5);
    built z = build({{.name = "big", .data = "12345", .local_extra = extra_block(0x0001, sizes64)}});
    // The directory still has the plain size 5, so the seekable reader must compare it with the
    // zip64 value, not with 0xFFFFFFFF, to report no inconsistency.
    patch32(&z.bytes, 18, 0xFFFFFFFF);
    patch32(&z.bytes, 22, 0xFFFFFFFF);
    for (const read_setup &setup : {seekable, streaming}) {
        const outcome r64 = read_zip(z.bytes, setup);
        ASSERT_EQ(r64.entries.size(), 1u);
        EXPECT_EQ(r64.entries[0].header_status, AR_OK) << r64.entries[0].header_error;
        EXPECT_EQ(r64.entries[0].size, 5);
        EXPECT_EQ(r64.entries[0].data, "12345");
    }
}

TEST(ZipRead, DamagedArchivesGiveClearErrors)
{
    std::string short64;
    put32(&short64, 7);  // 4 bytes where 8 are needed
    std::string negative64;
    // Read as a signed number this would be negative, so it cannot be taken as a size.
    put64(&negative64, 0x8000000000000000ull);
    std::string top64;
    // The largest signed 64-bit value: adding even a small correction to it overflows.
    put64(&top64, 0x7FFFFFFFFFFFFFFFull);
    const struct {
        const char *what;
        std::vector<member> members;
        // A plain function pointer, so the lambdas below cannot capture anything. They find their
        // places through the offsets in built.
        void (*damage)(built *);
        read_setup setup;
        // The expected message, or null where the local headers are still expected to read.
        const char *error;
    } cases[] = {
        {"name past the end", {{.name = "a", .data = "x"}},
         [](built *b) { b->bytes.resize(30 + 1 - 1); }, streaming, "Truncated ZIP file header"},
        {"data cut short", {{.name = "a", .data = std::string(100, 'x')}},
         [](built *b) { b->bytes.resize(30 + 1 + 50); }, streaming, "Truncated ZIP file data"},
        {"deflated data cut short", {{.name = "a", .data = std::string(5000, 'x') + "y", .method = 8}},
         [](built *b) { b->bytes.resize(30 + 1 + 5); }, streaming, "Truncated ZIP file body"},
        {"extra block past the field", {{.name = "a", .data = "x", .central_extra = std::string("UT\x0a\0zz", 6)}},
         [](built *) {}, seekable, "Extra data overflow: Need 14 bytes but only found 6 bytes"},
        {"short zip64 block", {{.name = "a", .data = "x", .local_extra = extra_block(0x0001, short64)}},
         [](built *b) { patch32(&b->bytes, 18, 0xFFFFFFFF); patch32(&b->bytes, 22, 0xFFFFFFFF); }, streaming,
         "Malformed 64-bit uncompressed size"},
        {"zip64 size with the top bit", {{.name = "a", .data = "x", .local_extra = extra_block(0x0001, negative64)}},
         [](built *b) { patch32(&b->bytes, 22, 0xFFFFFFFF); }, streaming, "Malformed 64-bit uncompressed size"},
        {"local header offset to garbage", {{.name = "a", .data = "x"}, {.name = "b", .data = "y"}},
         [](built *b) { patch32(&b->bytes, b->central_offset + 42, 3); }, seekable, "Damaged Zip archive"},
        // A zip64 offset near the top, with junk in front moving every offset up.
        {"zip64 offset at the top", {{.name = "a", .data = "x", .central_extra = extra_block(0x0001, top64)}},
         [](built *b) {
             // 0xFFFFFFFF in the 32-bit offset field sends the reader to the zip64 block for the
             // real value. The patch has to come before the insert, which moves the directory by 4
             // and makes central_offset stale.
             patch32(&b->bytes, b->central_offset + 42, 0xFFFFFFFF);
             b->bytes.insert(0, "junk");
         },
         seekable, "Damaged Zip archive"},
        {"directory entry not a header", {{.name = "a", .data = "x"}, {.name = "b", .data = "y"}},
         [](built *b) { b->bytes[b->central_offset + 46 + 1 + 2] = 9; }, seekable,
         "Invalid central directory signature"},
        // The directory scan passes over the damaged header to the end record,
        // which counts one more.
        {"first directory entry not a header", {{.name = "a", .data = "x"}},
         [](built *b) { b->bytes[b->central_offset + 2] = 9; }, seekable, "Invalid central directory signature"},
        {"central header cut", {{.name = "abcdef", .data = "x"}},
         [](built *b) { b->bytes.resize(b->central_offset + 40); }, streaming, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        built b = build(c.members);
        c.damage(&b);
        const outcome r = read_zip(b.bytes, c.setup);
        if (c.error == nullptr) {
            // Data without an end: the local headers still read.
            ASSERT_FALSE(r.entries.empty());
            EXPECT_EQ(r.entries[0].data, "x");
            continue;
        }
        // A message from reading data replaces the one from the end of the pass, and the last
        // entry that has one wins. Errors in headers are thus found in end_error.
        std::string error = r.end_error;
        for (const read_entry &e : r.entries)
            if (!e.data_error.empty())
                error = e.data_error;
        EXPECT_EQ(error, c.error);
        // After a fatal data error end_status is still that of the last header, so this asks only
        // that the archive did not seem to end normally.
        EXPECT_NE(r.end_status, AR_EOF);
    }
}

TEST(ZipRead, RefusedMembersAndBadFieldsFailTheirData)
{
    // Strong-encryption decryption headers: IV length 0, record size, version,
    // algorithm, bit length, flags.
    const auto strong = [](uint16_t version, uint16_t algorithm) {
        std::string s;
        put16(&s, 0);
        put32(&s, 16);
        put16(&s, version);
        put16(&s, algorithm);
        put16(&s, 128);
        put16(&s, 1);
        return s + std::string(20, '\0');
    };
    // The literal is split because "A" and "E" are hex digits and would otherwise join the escape
    // before them. The length is given because the text contains zero bytes.
    const std::string aes("\x02\x00" "AE" "\x00\x08\x00", 7);  // strength 0
    const struct {
        const char *what;
        member m;
        int status;
        const char *error;
    } cases[] = {
        {"unknown method", {.name = "a", .data = "x", .method = 14}, AR_FAILED,
         "Unsupported ZIP compression method (14: lzma)"},
        {"strong encryption, old version", {.name = "a", .data = strong(2, 0x6601), .flags = 0x41}, AR_FAILED,
         "Unsupported encryption format version: 2"},
        {"strong encryption, unknown algorithm", {.name = "a", .data = strong(3, 0x1234), .flags = 0x41}, AR_FAILED,
         "Unknown encryption algorithm: 4660"},
        {"strong encryption, known algorithm", {.name = "a", .data = strong(3, 0x6610), .flags = 0x41}, AR_FAILED,
         "Unknown encryption flag: 1"},
        {"AES without a strength", {.name = "a", .data = "x", .method = 99, .flags = 1,
                                    .local_extra = extra_block(0x9901, aes)},
         AR_FATAL, "Corrupted ZIP file data"},
        {"short extended time", {.name = "a", .data = "x", .local_extra = extra_block(0x5455, "")}, AR_FATAL,
         "Incomplete extended time field"},
        {"short AES block", {.name = "a", .data = "x", .local_extra = extra_block(0x9901, "AE")}, AR_FATAL,
         "Incomplete AES field"},
        {"too small extra field", {.name = "a", .data = "x", .local_extra = std::string("\x01\x00", 2)}, AR_FATAL,
         "Too-small extra data: Need at least 4 bytes, but only found 2 bytes"},
        {"oversized link", {.name = "l", .data = std::string(65537, 'l'), .external = 0120777u << 16}, AR_FATAL,
         "Zip file with oversized link entry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const outcome r = read_zip(build({c.m}).bytes);
        std::string error = r.end_error;
        int status = r.end_status;
        // A failure in the first entry's data counts before the end status. When the header itself
        // is refused there is no entry, and the end fields hold the error.
        if (!r.entries.empty() && r.entries[0].data_status != AR_EOF) {
            error = r.entries[0].data_error;
            status = r.entries[0].data_status;
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(error, c.error);
    }

    // Sizes that the data does not keep.
    built larger = build({{.name = "a", .data = std::string(1000, 'a'), .method = 8}});
    // The local header and the directory get the same false size, so no inconsistency is reported
    // and the error comes from the inflated data itself.
    patch32(&larger.bytes, 22, 10);
    patch32(&larger.bytes, larger.central_offset + 24, 10);
    outcome r = read_zip(larger.bytes);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_error,
              "ZIP uncompressed data is larger than the declared entry size (read at least 1000, expected 10)");
    member padded{.name = "a", .data = "abc", .method = 8};
    built trailing = build({padded});
    const size_t deflated = raw_deflate("abc").size();
    // Two bytes are put behind the complete deflate stream, and the local compressed size is
    // raised to include them, so the stream ends 2 bytes before its declared end. The directory is
    // left unchanged, hence the streaming read.
    trailing.bytes.insert(30 + 1 + deflated, "zz");
    patch32(&trailing.bytes, 18, static_cast<uint32_t>(deflated + 2));
    r = read_zip(trailing.bytes, streaming);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_error, "ZIP compressed data is wrong size (read " + std::to_string(deflated) +
                                           ", expected " + std::to_string(deflated + 2) + ")");
}

TEST(ZipRead, DirectoryOutOfRangeFallsBackToTheLocalHeaders)
{
    // An end record whose directory cannot fit before it gets no seekable
    // bid; the streaming reader still reads the members.
    for (const auto &[field, value] : {std::pair{16, 0x7FFFFFF0u}, std::pair{12, 0x7FFFFFF0u}, std::pair{8, 5u}}) {
        built b = build(sample_members());
        // The count for this disk becomes 5 while the total beside it stays 4. The other two
        // rounds make the directory's offset (16) or size (12) far larger than the archive.
        if (field == 8)
            b.bytes[b.end_offset + 8] = static_cast<char>(value);
        else
            patch32(&b.bytes, b.end_offset + field, value);
        const outcome r = read_zip(b.bytes);
        EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
        EXPECT_EQ(r.entries.size(), 4u);
    }
}

TEST(ZipRead, DeflatedSymlinkInStreamingMode)
{
    // The local header gets the mode from the extra-attributes block.
    std::string attributes(1, '\x05');
    put16(&attributes, 0x031E);  // made by Unix
    put32(&attributes, 0120777u << 16);
    const built b = build({{.name = "link", .data = "target/file", .method = 8, .external = 0120777u << 16,
                            .local_extra = extra_block(0x6C78, attributes), .descriptor = true},
                           {.name = "after", .data = "after", .method = 8}});
    for (const read_setup &setup : {streaming, seekable}) {
        const outcome r = read_zip(b.bytes, setup);
        EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].mode, 0120777u);
        EXPECT_EQ(r.entries[0].symlink, "target/file");
        // The target is delivered as the link text, so the entry itself has no data left. The next
        // member reads correctly only if the reader consumed the target and its descriptor.
        EXPECT_EQ(r.entries[0].size, 0);
        EXPECT_EQ(r.entries[1].data, "after");
    }
    // A target whose size follows it is held to the same bound as a declared one.
    std::string noise;
    uint32_t x = 1;
    for (int i = 0; i < 70000; ++i) {
        // Unsigned arithmetic wraps, which the generator needs, and the fixed start value gives
        // the same bytes on every run. The top byte is used because the low bits of such a
        // generator repeat quickly.
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>(x >> 24));
    }
    const built big = build({{.name = "link", .data = noise, .method = 8, .external = 0120777u << 16,
                              .local_extra = extra_block(0x6C78, attributes), .descriptor = true}});
    const outcome r = read_zip(big.bytes, streaming);
    // The local header declares size 0 because of the descriptor, so the length shows only while
    // the target is inflated. The member is refused at its header, before any entry is returned.
    EXPECT_EQ(r.end_status, AR_FATAL);
    EXPECT_EQ(r.end_error, "Zip file with oversized link entry");
}

TEST(ZipRead, NamesThroughCharsetsAndUnicodePathBlocks)
{
    // A Unicode path block replaces the name whose CRC it carries, and only that name.
    const auto unicode_path = [](const std::string &for_name, const std::string &utf8) {
        // The block holds version 1, the CRC of the name it belongs to, and then the UTF-8 name.
        std::string block(1, '\x01');
        put32(&block, crc_of(for_name));
        return extra_block(0x7075, block + utf8);
    };
    // "\x81" stands apart because "b" and "e" are hex digits and would extend the escape. In CP437
    // 0x81 is u with diaeresis and 0x84 is a with diaeresis. The block of "plain" carries the CRC
    // of "other", so it must be ignored.
    const built b = build({{.name = "\x81" "ber", .data = "1", .local_extra = unicode_path("\x81" "ber", "\u00fcber")},
                           {.name = "plain", .data = "2", .local_extra = unicode_path("other", "wrong")},
                           {.name = "\x84", .data = "3"},
                           {.name = "\xc3\xa9", .data = "4", .flags = 0x800}});
    const outcome r = read_zip(b.bytes, {.options = "zip:hdrcharset=CP437"});
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].path_utf8, "\u00fcber");
    EXPECT_EQ(r.entries[1].path_utf8, "plain");
    EXPECT_EQ(r.entries[2].path_utf8, "\u00e4");
    EXPECT_EQ(r.entries[3].path_utf8, "\u00e9") << "flag 0x800 wins over the option";

    // Done on a bare handle because read_zip expects its options to be accepted, while this one
    // must be refused.
    archive_handle *h = archive_read_new();
    archive_read_support_format_zip(h);
    EXPECT_EQ(archive_read_set_options(h, "zip:!hdrcharset"), AR_FAILED);
    archive_read_free(h);
}

TEST(ZipRead, MacMetadataCompanionsJoinTheirEntries)
{
    // The companion comes after the file it describes and is deflated, so its content has to be
    // found and inflated by the time "x" is returned.
    const built b = build({{.name = "x", .data = "data of x"},
                           {.name = "__MACOSX/"},
                           {.name = "__MACOSX/._x", .data = std::string(3000, 'm'), .method = 8},
                           {.name = "__MACOSX/other", .data = "o"}});
    outcome r = read_zip(b.bytes, {.options = "zip:mac-ext"});
    EXPECT_EQ(r.end_status, AR_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].path, "x");
    EXPECT_EQ(r.entries[0].data, "data of x");
    EXPECT_EQ(r.entries[0].mac_metadata, std::string(3000, 'm'));
    // A plain name below __MACOSX/ brings its directory back as an entry.
    EXPECT_EQ(r.entries[1].path, "__MACOSX/");
    EXPECT_EQ(r.entries[2].path, "__MACOSX/other");
    // Without the option the companion is an ordinary entry, so all four members are listed.
    r = read_zip(b.bytes);
    EXPECT_EQ(r.entries.size(), 4u);
}

TEST(ZipRead, PassphrasesAreTriedInTurn)
{
    const std::string bytes = testing_support::read_file(testing_support::fixture_path("zip/encrypt.zip"));
    const struct {
        std::vector<std::string> passphrases;
        int status;
        const char *result;  // the data, or the error
    } cases[] = {
        {{}, AR_FAILED, "Passphrase required for this entry"},
        {{"bar", "baz"}, AR_FAILED, "Incorrect passphrase"},
        {{"bar", "foo"}, AR_EOF, "foo\n"},
    };
    // Every list of passphrases runs in both modes. In the last case the right one comes second,
    // so a wrong first try must not spoil the data for the next.
    for (const auto &c : cases)
        for (const read_setup &setup : {seekable, streaming}) {
            read_setup with = setup;
            with.passphrases = c.passphrases;
            const outcome r = read_zip(bytes, with);
            ASSERT_EQ(r.entries.size(), 2u);
            EXPECT_EQ(r.entries[0].path, "encrypted");
            EXPECT_EQ(r.entries[0].data_status, c.status);
            EXPECT_EQ(c.status == AR_EOF ? r.entries[0].data : r.entries[0].data_error, c.result);
            // The second entry reads in every case, even with no passphrase given, so a failure on
            // the first must leave the reader able to go on.
            EXPECT_EQ(r.entries[1].data, "foo\n");
        }
}

}  // namespace
