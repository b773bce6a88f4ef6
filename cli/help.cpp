/*
 * Prints the usage, help and version texts and ends the process, so no function declared in the
 * header returns to its caller. Usage goes to standard error with status 1, while the other two
 * write to standard output with status 0 and share write_version_line. The program name is fetched
 * at print time, so the texts show the name the program currently goes by.
 */
#include "help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessarolin/archive.h"

#include "diagnostics.h"

#ifndef FENNOX_VERSION_TEXT
#error "FENNOX_VERSION_TEXT comes from the build"
#endif

namespace {

// "%p" stands for the program name.
constexpr const char help_body[] =
    "First option must be a mode specifier:\n"
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract\n"
    "Common Options:\n"
    "  -b #  Use # 512-byte records per I/O block\n"
    "  -f <filename>  Location of archive (default \\\\.\\tape0)\n"
    "  -v    Verbose\n"
    "  -w    Interactive\n"
    "  --passphrase <text>  Passphrase of encrypted entries (visible to other\n"
    "                       users on this system: leave it out to be asked)\n"
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]\n"
    "  <file>, <dir>  add these items to archive\n"
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma\n"
    "  --format {ustar|pax|cpio|shar}  Select archive format\n"
    "  --exclude <pattern>  Skip files that match pattern\n"
    "  --mtime <date>  Set modification times for added files\n"
    "  --clamp-mtime   Only set modification times for files newer than --mtime\n"
    "  -C <dir>  Change to <dir> before processing remaining files\n"
    "  @<archive>  Add entries from <archive> to output\n"
    "List: %p -t [options] [<patterns>]\n"
    "  <patterns>  If specified, list only entries that match\n"
    "Extract: %p -x [options] [<patterns>]\n"
    "  <patterns>  If specified, extract only entries that match\n"
    "  -k    Keep (don't overwrite) existing files\n"
    "  -m    Don't restore modification times\n"
    "  -O    Write entries to stdout, don't restore to disk\n"
    "  -p    Restore permissions (including ACLs, owner, file flags)\n";

void write_version_line()
{
    std::printf("fennox %s - %s \n", FENNOX_VERSION_TEXT, archive_version_details());
}

}  // namespace

// The [[noreturn]] promise in the header rests on the closing std::exit, which also flushes the
// open streams; the same holds for the two functions below.
void print_usage()
{
    const char *name = program_name();
    std::fprintf(stderr, "Usage:\n");
    std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", name);
    std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", name);
    std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", name);
    std::fprintf(stderr, "  Help:    %s --help\n", name);
    std::exit(1);
}

void print_long_help()
{
    const char *name = program_name();
    // Anything pending on standard error goes out before the help, which uses the other stream.
    std::fflush(stderr);
    // A program named "tar" prints "tar(fennox): manipulate archive files"; under its own name the
    // bracketed part is left out.
    std::printf("%s%s: manipulate archive files\n", name, std::strcmp(name, "fennox") != 0 ? "(fennox)" : "");
    // The text is scanned by hand because printf would take %p as a pointer conversion. On a match
    // the inner ++p steps over '%' and the loop's ++p over 'p'; a '%' before anything else is
    // printed as it is. Reading p[1] stays within the text, as p[0] is not the terminator.
    for (const char *p = help_body; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 'p') {
            std::fputs(name, stdout);
            ++p;
        } else {
            std::putchar(*p);
        }
    }
    write_version_line();
    std::exit(0);
}

void print_version()
{
    write_version_line();
    std::exit(0);
}
