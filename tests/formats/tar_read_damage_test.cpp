// Damaged archives end in a clean status, never a crash or a hang: every
// kind of header the reader knows, cut short at many points and with bytes
// changed (headers keep valid checksums so that the damage reaches the
// parsers behind them).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tar_read.h"
#include "support/tar_read_memory.h"
#include "tar_read_blocks.h"

namespace {

using tar_blocks::body;
using tar_blocks::header;
using tar_blocks::magic;
using tar_blocks::pax_record;

std::string member(char typeflag, const std::string &name, const std::string &content, magic kind = magic::ustar)
{
    return header(name, typeflag, content.size(), kind).done() + body(content);
}

// Builds one archive in which each extension header stands directly before the file it describes,
// since the reader applies it to the next entry. The sizes and maps agree with the stored bytes,
// because the unchanged archive must read without a warning.
std::string every_kind_of_header()
{
    // Three offset and length pairs with a comment line between them: 10 bytes each at 0, 100 and
    // 200. That accounts for the 30 stored bytes and the real size of 210 used below.
    const std::string map10 = "3\n0\n10\n100\n10\n#c\n200\n10\n";
    std::string a;
    a += member('g', "g", pax_record("comment", "global"));
    a += member('x', "x", pax_record("path", "p/" + std::string(120, 'p')) + pax_record("mtime", "1.5") +
                              pax_record("SCHILY.xattr.user.a", "v") + pax_record("TESSAROLIN.xattr.b", "dmFs") +
                              pax_record("hdrcharset", "BINARY") + pax_record("uid", "7"));
    a += member('0', "f", "file data");
    a += member('L', "L", std::string(200, 'l'), magic::gnu) + member('K', "K", "target", magic::gnu);
    a += header("h", '1', 0, magic::gnu).done();
    a += member('x', "x", pax_record("GNU.sparse.map", "0,3,10,3") + pax_record("GNU.sparse.size", "13"));
    a += member('0', "s01", "abcdef");
    a += member('x', "x", pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                              pax_record("GNU.sparse.realsize", "210"));
    a += member('0', "s10", map10 + std::string(512 - map10.size(), '\0') + std::string(30, 'z'));
    // One block of 2 bytes at offset 5 ends at 7, the declared size, and matches the two bytes
    // "qq".
    a += member('x', "x", pax_record("GNU.sparse.numblocks", "1") + pax_record("GNU.sparse.offset", "5") +
                              pax_record("GNU.sparse.numbytes", "2") + pax_record("GNU.sparse.size", "7"));
    a += member('0', "s00", "qq");
    a += member('x', "x", pax_record("SUN.holesdata", " 4 8"));
    a += member('0', "sun", "12345678");
    // The text is 40 bytes long; the count of 41 also takes in the literal's closing NUL, which
    // ends the ACL text.
    a += member('A', "A", std::string("01000000\0user::rw-,group::r--,other::r--", 41));
    a += member('0', "acl", "");
    // The header's own map entry covers 512 bytes at 0, and the flag at 482 announces an extension
    // block. That block adds 256 bytes at 1024 and at 2048, so the stored data is 512 + 256 + 256
    // = 1024, the size field's value.
    std::string old = header("old", 'S', 1024, magic::gnu).octal(386, 12, 0).octal(398, 12, 512).octal(483, 12, 4096)
                          .field(482, 1, "\1").done();
    std::string extension(512, '\0');
    for (int i = 0; i < 2; ++i) {
        char text[13];
        std::snprintf(text, sizeof text, "%011o", 1024 * (i + 1));
        extension.replace(24 * i, 11, text);
        std::snprintf(text, sizeof text, "%011o", 256);
        extension.replace(24 * i + 12, 11, text);
    }
    a += old + extension + std::string(1024, 'o');
    a += member('0', "dir/._mac", "META") + member('0', "dir/mac", "m");
    a += member('V', "label", "", magic::gnu);
    return a + tar_blocks::end_of_archive();
}

// A small deterministic generator.
struct lcg {
    // A fixed seed gives the same damage on each run, so a failing round number can be reproduced.
    uint64_t state;
    uint32_t next()
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat quickly, and callers take remainders by 2 and 4,
        // so the high 31 bits are returned.
        return static_cast<uint32_t>(state >> 33);
    }
};

// Gives the listed blocks a valid checksum again after the damage. Positions come from the
// undamaged archive, so a header is restored even when its checksum field itself was hit.
void rechecksum(std::string *archive, const std::vector<size_t> &header_blocks)
{
    for (size_t block : header_blocks) {
        std::string h = archive->substr(block * 512, 512);
        header fixed("");
        fixed.block = h;
        archive->replace(block * 512, 512, fixed.done());
    }
}

TEST(TarReadDamage, EveryMutationEndsCleanly)
{
    const std::string original = every_kind_of_header();
    std::vector<size_t> header_blocks;
    for (size_t i = 0; i + 512 <= original.size(); i += 512) {
        // Zero blocks must stay out of the list: a checksum written into one would turn the end
        // marker into a header.
        if (tar_checksum_ok(original.data() + i) && !tar_block_is_zero(original.data() + i))
            header_blocks.push_back(i / 512);
    }
    const auto clean = tar_memory::read_tar(original, "tar:mac-ext=1");
    ASSERT_EQ(clean.end_status, AR_EOF) << clean.end_error;
    for (const auto &e : clean.entries)
        EXPECT_EQ(e.status, AR_OK) << e.path << ": " << e.error << " after " << (&e - clean.entries.data());

    // The step of 97 shares no factor with 512, so the cuts fall at varying offsets within blocks.
    // The result is dropped; returning at all is what counts.
    for (size_t cut = 0; cut < original.size(); cut += 97)
        tar_memory::read_tar(original.substr(0, cut), "tar:mac-ext=1", 61);

    lcg random{12345};
    // These bytes have meaning to the parsers: separators, signs, digits inside and outside octal,
    // and bytes with the top bit set. The braces add no terminator, so sizeof is the number of
    // choices.
    const char interesting[] = {'\0', ' ', '\n', '=', ',', '-', '0', '1', '7', '9', 'x', '\x80', '\xFF', '#'};
    for (int round = 0; round < 400; ++round) {
        std::string damaged = original;
        const int changes = 1 + static_cast<int>(random.next() % 4);
        for (int c = 0; c < changes; ++c) {
            const size_t at = random.next() % damaged.size();
            damaged[at] = random.next() % 2 == 0 ? interesting[random.next() % sizeof interesting]
                                                 : static_cast<char>(random.next());
        }
        rechecksum(&damaged, header_blocks);
        // Even rounds supply large client blocks and odd rounds 29-byte ones, so the damage also
        // meets headers that span reads.
        const auto r = tar_memory::read_tar(damaged, "tar:mac-ext=1", round % 2 == 0 ? 10240 : 29);
        EXPECT_TRUE(r.end_status == AR_EOF || r.end_status == AR_FATAL) << "round " << round;
    }
}

}  // namespace
