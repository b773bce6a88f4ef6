// The GNU tar writer: names longer than 100 bytes go into "././@LongLink"
// ('K') and "././@LongName" ('L') entries before the header, and numbers
// that octal cannot hold are written in base-256.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/entry.h"
#include "core/handle.h"
#include "formats/tar_fields.h"
#include "formats/ustar_header.h"
#include "formats/ustar_write.h"

namespace {

// What one GNU header holds; the 'K' and 'L' headers are made from it too.
struct gnu_header {
    std::string_view name, linkname, uname, gname;
    int64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
    bool device = false;
    int64_t devmajor = 0, devminor = 0;
    char typeflag = '0';
};

void put_text(char *block, size_t offset, std::string_view text, size_t width)
{
    std::memcpy(block + offset, text.data(), std::min(text.size(), width));
}

// Seven or eleven octal digits; larger values take the whole field in
// base-256 and negative ones are written as zeros.
void put_gnu_number(char *block, size_t offset, int digits, int width, int64_t value)
{
    if (value < 0)
        tar_format_octal(block + offset, digits, 0);
    else if (tar_octal_fits(value, digits))
        tar_format_octal(block + offset, digits, value);
    else
        tar_format_base256(block + offset, width, value);
}

int format_gnu_header(archive_handle *a, char *block, const gnu_header &h)
{
    int status = AR_OK;
    std::memset(block, 0, TAR_BLOCK_SIZE);
    for (size_t field : {TAR_MODE.offset, TAR_UID.offset, TAR_GID.offset})
        std::memcpy(block + field, "0000000", 7);
    for (size_t field : {TAR_SIZE.offset, TAR_MTIME.offset})
        std::memcpy(block + field, "00000000000", 11);
    std::memset(block + TAR_CHECKSUM.offset, ' ', 8);
    std::memcpy(block + TAR_GNU_MAGIC.offset, TAR_GNU_MAGIC_TEXT, TAR_GNU_MAGIC.width);

    put_text(block, TAR_NAME.offset, h.name, TAR_NAME.width);
    put_text(block, TAR_LINKNAME.offset, h.linkname, TAR_LINKNAME.width);
    put_text(block, TAR_UNAME.offset, h.uname, TAR_UNAME.width);
    put_text(block, TAR_GNAME.offset, h.gname, TAR_UNAME.width);
    tar_format_octal(block + TAR_MODE.offset, 7, h.mode & 07777);
    put_gnu_number(block, TAR_UID.offset, 7, 8, h.uid);
    put_gnu_number(block, TAR_GID.offset, 7, 8, h.gid);
    put_gnu_number(block, TAR_SIZE.offset, 11, 12, h.size);
    // Times before 1970 or past 2242 in base-256, negative ones too, as GNU
    // tar writes them: clamping would lose them.
    if (tar_octal_fits(h.mtime, 11))
        tar_format_octal(block + TAR_MTIME.offset, 11, h.mtime);
    else
        tar_format_base256(block + TAR_MTIME.offset, 12, h.mtime);
    if (h.device) {
        if (!tar_format_octal_clamped(block + TAR_DEVMAJOR.offset, 6, h.devmajor)) {
            archive_set_error(a, ERANGE, "Major device number too large for gnutar format");
            status = AR_FAILED;
        }
        if (!tar_format_octal_clamped(block + TAR_DEVMINOR.offset, 6, h.devminor)) {
            archive_set_error(a, ERANGE, "Minor device number too large for gnutar format");
            status = AR_FAILED;
        }
    }
    block[TAR_TYPEFLAG.offset] = h.typeflag;
    tar_write_checksum(block);
    return status;
}

// A 'K' or 'L' entry whose body is the long text and a NUL.
int write_long_name(archive_write *a, std::string_view path, char typeflag, std::string_view text,
                    std::string_view linkname)
{
    gnu_header h;
    h.name = path;
    h.linkname = linkname;
    h.uname = "root";
    h.gname = "wheel";
    h.size = static_cast<int64_t>(text.size()) + 1;
    h.typeflag = typeflag;
    char block[TAR_BLOCK_SIZE];
    int status = format_gnu_header(a, block, h);
    if (status < AR_WARN)
        return status;
    int r = __archive_write_emit(a, block, TAR_BLOCK_SIZE);
    if (r >= AR_WARN) {
        // The text is followed by its NUL and zeros up to the block end.
        r = __archive_write_emit(a, text.data(), text.size());
        if (r >= AR_WARN)
            r = __archive_write_zeros(a, TAR_BLOCK_SIZE - text.size() % TAR_BLOCK_SIZE);
    }
    return std::min(status, r);
}

int gnutar_write_header(archive_write *a, archive_entry *entry)
{
    auto *state = static_cast<tar_writer_state *>(a->format_data);
    archive_handle *handle = a;
    charset_conversion *sc = tar_writer_conversion(a, state);
    int status;
    archive_entry *prepared = tar_writer_prepare_entry(a, entry, "Can't allocate ustar data", &status);
    if (prepared == nullptr)
        return status;
    status = AR_OK;

    // The converted texts, in the order the messages name them.
    struct {
        tar_text which;
        std::string_view text;
    } texts[] = {{tar_text::path, {}}, {tar_text::uname, {}}, {tar_text::gname, {}}, {tar_text::hardlink, {}},
                 {tar_text::symlink, {}}};
    for (auto &t : texts) {
        if (t.which == tar_text::symlink && !texts[3].text.empty())
            break;
        const char *p;
        size_t n;
        const int r = tar_convert_text(handle, prepared, t.which, sc, &p, &n);
        if (r == AR_FATAL && t.which == tar_text::path)
            archive_set_error(handle, ENOMEM, "Can't allocate memory for pathname");
        if (r < AR_WARN) {
            tar_writer_release_entry(entry, prepared);
            return r;
        }
        status = std::min(status, r);
        t.text = std::string_view(p, n);
    }
    const std::string_view path = texts[0].text;
    const bool hardlink = !texts[3].text.empty();
    const std::string_view linkname = hardlink ? texts[3].text : texts[4].text;

    const int typeflag = hardlink ? '1' : tar_typeflag_of(archive_entry_filetype(prepared));
    if (typeflag < 0) {
        __archive_write_refuse_filetype(a, prepared, "gnutar");
        tar_writer_release_entry(entry, prepared);
        return AR_FAILED;
    }

    // Format the header first: an entry that cannot be stored leaves no
    // long-name entry behind that would rename the next one.
    gnu_header h;
    h.name = path;
    h.linkname = linkname;
    h.uname = texts[1].text;
    h.gname = texts[2].text;
    h.mode = archive_entry_mode(prepared);
    h.uid = archive_entry_uid(prepared);
    h.gid = archive_entry_gid(prepared);
    h.size = archive_entry_size(prepared);
    h.mtime = archive_entry_mtime(prepared);
    h.device = typeflag == '3' || typeflag == '4';
    if (h.device) {
        h.devmajor = archive_entry_rdevmajor(prepared);
        h.devminor = archive_entry_rdevminor(prepared);
    }
    h.typeflag = static_cast<char>(typeflag);
    char block[TAR_BLOCK_SIZE];
    const int formatted = format_gnu_header(handle, block, h);
    if (formatted < AR_WARN) {
        tar_writer_release_entry(entry, prepared);
        return formatted;
    }
    status = std::min(status, formatted);

    int r = AR_OK;
    if (linkname.size() > TAR_LINKNAME.width)
        r = write_long_name(a, "././@LongLink", 'K', linkname, linkname);
    if (r >= AR_WARN && path.size() > TAR_NAME.width)
        r = std::min(r, write_long_name(a, "././@LongName", 'L', path, linkname));
    if (r < AR_WARN) {
        tar_writer_release_entry(entry, prepared);
        return r;
    }
    status = tar_writer_emit_header(a, state, block, h.size, std::min(status, r));
    tar_writer_release_entry(entry, prepared);
    return status;
}

constexpr write_format_ops gnutar_ops = tar_writer_ops(gnutar_write_header);

}  // namespace

extern "C" int archive_write_set_format_gnutar(archive_handle *handle)
{
    return tar_select_format<tar_writer_state>(handle, "archive_write_set_format_gnutar", "gnutar", "Can't allocate gnutar data", AR_FORMAT_TAR_GNUTAR,
                             "GNU tar", gnutar_ops);
}
