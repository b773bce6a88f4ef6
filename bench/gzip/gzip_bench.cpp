// The gzip stage against zlib's own minimal deflate and inflate loops on
// the same bytes at the same level: the stage should cost within a few per
// cent of the bare library.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/memory_client.h"
#include "../support/word_salad.h"
#include "tessarolin/archive.h"
#include "write/write_handle.h"

namespace {

constexpr size_t data_size = 8 << 20;
constexpr size_t tar_block = 10240;  // what the tar writer hands the filter
constexpr size_t out_chunk = 64 << 10;

const std::string &sample()
{
    static const std::string data = bench_support::word_salad(data_size);
    return data;
}

std::string zlib_deflate(const std::string &in)
{
    z_stream z{};
    // 15 asks for the largest window, 32 KiB, and the added 16 for a gzip header and trailer
    // instead of zlib's own, so the result can also feed the gzip read stage.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    std::vector<unsigned char> chunk(out_chunk);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int r;
    // All input is handed over at once with Z_FINISH, so deflate returns Z_OK while there is more
    // output to come and Z_STREAM_END after the trailer. Only the output chunk is renewed; what
    // avail_out still counts at the end was not filled.
    do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        r = deflate(&z, Z_FINISH);
        out.append(reinterpret_cast<char *>(chunk.data()), chunk.size() - z.avail_out);
    } while (r == Z_OK);
    deflateEnd(&z);
    return out;
}

size_t zlib_inflate(const std::string &in)
{
    z_stream z{};
    inflateInit2(&z, 15 + 16);
    std::vector<unsigned char> chunk(out_chunk);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    size_t total = 0;
    int r;
    // The bytes are counted and dropped, each round overwriting the chunk. Any result but Z_OK
    // ends the loop; for complete input that is Z_STREAM_END.
    do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        r = inflate(&z, Z_NO_FLUSH);
        total += chunk.size() - z.avail_out;
    } while (r == Z_OK);
    inflateEnd(&z);
    return total;
}

// `data` is the size_t given to archive_write_open. Returning the full length reports the whole
// block as taken.
ar_ssize_t count_bytes(archive_handle *, void *data, const void *, size_t length)
{
    *static_cast<size_t *>(data) += length;
    return static_cast<ar_ssize_t>(length);
}

void deflate_zlib(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(zlib_deflate(sample()).size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(deflate_zlib)->Unit(benchmark::kMillisecond);

void gzip_write_stage(benchmark::State &state)
{
    const std::string &data = sample();
    for (auto _ : state) {
        archive_handle *a = archive_write_new();
        archive_write_add_filter_gzip(a);
        archive_write_set_bytes_in_last_block(a, 1);
        size_t written = 0;
        archive_write_open(a, &written, nullptr, count_bytes, nullptr, nullptr);
        // Feeds the filter directly, with no format set to add headers. 8 MiB makes 819 whole
        // blocks of 10,240 bytes and a last one of 2,048, which std::min cuts to what is left.
        for (size_t at = 0; at < data.size(); at += tar_block)
            __archive_write_emit(as_write(a), data.data() + at, std::min(tar_block, data.size() - at));
        archive_write_close(a);
        archive_write_free(a);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(gzip_write_stage)->Unit(benchmark::kMillisecond);

void inflate_zlib(benchmark::State &state)
{
    const std::string compressed = zlib_deflate(sample());
    for (auto _ : state)
        benchmark::DoNotOptimize(zlib_inflate(compressed));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(inflate_zlib)->Unit(benchmark::kMillisecond);

int support_gzip_raw(archive_handle *a)
{
    archive_read_support_filter_gzip(a);
    return archive_read_support_format_raw(a);
}

void gzip_read_stage(benchmark::State &state)
{
    // Packed by zlib before the timed loop, so only reading is measured and the input does not
    // depend on the gzip write stage.
    const std::string compressed = zlib_deflate(sample());
    for (auto _ : state) {
        // Fresh for each iteration: read_memory moves `pos` forward, so a used record would report
        // the end at once.
        bench_support::memory_input in{&compressed, out_chunk};
        archive_handle *a = bench_support::open_memory(in, support_gzip_raw);
        archive_entry *entry;
        size_t total = 0;
        if (archive_read_next_header(a, &entry) == AR_OK) {
            const void *block;
            size_t size;
            int64_t offset;
            while (archive_read_data_block(a, &block, &size, &offset) == AR_OK)
                total += size;
        }
        archive_read_free(a);
        // A failed header or an error between blocks just ends the reading above; this comparison
        // turns the short count into a reported failure.
        if (total != data_size)
            state.SkipWithError("the stage did not give back the data");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data_size));
}
BENCHMARK(gzip_read_stage)->Unit(benchmark::kMillisecond);

}  // namespace
