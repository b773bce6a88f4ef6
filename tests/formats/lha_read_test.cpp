// The LHa reader: archives of other tools checked against what lhasa
// extracts from them, and archives built here byte by byte for the damaged
// and unusual cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"

namespace {

namespace fs = std::filesystem;
using tar_memory::listed_entry;
using tar_memory::outcome;
using testing_support::fixture_path;
using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;

// Enables the LHa format and nothing else. `block` sets how many bytes the reader is handed at a
// time; a value of 1 makes any field longer than a byte span several blocks.
outcome read_lha(const std::string &bytes, size_t block = 10240)
{
    return tar_memory::read_archive(archive_read_support_format_lha, bytes, "", block);
}

std::string fixture(const std::string &name) { return read_file(fixture_path("lha/" + name)); }

// ---- archives of other tools, against lhasa -----------------------------------

// Every entry we read matches what lhasa extracts: names, kinds, link
// targets and data, with each member's CRC checked on the way.
TEST(LhaReadPeer, AgreesWithLhasaOnOtherToolsArchives)
{
    // An assertion and not a skip: without the `lha` program the comparison would prove nothing,
    // so the test fails.
    ASSERT_TRUE(have_program("lha"));
    const char *const archives[] = {
        "h0_lh5.lzh",           // level 0, -lh5-
        "lh6_long.lzh",         // level 1, -lh6-, 1.2 MB: the window wraps
        "lh7_long.lzh",         // -lh7-
        "h1_symlink.lzh",       // a symbolic link
        "h2_subdir.lzh",        // level 2 directories
        "explzh_h2_subdir.lzh", // level 2 of a Windows tool: Windows times, DOS attributes
        "os2_h3_lh5.lzh",       // level 3
        "lha255e_sfx.exe",      // a self-extracting DOS executable
        "amiga_level1.lzh",     // a directory name without its final separator
        "atari_h2_lh5.lzh",     // level 2 without a header CRC
    };
    for (const char *name : archives) {
        SCOPED_TRACE(name);
        // A new directory for each archive, used as the working directory of `lha`, so the walk
        // below counts what this archive produced and nothing from the one before.
        scratch_dir dir;
        testing_support::run_options in_dir;
        in_dir.cwd = dir.path();
        const auto r = run_program({"lha", "xq", fixture_path(std::string("lha/") + name).string()}, in_dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const outcome out = read_lha(fixture(name));
        EXPECT_EQ(out.end_status, AR_EOF) << out.end_error;
        ASSERT_FALSE(out.entries.empty());
        // Counts leaves: links, files and empty directories. A directory with contents is left out
        // because lhasa may have made it as a parent that has no entry of its own. For
        // h2_subdir.lzh, subdir and subdir/subdir2 are both non-empty, so just hello.txt counts.
        // `is_symlink` comes first because `is_directory` follows links, and a link to a directory
        // must count as one leaf.
        size_t peer_entries = 0;
        for (const auto &e : fs::recursive_directory_iterator(dir.path()))
            peer_entries += e.is_symlink() || !e.is_directory() || fs::is_empty(e.path()) ? 1 : 0;
        size_t ours = 0;
        for (const listed_entry &e : out.entries) {
            SCOPED_TRACE(e.path);
            EXPECT_EQ(e.status, AR_OK) << e.error;
            // lhasa writes the names of DOS archives in lower case.
            std::string path = e.path;
            // Directory entries carry a final slash, which is dropped so that the path names the
            // directory itself on disk.
            if (path.back() == '/')
                path.pop_back();
            fs::path peer = dir.path() / path;
            // `symlink_status` looks at the link and not at its target, so a link whose target
            // does not exist still counts as present.
            if (!fs::exists(fs::symlink_status(peer))) {
                // Reached when the exact name is absent, so mixed-case names of Unix archives are
                // tried unchanged first. The cast to unsigned char is needed because `tolower` is
                // undefined for the negative values a plain char can hold.
                for (char &c : path)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                peer = dir.path() / path;
            }
            ASSERT_TRUE(fs::exists(fs::symlink_status(peer)));
            if (e.type == AE_IFLNK) {
                EXPECT_TRUE(fs::is_symlink(peer));
                EXPECT_EQ(fs::read_symlink(peer).string(), e.symlink);
                ++ours;
            } else if (e.type == AE_IFDIR) {
                EXPECT_TRUE(fs::is_directory(peer));
                // Must follow the same rule as `peer_entries`: a directory that has contents adds
                // nothing, otherwise the totals would differ for any archive that lists its parent
                // directories.
                ours += fs::is_empty(peer) ? 1 : 0;
            } else {
                EXPECT_EQ(e.type, AE_IFREG);
                EXPECT_EQ(e.data_status, AR_EOF) << e.data_error;
                EXPECT_EQ(e.data, read_file(peer));
                EXPECT_EQ(e.size, static_cast<int64_t>(e.data.size()));
                ++ours;
            }
        }
        // The loop shows that what we list exists on disk; equal totals show the reverse, that
        // lhasa extracted no leaf we failed to list.
        EXPECT_EQ(ours, peer_entries);
    }
}

TEST(LhaReadPeer, ListsThroughFennox)
{
    scratch_dir dir;
    // The listing prints local dates. The file's time is midnight UTC on 1 January 2010, so a zone
    // west of UTC would show December 2009 and break the exact comparison.
    const auto r = run_fennox({"-tvf", fixture_path("lha/h2_subdir.lzh").string()}, testing_support::in_utc(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "drwx------  0 1000   1000        0 Apr 24  2012 subdir/\n"
              "dr-xr-xr-x  0 1000   1000        0 Apr 24  2012 subdir/subdir2/\n"
              "-rw-r--r--  0 1000   1000       12 Jan 01  2010 subdir/subdir2/hello.txt\n");
}

TEST(LhaRead, HeaderFieldsAndFormatName)
{
    const outcome link = read_lha(fixture("h1_symlink.lzh"));
    ASSERT_EQ(link.entries.size(), 1u);
    EXPECT_EQ(link.entries[0].path, "symlink");
    EXPECT_EQ(link.entries[0].symlink, "target");
    EXPECT_EQ(link.entries[0].type, AE_IFLNK);
    // The size has to be unset for a link, which is different from being set to zero.
    EXPECT_FALSE(link.entries[0].size_is_set);
    EXPECT_EQ(link.entries[0].uid, 1000);
    EXPECT_EQ(link.format, AR_FORMAT_LHA);
    EXPECT_EQ(link.format_name, "lha -lhd-");  // links are stored as directories

    const outcome tree = read_lha(fixture("h2_subdir.lzh"));
    ASSERT_EQ(tree.entries.size(), 3u);
    EXPECT_EQ(tree.entries[1].path, "subdir/subdir2/");
    EXPECT_EQ(tree.entries[1].type, AE_IFDIR);
    EXPECT_EQ(tree.entries[1].perm, 0555u);
    EXPECT_EQ(tree.entries[2].perm, 0644u);
    EXPECT_EQ(tree.entries[2].mtime, 1262304000);  // 2010-01-01 00:00:00 UTC

    // Level 0 with the Unix extension: mode and owner.
    const outcome unix0 = read_lha(fixture("h0_lh5.lzh"));
    ASSERT_EQ(unix0.entries.size(), 1u);
    EXPECT_EQ(unix0.entries[0].perm, 0444u);
    EXPECT_EQ(unix0.entries[0].uid, 1000);
    EXPECT_EQ(unix0.format_name, "lha -lh5-");

    // With blocks of one byte, header fields and compressed codes alike have to be put together
    // across block borders, and the state of the decoder has to survive each refill.
    const outcome lh7 = read_lha(fixture("lh7_long.lzh"), 1);  // one byte at a time
    ASSERT_EQ(lh7.entries.size(), 1u);
    EXPECT_EQ(lh7.entries[0].data_status, AR_EOF) << lh7.entries[0].data_error;
    // The -lh7- window is 64 KiB, so this output passes through it almost 19 times.
    EXPECT_EQ(lh7.entries[0].data.size(), 1241658u);
    EXPECT_EQ(lh7.format_name, "lha -lh7-");
}

TEST(LhaRead, DamagedFixtures)
{
    const outcome cut = read_lha(fixture("truncated.lzh"));
    ASSERT_EQ(cut.entries.size(), 1u);
    // The member is still listed; the missing data shows in the status that ends the archive, not
    // in a missing entry.
    EXPECT_EQ(cut.end_status, AR_FATAL);
    EXPECT_EQ(cut.end_error, "Truncated LHa file body");

    // An unsupported method skips that member; the next one is still read.
    std::string two = fixture("lharc113_lh1.lzh");
    // A zero byte where a header would start ends an LHa archive. It has to be removed before the
    // second archive is appended, or reading would stop after the first member.
    ASSERT_EQ(two.back(), '\0');
    two.pop_back();
    two += fixture("h0_lh5.lzh");
    const outcome mixed = read_lha(two);
    ASSERT_EQ(mixed.entries.size(), 2u);
    EXPECT_EQ(mixed.entries[0].data_status, AR_WARN);
    EXPECT_EQ(mixed.entries[0].data_error, "Unsupported lzh compression method -lh1-");
    EXPECT_EQ(mixed.entries[1].path, "gpl-2");
    EXPECT_EQ(mixed.entries[1].data_status, AR_EOF);
    EXPECT_EQ(mixed.end_status, AR_EOF);

    // A changed byte in the -lh5- data is caught by the decoder or the CRC.
    std::string bad = fixture("h0_lh5.lzh");
    bad[2000] = static_cast<char>(bad[2000] ^ 0x10);
    const outcome damaged = read_lha(bad);
    ASSERT_EQ(damaged.entries.size(), 1u);
    const std::string &error = damaged.entries[0].data_error;
    EXPECT_TRUE(error == "Bad lzh data" || error == "LHa data CRC error") << error;
}

// ---- archives built here -------------------------------------------------------

uint16_t crc16(const std::string &data)
{
    // CRC-16 with the reflected polynomial 0xA001, starting at zero and with no final inversion.
    // "123456789" gives 0xBB3D, and empty data gives 0, which is the value the empty members below
    // carry.
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

// Little-endian, lowest byte first: le(0x1234, 2) is 34 12. Bits above the requested width are
// dropped, which `level2` relies on when its size adjustment is negative.
std::string le(uint64_t value, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((value >> (8 * i)) & 0xFF);
    return s;
}

// Holds type and payload alone; `level2` works out the size field and writes it in front.
struct ext_header {
    uint8_t type;
    std::string data;
};

// A level-2 member: the header CRC first, then `exts`, then the data.
std::string level2(const std::string &method, const std::string &data, const std::vector<ext_header> &exts,
                   uint32_t origsize, uint16_t data_crc, int header_size_delta = 0)
{
    std::string ext;
    // The header that holds the CRC: size 5 (two size bytes, one type byte, two CRC bytes), type
    // 0, and a CRC of zero for now.
    ext += le(5, 2) + '\0' + le(0, 2);
    // The fixed part takes 24 bytes, then come two size bytes and the type byte, so the CRC value
    // is at offset 27.
    const size_t crc_at = 24 + 3;
    // Each size counts itself and the type byte, hence the 3: type 0x01 with "f" becomes 04 00 01
    // 66. The zero size after the loop ends the chain.
    for (const ext_header &e : exts)
        ext += le(e.data.size() + 3, 2) + static_cast<char>(e.type) + e.data;
    ext += le(0, 2);
    // The size field covers the fixed part and all extended headers, but not the data.
    // `header_size_delta` falsifies this field alone. The level byte, 2, lands at offset 20, where
    // the malformed cases overwrite it.
    std::string h = le(24 + ext.size() + header_size_delta, 2) + "-" + method + "-" + le(data.size(), 4) +
                    le(origsize, 4) + le(1262304000, 4) + " " + '\2' + le(data_crc, 2) + "U";
    h += ext;
    // Computed over the whole header while its own field is still zero, then written in. The size
    // adjustment is already included, so a falsified size does not show up as a CRC error.
    const std::string crc = le(crc16(h), 2);
    h.replace(crc_at, 2, crc);
    return h + data;
}

std::string stored2(const std::string &name, const std::string &data, std::vector<ext_header> exts = {})
{
    // The name goes in front of the caller's headers. `exts` is taken by value, so the insertion
    // leaves the caller's list alone.
    exts.insert(exts.begin(), {0x01, name});
    return level2("lh0", data, exts, static_cast<uint32_t>(data.size()), crc16(data));
}

// A level-0 member; `tail` follows the name (the data CRC and extension).
std::string level0(const std::string &method, const std::string &name, const std::string &data,
                   const std::string &tail, uint8_t attribute = 0x20)
{
    // The first two dashes hold places for the size and the sum, filled in below. Both size fields
    // get the length of `data`, so this suits stored members.
    std::string h = "--" + std::string("-") + method + "-" + le(data.size(), 4) + le(data.size(), 4) +
                    le(0x3C210000, 4) + static_cast<char>(attribute) + '\0' + static_cast<char>(name.size()) + name +
                    tail;
    // The size byte leaves out itself and the sum byte. With "a.txt" and no tail the header has 27
    // bytes and this holds 25. It is one byte wide, so the name and tail together must not exceed
    // 235 bytes.
    h[0] = static_cast<char>(h.size() - 2);
    // The sum of the bytes from the method onwards, modulo 256. It has to come after the header is
    // complete, as a later change to those bytes would make it wrong.
    uint8_t sum = 0;
    for (size_t i = 2; i < h.size(); ++i)
        sum = static_cast<uint8_t>(sum + static_cast<unsigned char>(h[i]));
    h[1] = static_cast<char>(sum);
    return h + data;
}

std::string archive_of(const std::string &members) { return members + '\0'; }

TEST(LhaRead, UnusualHeaders)
{
    // Level 0 without the data CRC: accepted, nothing to compare.
    const outcome no_crc = read_lha(archive_of(level0("lh0", "a.txt", "hello", "")));
    ASSERT_EQ(no_crc.entries.size(), 1u);
    EXPECT_EQ(no_crc.entries[0].data, "hello");
    EXPECT_EQ(no_crc.entries[0].data_status, AR_EOF);

    // Level 0 with a wrong data CRC; backslashes become slashes; read-only.
    const outcome wrong = read_lha(archive_of(level0("lh0", "dir\\b.txt", "hello", le(0x1234, 2), 0x21)));
    ASSERT_EQ(wrong.entries.size(), 1u);
    EXPECT_EQ(wrong.entries[0].path, "dir/b.txt");
    // 0x21 is the default attribute 0x20 with the DOS read-only bit 0x01 added, and that bit takes
    // away the write permissions.
    EXPECT_EQ(wrong.entries[0].perm, 0444u);
    // A CRC mismatch is a warning and not a failure: the data has been delivered by the time it
    // can be compared.
    EXPECT_EQ(wrong.entries[0].data_status, AR_WARN);
    EXPECT_EQ(wrong.entries[0].data_error, "LHa data CRC error");

    // A Unix symbolic link 'dir/link|target'; UTF-16 names; owner names.
    const std::string utf16_name("n\0\xe4\0m\0e\0", 8);
    // FF FF is the directory separator in these names, so this is "d/". Both lengths are passed
    // explicitly because the strings contain zero bytes.
    const std::string utf16_dir("d\0\xff\xff", 4);
    // The mode 0120777 marks the first member as a symbolic link, and this makes the reader split
    // its name at the bar. The second member gets directory and file name from separate headers,
    // joined to "d/näme" in UTF-8.
    const outcome named = read_lha(archive_of(
        stored2("dir/link|target", "", {{0x50, le(0120777, 2)}, {0x53, "alice"}, {0x52, "staff"}}) +
        level2("lh0", "x", {{0x45, utf16_dir}, {0x44, utf16_name}}, 1, crc16("x"))));
    ASSERT_EQ(named.entries.size(), 2u);
    EXPECT_EQ(named.entries[0].path, "dir/link");
    EXPECT_EQ(named.entries[0].symlink, "target");
    EXPECT_EQ(named.entries[0].uname, "alice");
    EXPECT_EQ(named.entries[0].gname, "staff");
    EXPECT_EQ(named.entries[1].path, "d/n\xc3\xa4me");
    EXPECT_EQ(named.entries[1].data, "x");

    // Names in a declared code page, or in the one the option names.
    const std::string latin = "\xe9t\xe9";
    // The header 0x46 carries the code page as four bytes, here E4 04 00 00 for 1252. Byte E9 is é
    // there, which is C3 A9 in UTF-8.
    const outcome paged = read_lha(archive_of(stored2(latin, "", {{0x46, le(1252, 4)}})));
    ASSERT_EQ(paged.entries.size(), 1u);
    EXPECT_EQ(paged.entries[0].path, "\xc3\xa9t\xc3\xa9");
    const std::string plain = archive_of(stored2(latin, ""));
    const outcome opted = tar_memory::read_archive(archive_read_support_format_lha, plain, "lha:hdrcharset=CP1252");
    ASSERT_EQ(opted.entries.size(), 1u);
    EXPECT_EQ(opted.entries[0].path, "\xc3\xa9t\xc3\xa9");
    // The same bytes with neither header nor option: E9 followed by "t" is not valid UTF-8, and
    // the reader reports an error instead of passing the name on.
    const outcome undeclared = read_lha(plain);
    EXPECT_EQ(undeclared.end_status, AR_FATAL);
    EXPECT_EQ(undeclared.end_error, "Pathname cannot be converted from current locale to Unicode");

    // A symbolic link without its target.
    const outcome unknown = read_lha(archive_of(stored2("link", "zz", {{0x50, le(0120777, 2)}}) + stored2("f", "ok")));
    // Without a bar in the name there is no target. The failure stays with that entry: its two
    // data bytes are skipped and the next member is read.
    ASSERT_EQ(unknown.entries.size(), 2u);
    EXPECT_EQ(unknown.entries[0].status, AR_FAILED);
    EXPECT_EQ(unknown.entries[0].error, "Unknown symlink-name");
    EXPECT_EQ(unknown.entries[1].data, "ok");
}

TEST(LhaRead, SelfExtractingExecutables)
{
    const std::string member = archive_of(stored2("inside", "data"));
    // The zeros between "MZ" and the member contain nothing that looks like a header. The search
    // finds a member at offset 200000 and gives up before 600000, so its limit must stay between
    // the two.
    std::string near(200000, '\0');
    near.replace(0, 2, "MZ");
    const outcome found = read_lha(near + member);
    ASSERT_EQ(found.entries.size(), 1u);
    EXPECT_EQ(found.entries[0].data, "data");

    std::string far(600000, '\0');
    far.replace(0, 2, "MZ");
    const outcome missed = read_lha(far + member);
    EXPECT_EQ(missed.end_status, AR_FATAL);
    EXPECT_TRUE(missed.entries.empty());
}

TEST(LhaRead, MalformedHeaders)
{
    // Its bytes, for the offsets below: fixed part 0 to 23, CRC header 24 to 28, name header 29 to
    // 32, end of chain 33 to 34, data 35 to 37.
    const std::string good = stored2("f", "abc");
    struct damage {
        const char *what;
        std::string bytes;
        const char *error;
    };
    std::string bad_sum = level0("lh0", "f", "abc", le(crc16("abc"), 2));
    bad_sum[1] = static_cast<char>(bad_sum[1] + 1);
    std::string bad_crc = good;
    // Byte 10 is the top byte of the packed size, which turns 3 into 16777219. The expected error
    // shows that the CRC is checked before such a size is acted on.
    bad_crc[10] = static_cast<char>(bad_crc[10] ^ 1);
    std::string small = good;
    small.replace(0, 2, le(20, 2));
    // The size field says 31 instead of 35, but the name header runs from 29 to 33 and so crosses
    // the end. The CRC matches, which leaves the chain as the one thing to object to.
    std::string overrun = level2("lh0", "abc", {{0x01, "f"}}, 3, crc16("abc"), -4);
    std::string tiny_ext = good;
    // The smallest possible size is 3, two size bytes and a type. The header CRC is not renewed
    // here, so the expected error also requires this check to come before the CRC comparison.
    tiny_ext.replace(24, 2, le(2, 2));  // an extended header no larger than its size field
    std::string level3 = good;
    level3[20] = 3;
    // In a level 3 header the first two bytes give the width of its size fields, which has to be
    // 4.
    level3.replace(0, 2, le(5, 2));
    std::string level5 = good;
    // The level is reported as a signed byte, so FF appears as -1 in the message.
    level5[20] = '\xff';
    const damage cases[] = {
        {"sum", archive_of(bad_sum), "LHa header sum error"},
        {"header CRC", archive_of(bad_crc), "LHa header CRC error"},
        {"size below 24", archive_of(small), "Invalid LHa header size"},
        {"extended headers past the header", archive_of(overrun), "Invalid extended LHa header"},
        {"extended header too small", archive_of(tiny_ext), "Invalid extended LHa header"},
        {"level 3 size field", archive_of(level3), "Invalid LHa header"},
        {"cut header", good.substr(0, 30), "Truncated LHa header"},
        {"cut data", good.substr(0, good.size() - 1), "Truncated LHa file data"},
        {"not a header", good + "garbage that is not a header", "Bad LHa file"},
        {"unknown level", archive_of(level5), "Unsupported LHa header level -1"},
    };
    // Just the end of the archive is compared, because some cases have a valid header in front:
    // "not a header" fails after the complete member "f".
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        const outcome out = read_lha(c.bytes);
        EXPECT_EQ(out.end_status, AR_FATAL);
        EXPECT_EQ(out.end_error, c.error);
    }
}

// Builds -lh5- streams bit by bit.
class bit_writer {
public:
    // Appends the low `bits` bits of `value`, highest first, the order in which -lh5- data is
    // read: put(2, 3) adds 0, 1, 0. Returning the object lets calls be chained on a temporary.
    bit_writer &put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            current_ = static_cast<uint8_t>((current_ << 1) | ((value >> i) & 1));
            if (++filled_ == 8) {
                bytes_ += static_cast<char>(current_);
                current_ = 0;
                filled_ = 0;
            }
        }
        return *this;
    }
    std::string bytes() const
    {
        std::string b = bytes_;
        // Fills the last byte with zero bits on the right. `current_` is left as it is, so writing
        // can go on afterwards.
        if (filled_ > 0)
            b += static_cast<char>(current_ << (8 - filled_));
        return b;
    }

private:
    std::string bytes_;
    uint8_t current_ = 0;
    // Stays between 0 and 7 after a call to `put`; that many low bits of `current_` are waiting to
    // be written.
    int filled_ = 0;
};

outcome read_lh5(const std::string &stream, uint32_t origsize, uint16_t crc)
{
    return read_lha(archive_of(level2("lh5", stream, {{0x01, "f"}}, origsize, crc)));
}

TEST(LhaReadLzh, SingleCodeTablesAndTheWindowStart)
{
    // One code of every table, read with no bits: length 3 at distance 1
    // before the start, which holds spaces.
    const std::string stream = bit_writer()
                                   .put(1, 16)    // codes in the block
                                   .put(0, 5).put(0, 5)     // pre-table: one value
                                   .put(0, 9).put(256, 9)   // literal table: length 3 only
                                   .put(0, 4).put(0, 4)     // position table: distance 0 only
                                   .bytes();
    // A table count of zero means that one value follows and its code takes no bits. Literal value
    // 256 stands for length 3, so the single code copies three bytes from the window filled with
    // spaces. The stream has 52 bits, padded to 7 bytes.
    const outcome spaces = read_lh5(stream, 3, crc16("   "));
    ASSERT_EQ(spaces.entries.size(), 1u);
    EXPECT_EQ(spaces.entries[0].data, "   ");
    EXPECT_EQ(spaces.entries[0].data_status, AR_EOF) << spaces.entries[0].data_error;

    // A block that would make 16 MB of a 7-byte stream stops at the declared size.
    const std::string bomb = bit_writer().put(0xFFFF, 16).put(0, 10).put(0, 9).put(510 - 1, 9).put(0, 8).bytes();
    // Value 509 is the longest copy, 256 bytes, and 65535 of them would make 16776960 bytes. Three
    // copies give 768, so the fourth has to be cut after 232 to end at 1000.
    const outcome capped = read_lh5(bomb, 1000, crc16(std::string(1000, ' ')));
    ASSERT_EQ(capped.entries.size(), 1u);
    EXPECT_EQ(capped.entries[0].data, std::string(1000, ' '));
    EXPECT_EQ(capped.entries[0].data_status, AR_EOF);
}

TEST(LhaReadLzh, BadStreams)
{
    struct bad_stream {
        const char *what;
        std::string stream;
    };
    // Code lengths must fill the code space exactly: lengths 1 and 3 give 5/8, three of length 1
    // give 3/2. The pre-table has at most 19 lengths. A length starting at 7 grows by one for each
    // 1 bit, so ten make 17, above the limit of 16. Literal values end at 509. The zero run covers
    // at least 20 entries where 10 were announced. In the last case "A" fills one of 100 bytes,
    // and the 12 bits left are too few for another 16-bit block count.
    const bad_stream cases[] = {
        {"no codes in the block", bit_writer().put(0, 16).put(0, 16).bytes()},
        {"incomplete pre-table", bit_writer().put(1, 16).put(2, 5).put(1, 3).put(2, 3).put(0, 16).bytes()},
        {"oversubscribed pre-table",
         bit_writer().put(1, 16).put(3, 5).put(1, 3).put(1, 3).put(1, 3).put(0, 2).put(0, 16).bytes()},
        {"pre-table count too large", bit_writer().put(1, 16).put(20, 5).put(0, 32).bytes()},
        {"length with too many 1 bits", bit_writer().put(1, 16).put(2, 5).put(7, 3).put(0x3FF, 10).put(0, 8).bytes()},
        {"single literal out of range", bit_writer().put(1, 16).put(0, 10).put(0, 9).put(511, 9).put(0, 8).bytes()},
        {"zero run past the count",
         bit_writer().put(1, 16).put(0, 5).put(2, 5).put(10, 9).put(0, 9).put(0, 8).bytes()},
        {"bits left over", bit_writer().put(1, 16).put(0, 10).put(0, 9).put(65, 9).put(0, 8).put(0xFFF, 12).bytes()},
    };
    for (const bad_stream &c : cases) {
        SCOPED_TRACE(c.what);
        // The CRC of 0 is a dummy: a mismatch would give AR_WARN and another message, so AR_FAILED
        // shows that the decoder itself rejected the stream.
        const outcome out = read_lh5(c.stream, 100, 0);
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].data_status, AR_FAILED);
        EXPECT_EQ(out.entries[0].data_error, "Bad lzh data");
    }
}

}  // namespace
