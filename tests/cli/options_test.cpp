/*
 * Tests the command line from single words up to the finished settings. Cases that should succeed
 * are parsed in-process through parsed_command, whose settings are then compared field by field,
 * with validation switched on where the outcome depends on it. Cases that end the program run it
 * as a separate process and look at its exit status and standard error. The tables are read row by
 * row, and a failure prints the arguments of its row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "parse_support.h"
#include "support/harness.h"

namespace {

using cli_testing::parsed_command;
using testing_support::run_fennox;

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n')); }

// The scan moves argv and argc past the words it consumed, so what is left in the scanner after
// parsing is the operands.
std::vector<std::string> operands(const run_settings &s)
{
    return std::vector<std::string>(s.scanner.argv, s.scanner.argv + s.scanner.argc);
}

TEST(OptionScanner, OldStyleFirstWordTakesArgumentsInTurn)
{
    // The first word has no dash, yet its letters are options. One v gives a level of 2 in list
    // mode, while the -x and --create cases further down end at 1.
    parsed_command a({"tvf", "a.tar", "x", "y"});
    EXPECT_EQ(a.settings.mode, 't');
    EXPECT_EQ(a.settings.verbose, 2u);
    EXPECT_STREQ(a.settings.archive_name, "a.tar");
    EXPECT_NE(a.settings.match_handle, nullptr);
    EXPECT_EQ(operands(a.settings), (std::vector<std::string>{"x", "y"}));

    // f and b both need an argument and take the following words in the order of the letters: f
    // gets "x.tar", b gets "20". The block size is counted in units of 512, so 20 becomes 10240
    // bytes, and the last block gets the same size.
    parsed_command b({"cfb", "x.tar", "20", "dir"});
    EXPECT_STREQ(b.settings.archive_name, "x.tar");
    EXPECT_EQ(b.settings.bytes_per_block, 20 * 512);
    EXPECT_EQ(b.settings.bytes_in_last_block, 20 * 512);
    EXPECT_EQ(operands(b.settings), (std::vector<std::string>{"dir"}));
}

TEST(OptionScanner, BundlesAttachedArgumentsAndEndOfOptions)
{
    // The f takes the rest of its own word as its argument. A lone "-" is passed over without
    // ending the options; otherwise it would show up among the operands. The "--" does end them,
    // so "-v" stays an operand and the level remains 2.
    parsed_command a({"-tvfa.tar", "-", "--", "-v"});
    EXPECT_STREQ(a.settings.archive_name, "a.tar");
    EXPECT_EQ(a.settings.verbose, 2u);
    EXPECT_EQ(operands(a.settings), (std::vector<std::string>{"-v"}));

    parsed_command b({"-c", "-f", "out.tar", "file", "-v"});
    EXPECT_EQ(b.settings.verbose, 0u);  // options end at the first operand
    EXPECT_EQ(operands(b.settings), (std::vector<std::string>{"file", "-v"}));
}

TEST(OptionScanner, LongOptionsByPrefixExactNameOrW)
{
    // A long name may be cut short as long as one option matches: "--cre" is create, "--tot"
    // totals and "--verb" verbose. An unclear prefix such as "--no" is an error, covered in the
    // table of messages.
    parsed_command a({"--cre", "--file=x.tar", "--tot", "--verb"}, false);
    EXPECT_EQ(a.settings.switches, SW_TOTALS);
    EXPECT_EQ(a.settings.mode, 'c');
    EXPECT_STREQ(a.settings.archive_name, "x.tar");
    EXPECT_EQ(a.settings.verbose, 1u);

    // -W introduces a long option without its dashes, either attached or as the next word. Its
    // value may follow an equals sign, as in "file=y.tar".
    parsed_command b({"-x", "-Wverbose", "-W", "file=y.tar", "--directory", "d"});
    EXPECT_EQ(b.settings.verbose, 1u);
    EXPECT_STREQ(b.settings.archive_name, "y.tar");
    EXPECT_STREQ(b.settings.pending_dir, "d");
}

TEST(OptionScanner, ExactNameWinsOverLongerNames)
{
    // "mode" is exact although "modification-time" starts the same way.
    parsed_command a({"-c", "--mode", "go-w"});
    ASSERT_NE(a.settings.mode_changes, nullptr);
    // Had the word been taken for modification-time, this flag would be gone, as it is after -m in
    // FlagsOfMetadataOptions.
    EXPECT_EQ(a.settings.disk_write_flags & EXTRACT_TIME, EXTRACT_TIME);
}

TEST(OptionEffects, OwnerAndGroupForms)
{
    // A number sets the id and leaves the name empty; other text sets the name and leaves the id
    // at -1. Empty and -1 are different states: the empty name is a real string, not null.
    parsed_command a({"-c", "--owner", "1000", "--group", "staff"});
    EXPECT_EQ(a.settings.uid, 1000);
    EXPECT_STREQ(a.settings.uname, "");
    EXPECT_EQ(a.settings.gid, -1);
    EXPECT_STREQ(a.settings.gname, "staff");

    // "wheel:0" gives both parts, split at the colon.
    parsed_command b({"-c", "--owner=bob", "--group=wheel:0"});
    EXPECT_EQ(b.settings.uid, -1);
    EXPECT_STREQ(b.settings.uname, "bob");
    EXPECT_EQ(b.settings.gid, 0);
    EXPECT_STREQ(b.settings.gname, "wheel");

    // 2147483646 is the highest id tried that is accepted; the table of messages has --gid
    // refusing 2147483647. With --numeric-owner both names become empty.
    parsed_command c({"-c", "--uid", "2147483646", "--gid", "7", "--numeric-owner"});
    EXPECT_EQ(c.settings.uid, 2147483646);
    EXPECT_EQ(c.settings.gid, 7);
    EXPECT_STREQ(c.settings.uname, "");
    EXPECT_STREQ(c.settings.gname, "");
}

TEST(OptionEffects, FlagsOfMetadataOptions)
{
    parsed_command a({"-x", "-p", "--no-same-owner", "-k", "-m", "-P", "-U", "--safe-writes", "--no-xattrs"});
    const uint32_t w = a.settings.disk_write_flags;
    // The whole word is compared, so missing flags count too: EXTRACT_TIME, which is on without
    // options, is absent after -m, and EXTRACT_OWNER is absent after --no-same-owner.
    EXPECT_EQ(w, EXTRACT_PERM | EXTRACT_ACL | EXTRACT_FFLAGS | EXTRACT_MAC_METADATA | EXTRACT_NO_OVERWRITE |
                     EXTRACT_UNLINK | EXTRACT_SAFE_WRITES);
    // READDISK_MAC_COPYFILE is there without being asked for; in the second command
    // --no-mac-metadata takes it away.
    EXPECT_EQ(a.settings.disk_read_flags, READDISK_MAC_COPYFILE | READDISK_NO_XATTR);
    EXPECT_EQ(a.settings.switches, SW_ABSOLUTE_PATHS | SW_UNLINK_FIRST | SW_NO_XATTRS);

    parsed_command b({"-c", "--no-mac-metadata", "--no-read-sparse", "--nodump", "--one-file-system"});
    EXPECT_EQ(b.settings.disk_read_flags,
              READDISK_NO_SPARSE | READDISK_HONOR_NODUMP | READDISK_NO_TRAVERSE_MOUNTS);
}

TEST(OptionEffects, PassphraseIsCopiedAndTheArgumentWiped)
{
    parsed_command a({"-x", "--passphrase", "secret"});
    ASSERT_NE(a.settings.passphrase, nullptr);
    EXPECT_STREQ(a.settings.passphrase, "secret");
    // words[0] is the program name, so the argument "secret" is words[3]. The scanner works on
    // pointers into these strings, which is why the wipe can be seen here. The string keeps its
    // length of 6, and all six bytes must be zero.
    EXPECT_EQ(std::memcmp(a.words[3].data(), "\0\0\0\0\0\0", 6), 0);
}

TEST(Validation, RecipeFromChoicesAndSuffixes)
{
    // Filters are listed in the order they are applied, with "!" in front of an external command.
    // An empty format means that none was chosen.
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> filters;
        std::string format;
    };
    // In "a.tar.gz.uu" the suffixes give gzip first and uuencode second, and the explicit
    // --uuencode is replaced instead of being added again. In create mode -o selects ustar, and
    // standing last it overrides the earlier --format cpio.
    const row rows[] = {
        {{"-czf", "x"}, {"gzip"}, ""},
        {{"-c", "--lzma", "--uuencode", "-f", "x"}, {"lzma", "uuencode"}, ""},
        {{"-cy", "--b64encode"}, {"bzip2", "b64encode"}, ""},
        // -a: suffix filters replace explicit choices; a format alone keeps them.
        {{"-a", "-j", "-cf", "x.tgz"}, {"gzip"}, "paxr"},
        {{"-a", "-j", "-cf", "x.foo"}, {"bzip2"}, ""},
        {{"-a", "-j", "-cf", "x.tar"}, {"bzip2"}, "paxr"},
        {{"-a", "--uuencode", "-cf", "a.tar.gz.uu"}, {"gzip", "uuencode"}, "paxr"},
        // The command replaces built-in choices; -a filters stay in front.
        {{"-a", "-z", "--use-compress-program", "cat", "-cf", "x.bz2"}, {"bzip2", "!cat"}, ""},
        {{"-c", "--format", "cpio", "-o"}, {}, "ustar"},
        {{"-c", "--posix"}, {}, "pax"},
    };
    for (const auto &r : rows) {
        // In the -a rows the option stands before the file name, so the suffix can be looked at
        // only after the scan has gone past it.
        parsed_command p(r.args, true);
        EXPECT_EQ(p.filters(), r.filters) << testing::PrintToString(r.args);
        EXPECT_EQ(p.format(), r.format) << testing::PrintToString(r.args);
    }
}

TEST(Validation, DashArchiveMeansStandardStreams)
{
    // After validation a null name stands for the standard streams. parsed_command also starts
    // with "-", so leaving out -f comes to the same thing.
    parsed_command a({"-tf", "-"}, true);
    EXPECT_EQ(a.settings.archive_name, nullptr);
    // The same -o that means ustar when creating turns off restoring the owner when extracting.
    parsed_command b({"-x", "-o"}, true);
    EXPECT_EQ(b.settings.disk_write_flags & EXTRACT_OWNER, 0u);
}

// What the program says and how it ends for malformed or conflicting options.
TEST(OptionErrors, MessagesAndStatus)
{
    struct row {
        std::vector<std::string> args;
        std::string message;  // first line of standard error
        bool usage;           // the usage text follows
    };
    // A conflict names the later option first, and a repeated filter conflicts with itself.
    // Messages use one fixed name per option, whatever was typed: -h is reported as -L, -q as
    // --fast-read, -l as --check-links and --gzip as -z. Number limits are tried just outside the
    // range, such as 0 and 8193 for 1..8192. Where the expected line is "Usage:" itself, no
    // message comes before the usage text.
    const row rows[] = {
        {{"--no"}, "fennox: Ambiguous option --no (matches --norecurse and --nopreserveHFSCompression)", true},
        {{"-Wno=1"}, "fennox: Ambiguous option -W no=1 (matches --norecurse and --nopreserveHFSCompression)", true},
        // "file" and "files-from" both begin with "fil".
        {{"--fil=x"}, "fennox: Ambiguous option --fil=x (matches --files-from and --file)", true},
        {{"--verbose=1"}, "fennox: Option --verbose does not allow an argument", true},
        {{"-Wverbose=1"}, "fennox: Option -W verbose does not allow an argument", true},
        {{"--bogus=3"}, "fennox: Option --bogus=3 is not supported", true},
        {{"-c", "--file"}, "fennox: Option --file requires an argument", true},
        {{"-cf"}, "fennox: Option -f requires an argument", true},
        {{"cf"}, "fennox: Option f requires an argument", true},
        {{"-cQ"}, "Usage:", true},
        {{"cW", "x"}, "Usage:", true},
        {{"-s", "x"}, "fennox: -s is not supported by this version of fennox", true},
        {{"-c", "-x"}, "fennox: Can't specify both -x and -c", false},
        {{"-z", "-z"}, "fennox: Can't specify both -z and -z", false},
        {{"-j", "-y"}, "fennox: Can't specify both -y and -j", false},
        {{"--lzma", "--zstd"}, "fennox: Can't specify both --zstd and --lzma", false},
        {{"-z", "--zstd"}, "fennox: Can't specify both --zstd and -z", false},
        {{"--gzip", "--lzma"}, "fennox: Can't specify both --lzma and -z", false},
        {{"--lzma", "--lzma"}, "fennox: Can't specify both --lzma and --lzma", false},
        {{"--uuencode", "--uuencode"}, "fennox: Can't specify both --uuencode and --b64encode", false},
        {{"-b", "0"}, "fennox: Invalid or out of range (1..8192) argument to -b", false},
        {{"-b", "8193"}, "fennox: Invalid or out of range (1..8192) argument to -b", false},
        {{"-b", "20x"}, "fennox: Invalid or out of range (1..8192) argument to -b", false},
        {{"--uid", "-1"}, "fennox: Invalid argument to --uid", false},
        {{"--gid", "2147483647"}, "fennox: Invalid argument to --gid", false},
        {{"--strip-components", "100001"}, "fennox: Invalid argument to --strip-components", false},
        {{"--owner", "bob:"}, "fennox: Invalid argument to --owner (missing id after :)", false},
        {{"--owner", "bob:x"}, "fennox: Invalid argument to --owner (x is not a number)", false},
        {{"--group", ":-2"}, "fennox: Invalid argument to --group (-2 is not a number)", false},
        {{"--mode", "u+q"}, "fennox: Invalid file mode: u+q", false},
        {{"-C", ""}, "fennox: Meaningless option: -C ''", false},
        {{"-T", "a", "-T", "b"}, "fennox: Multiple --files-from/-T options are not supported", false},
        {{"-v"}, "fennox: Must specify one of -c, -r, -t, -u, -x", false},
        {{"-r", "--fast-read"}, "fennox: Option --fast-read is not permitted in mode -r", false},
        {{"-c", "-q"}, "fennox: Option --fast-read is not permitted in mode -c", false},
        {{"-t", "-a"}, "fennox: Option -a is not permitted in mode -t", false},
        {{"-x", "--one-file-system"}, "fennox: Option --one-file-system is not permitted in mode -x", false},
        {{"-t", "--hfsCompression"}, "fennox: Option --hfsCompression is not permitted in mode -t", false},
        {{"-t", "--no-acls"}, "fennox: Option --no-acls is not permitted in mode -t", false},
        {{"-t", "-o"}, "fennox: Option -o is not permitted in mode -t", false},
        {{"-c", "-O"}, "fennox: Option -O is not permitted in mode -c", false},
        {{"-c", "-U"}, "fennox: Option -U is not permitted in mode -c", false},
        {{"-u", "-l"}, "fennox: Option --check-links is not permitted in mode -u", false},
        {{"-r", "--use-compress-program=cat"}, "fennox: Option --use-compress-program is not permitted in mode -r", false},
        {{"-r", "--lzma"}, "fennox: Option --lzma is not permitted in mode -r", false},
        {{"-u", "-y"}, "fennox: Option -y is not permitted in mode -u", false},
        {{"-r", "--b64encode"}, "fennox: Option --b64encode is not permitted in mode -r", false},
        {{"-x", "--format=pax"}, "fennox: Option --format is not permitted in mode -x", false},
        {{"-xh"}, "fennox: Option -L is not permitted in mode -x", false},
        {{"-t", "-H"}, "fennox: Option -H is not permitted in mode -t", false},
        {{"-c", "--clamp-mtime"}, "fennox: --clamp-mtime is not valid without --mtime <date>", false},
    };
    for (const auto &r : rows) {
        // These errors end the process with status 1, so they cannot be checked through
        // parsed_command without ending the test program too.
        auto result = run_fennox(r.args);
        SCOPED_TRACE(testing::PrintToString(r.args));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(first_line(result.err), r.message);
        EXPECT_EQ(result.err.find("Usage:\n") != std::string::npos, r.usage);
        // Usage printed because of an error goes to standard error, unlike --help, which writes to
        // standard output.
        EXPECT_EQ(result.out, "");
    }
}

TEST(OptionWarnings, RunContinues)
{
    // -a is merely ignored with -x, while -t refuses it. Just the first line is compared and the
    // status is left open, because the run goes on and may fail later for other reasons.
    auto a = run_fennox({"-x", "-a"});
    EXPECT_EQ(first_line(a.err), "fennox: Ignoring option -a in mode -x");
    // The second --options replaces the first, and the warning quotes the value that is dropped.
    auto b = run_fennox({"-c", "--options", "gzip:compression-level=1", "--options", "x"});
    EXPECT_EQ(first_line(b.err),
              "fennox: Ignoring previous option 'gzip:compression-level=1', separate multiple options with commas");
}

}  // namespace
