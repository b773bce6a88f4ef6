// BLAKE2sp against Python's BLAKE2s with the tree parameters of the eight
// leaves and the root, over lengths around the block and round sizes, fed
// whole and in uneven pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/blake2sp.h"
#include "support/harness.h"

namespace {

std::string hex(const unsigned char *p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

// Must produce the same bytes as the formula in the Python script below. Without the i / 251 term
// the data would repeat every 256 bytes, so leaves 0 and 4 would receive equal blocks and a mix-up
// between them would go unseen.
std::string sample(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(Blake2sp, AgreesWithPythonsTreeHashing)
{
    // Blocks of 64 bytes go to the eight leaves in turn, so a round is 512 bytes: with 513 the
    // last byte is the start of a second block for leaf 0.
    const size_t lengths[] = {0, 1, 63, 64, 65, 511, 512, 513, 1024, 4097, 70000};
    std::string script =
        "import hashlib\n"
        "def sp(d):\n"
        "    leaves = [hashlib.blake2s(fanout=8, depth=2, node_offset=i, inner_size=32, last_node=(i == 7))"
        " for i in range(8)]\n"
        "    for j in range(0, len(d), 64):\n"
        "        leaves[(j // 64) % 8].update(d[j:j + 64])\n"
        "    root = hashlib.blake2s(fanout=8, depth=2, node_depth=1, inner_size=32, last_node=True)\n"
        "    for l in leaves:\n"
        "        root.update(l.digest())\n"
        "    return root.hexdigest()\n"
        "for n in [";
    for (size_t n : lengths)
        script += std::to_string(n) + ",";
    script += "]:\n    print(sp(bytes(((i * 7 + i // 251) & 0xFF) for i in range(n))))\n";
    const auto r = testing_support::run_program({"python3", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto expected = testing_support::lines(r.out);
    ASSERT_EQ(expected.size(), std::size(lengths));
    for (size_t k = 0; k < std::size(lengths); ++k) {
        const std::string data = sample(lengths[k]);
        blake2sp whole;
        whole.update(data.data(), data.size());
        unsigned char digest[blake2sp::digest_size];
        whole.finish(digest);
        EXPECT_EQ(hex(digest, sizeof digest), expected[k]) << lengths[k];

        blake2sp pieces;
        // The steps run 1, 4, 13, 40, 121, 364, 93 and so on, so pieces end inside blocks and also
        // span several. The position moves by the old step before the next one is computed. Length
        // 0 makes no update call at all.
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 1000 + 1)
            pieces.update(data.data() + at, std::min(step, data.size() - at));
        pieces.finish(digest);
        EXPECT_EQ(hex(digest, sizeof digest), expected[k]) << lengths[k] << " in pieces";
    }
}

}  // namespace
