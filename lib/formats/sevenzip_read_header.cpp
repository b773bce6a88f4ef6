// The 7z header database: streams information (pack streams, folders of
// coders, substreams) and the files' properties, read from header bytes in
// memory. Every count is checked against the bytes that could hold it
// before anything is allocated for it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "core/crc32.h"
#include "formats/sevenzip_read.h"
#include "tessarolin/entry.h"

namespace {

// Upper bound on a file property's declared size, applied on top of the check against the bytes
// left.
constexpr uint64_t max_property_size = (uint64_t{1} << 62) - 1;
// Names are appended to the database in pieces of at most this many bytes.
constexpr size_t piece = 65536;

// Bits run from the most significant down: item 0 is 0x80 of byte 0, and item 10 is 0x20 of byte
// 1. The index is not checked, so the vector must cover it.
bool bit_set(const std::vector<uint8_t> &bits, size_t i) { return (bits[i / 8] & (0x80 >> (i % 8))) != 0; }

// Runs `step`, turning an allocation failure into false with errno ENOMEM.
template <typename Step>
bool allocating(Step step)
{
    try {
        step();
        return true;
    } catch (const std::bad_alloc &) {
        // Parsers return false both for malformed data and for lack of memory; errno is what tells
        // the two apart.
        errno = ENOMEM;
        return false;
    }
}

// Reads the pack stream sizes and turns them into start positions by a running sum. The sizes and
// positions arrays stay parallel, which goto_pack_stream relies on when it uses one index for
// both.
bool parse_pack_info(sevenzip_header_reader &in, uint64_t next_header_offset, sevenzip_streams_info *info)
{
    uint64_t count = 0;
    uint8_t t = 0;
    // Each pack stream needs at least one byte for its size.
    if (!in.number(&info->pack_position) || !in.count(&count, in.remaining()) || count == 0 || !in.byte(&t) ||
        t != SEVENZIP_SIZE)
        return false;
    if (!allocating([&] {
            info->pack_sizes.resize(count);
            info->pack_positions.resize(count);
        }))
        return false;
    for (uint64_t &size : info->pack_sizes)
        if (!in.number(&size))
            return false;
    if (!in.byte(&t))
        return false;
    // The digests are read to step over them and are not kept.
    if (t == SEVENZIP_CRC) {
        std::vector<uint8_t> defined;
        std::vector<uint32_t> digests;
        if (!in.digests(count, &defined, &digests) || !in.byte(&t))
            return false;
    }
    if (t != SEVENZIP_END)
        return false;
    uint64_t position = info->pack_position;
    for (size_t i = 0; i < count; ++i) {
        info->pack_positions[i] = position;
        // Checked before adding, so the sum cannot wrap and slip under the limit below. With
        // position 0 and sizes 100 and 50, the streams start at 0 and 100, and the end, 150, must
        // not pass next_header_offset.
        if (info->pack_sizes[i] > UINT64_MAX - position)
            return false;
        position += info->pack_sizes[i];
        if (position > next_header_offset)
            return false;
    }
    return true;
}

// Reads the id as a big-endian number: bytes 03 01 01 give 0x030101. An id may be up to 15 bytes
// long, but one with more than eight significant bytes clears *ok. The flag is not set to true
// here, so the caller does that first.
uint64_t method_id(const uint8_t *p, size_t n, bool *ok)
{
    uint64_t id = 0;
    for (size_t i = 0; i < n; ++i) {
        if (id >> 56 != 0)
            *ok = false;
        id = id << 8 | p[i];
    }
    return id;
}

// Reads the coders, then the bind pairs that connect them, then the list of packed streams. On
// false the folder may be partly filled, and the caller gives up the whole header.
bool parse_folder(sevenzip_header_reader &in, sevenzip_folder *folder)
{
    uint64_t coders = 0;
    if (!in.count(&coders) || coders < 1 || coders > 4)
        return false;
    folder->coders.resize(coders);
    for (sevenzip_coder &c : folder->coders) {
        uint8_t flags = 0;
        const uint8_t *id = nullptr;
        // The low four bits of the flags give the id's length, 0x10 announces stream counts and
        // 0x20 properties. A coder with 0x80 set is refused.
        if (!in.byte(&flags) || (flags & 0x80) != 0 || !in.bytes(flags & 0x0F, &id))
            return false;
        bool ok = true;
        c.method = method_id(id, flags & 0x0F, &ok);
        if (!ok)
            return false;
        if ((flags & 0x10) != 0 && (!in.count(&c.in_streams) || !in.count(&c.out_streams)))
            return false;
        if ((flags & 0x20) != 0) {
            uint64_t size = 0;
            const uint8_t *p = nullptr;
            if (!in.count(&size) || !in.bytes(size, &p))
                return false;
            if (!allocating([&] { c.properties.assign(p, p + size); }))
                return false;
        }
        folder->in_total += c.in_streams;
        folder->out_total += c.out_streams;
    }
    if (folder->out_total < 1)
        return false;
    // Every output stream but one feeds another coder, so there is one bind pair less than there
    // are outputs. Comparing pairs with the remaining bytes bounds the resize that follows.
    const uint64_t pairs = folder->out_total - 1;
    if (folder->in_total < pairs || pairs > in.remaining())
        return false;
    folder->bind_pairs.resize(pairs);
    for (sevenzip_bind_pair &bp : folder->bind_pairs)
        if (!in.count(&bp.in_index) || !in.count(&bp.out_index))
            return false;
    // Inputs that no pair feeds come from the archive. A compressor with one input plus BCJ2 with
    // four has 5 inputs and 2 outputs, so 1 pair and 4 packed streams.
    folder->packed_streams = folder->in_total - pairs;
    if (folder->packed_streams == 1) {
        // Some in-stream must be left unbound: with in_total = pairs + 1
        // indexes, the sorted bound ones must miss one of 0..pairs.
        std::vector<uint64_t> bound;
        for (const sevenzip_bind_pair &bp : folder->bind_pairs)
            bound.push_back(bp.in_index);
        std::sort(bound.begin(), bound.end());
        bound.erase(std::unique(bound.begin(), bound.end()), bound.end());
        uint64_t below = 0;
        for (uint64_t index : bound)
            below += index < folder->in_total;
        if (below == folder->in_total)
            return false;
    } else {
        // The indexes are read to step over them. Pack streams are later used in the order in
        // which they are stored.
        for (uint64_t i = 0; i < folder->packed_streams; ++i) {
            uint64_t index = 0;
            if (!in.count(&index))
                return false;
        }
    }
    return true;
}

// Reads in three passes over the folders: their coders, then their unpack sizes, then optional
// digests. A last pass assigns pack streams, so the pack information has to be parsed before this.
bool parse_unpack_info(sevenzip_header_reader &in, sevenzip_streams_info *info)
{
    uint8_t t = 0;
    uint64_t count = 0;
    if (!in.byte(&t) || t != SEVENZIP_FOLDER || !in.count(&count, in.remaining()) || !in.byte(&t))
        return false;
    if (t == 0) {
        if (!allocating([&] { info->folders.resize(count); }))
            return false;
        for (sevenzip_folder &f : info->folders)
            if (!parse_folder(in, &f))
                return false;
    } else {
        // Folders stored elsewhere are accepted only when there are none of them.
        uint64_t data_index = 0;
        if (t != 1 || !in.count(&data_index) || count != 0)
            return false;
    }
    if (!in.byte(&t) || t != SEVENZIP_CODERS_UNPACK_SIZE)
        return false;
    for (sevenzip_folder &f : info->folders) {
        // Each size takes at least one byte, so this bounds the resize.
        if (f.out_total > in.remaining())
            return false;
        f.unpack_sizes.resize(f.out_total);
        for (uint64_t &size : f.unpack_sizes)
            if (!in.number(&size))
                return false;
    }
    if (!in.byte(&t))
        return false;
    if (t == SEVENZIP_CRC) {
        std::vector<uint8_t> defined;
        std::vector<uint32_t> digests;
        if (info->folders.empty() || !in.digests(info->folders.size(), &defined, &digests) || !in.byte(&t))
            return false;
        // The digest list has no slots for folders without one, so d advances separately. With
        // defined 1, 0, 1 the third folder gets digests[1].
        for (size_t i = 0, d = 0; i < info->folders.size(); ++i) {
            info->folders[i].digest_defined = defined[i] != 0;
            if (defined[i] != 0)
                info->folders[i].digest = digests[d++];
        }
    }
    if (t != SEVENZIP_END)
        return false;
    // Folders take consecutive runs of pack streams: with 1, 4 and 1 streams they start at 0, 1
    // and 5, and six sizes are needed. The subtraction cannot wrap, because pack_index has not
    // passed the size of the table.
    uint64_t pack_index = 0;
    for (sevenzip_folder &f : info->folders) {
        f.pack_index = pack_index;
        if (f.packed_streams > info->pack_sizes.size() - pack_index)
            return false;
        pack_index += f.packed_streams;
    }
    return true;
}

// One substream per folder, carrying the folder's digest: what an absent
// SubStreamsInfo means.
bool default_substreams(sevenzip_streams_info *info)
{
    return allocating([&] {
        for (const sevenzip_folder &f : info->folders) {
            info->unpack_sizes.push_back(f.unpack_size());
            info->digest_defined.push_back(f.digest_defined);
            info->digests.push_back(f.digest);
        }
    });
}

// Splits each folder's output into substreams, normally one per file with content, and fills three
// parallel arrays of sizes, digest flags and digests. The variable t carries the id of the next
// section through the whole method.
bool parse_substreams_info(sevenzip_header_reader &in, sevenzip_streams_info *info)
{
    std::vector<sevenzip_folder> &folders = info->folders;
    uint8_t t = 0;
    if (!in.byte(&t))
        return false;
    uint64_t total = folders.size();
    if (t == SEVENZIP_NUM_UNPACK_STREAM) {
        total = 0;
        for (sevenzip_folder &f : folders) {
            if (!in.count(&f.substreams))
                return false;
            total += f.substreams;
        }
        if (!in.byte(&t))
            return false;
    }
    if (total > sevenzip_count_limit)
        return false;
    // Without a size section there is no telling where a folder would be divided, so more than one
    // substream is refused.
    if (t != SEVENZIP_SIZE) {
        for (const sevenzip_folder &f : folders)
            if (f.substreams > 1)
                return false;
    } else if (total > folders.size() + in.remaining()) {
        return false;  // every substream but a folder's last needs a size byte
    }
    // Waits until total has been checked against the count limit and, where sizes are stored,
    // against the bytes left.
    if (!allocating([&] {
            info->unpack_sizes.resize(total);
            info->digest_defined.resize(total);
            info->digests.resize(total);
        }))
        return false;
    size_t s = 0;
    for (const sevenzip_folder &f : folders) {
        if (f.substreams == 0)
            continue;
        uint64_t sum = 0;
        if (t == SEVENZIP_SIZE) {
            // The last substream's size is not stored but derived. For a folder of 1000 bytes with
            // three substreams and stored sizes 300 and 200, the last one gets 500. A folder with
            // a single substream gets the whole size.
            for (uint64_t i = 1; i < f.substreams; ++i) {
                uint64_t size = 0;
                if (!in.number(&size) || size > UINT64_MAX - sum)
                    return false;
                sum += size;
                info->unpack_sizes[s++] = size;
            }
        }
        // Stored sizes beyond the folder's output would make the subtraction below wrap.
        if (sum > f.unpack_size())
            return false;
        info->unpack_sizes[s++] = f.unpack_size() - sum;
    }
    // Only a size section has used up its id. Otherwise t already holds the next one, and reading
    // again would skip it.
    if (t == SEVENZIP_SIZE && !in.byte(&t))
        return false;
    // Counts the substreams whose digest has to be listed. A folder with one substream and a
    // digest of its own is left out, as the folder's digest covers the same bytes.
    size_t unknown = 0;
    for (const sevenzip_folder &f : folders)
        if (f.substreams != 1 || !f.digest_defined)
            unknown += f.substreams;
    if (t == SEVENZIP_END)
        return true;
    if (t != SEVENZIP_CRC || unknown == 0)
        return false;
    std::vector<uint8_t> defined;
    std::vector<uint32_t> digests;
    if (!in.digests(unknown, &defined, &digests))
        return false;
    s = 0;
    // Three cursors move at different speeds: s over all substreams, k over those counted in
    // unknown, and d over the digests actually stored.
    for (size_t i = 0, k = 0, d = 0; i < folders.size(); ++i) {
        const sevenzip_folder &f = folders[i];
        if (f.substreams == 1 && f.digest_defined) {
            info->digest_defined[s] = 1;
            info->digests[s++] = f.digest;
            continue;
        }
        for (uint64_t j = 0; j < f.substreams; ++j, ++s, ++k) {
            info->digest_defined[s] = defined[k];
            if (defined[k] != 0)
                info->digests[s] = digests[d++];
        }
    }
    return in.byte(&t) && t == SEVENZIP_END;
}

// ---- files ----

struct file_properties {
    // empty_stream has one bit per file, while the other two have one bit per file without a
    // stream, so they need a separate running index.
    std::vector<uint8_t> empty_stream, empty_file, anti;
    // The number of bits set in empty_stream, which fixes the length of empty_file and anti.
    size_t empty_streams = 0;
    bool have_attributes = false;
    std::vector<uint32_t> attributes;
    bool have_names = false;
};

// Copies the block of names and records where each file's name lies. Names are two-byte units
// ending in a zero unit, and entries store offsets and byte lengths, not pointers.
bool read_names(sevenzip_header_reader &in, uint64_t size, sevenzip_database *db)
{
    uint8_t external = 0;
    if (size < 1 || !in.byte(&external))
        return false;
    const uint64_t length = size - 1;
    // The size includes the external byte, hence the subtraction above. The length must be even
    // and average at least one unit plus its terminator, four bytes, per file.
    if (length % 2 != 0 || length < 4 * uint64_t{db->entries.size()})
        return false;
    if (!allocating([&] { db->names.reserve(length); }))
        return false;
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length - done));
        const uint8_t *p = nullptr;
        if (!in.bytes(n, &p))
            return false;
        db->names.insert(db->names.end(), p, p + n);
        done += n;
    }
    size_t at = 0;
    for (sevenzip_entry &e : db->entries) {
        size_t end = at;
        // Steps by whole units, so a zero high byte next to a zero low byte of the following
        // character is not taken for the end. For the bytes 'a' 0 0 0 the name has length 2, and
        // the next one starts at 4.
        while (end + 1 < db->names.size() && (db->names[end] != 0 || db->names[end + 1] != 0))
            end += 2;
        // The data ran out before a terminator was found. Accepting the name would also leave
        // derive_entries no room for its slash.
        if (end + 1 >= db->names.size())
            return false;
        e.has_name = true;
        e.name_offset = at;
        e.name_length = end - at;
        at = end + 2;
    }
    return true;
}

// Files without the time have no bytes in the list, so the reader advances by eight only for those
// whose bit is set. The flag on the entry tells a stored time from an absent one.
bool read_times(sevenzip_header_reader &in, uint8_t type, sevenzip_database *db)
{
    const size_t files = db->entries.size();
    uint8_t all_defined = 0, external = 0;
    std::vector<uint8_t> defined;
    if (!in.byte(&all_defined) || (all_defined == 0 && !in.bit_vector(files, &defined)) || !in.byte(&external))
        return false;
    uint64_t data_index = 0;
    if (external != 0 && !in.count(&data_index))
        return false;
    for (size_t i = 0; i < files; ++i) {
        if (all_defined == 0 && !bit_set(defined, i))
            continue;
        const uint8_t *p = nullptr;
        if (!in.bytes(8, &p))
            return false;
        const unix_time t = filetime_to_unix(load_le64(p));
        sevenzip_entry &e = db->entries[i];
        switch (type) {
        case SEVENZIP_CTIME: e.ctime = t, e.flags |= SEVENZIP_HAS_CTIME; break;
        case SEVENZIP_ATIME: e.atime = t, e.flags |= SEVENZIP_HAS_ATIME; break;
        default: e.mtime = t, e.flags |= SEVENZIP_HAS_MTIME; break;
        }
    }
    return true;
}

bool read_attributes(sevenzip_header_reader &in, file_properties *props, size_t files)
{
    uint8_t all_defined = 0, external = 0;
    std::vector<uint8_t> defined;
    if (props->have_attributes || !in.byte(&all_defined) || !in.byte(&external) ||
        (all_defined == 0 && !in.bit_vector(files, &defined)))
        return false;
    props->have_attributes = true;
    // Files whose attributes are not defined keep 0, which mode_of turns into an ordinary writable
    // file.
    props->attributes.assign(files, 0);
    for (size_t i = 0; i < files; ++i) {
        if (all_defined == 0 && !bit_set(defined, i))
            continue;
        const uint8_t *p = nullptr;
        if (!in.bytes(4, &p))
            return false;
        props->attributes[i] = load_le32(p);
    }
    return true;
}

// Handles one property of the file list. Repeated names, attributes and bit vectors are refused,
// while a property of unknown type is stepped over by its size.
bool read_file_property(sevenzip_header_reader &in, uint8_t type, uint64_t size, file_properties *props,
                        sevenzip_database *db)
{
    const size_t files = db->entries.size();
    switch (type) {
    case SEVENZIP_EMPTY_STREAM:
        if (!props->empty_stream.empty() || !in.bit_vector(files, &props->empty_stream))
            return false;
        // Counted here because the two properties below depend on it, so the empty stream property
        // has to come before them.
        for (size_t i = 0; i < files; ++i)
            props->empty_streams += bit_set(props->empty_stream, i);
        return true;
    case SEVENZIP_EMPTY_FILE:
    case SEVENZIP_ANTI: {
        std::vector<uint8_t> &bits = type == SEVENZIP_EMPTY_FILE ? props->empty_file : props->anti;
        // With no empty streams known, the bits would describe nothing, so the property is
        // skipped.
        if (props->empty_streams == 0) {
            const uint8_t *p = nullptr;
            return in.bytes(size, &p);
        }
        return bits.empty() && in.bit_vector(props->empty_streams, &bits);
    }
    case SEVENZIP_NAME:
        if (props->have_names)
            return false;
        props->have_names = true;
        return read_names(in, size, db);
    case SEVENZIP_CTIME:
    case SEVENZIP_ATIME:
    case SEVENZIP_MTIME: return read_times(in, type, db);
    case SEVENZIP_WIN_ATTRIBUTES: return read_attributes(in, props, files);
    default: {
        const uint8_t *p = nullptr;
        return in.bytes(size, &p);
    }
    }
}

// Prefers the Unix mode in the upper 16 bits: an upper half of 0x81A4 gives 0100644. Otherwise a
// mode is made up from the directory bit 0x10 and the read-only bit 0x01. A result of 0 is
// possible when the upper half is empty, and derive_entries replaces it.
uint32_t mode_of(uint32_t attributes)
{
    if ((attributes & SEVENZIP_ATTRIBUTE_UNIX_EXTENSION) != 0)
        return attributes >> 16;
    const bool read_only = (attributes & 0x01) != 0;
    if ((attributes & 0x10) != 0)
        return read_only ? 040555 : 040755;
    return read_only ? 0100444 : 0100644;
}

// Gives each file its mode, its substream and its folder.
bool derive_entries(const file_properties &props, sevenzip_database *db)
{
    const sevenzip_streams_info &streams = db->streams;
    // Cursors into the parallel lists: s is the next substream, e the next file without a stream,
    // f the current folder, and m the number of substreams already taken from it.
    size_t s = 0, e = 0, f = 0;
    uint64_t m = 0;
    for (size_t i = 0; i < db->entries.size(); ++i) {
        sevenzip_entry &entry = db->entries[i];
        const bool has_stream = props.empty_stream.empty() || !bit_set(props.empty_stream, i);
        entry.attributes = props.have_attributes ? props.attributes[i] : 0;
        uint32_t mode = mode_of(entry.attributes);
        if (has_stream) {
            // More files claim content than there are substreams to give them.
            if (s >= streams.unpack_sizes.size())
                return false;
            if (mode == 0)
                mode = 0100666;
            if (streams.digest_defined[s] != 0)
                entry.flags |= SEVENZIP_CRC_KNOWN;
            entry.flags |= SEVENZIP_HAS_STREAM;
            entry.stream = static_cast<int64_t>(s++);
        } else {
            // A file without a stream is a directory unless the empty file property marks it as a
            // plain empty file.
            const bool directory = props.empty_file.empty() || !bit_set(props.empty_file, e);
            ++e;
            if (mode == 0)
                mode = directory ? 040777 : 0100666;
            // The type bits are forced to directory, whatever the attributes said, while the
            // permissions are kept.
            if (directory && (mode & AE_IFMT) != AE_IFDIR)
                mode = (mode & ~uint32_t{AE_IFMT}) | AE_IFDIR;
            // Directory names get a trailing slash in place. The two bytes of the terminator hold
            // it, so the next name is not touched, but the name is no longer terminated and
            // readers must go by name_length. A name of 4 bytes becomes 6.
            if ((mode & AE_IFMT) == AE_IFDIR && entry.has_name && entry.name_length >= 2) {
                uint8_t *name = db->names.data() + entry.name_offset;
                const size_t n = entry.name_length;
                if (name[n - 2] != '/' || name[n - 1] != 0) {
                    name[n] = '/';  // over the terminator
                    name[n + 1] = 0;
                    entry.name_length += 2;
                }
            }
            entry.stream = -1;
        }
        // The read-only attribute also removes write permission from a stored Unix mode: 0100644
        // becomes 0100444.
        if ((entry.attributes & 0x01) != 0)
            mode &= ~uint32_t{0222};
        entry.mode = mode;
        if (m == 0) {
            if (has_stream) {
                // Folders without substreams belong to no file and are passed over. With 2, 0 and
                // 1 substreams, the first two files with content get folder 0 and the third gets
                // folder 2.
                while (f < streams.folders.size() && streams.folders[f].substreams == 0)
                    ++f;
                if (f >= streams.folders.size())
                    return false;
            } else {
                entry.folder = -1;
            }
        }
        // An empty file between two files of the same folder is given that folder; one that comes
        // between folders keeps -1. Only files with a stream advance m.
        if (m > 0 || has_stream) {
            entry.folder = static_cast<int64_t>(f);
            if (has_stream && ++m == streams.folders[f].substreams) {
                ++f;
                m = 0;
            }
        }
    }
    return true;
}

// Collects the properties first and derives the entries at the end, because modes, names and
// streams depend on several properties together.
bool parse_files_info(sevenzip_header_reader &in, sevenzip_database *db)
{
    uint64_t files = 0;
    if (!in.count(&files))
        return false;
    // With fewer substreams than files, some files must be marked empty, which takes one bit per
    // file. For 1000 files and 3 substreams at least 125 bytes must be left, so a short header
    // cannot ask for a huge entry table.
    if (db->streams.unpack_sizes.size() < files && in.remaining() < (files + 7) / 8)
        return false;
    if (!allocating([&] { db->entries.resize(files); }))
        return false;
    file_properties props;
    for (;;) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (!in.byte(&type))
            return false;
        if (type == SEVENZIP_END)
            break;
        if (!in.number(&size) || size > in.remaining() || size > max_property_size)
            return false;
        if (type == SEVENZIP_DUMMY && size == 0)
            continue;
        if (!read_file_property(in, type, size, &props, db))
            return false;
    }
    return derive_entries(props, db);
}

}  // namespace

// The folder's final output is the one that no bind pair feeds onward. If pairs use outputs 0, 1
// and 2 of four, the result is unpack_sizes[3]. Searching from the end picks the last such output,
// and 0 is returned when there is none.
uint64_t sevenzip_folder::unpack_size() const
{
    for (size_t i = unpack_sizes.size(); i-- > 0;) {
        bool bound = false;
        for (const sevenzip_bind_pair &bp : bind_pairs)
            bound = bound || bp.out_index == i;
        if (!bound)
            return unpack_sizes[i];
    }
    return 0;
}

// Covers the bytes read so far, so the result depends on when it is called.
uint32_t sevenzip_header_reader::crc() const { return checksum_crc32(0, data_, position_); }

// The other readers here are built on this bounds check. It returns a pointer into the header
// without copying, and on failure the position does not move.
bool sevenzip_header_reader::bytes(size_t n, const uint8_t **out)
{
    if (n > remaining())
        return false;
    *out = data_ + position_;
    position_ += n;
    return true;
}

bool sevenzip_header_reader::byte(uint8_t *out)
{
    const uint8_t *p = nullptr;
    if (!bytes(1, &p))
        return false;
    *out = *p;
    return true;
}

// The leading one bits of the first byte tell how many little-endian bytes follow; its bits below
// the first zero are the top of the value. For 81 02, one byte follows, and the result is 1 * 256
// + 2 = 258.
bool sevenzip_header_reader::number(uint64_t *out)
{
    uint8_t first = 0;
    if (!byte(&first))
        return false;
    unsigned extra = 0;
    uint8_t mask = 0x80;
    while (extra < 8 && (first & mask) != 0) {
        ++extra;
        mask >>= 1;
    }
    const uint8_t *p = nullptr;
    if (!bytes(extra, &p))
        return false;
    uint64_t value = 0;
    for (unsigned i = 0; i < extra; ++i)
        value |= uint64_t{p[i]} << (8 * i);
    // With eight extra bytes the first byte holds no value bits, and a shift by 64 would be
    // undefined.
    if (extra < 8)
        value |= uint64_t{static_cast<uint8_t>(first & (mask - 1))} << (8 * extra);
    // Values with the top bit set are refused, so each result also fits a signed 64-bit integer.
    if (value >> 63 != 0)
        return false;
    *out = value;
    return true;
}

// A number used as a count or index, held to the general limit and to the caller's own. It may
// already be stored in *out when the result is false.
bool sevenzip_header_reader::count(uint64_t *out, uint64_t most)
{
    return number(out) && *out <= sevenzip_count_limit && *out <= most;
}

// Rounds up to whole bytes, so 10 items take 2 bytes.
bool sevenzip_header_reader::bit_vector(size_t items, std::vector<uint8_t> *out)
{
    const uint8_t *p = nullptr;
    if (!bytes((items + 7) / 8, &p))
        return false;
    out->assign(p, p + (items + 7) / 8);
    return true;
}

// Yields one flag per item, but values only for the items that have a digest. Three items with the
// bits 1, 0, 1 give three flags and two values, so callers need a second index for the values. An
// empty list is refused.
bool sevenzip_header_reader::digests(size_t items, std::vector<uint8_t> *defined, std::vector<uint32_t> *values)
{
    uint8_t all_defined = 0;
    if (items == 0 || !byte(&all_defined))
        return false;
    std::vector<uint8_t> bits;
    if (all_defined == 0 && !bit_vector(items, &bits))
        return false;
    defined->assign(items, 1);
    values->clear();
    for (size_t i = 0; i < items; ++i) {
        if (all_defined == 0 && !bit_set(bits, i)) {
            (*defined)[i] = 0;
            continue;
        }
        const uint8_t *p = nullptr;
        if (!bytes(4, &p))
            return false;
        values->push_back(load_le32(p));
    }
    return true;
}

// Reads up to three optional sections in a fixed order. Each leaves the id of what follows in t,
// so a missing section just falls through to the next test, and t must be the end mark at last.
bool sevenzip_parse_streams_info(sevenzip_header_reader &in, uint64_t next_header_offset,
                                 sevenzip_streams_info *info)
{
    *info = sevenzip_streams_info{};
    uint8_t t = 0;
    if (!in.byte(&t))
        return false;
    if (t == SEVENZIP_PACK_INFO) {
        if (!parse_pack_info(in, next_header_offset, info) || !in.byte(&t))
            return false;
    }
    if (t == SEVENZIP_UNPACK_INFO) {
        if (!parse_unpack_info(in, info) || !in.byte(&t))
            return false;
    }
    // When the section is absent, t is left as it is for the final test, and the defaults stand in
    // for it.
    if (t == SEVENZIP_SUBSTREAMS_INFO) {
        if (!parse_substreams_info(in, info) || !in.byte(&t))
            return false;
    } else if (!default_substreams(info)) {
        return false;
    }
    return t == SEVENZIP_END;
}

// Reads the header's parts in order: optional archive properties, optional streams, then the
// files. If encoded is true, the bytes must start with the header's own id. Without a streams
// section db->streams is not filled in here.
bool sevenzip_parse_header_db(sevenzip_header_reader &in, uint64_t next_header_offset, bool encoded,
                              sevenzip_database *db)
{
    uint8_t t = 0;
    if (encoded && (!in.byte(&t) || t != SEVENZIP_HEADER))
        return false;
    if (in.next_is(SEVENZIP_ARCHIVE_PROPERTIES)) {
        // Takes the id that next_is has just recognised.
        in.byte(&t);
        for (;;) {
            uint8_t type = 0;
            uint64_t size = 0;
            const uint8_t *p = nullptr;
            if (!in.byte(&type))
                return false;
            if (type == SEVENZIP_END)
                break;
            // Archive properties are stepped over by their size and not interpreted.
            if (!in.number(&size) || !in.bytes(size, &p))
                return false;
        }
    }
    if (in.next_is(SEVENZIP_MAIN_STREAMS_INFO)) {
        in.byte(&t);
        if (!sevenzip_parse_streams_info(in, next_header_offset, &db->streams))
            return false;
    }
    if (in.next_is(SEVENZIP_END))
        return true;  // no files: the header's own end follows
    return in.byte(&t) && t == SEVENZIP_FILES_INFO && parse_files_info(in, db);
}
