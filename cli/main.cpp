// Program entry. The full command line comes with the front end; until then
// the program answers its version and refuses a run without a mode.
#include <cstdio>
#include <cstring>

#include "tessarolin/archive.h"

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("fennox %s - %s \n", FENNOX_VERSION_TEXT, archive_version_details());
        return 0;
    }
    std::fprintf(stderr, "fennox: Must specify one of -c, -r, -t, -u, -x\n");
    return 1;
}
