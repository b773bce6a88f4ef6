// Helpers of the external-program filter tests: reading and writing whole
// streams through a handle, stub programs first on the search path.
#ifndef TESTS_FILTERS_PROGRAM_SUPPORT_H
#define TESTS_FILTERS_PROGRAM_SUPPORT_H

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>

#include "filters/filter_streams.h"
#include "read/read_handle.h"
#include "support/harness.h"
#include "tessarolin/archive.h"
#include "write/write_handle.h"

namespace program_testing {

// What reading a stream as one raw "data" entry gave.
struct read_outcome {
    int open = AR_FATAL;
    int data = AR_FATAL;  // the last archive_read_data_block result
    int close = AR_FATAL;
    std::string bytes;
    std::string error;  // the error text after the first failure
    std::string filter_name;  // the top filter
    int32_t filter_code = -1;
    int filters = 0;  // archive_filter_count
};

inline std::string error_of(archive_handle *h)
{
    const char *e = archive_error_string(h);
    return e != nullptr ? e : "";
}

// Reads `input` with the bidders `setup` registers and the raw and empty
// formats, to its end; unlike filter_streams::read_through, the setup may
// capture (a command) and the close's verdict is kept.
inline read_outcome read_stream(const std::string &input, const std::function<void(archive_handle *)> &setup)
{
    read_outcome out;
    filter_streams::memory_input in{input, 8192};
    archive_handle *h = archive_read_new();
    setup(h);
    archive_read_support_format_raw(h);
    archive_read_support_format_empty(h);
    archive_read_set_read_callback(h, filter_streams::read_memory);
    archive_read_set_callback_data2(h, &in);
    out.open = archive_read_open(h);
    if (out.open != AR_OK) {
        out.error = error_of(h);
    } else {
        out.filters = archive_filter_count(h);
        out.filter_name = archive_filter_name(h, 0) ? archive_filter_name(h, 0) : "";
        out.filter_code = archive_filter_code(h, 0);
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(h, &entry);
        if (r == AR_OK) {
            const void *block;
            size_t size;
            int64_t offset;
            while ((r = archive_read_data_block(h, &block, &size, &offset)) == AR_OK)
                out.bytes.append(static_cast<const char *>(block), size);
        }
        out.data = r;
        if (r < AR_OK)
            out.error = error_of(h);
    }
    out.close = archive_read_close(h);
    if (out.error.empty() && out.close != AR_OK)
        out.error = error_of(h);
    archive_read_free(h);
    return out;
}

// What writing bytes through the filters `setup` adds gave.
struct write_outcome {
    int open = AR_FATAL;
    int write = AR_FATAL;
    int close = AR_FATAL;
    std::string bytes;
    std::string error;
};

inline write_outcome write_stream(const std::string &data, const std::function<void(archive_handle *)> &setup)
{
    write_outcome out;
    archive_handle *h = archive_write_new();
    setup(h);
    archive_write_set_bytes_in_last_block(h, 1);
    out.open = archive_write_open(h, &out.bytes, nullptr, filter_streams::append_to_string, nullptr, nullptr);
    if (out.open == AR_OK) {
        out.write = __archive_write_emit(as_write(h), data.data(), data.size());
        if (out.write != AR_OK)
            out.error = error_of(h);
    } else {
        out.error = error_of(h);
    }
    out.close = archive_write_close(h);
    if (out.error.empty() && out.close != AR_OK)
        out.error = error_of(h);
    archive_write_free(h);
    return out;
}

// Text with structure, compressible by every program.
inline std::string sample_data(size_t size)
{
    std::mt19937 random(11);
    std::string data;
    while (data.size() < size)
        data += "entry " + std::to_string(random() % 5000) + " holds " + std::to_string(random()) + "\n";
    data.resize(size);
    return data;
}

// A directory of stub programs put first on PATH for the object's life.
// Each stub records its arguments as "[a][b]" in <dir>/<name>.args, then
// acts as STUB_MODE says: "copy" (the default) copies input to output,
// "exit3" copies and then exits with status 3, "kill" ends itself
// with SIGKILL, "quit" exits at once without reading.
class stub_path {
public:
    stub_path() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~stub_path()
    {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("STUB_MODE");
    }

    void add(const std::string &name) const
    {
        std::string log = (dir_ / (name + ".args")).string();
        auto path = dir_.write(name, "#!/bin/sh\n"
                                     "printf '[%s]' \"$@\" > '" + log + "'\n"
                                     "case \"$STUB_MODE\" in\n"
                                     "  exit3) cat; exit 3 ;;\n"
                                     "  kill) kill -9 $$ ;;\n"
                                     "  quit) exit 0 ;;\n"
                                     "esac\n"
                                     "exec cat\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string arguments(const std::string &name) const { return testing_support::read_file(dir_ / (name + ".args")); }
    static void mode(const char *m) { ::setenv("STUB_MODE", m, 1); }
    const testing_support::scratch_dir &dir() const { return dir_; }

private:
    testing_support::scratch_dir dir_;
    std::string old_path_;
};

}  // namespace program_testing

#endif
