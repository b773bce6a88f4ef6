// Child processes: the runtime's argument splitting, standard handles,
// exit codes, searching the path and waiting.
#include <gtest/gtest.h>

#include <string>

#include "disk/file_layer.h"
#include "win.h"

namespace {

// Carries what run_command learned about a finished child: its exit status and everything it wrote
// to standard output. The tests compare these two, and turn to CreateProcessA directly where they
// need the process handle while the child is still running or when the start itself should fail.
struct run {
    DWORD exit_code = 0;
    std::string out;
};

// Runs a command line with its output on a pipe and waits for it.
run run_command(const std::string &command_line)
{
    run result;
    // The TRUE makes the pipe handles inheritable; without it the child could not use write_end as
    // its output.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end, write_end;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info;
    // CreateProcessA takes a writable command line, so it gets a copy of the const argument.
    std::string line = command_line;
    EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        << GetLastError();
    // The parent's own copy of the write end has to go before reading, since the pipe only ends
    // once every writer is closed and the loop below would otherwise wait forever.
    CloseHandle(write_end);
    char buffer[256];
    DWORD n;
    // Output is drained before the wait. A child with more output than the pipe holds would block
    // in its write and never exit if the order were reversed.
    while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
        result.out.append(buffer, n);
    CloseHandle(read_end);
    CloseHandle(info.hThread);
    // The process is opened by its id while info.hProcess is still held, because the open handle
    // keeps the id valid. The wait then runs on a handle that did not come from CreateProcessA.
    HANDLE waitable = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.dwProcessId);
    EXPECT_NE(waitable, nullptr);
    CloseHandle(info.hProcess);
    int status = -1;
    EXPECT_EQ(win_waitpid(waitable, &status), 0);
    result.exit_code = static_cast<DWORD>(status);
    return result;
}

TEST(process, arguments_split_by_the_runtime_rules)
{
    // The shell tool printf repeats its format for each argument, so every word the child received
    // shows up in its own brackets. Backslashes are special only in front of a quote: \\"a b"
    // gives one backslash and opens a quoted part, while the two in a\\b stay as they are. A
    // doubled quote inside quotes stands for one literal quote.
    struct {
        std::string arguments;
        std::string words;
    } cases[] = {
        {"a b\tc", "[a][b][c]"},
        {"\"a b\" c", "[a b][c]"},
        {"a\\\\b c\\", "[a\\\\b][c\\]"},
        {"\\\"a", "[\"a]"},
        {"\\\\\"a b\"", "[\\a b]"},
        {"\"a\"\"b\" c", "[a\"b][c]"},
        {"x\"y z\"w", "[xy zw]"},
    };
    for (const auto &c : cases) {
        run r = run_command("printf [%s] " + c.arguments);
        EXPECT_EQ(r.out, c.words) << c.arguments;
        EXPECT_EQ(r.exit_code, 0u);
    }
}

TEST(process, exit_codes_and_signals)
{
    EXPECT_EQ(run_command("sh -c \"exit 3\"").exit_code, 3u);
    // A child killed by a signal is a failure, never status 0.
    EXPECT_EQ(run_command("sh -c \"kill -9 $$\"").exit_code, 128u + 9);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    char line[] = "sleep 5";
    ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // A running child has no exit code yet, and the call succeeds with this placeholder instead of
    // failing.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(TerminateProcess(info.hProcess, 7));
    // Termination need not be complete when TerminateProcess returns, so the code is read only
    // after the wait.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    char missing[] = "no-such-program-here";
    EXPECT_FALSE(CreateProcessA(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    int status = -1;
    EXPECT_EQ(win_waitpid(nullptr, &status), -1);
    // The status is overwritten with 0 even on failure, so a caller must look at the return value
    // first and not take the 0 for success.
    EXPECT_EQ(status, 0);
}

TEST(process, search_path_and_services)
{
    char found[MAX_PATH];
    LPSTR part = nullptr;
    // The extension is only a candidate for names without one; here the plain "sh" is found. On
    // return part points at the file name inside found.
    DWORD length = SearchPathA(nullptr, "sh", ".exe", sizeof found, found, &part);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(found, 2), "C:");
    EXPECT_EQ(std::string(part), "sh");
    // With too little room the result is the size needed including the terminator, one more than
    // the length returned when the path fits.
    EXPECT_EQ(SearchPathA(nullptr, "sh", ".exe", 2, found, nullptr), length + 1);
    EXPECT_EQ(SearchPathA(nullptr, "no-such-program-here", ".exe", sizeof found, found, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr);
    EXPECT_GE(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1u);
    // Both are static because the callback must be a lambda without captures to convert to a
    // function pointer, and it can still reach statics.
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    static int calls = 0;
    auto count = [](PINIT_ONCE, PVOID, PVOID *) -> BOOL {
        ++calls;
        return TRUE;
    };
    EXPECT_TRUE(InitOnceExecuteOnce(&once, count, nullptr, nullptr));
    // The first callback returned TRUE, which marks the work as done; this call succeeds without
    // running it again.
    EXPECT_TRUE(InitOnceExecuteOnce(&once, count, nullptr, nullptr));
    EXPECT_EQ(calls, 1);
}

}  // namespace
