/*
 * Gives tests scratch directories, files and child processes to work with. The central piece is
 * run_program, which runs a command with a chosen environment, directory and input, and collects
 * both outputs and the exit status; the fennox and shell helpers are built on it. Setup errors in
 * the scratch directory and in run_program throw, while shell and make_sparse_file report through
 * gtest checks.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace testing_support {

namespace fs = std::filesystem;

scratch_dir::scratch_dir()
{
    // mkdtemp replaces the six X in place, so the string must be writable, and it holds the real
    // name only after the call.
    std::string pattern = (fs::temp_directory_path() / "fennox-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    // Errors go into this code instead of being thrown, since a destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are added while a directory is visited, before the increment descends into
        // it. Symbolic links are left out because the change would follow them and could alter a
        // directory outside the scratch area.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path scratch_dir::write(const std::string &name, const std::string &content) const
{
    // The name may contain subdirectories, which are created as needed.
    fs::path full = path_ / name;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full;
}

run_options in_utc(const scratch_dir &dir)
{
    run_options options;
    options.cwd = dir.path();
    options.env["TZ"] = "UTC";
    return options;
}

run_result run_program(const std::vector<std::string> &argv, const run_options &options)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");

    // An entry in options.env replaces the inherited variable, and an entry without a value
    // removes it. With TZ set to UTC, the inherited TZ is dropped in the first loop and "TZ=UTC"
    // is added in the second.
    std::vector<std::string> env_storage;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string item = *e;
        std::string key = item.substr(0, item.find('='));
        if (options.env.count(key) == 0)
            env_storage.push_back(item);
    }
    for (const auto &[key, value] : options.env)
        if (value)
            env_storage.push_back(key + "=" + *value);
    // The pointers are taken once env_storage is complete, because adding strings could move the
    // earlier ones. The closing null is what exec expects at the end of the list.
    std::vector<char *> envp;
    for (auto &item : env_storage)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &item : args)
        argp.push_back(item.data());
    argp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // After dup2 the originals are closed. A child still holding the write end of its own
        // input would never see that input end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(127);
        // execvp passes on whatever environ points to. If it returns, it has failed, and the child
        // leaves with 127, the shell's code for a command not found. _exit skips the exit handlers
        // and buffered output copied from the parent.
        environ = envp.data();
        execvp(argp[0], argp.data());
        _exit(127);
    }
    // The parent drops the child's ends; while it held the write ends, the outputs would never
    // report end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    run_result result;
    size_t written = 0;
    if (options.stdin_data.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        // Non-blocking, so that a large input cannot stall the parent in write while the child is
        // itself stuck on a full output pipe.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }
    // A child may exit without reading all its input. The write then fails with EPIPE instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    int open_outputs = 2;
    while (open_outputs > 0 || in_pipe[1] >= 0) {
        // Ends that are already closed are -1 here, and poll ignores negative descriptors.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                // End of file or a read error retires this output. The loop runs until both are
                // retired and the input is closed.
                close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                --open_outputs;
            }
        }
        if (in_pipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t n = write(in_pipe[1], options.stdin_data.data() + written, options.stdin_data.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write ends the input early, as when the child has closed its side.
            if (n < 0 || written == options.stdin_data.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported as a shell would: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

fs::path fennox_path() { return FENNOX_PATH; }

run_result run_fennox(const std::vector<std::string> &args, const run_options &options)
{
    std::vector<std::string> argv{fennox_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, options);
}

fs::path fixture_path(const std::string &name) { return fs::path(TEST_FIXTURES_DIR) / name; }

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool have_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // An unset PATH counts as empty, so nothing is found. Empty entries are skipped rather than
    // taken as the current directory.
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}


void shell(const std::filesystem::path &cwd, const std::string &script)
{
    run_options options;
    options.cwd = cwd;
    // With -e the script stops at its first failing command, whose status is then reported. The
    // assertion returns from this function only, so the calling test carries on after a failure.
    const run_result r = run_program({"sh", "-ec", script}, options);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
}

void make_sparse_file(const std::filesystem::path &path, int64_t size, const std::vector<int64_t> &offsets)
{
    std::filesystem::create_directories(path.parent_path());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    for (size_t i = 0; i < offsets.size(); ++i) {
        // Each offset gets 4096 bytes of its own letter, 'A' for the first and 'B' for the second,
        // so misplaced blocks can be told apart.
        const std::string block(4096, static_cast<char>('A' + i));
        EXPECT_EQ(pwrite(fd, block.data(), block.size(), offsets[i]), 4096) << path;
    }
    // Sets the final size after the writes. It extends the file with a hole, or cuts off whatever
    // was written beyond it.
    EXPECT_EQ(ftruncate(fd, size), 0) << path;
    close(fd);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        // Without a further newline, find returns npos and the minimum makes the line end with the
        // text. So "a\nb" and "a\nb\n" both give two lines, "a\n\nb" keeps its empty middle one,
        // and an empty text gives none.
        const size_t end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testing_support
