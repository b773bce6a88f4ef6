// Shell archives run by the shell: the tree a script makes must be the tree
// that was archived, and no entry name, link target, owner or flags text may
// run a command when the script runs (dash and bash).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "tessarolin/archive.h"
#include "write/write_test_util.h"

namespace {

using testing_support::shell;

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
using write_test::append_to_string;

// Each path below `root`: "dir", "file <data>" or "link <target>".
std::map<std::string, std::string> tree_of(const fs::path &root)
{
    // Hard links appear as plain files with their contents, and modes are not recorded, so a test
    // that cares about either has to check it separately.
    std::map<std::string, std::string> tree;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        const std::string name = item.path().lexically_relative(root).string();
        // Has to come before is_directory(), which follows links: a link to a directory, such as
        // top/dirlink, would otherwise be recorded as "dir" and its target never compared.
        if (item.is_symlink()) {
            tree[name] = "link " + fs::read_symlink(item.path()).string();
        } else if (item.is_directory()) {
            tree[name] = "dir";
        } else {
            tree[name] = "file " + read_file(item.path());
        }
    }
    return tree;
}

// Reports each path whose description differs, is missing or is extra.
void expect_same_tree(const std::map<std::string, std::string> &actual,
                      const std::map<std::string, std::string> &expected)
{
    for (const auto &[path, what] : expected) {
        auto found = actual.find(path);
        if (found == actual.end())
            ADD_FAILURE() << "missing: " << path;
        else
            EXPECT_EQ(found->second, what) << path;
    }
    // The first loop only visits expected paths, so a second pass is needed to catch files that a
    // script made beyond them.
    for (const auto &[path, what] : actual) {
        if (expected.count(path) == 0)
            ADD_FAILURE() << "extra: " << path << " (" << what << ")";
    }
}

// Runs `script` with `shell` in `dir`.
testing_support::run_result run_script(const char *shell, const fs::path &script, const fs::path &dir,
                                       const std::string &path_prefix = "")
{
    testing_support::run_options options;
    options.cwd = dir;
    // The prefix goes in front of the existing PATH, so its programs are found first while the
    // ordinary tools the script calls can still be found. Without a prefix the environment is left
    // alone.
    if (!path_prefix.empty())
        options.env["PATH"] = path_prefix + ":" + std::getenv("PATH");
    return run_program({shell, script.string()}, options);
}

// A tree of files, directories, an empty file, symbolic and hard links,
// archived by fennox and unpacked by the script: the same tree again (the
// dump variant also carries any bytes).
TEST(SharSh, ScriptRecreatesTheArchivedTree)
{
    ASSERT_TRUE(testing_support::have_program("uudecode"));
    scratch_dir dir;
    std::string binary;
    // 7 is odd, so the first 256 steps yield each byte value once, NUL and newline included.
    // Adding i / 256 shifts the rest: i = 256 gives 1793 & 0xFF = 1, where the plain product would
    // start again at 0.
    for (int i = 0; i < 300; ++i)
        binary += static_cast<char>((i * 7 + i / 256) & 0xFF);
    dir.write("in/top/text.txt", "line one\nline two\n");
    dir.write("in/top/sub/deeper/x.txt", "x\n");
    dir.write("in/top/empty", "");
    dir.write("in/top/with space.txt", "spaced\n");
    dir.write("in/top/-dash.txt", "a name the tools could take for an option\n");
    // The "--" stops ln from reading the target "-dash.txt" as options.
    shell(dir / "in", "mkdir top/emptydir && ln -s text.txt top/sym && ln -s sub/deeper top/dirlink"
                      " && ln -s -- -dash.txt top/dashlink"
                      " && ln top/text.txt top/hard && chmod 750 top/sub && chmod 600 top/empty");
    for (const char *format : {"shar", "shardump"}) {
        SCOPED_TRACE(format);
        const bool dump = std::string(format) == "shardump";
        // The binary file joins the tree only for the dump format, so the order of the formats
        // matters: with "shardump" first, the file would already be there when the plain "shar"
        // archive is made.
        if (dump)
            dir.write("in/top/binary.bin", binary);
        const fs::path archive = dir / (std::string(format) + ".sh");
        testing_support::run_options in_dir;
        // Running in "in" makes the stored names start at "top", so the tree below `out` has the
        // same relative paths as the tree below "in".
        in_dir.cwd = dir / "in";
        const auto created = run_fennox({"-cf", archive.string(), "--format", format, "top"}, in_dir);
        ASSERT_EQ(created.status, 0) << created.err;
        const fs::path out = dir / (std::string("out-") + format);
        fs::create_directory(out);
        const auto ran = run_script("sh", archive, out);
        EXPECT_EQ(ran.status, 0) << ran.err;
        expect_same_tree(tree_of(out), tree_of(dir / "in"));
        // The tree comparison cannot tell a hard link from a copy. Two links, for top/text.txt and
        // top/hard, show that the script really linked them.
        EXPECT_EQ(fs::hard_link_count(out / "top/hard"), 2u);
    }
}

// One entry to archive; a path alone means an empty regular file. An empty `symlink` or `hardlink`
// is not set on the entry, and a hard link keeps the regular type and carries no data of its own.
struct shar_entry {
    std::string path;
    uint32_t type = AE_IFREG;
    std::string data{};
    std::string symlink{};
    std::string hardlink{};
};

// Writes the entries to a script held in memory, which append_to_string collects in `out`. A
// non-empty `owner_text` is used as user name, group name and file flags of every entry.
std::string write_shar(const char *format, const std::vector<shar_entry> &entries, const std::string &owner_text)
{
    std::string out;
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, format), AR_OK);
    EXPECT_EQ(archive_write_open(a, &out, nullptr, append_to_string, nullptr, nullptr), AR_OK);
    for (const auto &e : entries) {
        archive_entry *entry = archive_entry_new(nullptr);
        archive_entry_copy_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        // 0705 and 0604 are modes that a umask of 022 would not produce by itself, so finding them
        // later proves they were restored. The link's 0777 would show on its target if the
        // script's chmod followed the link.
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0705 : e.type == AE_IFLNK ? 0777 : 0604);
        archive_entry_set_size(entry, static_cast<int64_t>(e.data.size()));
        if (!e.symlink.empty())
            archive_entry_copy_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty())
            archive_entry_copy_hardlink(entry, e.hardlink.c_str());
        if (!owner_text.empty()) {
            archive_entry_copy_uname(entry, owner_text.c_str());
            archive_entry_copy_gname(entry, owner_text.c_str());
            archive_entry_copy_fflags_text(entry, owner_text.c_str());
        }
        EXPECT_EQ(archive_write_header(a, entry), AR_OK) << archive_error_string(a);
        if (!e.data.empty()) {
            EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<ar_ssize_t>(e.data.size()));
        }
        archive_entry_free(entry);
    }
    // Freed before `out` is returned, so whatever is still written when the archive finishes is in
    // the string too.
    EXPECT_EQ(archive_write_free(a), AR_OK);
    return out;
}

// Puts shell metacharacters into each place an entry name or link target can take, with a program
// named "pwned" on the PATH that creates a file when run. Each script must leave that file absent
// and still recreate all names literally.
TEST(SharSh, HostileNamesRunNoCommand)
{
    ASSERT_TRUE(testing_support::have_program("bash"));
    ASSERT_TRUE(testing_support::have_program("uudecode"));
    scratch_dir dir;
    // A command that leaves a trace when anything in a script runs it.
    const fs::path canary = dir / "PWNED";
    const fs::path bin = dir / "bin";
    dir.write("bin/pwned", "#!/bin/sh\ntouch '" + canary.string() + "'\n");
    fs::permissions(bin / "pwned", fs::perms::owner_all);

    // None of these contains a slash, so each stays a single path component. Those with newlines
    // would put "pwned" on a line of its own if the quoting broke there.
    const std::vector<std::string> hostile = {
        "$(pwned)", "`pwned`", ";pwned", "|pwned", "&pwned", "x\npwned\ny", "\npwned", "pwned\n",
        "'$(pwned)'", "\"$(pwned)\"", "\"\npwned\n\"", "'\npwned\n'", "a b\tc", "*", "?", "[a]", "{a,b}", "~", "!x",
        "#x", "^x", "x\\y", "\\", "\\n", "<x>", "$HOME", "${IFS}pwned", "x=1", "%s%n",
    };
    std::vector<shar_entry> entries;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string &h = hostile[i];
        // The index keeps names apart and the letter before it marks the kind of entry, so
        // "$(pwned)" at index 0 becomes "F0$(pwned)" for the file with data and "S0$(pwned)" for
        // the symbolic link to it.
        const std::string n = std::to_string(i);
        entries.push_back({.path = "F" + n + h, .data = "data " + n + "\n"});
        entries.push_back({.path = "E" + n + h});
        entries.push_back({.path = "D" + n + h + "/", .type = AE_IFDIR});
        entries.push_back({.path = "D" + n + h + "/in" + h, .data = "in\n"});
        // No entry describes this parent directory, so the script has to create it from the file's
        // path alone, with the hostile text in it.
        entries.push_back({.path = "P" + n + h + "/new", .data = "parent made by mkdir\n"});
        entries.push_back({.path = "S" + n + h, .type = AE_IFLNK, .symlink = "F" + n + h});
        // Comes after the "F" entry, whose file must exist by the time the script links to it; the
        // expected content is therefore that of "F".
        entries.push_back({.path = "H" + n + h, .hardlink = "F" + n + h});
        expected["F" + n + h] = "file data " + n + "\n";
        expected["E" + n + h] = "file ";
        expected["D" + n + h] = "dir";
        expected["D" + n + h + "/in" + h] = "file in\n";
        expected["P" + n + h] = "dir";
        expected["P" + n + h + "/new"] = "file parent made by mkdir\n";
        expected["S" + n + h] = "link F" + n + h;
        expected["H" + n + h] = "file data " + n + "\n";
    }
    for (const char *format : {"shar", "shardump"}) {
        for (const char *sh : {"sh", "bash"}) {
            SCOPED_TRACE(std::string(format) + " with " + sh);
            const bool dump = std::string(format) == "shardump";
            // Only the dump variant is given hostile owner and flags text; the plain one gets an
            // empty string, which leaves those fields unset.
            const fs::path archive = dir.write("archive.sh", write_shar(format, entries, dump ? "$(pwned);pwned\n`pwned`" : ""));
            const fs::path out = dir / "out";
            // Each of the four combinations starts from an empty directory, so files left by an
            // earlier run cannot hide ones that this script failed to make.
            fs::remove_all(out);
            fs::create_directory(out);
            // The exit status is not looked at here; the canary and the resulting tree decide.
            run_script(sh, archive, out, bin.string());
            EXPECT_FALSE(fs::exists(canary)) << "a command ran";
            // Cleared so that a command run under one combination is not reported again for the
            // next; removing a file that does not exist is no error.
            fs::remove(canary);
            expect_same_tree(tree_of(out), expected);
            if (dump) {
                // The modes are restored, and a link's mode is not applied
                // to its target.
                struct stat st{};
                ASSERT_EQ(stat((out / ("F0" + hostile[0])).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0604u);
                ASSERT_EQ(stat((out / ("D0" + hostile[0])).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0705u);
            }
        }
    }
}

}  // namespace
