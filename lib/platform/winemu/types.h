// Windows types, constants and structures with their Windows widths.
#ifndef TESSAROLIN_WINEMU_TYPES_H
#define TESSAROLIN_WINEMU_TYPES_H

#include <cstddef>
#include <cstdint>

#include "tessarolin/wide.h"

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef BYTE BOOLEAN;
typedef uint16_t WORD;
// Fixed-width types stand in for the Windows "long" ones, because unsigned long has 64 bits on
// 64-bit Linux and would break the layouts checked below.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORD64;
// The _PTR types and SIZE_T are as wide as a pointer, so a pointer survives the round trip through
// them. A DWORD would cut off its upper half on a 64-bit build.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t SIZE_T;
typedef intptr_t INT_PTR;
typedef intptr_t LONG_PTR;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t NTSTATUS;
// Windows text is made of 16-bit units, whereas wchar_t has 32 bits on Linux, so L"..." literals
// don't fit; u"..." ones do.
typedef wchar16 WCHAR;
typedef char CHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef WCHAR *PWSTR;
typedef const WCHAR *PCWSTR;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef BYTE *PUCHAR;
typedef BYTE *LPBYTE;
typedef void *LPVOID;
typedef void *PVOID;
typedef const void *LPCVOID;
typedef void *HANDLE;
typedef HANDLE *LPHANDLE;
// The handle types are all plain void pointers, so the compiler won't notice a module passed where
// a file or process is expected.
typedef HANDLE HMODULE;
typedef void *BCRYPT_ALG_HANDLE;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef BOOL *LPBOOL;
// A placeholder signature: a caller must cast it to the function's real type before calling it.
typedef void (*FARPROC)();

// Windows calls may report success with any nonzero value, so test a BOOL against zero rather than
// comparing it with TRUE.
#define TRUE 1
#define FALSE 0
#define WINAPI

// All bits set, which is not the same as null. Failure checks must match the call: OpenProcess,
// for one, returns null.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFF))
// Also the low half of a possible size, 4294967295 bytes, so after GetFileSize the last error must
// decide whether it means failure.
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFF))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFF))
// Counts the terminator, so a path has at most 259 characters. The find structures below take
// their array size from it, so changing it breaks their layout check.
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFF

// The low half comes first, so on a little-endian machine the halves line up with QuadPart:
// HighPart 1 and LowPart 2 read as 4294967298. The high half carries the sign.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER *PLARGE_INTEGER;

// The same overlay without a sign: both halves and the whole are unsigned.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};

// Counts 100-nanosecond steps since 1601, in two halves. Two DWORDs need only 4-byte alignment, so
// build the 64-bit value from the halves instead of casting the pointer.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME *LPFILETIME;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    // The one field CreatePipe reads.
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    // The size is high * 4294967296 + low: 5 GiB is stored as high 1 and low 1073741824.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    // Both index halves together with the volume serial number identify a file, so two handles can
    // be compared for being the same one.
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION *LPBY_HANDLE_FILE_INFORMATION;

// The name starts at byte 44: 4 for the attributes, 24 for three times and 16 for four DWORDs.
// With 520 and 28 bytes of names, the total is 592.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;  // the reparse tag when the attributes show a reparse point
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAW *LPWIN32_FIND_DATAW;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Counted in bytes here, so a name with multi-byte characters fits fewer than 259 of them.
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA *LPWIN32_FIND_DATAA;

struct OVERLAPPED {
    ULONG_PTR Internal;      // status of the operation
    ULONG_PTR InternalHigh;  // bytes transferred
    // Unnamed as on Windows, so callers write overlapped.Offset.
    union {
        // A 64-bit file position in two halves, sharing storage with Pointer. Unnamed structs are
        // a compiler extension in C++, though unnamed unions are standard.
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED *LPOVERLAPPED;

// Keeps attributes, flags and security bits in separate fields, where CreateFileW takes them
// combined in one word.
struct CREATEFILE2_EXTENDED_PARAMETERS {
    DWORD dwSize;
    DWORD dwFileAttributes;
    DWORD dwFileFlags;
    DWORD dwSecurityQosFlags;
    LPSECURITY_ATTRIBUTES lpSecurityAttributes;
    HANDLE hTemplateFile;
};
typedef CREATEFILE2_EXTENDED_PARAMETERS *LPCREATEFILE2_EXTENDED_PARAMETERS;

struct FILE_ALLOCATED_RANGE_BUFFER {
    LARGE_INTEGER FileOffset;
    LARGE_INTEGER Length;
};

#include "reparse_data.h"
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE (16 * 1024)
#define SYMLINK_FLAG_RELATIVE 0x00000001

// CreateProcessA reads dwFlags, and the three standard handles only when STARTF_USESTDHANDLES is
// set.
struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
typedef STARTUPINFOA *LPSTARTUPINFOA;

// Attributes of a new process; here only the list of handles it inherits.
struct PROC_THREAD_ATTRIBUTE_LIST;
typedef PROC_THREAD_ATTRIBUTE_LIST *LPPROC_THREAD_ATTRIBUTE_LIST;

// StartupInfo must stay the first member, so that a pointer to the whole can be passed as
// LPSTARTUPINFOA.
struct STARTUPINFOEXA {
    STARTUPINFOA StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
};

// CreateProcessA fills in two handles, and the caller has to close both.
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
typedef PROCESS_INFORMATION *LPPROCESS_INFORMATION;

// Must start out null, as a nonnull Ptr means the initialisation is done; static objects use
// INIT_ONCE_STATIC_INIT.
union INIT_ONCE {
    PVOID Ptr;
};
typedef INIT_ONCE *PINIT_ONCE;
typedef BOOL (*PINIT_ONCE_FN)(PINIT_ONCE InitOnce, PVOID Parameter, PVOID *Context);
#define INIT_ONCE_STATIC_INIT {nullptr}

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2, "Windows widths");
static_assert(sizeof(FILETIME) == 8 && sizeof(LARGE_INTEGER) == 8, "Windows widths");
// 4 bytes of attributes, 24 of times and six DWORDs make 52. A FILETIME aligned to 8 bytes would
// add padding and fail this.
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52, "Windows layout");
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44 && sizeof(WIN32_FIND_DATAW) == 592, "Windows layout");
static_assert(sizeof(FILE_ALLOCATED_RANGE_BUFFER) == 16, "Windows layout");

// Error codes (GetLastError).
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_ARENA_TRASHED 7
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_BLOCK 9
#define ERROR_BAD_ENVIRONMENT 10
#define ERROR_BAD_FORMAT 11
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_INVALID_DRIVE 15
#define ERROR_CURRENT_DIRECTORY 16
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_NOT_READY 21
#define ERROR_SEEK 25
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_LOCK_VIOLATION 33
#define ERROR_HANDLE_EOF 38
#define ERROR_HANDLE_DISK_FULL 39
#define ERROR_NOT_SUPPORTED 50
#define ERROR_BAD_NETPATH 53
#define ERROR_NETWORK_ACCESS_DENIED 65
#define ERROR_BAD_NET_NAME 67
#define ERROR_FILE_EXISTS 80
#define ERROR_CANNOT_MAKE 82
#define ERROR_FAIL_I24 83
#define ERROR_INVALID_PARAMETER 87
#define ERROR_NO_PROC_SLOTS 89
#define ERROR_DRIVE_LOCKED 108
// Means the writing end is gone, unlike ERROR_NO_DATA, which a nonblocking read gives while the
// pipe is merely empty.
#define ERROR_BROKEN_PIPE 109
#define ERROR_OPEN_FAILED 110
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_TARGET_HANDLE 114
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_WAIT_NO_CHILDREN 128
#define ERROR_CHILD_NOT_COMPLETE 129
#define ERROR_DIRECT_ACCESS_HANDLE 130
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_SEEK_ON_DEVICE 132
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_NOT_LOCKED 158
#define ERROR_BAD_PATHNAME 161
#define ERROR_MAX_THRDS_REACHED 164
#define ERROR_LOCK_FAILED 167
#define ERROR_BUSY 170
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NESTING_NOT_ALLOWED 215
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_BAD_PIPE 230
#define ERROR_PIPE_BUSY 231
#define ERROR_NO_DATA 232
#define ERROR_MORE_DATA 234
#define ERROR_DIRECTORY 267
#define ERROR_NOT_A_REPARSE_POINT 4390
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_INCOMPLETE 996
#define ERROR_IO_PENDING 997
#define ERROR_NOACCESS 998
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_NOT_ENOUGH_QUOTA 1816
#define ERROR_CANT_RESOLVE_FILENAME 1921

// Generic and specific access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define FILE_READ_DATA 0x0001u
// The same bit as FILE_READ_DATA: what it grants depends on whether the object is a file or a
// directory. FILE_ADD_FILE and FILE_WRITE_DATA are paired likewise.
#define FILE_LIST_DIRECTORY 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_ADD_FILE 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u

// Share modes.
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

// Creation dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// File attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
// Meaningful only on its own; combined with another attribute it has no effect.
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u

// File flags (the high bits of the flags-and-attributes word).
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u
// Shares its bit with FILE_FLAG_OPEN_NO_RECALL, so the value alone cannot tell which was meant.
#define SECURITY_SQOS_PRESENT 0x00100000u

// File types (GetFileType).
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
// These are plain numbers and not bits: 3 also equals DISK | CHAR, so compare with == and don't
// mask.
#define FILE_TYPE_PIPE 0x0003u
#define FILE_TYPE_REMOTE 0x8000u

// Seek origins.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// MoveFileExW flags.
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u

// CreateSymbolicLinkW flags.
#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1u
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2u

// Reparse tags and device controls.
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define FSCTL_SET_SPARSE 0x000900C4u
#define FSCTL_GET_REPARSE_POINT 0x000900A8u
#define FSCTL_QUERY_ALLOCATED_RANGES 0x000940CFu

// Drive types (GetDriveTypeW).
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// Standard handles.
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
// Negative numbers carried in an unsigned DWORD: -11 becomes 4294967285.
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

// Handle duplication and information.
#define DUPLICATE_CLOSE_SOURCE 0x1u
#define DUPLICATE_SAME_ACCESS 0x2u
#define HANDLE_FLAG_INHERIT 0x1u
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x2u

// Waiting and processes.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// Equal to 259, above the 255 an ordinary exit status can reach, so a normal exit isn't mistaken
// for a running child. A code of 259 given to TerminateProcess would be.
#define STILL_ACTIVE 259
#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u
#define SW_HIDE 0
#define CREATE_NO_WINDOW 0x08000000u
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000u
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002u

// Pipe modes (SetNamedPipeHandleState).
#define PIPE_WAIT 0x0u
#define PIPE_NOWAIT 0x1u
// Zero like PIPE_WAIT, so passing just this selects blocking mode as well.
#define PIPE_READMODE_BYTE 0x0u
#define ALL_PROCESSOR_GROUPS 0xFFFF

// Memory.
#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_RELEASE 0x00008000u
#define PAGE_READWRITE 0x04u

// Console modes.
#define ENABLE_PROCESSED_INPUT 0x0001u
#define ENABLE_LINE_INPUT 0x0002u
#define ENABLE_ECHO_INPUT 0x0004u
// Has the same value as ENABLE_PROCESSED_INPUT; the console handle, input or output, decides the
// meaning.
#define ENABLE_PROCESSED_OUTPUT 0x0001u

// bcrypt.
#define BCRYPT_RNG_ALGORITHM (u"RNG")
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u
#define STATUS_SUCCESS 0
// Positive, so BCRYPT_SUCCESS accepts it; code that must tell pending from finished has to test
// for it by name.
#define STATUS_PENDING 0x00000103
// The cast brings the top bit into the sign of a 32-bit NTSTATUS: 0xC0000001 becomes -1073741823.
// BCRYPT_SUCCESS relies on failures being negative.
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001u))
#define STATUS_END_OF_FILE (static_cast<NTSTATUS>(0xC0000011u))
#define STATUS_CANCELLED (static_cast<NTSTATUS>(0xC0000120u))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000Du))
#define STATUS_INVALID_HANDLE (static_cast<NTSTATUS>(0xC0000008u))
#define STATUS_NOT_FOUND (static_cast<NTSTATUS>(0xC0000225u))
#define BCRYPT_SUCCESS(status) ((status) >= 0)

#endif
