// The per-entry paths of tar in memory: formatting ustar headers for many
// small files (and restricted pax headers for names given in their wide form,
// as the disk reader gives them), and parsing them back through the
// read-ahead buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "../support/memory_client.h"
#include "tessarolin/archive.h"

namespace {

constexpr int entries = 2000;
constexpr size_t file_size = 3000;  // a small file: the header work dominates

ar_ssize_t append_to_string(archive_handle *, void *data, const void *buffer, size_t length)
{
    static_cast<std::string *>(data)->append(static_cast<const char *>(buffer), length);
    return static_cast<ar_ssize_t>(length);
}

// With `wide`, the names are set in their wide form.
std::string make_archive(int (*select)(archive_handle *) = archive_write_set_format_ustar, bool wide = false)
{
    static const std::string body(file_size, 'x');
    std::string bytes;
    bytes.reserve(entries * (file_size + 1024) + 20480);  // the sink costs no reallocation
    archive_handle *a = archive_write_new();
    select(a);
    archive_write_open(a, &bytes, nullptr, append_to_string, nullptr, nullptr);
    archive_entry *entry = archive_entry_new(nullptr);
    for (int i = 0; i < entries; ++i) {
        archive_entry_clear(entry);
        std::string name = "tree/dir" + std::to_string(i % 200) + "/file" + std::to_string(i) + ".txt";
        if (wide)
            archive_entry_copy_pathname_w(entry, std::u16string(name.begin(), name.end()).c_str());
        else
            archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_mode(entry, 0100644);
        archive_entry_set_size(entry, static_cast<int64_t>(file_size));
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_write_header(a, entry);
        archive_write_data(a, body.data(), body.size());
    }
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return bytes;
}

void ustar_write_entries(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(make_archive().size());
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(ustar_write_entries)->Unit(benchmark::kMicrosecond);

void pax_write_entries(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(make_archive(archive_write_set_format_pax_restricted, true).size());
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(pax_write_entries)->Unit(benchmark::kMicrosecond);

void tar_read_entries(benchmark::State &state)
{
    const std::string archive = make_archive();
    for (auto _ : state) {
        bench_support::memory_input in{&archive, 10240};
        archive_handle *a = bench_support::open_memory(in, archive_read_support_format_tar);
        archive_entry *entry;
        int count = 0;
        while (archive_read_next_header(a, &entry) == AR_OK)
            ++count;
        archive_read_free(a);
        if (count != entries)
            state.SkipWithError("not every header was read");
    }
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(tar_read_entries)->Unit(benchmark::kMicrosecond);

}  // namespace
