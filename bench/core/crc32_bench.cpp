// CRC-32 over 8 MiB, as every gzip, zip and 7-Zip stage runs it on its data,
// next to zlib's own table-driven crc32 on the same bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include <zlib.h>

#include "core/crc32.h"

namespace {

const std::vector<unsigned char> &sample()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(8 << 20);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
        return b;
    }();
    return bytes;
}

void crc32_ours(benchmark::State &state)
{
    const auto &data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(checksum_crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(crc32_ours);

void crc32_zlib(benchmark::State &state)
{
    const auto &data = sample();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(crc32_zlib);

}  // namespace
