/*
 * Tests the yes/no question and the passphrase prompt against a pseudo-terminal that takes the
 * console's place. The test holds the master side, where it types input and reads the screen,
 * while the code under test opens the slave side through a path set by a test hook. That path is
 * shared by the whole process, so a test uses one fake console at a time and the path is reset
 * afterwards. Runs without a console point the hook at a path that does not exist and expect the
 * process to exit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "console.h"
#include "diagnostics.h"
#include "winemu/test_hooks.h"

namespace {

// A pseudo-terminal that stands in for the console devices.
class fake_console {
public:
    fake_console()
    {
        // The order is fixed: the slave can be opened only after grantpt and unlockpt. O_NOCTTY
        // keeps the terminal from becoming the test process's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            std::abort();
        // ptsname returns a buffer that later calls may overwrite, so the path is copied into the
        // member.
        slave_path_ = ptsname(master_);
        // Held open so that the terminal keeps its settings between opens.
        slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
        winemu_test_set_console_path(slave_path_.c_str());
    }
    ~fake_console()
    {
        winemu_test_set_console_path(nullptr);
        close(slave_);
        close(master_);
    }

    // The terminal queues what is typed until someone reads it, so a test may type the answer
    // before the question is asked.
    void type(const std::string &text) const { EXPECT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size())); }

    // What the program wrote to the terminal (and what it echoed) so far.
    std::string screen() const
    {
        std::string out;
        char buffer[512];
        // There is no end mark on a terminal: 50 ms without new output counts as the end.
        while (poll_readable(50)) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    // Waits until `text` has appeared on the screen; returns all of it.
    std::string wait_for(const std::string &text) const
    {
        std::string out;
        char buffer[512];
        // The 5 seconds apply to each wait for more output, not to the whole call. On a timeout
        // the text so far is returned, so callers must check it themselves.
        while (out.find(text) == std::string::npos && poll_readable(5000)) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    termios settings() const
    {
        termios t;
        tcgetattr(slave_, &t);
        return t;
    }

private:
    bool poll_readable(int ms) const
    {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

TEST(AskYesNo, AnswersFromTheConsole)
{
    // Blanks before the answer are skipped and the first letter decides: "\t  Yo" is a yes, "ny" a
    // no. "\x04" is the terminal's end-of-file key, which counts as no.
    const std::pair<std::string, int> rows[] = {
        {" y\n", 1}, {"yes\n", 1}, {"Y\n", 1}, {"\t  Yo\n", 1}, {"n\n", 0}, {"\n", 0}, {"ny\n", 0}, {"\x04", 0},
    };
    for (const auto &[typed, answer] : rows) {
        fake_console console;
        console.type(typed);
        testing::internal::CaptureStderr();
        // The escape character in the name must come out as the text \033, so that a file name
        // cannot control the terminal.
        int got = ask_yes_no("extract '%s'", "a\x1b[2Jb");
        std::string question = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, answer) << testing::PrintToString(typed);
        EXPECT_EQ(question, "extract 'a\\033[2Jb' (y/N)? ");
    }
}

TEST(AskYesNo, NoConsoleEndsTheRun)
{
    winemu_test_set_console_path("/nonexistent/tty");
    // EXPECT_EXIT runs the call in a child process, which takes over the path set above; the
    // parent survives and resets it.
    EXPECT_EXIT(ask_yes_no("add '%s'", "f"), testing::ExitedWithCode(1), "Keyboard read failed\n");
    winemu_test_set_console_path(nullptr);
}

TEST(Passphrase, PromptOnTheConsoleWithEchoOff)
{
    fake_console console;
    // If echo were off from the start, the later checks would prove nothing.
    ASSERT_NE(console.settings().c_lflag & ECHO, 0u);
    std::string screen;
    // The read below blocks this thread, so a second one types, and only once the prompt is
    // visible.
    std::thread typist([&] {
        screen = console.wait_for("Enter passphrase:");
        console.type("s3cret words\n");
    });
    char buffer[64];
    testing::internal::CaptureStdout();
    char *got = read_console_passphrase("Enter passphrase:", buffer, sizeof buffer);
    std::string out = testing::internal::GetCapturedStdout();
    // Both threads write `screen`, so the typist must be finished before it is extended here.
    typist.join();
    screen += console.screen();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "s3cret words");
    EXPECT_EQ(out, "");  // never on standard output
    EXPECT_EQ(screen.find("s3cret"), std::string::npos) << screen;  // not echoed
    EXPECT_NE(screen.find("Enter passphrase:"), std::string::npos);
    EXPECT_NE(screen.find("\n"), std::string::npos);
    termios after = console.settings();
    EXPECT_NE(after.c_lflag & ECHO, 0u);  // restored
}

TEST(Passphrase, LongInputIsCutToTheBuffer)
{
    fake_console console;
    console.type(std::string(100, 'p') + "\r\n");
    char buffer[16];
    char *got = read_console_passphrase("P:", buffer, sizeof buffer);
    ASSERT_NE(got, nullptr);
    // The 16-byte buffer holds 15 characters and the terminating null; the other 85 are dropped.
    EXPECT_EQ(std::string(got), std::string(15, 'p'));
}

TEST(Passphrase, CallbackKeepsOneBufferForTheRun)
{
    fake_console console;
    console.type("first\n");
    run_settings settings;
    const char *a = passphrase_prompt_callback(nullptr, &settings);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "first");
    char *buffer = settings.passphrase_buffer;
    console.type("second\n");
    const char *b = passphrase_prompt_callback(nullptr, &settings);
    // The second passphrase overwrites the first in the same buffer, which is why the first was
    // compared before this call.
    EXPECT_EQ(b, buffer);
    EXPECT_STREQ(b, "second");
    std::free(settings.passphrase_buffer);
}

TEST(Passphrase, NoConsoleIsFatal)
{
    winemu_test_set_console_path("/nonexistent/tty");
    char buffer[16];
    EXPECT_EXIT(read_console_passphrase("P:", buffer, sizeof buffer), testing::ExitedWithCode(1),
                "fennox: Couldn't read passphrase: ");
    winemu_test_set_console_path(nullptr);
}

}  // namespace
