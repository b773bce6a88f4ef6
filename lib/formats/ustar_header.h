// The ustar header formatter shared by the ustar and pax writers, and the
// rule that splits a long path into the prefix and name fields.
#ifndef TESSAROLIN_FORMATS_USTAR_HEADER_H
#define TESSAROLIN_FORMATS_USTAR_HEADER_H

#include <cstddef>
#include <cstdint>

#include "formats/tar_fields.h"

struct archive_handle;
struct archive_write;
struct archive_entry;
struct charset_conversion;

constexpr size_t USTAR_NO_SPLIT = SIZE_MAX;

// The entry texts a tar header carries.
enum class tar_text { path, hardlink, symlink, uname, gname };

// The entry's text converted with `sc` (none: unconverted); an absent text
// is empty. AR_OK; AR_WARN with "Can't translate ..." when the conversion
// was lossy (the lossy text is returned); AR_FAILED when the entry has no
// narrow path at all; AR_FATAL with "Can't allocate memory for ..." when
// memory ran out.
int tar_convert_text(archive_handle *a, archive_entry *entry, tar_text which, charset_conversion *sc,
                     const char **text, size_t *length);

// A strict octal number field at `offset` of `digits` digits: a negative or
// too large value records `too_large` (error number 34) and is AR_FAILED.
int tar_put_strict_number(archive_handle *a, char *block, size_t offset, int digits, int64_t value,
                          const char *too_large);

// The typeflag of a file type ('0' regular, '5' directory, ...), or -1 for
// a type tar cannot store (sockets).
int tar_typeflag_of(unsigned filetype);

// For a path longer than the name field: the index of the '/' that splits it
// into a prefix (the bytes before it) and a name (the bytes after it), or
// USTAR_NO_SPLIT when no '/' leaves both parts within their fields.
size_t ustar_split_point(const char *path, size_t length);

// Formats one ustar header into `block` (512 bytes) from the entry, whose
// names are converted with `sc` (none: unconverted). typeflag -1 lets the
// entry decide. Strict: numbers that do not fit their octal fields fail;
// lenient: they grow into the field's terminator bytes, then into base-256.
// AR_OK, AR_WARN (a name was not fully translated), AR_FAILED (a field did
// not fit: the block must not be written) or AR_FATAL; the block always ends
// up complete with a valid checksum.
int fill_ustar_block(archive_write *a, char *block, archive_entry *entry, int typeflag, bool strict,
                     charset_conversion *sc);

#endif
