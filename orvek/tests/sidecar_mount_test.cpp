// The built program with a telemetry sidecar, against the test store: the stand-in orvek-bio
// (found on PATH) publishes its endpoint for the mount and is stopped at unmount; a sidecar
// that cannot start ends a foreground run with nothing left mounted, while a daemon mount
// logs the failure and stays up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <map>

#include "orvek_sink/sidecar.hpp"
#include "orvek_testing/eventually.hpp"
#include "orvek_testing/test_store.hpp"
#include "support.hpp"

namespace orvek::run {
namespace sidecar_mount_test {

using namespace std::chrono_literals;
using orvek::testing::is_fuse_mount;
using orvek::testing::TempDir;
using orvek::testing::wait_exit;
using orvek_testing::eventually;
using orvek_testing::TestStore;

TestStore& store() { return TestStore::shared(); }

// Signal 0 delivers nothing and only checks the pid. A zombie still counts as existing, so false
// for a child's pid means that it has been reaped too, not merely that it has ended.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether anything is mounted at `p`: a mount whose server died answers no statfs, but still
// stands in the mount table.
bool in_mount_table(const std::filesystem::path& p) {
    std::istringstream mounts(io_util::read_file("/proc/self/mounts").value_or(""));
    for (std::string device, point; mounts >> device >> point;) {
        if (point == p.string()) return true;
        // A line holds more fields than the two read here. Without the skip to its end, the next
        // turn would take the filesystem type and options for a device and mount point.
        mounts.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return false;
}

// Gives each test its own directory tree and a wiped store, and fails a test that leaves a sidecar
// running.
class SidecarMount : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's child is reparented to this process when its parent exits.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The local directory and the endpoint file's directory are not made here; the program is
        // started without them.
        std::filesystem::create_directories(mnt_);
        std::filesystem::create_directories(records_);
        std::filesystem::create_directories(logs_);
        store().wipe();
    }
    void TearDown() override {
        // Needed when a test stopped early at a failed assertion. MNT_DETACH removes the mount
        // even if something still uses it, so the temporary directory can be deleted afterwards.
        if (in_mount_table(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
        for (const auto& [pid, args] : fake_runs())
            if (exists(pid)) {
                // ADD_FAILURE does not return, so the loop goes on to kill this sidecar and to
                // look at the remaining ones.
                ADD_FAILURE() << "sidecar " << pid << " still runs";
                ::kill(pid, SIGKILL);
            }
    }

    std::vector<std::string> env(std::vector<std::string> knobs = {}) const {
        const char* path = ::getenv("PATH");
        std::vector<std::string> e{std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                                   std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY,
                                   "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string(),
                                   "PATH=" + orvek::testing::built_program("orvek-sink/fake-bio") + ":" +
                                       (path ? path : "/usr/bin:/bin"),
                                   "FAKE_BIO_RECORD_DIR=" + records_.string()};
        e.insert(e.end(), knobs.begin(), knobs.end());
        return e;
    }
    // The bucket and the mount point stay last, as positional arguments; --foreground is the sole
    // difference between the two kinds of run.
    std::vector<std::string> args(bool foreground) const {
        std::vector<std::string> a{"--endpoint-url",      store().endpoint(), "--local", local_.string(),
                                   "--bio-agent",         "agent-7",          "--bio-endpoint-file", e_.string(),
                                   "--bio-session-key",   "session.id",       "--log-directory", logs_.string(),
                                   "s3://bucket/",        mnt_.string()};
        if (foreground) a.insert(a.begin(), "--foreground");
        return a;
    }
    static std::string program() { return orvek::testing::built_program("orvek/orvek"); }

    // pid -> arguments of each run of the stand-in sidecar.
    std::map<pid_t, std::vector<std::string>> fake_runs() const {
        std::map<pid_t, std::vector<std::string>> runs;
        std::error_code ec;
        // With an error code, a missing directory gives an empty range instead of an exception, so
        // no records means no runs.
        for (const auto& entry : std::filesystem::directory_iterator(records_, ec)) {
            const auto name = entry.path().filename().string();
            // std::stoi stops at the first character that is not a digit, so a name like 123.tmp
            // would otherwise be filed under pid 123 and its lines added to that run.
            if (name.ends_with(".tmp")) continue;
            auto& run = runs[std::stoi(name)];
            std::istringstream lines(io_util::read_file(entry.path()).value_or(""));
            for (std::string l; std::getline(lines, l);) run.push_back(l);
        }
        return runs;
    }
    // The files are joined in whatever order the directory lists them, so callers may search for
    // single messages but not rely on their sequence.
    std::string log_text() const {
        std::string text;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(logs_, ec))
            text += io_util::read_file(entry.path()).value_or("");
        return text;
    }
    // An absent directory and an empty one both give an empty list, which is what the tests expect
    // after shutdown.
    std::vector<std::string> run_dir() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(e_.parent_path(), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // An unreadable pid file gives 0, which callers reject before they use the pid in a wait.
    pid_t served_by() const { return std::stoi(io_util::read_file(pid_file_).value_or("0")); }

    // Declared first because the paths below are initialised from it.
    TempDir dir_;
    std::filesystem::path mnt_ = dir_.path() / "mnt";
    std::filesystem::path local_ = dir_.path() / "local";
    std::filesystem::path records_ = dir_.path() / "records";
    std::filesystem::path logs_ = dir_.path() / "logs";
    std::filesystem::path pid_file_ = dir_.path() / "orvek.pid";
    // Kept in a subdirectory of its own, so that run_dir lists only the endpoint file and whatever
    // is left beside it.
    std::filesystem::path e_ = dir_.path() / "run" / "otlp.url";
};

TEST_F(SidecarMount, DaemonPassesTheEndpointOnAndUnmountStopsTheSidecar) {
    auto parent = orvek::testing::run_program(program(), args(false), {.env = env()});
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_EQ(parent.out, "bucket bucket is mounted at " + mnt_.string() + "\n");
    ASSERT_TRUE(is_fuse_mount(mnt_));
    const pid_t child = served_by();
    ASSERT_GT(child, 0);

    // The sidecar starts after the parent has reported the mount.
    std::string endpoint;
    // The trailing newline marks a completely written address. Testing for it first also keeps
    // size() - 1 from wrapping around on an empty string.
    ASSERT_TRUE(eventually([&] {
        endpoint = io_util::read_file(e_).value_or("");
        return endpoint.ends_with("\n") && orvek_sink::endpoint_is_reachable(endpoint.substr(0, endpoint.size() - 1));
    })) << endpoint;
    endpoint.pop_back();
    EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
    EXPECT_TRUE(eventually([&] { return log_text().find("bio telemetry sidecar ready") != std::string::npos; }));
    EXPECT_NE(log_text().find(endpoint), std::string::npos);

    auto runs = fake_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& [sidecar, lines] = *runs.begin();
    EXPECT_TRUE(exists(sidecar));
    std::vector<std::string> argv;
    std::map<std::string, std::string> fds;
    for (const auto& l : lines) {
        if (l.starts_with("arg ")) argv.push_back(l.substr(4));
        // For "fd 0 /dev/null" the second space is at index 4, so the key is the one character
        // from index 3, "0", and the value starts at index 5.
        if (l.starts_with("fd ")) fds[l.substr(3, l.find(' ', 3) - 3)] = l.substr(l.find(' ', 3) + 1);
    }
    EXPECT_EQ(argv, (std::vector<std::string>{"serve", "bucket", "--agent", "agent-7", "--endpoint-file", e_.string(),
                                              "--endpoint-url", store().endpoint(), "--region", "us-east-1",
                                              "--session-key", "session.id"}));
    // Only the standard descriptors, all on the null device in a daemon: no /dev/fuse, no
    // cache file, no socket of the mount.
    EXPECT_EQ(fds, (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));

    ASSERT_TRUE(io_util::write_file(mnt_ / "notes.md", "recorded\n").has_value());
    // With no flags the call fails if the mount is busy, unlike the lazy unmount in TearDown, so
    // an open file left behind would show here.
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
    // If the daemon had exited without reaping its sidecar, the orphan would pass to this process
    // as the subreaper and still count as existing.
    EXPECT_FALSE(exists(sidecar));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(SidecarMount, ForegroundRunHoldsTheSidecarUntilItEnds) {
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the program; the copy made as descriptor
    // 1 does not carry the flag and stays open.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> a = args(true);
    const std::string prog = program();
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    // These pointers refer into the strings of the vector, which must not be changed or resized
    // before the spawn.
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env();
    // The spawned program gets exactly this environment, with nothing inherited, so a home
    // directory has to be supplied.
    e.push_back("HOME=" + (dir_.path() / "home").string());
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // The mount is reported only once the sidecar serves.
    EXPECT_TRUE(orvek::testing::read_until_line(out[0], "bucket bucket is mounted at " + mnt_.string()));
    const std::string endpoint = io_util::read_file(e_).value_or("");
    EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
    auto runs = fake_runs();
    ASSERT_EQ(runs.size(), 1u);
    const pid_t sidecar = runs.begin()->first;
    EXPECT_TRUE(exists(sidecar));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    ::close(out[0]);
    // The mount table is read instead of asking the filesystem, so a dead mount left behind would
    // also be noticed.
    EXPECT_FALSE(in_mount_table(mnt_));
    EXPECT_FALSE(exists(sidecar));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

TEST_F(SidecarMount, ForegroundRunWhoseSidecarFailsExitsWithNothingMounted) {
    auto run = orvek::testing::run_program(program(), args(true), {.env = env({"FAKE_BIO_EXIT_BEFORE=1"})});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("is mounted at"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Error: start the bio sidecar: orvek-bio sidecar exited before publishing its endpoint: "
                           "exit status: 1\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(in_mount_table(mnt_));
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
    for (const auto& [pid, lines] : fake_runs()) EXPECT_FALSE(exists(pid));
}

TEST_F(SidecarMount, DaemonMountLogsASidecarFailureAndStaysUp) {
    // The parent still reports success, since the sidecar is started only after the mount is up.
    auto parent = orvek::testing::run_program(program(), args(false), {.env = env({"FAKE_BIO_EXIT_BEFORE=1"})});
    ASSERT_EQ(parent.status, 0) << parent.err;
    ASSERT_TRUE(is_fuse_mount(mnt_));
    const pid_t child = served_by();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(eventually([&] {
        return log_text().find("bio telemetry sidecar failed to start; the mount is up but this agent's activity will "
                               "not be recorded") != std::string::npos;
    })) << log_text();
    EXPECT_NE(log_text().find("orvek-bio sidecar exited before publishing its endpoint"), std::string::npos);

    // Still serving.
    ASSERT_TRUE(io_util::write_file(mnt_ / "notes.md", "kept\n").has_value());
    EXPECT_EQ(io_util::read_file(mnt_ / "notes.md").value_or(""), "kept\n");
    EXPECT_TRUE(exists(child));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(run_dir(), std::vector<std::string>{});
}

}  // namespace sidecar_mount_test
}  // namespace orvek::run
