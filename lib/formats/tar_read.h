// The tar reader's state and the pieces shared by its files: header blocks
// (tar_read.cpp), extension headers and pax keywords (tar_read_pax.cpp) and
// sparse maps (tar_read_sparse.cpp).
#ifndef TESSAROLIN_FORMATS_TAR_READ_H
#define TESSAROLIN_FORMATS_TAR_READ_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/archive_string.h"
#include "core/handle.h"
#include "formats/tar_fields.h"

struct archive_entry;
struct archive_read;
struct charset_conversion;

// Size limits of extension bodies and pax values, in bytes.
constexpr int64_t TAR_MAX_PAX_BODY = 0x40000000;          // 'x', 'X', 'g'
constexpr int64_t TAR_MAX_PAX_RECORD_LENGTH = 99999999;
constexpr int64_t TAR_MAX_SPECIAL_BODY = 0x100000;        // 'L', 'K', 'A', 'V'
constexpr int64_t TAR_MAX_PAX_NUMBER = 64;
constexpr int64_t TAR_MAX_PAX_TIME = 128;
constexpr int64_t TAR_MAX_PAX_PATH = 0x100000;            // path, linkpath, GNU.sparse.name
constexpr int64_t TAR_MAX_PAX_OWNER = 0x10000;            // uname, gname
constexpr int64_t TAR_MAX_PAX_HDRCHARSET = 63;
constexpr int64_t TAR_MAX_PAX_FFLAGS = 511;
constexpr int64_t TAR_MAX_PAX_ACL = 0x20000;
constexpr int64_t TAR_MAX_SCHILY_XATTR = 0xFFFFFF;
constexpr int64_t TAR_MAX_XATTR = 0x1000000;              // TESSAROLIN.xattr., RHT.security.selinux
constexpr int64_t TAR_MAX_SPARSE_MAP = 0x800000;
constexpr int64_t TAR_MAX_HOLESDATA = 0x7FFFFF;
constexpr int64_t TAR_MAX_SYMLINKTYPE = 15;
constexpr int64_t TAR_MAX_APPLEDOUBLE = 0x1000000;
constexpr int64_t TAR_MAX_SPARSE_LINE = 100;
// Sizes above this are rejected outright.
constexpr int64_t TAR_MAX_ENTRY_SIZE = 0x0FFFFFFFFFFFFFFF;

// One stretch of an entry's stored data, in archive order.
struct tar_data_block {
    tar_data_block *next = nullptr;
    int64_t offset = 0;     // logical offset in the entry
    int64_t remaining = 0;  // bytes not yet delivered
    bool hole = false;      // stored in the archive but not delivered
};

struct tar_block_list {
    tar_block_list() = default;
    tar_block_list(const tar_block_list &) = delete;
    tar_block_list &operator=(const tar_block_list &) = delete;
    ~tar_block_list();
    tar_data_block *head = nullptr;
    tar_data_block *last = nullptr;
    tar_data_block *spare = nullptr;  // a node kept for the next entry: most have one block
};

// Empties the list (its spare node stays).
void tar_block_list_clear(tar_block_list *list);
// Gives up the list's first block.
void tar_block_list_drop_head(tar_block_list *list);
// Appends (offset, length); a length of 0 adds nothing. A negative or
// overflowing range records "Malformed sparse map data"; both failures are
// AR_FATAL.
int tar_append_data_block(archive_handle *handle, tar_block_list *list, int64_t offset, int64_t length,
                          bool hole = false);

// Bits of size_flags.
constexpr uint8_t TAR_SIZE_PAX = 0x1;
constexpr uint8_t TAR_SIZE_GNU_REALSIZE = 0x2;
constexpr uint8_t TAR_SIZE_GNU_SPARSE_SIZE = 0x4;
constexpr uint8_t TAR_SIZE_SCHILY_REALSIZE = 0x8;

struct tar_reader_state {
    archive_string pax_path, pax_sparse_name, pax_uname, pax_gname, pax_linkpath;
    archive_string line_buffer;
    bool pax_hdrcharset_utf8 = false;
    int64_t entry_bytes_remaining = 0;
    int64_t entry_offset = 0;
    int64_t entry_padding = 0;
    int64_t entry_bytes_unconsumed = 0;
    int64_t realsize = 0;
    int64_t size_gnu_realsize = 0, size_gnu_sparse_size = 0, size_schily_realsize = 0, size_pax = 0;
    uint8_t size_flags = 0;
    tar_block_list blocks;
    int64_t sparse_offset = -1, sparse_numbytes = -1;
    int32_t sparse_gnu_major = 0, sparse_gnu_minor = 0;
    bool sparse_gnu_attributes_seen = false;
    char typeflag = 0;
    archive_string acl_text;
    charset_conversion *opt_sconv = nullptr;
    charset_conversion *sconv = nullptr;
    charset_conversion *sconv_acl = nullptr;
    charset_conversion *sconv_default = nullptr;
    bool init_default_conversion = false;
    bool compat_2x = false;
    bool process_mac_extensions = false;
    bool read_concatenated_archives = false;
    int32_t default_inode = 0, default_dev = 0;
};

// One entry's chain of header blocks being read. Bytes looked at are counted
// in `unconsumed` and consumed just before the next read-ahead.
struct tar_header_context {
    archive_read *a;
    tar_reader_state *tar;
    archive_entry *entry;
    int64_t unconsumed = 0;
};

// Format codes the reader sets in the handle.
constexpr int32_t TAR_FORMAT_TAR = 0x30000;
constexpr int32_t TAR_FORMAT_USTAR = 0x30001;
constexpr int32_t TAR_FORMAT_PAX = 0x30002;
constexpr int32_t TAR_FORMAT_GNU = 0x30004;

// ---- Header blocks (tar_read.cpp)

// Consumes the pending bytes; AR_OK or AR_FATAL.
int tar_flush(tar_header_context *ctx);
// Read-ahead of at least `min` bytes after a flush; none at end of input or
// on error, with *available as the read handle reports it.
const char *tar_peek(tar_header_context *ctx, size_t min, ar_ssize_t *available);
// Sets one of the entry's header strings through `sconv`. When it cannot be
// converted the failure is reported under `report_name` ("Pathname", ...),
// AR_FATAL when memory is short, else AR_WARN with the bytes stored as
// they are.
enum class tar_string { pathname, uname, gname, hardlink, symlink, link };
int tar_set_string(tar_header_context *ctx, tar_string which, const char *text, size_t length,
                   charset_conversion *sconv, const char *report_name);
void tar_set_format(archive_read *a, int32_t code, const char *name);

bool tar_block_is_zero(const char *block);
// The stored checksum against the unsigned and then the signed byte sum.
bool tar_checksum_ok(const char *block);
// The bid for one 512-byte block: 10 for a zero block, 0 for a block that is
// not a plausible header, else 50 and 56 more for a ustar or GNU magic.
int tar_bid_block(const char *block);

// How a regular header's typeflag maps to the entry.
struct tar_type_info {
    uint16_t filetype;  // 0: keep the type the mode field gave
    bool keeps_data;    // the stored body is the entry's data
};
tar_type_info tar_typeflag_info(char typeflag);

// ---- Extension headers (tar_read_pax.cpp)

// Bits of the set of extension headers seen in one chain.
constexpr uint32_t TAR_SEEN_A = 0x1;
constexpr uint32_t TAR_SEEN_G = 0x2;
constexpr uint32_t TAR_SEEN_K = 0x4;
constexpr uint32_t TAR_SEEN_L = 0x8;
constexpr uint32_t TAR_SEEN_V = 0x10;
constexpr uint32_t TAR_SEEN_X = 0x20;
constexpr uint32_t TAR_SEEN_APPLEDOUBLE = 0x200;

// True for the typeflags of extension headers: A g K L V X x.
bool tar_is_extension_typeflag(char typeflag);
// Reads the extension header `header` (still in the read-ahead buffer and
// counted as unconsumed) and its body.
int tar_read_extension_header(tar_header_context *ctx, const char *header, uint32_t *seen);
// The body of a "._" companion entry becomes the Mac metadata of the entry.
int tar_read_appledouble(tar_header_context *ctx);


// The head of one pax record, "LENGTH KEYWORD=", found in the `available`
// bytes at p, of which `remaining` belong to the body. A malformed head
// records its message and gives AR_WARN.
struct pax_record_head {
    int status = AR_OK;
    int64_t length = 0;            // the whole record
    std::string_view keyword;
    size_t head_length = 0;        // digits, space, keyword and '='
};
pax_record_head parse_pax_record_head(archive_handle *handle, const char *p, size_t available, int64_t remaining);

// A pax time value (a signed decimal) as whole seconds rounded down and
// nanoseconds 0..999999999: "-1.5" gives -2 s and 500000000 ns. AR_OK or
// AR_WARN.
int parse_pax_time(std::string_view text, int64_t *seconds, int32_t *nanoseconds);

// A "TESSAROLIN.xattr." name with its %XX escapes decoded; false when empty.
bool decode_xattr_name(std::string_view encoded, archive_string *name);
// Standard base64, skipping bytes outside the alphabet, ending at '=' or '_'.
// False only when memory is short.
bool decode_base64(std::string_view text, archive_string *bytes);

// A keyword that a global header must not carry.
bool pax_global_keyword_rejected(std::string_view keyword);

// ---- Sparse maps (tar_read_sparse.cpp)

// The old GNU map of an 'S' header (a copy of the block) and its extension
// blocks.
int tar_read_old_gnu_sparse(tar_header_context *ctx, const char *header);
// A format 0.0 "GNU.sparse.offset" or "GNU.sparse.numbytes" value.
int tar_gnu_sparse_00_value(archive_read *a, tar_reader_state *tar, bool is_offset, int64_t value);
// After a regular header whose chain carried GNU.sparse keywords.
int tar_complete_gnu_sparse(tar_header_context *ctx);

// A "GNU.sparse.map" value: offset,length,... Blocks before a fault stay.
// AR_OK, AR_WARN (message recorded) or AR_FATAL (no memory).
int parse_gnu_sparse_map(archive_handle *handle, tar_block_list *list, std::string_view value);
// A "SUN.holesdata" value: " x1 x2 ..." alternating hole and data from 0.
// AR_OK, AR_WARN for a parse error, AR_FATAL when a block is refused.
int parse_sun_holesdata(archive_handle *handle, tar_block_list *list, std::string_view value);
// One number line of a 1.0 map without its newline: only decimal digits,
// saturating. False for any other byte.
bool parse_sparse_map_number(std::string_view line, int64_t *value);

#endif
