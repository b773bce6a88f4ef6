// What the WARC reader and writer share: which target URIs name files.
#ifndef TESSAROLIN_FORMATS_WARC_FORMAT_H
#define TESSAROLIN_FORMATS_WARC_FORMAT_H

#include <string_view>

namespace warc {

// The entry name a target URI gives: the part after "://" for file URIs,
// the path after the host for http and ftp ones; nothing for other schemes,
// URIs with white space and names with a NUL byte.
std::string_view name_from_uri(std::string_view uri);

}  // namespace warc

#endif
