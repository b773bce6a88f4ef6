// Compression layers run by an external program: the child process joined
// by two pipes, the generic "program" read and write filters built on it, and
// the pieces every codec filter (bzip2, xz, lz4, ...) shares.
#ifndef TESSAROLIN_FILTERS_PROGRAM_H
#define TESSAROLIN_FILTERS_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/archive_string.h"
#include "read/read_handle.h"
#include "win.h"
#include "write/write_handle.h"

// ---- command lines and children ----

// A command text split into words: path is the first word, argv[0] the part
// of it after its last '/', the other words follow unchanged.
struct parsed_command {
    std::string path;
    std::vector<std::string> argv;
};

// Words are separated by spaces; a backslash takes the next character
// literally; double quotes group (with backslash escapes inside). AR_OK,
// AR_FAILED for an empty command or an unterminated quote, AR_FATAL when
// memory runs out.
int split_command_line(parsed_command *command, const char *text);

// The command line CreateProcessA gets for the words: the first as a program
// name, every other word quoted so that the C runtime splits the line back
// into exactly these words.
std::string child_command_line(const std::vector<std::string> &argv);

// Starts the command with its standard input and output on pipes (both
// non-blocking on this side) and our standard error; the child inherits no
// other handle. A bare program name is looked up on the search path only.
// AR_OK, or AR_FAILED with nothing left open. win_waitpid reaps the child
// (its wait is never interrupted) and gives its full exit code.
int spawn_child(const char *command, int *child_stdin, int *child_stdout, HANDLE *process);

// ---- read side ----

// Turns a new read stage into one that runs `command` over the data of the
// stage below (code AR_FILTER_PROGRAM, the name "Program: " + command).
// AR_OK or AR_FATAL with the message recorded.
int program_read_init(read_stage *stage, const char *command);

// A codec that decompresses through its program when its signature wins.
struct program_codec_reader {
    const char *function;  // the public registration's name
    const char *name;
    int32_t code;
    const char *command;
    const char *message;  // recorded at registration
    // The bid on the bytes of the stage below (peek only).
    int32_t (*bid)(read_stage *upstream);
};

// Registers the codec's bidder: AR_WARN with its message, or AR_FATAL.
int program_codec_register(archive_handle *handle, const program_codec_reader &codec);

// lz4 and zstd streams may start with skippable frames (magic
// 0x184D2A50..0x184D2A5F, a 32-bit size, the bytes). Skips them within the
// first 64 KiB: the offset of the first other frame with `header` (at
// least 8) bytes peekable there (*frames counts the frames skipped), or -1.
int64_t skip_skippable_frames(read_stage *upstream, size_t header, int *frames);

uint32_t le32_at(const unsigned char *p);

// ---- write side ----

// A codec's option values, turned into its command line at each open.
struct codec_settings {
    virtual ~codec_settings() = default;
    virtual void command_line(archive_string *line) const = 0;
};

// The settings of a codec whose one option is a level, given as " -N".
struct level_settings : codec_settings {
    explicit level_settings(const char *program_name) : program(program_name) {}
    const char *program;
    int level = 0;  // 0: the program's default
    void command_line(archive_string *line) const override;
};

struct program_codec_writer {
    const char *function;  // the public add operation's name
    const char *name;      // stage name and program (for messages)
    int32_t code;
    const char *message;         // recorded when added
    const char *memory_message;  // when the state cannot be allocated
    int (*options)(write_stage *stage, const char *key, const char *value);
};

// Adds the codec's stage; takes `settings` (none when its allocation failed,
// which is the memory failure). AR_WARN with the codec's message, or AR_FATAL.
int program_codec_add(archive_handle *handle, const program_codec_writer &codec, codec_settings *settings);

// The settings of a stage made by program_codec_add.
codec_settings *program_codec_settings(write_stage *stage);

// The options' shared check of a single digit from `low` to `high`: the
// digit, or -1 after recording "compression-level invalid".
int codec_level_digit(write_stage *stage, const char *value, char low, char high);

#endif
