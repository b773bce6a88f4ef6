// The Windows C runtime's low-level descriptor calls.
#ifndef TESSAROLIN_WINEMU_CRT_H
#define TESSAROLIN_WINEMU_CRT_H

extern "C" {
int _write(int fd, const void *buffer, unsigned int count);
}

#endif
