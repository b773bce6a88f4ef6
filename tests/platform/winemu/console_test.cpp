/*
 * Checks that console modes map onto the settings of a real terminal, using a pseudo-terminal in
 * place of the process's own. The fixture opens a new pair for each test and points the console
 * path hook at its slave end, so that "CONIN$" and "CONOUT$" open it. Mode changes made through a
 * handle are then read back with tcgetattr on a separate descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win.h"
#include "winemu/test_hooks.h"

namespace {

// "CONIN$" and "CONOUT$" on a pseudo-terminal.
class PtyConsole : public testing::Test {
protected:
    void SetUp() override
    {
        // grantpt and unlockpt have to come before the slave is opened. O_NOCTTY keeps the pair
        // from becoming the test process's controlling terminal.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // ptsname may return a static buffer, so the path is copied into the fixture, where it
        // outlives the test body.
        slave_path_ = ptsname(master_);
        slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
        winemu_test_set_console_path(slave_path_.c_str());
    }
    void TearDown() override
    {
        // The hook is cleared first, so that no later test opens the path of a closed terminal.
        winemu_test_set_console_path(nullptr);
        close(slave_);
        close(master_);
    }
    HANDLE open_console(const WCHAR *name, DWORD access)
    {
        return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    termios settings() const
    {
        termios t;
        tcgetattr(slave_, &t);
        return t;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

TEST_F(PtyConsole, InputModesFollowTheTerminal)
{
    HANDLE in = open_console(W16("CONIN$"), GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(in, &mode));
    // A new terminal has ISIG, ICANON and ECHO on, which read as processed, line and echo input.
    EXPECT_EQ(mode, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);

    // The mode replaces the whole set: naming line input alone switches ISIG and ECHO off.
    ASSERT_TRUE(SetConsoleMode(in, ENABLE_LINE_INPUT));
    termios t = settings();
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO), tcflag_t(ICANON));
    ASSERT_TRUE(GetConsoleMode(in, &mode));
    EXPECT_EQ(mode, ENABLE_LINE_INPUT);

    // Echo needs line input, as on Windows; the terminal stays as it was.
    EXPECT_FALSE(SetConsoleMode(in, ENABLE_ECHO_INPUT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(settings().c_lflag & (ISIG | ICANON | ECHO), tcflag_t(ICANON));

    ASSERT_TRUE(SetConsoleMode(in, 0));
    EXPECT_EQ(settings().c_lflag & (ISIG | ICANON | ECHO), tcflag_t(0));
    CloseHandle(in);
}

TEST_F(PtyConsole, OutputHandlesAnswerProcessedOutput)
{
    HANDLE out = open_console(W16("CONOUT$"), GENERIC_WRITE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(out, &mode));
    EXPECT_EQ(mode, ENABLE_PROCESSED_OUTPUT);
    CloseHandle(out);
}

// NUL opens as a valid handle, yet the mode calls refuse it with the same error as
// INVALID_HANDLE_VALUE.
TEST(ConsoleModes, HandlesThatAreNoTerminal)
{
    HANDLE file = CreateFileW(W16("NUL"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD mode = 7;
    EXPECT_FALSE(GetConsoleMode(file, &mode));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetConsoleMode(file, ENABLE_LINE_INPUT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(file);
    EXPECT_FALSE(GetConsoleMode(INVALID_HANDLE_VALUE, &mode));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

}  // namespace
