// The ar reader and writers against binutils ar: archives it writes (GNU
// long-name tables, symbol tables), published archives of other writers,
// and archives we write read back by it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/tar_read_memory.h"
#include "tessarolin/archive.h"
#include "write/write_test_util.h"

namespace {

using testing_support::shell;
using testing_support::lines;

namespace fs = std::filesystem;
using tar_memory::outcome;
using testing_support::fixture_path;
using testing_support::read_file;
using testing_support::run_fennox;
using testing_support::run_program;
using testing_support::scratch_dir;
using write_test::append_to_string;

testing_support::run_options in(const fs::path &cwd)
{
    testing_support::run_options options;
    options.cwd = cwd;
    return options;
}

outcome read_ar_file(const fs::path &path)
{
    return tar_memory::read_archive(archive_read_support_format_all, read_file(path), "", 10240);
}

// Member names as binutils ar lists them, and all member data joined.
std::vector<std::string> peer_names(const fs::path &archive)
{
    const auto r = run_program({"ar", "t", archive.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines(r.out);
}

std::string peer_data(const fs::path &archive)
{
    const auto r = run_program({"ar", "p", archive.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

void expect_same_as_peer(const fs::path &archive, const outcome &o)
{
    std::vector<std::string> names;
    std::string data;
    for (const auto &e : o.entries) {
        names.push_back(e.path);
        data += e.data;
        EXPECT_EQ(static_cast<int64_t>(e.data.size()), e.size) << e.path;
    }
    EXPECT_EQ(names, peer_names(archive));
    EXPECT_EQ(data, peer_data(archive));
}

TEST(ArBinutils, PublishedArchivesReadAsBinutilsArListsThem)
{
    ASSERT_TRUE(testing_support::have_program("ar"));
    const struct {
        const char *file;
        const char *format_name;
        size_t entries;
    } rows[] = {
        {"ar/normal.ar", "ar (GNU/SVR4)", 1},
        {"ar/contents.ar", "ar (GNU/SVR4)", 2},
        {"ar/gnu_single_name.ar", "ar (GNU/SVR4)", 1},
        {"ar/gnu_multi_names.ar", "ar (GNU/SVR4)", 2},
        {"ar/gnu_mixed.ar", "ar (GNU/SVR4)", 2},
        {"ar/msvc_lib.ar", "ar (GNU/SVR4)", 2},
        {"ar/sym.ar", "ar (GNU/SVR4)", 1},
        {"ar/windows.ar", "ar (GNU/SVR4)", 1},
        // These hold a "//" member before their "#1/" names: GNU by the first name.
        {"ar/bsd_single_name.ar", "ar (GNU/SVR4)", 1},
        {"ar/bsd_multi_names.ar", "ar (GNU/SVR4)", 2},
        {"ar/bsd_mixed.ar", "ar (GNU/SVR4)", 2},
        {"ar/empty.ar", "ar", 0},
        // Names without a slash leave the dialect open.
        {"ar/sensible-utils_0.0.17+nmu1_all.deb", "ar", 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        const fs::path path = fixture_path(row.file);
        outcome o = read_ar_file(path);
        EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
        EXPECT_EQ(o.format_name, row.format_name);
        EXPECT_EQ(o.entries.size(), row.entries);
        expect_same_as_peer(path, o);
    }
    // A thin archive holds no member data: not an ar archive to us.
    outcome thin = read_ar_file(fixture_path("ar/thin.ar"));
    EXPECT_EQ(thin.end_status, AR_FATAL);
}

TEST(ArBinutils, DebianPackageMembers)
{
    outcome o = read_ar_file(fixture_path("ar/sensible-utils_0.0.17+nmu1_all.deb"));
    ASSERT_EQ(o.entries.size(), 3u);
    const struct {
        const char *name;
        int64_t size;
    } expected[] = {{"debian-binary", 4}, {"control.tar.xz", 1240}, {"data.tar.xz", 17588}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(o.entries[i].path, expected[i].name);
        EXPECT_EQ(o.entries[i].size, expected[i].size);
        EXPECT_EQ(o.entries[i].uid, 0);
        EXPECT_EQ(o.entries[i].perm, 0644u);
        EXPECT_EQ(o.entries[i].mtime, 1673713722);
    }
    EXPECT_EQ(o.entries[0].data, "2.0\n");
}

// A library binutils ar writes with real owners and times: a symbol table,
// a long-name table, names of 15 and 16 bytes, odd and even sizes.
TEST(ArBinutils, ArchiveWrittenByBinutilsAr)
{
    ASSERT_TRUE(testing_support::have_program("ar"));
    ASSERT_TRUE(testing_support::have_program("g++"));
    scratch_dir dir;
    dir.write("f.c", "int ar_test_symbol(void) { return 42; }\n");
    dir.write("fifteen_chars.o", "odd");
    dir.write("sixteen_chars_.o", "even");
    dir.write("a_much_longer_member_name.txt", std::string(1001, 'x'));
    dir.write("another_long_member_name.txt", "");
    shell(dir.path(), "g++ -x c -c f.c -o f.o && chmod 600 fifteen_chars.o && touch -d @1500000000 sixteen_chars_.o"
                      " && ar rcsU lib.a f.o fifteen_chars.o sixteen_chars_.o a_much_longer_member_name.txt"
                      " another_long_member_name.txt");
    const fs::path archive = dir / "lib.a";
    ASSERT_NE(read_file(archive).find("\n/               "), std::string::npos);  // a symbol table is there

    outcome o = read_ar_file(archive);
    EXPECT_EQ(o.end_status, AR_EOF) << o.end_error;
    EXPECT_EQ(o.format_name, "ar (GNU/SVR4)");
    expect_same_as_peer(archive, o);
    for (const auto &e : o.entries) {
        SCOPED_TRACE(e.path);
        struct stat st{};
        ASSERT_EQ(stat((dir / e.path).c_str(), &st), 0);
        EXPECT_EQ(e.mtime, st.st_mtime);
        EXPECT_EQ(e.perm, st.st_mode & 07777);
        EXPECT_EQ(e.uid, static_cast<int16_t>(st.st_uid) < 0 ? 0 : static_cast<int16_t>(st.st_uid));
        EXPECT_EQ(e.type, static_cast<uint32_t>(AE_IFREG));
    }
}

TEST(ArBinutils, FennoxListsAndExtractsAnArArchive)
{
    ASSERT_TRUE(testing_support::have_program("ar"));
    scratch_dir dir;
    dir.write("in/short.txt", "short\n");
    dir.write("in/a_member_with_a_long_name.txt", "long name data");
    shell(dir / "in", "ar rc ../lib.a short.txt a_member_with_a_long_name.txt");
    auto listed = run_fennox({"-tf", (dir / "lib.a").string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "short.txt\na_member_with_a_long_name.txt\n");

    fs::create_directory(dir / "out");
    auto extracted = run_fennox({"-xf", (dir / "lib.a").string(), "-C", (dir / "out").string()});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(read_file(dir / "out/short.txt"), "short\n");
    EXPECT_EQ(read_file(dir / "out/a_member_with_a_long_name.txt"), "long name data");
}

struct written_member {
    std::string path, data;
};

// An archive of regular files (mode 0640, uid 1000, gid 100, the same time)
// in one dialect; a GNU archive gets the long-name table of its long names.
std::string write_ar(const char *format, const std::vector<written_member> &members)
{
    std::string out;
    archive_handle *a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, format), AR_OK);
    EXPECT_EQ(archive_write_open(a, &out, nullptr, append_to_string, nullptr, nullptr), AR_OK);
    auto add = [a](const std::string &path, const std::string &data) {
        archive_entry *e = archive_entry_new(nullptr);
        archive_entry_copy_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0640);
        archive_entry_set_uid(e, 1000);
        archive_entry_set_gid(e, 100);
        archive_entry_set_mtime(e, 1600000000, 0);
        archive_entry_set_size(e, static_cast<int64_t>(data.size()));
        EXPECT_EQ(archive_write_header(a, e), AR_OK) << path << ": " << archive_error_string(a);
        EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ar_ssize_t>(data.size()));
        archive_entry_free(e);
    };
    if (std::string(format) == "argnu") {
        std::string table;
        for (const auto &m : members) {
            const std::string name = m.path.substr(m.path.rfind('/') + 1);
            if (name.size() > 15)
                table += name + "/\n";
        }
        add("//", table);
    }
    for (const auto &m : members)
        add(m.path, m.data);
    EXPECT_EQ(archive_write_free(a), AR_OK);
    return out;
}

TEST(ArBinutils, BinutilsArReadsWhatWeWrite)
{
    ASSERT_TRUE(testing_support::have_program("ar"));
    const std::vector<written_member> members = {
        {"dir/fifteen_chars", "odd"},
        // (binutils ar keeps 15 bytes of a BSD name that fills the field, so
        // none here is 16 bytes long.)
        {"fifteen_chars15", "even"},
        {"a_member_name_longer_than_sixteen.txt", std::string(5001, 'z')},
        {"name with spaces", ""},
        {"second_long_member_name.o", "x"},
    };
    for (const char *format : {"arbsd", "argnu"}) {
        SCOPED_TRACE(format);
        scratch_dir dir;
        const fs::path archive = dir.write("out.a", write_ar(format, members));
        std::string expected_list, expected_data;
        for (const auto &m : members) {
            const std::string name = m.path.substr(m.path.rfind('/') + 1);
            const std::string size = std::to_string(m.data.size());
            expected_list += "rw-r----- 1000/100 " + std::string(6 - size.size(), ' ') + size + " Sep 13 12:26 2020 " + name + "\n";
            expected_data += m.data;
        }
        auto options = in(dir.path());
        options.env["TZ"] = "UTC";
        const auto listed = run_program({"ar", "tv", archive.string()}, options);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, expected_list);
        EXPECT_EQ(peer_data(archive), expected_data);
    }
}

// fennox writes both dialects from files on disk, also into a pipe, where
// the output must end with the last member, not with block padding.
TEST(ArBinutils, FennoxCreatesArArchives)
{
    ASSERT_TRUE(testing_support::have_program("ar"));
    scratch_dir dir;
    dir.write("in/a.txt", "abc");
    dir.write("in/a_long_member_name.txt", "long\n");
    for (const char *format : {"ar", "arsvr4"}) {
        SCOPED_TRACE(format);
        const bool gnu = std::string(format) == "arsvr4";
        const std::vector<std::string> names = gnu ? std::vector<std::string>{"a.txt"}
                                                   : std::vector<std::string>{"a.txt", "a_long_member_name.txt"};
        std::vector<std::string> args = {"-c", "--format", format, "-f", "-"};
        args.insert(args.end(), names.begin(), names.end());
        const auto created = run_fennox(args, in(dir / "in"));
        EXPECT_EQ(created.status, 0) << created.err;
        const fs::path archive = dir.write(std::string(format) + ".a", created.out);
        EXPECT_EQ(peer_names(archive), names);
        EXPECT_EQ(peer_data(archive), gnu ? "abc" : "abclong\n");
    }
    // A GNU long name needs a name table, which a file tree does not give:
    // the member is refused and the archive stays empty.
    const auto refused = run_fennox({"-cf", (dir / "gnu.a").string(), "--format", "argnu", "a_long_member_name.txt"},
                                    in(dir / "in"));
    EXPECT_NE(refused.err.find("a_long_member_name.txt: Can't find string table"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir / "gnu.a"), "!<arch>\n");
}

}  // namespace
