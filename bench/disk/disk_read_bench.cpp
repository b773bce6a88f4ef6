// The per-entry path of creating from the disk: the disk reader's walk of
// 2,000 small files (listing, information, data reads), alone and feeding
// the restricted pax writer into a sink that only counts; then into a sink
// that takes runs of blocks as a regular file does, the data copied or read
// straight into the output buffer. The tree is made once below $TMPDIR
// (tmpfs, such as /dev/shm, keeps it in the page cache).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tessarolin/archive.h"
#include "write/write_handle.h"

namespace fs = std::filesystem;

namespace {

constexpr int directories = 20;
constexpr int files_per_directory = 100;

// Files of 1-16 KiB, as in the whole-program comparison.
const fs::path &tree()
{
    static const fs::path root = [] {
        const char *tmp = std::getenv("TMPDIR");
        fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / "fennox-bench-disk-read";
        fs::remove_all(dir);
        const std::string text(16384, 'w');
        for (int d = 0; d < directories; ++d) {
            fs::create_directories(dir / "tree" / std::to_string(d));
            for (int f = 0; f < files_per_directory; ++f) {
                std::ofstream out(dir / "tree" / std::to_string(d) / ("file" + std::to_string(f) + ".txt"));
                out.write(text.data(), 1024 + (d * files_per_directory + f) * 7919 % 15360);
            }
        }
        return dir / "tree";
    }();
    return root;
}

ar_ssize_t count_bytes(archive_handle *, void *data, const void *, size_t length)
{
    *static_cast<size_t *>(data) += length;
    return static_cast<ar_ssize_t>(length);
}

// Walks the tree, entering every directory; each entry is handed to `visit`.
template <typename Visit>
int walk(archive_handle *disk, Visit visit)
{
    archive_read_disk_open(disk, tree().c_str());
    archive_entry *entry = archive_entry_new(disk);
    int entries = 0;
    while (archive_read_next_header2(disk, entry) == AR_OK) {
        if (archive_read_disk_can_descend(disk))
            archive_read_disk_descend(disk);
        visit(entry);
        ++entries;
    }
    archive_entry_free(entry);
    archive_read_close(disk);
    return entries;
}

void disk_read_walk_and_data(benchmark::State &state)
{
    tree();
    archive_handle *disk = archive_read_disk_create();
    int entries = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        entries = walk(disk, [&](archive_entry *) {
            const void *block;
            size_t size;
            int64_t offset;
            while (archive_read_data_block(disk, &block, &size, &offset) == AR_OK)
                bytes += size;
        });
    }
    benchmark::DoNotOptimize(bytes);
    archive_read_free(disk);
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(disk_read_walk_and_data)->Unit(benchmark::kMillisecond);

// The sink stands for a regular file: the handle gathers runs of blocks.
int open_as_regular_file(archive_handle *a, void *)
{
    as_write(a)->output_is_regular_file = true;
    return AR_OK;
}

// The walk into the restricted pax writer over a counting sink opened with
// `open`; with `window`, the data is read straight into the output buffer's
// window while it offers one, else copied in by archive_write_data.
void walk_into_pax(benchmark::State &state, archive_write_open_callback *open, bool window)
{
    tree();
    archive_handle *disk = archive_read_disk_create();
    int entries = 0;
    for (auto _ : state) {
        size_t written = 0;
        archive_handle *a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        archive_write_open(a, &written, open, count_bytes, nullptr, nullptr);
        entries = walk(disk, [&](archive_entry *entry) {
            archive_write_header(a, entry);
            void *free_part;
            size_t room, got;
            while (window && archive_write_data_window(a, &free_part, &room) == AR_OK &&
                   archive_read_disk_data_into(disk, free_part, room, &got) == AR_OK)
                archive_write_data_commit(a, got);
            const void *block;
            size_t size;
            int64_t offset;
            while (archive_read_data_block(disk, &block, &size, &offset) == AR_OK)
                archive_write_data(a, block, size);
        });
        archive_write_close(a);
        archive_write_free(a);
        benchmark::DoNotOptimize(written);
    }
    archive_read_free(disk);
    state.SetItemsProcessed(state.iterations() * entries);
}

void disk_read_into_pax(benchmark::State &state) { walk_into_pax(state, nullptr, false); }
BENCHMARK(disk_read_into_pax)->Unit(benchmark::kMillisecond);

// Over a regular-file sink. Arg 0: the data is copied in by
// archive_write_data; 1: read straight into the output buffer's window.
void disk_read_into_pax_run(benchmark::State &state)
{
    walk_into_pax(state, open_as_regular_file, state.range(0) != 0);
}
BENCHMARK(disk_read_into_pax_run)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
