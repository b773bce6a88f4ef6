// Names the pax writer makes for ustar headers: a path cut to fit the ustar
// fields, and the names of extended-header and sparse-file entries.
#ifndef TESSAROLIN_FORMATS_PAX_WRITE_H
#define TESSAROLIN_FORMATS_PAX_WRITE_H

#include <string>
#include <string_view>

// A name the ustar split can always store (a prefix of at most 155 bytes and
// at most 99 after it), with "insert/" placed before the file name when given.
std::string fit_ustar_path(std::string_view path, const char *insert);

// The name of the 'x' header of an entry: dir/file gives dir/PaxHeader/file.
std::string pax_header_path(std::string_view name);

// The name in the main header of a sparse entry: dir/GNUSparseFile.0/file.
std::string sparse_header_path(std::string_view name);

#endif
