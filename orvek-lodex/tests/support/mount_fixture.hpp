#pragma once
// Mounting the in-memory filesystem for a test: a fresh temporary directory per mount, join()
// run on its own thread so that every wait is bounded, and an unmount on the way out even
// when the test failed.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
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

struct MountSpec {
    MemFsOptions fs;
    std::size_t max_threads = 4;
    bool clone_fuse_fd = false;
    std::vector<lodex::MountOption> options{lodex::MountOption::fsname("lodex-test")};
    std::vector<std::function<void()>> on_close;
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

private:
    TempDir dir_;
    std::string mnt_;
    std::shared_ptr<MemFsState> state_;
    std::function<void()> shutdown_;
    std::thread joiner_;
    std::future<void> joined_;
};

}  // namespace lodex_test
