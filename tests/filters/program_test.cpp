// The generic program filters and the child process behind every external
// program: command splitting and quoting, the search, inherited handles,
// exit codes, and pumping large streams both ways.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk/file_layer.h"
#include "filters/program.h"
#include "filters/program_support.h"

namespace {

using namespace program_testing;
using testing_support::run_program;
using testing_support::scratch_dir;

// Checks the generic program filters from the command text down to the running child. Splitting
// and quoting are tested as plain functions; the rest pushes streams through real children with
// read_stream and write_stream, or drives a handle by hand where a test must stop early or refuse
// output. Stub scripts stand in for programs whose arguments, exit status or death matter, and
// STUB_MODE has to be set before the child is started, since the child reads it from its
// environment. Several streams are made larger than the pipes can hold, so that feeding and
// draining have to take turns.
TEST(SplitCommandLine, WordsQuotesAndEscapes)
{
    struct {
        const char *text;
        // The path keeps its directory while argv[0] loses it: "/usr/bin/xz" runs as "xz". Only a
        // slash counts as a separator here, so the backslash path stays whole in both.
        std::string path;
        // A backslash takes the next character literally, even inside single quotes, unlike in a
        // shell: 'it\'s' gives it's. So C:\tools must be written with doubled backslashes, and a
        // single one at the very end is dropped.
        std::vector<std::string> argv;
    } cases[] = {
        {"gzip -d -c", "gzip", {"gzip", "-d", "-c"}},
        {"'my prog' -x", "my prog", {"my prog", "-x"}},
        {"\"my prog\" -x", "my prog", {"my prog", "-x"}},
        {"C:\\\\tools\\\\xz.exe -d", "C:\\tools\\xz.exe", {"C:\\tools\\xz.exe", "-d"}},
        {"C:\\tools\\xz.exe -d", "C:toolsxz.exe", {"C:toolsxz.exe", "-d"}},
        {"/usr/bin/xz -d", "/usr/bin/xz", {"xz", "-d"}},
        {"  a\\ b  c  ", "a b", {"a b", "c"}},
        {"x \"a \\\" b\" 'it\\'s'", "x", {"x", "a \" b", "it's"}},
        {"x \"\" y", "x", {"x", "", "y"}},
        {"x ab\"c d\"e", "x", {"x", "abc de"}},
        {"x end\\", "x", {"x", "end"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        parsed_command parsed;
        ASSERT_EQ(split_command_line(&parsed, c.text), AR_OK);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.argv, c.argv);
    }
    // An empty word is accepted as an argument but not as the program, and a quote left open is an
    // error rather than being closed at the end of the text.
    for (const char *bad : {"", "   ", "\"\" x", "x \"open", "'open"}) {
        parsed_command parsed;
        EXPECT_EQ(split_command_line(&parsed, bad), AR_FAILED) << bad;
    }
}

TEST(ChildCommandLine, QuotesEachWordForTheRuntime)
{
    EXPECT_EQ(child_command_line({"gzip", "-d", "-c"}), "gzip -d -c");
    EXPECT_EQ(child_command_line({"my prog", "a b", ""}), "\"my prog\" \"a b\" \"\"");
    EXPECT_EQ(child_command_line({"p", "say \"hi\"", "dir\\", "a\\\\\"b", "x\\y"}),
              "p \"say \\\"hi\\\"\" dir\\ \"a\\\\\\\\\\\"b\" x\\y");
}

// The words reach the program exactly as written, however they are quoted.
TEST(ProgramRead, ChildGetsTheWordsTheUserWrote)
{
    stub_path stubs;
    stubs.add("argstub");
    // Once the C++ escapes are taken off, each doubled backslash stands for one in the child's
    // argument, so 'tail\\' arrives as tail\. The empty pair of quotes must survive as an argument
    // of its own.
    const char *command = "argstub plain 'two words' \"\" \"q\\\"uote\" back\\\\slash\\\\ 'tail\\\\'";
    read_outcome r = read_stream("input", [&](archive_handle *h) {
        // A failed ASSERT leaves only this lambda, not the test; the checks on the outcome below
        // still run.
        ASSERT_EQ(archive_read_support_filter_program(h, command), AR_OK);
    });
    ASSERT_EQ(r.open, AR_OK) << r.error;
    EXPECT_EQ(r.data, AR_EOF) << r.error;
    EXPECT_EQ(r.bytes, "input");
    // The name shows the command as it was typed, with its quotes and escapes, not the split
    // words.
    EXPECT_EQ(r.filter_name, std::string("Program: ") + command);
    EXPECT_EQ(r.filter_code, AR_FILTER_PROGRAM);
    EXPECT_EQ(stubs.arguments("argstub"), "[plain][two words][][q\"uote][back\\slash\\][tail\\]");
}

TEST(ProgramRead, ExitStatusAndSignalsFailTheRead)
{
    stub_path stubs;
    stubs.add("failstub");
    struct {
        const char *mode;
        // Death by a signal is reported as 128 plus its number: SIGKILL is 9, hence 137.
        const char *message;
    } cases[] = {{"exit3", "Child process exited with status 3"}, {"kill", "Child process exited with status 137"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        stub_path::mode(c.mode);
        read_outcome r = read_stream(sample_data(100000), [](archive_handle *h) {
            archive_read_support_filter_program(h, "failstub");
        });
        // The child's failure surfaces when its output ends, at open (no
        // output) or at the end of the data; never as a clean end.
        EXPECT_TRUE(r.open != AR_OK || r.data < AR_OK) << r.open << " " << r.data;
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
}

TEST(ProgramRead, UnknownOrUnsplittableProgramCannotRun)
{
    // One command splits well but names no program, the other cannot be split. Both give the same
    // error, and only at open, not when the filter is registered.
    for (const char *command : {"fennox-no-such-program -d", "\"unterminated"}) {
        read_outcome r = read_stream("abc", [&](archive_handle *h) {
            archive_read_support_filter_program(h, command);
        });
        EXPECT_EQ(r.open, AR_FATAL);
        EXPECT_EQ(r.error, std::string("Can't initialize filter; unable to run program \"") + command + "\"");
    }
}

// Changes the working directory of the whole process for the life of the object. Declare it after
// the scratch directory it enters: it is then destroyed first, and the process has left the
// directory before that goes away.
struct scoped_cwd {
    explicit scoped_cwd(const std::filesystem::path &dir) : old(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~scoped_cwd() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

// A program planted beside the archive does not run under a bare name.
TEST(ProgramRead, BareNamesAreSearchedOnThePathOnly)
{
    scratch_dir here;
    auto planted = here.write("plantedstub", "#!/bin/sh\nexec cat\n");
    ::chmod(planted.c_str(), 0755);
    scoped_cwd cwd(here.path());
    read_outcome bare = read_stream("abc", [](archive_handle *h) {
        archive_read_support_filter_program(h, "plantedstub");
    });
    EXPECT_EQ(bare.open, AR_FATAL);
    EXPECT_EQ(bare.error, "Can't initialize filter; unable to run program \"plantedstub\"");

    // A name with a slash is taken relative to the working directory. That this run succeeds shows
    // the planted script works, so the bare name failed because of the search and nothing else.
    read_outcome relative = read_stream("abc", [](archive_handle *h) {
        archive_read_support_filter_program(h, "./plantedstub");
    });
    EXPECT_EQ(relative.open, AR_OK) << relative.error;
    EXPECT_EQ(relative.bytes, "abc");
}

// Reads the process's descriptor numbers from /proc. A directory that cannot be opened gives an
// empty list, which never equals the standard three. The sort is by text, so "10" would come
// before "2"; that does no harm when comparing with 0, 1 and 2.
std::vector<std::string> open_descriptors(DWORD pid)
{
    std::vector<std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = ::opendir(dir.c_str());
    for (dirent *e; d != nullptr && (e = ::readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            fds.push_back(e->d_name);
    if (d != nullptr)
        ::closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST(SpawnChild, OnlyTheStandardHandlesAreInherited)
{
    scratch_dir dir;
    auto file = dir.write("open.txt", "x");
    // TRUE marks the handle as inheritable, so a child started without an explicit choice of
    // handles would receive it.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    int other = win_open(file.c_str(), _O_RDONLY, 0);
    ASSERT_GE(other, 0);

    int in = -1, out = -1;
    HANDLE child = nullptr;
    ASSERT_EQ(spawn_child("cat", &in, &out, &child), AR_OK);
    // The program may open files of its own while it starts; an inherited
    // descriptor would stay.
    const std::vector<std::string> standard{"0", "1", "2"};
    std::vector<std::string> seen;
    // Looks up to 100 times, 20 ms apart, so about two seconds at most. The child is cat, and it
    // stays alive meanwhile because its input is still open.
    for (int look = 0; look < 100 && (seen = open_descriptors(GetProcessId(child))) != standard; ++look)
        Sleep(20);
    EXPECT_EQ(seen, standard);
    // Closing its input is what makes cat end. This has to come before the wait, which would
    // otherwise not return.
    _close(in);
    _close(out);
    int status = -1;
    EXPECT_EQ(win_waitpid(child, &status), 0);
    EXPECT_EQ(status, 0);
    CloseHandle(held);
    _close(other);
}

// A process without a standard error (started detached, or with it closed)
// still runs its programs: theirs goes nowhere.
TEST(SpawnChild, NoStandardErrorOfOurOwn)
{
    HANDLE ours = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, nullptr));
    read_outcome r = read_stream("through cat\n", [](archive_handle *h) {
        archive_read_support_filter_program(h, "sh -c 'echo noise >&2; cat'");
    });
    // Put back before the checks, so that nothing after this point runs without a standard error.
    SetStdHandle(STD_ERROR_HANDLE, ours);
    EXPECT_EQ(r.open, AR_OK) << r.error;
    EXPECT_EQ(r.close, AR_OK) << r.error;
    EXPECT_EQ(r.bytes, "through cat\n");
}

// A megabyte that inflates ten times: the child's output pipe fills long
// before its input is all fed.
TEST(ProgramRead, LargeExpandingStreamDoesNotDeadlock)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    std::mt19937 random(3);
    // Each word is eight bytes long and one of eight, so it carries 3 random bits. The 14 MiB are
    // 1835008 words, which cannot shrink below 688128 bytes; this keeps the packed size large
    // while still allowing a tenfold gain.
    const char *words[] = {"alpha-1 ", "beta-22 ", "gamma-3 ", "delta-4 ", "kappa-5 ", "omega-6 ", "sigma-7 ", "theta-8 "};
    std::string plain;
    while (plain.size() < 14u << 20)
        plain += words[random() % 8];
    testing_support::run_options feed;
    feed.stdin_data = plain;
    auto packed = run_program({"gzip", "-c"}, feed);
    ASSERT_EQ(packed.status, 0);
    // These two checks guard the test's own premise: at least 1 MiB packed and at least ten times
    // that unpacked. Should gzip pack differently, the test fails here instead of quietly proving
    // less.
    ASSERT_GE(packed.out.size(), 1u << 20);
    ASSERT_GE(plain.size(), 10 * packed.out.size());

    read_outcome r = read_stream(packed.out, [](archive_handle *h) {
        archive_read_support_filter_program(h, "gzip -d");
    });
    ASSERT_EQ(r.open, AR_OK) << r.error;
    EXPECT_EQ(r.data, AR_EOF) << r.error;
    EXPECT_EQ(r.close, AR_OK) << r.error;
    EXPECT_TRUE(r.bytes == plain);
}

TEST(ProgramRead, EachProgramFilterTakesOneLayer)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    testing_support::run_options feed;
    feed.stdin_data = "two layers";
    feed.stdin_data = run_program({"gzip", "-c"}, feed).out;
    // The input already holds the output of the first gzip run, so this packs it a second time.
    std::string twice = run_program({"gzip", "-c"}, feed).out;
    read_outcome r = read_stream(twice, [](archive_handle *h) {
        archive_read_support_filter_program(h, "gzip -d");
        archive_read_support_filter_program(h, "gzip -d");
    });
    ASSERT_EQ(r.open, AR_OK) << r.error;
    // Two programs and the source beneath them make three. The same command is registered twice
    // because one registration unpacks one layer only.
    EXPECT_EQ(r.filters, 3);
    EXPECT_EQ(r.bytes, "two layers");
}

TEST(ProgramRead, SignatureDecidesTheBid)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    testing_support::run_options feed;
    feed.stdin_data = "signed";
    std::string packed = run_program({"gzip", "-c"}, feed).out;
    auto setup = [](archive_handle *h) {
        ASSERT_EQ(archive_read_support_filter_program_signature(h, "gzip -d", "\x1f\x8b", 2), AR_OK);
    };
    read_outcome matching = read_stream(packed, setup);
    EXPECT_EQ(matching.bytes, "signed");
    EXPECT_EQ(matching.filters, 2);
    read_outcome other = read_stream("plain text", setup);
    EXPECT_EQ(other.bytes, "plain text");
    // Only the source is left: the signature did not match, so no program ran and the text came
    // through unchanged.
    EXPECT_EQ(other.filters, 1);

    archive_handle *h = archive_read_new();
    // The pointer has a single byte behind it, so the size must be refused before the signature is
    // read. At 8 per byte this length would bid 2147483648, one more than a signed 32-bit integer
    // holds.
    EXPECT_EQ(archive_read_support_filter_program_signature(h, "x", "", size_t{0x10000000}), AR_FATAL);
    EXPECT_STREQ(archive_error_string(h), "Signature too large");
    archive_read_free(h);
}

// A reader that stops early (an archive's padding left unread) still gets
// the child's verdict at close.
TEST(ProgramRead, CloseRunsTheChildToItsEnd)
{
    stub_path stubs;
    stubs.add("tailstub");
    for (const char *mode : {"copy", "exit3"}) {
        SCOPED_TRACE(mode);
        stub_path::mode(mode);
        // The handle keeps a pointer to this object, so it has to outlive the close. The handle is
        // driven by hand because read_stream would read to the end.
        filter_streams::memory_input in{sample_data(300000), 8192};
        archive_handle *h = archive_read_new();
        archive_read_support_filter_program(h, "tailstub");
        archive_read_support_format_raw(h);
        archive_read_set_read_callback(h, filter_streams::read_memory);
        archive_read_set_callback_data2(h, &in);
        ASSERT_EQ(archive_read_open(h), AR_OK);
        archive_entry *entry;
        ASSERT_EQ(archive_read_next_header(h, &entry), AR_OK);
        const void *block;
        size_t size;
        int64_t offset;
        // One block is taken and the rest is left unread, so the child still has output to deliver
        // when the close comes.
        ASSERT_EQ(archive_read_data_block(h, &block, &size, &offset), AR_OK);
        int closed = archive_read_close(h);
        if (std::string(mode) == "copy") {
            EXPECT_EQ(closed, AR_OK) << archive_error_string(h);
        } else {
            // The data the reader asked for did arrive, so a bad exit status found at close is a
            // warning and not a fatal error.
            EXPECT_EQ(closed, AR_WARN);
            EXPECT_STREQ(archive_error_string(h), "Child process exited with status 3");
        }
        archive_read_free(h);
    }
}

TEST(ProgramWrite, PeerReadsWhatTheProgramWrote)
{
    ASSERT_TRUE(testing_support::have_program("gzip"));
    std::string data = sample_data(4 << 20);
    write_outcome w = write_stream(data, [](archive_handle *h) {
        ASSERT_EQ(archive_write_add_filter_program(h, "gzip -c -6"), AR_OK);
        EXPECT_EQ(archive_filter_code(h, 0), AR_FILTER_PROGRAM);
        EXPECT_STREQ(archive_filter_name(h, 0), "Program: gzip -c -6");
    });
    ASSERT_EQ(w.close, AR_OK) << w.error;
    testing_support::run_options feed;
    feed.stdin_data = w.bytes;
    auto plain = run_program({"gzip", "-dc"}, feed);
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.out == data);
}

// Copying 8 MiB through cat fills both pipes: feeding must drain.
TEST(ProgramWrite, CopyingChildDoesNotDeadlock)
{
    std::string data = sample_data(8 << 20);
    write_outcome w = write_stream(data, [](archive_handle *h) { archive_write_add_filter_program(h, "cat"); });
    // The write is checked apart from the close: a feeder that did not drain the child's output
    // would hang here, with both pipes full and cat waiting to write.
    EXPECT_EQ(w.write, AR_OK) << w.error;
    EXPECT_EQ(w.close, AR_OK) << w.error;
    EXPECT_TRUE(w.bytes == data);
}

// An output callback that takes nothing. It sets its own error text before returning -1, and that
// text is what the test looks for afterwards.
ar_ssize_t refuse_output(archive_handle *h, void *, const void *, size_t)
{
    archive_set_error(h, ENOSPC, "No room for the output");
    return -1;
}

// The child's output is refused while input still goes in: the reason is
// the refusal, not the program.
TEST(ProgramWrite, RefusedOutputKeepsItsReason)
{
    archive_handle *h = archive_write_new();
    ASSERT_EQ(archive_write_add_filter_program(h, "cat"), AR_OK);
    archive_write_set_bytes_in_last_block(h, 1);
    // Opening succeeds because cat has produced nothing yet, so nothing has been offered to the
    // callback.
    ASSERT_EQ(archive_write_open(h, nullptr, nullptr, refuse_output, nullptr, nullptr), AR_OK);
    // More than the pipes can hold, so the child's output has to be passed on while input is still
    // going in. A few bytes could be accepted in full, and the refusal would then show only at
    // close.
    std::string data = sample_data(8 << 20);
    EXPECT_EQ(__archive_write_emit(as_write(h), data.data(), data.size()), AR_FATAL);
    EXPECT_STREQ(archive_error_string(h), "No room for the output");
    archive_write_free(h);
}

TEST(ProgramWrite, FailuresOfTheChild)
{
    stub_path stubs;
    stubs.add("wstub");
    struct {
        const char *mode;
        size_t size;
        // The exit3 stub reads all its input before failing, so the writes succeed and the close
        // reports it, whatever the size. The kill and quit stubs read nothing, so the write itself
        // breaks.
        int write;
        const char *message;
    } cases[] = {
        {"exit3", 5, AR_OK, "Error closing program: wstub"},
        {"exit3", 4 << 20, AR_OK, "Error closing program: wstub"},
        // Enough data that the write outlives a child that went away.
        {"kill", 4 << 20, AR_FATAL, "Can't write to program: wstub"},
        {"quit", 4 << 20, AR_FATAL, "Can't write to program: wstub"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        stub_path::mode(c.mode);
        write_outcome w = write_stream(sample_data(c.size),
                                       [](archive_handle *h) { archive_write_add_filter_program(h, "wstub"); });
        EXPECT_EQ(w.open, AR_OK);
        EXPECT_EQ(w.write, c.write) << w.error;
        if (c.write == AR_OK) {
            EXPECT_EQ(w.close, AR_FATAL);
        }
        // write_stream keeps the first error, so the message belongs to the stage that failed and
        // a later close does not replace it.
        EXPECT_EQ(w.error, c.message);
    }

    write_outcome missing = write_stream("x", [](archive_handle *h) {
        archive_write_add_filter_program(h, "fennox-no-such-program -9");
    });
    EXPECT_EQ(missing.open, AR_FATAL);
    EXPECT_EQ(missing.error, "Can't launch external program: fennox-no-such-program -9");
}

}  // namespace
