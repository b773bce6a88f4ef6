/*
 * Splits a file or standard input into names that are handed out one at a time from a single
 * growing buffer. name_list_next searches the bytes already read for a terminator, replaces it
 * with a NUL and returns a pointer into the buffer. When none is found, refill moves the
 * unfinished name to the front or enlarges the buffer, reads more, and the search starts over. A
 * null stream marks the end of input, after which a last unterminated name is still returned.
 */
#include "name_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace {

bool ends_item(const name_list_reader *reader, char c)
{
    return c == '\0' || (!reader->nul_separated && (c == '\n' || c == '\r'));
}

// Makes room after the unfinished item at line_start and reads more.
void refill(name_list_reader *reader)
{
    size_t pending = static_cast<size_t>(reader->data_end - reader->line_start);
    // Each refill either fills the buffer or ends the stream, so an item still unfinished at the
    // buffer's start means that it is full. The first call also lands here and takes the capacity
    // from 8192 to 16384.
    if (reader->line_start == reader->buffer) {
        // One item fills the whole buffer: grow it.
        size_t capacity = reader->capacity * 2;
        // The first test catches a doubling that wraps round; the extra byte holds the NUL after
        // the data.
        char *grown = capacity > reader->capacity && capacity < SIZE_MAX
                          ? static_cast<char *>(std::realloc(reader->buffer, capacity + 1))
                          : nullptr;
        if (grown == nullptr)
            fail_message(1, ENOMEM, "Line too long in %s", reader->file_name);
        reader->buffer = grown;
        reader->capacity = capacity;
    } else {
        std::memmove(reader->buffer, reader->line_start, pending);
    }
    reader->line_start = reader->buffer;
    reader->data_end = reader->buffer + pending;
    size_t room = reader->capacity - pending;
    size_t n = std::fread(reader->data_end, 1, room, reader->stream);
    reader->data_end += n;
    *reader->data_end = '\0';
    // fread returns fewer bytes than asked only at the end of the input or on an error.
    if (n < room) {
        if (std::ferror(reader->stream))
            fail_message(1, errno, "Can't read %s", reader->file_name);
        if (reader->stream != stdin)
            std::fclose(reader->stream);
        reader->stream = nullptr;
    }
}

}  // namespace

name_list_reader *name_list_open(const char *file_name, bool nul_separated)
{
    auto *reader = static_cast<name_list_reader *>(std::calloc(1, sizeof(name_list_reader)));
    char *name_copy = strdup(file_name);
    if (reader == nullptr || name_copy == nullptr)
        fail_message(1, ENOMEM, "Can't open %s", file_name);
    reader->file_name = name_copy;
    reader->nul_separated = nul_separated;
    reader->capacity = 8192;
    if (std::strcmp(file_name, "-") == 0) {
        reader->stream = stdin;
    } else {
        reader->stream = std::fopen(file_name, "r");
        if (reader->stream == nullptr)
            fail_message(1, errno, "Couldn't open %s", file_name);
    }
    // The buffer reaches its first full size (twice the capacity) at the first read.
    reader->buffer = static_cast<char *>(std::malloc(1));
    if (reader->buffer == nullptr)
        fail_message(1, ENOMEM, "Can't open %s", file_name);
    reader->buffer[0] = '\0';
    reader->data_end = reader->line_start = reader->line_end = reader->buffer;
    return reader;
}

const char *name_list_next(name_list_reader *reader)
{
    for (;;) {
        // Look for the end of the item that starts at line_start.
        char *end = reader->line_start;
        while (end < reader->data_end && !ends_item(reader, *end))
            ++end;
        if (end < reader->data_end) {
            *end = '\0';
            char *item = reader->line_start;
            reader->line_end = end;
            reader->line_start = end + 1;
            if (end == item && !reader->nul_separated)
                continue;  // empty lines, and the gap between CR and LF
            return item;
        }
        if (reader->stream != nullptr) {
            // refill may have moved the buffer, so end has to be computed afresh.
            refill(reader);
            continue;
        }
        // The input is used up; an unterminated last item still counts.
        if (reader->line_start < reader->data_end) {
            char *item = reader->line_start;
            reader->line_end = reader->data_end;
            // Leaves nothing pending, so the next call returns null.
            reader->line_start = reader->data_end;
            return item;
        }
        return nullptr;
    }
}

void name_list_close(name_list_reader *reader)
{
    if (reader == nullptr)
        return;
    // refill sets stream to null once it has closed the file, so nothing is closed twice; stdin is
    // left open.
    if (reader->stream != nullptr && reader->stream != stdin)
        std::fclose(reader->stream);
    std::free(reader->buffer);
    std::free(reader->file_name);
    std::free(reader);
}
