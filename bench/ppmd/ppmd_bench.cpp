// PPMd variant H with the 7z range coder: encoding and decoding 4 MiB of
// word salad at 7-Zip's default order 6 and 16 MiB of model memory.
#include <benchmark/benchmark.h>

#include <string>

#include "../support/word_salad.h"
#include "formats/ppmd.h"

namespace {

constexpr size_t data_size = 4 << 20;
constexpr unsigned order = 6;
constexpr uint32_t memory = 16 << 20;

const std::string &sample()
{
    static const std::string data = bench_support::word_salad(data_size);
    return data;
}

class string_sink final : public ppmd_byte_sink {
public:
    void write_byte(uint8_t byte) override { data.push_back(static_cast<char>(byte)); }
    std::string data;
};

class string_source final : public ppmd_byte_source {
public:
    // Keeps a reference, not a copy: the string must outlive the source.
    explicit string_source(const std::string &data) : data_(data) {}
    // Past the end it supplies zeros, so a decoder reading ahead of the packed data stays within
    // the string.
    uint8_t read_byte() override { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }

private:
    const std::string &data_;
    size_t pos_ = 0;
};

// Only the bytes of `in` are coded, with no end symbol, so a decoder has to know how many to ask
// for. The flush comes after the last symbol and before the sink is copied, as the range coder can
// still hold output until then.
std::string encode(const std::string &in)
{
    ppmd_h_model model;
    model.allocate(memory);
    string_sink sink;
    ppmd_range_encoder encoder(sink);
    encoder.start();
    model.initialise(order);
    for (char c : in)
        model.encode_symbol(encoder, static_cast<uint8_t>(c));
    encoder.flush();
    return sink.data;
}

void ppmd_h_encode(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(encode(sample()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(ppmd_h_encode)->Unit(benchmark::kMillisecond);

void ppmd_h_decode(benchmark::State &state)
{
    const std::string packed = encode(sample());
    for (auto _ : state) {
        // The model adapts to the symbols it codes, so each round needs a new one with the order
        // and memory used in encode(); otherwise its predictions would part from the encoder's.
        ppmd_h_model model;
        model.allocate(memory);
        string_source source(packed);
        ppmd_range_decoder decoder(ppmd_range_kind::seven_zip, source);
        decoder.start();
        model.initialise(order);
        // Using each decoded symbol keeps the compiler from dropping the decoding.
        size_t sum = 0;
        for (size_t i = 0; i < data_size; i++)
            sum += static_cast<size_t>(model.decode_symbol(decoder));
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(ppmd_h_decode)->Unit(benchmark::kMillisecond);

}  // namespace
