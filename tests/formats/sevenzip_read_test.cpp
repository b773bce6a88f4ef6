// The 7-Zip reader on archives made by 7-Zip's 7zz (every method and filter
// decoded here, solid and not, times, modes, links, refusals), on archives
// built here byte by byte (encoded headers, damaged headers, program stubs)
// and on a few of another project's test archives.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/memory_source.h"
#include "tessarolin/archive.h"

// The setups below are written with designated initializers, naming only
// the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
using testing_support::shell;
namespace fs = std::filesystem;
using namespace std::string_literals;

// ---- reading ----

struct read_entry {
    std::string path, symlink, data, fflags;
    uint32_t mode = 0;
    int64_t size = -1, mtime = 0;
    long mtime_ns = 0;
    bool has_atime = false, has_ctime = false, encrypted = false;
    int header_status = 0, data_status = 0;
    int64_t end_offset = 0;  // the offset given with the last block or the end
    std::string data_error;
};

struct outcome {
    int open_status = 0;
    std::vector<read_entry> entries;
    int end_status = 0;  // AR_EOF, or the status that ended the reading
    std::string error;
};

struct read_setup {
    bool seekable = true;
    size_t block = 10240;
    // Which entries to read the data of (by index); the rest are skipped.
    std::function<bool(size_t)> read_data = [](size_t) { return true; };
};

std::string text_or_empty(const char *s) { return s != nullptr ? s : ""; }

outcome read_7z(const std::string &bytes, const read_setup &setup = {})
{
    outcome out;
    archive_handle *h = archive_read_new();
    archive_read_support_format_7zip(h);
    testing_support::memory_source input{&bytes, setup.block};
    testing_support::read_from_memory(h, &input);
    if (setup.seekable)
        archive_read_set_seek_callback(h, testing_support::seek_memory_block);
    out.open_status = archive_read_open(h);
    int r = out.open_status;
    while (r == AR_OK || r == AR_WARN) {
        archive_entry *entry = nullptr;
        r = archive_read_next_header(h, &entry);
        if (r != AR_OK && r != AR_WARN)
            break;
        read_entry e;
        e.header_status = r;
        e.path = text_or_empty(archive_entry_pathname(entry));
        e.symlink = text_or_empty(archive_entry_symlink(entry));
        e.fflags = text_or_empty(archive_entry_fflags_text(entry));
        e.mode = archive_entry_mode(entry);
        e.size = archive_entry_size(entry);
        e.mtime = archive_entry_mtime(entry);
        e.mtime_ns = archive_entry_mtime_nsec(entry);
        e.has_atime = archive_entry_atime_is_set(entry);
        e.has_ctime = archive_entry_ctime_is_set(entry);
        e.encrypted = archive_entry_is_data_encrypted(entry);
        if (setup.read_data(out.entries.size())) {
            const void *p = nullptr;
            size_t size = 0;
            int64_t offset = 0;
            while ((e.data_status = archive_read_data_block(h, &p, &size, &offset)) == AR_OK ||
                   e.data_status == AR_WARN) {
                EXPECT_EQ(offset, static_cast<int64_t>(e.data.size()));
                e.data.append(static_cast<const char *>(p), size);
                if (e.data_status == AR_WARN) {
                    e.data_error = text_or_empty(archive_error_string(h));
                    break;
                }
            }
            e.end_offset = offset;
            if (e.data_status != AR_EOF && e.data_status != AR_WARN)
                e.data_error = text_or_empty(archive_error_string(h));
        }
        out.entries.push_back(e);
        if (e.data_status == AR_FATAL) {
            r = AR_FATAL;
            break;
        }
    }
    out.end_status = r;
    if (r != AR_EOF)
        out.error = text_or_empty(archive_error_string(h));
    archive_read_free(h);
    return out;
}

// ---- inputs and 7zz ----

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Code-like bytes: many E8/E9 calls and jumps to nearby targets.
std::string branchy_bytes(size_t n)
{
    std::mt19937 rng(777);
    std::string s;
    while (s.size() < n) {
        const unsigned k = rng() % 8;
        if (k < 2) {
            s += static_cast<char>(k == 0 ? 0xE8 : 0xE9);
            const int32_t rel = static_cast<int32_t>(rng() % 65536) - 32768;
            for (int i = 0; i < 4; ++i)
                s += static_cast<char>((static_cast<uint32_t>(rel) >> (8 * i)) & 0xFF);
        } else {
            s += static_cast<char>(rng() % 256);
        }
    }
    s.resize(n);
    return s;
}

struct input_file {
    std::string name, data;
};

// A tree with files big enough to cross the decoder's buffers, an empty
// file and an empty directory.
std::vector<input_file> sample_files()
{
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i) + " of the sample text\n";
    return {{"src/random.bin", random_bytes(100001, 5)},
            {"src/code.bin", branchy_bytes(100000)},
            {"src/sub/text.txt", text},
            {"src/empty.txt", ""},
            {"src/small", "hello\n"}};
}

// The data of the input called `name`; none for a directory.
std::string data_of(const std::vector<input_file> &files, const std::string &name)
{
    for (const input_file &f : files)
        if (f.name == name)
            return f.data;
    return "";
}

void write_inputs(const scratch_dir &dir, const std::vector<input_file> &files)
{
    for (const input_file &f : files)
        dir.write(f.name, f.data);
    fs::create_directories(dir / "src/emptydir");
}

// Runs 7zz in `dir` with a plain header; answers the archive's bytes.
std::string make_7z(const scratch_dir &dir, const std::string &options, const std::string &operands = "src")
{
    fs::remove(dir / "a.7z");
    shell(dir.path(), "7zz a -bd -bso0 -mhc=off " + options + " a.7z " + operands);
    return read_file(dir / "a.7z");
}

const read_entry *find(const outcome &r, const std::string &path)
{
    for (const read_entry &e : r.entries)
        if (e.path == path)
            return &e;
    return nullptr;
}

// Every input is there with its data, plus the directories.
void expect_sample(const outcome &r, const std::vector<input_file> &files)
{
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), files.size() + 3);  // src/, src/sub/, src/emptydir/
    for (const input_file &f : files) {
        SCOPED_TRACE(f.name);
        const read_entry *e = find(r, f.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mode & AE_IFMT, static_cast<uint32_t>(AE_IFREG));
        EXPECT_EQ(e->size, static_cast<int64_t>(f.data.size()));
        EXPECT_EQ(e->data_status, AR_EOF) << e->data_error;
        EXPECT_TRUE(e->data == f.data);
    }
    for (const char *dir : {"src/", "src/sub/", "src/emptydir/"}) {
        const read_entry *e = find(r, dir);
        ASSERT_NE(e, nullptr) << dir;
        EXPECT_EQ(e->mode & AE_IFMT, static_cast<uint32_t>(AE_IFDIR));
    }
}

TEST(SevenZipRead, MethodsAndFiltersOf7zzDecode)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    const std::vector<input_file> files = sample_files();
    write_inputs(dir, files);
    const char *recipes[] = {
        "-m0=Copy",
        "-m0=Deflate",
        "-m0=Deflate -ms=off",
        "-mf=off -m0=BCJ -m1=Copy",
        "-mf=off -m0=BCJ -m1=Deflate -ms=off",
        "-mf=off -m0=PPC -m1=Copy",
        "-mf=off -m0=IA64 -m1=Deflate",
        "-mf=off -m0=ARM -m1=Copy",
        "-mf=off -m0=ARMT -m1=Deflate",
        "-mf=off -m0=SPARC -m1=Copy",
        "-mf=off -m0=ARM64 -m1=Deflate",
        "-mf=off -m0=RISCV -m1=Copy",
        "-mf=off -m0=Delta:4 -m1=Copy",
        "-mf=off -m0=Delta:3 -m1=Deflate",
        // Four streams: main by Deflate, call and jump stored, range raw.
        "-mf=off -m0=BCJ2 -m1=Deflate -m2=Copy -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3",
        "-mf=off -m0=BCJ2 -m1=Deflate -m2=Deflate -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3 -ms=off",
        // Two coders: call, jump and range streams packed as they are.
        "-mf=off -m0=BCJ2 -m1=Copy -mb0s0:1",
    };
    for (const char *recipe : recipes) {
        SCOPED_TRACE(recipe);
        const std::string archive = make_7z(dir, recipe);
        expect_sample(read_7z(archive), files);
    }
}

TEST(SevenZipRead, PpmdFoldersOf7zzDecode)
{
    // Smaller inputs: the model is slow under the sanitizers.
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    std::vector<input_file> files = sample_files();
    files.erase(files.begin());  // the random bytes
    files[0].data.resize(30000);  // code
    write_inputs(dir, files);
    const char *recipes[] = {
        "-m0=PPMd",
        // One folder per file, each with a new model of its own order.
        "-m0=PPMd:o=32:mem=1m -ms=off",
        // A model that runs out of memory and restarts.
        "-m0=PPMd:o=16:mem=64k",
        "-mf=off -m0=BCJ -m1=PPMd",
        "-mf=off -m0=BCJ2 -m1=PPMd -m2=PPMd -m3=Copy -mb0s0:1 -mb0s1:2 -mb0s2:3",
    };
    for (const char *recipe : recipes) {
        SCOPED_TRACE(recipe);
        expect_sample(read_7z(make_7z(dir, recipe)), files);
    }
    // A gigabyte model for 2000 bytes: the reader allocates what they can
    // fill, and decodes the same.
    dir.write("few", files[1].data.substr(0, 2000));
    const outcome r = read_7z(make_7z(dir, "-m0=PPMd:mem=1g", "few"));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_TRUE(r.entries[0].data == files[1].data.substr(0, 2000));
}

TEST(SevenZipRead, SmallBlocksAndSkipsAcrossSolidFolders)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    const std::vector<input_file> files = sample_files();
    write_inputs(dir, files);
    for (const char *recipe : {"-m0=Deflate", "-mf=off -m0=BCJ -m1=Copy", "-m0=Copy"}) {
        SCOPED_TRACE(recipe);
        const std::string archive = make_7z(dir, recipe);
        // Every other entry read: the others are skipped, before and after
        // the folder was set up.
        for (size_t first : {0, 1}) {
            read_setup setup;
            setup.block = 1000;
            setup.read_data = [first](size_t i) { return i % 2 == first; };
            const outcome r = read_7z(archive, setup);
            EXPECT_EQ(r.end_status, AR_EOF) << r.error;
            for (size_t i = first; i < r.entries.size(); i += 2)
                EXPECT_TRUE(r.entries[i].data == data_of(files, r.entries[i].path)) << r.entries[i].path;
        }
        // Only the last file: all skips wait for its folder.
        read_setup last;
        const outcome listing = read_7z(archive, {.read_data = [](size_t) { return false; }});
        const size_t n = listing.entries.size();
        last.read_data = [n](size_t i) { return i + 1 == n; };
        const outcome r = read_7z(archive, last);
        ASSERT_EQ(r.entries.size(), n);
        EXPECT_TRUE(r.entries[n - 1].data == data_of(files, r.entries[n - 1].path));
    }
}

TEST(SevenZipRead, TimesModesAttributesAndLinks)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    dir.write("src/exec", "#!/bin/sh\n");
    dir.write("src/readonly", "ro");
    dir.write("src/plain", "plain");
    shell(dir.path(), "chmod 755 src/exec && chmod 444 src/readonly && chmod 640 src/plain && "
                      "ln -s plain src/link && mkdir src/d && chmod 750 src/d && "
                      "touch -d @1620284889.123456789 src/plain");
    const std::string archive = make_7z(dir, "-m0=Copy -snl -mtc=on -mta=on");
    const outcome r = read_7z(archive);
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    struct expected {
        const char *path;
        uint32_t mode;
    };
    for (const expected &x : {expected{"src/exec", 0100755}, {"src/readonly", 0100444}, {"src/plain", 0100640},
                              {"src/link", 0120777}, {"src/d/", 040750}}) {
        const read_entry *e = find(r, x.path);
        ASSERT_NE(e, nullptr) << x.path;
        EXPECT_EQ(e->mode, x.mode) << x.path;
        EXPECT_TRUE(e->has_atime && e->has_ctime) << x.path;
    }
    const read_entry *plain = find(r, "src/plain");
    EXPECT_EQ(plain->mtime, 1620284889);
    EXPECT_EQ(plain->mtime_ns, 123456700);  // 100-ns units
    const read_entry *link = find(r, "src/link");
    EXPECT_EQ(link->symlink, "plain");
    EXPECT_EQ(link->size, 0);
    EXPECT_EQ(link->end_offset, 0);  // the target was the data: none is left
    // 7zz keeps the read-only attribute beside the mode.
    EXPECT_EQ(find(r, "src/readonly")->fflags, "rdonly");
}

TEST(SevenZipRead, RefusedMethodsAndEncryption)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    dir.write("src/a.txt", std::string(5000, 'a'));
    dir.write("src/b.txt", "b");
    struct refusal {
        const char *options;
        bool entries_list;  // the header is plain, the data refused
        int data_status;
        const char *message;
    };
    const refusal cases[] = {
        {"-m0=LZMA", true, AR_FATAL, "LZMA codec is unsupported"},
        {"-m0=LZMA2", true, AR_FATAL, "LZMA codec is unsupported"},
        {"-m0=BZip2", true, AR_FATAL, "BZ2 codec is unsupported"},
        {"-m0=Copy -psecret", true, AR_FAILED, "The file content is encrypted, but currently not supported"},
        {"-m0=Copy -mhc=on", false, 0, "LZMA codec is unsupported"},
        {"-m0=Copy -mhe=on -psecret", false, 0, "The archive header is encrypted, but currently not supported"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.options);
        const outcome r = read_7z(make_7z(dir, c.options));
        if (!c.entries_list) {
            EXPECT_EQ(r.error, c.message);
            EXPECT_EQ(r.end_status, AR_FATAL);
            EXPECT_TRUE(r.entries.empty());
            continue;
        }
        const read_entry *e = find(r, "src/a.txt");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->data_status, c.data_status);
        EXPECT_EQ(e->data_error, c.message);
        EXPECT_EQ(e->encrypted, c.data_status == AR_FAILED);
        // Listing alone decodes nothing, so every entry lists.
        const outcome listing = read_7z(make_7z(dir, c.options), {.read_data = [](size_t) { return false; }});
        EXPECT_EQ(listing.end_status, AR_EOF) << listing.error;
        EXPECT_EQ(listing.entries.size(), 3u);
    }
}

TEST(SevenZipRead, NonSeekableSourceListsButCannotGoBackForData)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    dir.write("src/a.txt", "alpha");
    const std::string archive = make_7z(dir, "-m0=Copy");
    const outcome listing = read_7z(archive, {.seekable = false, .read_data = [](size_t) { return false; }});
    EXPECT_EQ(listing.end_status, AR_EOF) << listing.error;
    EXPECT_EQ(listing.entries.size(), 2u);
    const outcome r = read_7z(archive, {.seekable = false});
    EXPECT_EQ(r.end_status, AR_FATAL);
    EXPECT_EQ(r.error, "Seek error");
}

TEST(SevenZipRead, FennoxListsAndExtracts)
{
    ASSERT_TRUE(testing_support::have_program("7zz"));
    scratch_dir dir;
    const std::vector<input_file> files = sample_files();
    write_inputs(dir, files);
    shell(dir.path(), "touch -d @1580702706 src/small");
    make_7z(dir, "-mf=off -m0=BCJ -m1=Deflate");
    const auto list = run_fennox({"-tf", (dir / "a.7z").string()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(testing_support::lines(list.out).size(), files.size() + 3);
    fs::create_directories(dir / "out");
    const auto x = run_fennox({"-xf", (dir / "a.7z").string(), "-C", (dir / "out").string()});
    EXPECT_EQ(x.status, 0) << x.err;
    for (const input_file &f : files)
        EXPECT_TRUE(read_file(dir / "out" / f.name) == f.data) << f.name;
    EXPECT_TRUE(fs::is_directory(dir / "out/src/emptydir"));
    const auto when = fs::last_write_time(dir / "out/src/small") - fs::last_write_time(dir / "src/small");
    EXPECT_EQ(when.count(), 0);
}

TEST(SevenZipRead, ArchivesOfOurWriter)
{
    scratch_dir dir;
    const std::vector<input_file> files = sample_files();
    write_inputs(dir, files);
    for (const char *compression : {"store", "deflate", "ppmd"}) {
        SCOPED_TRACE(compression);
        fs::remove(dir / "o.7z");
        const auto c = run_fennox({"-cf", "o.7z", "--format", "7zip", "--options",
                                   std::string("7zip:compression=") + compression, "src"},
                                  {.cwd = dir.path()});
        ASSERT_EQ(c.status, 0) << c.err;
        expect_sample(read_7z(read_file(dir / "o.7z")), files);
    }
}

// ---- archives built here ----

void put_le(std::string *s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 7z variable-length number.
std::string num(uint64_t v)
{
    std::string s;
    int extra = 0;
    while (extra < 8 && v >= (uint64_t{1} << (7 * (extra + 1))))
        ++extra;
    const uint8_t first = static_cast<uint8_t>(0xFF00 >> extra);
    s.push_back(static_cast<char>(extra == 8 ? 0xFF : first | (v >> (8 * extra))));
    put_le(&s, v, extra);
    return s;
}

uint32_t crc(const std::string &s)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

std::string crc_bytes(const std::string &s)
{
    std::string out;
    put_le(&out, crc(s), 4);
    return out;
}

// Signature, start header and the next header behind the packed bytes.
std::string wrap(const std::string &packed, const std::string &header, uint64_t header_offset = UINT64_MAX)
{
    std::string tail;
    put_le(&tail, header_offset == UINT64_MAX ? packed.size() : header_offset, 8);
    put_le(&tail, header.size(), 8);
    put_le(&tail, crc(header), 4);
    std::string out("7z\xBC\xAF\x27\x1C\x00\x04", 8);
    put_le(&out, crc(tail), 4);
    return out + tail + packed + header;
}

std::string utf16(const std::string &name)
{
    std::string s;
    for (char c : name)
        s += std::string{c, '\0'};
    return s + std::string(2, '\0');
}

// Streams information of one Copy folder of `size` bytes at `position`.
std::string copy_streams(uint64_t position, uint64_t size, const std::string &data)
{
    return "\x06" + num(position) + "\x01\x09" + num(size) + std::string("\x00\x07\x0B\x01\x00\x01\x01\x00\x0C", 9) +
           num(size) + "\x0A\x01" + crc_bytes(data) + std::string(2, '\0');
}

// A header with one file "a" holding `data` stored in one folder.
std::string one_file_header(const std::string &data)
{
    return "\x01\x04" + copy_streams(0, data.size(), data) + "\x05\x01\x11" + num(1 + 4) + '\0' + utf16("a") +
           std::string(2, '\0');
}

TEST(SevenZipRead, EncodedHeadersOfCopyAndDeflate)
{
    const std::string data = "encoded header payload";
    const std::string header = one_file_header(data);
    // The header stored in a folder of its own behind the data.
    const std::string stored = wrap(data + header, "\x17" + copy_streams(data.size(), header.size(), header));
    // And deflated.
    std::string deflated(1024, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(header.data()));
    z.avail_in = static_cast<uInt>(header.size());
    z.next_out = reinterpret_cast<Bytef *>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    deflate(&z, Z_FINISH);
    deflated.resize(z.total_out);
    deflateEnd(&z);
    const std::string deflate_info = "\x06" + num(data.size()) + "\x01\x09" + num(deflated.size()) +
                                     std::string("\x00\x07\x0B\x01\x00\x01\x03\x04\x01\x08\x0C", 11) +
                                     num(header.size()) + "\x0A\x01" + crc_bytes(header) + std::string(2, '\0');
    const std::string packed = wrap(data + deflated, "\x17" + deflate_info);
    for (const std::string *archive : {&stored, &packed}) {
        const outcome r = read_7z(*archive);
        EXPECT_EQ(r.end_status, AR_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].path, "a");
        EXPECT_EQ(r.entries[0].data, data);
    }
}

TEST(SevenZipRead, StartHeaderAndHeaderFaults)
{
    const std::string data = "hello";
    const std::string good = wrap(data, one_file_header(data));
    ASSERT_EQ(read_7z(good).end_status, AR_EOF);
    struct fault {
        const char *what;
        std::function<std::string()> make;
        const char *message;  // of the failing read_header (or open, for bid failures)
    };
    auto patched = [&](size_t at, char value) {
        std::string s = good;
        s[at] = value;
        return s;
    };
    // A header with its bytes changed and its CRCs made to match.
    auto rewrapped = [&](const std::string &header) { return wrap(data, header); };
    const std::string files_tail = std::string("\x05\x01\x11", 3) + num(5) + '\0' + utf16("a") + std::string(2, '\0');
    const fault faults[] = {
        {"six signature bytes", [&] { return good.substr(0, 6); }, "Truncated 7-Zip file header"},
        {"start header CRC", [&] { return patched(8, good[8] ^ 1); }, "Header CRC error"},
        {"header CRC", [&] { return patched(good.size() - 6, 'c'); }, "Malformed 7-Zip archive"},
        {"truncated header", [&] { return good.substr(0, good.size() - 6); }, "Damaged 7-Zip archive"},
        {"header out of the file", [&] { return wrap(data, one_file_header(data), 1000); }, "Seek error"},
        {"first header byte", [&] { return rewrapped("\x05" + one_file_header(data).substr(1)); },
         "Unexpected Property ID = 5"},
        {"no final End", [&] { return rewrapped(one_file_header(data).substr(0, one_file_header(data).size() - 1)); },
         "Malformed 7-Zip archive"},
        {"files over the count limit", [&] { return rewrapped("\x01\x05" + num(100000001)); }, "Damaged 7-Zip archive"},
        {"files the header cannot hold",
         [&] { return rewrapped("\x01\x05" + num(100000000) + std::string(2, '\0')); }, "Damaged 7-Zip archive"},
        {"pack streams the header cannot hold",
         [&] { return rewrapped("\x01\x04\x06\x00"s + num(99999999) + "\x09\x05" + std::string(3, '\0')); },
         "Damaged 7-Zip archive"},
        {"folders the header cannot hold",
         [&] { return rewrapped("\x01\x04\x07\x0B" + num(5000000) + std::string(3, '\0')); },
         "Damaged 7-Zip archive"},
        {"five coders",
         [&] {
             return rewrapped("\x01\x04\x06\x00\x01\x09\x05\x00\x07\x0B\x01\x00\x05"s + std::string(5 * 2, '\x01') +
                              files_tail);
         },
         "Damaged 7-Zip archive"},
        {"more bind pairs than in-streams",
         [&] {
             // One coder with no in-stream and two out-streams.
             return rewrapped(std::string("\x01\x04\x06\x00\x01\x09\x05\x00\x07\x0B\x01\x00\x01\x11\x00\x00\x02", 17) +
                              "\x01\x00"s + files_tail);
         },
         "Damaged 7-Zip archive"},
        {"pack stream past the header",
         [&] { return rewrapped("\x01\x04" + copy_streams(1, data.size(), data) + files_tail); },
         "Damaged 7-Zip archive"},
        {"huge pack size",
         [&] { return rewrapped("\x01\x04" + copy_streams(3, UINT64_MAX >> 1, data) + files_tail); },
         "Damaged 7-Zip archive"},
        {"substream sizes above the folder's",
         [&] {
             std::string streams = copy_streams(0, data.size(), data);
             streams.pop_back();  // the streams' End: substreams follow
             return rewrapped("\x01\x04" + streams + "\x08\x0D\x02\x09" + num(6) + std::string(2, '\0') +
                              files_tail);
         },
         "Damaged 7-Zip archive"},
        {"more files with streams than streams",
         [&] {
             return rewrapped("\x01\x04" + copy_streams(0, data.size(), data) + "\x05\x02\x11" + num(9) + '\0' +
                              utf16("a") + utf16("b") + std::string(2, '\0'));
         },
         "Damaged 7-Zip archive"},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        const outcome r = read_7z(f.make());
        EXPECT_TRUE(r.end_status == AR_FATAL || r.open_status == AR_FATAL);
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.error, f.message);
    }
    // An archive whose next header is empty has no entries.
    const std::string tail(20, '\0');
    const std::string empty = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + crc_bytes(tail) + tail;
    const outcome r = read_7z(empty);
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    EXPECT_TRUE(r.entries.empty());
}

TEST(SevenZipRead, DataFaults)
{
    const std::string data = "hello";
    // A flipped data byte: the entry comes whole, its last block warns.
    std::string bad = wrap(data, one_file_header(data));
    bad[33] = 'a';
    outcome r = read_7z(bad);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_status, AR_WARN);
    EXPECT_EQ(r.entries[0].data, "hallo");
    char message[80];
    std::snprintf(message, sizeof message, "7-Zip bad CRC: 0x%lx should be 0x%lx", static_cast<unsigned long>(crc("hallo")),
                  static_cast<unsigned long>(crc(data)));
    EXPECT_EQ(r.entries[0].data_error, message);
    // A folder claiming more than its pack stream holds.
    std::string streams = "\x06\x00\x01\x09"s + num(data.size()) +
                          std::string("\x00\x07\x0B\x01\x00\x01\x01\x00\x0C", 9) + num(uint64_t{1} << 40) +
                          std::string(2, '\0');
    r = read_7z(wrap(data, "\x01\x04" + streams + "\x05\x01\x11" + num(5) + '\0' + utf16("a") +
                                std::string(2, '\0')));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, int64_t{1} << 40);
    EXPECT_EQ(r.entries[0].data_status, AR_FATAL);
    EXPECT_EQ(r.entries[0].data, data);
    EXPECT_EQ(r.entries[0].data_error, "Truncated 7-Zip file body");
    // Two compressors chained, and an unknown method.
    const std::string twice = std::string("\x00\x07\x0B\x01\x00\x02\x03\x04\x01\x08\x01\x00\x01\x00\x0C", 15) +
                              num(5) + num(5) + std::string(2, '\0');
    const std::string unknown = std::string("\x00\x07\x0B\x01\x00\x01\x01\x42\x0C", 9) + num(5) + std::string(2, '\0');
    // PPMd of order 1.
    const std::string order1 =
        std::string("\x00\x07\x0B\x01\x00\x01\x23\x03\x04\x01\x05\x01\x00\x00\x10\x00\x0C", 17) + num(5) +
        std::string(2, '\0');
    for (const auto &[coders, message] :
         {std::pair{twice, "The file content is compressed twice with chained compressors (Deflate and Copy), which "
                           "is not supported"},
          std::pair{unknown, "Unknown codec ID: 42"}, std::pair{order1, "Malformed PPMd parameter"}}) {
        r = read_7z(wrap(data, "\x01\x04\x06\x00\x01\x09\x05"s + coders + "\x05\x01\x11" + num(5) + '\0' + utf16("a") +
                                   std::string(2, '\0')));
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_NE(r.entries[0].data_status, AR_EOF);
        EXPECT_EQ(r.entries[0].data_error, message);
    }
}

TEST(SevenZipRead, FourStreamFilterWithStoredStreamsInPackOrder)
{
    // Three Copy coders and the four-stream filter, bound so that the pack
    // streams are main, call, jump and range in order. No opcode in the
    // main stream: the range stream only starts.
    const std::string header = "\x01\x04\x06\x00\x04\x09\x05\x00\x00\x05\x00\x07\x0B\x01\x00\x04"s +
                               "\x01\x00\x01\x00\x01\x00\x14\x03\x03\x01\x1B\x04\x01"s +  // the coders
                               "\x03\x00\x04\x01\x05\x02"s +                                    // bind pairs
                               "\x00\x01\x02\x06"s +                                              // pack streams
                               "\x0C\x00\x00\x05\x05\x00\x00"s + "\x05\x01\x11" + num(1 + 4) + '\0' +
                               utf16("a") + std::string(2, '\0');
    outcome r = read_7z(wrap("hello"s + std::string(5, '\0'), header));
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data, "hello");
    // A range stream shorter than its start.
    std::string shorter = header;
    shorter[9] = 4;  // the range stream's size
    r = read_7z(wrap("hello"s + std::string(4, '\0'), shorter));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_error, "BCJ2 conversion failed");
}

TEST(SevenZipRead, AnUnreadableFolderLeavesTheNextOnesReadable)
{
    // Folder 0 encrypted, folder 1 stored: the second file still reads,
    // and listing marks only the first as encrypted.
    const std::string header = "\x01\x04\x06\x00\x02\x09\x05\x05\x00\x07\x0B\x02\x00"s +
                               "\x01\x04\x06\xF1\x07\x01\x01\x01\x00\x0C\x05\x05\x00\x00"s + "\x05\x02\x11" +
                               num(1 + 4 + 4) + '\0' + utf16("a") + utf16("b") + std::string(2, '\0');
    for (bool read_first : {true, false}) {
        const outcome r = read_7z(wrap("?????plain", header), {.read_data = [read_first](size_t i) {
                                                                    return i == 1 || read_first;
                                                                }});
        EXPECT_EQ(r.end_status, AR_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_TRUE(r.entries[0].encrypted);
        if (read_first) {
            EXPECT_EQ(r.entries[0].data_status, AR_FAILED);
            EXPECT_EQ(r.entries[0].data_error, "The file content is encrypted, but currently not supported");
        }
        EXPECT_FALSE(r.entries[1].encrypted);
        EXPECT_EQ(r.entries[1].data, "plain");
    }
}

TEST(SevenZipRead, EntriesOfTheHeaderAlone)
{
    // Files without streams: a directory by default, an empty file when
    // marked; a name without its directory slash gets one; attributes
    // without a mode.
    const std::string header =
        std::string("\x01\x05\x03", 3) + "\x0E\x01\xC0" +   // files 0 and 1 have no stream
        "\x0F\x01\x40" +                                      // the second of those is an empty file
        "\x11" + num(1 + 6 + 6 + 4) + '\0' + utf16("dd") + utf16("ef") + utf16("x") +
        "\x15" + num(2 + 12) + "\x01\x00"s + std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x10\x00\x00\x00", 12) +
        std::string(2, '\0');
    // The third file has a stream but there are no streams.
    outcome r = read_7z(wrap("", header));
    EXPECT_EQ(r.error, "Damaged 7-Zip archive");
    // Five files without streams, the second, fourth and fifth empty files.
    std::string attributes;
    for (uint32_t word : {0x11u, 0x07u, 0x8000u | 0100644u << 16, 0x8000u | 0120777u << 16,
                          0x8001u | 0100755u << 16})
        put_le(&attributes, word, 4);
    const std::string five = std::string("\x01\x05\x05", 3) + "\x0E\x01\xF8" + "\x0F\x01\x58" + "\x11" +
                             num(1 + 5 * 6) + '\0' + utf16("dd") + utf16("ef") + utf16("ux") + utf16("ln") +
                             utf16("ro") + "\x15" + num(2 + 20) + "\x01\x00"s + attributes + std::string(2, '\0');
    r = read_7z(wrap("", five));
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    struct expected {
        const char *path;
        uint32_t mode;
        const char *fflags;
    };
    const expected entries[] = {
        {"dd/", 040555, "rdonly"},
        {"ef", 0100444, "rdonly,hidden,system"},
        {"ux/", 040644, ""},      // no stream and not an empty file: a directory
        {"ln", 0100777, ""},      // a link without a target: an empty file
        {"ro", 0100555, "rdonly"},  // the read-only bit over the mode
    };
    ASSERT_EQ(r.entries.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.entries[i].path, entries[i].path);
        EXPECT_EQ(r.entries[i].mode, entries[i].mode) << entries[i].path;
        EXPECT_EQ(r.entries[i].fflags, entries[i].fflags) << entries[i].path;
        EXPECT_EQ(r.entries[i].size, 0);
    }
    // Without names an entry is called "data".
    r = read_7z(wrap("", std::string("\x01\x05\x01\x0E\x01\x80\x00\x00", 8)));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "data");
}

// ---- behind a program ----

// A PE program whose one section ends at 0x600.
std::string pe_program()
{
    std::string s(0x600, '\0');
    s[0] = 'M', s[1] = 'Z';
    s[0x3C] = 0x40;
    s.replace(0x40, 4, std::string("PE\0\0", 4));
    s[0x40 + 6] = 1;      // one section
    s[0x40 + 20] = 0xE0;  // optional header size
    const size_t section = 0x40 + 24 + 0xE0;
    s[section + 16 + 1] = 0x02;  // raw size 0x200
    s[section + 20 + 1] = 0x04;  // raw offset 0x400
    return s;
}

// A 64-bit ELF program whose .data section starts at 0x300.
std::string elf_program()
{
    std::string s(0x300, '\0');
    s.replace(0, 4, "\x7F" "ELF");
    s[4] = 2, s[5] = 1;
    s[40] = 0x00, s[41] = 0x01;  // section table at 0x100
    s[58] = 64, s[60] = 3, s[62] = 1;
    const std::string names = std::string("\0.shstrtab\0.data\0", 17);
    s.replace(0x200, names.size(), names);
    const size_t strtab = 0x100 + 64, data = 0x100 + 128;
    s[strtab + 25] = 0x02;                   // offset 0x200
    s[strtab + 32] = static_cast<char>(names.size());
    s[data] = 11;                            // ".data" at 11 in the names
    s[data + 25] = 0x03;                     // offset 0x300
    return s;
}

TEST(SevenZipRead, SelfExtractingPrograms)
{
    const std::string data = "inside";
    const std::string archive = wrap(data, one_file_header(data));
    struct program {
        const char *what;
        std::string bytes;
        bool found;
    };
    const program programs[] = {
        {"PE", pe_program(), true},
        {"PE, archive at the window's end", pe_program() + std::string(0x59000 - 32, 'x'), true},
        {"PE, archive behind the window", pe_program() + std::string(0x59000 - 31, 'x'), false},
        {"ELF", elf_program(), true},
        {"ELF with a gap", elf_program() + std::string(4000, '\0'), true},
    };
    for (const program &p : programs) {
        SCOPED_TRACE(p.what);
        const outcome r = read_7z(p.bytes + archive);
        if (!p.found) {
            EXPECT_EQ(r.open_status, AR_FATAL);
            continue;
        }
        EXPECT_EQ(r.end_status, AR_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].data, data);
    }
    // fennox on the PE one, by bidding among all formats.
    scratch_dir dir;
    dir.write("sfx.exe", pe_program() + archive);
    const auto list = run_fennox({"-tf", (dir / "sfx.exe").string()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "a\n");
}

// ---- another project's archives ----

TEST(SevenZipRead, ArchivesOfAnotherProject)
{
    outcome r = read_7z(read_file(fixture_path("7z/t0.7z")));
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, "bar");
    EXPECT_EQ(crc(r.entries[0].data), 0x04A2B3E9u);
    EXPECT_EQ(r.entries[1].path, "foo");
    EXPECT_EQ(crc(r.entries[1].data), 0x7E3265A8u);
    r = read_7z(read_file(fixture_path("7z/file_and_empty.7z")));
    EXPECT_EQ(r.end_status, AR_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].size, 0);
    EXPECT_EQ(r.entries[1].mode & AE_IFMT, static_cast<uint32_t>(AE_IFREG));
    // Seven bytes of header without unpack information.
    r = read_7z(read_file(fixture_path("7z/COMPRESS-492.7z")));
    EXPECT_EQ(r.end_status, AR_FATAL);
    // LZMA2 data behind a branch filter: listed, refused when read.
    r = read_7z(read_file(fixture_path("7z/bcj.7z")));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_error, "LZMA codec is unsupported");
}

}  // namespace
