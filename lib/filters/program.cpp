// External programs as compression layers: splitting and quoting command
// lines, spawning the child on two pipes, the generic "program" read and
// write filters with their pump loops, and the helpers of the codec filters.
#include "filters/program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "disk/file_layer.h"
#include "quoted_argument.h"

namespace {

constexpr size_t program_buffer_size = 65536;
// Pipes large enough that a pause of the pump rarely starves the child.
constexpr DWORD pipe_size = 1 << 20;
constexpr size_t max_signature_length = 0x0FFFFFFF;

// ---- command lines ----

// Appends the character after a backslash (a backslash at the end is dropped).
const char *take_escaped(const char *p, std::string &word)
{
    if (p[1] == '\0')
        return p + 1;
    word += p[1];
    return p + 2;
}

// One word from p (leading blanks skipped); false on an unterminated quote.
// Double and single quotes group alike; a backslash escapes inside them too.
bool read_word(const char *&p, std::string &word)
{
    while (*p == ' ')
        ++p;
    while (*p != '\0' && *p != ' ') {
        if (*p == '\\') {
            p = take_escaped(p, word);
        } else if (*p == '"' || *p == '\'') {
            char quote = *p++;
            while (*p != quote) {
                if (*p == '\0')
                    return false;
                if (*p == '\\')
                    p = take_escaped(p, word);
                else
                    word += *p++;
            }
            ++p;
        } else {
            word += *p++;
        }
    }
    return true;
}

bool has_directory_part(const std::string &path) { return path.find_first_of("/\\:") != std::string::npos; }

// ---- the search ----

// Text from a call that fills a buffer of a given size and answers the
// length it wrote, or the size it needs when that does not fit (0: failed).
template <typename Fill>
bool text_from(std::string &out, DWORD size, Fill fill)
{
    for (;;) {
        out.assign(size, '\0');
        DWORD got = fill(out.data(), size);
        if (got == 0)
            return false;
        if (got < size) {
            out.resize(got);
            return true;
        }
        size = got;
    }
}

// The full name of the program to run. A bare name is looked for in the
// directories of PATH only (never the current directory, as the system's
// default order would); a name with a directory part is used as given.
bool find_program(const std::string &path, std::string &found)
{
    size_t name_start = path.find_last_of("/\\") + 1;
    size_t dot = path.rfind('.');
    bool has_extension = dot != std::string::npos && dot >= name_start && path.size() - dot <= 4;
    const char *extension = has_extension ? nullptr : ".exe";
    std::string directories;
    bool bare = !has_directory_part(path);
    if (bare && !text_from(directories, 1024, [](LPSTR buffer, DWORD size) {
            return GetEnvironmentVariableA("PATH", buffer, size);
        }))
        return false;
    return text_from(found, MAX_PATH, [&](LPSTR buffer, DWORD size) {
        LPSTR file_part = nullptr;
        return SearchPathA(bare ? directories.c_str() : nullptr, path.c_str(), extension, size, buffer, &file_part);
    });
}

// ---- WaitForInputIdle, looked up once ----

using wait_for_input_idle_fn = DWORD (*)(HANDLE, DWORD);

DWORD input_idle_substitute(HANDLE, DWORD) { return 0; }

INIT_ONCE input_idle_once = INIT_ONCE_STATIC_INIT;
wait_for_input_idle_fn wait_for_input_idle = input_idle_substitute;

BOOL look_up_input_idle(PINIT_ONCE, PVOID, PVOID *)
{
    HMODULE user32 = LoadLibraryA("user32.dll");
    if (user32 != nullptr) {
        FARPROC found = GetProcAddress(user32, "WaitForInputIdle");
        if (found != nullptr)
            // Through the generic function type, which any function pointer converts to.
            wait_for_input_idle = reinterpret_cast<wait_for_input_idle_fn>(reinterpret_cast<void (*)()>(found));
    }
    return TRUE;
}

void wait_until_input_idle(HANDLE process)
{
    InitOnceExecuteOnce(&input_idle_once, look_up_input_idle, nullptr, nullptr);
    wait_for_input_idle(process, INFINITE);
}

// ---- pipes ----

void close_handle(HANDLE &h)
{
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    h = nullptr;
}

void set_pipe_wait(int fd, bool wait)
{
    DWORD mode = PIPE_READMODE_BYTE | (wait ? PIPE_WAIT : PIPE_NOWAIT);
    SetNamedPipeHandleState(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode, nullptr, nullptr);
}

void close_fd(int &fd)
{
    if (fd >= 0)
        _close(fd);
    fd = -1;
}

// The handles made while spawning, closed on every path.
struct spawn_handles {
    HANDLE out_read = nullptr, out_write = nullptr;
    HANDLE in_read = nullptr, in_write = nullptr;
    HANDLE error = nullptr;
    void close_all()
    {
        for (HANDLE *h : {&out_read, &out_write, &in_read, &in_write, &error})
            close_handle(*h);
    }
    ~spawn_handles() { close_all(); }
};

// A child started but not handed over: its pipes close, so it ends, and it
// is reaped.
bool abandon_child(spawn_handles &h, HANDLE process)
{
    h.close_all();
    int status = 0;
    win_waitpid(process, &status);
    return false;
}

// Starts the program with the three handles as its standard ones, and only
// those inherited (an explicit handle list; others stay with us).
bool create_child(const std::string &program, std::string &line, HANDLE in, HANDLE out, HANDLE err,
                  PROCESS_INFORMATION &info)
{
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size))
        return false;
    HANDLE inherited[3] = {in, out, err};
    bool created = false;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                  nullptr)) {
        STARTUPINFOEXA startup = {};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        startup.StartupInfo.hStdInput = in;
        startup.StartupInfo.hStdOutput = out;
        startup.StartupInfo.hStdError = err;
        startup.lpAttributeList = list;
        created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &startup.StartupInfo, &info) != FALSE;
    }
    DeleteProcThreadAttributeList(list);
    return created;
}

// The child's standard error, inheritable: a copy of ours, or NUL when we
// have none (a process started without one).
bool child_error_handle(HANDLE &error, SECURITY_ATTRIBUTES &inheritable)
{
    HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
    if (ours != nullptr && ours != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), ours, GetCurrentProcess(), &error, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return true;
    error = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                        nullptr);
    return error != INVALID_HANDLE_VALUE;
}

bool spawn(const char *command, int *child_stdin, int *child_stdout, HANDLE *process)
{
    parsed_command parsed;
    if (split_command_line(&parsed, command) != AR_OK)
        return false;
    std::string program;
    if (!find_program(parsed.path, program))
        return false;
    std::string line = child_command_line(parsed.argv);

    spawn_handles h;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&h.out_read, &h.out_write, &inheritable, pipe_size) ||
        !SetHandleInformation(h.out_read, HANDLE_FLAG_INHERIT, 0) ||
        !CreatePipe(&h.in_read, &h.in_write, &inheritable, pipe_size) ||
        !SetHandleInformation(h.in_write, HANDLE_FLAG_INHERIT, 0) || !child_error_handle(h.error, inheritable))
        return false;

    PROCESS_INFORMATION info{};
    if (!create_child(program, line, h.in_read, h.out_write, h.error, info))
        return false;
    CloseHandle(info.hThread);
    wait_until_input_idle(info.hProcess);

    int out_fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.out_read), _O_RDONLY);
    if (out_fd < 0)
        return abandon_child(h, info.hProcess);
    h.out_read = nullptr;
    int in_fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.in_write), _O_WRONLY);
    if (in_fd < 0) {
        _close(out_fd);
        return abandon_child(h, info.hProcess);
    }
    h.in_write = nullptr;
    // Our ends never block: feeding and draining take turns instead.
    set_pipe_wait(out_fd, false);
    set_pipe_wait(in_fd, false);
    *child_stdin = in_fd;
    *child_stdout = out_fd;
    // The handle CreateProcessA gave is the one to wait on: reopening by id
    // could miss a child that has already exited.
    *process = info.hProcess;
    return true;
}

}  // namespace

int split_command_line(parsed_command *command, const char *text)
{
    try {
        const char *p = text;
        std::string first;
        if (!read_word(p, first) || first.empty())
            return AR_FAILED;
        command->path = first;
        command->argv.assign(1, first.substr(first.rfind('/') + 1));
        for (;;) {
            while (*p == ' ')
                ++p;
            if (*p == '\0')
                return AR_OK;
            std::string word;
            if (!read_word(p, word))
                return AR_FAILED;
            command->argv.push_back(word);
        }
    } catch (const std::bad_alloc &) {
        return AR_FATAL;
    }
}

std::string child_command_line(const std::vector<std::string> &argv)
{
    // The runtime takes the program name up to the next quote or blank,
    // without escapes: only quotes around it.
    const std::string &name = argv[0];
    std::string program = name.substr(name.find_last_of("/\\") + 1);
    std::string line;
    if (program.empty() || program.find_first_of(" \t") != std::string::npos)
        line = '"' + program + '"';
    else
        line = program;
    for (size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        append_quoted_argument(line, argv[i]);
    }
    return line;
}

int spawn_child(const char *command, int *child_stdin, int *child_stdout, HANDLE *process)
{
    try {
        return spawn(command, child_stdin, child_stdout, process) ? AR_OK : AR_FAILED;
    } catch (const std::bad_alloc &) {
        return AR_FAILED;
    }
}

// ---- read side ----

namespace {

struct program_reader {
    std::string command;
    std::string description;  // "Program: " + command
    HANDLE child = nullptr;
    int child_stdin = -1;
    int child_stdout = -1;
    unsigned char *out = nullptr;
    held_read_failure failure;
};

program_reader *reader_of(read_stage *stage) { return static_cast<program_reader *>(stage->data); }

void close_child_input(program_reader *state)
{
    close_fd(state->child_stdin);
    // Nothing left to feed: from now on reading the output may block.
    if (state->child_stdout >= 0)
        set_pipe_wait(state->child_stdout, true);
}

// Closes the pipes and waits for the child; its full exit code decides.
int reap_child(read_stage *stage, program_reader *state, bool judge)
{
    close_fd(state->child_stdin);
    close_fd(state->child_stdout);
    if (state->child == nullptr)
        return AR_OK;
    int status = 0;
    int waited = win_waitpid(state->child, &status);
    state->child = nullptr;
    if (!judge)
        return AR_OK;
    if (waited != 0) {
        archive_set_error(stage->archive, AR_ERRNO_MISC, "Error closing child process");
        return AR_WARN;
    }
    if (status != 0) {
        archive_set_error(stage->archive, AR_ERRNO_MISC, "Child process exited with status %d",
                          static_cast<int32_t>(status));
        return AR_WARN;
    }
    return AR_OK;
}

enum class peek_result { data, empty, unknown };

// Up to three looks at the child's output, 5 ms apart.
peek_result peek_child_output(int fd)
{
    HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    for (int look = 0;; ++look) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr))
            return peek_result::unknown;  // a broken pipe: the read reports the end
        if (waiting > 0)
            return peek_result::data;
        if (look == 2)
            return peek_result::empty;
        Sleep(5);
    }
}

enum class feed_result { progress, failed };

// Offers the child input from the stage below once its output is drained.
feed_result feed_child(read_stage *stage, program_reader *state)
{
    if (state->child_stdin < 0) {
        check_child(state->child_stdin, state->child_stdout);
        return feed_result::progress;
    }
    ar_ssize_t avail = 0;
    const void *input = __archive_read_stage_peek(stage->upstream, 1, &avail);
    if (input == nullptr) {
        close_child_input(state);
        return avail < 0 ? feed_result::failed : feed_result::progress;
    }
    for (;;) {
        int64_t put = win_write(state->child_stdin, input, static_cast<size_t>(avail));
        if (put > 0) {
            __archive_read_stage_discard(stage->upstream, put);
            return feed_result::progress;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            check_child(state->child_stdin, state->child_stdout);
            return feed_result::progress;
        }
        if (put == 0 || errno == EPIPE) {
            close_child_input(state);  // the child stopped reading: collect what it wrote
            return feed_result::progress;
        }
        archive_set_error(stage->archive, errno, "Can't write to program: %s", state->command.c_str());
        close_child_input(state);
        return feed_result::failed;
    }
}

// Bytes of the child's output, 0 at its end (the child reaped and judged),
// negative on failure.
ar_ssize_t pump_child_output(read_stage *stage, program_reader *state, unsigned char *buffer, size_t room)
{
    for (;;) {
        if (state->child_stdout < 0)
            return 0;
        // With the input all fed, the read simply blocks until output comes.
        bool look = state->child_stdin >= 0 ? peek_child_output(state->child_stdout) != peek_result::empty : true;
        if (look) {
            int64_t got = win_read(state->child_stdout, buffer, room);
            if (got > 0)
                return static_cast<ar_ssize_t>(got);
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 || errno == EPIPE) {
                int r = reap_child(stage, state, true);
                return r < 0 ? r : 0;
            }
            if (errno != EAGAIN) {
                archive_set_error(stage->archive, errno, "Error reading from program: %s",
                                  state->command.c_str());
                return AR_FATAL;
            }
        }
        if (feed_child(stage, state) == feed_result::failed)
            return AR_FATAL;
    }
}

ar_ssize_t program_read(read_stage *stage, const void **block)
{
    program_reader *state = reader_of(stage);
    if (state->failure.held)
        return state->failure.release(stage->archive);
    size_t total = 0;
    while (total < program_buffer_size) {
        ar_ssize_t got = pump_child_output(stage, state, state->out + total, program_buffer_size - total);
        if (got < 0 && total == 0)
            return AR_FATAL;
        if (got < 0) {
            state->failure.hold(stage->archive);
            break;
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    *block = state->out;
    return static_cast<ar_ssize_t>(total);
}

int program_read_close(read_stage *stage)
{
    program_reader *state = reader_of(stage);
    int result = AR_OK;
    if (stage->archive->state == AR_STATE_FATAL) {
        // The failure is reported already; the child is only collected.
        reap_child(stage, state, false);
    } else if (state->failure.unreported()) {
        // A failure held back behind the last block that was read still stands.
        state->failure.release(stage->archive);
        reap_child(stage, state, false);
        result = AR_WARN;
    } else {
        // A reader may stop before the end of the output (padding after an
        // archive's last record): the child still runs to its end, so that a
        // failure it reports is never taken for success.
        while (state->child_stdout >= 0) {
            ar_ssize_t got = pump_child_output(stage, state, state->out, program_buffer_size);
            if (got < 0) {
                result = AR_WARN;
                break;
            }
        }
        result = std::min(result, reap_child(stage, state, true));
    }
    std::free(state->out);
    delete state;
    stage->data = nullptr;
    return result;
}

constexpr read_stage_ops program_stage_ops = {program_read, program_read_close, nullptr};

// ---- the generic read filter's bidder ----

struct program_bidder {
    std::string command;
    std::string description;
    std::string signature;
    bool applied = false;  // has won a layer already
};

int32_t program_bid(read_bidder *bidder, read_stage *upstream)
{
    auto *state = static_cast<program_bidder *>(bidder->data);
    if (!state->signature.empty()) {
        ar_ssize_t avail = 0;
        const void *p = __archive_read_stage_peek(upstream, state->signature.size(), &avail);
        if (p == nullptr || std::memcmp(p, state->signature.data(), state->signature.size()) != 0)
            return 0;
        return static_cast<int32_t>(state->signature.size() * 8);
    }
    return state->applied ? 0 : INT32_MAX;
}

int program_bidder_init(read_stage *stage)
{
    // Without a signature the program takes one layer: the one it won.
    auto *state = static_cast<program_bidder *>(stage->bidder->data);
    state->applied = true;
    return program_read_init(stage, state->command.c_str());
}

void program_bidder_free(read_bidder *bidder)
{
    delete static_cast<program_bidder *>(bidder->data);
    bidder->data = nullptr;
}

constexpr read_bidder_ops program_bidder_ops = {program_bid, program_bidder_init, program_bidder_free};

// ---- codec bidders ----

int codec_init(read_stage *stage)
{
    const auto *codec = static_cast<const program_codec_reader *>(stage->bidder->data);
    int r = program_read_init(stage, codec->command);
    if (r != AR_OK)
        return r;
    stage->name = codec->name;
    stage->code = codec->code;
    return AR_OK;
}

int32_t codec_bid(read_bidder *bidder, read_stage *upstream)
{
    return static_cast<const program_codec_reader *>(bidder->data)->bid(upstream);
}

constexpr read_bidder_ops codec_bidder_ops = {codec_bid, codec_init, nullptr};

}  // namespace

int program_read_init(read_stage *stage, const char *command)
{
    archive_read *a = stage->archive;
    auto *state = new (std::nothrow) program_reader;
    if (state != nullptr)
        state->out = static_cast<unsigned char *>(std::malloc(program_buffer_size));
    if (state == nullptr || state->out == nullptr) {
        delete state;
        archive_set_error(a, ENOMEM, "Can't allocate input data");
        return AR_FATAL;
    }
    try {
        state->command = command;
        state->description = "Program: " + state->command;
    } catch (const std::bad_alloc &) {
        std::free(state->out);
        delete state;
        archive_set_error(a, ENOMEM, "Can't allocate input data");
        return AR_FATAL;
    }
    if (spawn_child(command, &state->child_stdin, &state->child_stdout, &state->child) != AR_OK) {
        std::free(state->out);
        delete state;
        archive_set_error(a, EINVAL, "Can't initialize filter; unable to run program \"%s\"", command);
        return AR_FATAL;
    }
    stage->data = state;
    stage->vtable = &program_stage_ops;
    stage->name = state->description.c_str();
    stage->code = AR_FILTER_PROGRAM;
    return AR_OK;
}

int archive_read_support_filter_program_signature(archive_handle *handle, const char *command,
                                                  const void *signature, size_t signature_length)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, "archive_read_support_filter_program") != AR_OK)
        return AR_FATAL;
    if (signature_length > max_signature_length) {
        archive_set_error(handle, EINVAL, "Signature too large");
        return AR_FATAL;
    }
    program_bidder *state = nullptr;
    try {
        state = new program_bidder;
        state->command = command != nullptr ? command : "";
        state->description = "Program: " + state->command;
        if (signature_length > 0)
            state->signature.assign(static_cast<const char *>(signature), signature_length);
    } catch (const std::bad_alloc &) {
        delete state;
        archive_set_error(handle, ENOMEM, "Can't allocate memory");
        return AR_FATAL;
    }
    if (__archive_read_register_bidder(as_read(handle), state, &program_bidder_ops) != AR_OK) {
        delete state;
        return AR_FATAL;
    }
    return AR_OK;
}

int archive_read_support_filter_program(archive_handle *handle, const char *command)
{
    return archive_read_support_filter_program_signature(handle, command, nullptr, 0);
}

int program_codec_register(archive_handle *handle, const program_codec_reader &codec)
{
    if (archive_check_handle(handle, AR_MAGIC_READ, AR_STATE_NEW, codec.function) != AR_OK)
        return AR_FATAL;
    if (__archive_read_register_bidder(as_read(handle), const_cast<program_codec_reader *>(&codec),
                                       &codec_bidder_ops) != AR_OK)
        return AR_FATAL;
    archive_set_error(handle, AR_ERRNO_MISC, "%s", codec.message);
    return AR_WARN;
}

uint32_t le32_at(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int64_t skip_skippable_frames(read_stage *upstream, size_t header, int *frames)
{
    constexpr uint64_t scan_limit = 65536;
    uint64_t offset = 0;
    *frames = 0;
    for (;;) {
        if (offset + header > scan_limit)
            return -1;
        ar_ssize_t avail = 0;
        const auto *p = static_cast<const unsigned char *>(
            __archive_read_stage_peek(upstream, static_cast<size_t>(offset + header), &avail));
        if (p == nullptr)
            return -1;
        uint32_t magic = le32_at(p + offset);
        if ((magic & 0xFFFFFFF0u) != 0x184D2A50u)
            return static_cast<int64_t>(offset);
        // The frame's size follows its magic; the next header comes after.
        offset += 8 + static_cast<uint64_t>(le32_at(p + offset + 4));
        ++*frames;
    }
}

// ---- write side ----

namespace {

struct program_writer {
    std::string program;      // the command, or a codec's program name
    std::string description;  // "Program: " + command for the generic filter
    codec_settings *settings = nullptr;
    HANDLE child = nullptr;
    int child_stdin = -1;
    int child_stdout = -1;
    unsigned char *buffer = nullptr;
    size_t fill = 0;
};

program_writer *writer_of(write_stage *stage) { return static_cast<program_writer *>(stage->data); }

int pass_on(write_stage *stage, program_writer *w)
{
    int r = __archive_write_to_stage(stage->next_filter, w->buffer, w->fill);
    w->fill = 0;
    return r;
}

int program_write_open(write_stage *stage)
{
    program_writer *w = writer_of(stage);
    archive_write *a = stage->archive;
    if (w->buffer == nullptr) {
        w->buffer = static_cast<unsigned char *>(std::malloc(program_buffer_size));
        if (w->buffer == nullptr) {
            archive_set_error(a, ENOMEM, "Can't allocate compression buffer");
            return AR_FATAL;
        }
    }
    w->fill = 0;
    archive_string line;
    if (w->settings != nullptr)
        w->settings->command_line(&line);
    else
        archive_strcat(&line, w->program.c_str());
    int r = spawn_child(line.s, &w->child_stdin, &w->child_stdout, &w->child);
    if (r != AR_OK)
        archive_set_error(a, EINVAL, "Can't launch external program: %s", line.s);
    archive_string_free(&line);
    return r == AR_OK ? AR_OK : AR_FATAL;
}

// next_failed: the next stage refused the output and has said why.
enum class drain_result { progress, failed, next_failed };

// Takes what the child wrote and passes it on; pauses when nothing came.
drain_result drain_child_output(write_stage *stage, program_writer *w)
{
    if (w->child_stdout < 0) {
        check_child(w->child_stdin, w->child_stdout);
        return drain_result::progress;
    }
    for (;;) {
        int64_t got = win_read(w->child_stdout, w->buffer + w->fill, program_buffer_size - w->fill);
        if (got > 0) {
            w->fill += static_cast<size_t>(got);
            return pass_on(stage, w) == AR_OK ? drain_result::progress : drain_result::next_failed;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || errno == EPIPE) {
            close_fd(w->child_stdout);
            return drain_result::progress;
        }
        if (errno == EAGAIN) {
            check_child(w->child_stdin, w->child_stdout);
            return drain_result::progress;
        }
        return drain_result::failed;
    }
}

int program_write(write_stage *stage, const void *buffer, size_t length)
{
    program_writer *w = writer_of(stage);
    if (w->child == nullptr || length == 0)
        return AR_OK;
    const auto *p = static_cast<const unsigned char *>(buffer);
    while (length > 0) {
        if (w->child_stdin < 0)
            break;
        int64_t put = win_write(w->child_stdin, p, length);
        if (put > 0) {
            p += put;
            length -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put == 0) {
            close_fd(w->child_stdin);
            break;
        }
        if (errno != EAGAIN)
            break;
        drain_result drained = drain_child_output(stage, w);
        if (drained == drain_result::next_failed)
            return AR_FATAL;
        if (drained == drain_result::failed)
            break;
    }
    if (length == 0)
        return AR_OK;
    archive_set_error(stage->archive, EIO, "Can't write to program: %s", w->program.c_str());
    return AR_FATAL;
}

// Collects the child: AR_OK only when it exited with code 0.
bool child_succeeded(program_writer *w)
{
    close_fd(w->child_stdin);
    close_fd(w->child_stdout);
    if (w->child == nullptr)
        return true;
    int status = 0;
    int waited = win_waitpid(w->child, &status);
    w->child = nullptr;
    return waited == 0 && status == 0;
}

int program_write_close(write_stage *stage)
{
    program_writer *w = writer_of(stage);
    archive_write *a = stage->archive;
    // The output ends with the program's stream: zero bytes padding a last
    // block after it are data that several programs refuse.
    a->bytes_in_last_block = 1;
    if (w->child == nullptr)
        return AR_OK;
    close_fd(w->child_stdin);
    // All input is given: the rest of the output may be waited for.
    if (w->child_stdout >= 0)
        set_pipe_wait(w->child_stdout, true);
    int result = AR_OK;
    while (w->child_stdout >= 0) {
        int64_t got = win_read(w->child_stdout, w->buffer + w->fill, program_buffer_size - w->fill);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0 || (got < 0 && errno == EPIPE))
            break;
        if (got < 0) {
            archive_set_error(a, errno, "Error reading from program: %s", w->program.c_str());
            result = AR_FATAL;
            break;
        }
        w->fill += static_cast<size_t>(got);
        if (w->fill == program_buffer_size && pass_on(stage, w) != AR_OK) {
            result = AR_FATAL;
            break;
        }
    }
    if (result == AR_OK && w->fill > 0 && pass_on(stage, w) != AR_OK)
        result = AR_FATAL;
    if (!child_succeeded(w) && result == AR_OK) {
        archive_set_error(a, EIO, "Error closing program: %s", w->program.c_str());
        result = AR_FATAL;
    }
    return result;
}

int program_write_free(write_stage *stage)
{
    program_writer *w = writer_of(stage);
    if (w == nullptr)
        return AR_OK;
    child_succeeded(w);
    std::free(w->buffer);
    delete w->settings;
    delete w;
    stage->data = nullptr;
    return AR_OK;
}

write_stage *add_program_stage(archive_write *a, program_writer *w)
{
    write_stage *stage = __archive_write_new_stage(a);
    if (stage == nullptr)
        return nullptr;
    stage->data = w;
    stage->open = program_write_open;
    stage->write = program_write;
    stage->close = program_write_close;
    stage->free = program_write_free;
    return stage;
}

}  // namespace

int archive_write_add_filter_program(archive_handle *handle, const char *command)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, "archive_write_add_filter_program") == AR_FATAL)
        return AR_FATAL;
    archive_write *a = as_write(handle);
    program_writer *w = nullptr;
    write_stage *stage = nullptr;
    try {
        w = new program_writer;
        w->program = command != nullptr ? command : "";
        w->description = "Program: " + w->program;
        stage = add_program_stage(a, w);
    } catch (const std::bad_alloc &) {
    }
    if (stage == nullptr) {
        delete w;
        archive_set_error(handle, ENOMEM, "Can't allocate memory for filter program");
        return AR_FATAL;
    }
    stage->name = w->description.c_str();
    stage->code = AR_FILTER_PROGRAM;
    return AR_OK;
}

int program_codec_add(archive_handle *handle, const program_codec_writer &codec, codec_settings *settings)
{
    if (archive_check_handle(handle, AR_MAGIC_WRITE, AR_STATE_NEW, codec.function) == AR_FATAL) {
        delete settings;
        return AR_FATAL;
    }
    program_writer *w = nullptr;
    write_stage *stage = nullptr;
    if (settings != nullptr) {
        try {
            w = new program_writer;
            w->program = codec.name;
            w->settings = settings;
            settings = nullptr;
            stage = add_program_stage(as_write(handle), w);
        } catch (const std::bad_alloc &) {
        }
    }
    if (stage == nullptr) {
        delete settings;
        if (w != nullptr)
            delete w->settings;
        delete w;
        archive_set_error(handle, ENOMEM, "%s", codec.memory_message);
        return AR_FATAL;
    }
    stage->name = codec.name;
    stage->code = codec.code;
    stage->options = codec.options;
    archive_set_error(handle, AR_ERRNO_MISC, "%s", codec.message);
    return AR_WARN;
}

codec_settings *program_codec_settings(write_stage *stage) { return writer_of(stage)->settings; }

void level_settings::command_line(archive_string *line) const
{
    archive_strcat(line, program);
    if (level != 0)
        archive_string_sprintf(line, " -%d", level);
}

int codec_level_digit(write_stage *stage, const char *value, char low, char high)
{
    if (value == nullptr || value[0] < low || value[0] > high || value[1] != '\0') {
        archive_set_error(stage->archive, AR_ERRNO_MISC, "compression-level invalid");
        return -1;
    }
    return value[0] - '0';
}
