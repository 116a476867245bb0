// Ending a session: an unmount from outside, an interrupt, SIGTERM to a foreground runner and
// an abort through the FUSE control filesystem. Each ends cleanly, with no thread left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "mount_fixture.hpp"
#include "orvek_base/log.hpp"

namespace {

namespace lg = orvek_base::log;
using lodex_test::MountedMemFs;
using lodex_test::MountSpec;
using lodex_test::run_command;
using namespace std::chrono_literals;

void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
}

TEST(Shutdown, ExternalUnmount) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(logs);
    int baseline = lodex_test::thread_count();
    {
        MountedMemFs m;
        touch(m.mnt() + "/f");
        auto r = run_command("umount " + m.mnt());
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(m.wait_joined());
        EXPECT_FALSE(lodex_test::is_mountpoint(m.mnt()));
        EXPECT_EQ(m.state().destroys.load(), 1);
    }
    EXPECT_EQ(lodex_test::thread_count(), baseline);
    EXPECT_EQ(logs->find("all FUSE workers exited, shutting down Orvek").size(), 1u);
}

TEST(Shutdown, InterruptWaitsForWorkInFlight) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(logs);
    int baseline = lodex_test::thread_count();
    {
        std::atomic<int> releases_seen_by_close{-1};
        std::shared_ptr<lodex_test::MemFsState> state;
        MountSpec spec;
        spec.on_close.push_back([&] { releases_seen_by_close = state->releases_done.load(); });
        MountedMemFs m(spec);
        state = std::shared_ptr<lodex_test::MemFsState>(std::shared_ptr<void>(), &m.state());

        // A release still being served when the interrupt comes (an upload at close, say).
        m.state().set_hold_releases(true);
        touch(m.mnt() + "/slow");
        ASSERT_TRUE(m.state().wait_releases_held(1, 10s));
        m.shutdown_fn()();

        // The mount goes, but join waits for the worker that is still busy.
        EXPECT_FALSE(m.wait_joined(300ms));
        EXPECT_EQ(releases_seen_by_close.load(), -1);
        m.state().set_hold_releases(false);
        ASSERT_TRUE(m.wait_joined());
        EXPECT_EQ(releases_seen_by_close.load(), 1);
        EXPECT_FALSE(lodex_test::is_mountpoint(m.mnt()));
        EXPECT_EQ(m.state().destroys.load(), 1);
    }
    EXPECT_EQ(lodex_test::thread_count(), baseline);
    auto records = logs->records();
    std::vector<std::string> order;
    for (const auto& r : records) {
        if (r.target == "orvek_fs::fuse::session" && r.message.find("FUSE channel") == std::string::npos) {
            order.push_back(r.message);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"received interrupt signal, shutting down Orvek", "attempting unmount"}));
}

TEST(Shutdown, SecondInterruptStopsWaitingForWorkers) {
    MountedMemFs m;
    m.state().set_hold_releases(true);
    touch(m.mnt() + "/stuck");
    ASSERT_TRUE(m.state().wait_releases_held(1, 10s));
    m.shutdown_fn()();
    EXPECT_FALSE(m.wait_joined(200ms));
    m.shutdown_fn()();
    EXPECT_TRUE(m.wait_joined(10s));
    // The worker still finishes on its own.
    m.state().set_hold_releases(false);
    for (int i = 0; i < 1000 && m.state().destroys.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m.state().destroys.load(), 1);
}

// Runs the foreground runner, does `meanwhile` in the mount ($m), sends it SIGTERM and
// reports how it ended.
std::string sigterm_runner(const std::string& meanwhile) {
    lodex_test::TempDir dir;
    std::string mnt = dir.path() + "/mnt";
    std::filesystem::create_directory(mnt);
    auto r = run_command("d=" + dir.path() + "; m=" + mnt + "; " + lodex_test::sh_quote(LODEX_MEMFS_MOUNT) + R"( $m > $d/out 2> $d/err &
        pid=$!
        for i in $(seq 200); do grep -qs ready $d/out && break; sleep 0.05; done
        grep -q " $m " /proc/self/mountinfo || echo not-mounted
        )" + meanwhile + R"(
        kill -TERM $pid
        wait $pid; echo "rc=$?"
        cat $d/out
        grep -q " $m " /proc/self/mountinfo && echo still-mounted
        [ -z "$shell" ] || kill $shell
        true)",
                         std::chrono::seconds(30));
    return r.out + r.err;
}

TEST(Shutdown, SigtermToAForegroundRunner) {
    struct Case {
        const char* what;
        const char* meanwhile;
        const char* out;
    };
    for (auto c : {Case{"idle", "echo data > $m/f && cat $m/f", "data\n"},
                   // The mount is busy: it is detached lazily, the workers are waited for and
                   // destroy runs.
                   Case{"with a shell sitting in it", "mkdir $m/sub; (cd $m/sub && exec sleep 20) & shell=$!; sleep 0.3",
                        ""}}) {
        EXPECT_EQ(sigterm_runner(c.meanwhile),
                  std::string(c.out) + "rc=0\nready\njoined threads_left=0 destroyed=1\n")
            << c.what;
    }
}

TEST(Shutdown, InterruptWhileBusyDetachesAndWaitsForTheWorkers) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Warn);
    lg::ScopedSubscriber scoped(logs);
    int baseline = lodex_test::thread_count();
    {
        MountedMemFs m;
        touch(m.mnt() + "/f");
        // An open directory keeps the mount busy, as a shell sitting in it does.
        int busy = ::open(m.mnt().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(busy, 0);
        m.shutdown_fn()();
        ASSERT_TRUE(m.wait_joined(std::chrono::seconds(20)));
        EXPECT_FALSE(lodex_test::is_mountpoint(m.mnt()));
        EXPECT_EQ(m.state().destroys.load(), 1);
        EXPECT_TRUE(logs->find("Unmount failed").empty());
        ::close(busy);
    }
    EXPECT_EQ(lodex_test::thread_count(), baseline);
}

TEST(Shutdown, AbortThroughTheControlFilesystem) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(logs);
    int baseline = lodex_test::thread_count();
    {
        MountedMemFs m;
        touch(m.mnt() + "/f");
        m.abort_connection();
        ASSERT_TRUE(m.wait_joined());
        // The dead mount was ours, and only ours: it is gone too.
        EXPECT_FALSE(lodex_test::is_mountpoint(m.mnt()));
        EXPECT_EQ(m.state().destroys.load(), 1);
    }
    EXPECT_EQ(lodex_test::thread_count(), baseline);
    EXPECT_EQ(logs->find("all FUSE workers exited, shutting down Orvek").size(), 1u);
}

}  // namespace
