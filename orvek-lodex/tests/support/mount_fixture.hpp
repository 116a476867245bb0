#pragma once
// Mounting the in-memory filesystem for a test: a fresh temporary directory per mount, join()
// run on its own thread so that every wait is bounded, and an unmount on the way out even
// when the test failed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lodex/mnt/mount_options.hpp"
#include "lodex/runner/session.hpp"
#include "memfs.hpp"

namespace lodex_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Threads of this process.
int thread_count();
// Whether `path` is a mount point in this process's mount table.
bool is_mountpoint(const std::string& path);

struct CommandResult {
    int status = -1;  // exit status, or -1 when killed or not started
    std::string out;
    std::string err;
};
// Runs a shell command, killing it after `timeout`.
CommandResult run_command(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60));

// `s` as one word of a shell command (a build tree may lie under a path with spaces).
std::string sh_quote(std::string_view s);

struct MountSpec {
    MemFsOptions fs;
    std::size_t max_threads = 4;
    bool clone_fuse_fd = false;
    std::vector<lodex::MountOption> options{lodex::MountOption::fsname("lodex-test")};
    std::vector<std::function<void()>> on_close;
    // Mount with mount(2) here and hand the session the /dev/fuse descriptor.
    bool hand_over_descriptor = false;
    // A test still running after this long has hung on the mount: the connection is aborted.
    std::chrono::seconds watchdog{120};
};

class MountedMemFs {
public:
    // Mounts a fresh MemFs in a new temporary directory and serves it; join() runs on a
    // thread of its own.
    explicit MountedMemFs(MountSpec spec = {});
    // Makes sure nothing stays mounted or running.
    ~MountedMemFs();

    const std::string& mnt() const { return mnt_; }
    const std::string& dir() const { return dir_.path(); }
    MemFsState& state() { return *state_; }
    std::function<void()> shutdown_fn() const { return shutdown_; }

    // True once join() has returned (waiting at most `timeout`).
    bool wait_joined(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Aborts the FUSE connection, which fails every request still waiting on it.
    void abort_connection();

private:
    TempDir dir_;
    std::string mnt_;
    std::shared_ptr<MemFsState> state_;
    std::function<void()> shutdown_;
    unsigned connection_ = 0;
    std::thread joiner_;
    std::future<void> joined_;
    std::mutex watchdog_mu_;
    std::condition_variable watchdog_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Aborts the FUSE connection with this id (mounting the control filesystem when needed).
void abort_fuse_connection(unsigned id);

}  // namespace lodex_test
