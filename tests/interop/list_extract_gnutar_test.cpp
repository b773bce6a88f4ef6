// fennox -t, -tv and -xO against GNU tar's own listing and extraction, on
// archives that GNU tar (each of its formats) and Python's tarfile write;
// fennox -x against the tree they were made from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run_fennox;
using testing_support::in_utc;
using testing_support::run_program;
using testing_support::scratch_dir;

void shell(const scratch_dir &dir, const std::string &script)
{
    const auto r = run_program({"sh", "-ec", script}, in_utc(dir));
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

// A tree with every kind of member tar keeps: an old and a recent date,
// a hard and a symbolic link, empty directories, a read-only file, a name
// with a space and, where the format allows, a long path and a sparse file
// ending in a hole.
void make_tree(const scratch_dir &dir, bool long_names)
{
    ASSERT_TRUE(testing_support::have_program("tar"));
    std::string script = "mkdir -p src/dir/sub src/empty\n"
                         "printf 'hello\\n' > src/dir/a.txt\n"
                         "head -c 70000 /dev/urandom > src/bin\n"
                         "printf x > 'src/with space'\n"
                         "ln -s dir/a.txt src/sym\n"
                         "ln src/dir/a.txt src/hard\n"
                         "printf r > src/readonly && chmod 0444 src/readonly\n"
                         "chmod 0750 src/dir/sub\n"
                         "touch -d '2020-05-01 10:00:00 UTC' src/dir/a.txt src/bin\n";
    if (long_names)
        script += "truncate -s 3M src/sparse\n"
                  "printf data | dd of=src/sparse bs=1 seek=1048576 conv=notrunc status=none\n"
                  "d=src/" + std::string(90, 'd') + "/" + std::string(80, 'e') + "\n"
                  "mkdir -p $d && printf deep > $d/" + std::string(110, 'f') + "\n";
    shell(dir, script);
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> words(const std::string &line, size_t count, std::string *rest)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < count) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end - at));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    *rest = line.substr(at);
    return out;
}

// The fields both long listings show, in one form.
struct long_fields {
    std::string mode, owner, group, size, month, day, clock_or_year, name_and_link;
    bool operator==(const long_fields &) const = default;
};

std::ostream &operator<<(std::ostream &out, const long_fields &f)
{
    return out << f.mode << " " << f.owner << "/" << f.group << " " << f.size << " " << f.month << " " << f.day
               << " " << f.clock_or_year << " " << f.name_and_link;
}

// "drwxr-xr-x  0 alice  staff       0 May 01  2020 name"
long_fields fennox_fields(const std::string &line)
{
    std::string rest;
    auto w = words(line, 8, &rest);
    return {w[0], w[2], w[3], w[4], w[5], w[6], w[7], rest};
}

// "drwxr-xr-x alice/staff       0 2020-05-01 10:00 name", in the form
// fennox chose for the date (`recent`: the clock, else the year).
long_fields gnu_fields(const std::string &line, bool recent)
{
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string rest;
    auto w = words(line, 5, &rest);
    const size_t slash = w[1].find('/');
    const std::string date = w[3];
    return {w[0],
            w[1].substr(0, slash),
            w[1].substr(slash + 1),
            w[2],
            months[std::stoi(date.substr(5, 2)) - 1],
            date.substr(8, 2),
            recent ? w[4] : date.substr(0, 4),
            rest};
}

void expect_same_as_gnu_tar(const scratch_dir &dir, const std::string &archive)
{
    SCOPED_TRACE(archive);
    const auto gnu_names = run_program({"tar", "-tf", archive}, in_utc(dir));
    ASSERT_EQ(gnu_names.status, 0) << gnu_names.err;
    const auto names = run_fennox({"-tf", archive}, in_utc(dir));
    EXPECT_EQ(names.status, 0) << names.err;
    EXPECT_EQ(names.out, gnu_names.out);

    const auto gnu_long = run_program({"tar", "-tvf", archive}, in_utc(dir));
    const auto ours_long = run_fennox({"-tvf", archive}, in_utc(dir));
    EXPECT_EQ(ours_long.status, 0) << ours_long.err;
    const auto gnu_lines = split_lines(gnu_long.out), our_lines = split_lines(ours_long.out);
    ASSERT_EQ(our_lines.size(), gnu_lines.size()) << ours_long.out;
    for (size_t i = 0; i < our_lines.size(); ++i) {
        const long_fields ours = fennox_fields(our_lines[i]);
        const long_fields mode_free = {ours.mode.substr(0, 10), ours.owner, ours.group, ours.size, ours.month,
                                       ours.day, ours.clock_or_year, ours.name_and_link};
        EXPECT_EQ(mode_free, gnu_fields(gnu_lines[i], ours.clock_or_year.find(':') != std::string::npos))
            << our_lines[i] << "\n" << gnu_lines[i];
    }

    const auto gnu_data = run_program({"tar", "-xOf", archive}, in_utc(dir));
    const auto our_data = run_fennox({"-xOf", archive}, in_utc(dir));
    EXPECT_EQ(our_data.status, 0) << our_data.err;
    EXPECT_TRUE(our_data.out == gnu_data.out) << "-xO differs: " << our_data.out.size() << " vs "
                                              << gnu_data.out.size() << " bytes";
}

// What extraction must restore of each object below `root`: its type and
// whether it is writable (the one permission Windows keeps), its mtime (not for symbolic links), its link target, and
// which other objects it shares its inode with.
std::map<std::string, std::string> tree_metadata(const fs::path &root)
{
    std::map<std::string, std::string> out;
    std::map<ino_t, std::string> first_with_inode;
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        struct stat st;
        EXPECT_EQ(lstat(item.path().c_str(), &st), 0);
        const std::string name = item.path().lexically_relative(root).string();
        std::string text = std::to_string(st.st_mode & (S_IFMT | S_IWUSR));
        if (S_ISLNK(st.st_mode)) {
            text += " -> " + fs::read_symlink(item.path()).string();
        } else {
            text += " " + std::to_string(st.st_mtime);
            auto [first, inserted] = first_with_inode.emplace(st.st_ino, name);
            if (!inserted)
                text += " same as " + first->second;
        }
        out[name] = text;
    }
    return out;
}

void expect_extraction_restores(const scratch_dir &dir, const std::string &archive)
{
    SCOPED_TRACE(archive);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    const auto r = run_fennox({"-xf", archive, "-C", "out"}, in_utc(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto diff = run_program({"diff", "-r", "--no-dereference", "src", "out/src"}, in_utc(dir));
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    EXPECT_EQ(tree_metadata(dir / "out" / "src"), tree_metadata(dir / "src"));
}

TEST(ListExtractGnuTar, EveryGnuTarFormat)
{
    struct row {
        std::string format;
        bool long_names;  // with long names and a sparse file
        std::string options;
    };
    const row rows[] = {
        {"gnu", true, "-S"},
        {"oldgnu", true, "-S"},
        {"posix", true, "-S"},
        {"posix", true, "-S --sparse-version=1.0"},
        {"ustar", false, ""},
        {"v7", false, ""},
    };
    for (const auto &r : rows) {
        scratch_dir dir;
        make_tree(dir, r.long_names);
        shell(dir, "tar --format=" + r.format + " " + r.options +
                       " --owner=alice:1000 --group=staff:50 -cf a.tar src\n"
                       "tar --format=" + r.format + " " + r.options + " --numeric-owner -cf n.tar src");
        expect_same_as_gnu_tar(dir, "a.tar");
        expect_same_as_gnu_tar(dir, "n.tar");
        expect_extraction_restores(dir, "a.tar");
    }
}

TEST(ListExtractGnuTar, PythonTarfileArchives)
{
    for (const std::string format : {"PAX_FORMAT", "GNU_FORMAT", "USTAR_FORMAT"}) {
        scratch_dir dir;
        make_tree(dir, format != "USTAR_FORMAT");
        shell(dir, "python3 -c \"import tarfile; t = tarfile.open('p.tar', 'w', format=tarfile." + format +
                       "); t.add('src'); t.close()\"");
        expect_same_as_gnu_tar(dir, "p.tar");
        expect_extraction_restores(dir, "p.tar");
    }
}

}  // namespace
