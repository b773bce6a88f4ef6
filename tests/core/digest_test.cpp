// The message digests against Python's hashlib, at the lengths where the
// padding changes shape and on data fed in uneven pieces.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "support/harness.h"

namespace {

// High nibble first and in lower case, the form hexdigest() prints, so the strings compare
// directly.
std::string hex(const unsigned char *d, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += "0123456789abcdef"[d[i] >> 4], out += "0123456789abcdef"[d[i] & 15];
    return out;
}

// Feeds data in steps of piece, which must not be zero. Empty data makes no update call, so finish
// alone has to produce the digest. The 64-byte buffer fits the longest kind, SHA-512.
std::string ours(int kind, const std::string &data, size_t piece)
{
    message_digest d(kind);
    for (size_t at = 0; at < data.size(); at += piece)
        d.update(data.data() + at, std::min(piece, data.size() - at));
    unsigned char out[64];
    d.finish(out);
    return hex(out, message_digest::size_of(kind));
}

TEST(Digest, AgreesWithHashlib)
{
    testing_support::scratch_dir dir;
    std::string data;
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        // The unsigned product wraps modulo 2^32 by design. The top byte is taken because the low
        // bits of such a generator repeat after short periods.
        x = x * 1103515245 + 12345;
        data += static_cast<char>(x >> 24);
    }
    const auto file = dir.write("data", data);
    // In a 64-byte block, 55 bytes leave just enough room for the 0x80 marker and the 8-byte
    // length (55 + 1 + 8 = 64), while 56 spill into another block. With 128-byte blocks and a
    // 16-byte length the same edge lies at 111 and 112.
    const std::vector<size_t> lengths = {0, 1, 3, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 1000, 300000};
    std::string args;
    for (size_t n : lengths)
        args += std::to_string(n) + " ";
    static const char script[] = R"(
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
for n in map(int, sys.argv[2].split()):
    print(' '.join(hashlib.new(k, data[:n]).hexdigest() for k in ('md5', 'ripemd160', 'sha1', 'sha256', 'sha384', 'sha512')))
)";
    auto r = testing_support::run_program({"python3", "-c", script, file.string(), args});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    // Must keep the order of the names in the script, since the digests on a line are matched by
    // position.
    const int kinds[] = {AE_DIGEST_MD5, AE_DIGEST_RMD160, AE_DIGEST_SHA1, AE_DIGEST_SHA256, AE_DIGEST_SHA384, AE_DIGEST_SHA512};
    for (size_t n : lengths) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream expected(line);
        for (int kind : kinds) {
            std::string want;
            expected >> want;
            const std::string prefix = data.substr(0, n);
            EXPECT_EQ(ours(kind, prefix, 1 << 20), want) << "kind " << kind << ", " << n << " bytes";
            // Seven divides neither 64 nor 128, so pieces straddle the block edges and the
            // buffering of partial blocks is used.
            EXPECT_EQ(ours(kind, prefix, 7), want) << "kind " << kind << ", " << n << " bytes in pieces";
        }
    }
    EXPECT_EQ(message_digest::size_of(0), 0u);
}

}  // namespace
