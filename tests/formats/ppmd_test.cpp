// The PPMd models and range coders against 7-Zip's 7zz: its 7z PPMd streams
// (variant H) decode to their input with ours, ours are byte for byte what it
// writes, and it reads ours at the orders and memory sizes it does not write
// itself; its zip PPMd streams (variant I) decode to their end mark; the
// carry-less range decoders undo an encoder written here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "formats/ppmd.h"
#include "support/harness.h"

using testing_support::have_program;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::scratch_dir;

namespace {

// Reads from memory; past the end it gives 0 and says so.
class memory_source final : public ppmd_byte_source {
public:
    explicit memory_source(const std::string &data) : data_(data) {}
    uint8_t read_byte() override {
        if (pos_ < data_.size())
            return static_cast<uint8_t>(data_[pos_++]);
        exhausted = true;
        return 0;
    }
    bool exhausted = false;

private:
    const std::string &data_;
    size_t pos_ = 0;
};

class memory_sink final : public ppmd_byte_sink {
public:
    void write_byte(uint8_t byte) override { data.push_back(static_cast<char>(byte)); }
    std::string data;
};

// Word salad with stretches of noise and of counting binary, so that the
// model sees text, incompressible and structured data.
std::string mixed_data(size_t size) {
    static const char *const words[] = {"archive", "tessera", "context", "model", "order", "symbol",
                                        "range",   "escape",  "the",     "of",    "and",   "binary"};
    std::string out;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
    while (out.size() < size) {
        switch ((next() >> 16) % 8) {
        case 0:
            for (int i = 0; i < 300; i++)
                out.push_back(static_cast<char>(next() >> 24));
            break;
        case 1:
            for (uint32_t i = 0; i < 200; i++) {
                uint32_t v = out.size() / 4 + i;
                out.append(reinterpret_cast<const char *>(&v), 4);
            }
            break;
        default:
            for (int i = 0; i < 100; i++) {
                out += words[(next() >> 16) % 12];
                out += (next() >> 16) % 10 == 0 ? ".\n" : " ";
            }
        }
    }
    out.resize(size);
    return out;
}

std::string h_encode(const std::string &input, unsigned order, uint32_t memory) {
    ppmd_h_model model;
    EXPECT_TRUE(model.allocate(memory));
    memory_sink sink;
    ppmd_range_encoder encoder(sink);
    encoder.start();
    model.initialise(order);
    for (char c : input)
        model.encode_symbol(encoder, static_cast<uint8_t>(c));
    encoder.flush();
    return sink.data;
}

// Decodes up to `count` symbols; a negative symbol ends the output and is
// left in *last.
std::string h_decode(const std::string &packed, unsigned order, uint32_t memory, size_t count, int *last = nullptr) {
    ppmd_h_model model;
    EXPECT_TRUE(model.allocate(memory));
    memory_source source(packed);
    ppmd_range_decoder decoder(ppmd_range_kind::seven_zip, source);
    if (!decoder.start()) {
        if (last != nullptr)
            *last = -100;
        return {};
    }
    model.initialise(order);
    std::string out;
    int symbol = 0;
    while (out.size() < count && (symbol = model.decode_symbol(decoder)) >= 0)
        out.push_back(static_cast<char>(symbol));
    if (last != nullptr)
        *last = symbol;
    return out;
}

uint64_t get_le(const std::string &s, size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// What 7zz wrote for one file: the single pack stream of a plain-header 7z
// (from byte 32 up to the next header, whose offset the start header gives)
// and the coder's order and memory from the header (7zz lowers the memory
// it is asked for to what the input needs).
struct peer_stream {
    std::string packed;
    unsigned order = 0;
    uint32_t memory = 0;
};

peer_stream peer_pack_stream(const scratch_dir &dir, const std::string &input, unsigned order,
                             const std::string &memory) {
    dir.write("in", input);
    std::filesystem::remove(dir / "peer.7z");
    auto r = run_program({"7zz", "a", "-m0=PPMd:o=" + std::to_string(order) + ":mem=" + memory, "-mhc=off",
                          "-ms=on", (dir / "peer.7z").string(), (dir / "in").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string archive = read_file(dir / "peer.7z");
    peer_stream peer;
    if (archive.size() < 32)
        return peer;
    size_t header = 32 + get_le(archive, 12, 8);
    peer.packed = archive.substr(32, header - 32);
    size_t coder = archive.find(std::string("\x23\x03\x04\x01\x05", 5), header);
    EXPECT_NE(coder, std::string::npos);
    if (coder != std::string::npos && coder + 10 <= archive.size()) {
        peer.order = static_cast<uint8_t>(archive[coder + 5]);
        peer.memory = static_cast<uint32_t>(get_le(archive, coder + 6, 4));
    }
    return peer;
}

void put_le(std::string *s, uint64_t v, int width) {
    for (int i = 0; i < width; i++)
        s->push_back(static_cast<char>(v >> (8 * i)));
}

// 7z's variable-length number: as many leading 1 bits in the first byte as
// bytes follow (little-endian), the rest of the first byte the high bits.
void put_number(std::string *s, uint64_t v) {
    int n = 0;
    while (n < 8 && v >= uint64_t{1} << (7 * (n + 1)))
        n++;
    uint8_t first = static_cast<uint8_t>(0xFF00 >> n);
    if (n < 8)
        first = static_cast<uint8_t>(first | (v >> (8 * n)));
    s->push_back(static_cast<char>(first));
    put_le(s, v, n);
}

// A plain-header 7z holding one file "in" packed as `packed` with PPMd of
// the given order and memory.
std::string wrap_7z(const std::string &packed, unsigned order, uint32_t memory, size_t unpacked) {
    std::string h;
    h += "\x01\x04\x06";  // header, main streams, pack info
    put_number(&h, 0);
    put_number(&h, 1);
    h += '\x09';
    put_number(&h, packed.size());
    h += '\x00';
    h += "\x07\x0B";  // unpack info, folder
    put_number(&h, 1);
    h += '\x00';
    put_number(&h, 1);                 // one coder
    h += "\x23\x03\x04\x01";           // 3-byte id with properties: PPMd
    put_number(&h, 5);
    h += static_cast<char>(order);
    put_le(&h, memory, 4);
    h += '\x0C';
    put_number(&h, unpacked);
    h += '\x00';
    h += '\x00';                       // end of streams info
    h += "\x05";                       // files info
    put_number(&h, 1);
    h += '\x11';
    put_number(&h, 1 + 6);
    h += '\x00';
    h.append("i\0n\0\0\0", 6);
    h += '\x00';
    h += '\x00';

    std::string start;
    put_le(&start, packed.size(), 8);
    put_le(&start, h.size(), 8);
    put_le(&start, checksum_crc32(0, h.data(), h.size()), 4);
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put_le(&out, checksum_crc32(0, start.data(), start.size()), 4);
    return out + start + packed + h;
}

TEST(ppmd_h, peer_streams_decode_and_ours_are_identical) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    struct {
        unsigned order;
        const char *memory;
        size_t size;
    } cases[] = {
        {2, "1m", 200000},
        {6, "16m", 300000},
        // Memory the model fills: it restarts, or allocates from the text
        // area and glues free blocks on the way.
        {32, "16m", 300000},
        {6, "64k", 400000},
        {32, "64k", 400000},
        {3, "64k", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.order) + " memory " + c.memory);
        std::string input = mixed_data(c.size);
        peer_stream peer = peer_pack_stream(dir, input, c.order, c.memory);
        ASSERT_FALSE(peer.packed.empty());
        ASSERT_EQ(peer.order, c.order);
        EXPECT_TRUE(h_decode(peer.packed, c.order, peer.memory, input.size()) == input);
        EXPECT_TRUE(h_encode(input, c.order, peer.memory) == peer.packed);
    }
}

TEST(ppmd_h, peer_reads_ours_at_orders_and_sizes_it_does_not_write) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    struct {
        unsigned order;
        uint32_t memory;
    } cases[] = {{64, 16u << 20}, {64, 2048}, {2, 4096}, {16, 40000}};
    std::string input = mixed_data(150000);
    for (const auto &c : cases) {
        SCOPED_TRACE("order " + std::to_string(c.order) + " memory " + std::to_string(c.memory));
        std::string packed = h_encode(input, c.order, c.memory);
        EXPECT_TRUE(h_decode(packed, c.order, c.memory, input.size()) == input);
        dir.write("ours.7z", wrap_7z(packed, c.order, c.memory, input.size()));
        auto r = run_program({"7zz", "e", "-so", (dir / "ours.7z").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == input);
    }
}

TEST(ppmd_h, memory_sizes) {
    ppmd_h_model model;
    EXPECT_FALSE(model.allocate(0));
    EXPECT_FALSE(model.allocate(11));
    EXPECT_FALSE(model.allocate(ppmd_min_memory - 1));
    EXPECT_FALSE(model.allocate(ppmd_max_memory + 1));
    EXPECT_FALSE(model.allocate(0xFFFFFFFF));
    EXPECT_TRUE(model.allocate(ppmd_min_memory));
    EXPECT_TRUE(model.allocate(ppmd_min_memory));
    model.free();
    EXPECT_TRUE(model.allocate(5000));
}

// Truncated and altered streams end with a negative symbol or wrong bytes,
// never a crash (the suite runs under the address sanitizer) or a hang.
TEST(ppmd_h, damaged_streams_end_cleanly) {
    const std::string input = mixed_data(60000);
    const std::string good = h_encode(input, 8, 1u << 16);
    std::vector<std::string> damaged = {
        good.substr(0, 1),
        good.substr(0, 5),
        good.substr(0, good.size() / 2),
        std::string(64, '\0'),
        std::string(1, '\0') + std::string(200, '\xFF'),
    };
    for (size_t at : {1ul, 2ul, 7ul, 100ul, good.size() / 3, good.size() - 8}) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x5A);
        damaged.push_back(s);
    }
    int negative = 0;
    for (size_t i = 0; i < damaged.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        int last = 0;
        std::string out = h_decode(damaged[i], 8, 1u << 16, input.size(), &last);
        EXPECT_FALSE(out == input);
        negative += last < 0;
    }
    EXPECT_GT(negative, 0);

    // The start: a first byte other than 0, or a code of all ones, fails.
    for (const char *bad : {"\x01\x00\x00\x00\x00", "\x00\xFF\xFF\xFF\xFF"}) {
        std::string s(bad, 5);
        memory_source source(s);
        ppmd_range_decoder decoder(ppmd_range_kind::seven_zip, source);
        EXPECT_FALSE(decoder.start());
    }
}

// ---- variant I (zip method 98) ----

// The data of a one-file zip whose member 7zz compressed with PPMd: the
// stream after the 2-byte parameter word, and the word's fields.
struct zip_stream {
    std::string packed;
    unsigned order = 0;
    uint32_t memory = 0;
    unsigned restore = 0;
};

zip_stream peer_zip_stream(const scratch_dir &dir, const std::string &input, const std::string &method,
                           bool best) {
    dir.write("in", input);
    std::filesystem::remove(dir / "peer.zip");
    std::vector<std::string> argv = {"7zz", "a", "-tzip", "-mm=" + method, (dir / "peer.zip").string(),
                                     (dir / "in").string()};
    if (best)
        argv.insert(argv.begin() + 3, "-mx=9");
    auto r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string zip = read_file(dir / "peer.zip");
    zip_stream out;
    if (zip.size() < 30 || get_le(zip, 8, 2) != 98)
        return out;
    size_t data = 30 + get_le(zip, 26, 2) + get_le(zip, 28, 2);
    size_t size = get_le(zip, 18, 4);
    unsigned v = static_cast<unsigned>(get_le(zip, data, 2));
    out.order = (v & 0xF) + 1;
    out.memory = (((v >> 4) & 0xFF) + 1) << 20;
    out.restore = v >> 12;
    out.packed = zip.substr(data + 2, size - 2);
    return out;
}

std::string i_decode(const zip_stream &z, size_t count, unsigned restore, int *last, bool *exhausted) {
    ppmd_i_model model;
    EXPECT_TRUE(model.allocate(z.memory));
    memory_source source(z.packed);
    ppmd_range_decoder decoder(ppmd_range_kind::variant_i, source);
    std::string out;
    *last = -100;
    if (!decoder.start())
        return out;
    model.initialise(z.order, restore);
    while (out.size() < count && (*last = model.decode_symbol(decoder)) >= 0)
        out.push_back(static_cast<char>(*last));
    *exhausted = source.exhausted;
    return out;
}

TEST(ppmd_i, peer_zip_streams_decode_to_their_end_mark) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    struct {
        const char *method;
        bool best;  // -mx=9: restore method 1, cut-off
        size_t size;
        unsigned restore;
    } cases[] = {
        {"PPMd:o=2:mem=1m", false, 200000, 0},
        {"PPMd:o=6:mem=16m", false, 300000, 0},
        {"PPMd:o=16:mem=16m", false, 300000, 0},
        // 1 MiB fills up: restart, or cut the model back.
        {"PPMd:o=8:mem=1m", false, 700000, 0},
        {"PPMd:o=16:mem=1m", true, 700000, 1},
        {"PPMd:o=4:mem=1m", true, 700000, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + std::string(c.best ? " best" : ""));
        std::string input = mixed_data(c.size);
        zip_stream z = peer_zip_stream(dir, input, c.method, c.best);
        ASSERT_FALSE(z.packed.empty());
        ASSERT_EQ(z.restore, c.restore);
        // Restore method 2 cuts back as 1 does.
        for (unsigned restore : c.restore == 0 ? std::vector<unsigned>{0} : std::vector<unsigned>{1, 2}) {
            int last = 0;
            bool exhausted = true;
            EXPECT_TRUE(i_decode(z, input.size() + 1, restore, &last, &exhausted) == input);
            EXPECT_EQ(last, ppmd_end_of_stream);
            EXPECT_FALSE(exhausted);
        }
    }
}

TEST(ppmd_i, damaged_streams_end_cleanly) {
    ASSERT_TRUE(have_program("7zz"));
    scratch_dir dir;
    const std::string input = mixed_data(200000);
    const zip_stream good = peer_zip_stream(dir, input, "PPMd:o=8:mem=1m", true);
    ASSERT_FALSE(good.packed.empty());
    std::vector<std::string> damaged = {good.packed.substr(0, 3), good.packed.substr(0, good.packed.size() / 2),
                                        std::string(100, '\0'), std::string(100, '\xFE')};
    for (size_t at : {0ul, 5ul, 500ul, good.packed.size() / 2}) {
        std::string s = good.packed;
        s[at] = static_cast<char>(s[at] ^ 0x21);
        damaged.push_back(s);
    }
    for (size_t i = 0; i < damaged.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        zip_stream z = good;
        z.packed = damaged[i];
        int last = 0;
        bool exhausted = false;
        std::string out = i_decode(z, input.size() + 1, good.restore, &last, &exhausted);
        EXPECT_TRUE(out != input || last != ppmd_end_of_stream || exhausted);
    }
}

// ---- the carry-less range decoders (RAR and variant I) ----

// The encoder that the carry-less decoders undo: Low and Range with the
// same normalisation, the top byte of Low written at each step.
class carry_less_encoder {
public:
    void encode(uint32_t start, uint32_t size, uint32_t total) {
        range_ /= total;
        low_ += start * range_;
        range_ *= size;
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= (1u << 24)) {
                if (range_ >= 0x8000)
                    return;
                range_ = (0 - low_) & 0x7FFF;
            }
            out.push_back(static_cast<char>(low_ >> 24));
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    void flush() {
        for (int i = 0; i < 4; i++, low_ <<= 8)
            out.push_back(static_cast<char>(low_ >> 24));
    }
    std::string out;

private:
    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
};

TEST(ppmd_range, carry_less_decoders_undo_the_encoder) {
    // Worked by hand: code 0x12345678 over 16 gives 1; that interval
    // crosses 2^24 steps, so nothing is read; 0x234 of 0x1000 then leaves
    // Low and Low + Range in one 2^24 step and pulls 0x9A in.
    for (ppmd_range_kind kind : {ppmd_range_kind::rar, ppmd_range_kind::variant_i}) {
        std::string bytes("\x12\x34\x56\x78\x9A", 5);
        memory_source source(bytes);
        ppmd_range_decoder d(kind, source);
        ASSERT_TRUE(d.start());
        EXPECT_EQ(d.threshold(16), 1u);
        d.decode(1, 1);
        EXPECT_EQ(d.threshold(0x1000), 0x234u);
        d.decode(0x234, 1);
        EXPECT_EQ(d.threshold(0x100), 0x58u);
        EXPECT_FALSE(source.exhausted);
    }

    // Intervals and binary decisions of every shape, small totals and large
    // ones, so that the range falls below 0x8000 across a 2^24 boundary.
    struct step {
        uint32_t start, size, total;
        bool bit;
        uint32_t size0;
    };
    std::vector<step> steps;
    uint32_t seed = 7;
    auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 8; };
    for (int i = 0; i < 20000; i++) {
        if (next() % 3 == 0) {
            uint32_t size0 = 1 + next() % 16383;
            steps.push_back({0, 0, 0, next() % 2 == 1, size0});
        } else {
            uint32_t total = 1 + next() % (next() % 2 ? 30000 : 300);
            uint32_t start = next() % total;
            uint32_t size = 1 + next() % (total - start);
            steps.push_back({start, size, total, false, 0});
        }
    }
    carry_less_encoder e;
    for (const step &s : steps) {
        if (s.size0 != 0)
            e.encode(s.bit ? s.size0 : 0, s.bit ? (1u << 14) - s.size0 : s.size0, 1u << 14);
        else
            e.encode(s.start, s.size, s.total);
    }
    e.flush();
    for (ppmd_range_kind kind : {ppmd_range_kind::rar, ppmd_range_kind::variant_i}) {
        memory_source source(e.out);
        ppmd_range_decoder d(kind, source);
        ASSERT_TRUE(d.start());
        size_t wrong = 0;
        for (const step &s : steps) {
            if (s.size0 != 0) {
                wrong += d.decode_bit(s.size0) != static_cast<unsigned>(s.bit);
            } else {
                uint32_t count = d.threshold(s.total);
                wrong += count < s.start || count >= s.start + s.size;
                d.decode(s.start, s.size);
            }
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_FALSE(source.exhausted);
    }
}

}  // namespace
