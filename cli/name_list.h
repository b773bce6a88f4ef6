// Reading lists of names (the file given to -T): one name per line, or
// NUL-separated items.
#ifndef FENNOX_NAME_LIST_H
#define FENNOX_NAME_LIST_H

#include <cstddef>
#include <cstdio>

struct name_list_reader {
    FILE *stream;      // none once the input has ended
    char *buffer;
    char *data_end;    // end of the bytes read so far; a NUL is kept there
    char *line_start;  // the item found last, NUL-terminated in place
    char *line_end;
    char *file_name;   // for messages
    size_t capacity;
    bool nul_separated;
};

// "-" is standard input. Failures end the run.
name_list_reader *name_list_open(const char *file_name, bool nul_separated);
// The next item, valid until the next call; none at the end. Newline mode
// ends items at CR, LF or NUL and skips empty ones; NUL mode ends them at NUL
// only and returns empty ones.
const char *name_list_next(name_list_reader *reader);
void name_list_close(name_list_reader *reader);

#endif
