/*
 * Drives a read handle over a byte string and copies what it reports into plain structs that tests
 * can compare. read_tar_file loads a file for read_tar, which goes through read_archive; that sets
 * the character locale around read_with_handle. There the handle is opened on an in-memory client,
 * and each header is recorded by describe and its body by read_data until the archive ends or an
 * error is fatal.
 */
#include "support/tar_read_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <sstream>

#include "tessarolin/entry.h"
#include "tessarolin/read.h"

namespace tar_memory {
namespace {

// Points at the caller's bytes, which must outlive the handle. `position` never passes their end,
// so the subtraction in read_block can't wrap.
struct memory_source {
    const std::string *bytes;
    size_t position;
    size_t block;
};

ar_ssize_t read_block(archive_handle *, void *client_data, const void **block)
{
    auto *source = static_cast<memory_source *>(client_data);
    // 25000 bytes in blocks of 10240 go out as 10240, 10240 and 4520; each later call answers 0.
    const size_t n = std::min(source->block, source->bytes->size() - source->position);
    *block = source->bytes->data() + source->position;
    source->position += n;
    return static_cast<ar_ssize_t>(n);
}

// A std::string can't be built from a null pointer, so an unset field reads as an empty one.
std::string text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// Blocks that end beyond this still move data_end but are not stored, so a huge hole needs no huge
// string.
constexpr int64_t kept_data_limit = int64_t{1} << 26;

void read_data(archive_handle *h, listed_entry *e)
{
    // The bound ends the loop even if the reader never does; data_status then holds AR_OK instead
    // of AR_EOF.
    for (int guard = 0; guard < 1000000; ++guard) {
        const void *block = nullptr;
        size_t size = 0;
        int64_t offset = 0;
        e->data_status = archive_read_data_block(h, &block, &size, &offset);
        if (e->data_status != AR_OK) {
            // The end comes with an offset too, and a trailing hole can put it past the last
            // block.
            if (e->data_status == AR_EOF)
                e->data_end = std::max(e->data_end, offset);
            else
                e->data_error = text_or_empty(archive_error_string(h));
            break;
        }
        const int64_t end = offset + static_cast<int64_t>(size);
        e->data_end = std::max(e->data_end, end);
        if (end > kept_data_limit)
            continue;
        // Growing with zeros fills holes: with 4 bytes stored, a block of 3 at offset 10 makes the
        // string 13 long, and bytes 4 to 9 stay zero.
        if (static_cast<size_t>(end) > e->data.size())
            e->data.resize(static_cast<size_t>(end), '\0');
        e->data.replace(static_cast<size_t>(offset), size, static_cast<const char *>(block), size);
    }
    // No block follows a trailing hole, so its zeros are added here.
    if (e->data_end <= kept_data_limit && static_cast<size_t>(e->data_end) > e->data.size())
        e->data.resize(static_cast<size_t>(e->data_end), '\0');
}

listed_entry describe(archive_handle *h, archive_entry *entry, int status)
{
    listed_entry e;
    e.status = status;
    e.error = text_or_empty(archive_error_string(h));
    e.path = text_or_empty(archive_entry_pathname(entry));
    e.hardlink = text_or_empty(archive_entry_hardlink(entry));
    e.symlink = text_or_empty(archive_entry_symlink(entry));
    e.uname = text_or_empty(archive_entry_uname(entry));
    e.gname = text_or_empty(archive_entry_gname(entry));
    e.type = archive_entry_filetype(entry);
    e.perm = archive_entry_perm(entry);
    e.strmode = archive_entry_strmode(entry);
    e.size = archive_entry_size(entry);
    e.size_is_set = archive_entry_size_is_set(entry) != 0;
    e.uid = archive_entry_uid(entry);
    e.gid = archive_entry_gid(entry);
    e.ino = archive_entry_ino(entry);
    e.dev = archive_entry_dev(entry);
    e.rdevmajor = archive_entry_rdevmajor(entry);
    e.rdevminor = archive_entry_rdevminor(entry);
    e.mtime = archive_entry_mtime(entry);
    e.mtime_ns = archive_entry_mtime_nsec(entry);
    e.atime = archive_entry_atime(entry);
    if (archive_entry_sparse_reset(entry) > 0) {
        int64_t offset = 0;
        int64_t length = 0;
        while (archive_entry_sparse_next(entry, &offset, &length) == AR_OK)
            e.sparse.emplace_back(offset, length);
    }
    archive_entry_xattr_reset(entry);
    const char *name = nullptr;
    const void *value = nullptr;
    size_t size = 0;
    // The length is passed on because a value may contain zero bytes.
    while (archive_entry_xattr_next(entry, &name, &value, &size) == AR_OK)
        e.xattrs.emplace_back(name, std::string(static_cast<const char *>(value), size));
    const char *acl = archive_entry_acl_to_text(entry, nullptr, 0);
    if (acl != nullptr)
        e.acl_text = acl;
    size_t mac_size = 0;
    const void *mac = archive_entry_mac_metadata(entry, &mac_size);
    if (mac != nullptr)
        e.mac_metadata.assign(static_cast<const char *>(mac), mac_size);
    return e;
}

outcome read_with_handle(const std::string &bytes, const std::string &options, size_t block,
                         int (*support_format)(archive_handle *))
{
    outcome result;
    archive_handle *h = archive_read_new();
    EXPECT_EQ(support_format(h), AR_OK);
    if (!options.empty()) {
        EXPECT_EQ(archive_read_set_options(h, options.c_str()), AR_OK) << archive_error_string(h);
    }
    // The handle keeps a pointer to this local, so both ways out free the handle before returning.
    memory_source source{&bytes, 0, block};
    archive_read_set_read_callback(h, read_block);
    archive_read_set_callback_data2(h, &source);
    result.end_status = archive_read_open(h);
    if (result.end_status != AR_OK) {
        result.end_error = text_or_empty(archive_error_string(h));
        archive_read_free(h);
        return result;
    }
    // If the bound is reached, end_status is still the AR_OK of the open, which tells a cut-off
    // listing from a finished one.
    for (int guard = 0; guard < 100000; ++guard) {
        archive_entry *entry = nullptr;
        const int status = archive_read_next_header(h, &entry);
        if (status == AR_RETRY) {
            listed_entry skipped;
            skipped.status = status;
            skipped.error = text_or_empty(archive_error_string(h));
            result.entries.push_back(skipped);
            continue;
        }
        if (status == AR_EOF || status == AR_FATAL) {
            result.end_status = status;
            result.end_error = text_or_empty(archive_error_string(h));
            break;
        }
        result.entries.push_back(describe(h, entry, status));
        // After AR_FAILED the body is not read and data_status keeps its 0; an entry with a
        // warning is read like a good one.
        if (status != AR_FAILED)
            read_data(h, &result.entries.back());
        // A fatal error in the body ends the listing as one in a header does, with the data's
        // message as the final one.
        if (result.entries.back().data_status == AR_FATAL) {
            result.end_status = AR_FATAL;
            result.end_error = result.entries.back().data_error;
            break;
        }
    }
    result.format = archive_format(h);
    result.format_name = text_or_empty(archive_format_name(h));
    archive_read_free(h);
    return result;
}

}  // namespace

outcome read_archive(int (*support_format)(archive_handle *), const std::string &bytes, const std::string &options,
                     size_t block)
{
    // Names are compared as UTF-8, as under the program's usual locale.
    const std::string previous_locale = std::setlocale(LC_CTYPE, nullptr);
    // The old name was copied first, since this call may overwrite the buffer that setlocale
    // returned.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    outcome result = read_with_handle(bytes, options, block, support_format);
    std::setlocale(LC_CTYPE, previous_locale.c_str());
    return result;
}

outcome read_tar(const std::string &bytes, const std::string &options, size_t block)
{
    return read_archive(archive_read_support_format_tar, bytes, options, block);
}

outcome read_tar_file(const std::string &path, const std::string &options, size_t block)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    // An empty file and one that can't be opened both give an empty string here.
    bytes << in.rdbuf();
    return read_tar(bytes.str(), options, block);
}

}  // namespace tar_memory
