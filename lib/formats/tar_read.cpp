// The tar reader: bids, the chain of header blocks of one entry, the regular
// header variants (v7, ustar, GNU) and delivery of entry data by blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/charset.h"
#include "core/entry.h"
#include "formats/tar_read.h"
#include "read/read_handle.h"

namespace {

const char *field_at(const char *block, tar_field f) { return block + f.offset; }

// The result is what tar_parse_number makes of the field: a field that starts with NUL reads as 0,
// and one too large for 64 bits saturates, so callers check ranges themselves.
int64_t number_at(const char *block, tar_field f) { return tar_parse_number(block + f.offset, f.width); }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// For bidding: a base-256 or empty first byte, or spaces, octal digits,
// then only spaces and NULs.
bool plausible_number(const char *block, tar_field f)
{
    // The first byte alone settles the binary forms: 0x80 starts a non-negative base-256 number,
    // 0xFF a negative one, and NUL an empty field. Anything else must be text, where "0000644" and
    // a NUL passes and "12x" fails at the 'x'.
    const char *p = field_at(block, f);
    const auto first = static_cast<unsigned char>(p[0]);
    if (first == 0x00 || first == 0x80 || first == 0xFF)
        return true;
    size_t i = 0;
    while (i < f.width && p[i] == ' ')
        ++i;
    while (i < f.width && is_octal(p[i]))
        ++i;
    // Once the digits end, a further digit is refused as well: "12 34" stops at the '3', because
    // what follows the number may be padding and nothing else.
    for (; i < f.width; ++i) {
        if (p[i] != ' ' && p[i] != '\0')
            return false;
    }
    return true;
}

bool has_ustar_magic(const char *block)
{
    // The magic is compared over 6 bytes, its NUL included, and the version over 2. This is
    // stricter than the five-letter test in read_header_chain, so a header can be read as ustar
    // there and still get no magic points from tar_bid_block.
    return std::memcmp(field_at(block, TAR_USTAR_MAGIC), TAR_USTAR_MAGIC_TEXT, TAR_USTAR_MAGIC.width) == 0 &&
           std::memcmp(field_at(block, TAR_USTAR_VERSION), TAR_USTAR_VERSION_TEXT, TAR_USTAR_VERSION.width) == 0;
}

bool has_gnu_magic(const char *block)
{
    return std::memcmp(field_at(block, TAR_GNU_MAGIC), TAR_GNU_MAGIC_TEXT, TAR_GNU_MAGIC.width) == 0;
}

}  // namespace

bool tar_block_is_zero(const char *block)
{
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        if (block[i] != 0)
            return false;
    }
    return true;
}

// Accepts a block whose stored checksum equals the byte sum with the checksum field taken as eight
// spaces, in either the unsigned or the signed reading of the bytes.
bool tar_checksum_ok(const char *block)
{
    const char *stored_text = field_at(block, TAR_CHECKSUM);
    // Limiting the field to NULs, spaces and octal digits also rules out the base-256 form, which
    // needs a first byte of 0x80 or more, so number_at below reads plain octal text.
    for (size_t i = 0; i < TAR_CHECKSUM.width; ++i) {
        const char c = stored_text[i];
        if (c != '\0' && c != ' ' && !is_octal(c))
            return false;
    }
    const int64_t stored = number_at(block, TAR_CHECKSUM);
    // The sum covers the whole block, so the loop that follows swaps each checksum byte for a
    // space: a stored '0' (48) adds 32 - 48 = -16 and ends up counting 32.
    int64_t sum = tar_block_byte_sum(block);
    // The checksum field counts as spaces.
    for (size_t i = TAR_CHECKSUM.offset; i < TAR_CHECKSUM.offset + TAR_CHECKSUM.width; ++i)
        sum += ' ' - static_cast<unsigned char>(block[i]);
    if (stored == sum)
        return true;
    // Some old writers summed the bytes as signed chars: there every byte
    // from 0x80 up counts 256 less (the checksum field, checked above, has
    // none of them).
    int64_t high_bytes = 0;
    // Shifting by 7 leaves 1 for a byte of 0x80 or more and 0 otherwise. A byte 0xE9 is 233
    // unsigned and -23 signed, a difference of 256, so one such byte lowers the expected sum by
    // 256.
    for (size_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        high_bytes += static_cast<unsigned char>(block[i]) >> 7;
    return stored == sum - 256 * high_bytes;
}

// Scores how much a block looks like a tar header; 0 means it does not. A valid checksum gives 48,
// a full ustar or GNU magic 56 more and an accepted typeflag 2, so a v7 header reaches 50 and a
// ustar or GNU one 106. read_common_fields relies on that gap.
int tar_bid_block(const char *block)
{
    // A zero block has no valid checksum, so it is tested first. It can be the end marker of an
    // empty archive, but it says little about the format, hence the low bid.
    if (tar_block_is_zero(block))
        return 10;
    if (!tar_checksum_ok(block))
        return 0;
    int bid = 48;
    if (has_ustar_magic(block) || has_gnu_magic(block))
        bid += 56;
    const char typeflag = block[TAR_TYPEFLAG.offset];
    const bool typeflag_ok = typeflag == '\0' || (typeflag >= '0' && typeflag <= '9') ||
                             (typeflag >= 'A' && typeflag <= 'Z') || (typeflag >= 'a' && typeflag <= 'z');
    if (!typeflag_ok)
        return 0;
    bid += 2;
    // One implausible number discards the whole bid, not just some points. The device fields are
    // tested for v7 headers too, where zero bytes in that area pass as empty.
    for (tar_field f : {TAR_MODE, TAR_UID, TAR_GID, TAR_MTIME, TAR_SIZE, TAR_DEVMAJOR, TAR_DEVMINOR}) {
        if (!plausible_number(block, f))
            return 0;
    }
    return bid;
}

// Gives the file type a typeflag implies and whether a body may follow. A filetype of 0 means the
// flag does not settle the type, and read_common_fields then keeps what the mode bits or its own
// hard link branch chose.
tar_type_info tar_typeflag_info(char typeflag)
{
    switch (typeflag) {
    case '1': return {0, true};  // a hard link: decided by the caller
    case '2': return {AE_IFLNK, false};
    case '3': return {AE_IFCHR, false};
    case '4': return {AE_IFBLK, false};
    case '5': return {AE_IFDIR, false};
    case '6': return {AE_IFIFO, false};
    case 'D': return {AE_IFDIR, true};  // GNU dump directory: its body is data
    case 'M': return {0, true};         // GNU multi-volume continuation
    // '0', NUL and flags not listed here are treated as regular files with data, so the body of an
    // unknown kind of entry is still counted and the next header is found after it.
    default: return {AE_IFREG, true};
    }
}

// ---- Stream-level reading

namespace {

// The state is created by register_tar and stays valid until tar_cleanup deletes it and clears
// this pointer.
tar_reader_state *state_of(archive_read *a) { return static_cast<tar_reader_state *>(a->format->data); }

// Status codes get smaller as they get worse, so the lower of two is the one to report; the
// callers fold each step's result into err this way.
int lower(int a, int b) { return a < b ? a : b; }

// The text of a fixed field: up to its first NUL or its end.
size_t field_length(const char *block, tar_field f)
{
    // The search is bounded by the width because a full field has no NUL: a name of exactly 100
    // bytes runs straight into the mode field.
    const void *nul = std::memchr(block + f.offset, '\0', f.width);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - (block + f.offset)) : f.width;
}

// Header fields fill only what earlier extension headers left unset; these
// look at the stored forms, so that no conversion can hide a value.
bool text_present(const multi_form_string &text)
{
    // A form counts when its valid bit is set and it is not empty, so an empty path from an
    // extension header still lets the header's own name in.
    return ((text.valid & MULTI_FORM_MBS) != 0 && text.mbs.length > 0) ||
           ((text.valid & MULTI_FORM_WCS) != 0 && text.wcs.length > 0) ||
           ((text.valid & MULTI_FORM_UTF8) != 0 && text.utf8.length > 0);
}

// Looks at the first valid form in the order multibyte, wide, UTF-8, and lets that one decide
// without converting anything.
bool path_ends_with_slash(const archive_entry *entry)
{
    const multi_form_string &path = entry->pathname;
    if ((path.valid & MULTI_FORM_MBS) != 0)
        return path.mbs.length > 0 && path.mbs.s[path.mbs.length - 1] == '/';
    if ((path.valid & MULTI_FORM_WCS) != 0)
        return path.wcs.length > 0 && path.wcs.s[path.wcs.length - 1] == '/';
    if ((path.valid & MULTI_FORM_UTF8) != 0)
        return path.utf8.length > 0 && path.utf8.s[path.utf8.length - 1] == '/';
    return false;
}

int set_field(tar_header_context *ctx, tar_string which, const char *block, tar_field f, const char *name)
{
    return tar_set_string(ctx, which, block + f.offset, field_length(block, f), ctx->tar->sconv, name);
}

int tar_bid(archive_read *a, int)
{
    ar_ssize_t available = 0;
    const void *block = __archive_read_peek(a, TAR_BLOCK_SIZE, &available);
    // Fewer than 512 bytes cannot hold a header block, so the format declines with a negative bid.
    if (block == nullptr)
        return -1;
    return tar_bid_block(static_cast<const char *>(block));
}

// Size, type and owners shared by every regular header variant.
int read_common_fields(tar_header_context *ctx, const char *header)
{
    archive_read *a = ctx->a;
    tar_reader_state *tar = ctx->tar;
    archive_entry *entry = ctx->entry;
    int err = AR_OK;

    const int64_t mode = number_at(header, TAR_MODE);
    // The type from the mode bits is a first guess that the typeflag can replace further down.
    // Mode 0100644 splits into a regular file type and permissions 0644; the permissions are taken
    // only if an extension header has not set them.
    archive_entry_set_filetype(entry, static_cast<uint32_t>(mode) & AE_IFMT);
    if (!archive_entry_perm_is_set(entry))
        archive_entry_set_perm(entry, static_cast<uint32_t>(mode) & 07777);
    if (!archive_entry_uid_is_set(entry))
        archive_entry_set_uid(entry, number_at(header, TAR_UID));
    if (!archive_entry_gid_is_set(entry))
        archive_entry_set_gid(entry, number_at(header, TAR_GID));
    if (!archive_entry_mtime_is_set(entry))
        archive_entry_set_mtime(entry, number_at(header, TAR_MTIME), 0);

    // Two sizes are worked out from here: the logical size of the file as the user sees it, and
    // the bytes stored in the archive. They differ for sparse files: with a GNU real size of
    // 1048576 and a header size of 4096, the entry reports 1048576 while 4096 bytes are read.
    const int64_t header_size = number_at(header, TAR_SIZE);
    int64_t logical = header_size;
    if ((tar->size_flags & TAR_SIZE_GNU_REALSIZE) != 0)
        logical = tar->size_gnu_realsize;
    else if ((tar->size_flags & TAR_SIZE_GNU_SPARSE_SIZE) != 0 && tar->sparse_gnu_major == 0)
        logical = tar->size_gnu_sparse_size;
    else if ((tar->size_flags & TAR_SIZE_SCHILY_REALSIZE) != 0)
        logical = tar->size_schily_realsize;
    else if ((tar->size_flags & TAR_SIZE_PAX) != 0)
        logical = tar->size_pax;
    tar->realsize = logical;
    // Negative sizes can really be encoded: a base-256 field of twelve 0xFF bytes parses as -1.
    // Accepting one would break the byte counting in tar_read_data.
    if (logical < 0) {
        archive_set_error(a, AR_ERRNO_MISC, "Tar entry has negative file size");
        return AR_FATAL;
    }
    if (logical > TAR_MAX_ENTRY_SIZE) {
        archive_set_error(a, AR_ERRNO_MISC, "Tar entry size overflow");
        return AR_FATAL;
    }
    archive_entry_set_size(entry, logical);

    // A GNU sparse size counts as the logical size with major version 0 and as the stored size
    // with major version 1, which is why the version is tested in both chains. A pax size replaces
    // the header's value in both when no sparse size applies.
    int64_t stored = header_size;
    if ((tar->size_flags & TAR_SIZE_GNU_SPARSE_SIZE) != 0 && tar->sparse_gnu_major == 1)
        stored = tar->size_gnu_sparse_size;
    else if ((tar->size_flags & TAR_SIZE_PAX) != 0)
        stored = tar->size_pax;
    if (stored < 0 || stored > TAR_MAX_ENTRY_SIZE) {
        tar->entry_bytes_remaining = 0;
        archive_set_error(a, AR_ERRNO_MISC, stored < 0 ? "Tar entry has negative size" : "Tar entry size overflow");
        return AR_FATAL;
    }
    // From here on this counts the body bytes still to be read. It must be final before
    // set_padding runs, which derives the padding from it.
    tar->entry_bytes_remaining = stored;

    const char typeflag = header[TAR_TYPEFLAG.offset];
    tar->typeflag = typeflag;
    const tar_type_info type = tar_typeflag_info(typeflag);
    // A link target may already have come from an extension header without its kind being known.
    // It is first marked as a hard link, and the header's linkname is used only if the entry then
    // still has no hard link target.
    if (typeflag == '1') {
        if (entry->linkname.valid != 0)
            archive_entry_set_link_to_hardlink(entry);
        if ((entry->set & AE_HAS_HARDLINK) == 0)
            err = lower(err, set_field(ctx, tar_string::hardlink, header, TAR_LINKNAME, "Linkname"));
        if (archive_entry_size(entry) > 0) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // Whether a hard link carries data depends on the dialect: pax
            // keeps it, v7 and GNU drop it, and otherwise the bid on this
            // header (still at the read position) decides.
            bool drop = false;
            if (a->archive_format == TAR_FORMAT_TAR || a->archive_format == TAR_FORMAT_GNU)
                drop = true;
            else if (a->archive_format != TAR_FORMAT_PAX)
                drop = tar_bid_block(header) > 50;
            if (drop) {
                archive_entry_set_size(entry, 0);
                tar->entry_bytes_remaining = 0;
            }
        }
    } else if (typeflag == '2') {
        archive_entry_set_filetype(entry, AE_IFLNK);
        if (entry->linkname.valid != 0)
            archive_entry_set_link_to_symlink(entry);
        else
            err = lower(err, set_field(ctx, tar_string::symlink, header, TAR_LINKNAME, "Linkname"));
    } else if (type.filetype != 0) {
        archive_entry_set_filetype(entry, type.filetype);
    }
    // For links, devices, directories and FIFOs the size field is ignored, so the next header is
    // expected directly after this block.
    if (!type.keeps_data) {
        archive_entry_set_size(entry, 0);
        tar->entry_bytes_remaining = 0;
    }
    return err;
}

int read_path(tar_header_context *ctx, const char *header, bool with_prefix)
{
    // A path from an extension header wins over the header's fields, which can hold just a
    // shortened name.
    if (text_present(ctx->entry->pathname))
        return AR_OK;
    // The prefix must be asked for by the caller, since a GNU header keeps its access time at the
    // same offset, 345. Past this test the prefix has at least one byte, which makes the look at
    // path.s[path.length - 1] below valid.
    if (!with_prefix || header[TAR_USTAR_PREFIX.offset] == '\0')
        return set_field(ctx, tar_string::pathname, header, TAR_NAME, "Pathname");
    archive_string path;
    const size_t prefix_length = field_length(header, TAR_USTAR_PREFIX);
    archive_strncat(&path, field_at(header, TAR_USTAR_PREFIX), prefix_length);
    // Prefix "usr/share" and name "man/a" give "usr/share/man/a"; a prefix that already ends in a
    // slash gets no second one.
    if (path.s[path.length - 1] != '/')
        archive_strappend_char(&path, '/');
    archive_strncat(&path, field_at(header, TAR_NAME), field_length(header, TAR_NAME));
    const int err = tar_set_string(ctx, tar_string::pathname, path.s, path.length, ctx->tar->sconv, "Pathname");
    archive_string_free(&path);
    return err;
}

// Owners and device numbers of the ustar and GNU variants.
int read_owners_and_devices(tar_header_context *ctx, const char *header)
{
    int err = AR_OK;
    if (ctx->entry->uname.valid == 0)
        err = lower(err, set_field(ctx, tar_string::uname, header, TAR_UNAME, "Uname"));
    if (err == AR_FATAL)
        return err;
    if (ctx->entry->gname.valid == 0)
        err = lower(err, set_field(ctx, tar_string::gname, header, TAR_GNAME, "Gname"));
    if (err == AR_FATAL)
        return err;
    const char typeflag = header[TAR_TYPEFLAG.offset];
    // Device numbers are read for character and block devices alone. Other types get 0, whatever
    // their header holds in those fields.
    if (typeflag == '3' || typeflag == '4') {
        if (!archive_entry_rdev_is_set(ctx->entry)) {
            archive_entry_set_rdevmajor(ctx->entry, static_cast<uint32_t>(number_at(header, TAR_DEVMAJOR)));
            archive_entry_set_rdevminor(ctx->entry, static_cast<uint32_t>(number_at(header, TAR_DEVMINOR)));
        }
    } else {
        archive_entry_set_rdev(ctx->entry, 0);
    }
    return err;
}

// Bytes from the end of the body to the next multiple of 512: 1000 bytes need 24 (1000 + 24 =
// 1024), and 0 or 512 bytes need none.
void set_padding(tar_reader_state *tar) { tar->entry_padding = (-tar->entry_bytes_remaining) & 511; }

// The old (v7) variant, and ustar, which adds the prefix, owners and devices.
int read_standard_header(tar_header_context *ctx, const char *header, bool ustar)
{
    int err = read_path(ctx, header, ustar);
    if (err == AR_FATAL)
        return err;
    err = lower(err, read_common_fields(ctx, header));
    if (ustar && err != AR_FATAL)
        err = lower(err, read_owners_and_devices(ctx, header));
    set_padding(ctx->tar);
    return err;
}

int read_gnu_header(tar_header_context *ctx, const char *block)
{
    // The old sparse map reads further blocks, which can move this one: a
    // header with a map is read from a copy.
    char copy[TAR_BLOCK_SIZE];
    const char *header = block;
    // After tar_read_old_gnu_sparse has read more blocks, the pointer in block may no longer be
    // valid, so everything below must go through header.
    if (block[TAR_GNU_SPARSE.offset] != '\0') {
        std::memcpy(copy, block, TAR_BLOCK_SIZE);
        header = copy;
    }
    archive_entry *entry = ctx->entry;
    int err = read_path(ctx, header, false);
    if (err == AR_FATAL)
        return err;
    err = lower(err, read_owners_and_devices(ctx, header));
    if (err == AR_FATAL)
        return err;
    // Times of 0 or less are taken as not recorded, so an unused field does not turn into a 1970
    // timestamp.
    const int64_t atime = number_at(header, TAR_GNU_ATIME);
    if (!archive_entry_atime_is_set(entry) && atime > 0)
        archive_entry_set_atime(entry, atime, 0);
    const int64_t ctime = number_at(header, TAR_GNU_CTIME);
    if (!archive_entry_ctime_is_set(entry) && ctime > 0)
        archive_entry_set_ctime(entry, ctime, 0);
    // The real size has to be in the state before read_common_fields runs, as that is where it
    // takes precedence over the header's size field.
    if (header[TAR_GNU_REALSIZE.offset] != '\0') {
        ctx->tar->size_flags |= TAR_SIZE_GNU_REALSIZE;
        ctx->tar->size_gnu_realsize = number_at(header, TAR_GNU_REALSIZE);
    }
    if (header[TAR_GNU_SPARSE.offset] != '\0' && tar_read_old_gnu_sparse(ctx, header) != AR_OK)
        return AR_FATAL;
    err = lower(err, read_common_fields(ctx, header));
    set_padding(ctx->tar);
    return err;
}

// Empties what the pax records of one chain collect.
void reset_chain(tar_reader_state *tar)
{
    // Pax records are UTF-8 unless a hdrcharset record says otherwise, so each chain starts from
    // that default and not from the previous entry's choice.
    tar->pax_hdrcharset_utf8 = true;
    tar->sparse_gnu_attributes_seen = false;
    archive_string_empty(&tar->pax_path);
    archive_string_empty(&tar->pax_sparse_name);
    archive_string_empty(&tar->pax_uname);
    archive_string_empty(&tar->pax_gname);
    archive_string_empty(&tar->pax_linkpath);
}

bool last_element_is_appledouble(archive_entry *entry)
{
    const char *path = archive_entry_pathname(entry);
    if (path == nullptr)
        return false;
    // "dir/._a" matches, while "._" alone does not. A path that ends in a slash has an empty last
    // element and does not match either.
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    return name[0] == '.' && name[1] == '_' && name[2] != '\0';
}

// Reads blocks until a regular header completes the entry, with extension headers first adding to
// the state and the entry. It returns AR_EOF at the end marker or at the end of the input, and
// AR_RETRY for a bad checksum that no entry-specific header came before.
int read_header_chain(tar_header_context *ctx)
{
    archive_read *a = ctx->a;
    tar_reader_state *tar = ctx->tar;
    int err = AR_OK;
    uint32_t seen = 0;
    bool eof_fatal = false;
    reset_chain(tar);
    if (a->archive_format_name == nullptr)
        tar_set_format(a, TAR_FORMAT_TAR, "tar");
    for (;;) {
        ar_ssize_t available = 0;
        const char *header = tar_peek(ctx, TAR_BLOCK_SIZE, &available);
        if (header == nullptr) {
            // tar_peek leaves 0 here for a clean end, a negative value for a read failure and a
            // positive one for a partial block. A clean end is still fatal when headers already
            // read were waiting for their entry.
            if (available == 0) {
                if (!eof_fatal)
                    return AR_EOF;
                archive_set_error(a, AR_ERRNO_PROGRAMMER,
                                  "Damaged tar archive (end-of-archive within a sequence of headers)");
                return AR_FATAL;
            }
            if (available < 0)
                return AR_FATAL;
            archive_set_error(a, AR_ERRNO_FILE_FORMAT, "Truncated tar archive detected while reading next header");
            return AR_FATAL;
        }
        // The block is only marked here. The next tar_peek or tar_flush skips it, so header stays
        // readable until then.
        ctx->unconsumed += TAR_BLOCK_SIZE;

        // With concatenated archives enabled, zero blocks are skipped and the search goes on,
        // since another archive may follow the end marker.
        if (tar_block_is_zero(header)) {
            if (tar->read_concatenated_archives)
                continue;
            // A second zero block belongs to the end marker too.
            const char *next = tar_peek(ctx, TAR_BLOCK_SIZE, &available);
            if (next != nullptr && tar_block_is_zero(next))
                ctx->unconsumed += TAR_BLOCK_SIZE;
            // Peeking for the second zero block can fail at the end of the input. One zero block
            // is enough to end the archive, so an error from that attempt must not remain on the
            // handle.
            archive_clear_error(a);
            return AR_EOF;
        }
        if (!tar_checksum_ok(header)) {
            // The bad block is skipped before returning, so that a retry starts at the next block
            // and does not meet the same one again.
            if (tar_flush(ctx) != AR_OK)
                return AR_FATAL;
            archive_set_error(a, AR_ERRNO_PROGRAMMER, "Damaged tar archive (bad header checksum)");
            return eof_fatal ? AR_FATAL : AR_RETRY;
        }

        const char typeflag = header[TAR_TYPEFLAG.offset];
        if (tar_is_extension_typeflag(typeflag)) {
            err = lower(err, tar_read_extension_header(ctx, header, &seen));
            if (err == AR_FATAL)
                return err;
            // Extension headers other than the G and V kinds belong to the entry that follows, so
            // once one is seen the input may not end before a regular header.
            if ((seen & ~(TAR_SEEN_G | TAR_SEEN_V)) != 0)
                eof_fatal = true;
            continue;
        }

        int variant_status;
        if (has_gnu_magic(header)) {
            tar_set_format(a, TAR_FORMAT_GNU, "GNU tar format");
            variant_status = read_gnu_header(ctx, header);
        } else if (std::memcmp(field_at(header, TAR_USTAR_MAGIC), TAR_USTAR_MAGIC_TEXT, 5) == 0) {
            // The regular header after pax records carries a ustar magic itself, so a format
            // already set to pax is kept.
            if (a->archive_format != TAR_FORMAT_PAX)
                tar_set_format(a, TAR_FORMAT_USTAR, "POSIX ustar format");
            variant_status = read_standard_header(ctx, header, true);
        } else {
            tar_set_format(a, TAR_FORMAT_TAR, "tar (non-POSIX)");
            variant_status = read_standard_header(ctx, header, false);
        }
        // A refused extension (AR_FAILED) stays the entry's status; a failing
        // regular header ends the archive.
        if (variant_status < AR_WARN)
            return AR_FATAL;
        err = lower(err, variant_status);

        if (tar->process_mac_extensions && (seen & TAR_SEEN_APPLEDOUBLE) == 0 &&
            last_element_is_appledouble(ctx->entry)) {
            err = lower(err, tar_read_appledouble(ctx));
            if (err == AR_FATAL)
                return err;
            // The entry proper follows the AppleDouble one. Setting this flag stops its header
            // from being tested for the "._" name again, and the collected pax strings are emptied
            // so they do not apply twice.
            seen = TAR_SEEN_APPLEDOUBLE;
            reset_chain(tar);
            eof_fatal = true;
            continue;
        }
        if (tar->sparse_gnu_attributes_seen)
            return lower(err, tar_complete_gnu_sparse(ctx));
        return err;
    }
}

// Passes the data blocks to the entry, which checks their order and range.
int publish_sparse_map(archive_read *a, tar_reader_state *tar, archive_entry *entry)
{
    int count = 0;
    const tar_data_block *only = nullptr;
    for (const tar_data_block *b = tar->blocks.head; b != nullptr; b = b->next) {
        if (b->hole)
            continue;
        archive_entry_sparse_add_entry(entry, b->offset, b->remaining);
        only = b;
        ++count;
    }
    // The entry's count is compared with the number of data blocks passed in, so a block it did
    // not accept shows up as a mismatch. Holes are left out of both.
    int reported = archive_entry_sparse_count(entry);
    // One block over the whole entry is a plain file: the entry reports none.
    if (reported == 0 && count == 1 && only->offset == 0 && only->remaining >= archive_entry_size(entry))
        reported = 1;
    if (reported < 0 || reported != count) {
        archive_set_error(a, AR_ERRNO_MISC, "Malformed sparse map data");
        return AR_FATAL;
    }
    return AR_OK;
}

// An option without a value, or with an empty one, counts as switched off.
bool option_given(const char *value) { return value != nullptr && value[0] != '\0'; }

int tar_options(archive_read *a, const char *key, const char *value)
{
    tar_reader_state *tar = state_of(a);
    if (std::strcmp(key, "compat-2x") == 0) {
        // Turning this on also marks the default conversion as already set up, so tar_read_header
        // does not ask for one and uses sconv_default as it stands.
        tar->compat_2x = option_given(value);
        tar->init_default_conversion = tar->compat_2x;
        return AR_OK;
    }
    if (std::strcmp(key, "hdrcharset") == 0) {
        if (!option_given(value)) {
            archive_set_error(a, AR_ERRNO_MISC, "tar: hdrcharset option needs a character-set name");
            return AR_FAILED;
        }
        tar->opt_sconv = charset_conversion_from(a, value, 0);
        return tar->opt_sconv != nullptr ? AR_OK : AR_FATAL;
    }
    if (std::strcmp(key, "mac-ext") == 0) {
        tar->process_mac_extensions = option_given(value);
        return AR_OK;
    }
    if (std::strcmp(key, "read_concatenated_archives") == 0) {
        tar->read_concatenated_archives = option_given(value);
        return AR_OK;
    }
    // An unknown key is not an error of this format; the warning status tells the caller that the
    // option was not taken here.
    return AR_WARN;
}

int tar_read_header(archive_read *a, archive_entry *entry)
{
    tar_reader_state *tar = state_of(a);

    // Synthesised identities: inodes 1..65535, then the next device.
    archive_entry_set_dev(entry, static_cast<uint32_t>(tar->default_dev + 1));
    archive_entry_set_ino(entry, ++tar->default_inode);
    // After inode 65535 the counter returns to 0 and the device goes up by one, so the next entry
    // gets inode 1 on a new device and the pair stays distinct.
    if (tar->default_inode > 0xFFFE) {
        ++tar->default_dev;
        tar->default_inode = 0;
    }

    tar->entry_offset = 0;
    tar_block_list_clear(&tar->blocks);
    tar->size_flags = 0;
    // Nothing of an earlier entry's sparse records carries over.
    tar->sparse_offset = -1;
    tar->sparse_numbytes = -1;
    tar->sparse_gnu_major = 0;
    tar->sparse_gnu_minor = 0;
    // A character set given through the hdrcharset option takes precedence. Otherwise the default
    // conversion is created on first use and kept for later entries.
    if (tar->opt_sconv != nullptr) {
        tar->sconv = tar->opt_sconv;
    } else {
        if (!tar->init_default_conversion) {
            tar->sconv_default = charset_conversion_default_read(a);
            tar->init_default_conversion = true;
        }
        tar->sconv = tar->sconv_default;
    }

    tar_header_context ctx{a, tar, entry};
    const int status = read_header_chain(&ctx);
    // The last header block is still marked as unconsumed. Skipping it puts the read position at
    // the start of the body, where tar_read_data and tar_read_data_skip expect it.
    if (tar_flush(&ctx) != AR_OK)
        return AR_FATAL;

    // An entry without a sparse map gets one block from offset 0 over all its stored bytes, so
    // tar_read_data needs no separate path for plain files.
    if (tar->blocks.head == nullptr) {
        if (tar_append_data_block(a, &tar->blocks, 0, tar->entry_bytes_remaining) != AR_OK)
            return AR_FATAL;
    } else if (publish_sparse_map(a, tar, entry) != AR_OK) {
        return AR_FATAL;
    }

    if (status == AR_OK && archive_entry_filetype(entry) == AE_IFREG && path_ends_with_slash(entry)) {
        // An old-style directory. It delivers no data, but whatever its size
        // field counts is still stored and skipped with it.
        archive_entry_set_filetype(entry, AE_IFDIR);
        tar_block_list_clear(&tar->blocks);
        tar->realsize = 0;
    }
    return status;
}

// Consumes n bytes of the entry; AR_OK or AR_FATAL.
int consume(archive_read *a, int64_t n)
{
    if (n == 0)
        return AR_OK;
    // A short count means the input ended early or failed, and both are fatal because the position
    // of the next header is then lost.
    return __archive_read_discard(a, n) == n ? AR_OK : AR_FATAL;
}

void drop_exhausted_blocks(tar_block_list *list)
{
    while (list->head != nullptr && list->head->remaining == 0)
        tar_block_list_drop_head(list);
}

// The largest rest of a data block handed out in one piece.
constexpr int64_t whole_piece_limit = 64 * 1024;

// Each call hands out one piece of the current block, pointing into the read-ahead buffer. The
// piece is consumed at the start of the next call, which keeps the caller's pointer usable in
// between.
int tar_read_data(archive_read *a, const void **buffer, size_t *size, int64_t *offset)
{
    tar_reader_state *tar = state_of(a);
    for (;;) {
        drop_exhausted_blocks(&tar->blocks);
        if (consume(a, tar->entry_bytes_unconsumed) != AR_OK)
            return AR_FATAL;
        tar->entry_bytes_unconsumed = 0;

        tar_data_block *block = tar->blocks.head;
        // The list can run out while stored bytes remain, as for an old-style directory with a
        // size. The rest and the padding are skipped together so the next header is reached;
        // clearing both counters makes a repeated call return AR_EOF again without reading.
        if (block == nullptr || tar->entry_bytes_remaining == 0) {
            const int status = consume(a, tar->entry_bytes_remaining + tar->entry_padding);
            tar->entry_bytes_remaining = 0;
            tar->entry_padding = 0;
            *buffer = nullptr;
            *size = 0;
            *offset = tar->realsize;
            return status == AR_OK ? AR_EOF : AR_FATAL;
        }

        // The rest of a small block comes in one piece even where it spans
        // two input buffers (the read-ahead joins them): a small file is
        // then written with one call.
        ar_ssize_t available = 0;
        const int64_t rest = std::min(block->remaining, tar->entry_bytes_remaining);
        const void *p = rest > 1 && rest <= whole_piece_limit
                            ? __archive_read_peek(a, static_cast<size_t>(rest), &available)
                            : nullptr;
        if (p == nullptr && available >= 0)
            p = __archive_read_peek(a, 1, &available);  // a larger rest, or fewer bytes before the end
        // Data was still expected at this point, so an empty read is a truncated archive and not a
        // normal end.
        if (p == nullptr || available <= 0) {
            archive_set_error(a, AR_ERRNO_MISC, "Truncated tar archive detected while reading data");
            return AR_FATAL;
        }
        // The peek can return more than was asked for, reaching into the padding or the next
        // header, so the count is cut to both limits: with 4096 bytes available, 1000 left in the
        // entry and 300 in the block, 300 are delivered.
        int64_t count = available;
        if (count > tar->entry_bytes_remaining)
            count = tar->entry_bytes_remaining;
        if (count > block->remaining)
            count = block->remaining;
        *buffer = p;
        *size = static_cast<size_t>(count);
        *offset = block->offset;
        // The block itself moves forward, so a block larger than the buffer comes out in several
        // pieces with rising offsets.
        block->offset += count;
        block->remaining -= count;
        tar->entry_bytes_remaining -= count;
        tar->entry_bytes_unconsumed = count;
        // A hole's bytes are present in the archive but are not handed out: the loop goes round
        // again, consumes them and moves on to the next block.
        if (!block->hole)
            return AR_OK;
    }
}

int tar_read_data_skip(archive_read *a)
{
    tar_reader_state *tar = state_of(a);
    // The piece delivered last is included because its bytes have not been consumed yet; leaving
    // it out would stop short of the next header by that amount.
    const int64_t request = tar->entry_bytes_unconsumed + tar->entry_bytes_remaining + tar->entry_padding;
    const int status = consume(a, request);
    tar->entry_bytes_unconsumed = 0;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    tar_block_list_clear(&tar->blocks);
    return status;
}

int tar_cleanup(archive_read *a)
{
    tar_reader_state *tar = state_of(a);
    tar_block_list_clear(&tar->blocks);
    for (archive_string *s : {&tar->pax_path, &tar->pax_sparse_name, &tar->pax_uname, &tar->pax_gname,
                              &tar->pax_linkpath, &tar->line_buffer, &tar->acl_text})
        archive_string_free(s);
    delete tar;
    // Clearing the pointer keeps a stale state from being reached through state_of once it has
    // been deleted.
    a->format->data = nullptr;
    return AR_OK;
}

int register_tar(archive_handle *handle, const char *function)
{
    // The handle's type and state are checked before as_read treats it as a read handle; function
    // names the public call for that check.
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, function) != AR_OK)
        return AR_FATAL;
    archive_read *a = as_read(handle);
    auto *tar = new (std::nothrow) tar_reader_state;
    if (tar == nullptr) {
        archive_set_error(a, ENOMEM, "Can't allocate tar data");
        return AR_FATAL;
    }
    read_format_slot slot;
    slot.data = tar;
    slot.name = "tar";
    slot.bid = tar_bid;
    slot.options = tar_options;
    slot.read_header = tar_read_header;
    slot.read_data = tar_read_data;
    slot.read_data_skip = tar_read_data_skip;
    slot.cleanup = tar_cleanup;
    // On success the registered slot holds the state and tar_cleanup frees it. On failure no
    // cleanup is relied on, so it is deleted here.
    const int status = __archive_read_register_format(a, slot);
    if (status != AR_OK)
        delete tar;
    return status;
}

}  // namespace

int tar_flush(tar_header_context *ctx)
{
    if (ctx->unconsumed == 0)
        return AR_OK;
    const int64_t n = ctx->unconsumed;
    // The count is cleared before the discard, so a failed skip is not repeated by a later flush.
    ctx->unconsumed = 0;
    return __archive_read_discard(ctx->a, n) == n ? AR_OK : AR_FATAL;
}

// Returns at least min bytes or null, and leaves the reason for a null in *available. Marked bytes
// are skipped first, so pointers from earlier peeks must not be used after this call.
const char *tar_peek(tar_header_context *ctx, size_t min, ar_ssize_t *available)
{
    if (tar_flush(ctx) != AR_OK) {
        *available = AR_FATAL;
        return nullptr;
    }
    const void *p = __archive_read_peek(ctx->a, min, available);
    if (p == nullptr || *available < static_cast<ar_ssize_t>(min))
        return nullptr;
    return static_cast<const char *>(p);
}

void tar_set_format(archive_read *a, int32_t code, const char *name)
{
    a->archive_format = code;
    // The pointer is stored and the text is not copied, so name must outlive the handle; the
    // callers here pass string literals.
    a->archive_format_name = name;
}

int tar_set_string(tar_header_context *ctx, tar_string which, const char *text, size_t length,
                   charset_conversion *sconv, const char *report_name)
{
    using converting = int (*)(archive_entry *, const char *, size_t, charset_conversion *);
    // The table is indexed by the value of tar_string, so its order has to match that of the
    // enumerators.
    static constexpr converting setters[] = {
        archive_entry_copy_pathname_converted, archive_entry_copy_uname_converted,   archive_entry_copy_gname_converted,
        archive_entry_copy_hardlink_converted, archive_entry_copy_symlink_converted, archive_entry_copy_link_converted,
    };
    const converting setter = setters[static_cast<int>(which)];
    if (setter(ctx->entry, text, length, sconv) == 0)
        return AR_OK;
    // Running out of memory ends the archive. Any other failure is treated as text that cannot be
    // converted, which costs no more than a warning.
    if (errno == ENOMEM) {
        archive_set_error(ctx->a, ENOMEM, "Can't allocate memory for %s", report_name);
        return AR_FATAL;
    }
    archive_set_error(ctx->a, AR_ERRNO_FILE_FORMAT, "%s can't be converted from %s to current locale", report_name,
                      charset_conversion_name(sconv));
    // Keep the name rather than lose it: the bytes as they are.
    setter(ctx->entry, text, length, nullptr);
    return AR_WARN;
}

int archive_read_support_format_tar(archive_handle *handle)
{
    return register_tar(handle, "archive_read_support_format_tar");
}

int archive_read_support_format_gnutar(archive_handle *handle)
{
    return register_tar(handle, "archive_read_support_format_gnutar");
}
