#pragma once
// Test helpers of the command line: environment variables set for one scope, a temporary
// directory, and argument lists.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_util.hpp"
#include "orvek_testing/scoped_env.hpp"

extern char** environ;

namespace orvek::testing {

using orvek_testing::ScopedEnv;

// Every connection variable of the management commands unset for the scope.
struct CleanEnv {
    ScopedEnv endpoint{"ORVEK_ENDPOINT_URL", std::nullopt};
    ScopedEnv region{"ORVEK_REGION", std::nullopt};
    ScopedEnv access{"ORVEK_ACCESS_KEY", std::nullopt};
    ScopedEnv secret{"ORVEK_SECRET_KEY", std::nullopt};
    ScopedEnv token{"ORVEK_SESSION_TOKEN", std::nullopt};
    ScopedEnv file{"ORVEK_CREDENTIALS_FILE", std::nullopt};
    ScopedEnv ca{"ORVEK_TLS_CA_FILE", std::nullopt};
    ScopedEnv name{"ORVEK_TLS_SERVER_NAME", std::nullopt};
};

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("orvek-cli-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        (void)io_util::write_file(p, content);
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::vector<std::string> argv(std::initializer_list<std::string> args) {
    std::vector<std::string> v{"orvek"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

inline std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    std::vector<std::string> v{"orvek"};
    v.insert(v.end(), args.begin(), args.end());
    return v;
}

// A program of the build tree (ORVEK_BINARY_DIR, set by the test runner).
inline std::string built_program(const std::string& relative) {
    const char* bin = ::getenv("ORVEK_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/" + relative;
}

// A daemon parent's standard error without the warning it gives first on a host without a
// syslog socket (its logs would be dropped).
inline std::string without_log_warning(std::string err) {
    if (err.starts_with("warning: the mount's log records are dropped: ")) err.erase(0, err.find('\n') + 1);
    return err;
}

// Whether a FUSE filesystem is mounted at `p`.
inline bool is_fuse_mount(const std::filesystem::path& p) {
    constexpr long kFuseSuperMagic = 0x65735546;
    struct statfs s{};
    return ::statfs(p.c_str(), &s) == 0 && s.f_type == kFuseSuperMagic;
}

// The exit status of a child, or 128 + the signal that ended it.
inline int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads lines from `fd` until one equals `wanted`; false when the stream ends first or nothing
// matched within `limit` (a generous bound: it only stops a test whose program hangs).
inline bool read_until_line(int fd, const std::string& wanted,
                            std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto read_byte = [&](char& c) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            ssize_t n;
            do n = ::read(fd, &c, 1);
            while (n < 0 && errno == EINTR);
            return n == 1;
        }
    };
    std::string line;
    char c;
    for (;;) {
        line.clear();
        bool more;
        while ((more = read_byte(c)) && c != '\n') line += c;
        if (line == wanted) return true;
        if (!more) return false;
    }
}

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal
    std::string out;
    std::string err;
};

struct RunOptions {
    bool close_stdout = false;
    std::vector<std::string> env = {};  // added to the environment (NAME=value)
    // Standard input: a pipe holding this text, then its end (none: this process's own).
    std::optional<std::string> stdin_text = std::nullopt;
    // Standard input: this file, for what does not fit a pipe's buffer (empty: as above).
    std::filesystem::path stdin_path = {};
    // The working directory (empty: this process's own).
    std::filesystem::path cwd = {};
    // Standard output goes to this file, opened for writing (empty: captured).
    std::filesystem::path stdout_path = {};
};

// Runs `program` to its end with the arguments, a temporary HOME (unless `options.env` names
// one) and no ORVEK_ variables of this process; standard output and error are captured in
// files, so a daemon that keeps running after its parent exits does not hold the capture open.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options = {}) {
    TempDir dir;
    const auto out_path = dir.path() / "out";
    const auto err_path = dir.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.close_stdout)
        posix_spawn_file_actions_addclose(&actions, 1);
    else if (!options.stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in[2] = {-1, -1};
    if (options.stdin_text) {
        // The text must fit the pipe's buffer: nobody reads before the program starts.
        if (::pipe2(in, O_CLOEXEC) == 0) {
            const auto& text = *options.stdin_text;
            if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
                ::close(in[0]);
                in[0] = -1;
            }
            ::close(in[1]);
        }
        // Without the pipe the program reads an empty input.
        if (in[0] >= 0)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!options.stdin_path.empty()) posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A variable given in the options replaces the inherited one of the same name.
    auto given = [&](std::string_view entry) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        for (const auto& e : options.env)
            if (std::string_view(e).starts_with(name)) return true;
        return false;
    };
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ORVEK_") && !std::string_view(*e).starts_with("HOME=") && !given(*e))
            env_store.emplace_back(*e);
    if (std::none_of(options.env.begin(), options.env.end(), [](const auto& e) { return e.starts_with("HOME="); }))
        env_store.push_back("HOME=" + dir.path().string());
    env_store.insert(env_store.end(), options.env.begin(), options.env.end());
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (spawned != 0) return o;
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = io_util::read_file(out_path).value_or("");
    o.err = io_util::read_file(err_path).value_or("");
    return o;
}

}  // namespace orvek::testing
