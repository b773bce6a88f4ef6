// Test helpers: scratch directories, running fennox and peer programs.
#ifndef TESTS_SUPPORT_HARNESS_H
#define TESTS_SUPPORT_HARNESS_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

    // Writes `content` to `name` (parents created), returns the full path.
    std::filesystem::path write(const std::string &name, const std::string &content) const;

private:
    std::filesystem::path path_;
};

struct run_options {
    std::filesystem::path cwd;                           // empty: the current directory
    std::map<std::string, std::optional<std::string>> env; // set (value) or unset (nullopt)
    std::string stdin_data;
};

struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Options to run in `dir` with TZ=UTC, for output with local times.
run_options in_utc(const scratch_dir &dir);

// Runs argv[0] (looked up on PATH when it has no '/') with no shell.
run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});

// Runs the built fennox with `args`.
run_result run_fennox(const std::vector<std::string> &args, const run_options &options = {});

std::filesystem::path fennox_path();

// A file of the repository's tests/fixtures folder.
std::filesystem::path fixture_path(const std::string &name);

// Whole-file helpers.
std::string read_file(const std::filesystem::path &path);

// True when a peer program is on PATH; tests use ASSERT_TRUE(have_program(...))
// so that a missing peer fails rather than passes.
bool have_program(const std::string &name);

// Runs `script` with `sh -e` in `cwd`; a failure fails the test.
void shell(const std::filesystem::path &cwd, const std::string &script);

// Makes `path` a file of `size` bytes whose only data are 4096-byte blocks at
// `offsets` (the first of 'A's, the next of 'B's, ...), the rest holes.
void make_sparse_file(const std::filesystem::path &path, int64_t size, const std::vector<int64_t> &offsets);

// The lines of a program's output, without their newlines.
std::vector<std::string> lines(const std::string &text);

// `names` in ascending order, for listings whose order is not the point.
std::vector<std::string> sorted(std::vector<std::string> names);

}  // namespace testing_support

#endif
