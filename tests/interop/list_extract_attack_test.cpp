// fennox -xf evil.tar -C dest on archives that Python's tarfile writes with
// hostile names: by default every entry is refused or confined to dest, and
// nothing outside dest changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/python_tar.h"

namespace {

namespace fs = std::filesystem;
using testing_support::in_utc;
using testing_support::python_tar;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::scratch_dir;

// Every path below `root` outside `skip`, with the contents of its files.
std::vector<std::string> snapshot(const fs::path &root, const fs::path &skip)
{
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        std::string line = it->path().lexically_relative(root).string();
        if (it->is_regular_file() && !it->is_symlink())
            line += " = " + read_file(it->path());
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> paths_below(const fs::path &root)
{
    std::vector<std::string> out;
    for (const auto &item : fs::recursive_directory_iterator(root))
        out.push_back(item.path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

TEST(ListExtractAttack, HostileNamesAreRefusedOrConfined)
{
    struct row {
        const char *name;
        std::string members;  // OUT stands for the absolute path of the directory outside dest
        int status;
        std::vector<std::string> in_dest;  // what extraction leaves in dest (parents implied)
        std::vector<std::string> options = {};  // more fennox options
    };
    const std::string sym = "type=tarfile.SYMTYPE, ";
    const std::string hard = "type=tarfile.LNKTYPE, ";
    const row rows[] = {
        {"dot-dot", "add('../evil', b'x')", 1, {}},
        {"dot-dot with backslashes", "add('..\\\\..\\\\evil', b'x')", 1, {}},
        {"dot-dot inside", "add('a/../../evil', b'x')", 1, {}},
        {"absolute", "add('OUT/evil', b'x')", 0, {"OUT/evil"}},
        {"drive letter", "add('C:\\\\evil', b'x')", 0, {"evil"}},
        {"drive-relative", "add('c:..\\\\evil', b'x')", 1, {}},
        {"UNC", "add('\\\\\\\\srv\\\\share\\\\evil', b'x')", 0, {"srv/share/evil"}},
        {"long UNC", "add('\\\\\\\\?\\\\UNC\\\\srv\\\\evil', b'x')", 0, {"srv/evil"}},
        {"symlink then a file through it", "add('l', " + sym + "linkname='OUT')\nadd('l/evil', b'x')", 1, {"l"}},
        {"relative symlink then a file through it",
         "add('l', " + sym + "linkname='../outside')\nadd('l/victim', b'x')", 1, {"l"}},
        {"symlink then a hard link through it",
         "add('l', " + sym + "linkname='OUT')\nadd('h', " + hard + "linkname='l/victim')\nadd('h', b'pwned')", 1,
         {"h", "l"}},
        {"hard link out of dest", "add('h', " + hard + "linkname='../outside/victim')\nadd('h', b'pwned')", 1, {"h"}},
        {"hard link to an absolute name", "add('h', " + hard + "linkname='OUT/victim')\nadd('h', b'pwned')", 1,
         {"h"}},
        {"directory then a same-named symlink",
         "add('d/', type=tarfile.DIRTYPE)\nadd('d', " + sym + "linkname='OUT')\nadd('d/evil', b'x')", 1, {"d"}},
        // What stripping leaves passes the same checks.
        {"dot-dot after stripping", "add('top/../evil', b'x')", 1, {}, {"--strip-components", "1"}},
        {"absolute after stripping", "add('top/' + 'OUT/evil', b'x')", 0, {"OUT/evil"}, {"--strip-components", "1"}},
        {"hard link climbing after stripping",
         "add('top/h', " + hard + "linkname='top/../outside/victim')\nadd('top/h', b'pwned')", 1, {"h"},
         {"--strip-components", "1"}},
        {"hard link absolute after stripping",
         "add('top/h', " + hard + "linkname='top/' + 'OUT/victim')\nadd('top/h', b'pwned')", 1, {"h"},
         {"--strip-components", "1"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        scratch_dir dir;
        const fs::path outside = dir / "outside";
        fs::create_directory(outside);
        dir.write("outside/victim", "victim");
        fs::create_directory(dir / "dest");
        // The absolute name of `outside` without its leading '/'.
        const std::string out_relative = outside.string().substr(1);
        std::string members = r.members;
        replace_all(members, "OUT", outside.string());
        python_tar(dir / "evil.tar", members);
        const auto before = snapshot(dir.path(), dir / "dest");

        std::vector<std::string> args = {"-xf", "evil.tar", "-C", "dest"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const auto run = run_fennox(args, in_utc(dir));
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(snapshot(dir.path(), dir / "dest"), before);

        // Each path named in the row arrives with its parents.
        std::set<std::string> expected;
        for (std::string path : r.in_dest) {
            replace_all(path, "OUT", out_relative);
            for (fs::path p = path; !p.empty(); p = p.parent_path())
                expected.insert(p.string());
        }
        EXPECT_EQ(paths_below(dir / "dest"), std::vector<std::string>(expected.begin(), expected.end())) << run.err;
    }
}

// Under a locale whose code page cannot express the target ("C" here, as a
// Windows code page without the character), the target has only a wide form;
// its absolute prefix must still go, so the link stays inside dest.
TEST(ListExtractAttack, HardLinkTargetsOutsideTheCodePageAreConfined)
{
    scratch_dir dir;
    const fs::path outside = dir / "outside\xCE\xA9";
    fs::create_directory(outside);
    const fs::path victim = dir.write("outside\xCE\xA9/victim", "victim");
    fs::create_directory(dir / "dest");
    python_tar(dir / "evil.tar", "add('h', type=tarfile.LNKTYPE, linkname='" + victim.string() + "')\n", "PAX_FORMAT");

    testing_support::run_options options = in_utc(dir);
    options.env["LC_ALL"] = "C";
    const auto run = run_fennox({"-xf", "evil.tar", "-C", "dest"}, options);
    EXPECT_EQ(run.status, 1) << run.err;  // the stripped target does not exist in dest
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_EQ(paths_below(dir / "dest"), std::vector<std::string>{});
}

}  // namespace
