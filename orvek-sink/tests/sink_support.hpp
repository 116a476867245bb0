#pragma once
// Test helpers of the sidecar manager: a temporary directory, small file helpers, a process
// that is surely dead, bounded waits for children, and the stand-in sidecar program.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvek_testing/eventually.hpp"
#include "orvek_testing/scoped_env.hpp"

namespace orvek_sink::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("orvek-sink-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const noexcept { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names in `dir` (none when it is missing), sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The id of a process that has exited and been collected.
inline std::uint32_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

// Waits for a child of this process for at most `limit`; kills it when the time is up.
// Gives its exit status, or 128 + the signal.
inline int wait_exit_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using orvek_testing::eventually;

// Whether a process with this id exists (a zombie included).
inline bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A shell that blocks reading its standard input (a pipe held here), started in `cwd` as
// `uid` with "sh -c 'read x' sh" and `args`, so that its command line shows `args`. Killed
// and collected when destroyed.
class Waiter {
public:
    explicit Waiter(std::vector<std::string> args, const fs::path& cwd = "/", uid_t uid = ::geteuid()) {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        hold_ = in[1];
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                    const_cast<char*>("read x"), const_cast<char*>("sh")};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/bin/sh", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        // Started once its command line is the shell's.
        const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
        for (int i = 0; i < 3000; ++i) {
            std::ifstream in_file(cmdline, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in_file)), std::istreambuf_iterator<char>());
            if (text.starts_with(std::string("/bin/sh\0-c", 10))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~Waiter() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (hold_ >= 0) ::close(hold_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

// A program of the build tree (ORVEK_BINARY_DIR, set by the test runner).
inline std::string built(const std::string& relative) {
    const char* bin = std::getenv("ORVEK_BINARY_DIR");
    return std::string(bin ? bin : ".") + "/" + relative;
}
inline std::string fake_bio() { return built("orvek-sink/fake-bio/orvek-bio"); }

using orvek_testing::ScopedEnv;

}  // namespace orvek_sink::testing
