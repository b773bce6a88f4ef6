/*
 * Runs Windows-style pipes, child processes, waits, program search and environment lookups on
 * POSIX calls. CreateProcessA finds the program, sets up its descriptors and spawns it, then
 * records the pid in a child_state shared by the handles it returns and by the children map, from
 * which OpenProcess makes further handles. Waiting and exit-code queries both go through reap,
 * which collects the child once and stores the result in that shared state. Failing calls return a
 * Windows-style failure value and leave the reason in the last error, translated from errno where
 * a POSIX call failed.
 */
#include "winemu/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "winemu/argument_split.h"
#include "winemu/handles.h"
#include "winemu/internal.h"
#include "winemu/lasterror.h"

// Both ends come from one pipe2 call: ends[0] is the reading side and ends[1] the writing side.
// The handles get empty names, as a pipe has no path.
BOOL CreatePipe(LPHANDLE hReadPipe, LPHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize)
{
    int ends[2];
    // Close-on-exec is set as the pipe is made, so a program spawned at the same moment on another
    // thread cannot inherit an end. A child gets an end only through dup2 in CreateProcessA, which
    // leaves the flag off the copy.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    // A size is a suggestion, as on Windows: the kernel may give less.
    if (nSize > 0)
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(nSize));
    // Null attributes mean not inheritable. The answer is stored on the handle objects, not on the
    // descriptors, which stay close-on-exec either way.
    bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    *hReadPipe = winemu::handle_from_fd(ends[0], GENERIC_READ, std::string());
    *hWritePipe = winemu::handle_from_fd(ends[1], GENERIC_WRITE, std::string());
    winemu::find_object(*hReadPipe)->inherit = inherit;
    winemu::find_object(*hWritePipe)->inherit = inherit;
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    winemu::file_object *file = winemu::find_file(hNamedPipe);
    if (file == nullptr)
        return FALSE;
    // FIONREAD gives the number of unread bytes without consuming them. While that is above zero
    // the call succeeds even if the writer has closed, so a reader can drain the rest first.
    int available = 0;
    if (::ioctl(file->fd, FIONREAD, &available) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    if (available == 0) {
        // Nothing waiting and the writing end gone: Windows reports the end.
        struct pollfd probe{file->fd, POLLIN, 0};
        // A zero timeout makes poll a pure probe that never blocks. POLLHUP is reported in revents
        // without being requested.
        if (::poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP)) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    (void)lpBuffer;  // callers only ask how much is waiting; no bytes are copied
    (void)nBufferSize;
    // The three result pointers are optional. Nothing is copied and byte pipes have no messages,
    // so the first and last results are 0.
    if (lpBytesRead)
        *lpBytesRead = 0;
    if (lpTotalBytesAvail)
        *lpTotalBytesAvail = static_cast<DWORD>(available);
    if (lpBytesLeftThisMessage)
        *lpBytesLeftThisMessage = 0;
    return TRUE;
}

void Sleep(DWORD dwMilliseconds)
{
    // Splits the time because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500 *
    // 1000000 = 500000000 ns.
    struct timespec pause{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep writes the time still left into pause, so the retry sleeps only the
    // remainder rather than starting over.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ---- child processes ----

namespace {

// What waiting learns about one child; every handle on it shares this.
struct child_state {
    pid_t pid = 0;
    // Set once waitpid has collected the child. From then on the pid may belong to another
    // process, so it must not be waited for or killed again.
    bool reaped = false;
    // Stays STILL_ACTIVE until reap stores the final value, so a query on a running child can
    // return it as it is.
    DWORD exit_code = STILL_ACTIVE;
    // TerminateProcess sets this pair so that reap reports the caller's code; the wait status
    // would only show SIGKILL.
    bool terminated = false;
    DWORD terminate_code = 0;
};

std::mutex children_lock;
// Maps a pid to its shared state for OpenProcess. The weak pointers don't keep a state alive, so
// an entry whose handles are gone yields null from lock(). A reused pid simply overwrites its old
// entry.
std::map<DWORD, std::weak_ptr<child_state>> children;

// The handle object for a child. Duplicates share the same child_state, so an exit collected
// through one handle is seen through the others.
struct process_object : winemu::object {
    explicit process_object(std::shared_ptr<child_state> c) : object(winemu::object_kind::process), child(std::move(c)) {}
    object *duplicate() const override { return new process_object(child); }
    std::shared_ptr<child_state> child;
};

// Returns the state behind a process handle, or null. The kind is checked before the static_cast,
// since an event or file object has no child member. The pointer is borrowed: it stays valid only
// while a handle object or another shared_ptr holds the state.
child_state *child_of(HANDLE h)
{
    winemu::object *o = winemu::find_object(h);
    if (o != nullptr && o->kind != winemu::object_kind::process) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o ? static_cast<process_object *>(o)->child.get() : nullptr;
}

// Collects the child's end (blocking or not); false with the last error
// set when it cannot be waited for.
bool reap(child_state &child, bool block)
{
    // A second waitpid on a collected child would fail with ECHILD, so later calls answer from the
    // stored state.
    if (child.reaped)
        return true;
    int status = 0;
    pid_t got;
    // A signal handler running in this process can interrupt waitpid; that says nothing about the
    // child, so the call is repeated.
    do
        got = ::waitpid(child.pid, &status, block ? 0 : WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        winemu::set_last_error_from_errno(errno);
        return false;
    }
    // With WNOHANG, 0 means the child is still running. That counts as success here, so callers
    // that don't block must look at reaped to learn whether it has ended.
    if (got == 0)
        return true;
    child.reaped = true;
    // The requested termination code comes first, then the exit status, then the signal: exit(3)
    // gives 3, and a SIGSEGV (11 on Linux) gives 128 + 11 = 139.
    if (child.terminated)
        child.exit_code = child.terminate_code;
    else if (WIFEXITED(status))
        child.exit_code = static_cast<DWORD>(WEXITSTATUS(status));
    else
        child.exit_code = 128 + static_cast<DWORD>(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return true;
}

// Turns a narrow Windows name into a POSIX path by way of UTF-16 and map_path. Names that map to a
// device are refused, as they can be neither a program nor a directory. The output is written only
// on success.
bool posix_path_of(const char *name, std::string &out)
{
    std::u16string wide;
    winemu::mapped_path target;
    if (!winemu::wide_from_narrow_name(name, wide) || !winemu::map_path(wide.c_str(), target))
        return false;
    if (target.dev != winemu::device::none) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    out = target.posix;
    return true;
}

// Directories usually carry execute permission too, so the regular-file test is needed beside
// access. Since stat follows symbolic links, a link to a program counts as one.
bool is_program(const std::string &posix)
{
    struct stat st;
    return ::stat(posix.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(posix.c_str(), X_OK) == 0;
}

}  // namespace

// Does its checks first, then builds the spawn's file actions and attributes, spawns, and only
// then creates handles, so a failed call leaves lpProcessInformation untouched. The program comes
// from lpApplicationName, or else from the first word of the command line.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCSTR lpCurrentDirectory, LPSTARTUPINFOA lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation)
{
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    (void)bInheritHandles;
    (void)dwCreationFlags;  // no windows, no consoles of their own here
    if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpStartupInfo == nullptr ||
        lpProcessInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The words become the child's argv as they are, so argv[0] is the command line's first word
    // even when lpApplicationName names a different file.
    std::vector<std::string> words =
        winemu::split_arguments(lpCommandLine ? lpCommandLine : lpApplicationName, winemu::split_rules::runtime);
    std::string program;
    if (lpApplicationName != nullptr) {
        // An explicit application name is used as given: no PATH search and no added extension.
        if (!posix_path_of(lpApplicationName, program))
            return FALSE;
    } else {
        char found[4096];
        DWORD length = SearchPathA(nullptr, words[0].c_str(), ".exe", sizeof found, found, nullptr);
        // On success SearchPathA returns the length without the terminator, and for a buffer that
        // is too small the size needed with it. With 4096 bytes, 4095 is the longest result that
        // passes, and 4096 or more means nothing was written.
        if (length == 0 || length >= sizeof found || !posix_path_of(found, program)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }
    struct stat st;
    // Tells a missing file, whose error follows errno and the path, from one that exists but
    // cannot be run, which gives ERROR_ACCESS_DENIED below.
    if (::stat(program.c_str(), &st) != 0) {
        winemu::set_last_error_for_path(errno, program);
        return FALSE;
    }
    if (!is_program(program)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::string directory;
    if (lpCurrentDirectory != nullptr && !posix_path_of(lpCurrentDirectory, directory))
        return FALSE;

    // File actions run in the child in the order they are added: dup2 first, then the closing of
    // the rest, then the directory change. Closing earlier would destroy the sources of the dup2
    // calls.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Without this flag no dup2 is added, and the child keeps this process's own descriptors 0 to
    // 2.
    if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
        HANDLE standard[3] = {lpStartupInfo->hStdInput, lpStartupInfo->hStdOutput, lpStartupInfo->hStdError};
        for (int target = 0; target < 3; ++target) {
            winemu::file_object *file = winemu::find_file(standard[target]);
            if (file == nullptr) {
                // The actions object is already initialised here, so this early return has to
                // release it.
                posix_spawn_file_actions_destroy(&actions);
                return FALSE;
            }
            posix_spawn_file_actions_adddup2(&actions, file->fd, target);
        }
    }
    // Descriptors this process got from its own parent without close-on-exec
    // are no handles of ours: the child gets its three standard ones only.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The change of directory happens in the child only; this process keeps its own.
    if (!directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    // Windows has no SIGPIPE; the child gets the default disposition back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal set takes effect only with this flag. An ignored signal stays ignored across
    // exec, so without it the child would inherit an ignored SIGPIPE.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // These pointers lead into the strings of words, which must stay alive and unchanged until
    // posix_spawn returns. The closing null ends the list.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (lpEnvironment != nullptr) {
        // The block is a run of null-terminated entries ended by an empty one: "A=1", "B=2", ""
        // gives two pointers. They point into the caller's block. Without a block, the child gets
        // this process's environment.
        for (char *entry = static_cast<char *>(lpEnvironment); *entry != 0; entry += std::strlen(entry) + 1)
            envp.push_back(entry);
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                               lpEnvironment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (failed != 0) {
        winemu::set_last_error_from_errno(failed);
        return FALSE;
    }
    auto child = std::make_shared<child_state>();
    child->pid = pid;
    {
        std::lock_guard<std::mutex> guard(children_lock);
        children[static_cast<DWORD>(pid)] = child;
    }
    // Two separate handles on one shared state. There is no thread object, so waiting on hThread
    // waits for the process, and the thread id is the pid again.
    lpProcessInformation->hProcess = winemu::register_object(new process_object(child));
    lpProcessInformation->hThread = winemu::register_object(new process_object(child));
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

// Finds only children started by CreateProcessA whose state some handle still holds; other ids
// give ERROR_INVALID_PARAMETER.
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    (void)dwDesiredAccess;
    std::shared_ptr<child_state> child;
    {
        std::lock_guard<std::mutex> guard(children_lock);
        auto found = children.find(dwProcessId);
        // lock() takes a share of the state while the map is guarded, so it cannot vanish before
        // the new handle object holds it.
        if (found != children.end())
            child = found->second.lock();
    }
    if (child == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *process = new process_object(child);
    process->inherit = bInheritHandle != FALSE;
    return winemu::register_object(process);
}

// Returns 0 when the handle is not a process.
DWORD GetProcessId(HANDLE Process)
{
    child_state *child = child_of(Process);
    return child ? static_cast<DWORD>(child->pid) : 0;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    child_state *child = child_of(hProcess);
    // Polls without blocking, so a child that has just ended is noticed here even if no one has
    // waited for it.
    if (child == nullptr || lpExitCode == nullptr || !reap(*child, false))
        return FALSE;
    *lpExitCode = child->exit_code;
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode)
{
    child_state *child = child_of(hProcess);
    if (child == nullptr)
        return FALSE;
    // After collection the pid may have been reused, and a signal could hit an unrelated process.
    if (child->reaped) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    child->terminated = true;
    child->terminate_code = uExitCode;
    if (::kill(child->pid, SIGKILL) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

// Event handles go to wait_event; the remaining ones must be processes. A wait with a limit polls
// about once a millisecond.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    winemu::object *o = winemu::find_object(hHandle);
    if (o != nullptr && o->kind == winemu::object_kind::event)
        return winemu::wait_event(o, dwMilliseconds);
    child_state *child = child_of(hHandle);
    if (child == nullptr)
        return WAIT_FAILED;
    // Handled apart from the loop so that waitpid blocks instead of polling.
    if (dwMilliseconds == INFINITE)
        return reap(*child, true) ? WAIT_OBJECT_0 : WAIT_FAILED;
    // The child is checked before the limit, so a timeout of 0 still makes one check. With 2 the
    // checks come at waited 0, 1 and 2, with two sleeps between them.
    for (DWORD waited = 0;; ++waited) {
        if (!reap(*child, false))
            return WAIT_FAILED;
        if (child->reaped)
            return WAIT_OBJECT_0;
        if (waited >= dwMilliseconds)
            return WAIT_TIMEOUT;
        Sleep(1);
    }
}

// Tries each candidate name in each directory in turn and returns the first that is a program. A
// hit that doesn't fit the buffer returns the size needed, terminator included, and writes
// nothing.
DWORD SearchPathA(LPCSTR lpPath, LPCSTR lpFileName, LPCSTR lpExtension, DWORD nBufferLength, LPSTR lpBuffer,
                  LPSTR *lpFilePart)
{
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string name(lpFileName);
    std::vector<std::string> names;
    // Looks for a dot in the last component only, so "tools.d/run" has no extension. Without a
    // slash, find_last_of gives npos, and adding 1 wraps to 0, the start of the name.
    bool has_extension = name.find('.', name.find_last_of("/\\") + 1) != std::string::npos;
    if (lpExtension != nullptr && !has_extension)
        names.push_back(name + lpExtension);
    names.push_back(name);

    std::vector<std::string> directories;
    if (name.find_first_of("/\\") != std::string::npos) {
        directories.emplace_back();  // the name carries its own directory
    } else {
        const char *search = lpPath ? lpPath : std::getenv("PATH");
        std::string list = search ? search : "";
        // A caller's list uses the Windows ';', while PATH from the environment uses ':'.
        char separator = lpPath ? ';' : ':';
        // Empty entries are skipped. The last entry sets start to size + 1, which ends the loop.
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(separator, start);
            if (end == std::string::npos)
                end = list.size();
            if (end > start)
                directories.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    for (const std::string &directory : directories) {
        for (const std::string &candidate : names) {
            std::string posix;
            std::string windows = directory.empty() ? candidate : directory + "/" + candidate;
            if (!posix_path_of(windows.c_str(), posix) || !is_program(posix))
                continue;
            std::u16string full = winemu::windows_from_posix(posix);
            std::string result = winemu::utf8_from_wide(full.data(), full.size());
            // A 9-byte result needs a buffer of 10. Such a shortfall returns 10, while a
            // successful copy returns 9.
            if (nBufferLength < result.size() + 1 || lpBuffer == nullptr)
                return static_cast<DWORD>(result.size() + 1);
            std::memcpy(lpBuffer, result.c_str(), result.size() + 1);
            if (lpFilePart)
                *lpFilePart = lpBuffer + result.rfind('\\') + 1;
            return static_cast<DWORD>(result.size());
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

// A single lock serves all INIT_ONCE objects, so a second caller waits until the first
// initialisation has finished. InitFn runs with the lock held and must not call this function
// itself, as std::mutex is not recursive.
BOOL InitOnceExecuteOnce(PINIT_ONCE InitOnce, PINIT_ONCE_FN InitFn, PVOID Parameter, LPVOID *Context)
{
    static std::mutex once_lock;
    std::lock_guard<std::mutex> guard(once_lock);
    if (InitOnce->Ptr != nullptr)
        return TRUE;
    // On failure Ptr stays null unless InitFn set it, so a later call tries again.
    if (!InitFn(InitOnce, Parameter, Context))
        return FALSE;
    InitOnce->Ptr = InitOnce;  // any value other than none marks it done
    return TRUE;
}

DWORD GetActiveProcessorCount(WORD GroupNumber)
{
    (void)GroupNumber;  // one group
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; callers get at least 1, so they can size a thread pool by it.
    return count > 0 ? static_cast<DWORD>(count) : 1;
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName)
{
    (void)lpLibFileName;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    (void)hModule;
    (void)lpProcName;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule)
{
    (void)hLibModule;
    // LoadLibraryA never hands out a module, so no handle can be valid here.
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// ---- pipe modes, the environment, attribute lists ----

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout)
{
    (void)lpMaxCollectionCount;  // no message collection for byte pipes
    (void)lpCollectDataTimeout;
    winemu::file_object *file = winemu::find_file(hNamedPipe);
    if (file == nullptr)
        return FALSE;
    // Pipes only: other descriptors are refused before their flags are touched.
    struct stat st;
    if (::fstat(file->fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpMode == nullptr)
        return TRUE;
    int flags = ::fcntl(file->fd, F_GETFL);
    // Only the O_NONBLOCK bit changes. It belongs to the open file description, so descriptors
    // duplicated from this one change mode too.
    flags = (*lpMode & PIPE_NOWAIT) ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(file->fd, F_SETFL, flags) != 0) {
        winemu::set_last_error_from_errno(errno);
        return FALSE;
    }
    return TRUE;
}

namespace {

// Compares without regard to case, as Windows does. The length test keeps longer names such as
// "PATHEXT" from matching on their first four letters.
bool is_path_variable(const char *name)
{
    return name != nullptr && std::strlen(name) == 4 && ::strncasecmp(name, "PATH", 4) == 0;
}

// PATH's POSIX list as Windows writes it: absolute directories in their
// drive-C form, ';' between them; empty entries (the current directory)
// left out.
std::string windows_path_list(const std::string &posix_list)
{
    std::string out;
    for (size_t start = 0; start <= posix_list.size();) {
        size_t end = posix_list.find(':', start);
        if (end == std::string::npos)
            end = posix_list.size();
        std::string entry = posix_list.substr(start, end - start);
        // Advances before the empty-entry test, as continue would otherwise repeat the same entry
        // forever.
        start = end + 1;
        if (entry.empty())
            continue;
        if (!out.empty())
            out += ';';
        if (entry[0] == '/') {
            std::u16string wide = winemu::windows_from_posix(entry);
            out += winemu::utf8_from_wide(wide.data(), wide.size());
        } else {
            out += entry;
        }
    }
    return out;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    const char *value = lpName != nullptr ? std::getenv(lpName) : nullptr;
    // getenv is case-sensitive, so "Path" finds nothing unless it is set under that spelling; PATH
    // is then used.
    if (value == nullptr && is_path_variable(lpName))
        value = std::getenv("PATH");
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The length checks below use the converted text, as the Windows form is longer than the POSIX
    // one.
    std::string text = is_path_variable(lpName) ? windows_path_list(value) : std::string(value);
    if (lpBuffer == nullptr || nSize < text.size() + 1)
        return static_cast<DWORD>(text.size() + 1);
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

// Definition of the type that callers see only as a pointer. The handles field points at the
// caller's array and is not a copy, so that array must outlive the list.
struct PROC_THREAD_ATTRIBUTE_LIST {
    DWORD capacity;
    const HANDLE *handles;
    SIZE_T handle_bytes;
};

// Meant to be called twice: first with a null list to learn the size, failing with
// ERROR_INSUFFICIENT_BUFFER, then with a buffer of that size. The size doesn't depend on the
// attribute count.
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwAttributeCount,
                                       DWORD dwFlags, SIZE_T *lpSize)
{
    if (dwFlags != 0 || lpSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SIZE_T needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
    if (lpAttributeList == nullptr || *lpSize < needed) {
        *lpSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *lpAttributeList = PROC_THREAD_ATTRIBUTE_LIST{dwAttributeCount, nullptr, 0};
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList, DWORD dwFlags, DWORD_PTR Attribute,
                               PVOID lpValue, SIZE_T cbSize, PVOID lpPreviousValue, SIZE_T *lpReturnSize)
{
    (void)lpPreviousValue;
    (void)lpReturnSize;
    // The byte count must be a whole number of handles: with 8-byte handles, 24 is accepted as
    // three and 20 is refused.
    if (lpAttributeList == nullptr || dwFlags != 0 || Attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST ||
        lpAttributeList->capacity == 0 || cbSize == 0 || cbSize % sizeof(HANDLE) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    lpAttributeList->handles = static_cast<const HANDLE *>(lpValue);
    lpAttributeList->handle_bytes = cbSize;
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList)
{
    (void)lpAttributeList;  // owns nothing
}
