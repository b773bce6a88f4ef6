// Questions and the passphrase prompt on the console.
#ifndef FENNOX_CONSOLE_H
#define FENNOX_CONSOLE_H

#include <cstddef>

#include "settings.h"

// Writes the question and " (y/N)? " to standard error and reads the answer
// from the console: 1 for an answer starting with y or Y, else 0. Texts given
// for %s go through the escaping printer.
int ask_yes_no(const char *format, ...);

// Prompts on the console with echo off and reads one line into `buffer`
// (at most size - 1 bytes, cut at CR or LF); none when interrupted.
char *read_console_passphrase(const char *prompt, char *buffer, size_t size);

// Gives each standard stream the process started without (descriptors 0-2)
// the NUL device, so that no file fennox opens takes its number and gets
// the messages or the data meant for that stream.
void open_missing_standard_streams();

// The passphrase callback of the read and write handles; `settings` is the
// run's settings record.
const char *passphrase_prompt_callback(archive_handle *handle, void *settings);

#endif
