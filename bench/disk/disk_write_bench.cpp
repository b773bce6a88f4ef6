// The disk writer's per-entry path: the checks every extracted name passes
// (no system call but the current directory), and whole entries (header,
// data, finish) written as small files into a tmpfs directory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/handle.h"
#include "disk/path_checks.h"
#include "tessarolin/archive.h"
#include "tessarolin/disk.h"

namespace {

namespace fs = std::filesystem;

constexpr int entries = 2000;
constexpr int directories = 200;
constexpr size_t file_size = 3000;
constexpr int extract_flags = EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT;

// In archive order: the files of one directory after each other.
std::string file_name(int i)
{
    return "tree/dir" + std::to_string(i / (entries / directories)) + "/file" + std::to_string(i) + ".txt";
}

// A fresh directory on tmpfs (else the temporary directory) that is the
// current directory while it lives.
class scratch_directory {
public:
    scratch_directory()
    {
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path_ = base / ("fennox-bench-disk-" + std::to_string(std::random_device()()));
        fs::remove_all(path_);
        fs::create_directories(path_);
        previous_ = fs::current_path();
        fs::current_path(path_);
    }
    ~scratch_directory()
    {
        fs::current_path(previous_);
        fs::remove_all(path_);
    }
    void empty()
    {
        for (const auto &child : fs::directory_iterator(path_))
            fs::remove_all(child.path());
    }

private:
    fs::path path_;
    fs::path previous_;
};

// sanitize_path, absolute_long_name and the symlink walk of regular files
// in existing directories, each directory checked once.
void disk_write_name_checks(benchmark::State &state)
{
    scratch_directory scratch;
    std::vector<std::u16string> names;
    for (int i = 0; i < entries; ++i) {
        std::string narrow = file_name(i);
        fs::create_directories(fs::path(narrow).parent_path());
        names.emplace_back(narrow.begin(), narrow.end());
    }
    archive_handle handle;
    archive_wstring name;
    archive_wstring checked;
    wstring16 cwd;
    for (auto _ : state) {
        for (const std::u16string &n : names) {
            archive_string_empty(&name);
            archive_string_append(&name, n.data(), n.size());
            sanitize_path(&handle, &name, extract_flags);
            bool cwd_known = current_directory(cwd);
            absolute_long_name(&name, cwd_known ? &cwd : nullptr);
            symlink_check r = check_path_symlinks(&handle, &name, false, false, &checked, extract_flags,
                                                  cwd_known ? &cwd : nullptr, true);
            archive_string_empty(&checked);
            archive_string_append(&checked, name.s, r.checked_length);
            benchmark::DoNotOptimize(r.status);
        }
    }
    archive_string_free(&name);
    archive_string_free(&checked);
    archive_string_free(&handle.error_string);
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(disk_write_name_checks)->Unit(benchmark::kMicrosecond);

// Whole entries as the extraction glue sends them: 2,000 files of 3,000
// bytes in 200 directories, the directories made on the way.
void disk_write_small_files(benchmark::State &state)
{
    scratch_directory scratch;
    const std::string body(file_size, 'x');
    std::vector<std::string> names;
    for (int i = 0; i < entries; ++i)
        names.push_back(file_name(i));
    archive_entry *entry = archive_entry_new(nullptr);
    for (auto _ : state) {
        state.PauseTiming();
        scratch.empty();
        state.ResumeTiming();
        archive_handle *w = archive_write_disk_create();
        archive_write_disk_set_flags(w, extract_flags);
        for (const std::string &n : names) {
            archive_entry_clear(entry);
            archive_entry_copy_pathname(entry, n.c_str());
            archive_entry_set_mode(entry, AE_IFREG | 0644);
            archive_entry_set_size(entry, static_cast<int64_t>(file_size));
            archive_entry_set_mtime(entry, 1700000000, 0);
            if (archive_write_header(w, entry) != AR_OK ||
                archive_write_data_block(w, body.data(), body.size(), 0) != AR_OK ||
                archive_write_finish_entry(w) != AR_OK) {
                state.SkipWithError(archive_error_string(w));
                break;
            }
        }
        archive_write_free(w);
    }
    archive_entry_free(entry);
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(disk_write_small_files)->Unit(benchmark::kMillisecond);

}  // namespace
