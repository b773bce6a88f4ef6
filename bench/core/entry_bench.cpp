// The entry record's per-entry work: clearing it for the next header and
// copying it for the disk writer, with the texts of a small file.
#include <benchmark/benchmark.h>

#include "core/entry.h"
#include "tessarolin/entry.h"

namespace {

void fill(archive_entry *entry)
{
    archive_entry_copy_pathname(entry, "tree/dir123/file04567.txt");
    archive_entry_copy_uname(entry, "someone");
    archive_entry_copy_gname(entry, "staff");
    archive_entry_set_mode(entry, 0100644);
    archive_entry_set_size(entry, 8192);
    archive_entry_set_mtime(entry, 1700000000, 0);
}

void entry_clear_and_fill(benchmark::State &state)
{
    archive_entry *entry = archive_entry_new(nullptr);
    for (auto _ : state) {
        archive_entry_clear_keeping_handle(entry);
        fill(entry);
        benchmark::DoNotOptimize(entry);
    }
    archive_entry_free(entry);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(entry_clear_and_fill);

void entry_copy_into(benchmark::State &state)
{
    archive_entry *entry = archive_entry_new(nullptr);
    archive_entry *copy = archive_entry_new(nullptr);
    fill(entry);
    for (auto _ : state)
        benchmark::DoNotOptimize(archive_entry_copy_into(copy, entry));
    archive_entry_free(copy);
    archive_entry_free(entry);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(entry_copy_into);

}  // namespace
