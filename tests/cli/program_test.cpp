/*
 * Checks the program as a whole: version, help and usage texts, the name it goes by, the driver
 * behind each writing mode, the exit status and the way arguments arrive. Most tests start the
 * real executable and compare its output and status. The tests of finish_run and
 * arguments_from_command_line call these functions in-process, where the program name and the code
 * pages are shared state that has to be set first.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

#include "diagnostics.h"
#include "program.h"
#include "support/harness.h"
#include "win.h"

namespace {

using testing_support::run_fennox;
using testing_support::run_program;

// The zlib version is asked from the library at run time, so an update of zlib does not break the
// comparison. The space before the newline is part of the output.
const std::string version_line = std::string("fennox 3.8.11 - tessarolin 3.8.11 zlib/") + zlibVersion() + " libb2/bundled \n";

const std::string usage_text =
    "Usage:\n"
    "  List:    fennox -tf <archive-filename>\n"
    "  Extract: fennox -xf <archive-filename>\n"
    "  Create:  fennox -cf <archive-filename> [filenames...]\n"
    "  Help:    fennox --help\n";

TEST(Program, VersionLine)
{
    auto r = run_fennox({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line);
    EXPECT_EQ(r.err, "");
}

TEST(Program, NoModeIsAnError)
{
    testing_support::scratch_dir dir;
    testing_support::run_options options;
    options.cwd = dir.path();
    auto r = run_fennox({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Must specify one of -c, -r, -t, -u, -x\n");
    EXPECT_EQ(r.out, "");
}

TEST(Program, UnknownOptionPrintsUsage)
{
    auto r = run_fennox({"-c", "--frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: Option --frobnicate is not supported\n" + usage_text);
}

TEST(Program, HelpWhereItStandsOrForALoneH)
{
    // --help acts as soon as the scan reaches it, so the unknown --bogus behind it is not
    // reported. A lone -h does the same because no mode was given.
    for (const auto &args : {std::vector<std::string>{"--help", "--bogus"}, std::vector<std::string>{"-h"}}) {
        auto r = run_fennox(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("fennox: manipulate archive files\nFirst option must be a mode specifier:\n"));
        EXPECT_NE(r.out.find("\n  -f <filename>  Location of archive (default \\\\.\\tape0)\n"), std::string::npos);
        EXPECT_NE(r.out.find("\nList: fennox -t [options] [<patterns>]\n"), std::string::npos);
        EXPECT_NE(r.out.find("\n  --passphrase <text>  Passphrase of encrypted entries"), std::string::npos);
        EXPECT_TRUE(r.out.ends_with("  -p    Restore permissions (including ACLs, owner, file flags)\n" + version_line));
    }
    // With a mode, -h means dereferencing.
    auto r = run_fennox({"-ch"});
    // No help appears: the run goes on to the create driver, which stops for lack of operands.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "fennox: no files or directories specified\n");
}

TEST(Program, NameComesFromTheFirstWord)
{
    testing_support::scratch_dir dir;
    // Starting the same executable through a link named x changes the first word. Help then shows
    // both names, while usage and messages show x alone.
    std::filesystem::create_symlink(testing_support::fennox_path(), dir / "x");
    auto help = run_program({(dir / "x").string(), "--help"});
    EXPECT_TRUE(help.out.starts_with("x(fennox): manipulate archive files\n"));
    EXPECT_NE(help.out.find("\nCreate: x -c [options]"), std::string::npos);
    auto usage = run_program({(dir / "x").string(), "-c", "-Q"});
    EXPECT_NE(usage.err.find("  Help:    x --help\n"), std::string::npos);
    auto message = run_program({(dir / "x").string(), "-v"});
    EXPECT_EQ(message.err, "x: Must specify one of -c, -r, -t, -u, -x\n");
}

TEST(Program, EachModeReachesItsDriver)
{
    // Without operands each writing driver stops at its first check.
    for (const char *mode : {"-c", "-r", "-u"}) {
        // Status and message are the same for the three modes, so this shows that each gets as far
        // as a writing driver, not which one it is.
        auto r = run_fennox({mode, "-f", "a.tar"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "fennox: no files or directories specified\n");
    }
}

TEST(Program, DelayedErrorsSetTheExitStatus)
{
    // No startup code has run in this process, so the name that begins the message has to be set
    // by hand.
    set_program_name("fennox", "fennox");
    run_settings quiet;
    EXPECT_EQ(finish_run(&quiet), 0);
    run_settings failed;
    // An error noted earlier in the run is enough: finish_run returns this status and reports it
    // once more. It also empties the recipe, as the filter count of 0 shows.
    failed.exit_status = 1;
    recipe_add_filter(&failed.recipe, "gzip");
    testing::internal::CaptureStderr();
    EXPECT_EQ(finish_run(&failed), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "fennox: Error exit delayed from previous errors\n");
    EXPECT_EQ(failed.recipe.filter_count, 0u);
}

// Each argument is taken from the wide command line on its own: quotes,
// backslashes and a fullwidth quotation mark reach the program as given.
TEST(Program, ArgumentsComeFromTheWideCommandLine)
{
    testing_support::scratch_dir dir;
    testing_support::run_options options;
    options.cwd = dir.path();
    // A quote after a backslash, backslashes before a quote and at the end.
    const std::string name = "a\\\" b\\\\\"\xEF\xBC\x82 -v \xEF\xBC\x82" "c\\";
    auto r = run_fennox({"-tf", name}, options);
    EXPECT_EQ(r.status, 1);
    // The message escapes each backslash.
    std::string shown;
    for (char c : name)
        shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // The full name in the message proves that the argument stayed whole: if any quote had ended
    // it early, "-v" would have become a word of its own.
    EXPECT_EQ(r.err, "fennox: Error opening archive: Failed to open '" + shown + "'\n");
}

TEST(Program, RefusesArgumentsTheCodePageLacks)
{
    // With 1252 as the first code page, U+00E9 becomes the byte E9. The fullwidth quotation mark
    // has no exact counterpart there, so that argument is refused; the message counts from the
    // program name as 0, which makes it argument 3.
    nls_set_test_codepages(1252, 437);
    EXPECT_EQ(arguments_from_command_line(W16("C:\\bin\\fennox.exe -cf \"caf\u00E9 x\" \\\"q")),
              (std::vector<std::string>{"C:\\bin\\fennox.exe", "-cf", "caf\xE9 x", "\"q"}));
    // Converted whole and with best fit, this would be the words "a", "-v", "b".
    EXPECT_EXIT(arguments_from_command_line(W16("fennox -cf x.tar \"a\uFF02 -v \uFF02b\"")),
                testing::ExitedWithCode(1),
                "^fennox: Argument 3 has characters that code page 1252 cannot represent: a\\? -v \\?b\n$");
    // The program's own name need not be exact.
    EXPECT_EQ(arguments_from_command_line(W16("\u4E2D.exe -t")), (std::vector<std::string>{"?.exe", "-t"}));
    // The code pages are shared by the whole process, so they are set back for the tests that
    // follow.
    nls_set_test_codepages(0, 0);
}

}  // namespace
