// Symbolic and octal file modes ('u+x,go-w', '0644'), as for --mode.
#ifndef FENNOX_MODE_CHANGES_H
#define FENNOX_MODE_CHANGES_H

#include <cstdint>

// One compiled command. op: '+' add bits, '-' clear bits, 'X' add or clear
// execute bits of directories and of files that have one, 'u'/'g'/'o' copy
// that class's current bits; 0 ends the list.
struct mode_change {
    char op;
    uint8_t flags;  // MODE_COPY_* for copies, MODE_X_CLEAR for 'X'
    uint16_t bits;
};

constexpr uint8_t MODE_COPY_TO_USER = 0x1;
constexpr uint8_t MODE_COPY_TO_GROUP = 0x2;
constexpr uint8_t MODE_COPY_TO_OTHER = 0x4;
constexpr uint8_t MODE_COPY_SET = 0x8;
constexpr uint8_t MODE_COPY_CLEAR = 0x10;
constexpr uint8_t MODE_X_CLEAR = 0x20;

struct mode_change_list {
    mode_change *commands;  // ends with op 0
};

// A new list, or none with errno EINVAL for an empty or malformed text
// (ENOMEM when out of memory). The file-creation mask is read once here.
mode_change_list *compile_mode_changes(const char *text);
// The new mode; the file-type bits of `mode` are kept.
uint16_t apply_mode_changes(const mode_change_list *list, uint16_t mode);
void free_mode_changes(mode_change_list *list);

#endif
