// The ar layout shared by the reader and the writer: the global header and
// the 60-byte member header of text fields.
#ifndef TESSAROLIN_FORMATS_AR_FORMAT_H
#define TESSAROLIN_FORMATS_AR_FORMAT_H

#include <cstddef>

constexpr char ar_global_header[] = "!<arch>\n";
constexpr size_t ar_global_header_size = 8;
constexpr size_t ar_header_size = 60;

struct ar_field {
    size_t offset;
    size_t width;
};

constexpr ar_field AR_NAME = {0, 16};
constexpr ar_field AR_DATE = {16, 12};
constexpr ar_field AR_UID = {28, 6};
constexpr ar_field AR_GID = {34, 6};
constexpr ar_field AR_MODE = {40, 8};
constexpr ar_field AR_SIZE = {48, 10};
constexpr ar_field AR_FMAG = {58, 2};

// The name field's markers: BSD names stored before the data, the GNU/SVR4
// long-name table and symbol tables.
constexpr char ar_bsd_long_name_prefix[] = "#1/";
constexpr char ar_name_table[] = "//";
constexpr char ar_symbol_table[] = "/";
constexpr char ar_symbol_table_64[] = "/SYM64/";
constexpr char ar_bsd_symbol_table[] = "__.SYMDEF";

#endif
