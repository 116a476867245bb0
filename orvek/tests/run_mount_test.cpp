// The mount runner's roads with a real mount (daemon and foreground) of the in-memory test
// filesystem through the runner probe program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"

namespace orvek::run {
namespace {

using orvek::testing::TempDir;

using orvek::testing::is_fuse_mount;
using orvek::testing::wait_exit;

class Mounted : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's child is reparented to this process when its parent exits, so the
        // test can wait for it.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(local_);
    }
    void TearDown() override {
        if (is_fuse_mount(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    }

    std::string probe() const { return orvek::testing::built_program("orvek/orvek_run_probe"); }

    TempDir dir_;
    std::filesystem::path mnt_ = dir_.path() / "mnt";
    std::filesystem::path local_ = dir_.path() / "local";
    std::filesystem::path pid_file_ = dir_.path() / "orvek.pid";
};

TEST_F(Mounted, DaemonReportsOnceTheMountIsUpAndEndsAtUnmount) {
    auto parent = orvek::testing::run_program(probe(), {"--local", local_.string(), "s3://notes/team/", mnt_.string()},
                                              {.close_stdout = false, .env = {"UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()}});
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_EQ(parent.out, "prefix team/ of bucket notes is mounted at " + mnt_.string() + "\n");
    ASSERT_TRUE(is_fuse_mount(mnt_));

    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0);
    const auto file = mnt_ / "notes.md";
    ASSERT_TRUE(io_util::write_file(file, "served by the daemon").has_value());
    EXPECT_EQ(io_util::read_file(file).value_or(""), "served by the daemon");

    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(Mounted, DaemonThatCannotMountFailsWithItsReason) {
    std::filesystem::remove(mnt_);
    auto parent = orvek::testing::run_program(probe(), {"--local", local_.string(), "notes", mnt_.string()},
                                              {.close_stdout = false, .env = {"UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()}});
    EXPECT_EQ(parent.status, 1);
    EXPECT_EQ(parent.out, "");
    // The child's own report comes first, then the parent's.
    EXPECT_TRUE(orvek::testing::without_log_warning(parent.err).starts_with("Error: ")) << parent.err;
    EXPECT_TRUE(parent.err.ends_with("Error: Failed to create mount process\n")) << parent.err;

    // A PID file that cannot be written stops the child before it mounts.
    std::filesystem::create_directories(mnt_);
    auto no_pid = orvek::testing::run_program(
        probe(), {"--local", local_.string(), "notes", mnt_.string()},
        {.close_stdout = false, .env = {"UNSTABLE_QUORVANITE_PID_FILE=" + (dir_.path() / "missing" / "orvek.pid").string()}});
    EXPECT_EQ(no_pid.status, 1);
    EXPECT_TRUE(no_pid.err.ends_with("Error: Failed to create mount process\n")) << no_pid.err;
    EXPECT_FALSE(is_fuse_mount(mnt_));
}

TEST_F(Mounted, ForegroundServesUntilSigterm) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string program = probe();
    const std::string local = local_.string();
    const std::string mnt = mnt_.string();
    const std::string pid_env = "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::putenv(const_cast<char*>(pid_env.c_str()));
        ::execl(program.c_str(), program.c_str(), "--foreground", "--local", local.c_str(), "notes", mnt.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Standard output also carries the log; the message is a line of its own.
    const std::string message = "bucket notes is mounted at " + mnt;
    EXPECT_TRUE(orvek::testing::read_until_line(out[0], message));
    EXPECT_TRUE(is_fuse_mount(mnt_));
    EXPECT_EQ(io_util::read_file(pid_file_).value_or(""), std::to_string(pid));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_FALSE(is_fuse_mount(mnt_));
    // Nothing more was written: the message comes once.
    std::string rest;
    char c;
    while (::read(out[0], &c, 1) == 1) rest += c;
    EXPECT_EQ(rest.find(message), std::string::npos);
    ::close(out[0]);
}

}  // namespace
}  // namespace orvek::run
