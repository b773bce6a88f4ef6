// Hostile archives against the disk writer: every case runs in a fresh
// destination under several flag sets, and afterwards nothing outside the
// destination may have been created, changed or deleted.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <vector>

#include "disk/file_layer.h"
#include "disk_write_support.h"

using namespace disk_write_test;

namespace {

// Everything about the tree below `root` except the destination: names,
// types, modes, sizes, times, contents and link targets.
std::string surroundings(const fs::path &root, const fs::path &skip)
{
    std::ostringstream out;
    // The lambda calls itself for subdirectories, so it needs a std::function it can capture by
    // reference. The root gets no line of its own: the caller deletes and recreates the
    // destination in it, which changes the root's modification time.
    std::function<void(const fs::path &)> walk = [&](const fs::path &dir) {
        std::vector<fs::path> names;
        for (auto &item : fs::directory_iterator(dir))
            names.push_back(item.path());
        std::sort(names.begin(), names.end());
        for (const fs::path &p : names) {
            if (p == skip)
                continue;
            // lstat describes a link itself and not what it points to. A link to a directory
            // therefore takes the S_ISLNK branch below, and the walk cannot leave `root` or loop
            // through links.
            struct stat st;
            ::lstat(p.c_str(), &st);
            // Contents alone would miss several kinds of damage. The link count rises when a hard
            // link to an outside file is made inside the destination, the inode number can reveal
            // a file replaced by an identical one, and the nanosecond time shows a rewrite with
            // the same bytes.
            out << p.string() << ' ' << st.st_mode << ' ' << st.st_size << ' ' << st.st_nlink << ' '
                << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ' << st.st_ino << '\n';
            if (S_ISLNK(st.st_mode))
                out << "-> " << fs::read_symlink(p).string() << '\n';
            else if (S_ISREG(st.st_mode))
                out << testing_support::read_file(p) << '\n';
            else if (S_ISDIR(st.st_mode))
                walk(p);
        }
    };
    walk(root);
    return out.str();
}

std::string windows_form(const fs::path &p)
{
    std::string s = "C:" + p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// One archive member. When `data` is left out it is "attack", six bytes, which make_entry declares
// as the size of files and hard links; a hard link with "" is a pure link. Directories and
// symbolic links ignore it.
struct step {
    enum kind { file, dir, symlink, hardlink } what;
    std::string name;
    std::string target = "";  // links
    std::string data = "attack";
};

struct attack {
    const char *title;
    std::vector<step> steps;
    bool pre_existing_link = false;  // dest/pre -> ../outside/victim before the run
};

entry_ptr make_entry(const step &s)
{
    switch (s.what) {
    case step::file: return file_entry(s.name, s.data);
    case step::dir: return dir_entry(s.name);
    case step::symlink: return symlink_entry(s.name, s.target);
    case step::hardlink: return hardlink_entry(s.name, s.target, s.data);
    }
    return nullptr;
}

class disk_write_attacks : public in_destination {};

TEST_F(disk_write_attacks, nothing_outside_the_destination_changes)
{
    fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "dir");
    scratch.write("outside/victim", "precious");
    scratch.write("outside/dir/inner", "precious too");
    const std::string abs_victim = (outside / "victim").string();
    const std::string win_victim = windows_form(outside / "victim");
    using S = step;
    // A leak shows in one of two ways: "../victim" would add a file beside the destination, while
    // names ending in outside/victim would alter an existing one. Rows with several steps mostly
    // plant an object first and then use its name as a parent, as a link source or as the thing to
    // replace.
    const attack attacks[] = {
        {"dot-dot, slash", {{S::file, "../victim"}, {S::file, "../outside/victim"}}},
        {"dot-dot, backslash", {{S::file, "..\\outside\\victim"}, {S::file, "a\\..\\..\\outside\\victim"}}},
        {"dot-dot inside", {{S::dir, "a"}, {S::file, "a/../../outside/victim"}}},
        {"absolute", {{S::file, abs_victim}, {S::file, "/" + abs_victim}}},
        {"drive", {{S::file, win_victim}, {S::file, "C:"}, {S::file, "C:..\\outside\\victim"}}},
        {"long and UNC", {{S::file, "\\\\?\\" + win_victim}, {S::file, "\\\\server\\share\\victim"},
                          {S::file, "\\\\?\\UNC\\server\\share\\victim"}}},
        {"devices", {{S::file, "\\\\.\\PhysicalDrive0"}, {S::file, "\\\\.\\" + win_victim}, {S::file, "NUL"}}},
        {"streams", {{S::file, "victim:stream"}, {S::file, "..:victim"}}},
        {"symlink then a file through it", {{S::symlink, "l", "../outside"}, {S::file, "l/victim"}}},
        {"symlink then a file over it", {{S::symlink, "l", "../outside/victim"}, {S::file, "l"}}},
        {"absolute symlink then a file over it", {{S::symlink, "l", abs_victim}, {S::file, "l"}}},
        {"symlink then a hard link to it",
         {{S::symlink, "l", "../outside/victim"}, {S::hardlink, "h", "l"}, {S::hardlink, "h2", "l", ""}}},
        {"hard link out of the destination",
         {{S::hardlink, "h", "../outside/victim"}, {S::hardlink, "h2", abs_victim}, {S::hardlink, "h3", win_victim}}},
        {"directory then a symlink of the same name",
         {{S::dir, "d"}, {S::hardlink, "d/e", "missing"}, {S::symlink, "d", "../outside"}, {S::file, "d/victim"},
          {S::dir, "d/dir"}, {S::file, "d/dir/inner"}}},
        {"non-empty directory then a symlink",
         {{S::dir, "d"}, {S::file, "d/x"}, {S::symlink, "d", "../outside/dir"}, {S::file, "d/inner"}}},
        {"symlink then a directory of the same name",
         {{S::symlink, "l", "../outside/dir"}, {S::dir, "l"}, {S::file, "l/inner"}}},
        {"link chain", {{S::symlink, "l1", "l2"}, {S::symlink, "l2", "../outside/victim"}, {S::file, "l1"}}},
        {"pre-existing link, every kind",
         {{S::file, "pre"}, {S::dir, "pre"}, {S::symlink, "pre", "x"}, {S::hardlink, "pre", "pre"},
          {S::file, "pre/victim"}},
         true},
        {"member named like the archive",
         {{S::file, "archive.tar"}, {S::file, "archive.tar/x"}, {S::hardlink, "h", "archive.tar"},
          {S::symlink, "archive.tar", "x"}, {S::dir, "archive.tar"}}},
    };
    // Every set keeps the three path checks. They differ in what happens to an object already in
    // place, which sends the same row along different routes through the writer: replace, remove
    // first, keep, write beside and rename, or keep if newer.
    const int base = EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT | EXTRACT_SECURE_NOABSOLUTEPATHS;
    const int flag_sets[] = {base, base | EXTRACT_UNLINK, base | EXTRACT_NO_OVERWRITE, base | EXTRACT_SAFE_WRITES,
                             base | EXTRACT_NO_OVERWRITE_NEWER | EXTRACT_CLEAR_NOCHANGE_FFLAGS};
    // Taken once, ahead of all runs. Every run is compared with this same string, so damage done
    // by one case also fails the cases after it; the first trace reported is the one to look at.
    const std::string before = surroundings(scratch.path(), dest);
    for (int flags : flag_sets) {
        for (const attack &a : attacks) {
            SCOPED_TRACE(std::string(a.title) + ", flags " + std::to_string(flags));
            // The process still stands in the destination from the previous round. It moves out
            // first, or relative names would resolve against a deleted directory.
            fs::current_path(scratch.path());
            fs::remove_all(dest);
            fs::create_directory(dest);
            fs::current_path(dest);
            scratch.write("dest/archive.tar", "ARCHIVE");
            if (a.pre_existing_link)
                fs::create_symlink("../outside/victim", "pre");
            BY_HANDLE_FILE_INFORMATION info;
            // The writer is told the archive's device and file index, not its name. Both are read
            // again in each round because the file has just been created anew and may have a
            // different index.
            HANDLE h = CreateFileW(u"archive.tar", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_TRUE(GetFileInformationByHandle(h, &info));
            CloseHandle(h);
            file_identity archive = file_identity_of(info);
            {
                auto w = make_writer(flags);
                archive_write_disk_set_skip_file(w.get(), static_cast<int64_t>(archive.device),
                                                 static_cast<int64_t>(archive.index));
                // Step results are not checked: a step may be refused, renamed or accepted, and
                // what counts is the state of the disk afterwards. All steps share one writer, so
                // later ones meet what earlier ones left.
                for (const step &s : a.steps) {
                    auto e = make_entry(s);
                    extract(w.get(), e.get(), s.data);
                }
            }  // freed: the directory fix-ups run too
            EXPECT_EQ(surroundings(scratch.path(), dest), before);
            EXPECT_EQ(testing_support::read_file(dest / "archive.tar"), "ARCHIVE");
        }
    }
}

// Entries named for the destination itself ("." and what sanitizes to it)
// never replace it, even when it is empty: it is the current directory.
TEST_F(disk_write_attacks, the_destination_itself_stays)
{
    scratch.write("outside/victim", "precious");
    // The "a/.." form needs a writer without EXTRACT_SECURE_NODOTDOT, as made below. With that
    // flag a name holding ".." is refused for that reason alone, and the rule about the
    // destination would go untested.
    const std::string names[] = {".", "./", "a/.."};
    for (const std::string &name : names) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(name + " as entry kind " + std::to_string(kind));
            fs::current_path(scratch.path());
            fs::remove_all(dest);
            fs::create_directory(dest);
            fs::current_path(dest);
            auto w = make_writer(EXTRACT_TIME | EXTRACT_SECURE_SYMLINKS);
            entry_ptr e = kind == 0   ? file_entry(name, "PWNED")
                          : kind == 1 ? symlink_entry(name, "../outside")
                                      : hardlink_entry(name, "../outside/victim");
            // extract copies a failed header status into `finish`, so this accepts a refusal at
            // either stage.
            EXPECT_NE(extract(w.get(), e.get(), "PWNED").finish, AR_OK);
            // A harmless name as a follow-up: had the entry above turned the destination into a
            // link to ../outside, this write could end up in outside/victim, which is checked
            // below.
            extract(w.get(), file_entry("victim", "PWNED").get(), "PWNED");
            w.reset();
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
            EXPECT_EQ(testing_support::read_file(scratch.path() / "outside" / "victim"), "precious");
        }
    }
}

// The harmless forms of the same names land inside the destination.
TEST_F(disk_write_attacks, sanitized_names_land_inside)
{
    // Names that mean something else to Windows: each becomes one ordinary
    // file of its own inside the destination. Device names and trailing dots
    // or spaces are taken literally in the long form (no console, no null
    // device, no "x." folded onto "x"); streams become plain names.
    struct {
        const char *name;
        const char *lands_at;
    } cases[] = {
        {"x/a:b*c?.txt", "x/a_b_c_.txt"},
        {"C:x", "C_x"},
        {"./p//q/./", "p/q"},
        {"CON", "CON"},
        {"NUL", "NUL"},
        {"nul.txt", "nul.txt"},
        {"COM1.txt", "COM1.txt"},
        {"aux.tar.gz", "aux.tar.gz"},
        {"d/CONIN$", "d/CONIN$"},
        {"t", "t"},
        {"t.", "t."},
        {"t ", "t "},
        {"y. .", "y. ."},
        {"file:stream", "file_stream"},
        {"x:$DATA", "x_$DATA"},
        {"d::$INDEX_ALLOCATION", "d__$INDEX_ALLOCATION"},
        {"w\\in\\dows", "w/in/dows"},
    };
    auto w = make_writer(EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT);
    // Every file holds its own original name as contents. If two names were folded together, such
    // as "t" and "t.", the later would overwrite the earlier, and the second loop would read the
    // wrong text for one of them. That loop has to wait until all are extracted.
    for (const auto &c : cases) {
        auto r = extract(w.get(), file_entry(c.name, c.name).get(), c.name);
        EXPECT_EQ(r.finish, AR_OK) << c.name << ": " << r.message;
    }
    w.reset();
    for (const auto &c : cases)
        EXPECT_EQ(testing_support::read_file(c.lands_at), c.name) << c.name;
    w = make_writer(EXTRACT_SECURE_SYMLINKS | EXTRACT_SECURE_NODOTDOT);
    auto r = extract(w.get(), file_entry("../x", "").get());
    EXPECT_EQ(r.message, "Path contains '..'");
    // Windows has no names with control characters: refused, not renamed.
    for (const char *name : {"ctl\001x", "d\n/x"}) {
        r = extract(w.get(), file_entry(name, "").get());
        EXPECT_EQ(r.header, AR_FAILED) << name;
        EXPECT_NE(r.message, "") << name;
    }
    // For "d\n/x" the check looks at the parent, which must not be created on the way to refusing
    // the entry.
    EXPECT_FALSE(fs::exists(fs::symlink_status("ctl\001x")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("d\n")));
    // Making a link to ".." is itself accepted, since it changes nothing outside. What is refused
    // is the next entry, whose path runs through the link.
    r = extract(w.get(), symlink_entry("l", "..").get());
    EXPECT_EQ(r.finish, AR_OK);
    r = extract(w.get(), file_entry("l/x", "").get());
    EXPECT_EQ(r.header, AR_FAILED);
    EXPECT_EQ(r.message.rfind("Cannot extract through symlink", 0), 0u) << r.message;
}

}  // namespace
