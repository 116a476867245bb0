#pragma once
// The adapter mounted for real over a filesystem on the in-memory object client: a fresh
// temporary mount point per test, the session joined on a thread of its own, and an unmount
// on the way out even when the test failed. Time is the system's (the kernel waits in real
// time); metrics and logs are captured as in the filesystem tests.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem_fixture.hpp"
#include "lodex/runner/session.hpp"
#include "mount_fixture.hpp"
#include "fuse/adapter.hpp"
#include "orvek_fs/fuse/s3_fuse_filesystem.hpp"
#include "orvek_fs/logging/trace_logger.hpp"

namespace orvek_fs_test {

class AdapterMountTest : public FilesystemTest {
protected:
    // The kernel waits in real time: the manual clock of the filesystem tests is put aside.
    orvek_base::ScopedClock real_clock{std::make_shared<orvek_base::SystemClock>()};
    lodex_test::TempDir dir;
    std::string mnt;
    std::shared_ptr<orvek_fs::fuse::S3FuseFilesystem::Shared> adapter;
    std::thread joiner;
    std::future<void> joined;
    std::function<void()> shutdown;
    unsigned connection = 0;

    void SetUp() override {
        FilesystemTest::SetUp();
        mount();
    }
    void TearDown() override {
        unmount();
        adapter.reset();
        FilesystemTest::TearDown();
    }

    // `options`: in place of nosuid.
    void mount(orvek_fs::fuse::FuseAdapterConfig config = {},
               std::unique_ptr<orvek_fs::logging::trace_logger::FuseTraceLogger> trace = nullptr,
               std::vector<lodex::MountOption> options = {lodex::MountOption(lodex::MountOption::Kind::NoSuid)}) {
        mnt = dir.path() + "/mnt";
        std::filesystem::create_directories(mnt);
        auto fuse = std::make_unique<orvek_fs::fuse::S3FuseFilesystem>(client, fs, nullptr, std::move(trace), config);
        adapter = fuse->shared();
        using lodex::MountOption;
        options.push_back(MountOption::fsname("orvek-test"));
        options.push_back(MountOption(MountOption::Kind::NoDev));
        lodex::runner::FuseSessionConfig session_config{lodex::runner::MountPoint::directory(mnt), std::move(options),
                                                        16, false};
        auto session = lodex::runner::FuseSession::create(std::move(fuse), std::move(session_config));
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        shutdown = session->shutdown_fn();
        std::promise<void> done;
        joined = done.get_future();
        joiner = std::thread([s = std::move(*session), done = std::move(done)]() mutable {
            std::move(s).join();
            done.set_value();
        });
        struct stat st {};
        if (::stat(mnt.c_str(), &st) == 0) connection = minor(st.st_dev);
    }

    // Ends the session as SIGTERM does; true when it ended in time.
    bool unmount(std::chrono::seconds wait = std::chrono::seconds(90)) {
        let_go();
        if (!joiner.joinable()) return true;
        shutdown();
        if (joined.wait_for(wait) != std::future_status::ready) {
            ::umount2(mnt.c_str(), MNT_DETACH);
            if (connection != 0) lodex_test::abort_fuse_connection(connection);
            if (joined.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                joiner.detach();
                return false;
            }
        }
        joiner.join();
        return true;
    }

    // Keeps the name and its inode in the kernel whatever memory pressure reclaims (a path
    // descriptor: no open reaches the filesystem), until `let_go` or the end of the test.
    void hold(const std::string& rel) {
        const int fd = ::open(path(rel).c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(fd, 0) << rel << ": " << std::strerror(errno);
        held.push_back(fd);
    }
    void let_go() {
        for (int fd : held) ::close(fd);
        held.clear();
    }
    std::vector<int> held;

    // Makes the kernel let go of every inode nothing uses, as memory pressure does, until the
    // mount has been told so for each of `inos` (they left its table); false when it was not in
    // time.
    bool kernel_forgets(const std::vector<std::uint64_t>& inos) {
        const auto inner = sb_inner.lock();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (inner && std::chrono::steady_clock::now() < give_up) {
            const int caches = ::open("/proc/sys/vm/drop_caches", O_WRONLY);
            if (caches < 0) return false;
            const bool dropped = ::write(caches, "2", 1) == 1;
            ::close(caches);
            if (!dropped) return false;
            if (std::all_of(inos.begin(), inos.end(), [&](std::uint64_t ino) { return !inner->inodes.lookup_count(ino); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    lodex_test::CommandResult sh(const std::string& script) {
        return lodex_test::run_command("set -e; cd " + mnt + "\n" + script, std::chrono::seconds(120));
    }
    std::string path(const std::string& rel) const { return mnt + "/" + rel; }
};

}  // namespace orvek_fs_test
