// The Windows C runtime's low-level descriptor and file-name calls.
#ifndef TESSAROLIN_WINEMU_CRT_H
#define TESSAROLIN_WINEMU_CRT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tessarolin/wide.h"

typedef int errno_t;

// Open flags of the Windows runtime.
#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _O_ACCMODE (_O_RDONLY | _O_WRONLY | _O_RDWR)

// Share flags.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// Mode bits of the runtime's stat records.
#define _S_IFMT 0xF000
#define _S_IFDIR 0x4000
#define _S_IFCHR 0x2000
#define _S_IFIFO 0x1000
#define _S_IFREG 0x8000
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080
#define _S_IEXEC 0x0040

extern "C" {
errno_t _sopen_s(int *pfh, const char *filename, int oflag, int shflag, int pmode);
errno_t _wsopen_s(int *pfh, const wchar16 *filename, int oflag, int shflag, int pmode);
int _read(int fd, void *buffer, unsigned int count);
int _write(int fd, const void *buffer, unsigned int count);
int _close(int fd);
int64_t _lseeki64(int fd, int64_t offset, int origin);
int _isatty(int fd);
// Translation mode of a descriptor: every descriptor here is binary, so this
// checks its arguments and answers _O_BINARY (or -1 with EBADF / EINVAL).
int _setmode(int fd, int mode);
int _umask(int mode);
int _access(const char *path, int mode);
int _waccess(const wchar16 *path, int mode);
int _wremove(const wchar16 *path);
int _wrmdir(const wchar16 *path);
int _wrename(const wchar16 *oldname, const wchar16 *newname);
// The runtime's 64-bit time calls, with its range: 1970-01-01 00:00:00 to
// 3000-12-31 23:59:59 UTC. Outside it _mktime64 gives -1 and the
// conversions EINVAL (with every field of the record set to -1).
int64_t _mktime64(struct tm *tm);
// The record's clock read as UTC (fields normalised as _mktime64 does).
int64_t _mkgmtime64(struct tm *tm);
errno_t _localtime64_s(struct tm *tm, const int64_t *time);
errno_t _gmtime64_s(struct tm *tm, const int64_t *time);
// Multibyte text of the current locale to wide; *converted counts the
// terminator. With no destination only the needed size is reported.
errno_t mbstowcs_s(size_t *converted, wchar16 *dest, size_t size, const char *src, size_t count);
}

#endif
