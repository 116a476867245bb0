// The built program against the test store: a daemon mount whose writes land in the bucket, a
// foreground mount that reads them back and ends at SIGTERM, the failures a daemon parent
// reports, and the workspace manifest road.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/cmd_util.hpp"
#include "commands/mem_conn.hpp"
#include "orvek_testing/test_store.hpp"
#include "support.hpp"

namespace orvek::run {
namespace {

using orvek::testing::TempDir;
using orvek_testing::TestStore;

using orvek::testing::is_fuse_mount;
using orvek::testing::wait_exit;
using namespace std::chrono_literals;

TestStore& store() {
    static TestStore s;
    return s;
}

class ProgramMount : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's child is reparented to this process when its parent exits.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::filesystem::create_directories(mnt_);
        store().wipe();
    }
    void TearDown() override {
        // Also a mount whose server is gone (statfs then fails); nothing mounted is no harm.
        ::umount2(mnt_.c_str(), MNT_DETACH);
    }

    std::vector<std::string> credentials(const std::string& secret = TestStore::SECRET_KEY) const {
        return {std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY, "ORVEK_SECRET_KEY=" + secret,
                "UNSTABLE_QUORVANITE_PID_FILE=" + pid_file_.string()};
    }
    std::vector<std::string> mount_args(const std::string& bucket, const std::filesystem::path& local) const {
        return mount_args_at(bucket, local, mnt_.string());
    }
    std::vector<std::string> mount_args_at(const std::string& bucket, const std::filesystem::path& local,
                                           const std::string& mount_point) const {
        std::vector<std::string> args{"--endpoint-url", store().endpoint(), "--local", local.string(), bucket, mount_point};
        if (const char* logs = ::getenv("ORVEK_TEST_LOG_DIR")) {
            args.insert(args.begin(), {"--debug", "--log-directory", logs});
        }
        return args;
    }
    static std::string program() { return orvek::testing::built_program("orvek/orvek"); }

    // Mounts as a daemon with `args` and `env`: the daemon's pid, or 0 (the failure said) when
    // the mount failed.
    pid_t mount_daemon(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
        auto parent = orvek::testing::run_program(program(), args, {.env = env});
        EXPECT_EQ(parent.status, 0) << parent.err;
        if (parent.status != 0) return 0;
        return std::stoi(io_util::read_file(pid_file_).value_or("0"));
    }
    // A daemon mount whose names stay known through a stall of the store, and whose requests
    // the stall left hanging are tried again within a test's bounds once it ends.
    pid_t mount_through_stalls() const {
        auto env = credentials();
        env.push_back("UNSTABLE_QUORVANITE_READ_TIMEOUT=30");
        auto args = mount_args("s3://bucket/", dir_.path() / "local");
        args.insert(args.begin(), {"--metadata-ttl", "indefinite"});
        return mount_daemon(args, env);
    }

    // Mounts as a daemon (its pid in `daemon`, 0 when it failed) that asks the store at every look
    // and caches what it writes, stores "first version\n" as `shared` through it and opens that
    // for reading through passthrough (`reader`) and for reading and writing (`rw`).
    void open_beside_reader(const std::vector<std::string>& env, pid_t& daemon, int& reader, int& rw) const;

    // Starts the built program with `args`, the credentials and a home of its own; each
    // (from, to) pair of `redirect` is applied with dup2 in the child, in order, before it starts.
    pid_t start_program(std::vector<std::string> args, const std::vector<std::pair<int, int>>& redirect) const {
        std::vector<std::string> env = credentials();
        env.push_back("HOME=" + (dir_.path() / "home").string());
        const std::string prog = program();
        std::vector<char*> argv{const_cast<char*>(prog.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (const auto& [from, to] : redirect) ::dup2(from, to);
            ::execve(prog.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    TempDir dir_;
    std::filesystem::path mnt_ = dir_.path() / "mnt";
    std::filesystem::path pid_file_ = dir_.path() / "orvek.pid";
};

bool store_saw_put(const std::string& path) {
    for (const auto& entry : store().request_log())
        if (entry.value("method", "") == "PUT" && entry.value("url", "").starts_with(path)) return true;
    return false;
}

// The requests that would change a key holding `part`.
std::vector<std::string> writes_naming(const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : store().request_log()) {
        const std::string method = entry.value("method", "");
        const std::string url = entry.value("url", "");
        if (method != "GET" && method != "HEAD" && url.find(part) != std::string::npos) found.push_back(method + " " + url);
    }
    return found;
}

TEST_F(ProgramMount, DaemonWritesLandInTheBucketAndAForegroundMountReadsThemBack) {
    auto parent = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"),
                                              {.env = credentials()});
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_EQ(parent.out, "bucket bucket is mounted at " + mnt_.string() + "\n");
    ASSERT_TRUE(is_fuse_mount(mnt_));
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);

    std::filesystem::create_directories(mnt_ / "src");
    ASSERT_TRUE(io_util::write_file(mnt_ / "src" / "main.c", "int main(void) { return 0; }\n").has_value());
    ASSERT_TRUE(io_util::write_file(mnt_ / "CLAUDE.md", "remember the milk\n").has_value());
    EXPECT_EQ(io_util::read_file(mnt_ / "src" / "main.c").value_or(""), "int main(void) { return 0; }\n");
    // The read-only `.orvek` tree is there on every mount.
    EXPECT_TRUE(std::filesystem::is_directory(mnt_ / ".orvek"));
    EXPECT_TRUE(store_saw_put("/bucket/src/main.c"));

    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);

    // A fresh local directory: what is read now comes from the store.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = mount_args("s3://bucket/src/", dir_.path() / "local2");
    args.insert(args.begin(), "--foreground");
    const pid_t pid = start_program(args, {{out[1], 1}});
    ASSERT_GE(pid, 0);
    ::close(out[1]);
    const std::string message = "prefix src/ of bucket bucket is mounted at " + mnt_.string();
    EXPECT_TRUE(orvek::testing::read_until_line(out[0], message));
    EXPECT_EQ(io_util::read_file(mnt_ / "main.c").value_or(""), "int main(void) { return 0; }\n");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_FALSE(is_fuse_mount(mnt_));
    ::close(out[0]);
}

// The extensions the store lacks are said on standard error as the mount comes up, in one
// line, before the daemon lets go of it; a store with them gets no such line.
TEST_F(ProgramMount, TheExtensionsTheStoreLacksAreSaidOnStandardErrorAtMount) {
    for (bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "with the extensions");
        store().wipe();
        store().configure({{"plain", plain}});
        TempDir local;
        auto parent = orvek::testing::run_program(program(), mount_args("s3://bucket/", local.path()),
                                                  {.env = credentials()});
        ASSERT_EQ(parent.status, 0) << parent.err;
        const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
        std::vector<std::string> said;
        std::istringstream lines(parent.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("does not offer") != std::string::npos) said.push_back(line);
        if (plain) {
            ASSERT_EQ(said.size(), 1u) << parent.err;
            for (const char* name : {"server-side rename", "annotations", "advisory locks", "listings with metadata"})
                EXPECT_NE(said[0].find(name), std::string::npos) << said[0];
        } else {
            EXPECT_TRUE(said.empty()) << parent.err;
        }
        ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
        if (child > 0) {
            EXPECT_EQ(wait_exit(child), 0);
        }
    }
    store().wipe();
}

TEST_F(ProgramMount, DaemonParentFailsWithTheReasonWhenItCannotMount) {
    struct Case {
        const char* name;
        std::string bucket;
        std::string secret;
        bool remove_mount_point;
        const char* reason;  // text the child's report holds
    };
    const Case cases[] = {
        {"missing bucket", "s3://no-such-bucket/", TestStore::SECRET_KEY, false, "Failed to create S3 client"},
        {"wrong credentials", "s3://bucket/", "not-the-secret", false, "Failed to create S3 client"},
        {"missing mount point", "s3://bucket/", TestStore::SECRET_KEY, true, "mount"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.remove_mount_point) std::filesystem::remove(mnt_);
        TempDir local;
        auto parent = orvek::testing::run_program(program(), mount_args(c.bucket, local.path()),
                                                  {.env = credentials(c.secret)});
        EXPECT_EQ(parent.status, 1);
        EXPECT_EQ(parent.out, "");
        EXPECT_NE(parent.err.find(c.reason), std::string::npos) << parent.err;
        EXPECT_TRUE(parent.err.ends_with("Error: Failed to create mount process\n")) << parent.err;
        EXPECT_FALSE(is_fuse_mount(mnt_));
        std::filesystem::create_directories(mnt_);
    }
}

// mount(8) runs /sbin/mount.orvek for an fstab entry with its own flags (-v, -f, ...) and the
// entry's words, generic ones among them: they are taken (noexec) or ignored, and -f mounts
// nothing. The namespace is private and its /sbin a layer over the system's.
TEST_F(ProgramMount, MountRunsAnFstabEntryWithGenericWords) {
    if (std::system("command -v unshare >/dev/null && command -v mount >/dev/null") != 0) GTEST_SKIP() << "no mount(8)";
    TempDir local;
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "sbin-up");
    std::filesystem::create_directories(d / "sbin-work");
    {
        std::ofstream fstab(d / "fstab");
        fstab << "s3://bucket/ " << mnt_.string() << " orvek "
              << "user,noexec,noatime,relatime,atime,nodiratime,exec,noexec,defaults,auto,_netdev,nofail,x-test.word=1,"
                 "endpoint-url="
              << store().endpoint() << ",staging-dir=" << local.path().string() << " 0 0\n";
    }
    auto env = credentials();
    env.push_back("ORVEK_INSTALL_SKILL=0");
    auto r = orvek::testing::run_program(
        "/bin/sh",
        {"-ec", R"sh(
            d=$1 mnt=$2 program=$3
            exec unshare -m --propagation private sh -ec '
                d=$1 mnt=$2 program=$3
                mount -t overlay orvek-test-sbin -o lowerdir=/usr/sbin,upperdir=$d/sbin-up,workdir=$d/sbin-work /usr/sbin
                ln -s "$program" /usr/sbin/mount.orvek
                mount -f -T $d/fstab $mnt >/dev/null && echo "fake: status 0"
                grep -q " $mnt " /proc/self/mountinfo && echo "fake: mounted" || true
                mount -v -T $d/fstab $mnt >/dev/null && echo "mounted"
                grep " $mnt " /proc/self/mountinfo | grep -q noexec && echo "noexec"
                echo data >$mnt/f && cat $mnt/f
                umount $mnt
            ' - "$d" "$mnt" "$program"
        )sh",
         "-", d.string(), mnt_.string(), program()},
        {.env = env});
    EXPECT_EQ(r.out, "fake: status 0\nmounted\nnoexec\ndata\n") << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The daemon ends with its mount.
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(ProgramMount, DaemonParentNamesWhatAStoreThatNeverAnswersHeldUp) {
    store().add_faults({{{"kind", "hang"}, {"query", "list-type=2"}, {"times", 100}}});
    auto parent = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local"),
                                              {.env = credentials()});
    store().reset();
    EXPECT_EQ(parent.status, 1);
    EXPECT_NE(parent.err.find("Timeout after 30 seconds while waiting for mount process to be ready; it was waiting for "
                              "the store at " +
                              store().endpoint() + " to answer the bucket check at mount (a listing of bucket bucket)"),
              std::string::npos)
        << parent.err;
    EXPECT_FALSE(is_fuse_mount(mnt_));
}

// A process that stats `path`; it exits 0 when the stat succeeds, else with the errno.
pid_t start_stat(const std::filesystem::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct stat st{};
        ::_exit(::stat(path.c_str(), &st) == 0 ? 0 : errno);
    }
    return pid;
}

// Whether the store saw a `method` request of a URL starting with `path` within `limit`.
bool store_sees(const std::string& method, const std::string& path, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& entry : store().request_log())
            if (entry.value("method", "") == method && entry.value("url", "").starts_with(path)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The exit status of `pid` (or 128 + its signal) if it ends within `limit`.
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Reads `path` on a thread of its own: the content if the read ends within `limit`.
std::optional<std::string> read_within(const std::filesystem::path& path, std::chrono::seconds limit) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto read = done->get_future();
    std::thread([path, done] { done->set_value(io_util::read_file(path).value_or("")); }).detach();
    if (read.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return read.get();
}

std::size_t cache_entries(const std::filesystem::path& local);

// Reads `file` until the local directory `local` holds its content as the only cache entry
// (written there behind a read). A size cap is what admits it: without one, admission follows
// how full the machine's disk is. A read that came while the mount still measured the
// directory is not kept, so the file is read again, past the kernel's pages.
bool read_into_local_cache(const std::filesystem::path& file, const std::filesystem::path& local) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto next_read = std::chrono::steady_clock::now();
    while (cache_entries(local) == 0 && std::chrono::steady_clock::now() < until) {
        if (std::chrono::steady_clock::now() >= next_read) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (fd >= 0) {
                char buf[4096];
                while (::read(fd, buf, sizeof buf) > 0) {
                }
                ::close(fd);
            }
            next_read = std::chrono::steady_clock::now() + 1s;
        }
        std::this_thread::sleep_for(50ms);
    }
    return cache_entries(local) == 1;
}

// Ends the processes of a test that may leave them waiting on a mount, the first (the daemon,
// whose end releases the others) first. Only children not reaped yet: their numbers are still
// theirs.
struct KillOnExit {
    std::vector<pid_t> pids;
    ~KillOnExit() {
        for (pid_t pid : pids) {
            if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Holds the kernel's entries of `paths` (descriptors that open nothing on the mount): a kernel
// short of memory drops the entries nothing holds, and a name it must look up again would wait
// for a store that no longer answers.
struct Pinned {
    std::vector<int> fds;
    explicit Pinned(const std::vector<std::filesystem::path>& paths) {
        for (const auto& path : paths) fds.push_back(::open(path.c_str(), O_PATH | O_CLOEXEC));
    }
    bool all() const {
        for (int fd : fds)
            if (fd < 0) return false;
        return true;
    }
    // Lets go of the entries (before an unmount, which they would hold up).
    void clear() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        fds.clear();
    }
    ~Pinned() { clear(); }
};

// The store stops answering after a good mount. Bounds here are far below any wait of the
// store (it never answers), so only a mount that does not wait for it meets them.
TEST_F(ProgramMount, AStalledStoreHoldsUpNoCachedFileAndItsWaitersCanBeKilled) {
    // A directory this mount did not make: its other names are the store's to answer.
    auto writer = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"),
                                              {.env = credentials()});
    ASSERT_EQ(writer.status, 0) << writer.err;
    const pid_t first_daemon = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    std::filesystem::create_directories(mnt_ / "d");
    ASSERT_TRUE(io_util::write_file(mnt_ / "d" / "f", "cached\n").has_value());
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(first_daemon), 0);

    auto args = mount_args("s3://bucket/", dir_.path() / "local2");
    args.insert(args.begin(), {"--local-size", "1Gi"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    EXPECT_EQ(io_util::read_file(mnt_ / "d" / "f").value_or(""), "cached\n");
    ASSERT_TRUE(read_into_local_cache(mnt_ / "d" / "f", dir_.path() / "local2"));
    const Pinned known({mnt_ / "d", mnt_ / "d" / "f"});
    ASSERT_TRUE(known.all());

    store().add_faults({{{"kind", "hang"}, {"times", 1000000}}});
    const pid_t first = start_stat(mnt_ / "d" / "never1");
    left.pids.push_back(first);
    ASSERT_TRUE(store_sees("HEAD", "/bucket/d/never1"));
    // Another name of the same directory is looked up while the first waits.
    const pid_t second = start_stat(mnt_ / "d" / "never2");
    left.pids.push_back(second);
    EXPECT_TRUE(store_sees("HEAD", "/bucket/d/never2"));
    // A file read before answers from what the mount holds.
    EXPECT_EQ(read_within(mnt_ / "d" / "f", 20s), std::optional<std::string>("cached\n"));
    // Waiters that are killed or told to end are gone, although the store never answers.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    EXPECT_EQ(exit_within(first, 10s), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(exit_within(second, 10s), std::optional<int>(128 + SIGTERM));

    store().reset();
}

// Whether the store holds a request it never answers whose URL contains `part`, within `limit`.
bool store_hangs_on(const std::string& part, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& entry : store().request_log())
            if (entry.value("fault", "") == "hang" && entry.value("url", "").find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// What a process does on the mount while the store stalls: `prepare` before the stall, `act`
// during it, whose request waits for a store request with `store_part` in its URL; the
// process is then ended by `signal`. Both run in the process (0 or an errno).
struct StalledCall {
    std::string what;
    std::string store_part;
    int signal;
    std::function<int()> prepare;
    std::function<int()> act;
};

// Forks a process that runs `call.prepare`, says so with a byte on `ready` (and ends if it
// failed), waits for a byte on `go` and ends with what `call.act` returns.
pid_t start_stalled_call(const StalledCall& call, int ready, int go) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int failed = call.prepare();
        char byte = 'r';
        if (::write(ready, &byte, 1) != 1 || failed) ::_exit(failed ? failed : 126);
        if (::read(go, &byte, 1) != 1) ::_exit(126);
        ::_exit(call.act());
    }
    return pid;
}

// One StalledCall in a process of its own, with the pipes that pace it.
struct PacedCall {
    int ready[2]{-1, -1};
    int go[2]{-1, -1};
    pid_t pid = -1;
    // Starts the process and waits until its `prepare` is done.
    bool start(const StalledCall& call) {
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
        pid = start_stalled_call(call, ready[1], go[0]);
        char byte = 0;
        return pid > 0 && ::read(ready[0], &byte, 1) == 1;
    }
    // Lets it run `act`.
    bool act() const { return ::write(go[1], "g", 1) == 1; }
    ~PacedCall() {
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            if (fd >= 0) ::close(fd);
    }
};

// Every call that waits for a stalled store can be ended by a signal, whatever it waits in:
// a read of a file not cached, a listing not made yet, a close that uploads, the statistics,
// a change of times or of an extended attribute, and each change of names whose lookups the
// mount answered before the stall. Once the store answers again the mount works, the closed
// file's bytes reach the store and the renamed file is under one of its names.
TEST_F(ProgramMount, EveryCallWaitingOnAStalledStoreCanBeKilled) {
    auto env = credentials();
    // Requests left hanging when the stall ends are retried within the test's bounds.
    env.push_back("UNSTABLE_QUORVANITE_READ_TIMEOUT=30");
    auto writer = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"), {.env = env});
    ASSERT_EQ(writer.status, 0) << writer.err;
    const pid_t first_daemon = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    // A directory of its own for each change of names: the kernel holds a directory while one
    // changes its names, and would hold the others up before they reach the mount.
    for (const char* dir : {"d", "e", "s", "p", "u", "r/olddir", "m"}) std::filesystem::create_directories(mnt_ / dir);
    for (const char* name : {"d/f", "e/x", "times", "attrs", "u/gone", "m/moving"})
        ASSERT_TRUE(io_util::write_file(mnt_ / name, "data\n").has_value());
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    ASSERT_EQ(wait_exit(first_daemon), 0);

    // Names once known stay so: the calls below go to the store for nothing else.
    auto args = mount_args("s3://bucket/", dir_.path() / "local2");
    args.insert(args.begin(), {"--metadata-ttl", "indefinite"});
    const pid_t daemon = mount_daemon(args, env);
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    // The names are known before the stall; no content, listing or statistics are.
    for (const char* name : {"d/f", "e", "times", "attrs", "s", "p", "u/gone", "r/olddir", "m/moving"}) {
        struct stat st{};
        ASSERT_EQ(::stat((mnt_ / name).c_str(), &st), 0) << name;
    }
    Pinned known({mnt_ / "d/f", mnt_ / "e", mnt_ / "times", mnt_ / "attrs", mnt_ / "s", mnt_ / "p", mnt_ / "u/gone",
                        mnt_ / "r/olddir", mnt_ / "m/moving"});
    ASSERT_TRUE(known.all());
    // So are the names the changes below make: absent.
    for (const char* name : {"d/newdir", "s/link", "p/pipe", "m/moved"}) {
        struct stat st{};
        ASSERT_EQ(::stat((mnt_ / name).c_str(), &st), -1) << name;
        ASSERT_EQ(errno, ENOENT) << name;
    }

    const std::string root = mnt_.string();
    const auto errno_of = [](bool ok) { return ok ? 0 : errno; };
    const auto none = [] { return 0; };
    int written = -1;  // the close case's descriptor, in its own process
    const std::vector<StalledCall> calls{
        // Past the page cache, whose reads a kill ends on its own: the read waits for its answer.
        {"read of a file not cached", "/bucket/d/f", SIGKILL, none,
         [&] {
             const int fd = ::open((root + "/d/f").c_str(), O_RDONLY | O_DIRECT);
             if (fd < 0) return errno;
             alignas(4096) static char buf[4096];
             return errno_of(::read(fd, buf, sizeof buf) >= 0);
         }},
        {"listing of a directory not listed yet", "prefix=e", SIGTERM, none,
         [&] {
             const int fd = ::open((root + "/e").c_str(), O_RDONLY | O_DIRECTORY);
             if (fd < 0) return errno;
             char buf[4096];
             return errno_of(::syscall(SYS_getdents64, fd, buf, sizeof buf) >= 0);
         }},
        {"close of a written file", "/bucket/closed", SIGKILL,
         [&] {
             written = ::open((root + "/closed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             return errno_of(written >= 0 && ::write(written, "kept\n", 5) == 5);
         },
         [&] { return errno_of(::close(written) == 0); }},
        {"statistics", "capacity", SIGTERM, none,
         [&] {
             struct statfs sfs{};
             return errno_of(::statfs(root.c_str(), &sfs) == 0);
         }},
        {"change of times", "/bucket/times", SIGKILL, none,
         [&] {
             const timespec times[2] = {{981173106, 0}, {981173106, 0}};
             return errno_of(::utimensat(AT_FDCWD, (root + "/times").c_str(), times, 0) == 0);
         }},
        {"change of an extended attribute", "/bucket/attrs", SIGTERM, none,
         [&] { return errno_of(::setxattr((root + "/attrs").c_str(), "user.note", "v", 1, 0) == 0); }},
        {"making of a directory", "/bucket/d/newdir/", SIGKILL, none,
         [&] { return errno_of(::mkdir((root + "/d/newdir").c_str(), 0755) == 0); }},
        {"making of a link", "/bucket/s/link", SIGTERM, none,
         [&] { return errno_of(::symlink("target", (root + "/s/link").c_str()) == 0); }},
        {"making of a pipe", "/bucket/p/pipe", SIGKILL, none,
         [&] { return errno_of(::mkfifo((root + "/p/pipe").c_str(), 0644) == 0); }},
        {"removal of a file", "/bucket/u/gone", SIGTERM, none,
         [&] { return errno_of(::unlink((root + "/u/gone").c_str()) == 0); }},
        {"removal of a directory", "olddir", SIGKILL, none,
         [&] { return errno_of(::rmdir((root + "/r/olddir").c_str()) == 0); }},
        {"rename of a file", "/bucket/m/moved", SIGTERM, none,
         [&] { return errno_of(::rename((root + "/m/moving").c_str(), (root + "/m/moved").c_str()) == 0); }},
    };

    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (const auto& call : calls) {
        pids.push_back(start_stalled_call(call, ready[1], go[0]));
        left.pids.push_back(pids.back());
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << call.what;
    }
    store().add_faults({{{"kind", "hang"}, {"times", 1000000}}});
    const std::string gos(calls.size(), 'g');
    ASSERT_EQ(::write(go[1], gos.data(), gos.size()), static_cast<ssize_t>(gos.size()));
    for (const auto& call : calls) EXPECT_TRUE(store_hangs_on(call.store_part)) << call.what;
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(::kill(pids[i], calls[i].signal), 0);
    // One bound for all, well below the store's read time-out that would end them too.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto left_s = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(exit_within(pids[i], std::max(left_s, 1s)), std::optional<int>(128 + calls[i].signal)) << calls[i].what;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    store().reset();
    EXPECT_EQ(read_within(mnt_ / "d" / "f", 120s), std::optional<std::string>("data\n"));
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(mnt_ / "e")) listed.push_back(entry.path().filename());
    EXPECT_EQ(listed, std::vector<std::string>{"x"});
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 180s), std::optional<int>(0));

    // A mount that starts afresh reads what the killed close had written.
    auto again = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local3"), {.env = env});
    ASSERT_EQ(again.status, 0) << again.err;
    const pid_t last = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    KillOnExit last_left{{last}};
    EXPECT_EQ(read_within(mnt_ / "closed", 60s), std::optional<std::string>("kept\n"));
    // The interrupted rename took effect or not, but the file is under exactly one name.
    const bool at_source = std::filesystem::exists(mnt_ / "m" / "moving");
    EXPECT_NE(at_source, std::filesystem::exists(mnt_ / "m" / "moved"));
    EXPECT_EQ(read_within(mnt_ / "m" / (at_source ? "moving" : "moved"), 60s), std::optional<std::string>("data\n"));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(last, 60s), std::optional<int>(0));
}

// A close uploading to a stalled store holds its file: a change of an extended attribute, a
// truncation and an open of the same file wait for it. Each ends within 2 s of SIGKILL or
// SIGTERM, and a caller whose handled signal interrupts it is told EINTR as soon: nothing was
// done. Nothing they asked for happens once the store answers again: the close stores its
// bytes, which keep their length and gain no attribute.
TEST_F(ProgramMount, CallsWaitingForAFileWhoseCloseUploadsEndAtASignal) {
    const pid_t daemon = mount_through_stalls();
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    const std::string held = (mnt_ / "held").string();
    const auto made = io_util::write_file(held, "before\n");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    Pinned known({mnt_ / "held"});
    ASSERT_TRUE(known.all());

    int written = -1;
    const StalledCall close_call{"close of the written file", "/bucket/held", SIGKILL,
                                 [&] {
                                     written = ::open(held.c_str(), O_WRONLY | O_TRUNC);
                                     return written >= 0 && ::write(written, "stored bytes\n", 13) == 13 ? 0 : errno;
                                 },
                                 [&] { return ::close(written) == 0 ? 0 : errno; }};
    PacedCall closer;
    ASSERT_TRUE(closer.start(close_call));
    left.pids.push_back(closer.pid);
    store().add_faults({{{"kind", "hang"}, {"path", "/bucket/held"}, {"times", 1000000}}});
    ASSERT_TRUE(closer.act());
    ASSERT_TRUE(store_hangs_on("/bucket/held"));

    const auto errno_of = [](bool ok) { return ok ? 0 : errno; };
    const std::vector<std::pair<std::string, std::function<int()>>> waits{
        {"change of an extended attribute",
         [&] { return errno_of(::setxattr(held.c_str(), "user.note", "v", 1, 0) == 0); }},
        {"truncation", [&] { return errno_of(::truncate(held.c_str(), 0) == 0); }},
        {"open", [&] {
             const int fd = ::open(held.c_str(), O_RDONLY);
             return errno_of(fd >= 0);
         }},
    };
    // Per call: one SIGKILLed, one SIGTERMed and one whose SIGUSR1 a handler takes (without
    // restarting the call), which ends with the call's errno.
    constexpr int kSignals[] = {SIGKILL, SIGTERM, SIGUSR1};
    struct Waiter {
        std::string what;
        int signal;
        pid_t pid;
    };
    std::vector<Waiter> waiters;
    for (const auto& [what, call] : waits) {
        for (int signal : kSignals) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                struct sigaction handled{};
                handled.sa_handler = [](int) {};
                ::sigaction(SIGUSR1, &handled, nullptr);
                ::_exit(call());
            }
            left.pids.push_back(pid);
            waiters.push_back({what, signal, pid});
        }
    }
    // Each reaches the mount and waits there (none can end while the close holds the file).
    std::this_thread::sleep_for(2s);
    for (const auto& w : waiters) EXPECT_EQ(::waitpid(w.pid, nullptr, WNOHANG), 0) << w.what << " ended early";
    for (const auto& w : waiters) ASSERT_EQ(::kill(w.pid, w.signal), 0);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (const auto& w : waiters) {
        const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(exit_within(w.pid, std::max(left_ms, 1ms)), std::optional<int>(w.signal == SIGUSR1 ? EINTR : 128 + w.signal))
            << w.what << " signalled " << w.signal;
    }

    store().reset();
    EXPECT_EQ(exit_within(closer.pid, 120s), std::optional<int>(0));
    EXPECT_EQ(read_within(mnt_ / "held", 60s), std::optional<std::string>("stored bytes\n"));
    char value[8];
    EXPECT_EQ(::getxattr(held.c_str(), "user.note", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

TEST_F(ProgramMount, RequestTimeoutBoundsAStalledStoreWithOneEndpoint) {
    auto args = mount_args("s3://bucket/", dir_.path() / "local");
    args.insert(args.begin(), {"--request-timeout", "2"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);

    store().add_faults({{{"kind", "hang"}, {"times", 1000000}}});
    const pid_t waiter = start_stat(mnt_ / "never");
    KillOnExit left{{waiter}};
    // The stat fails (an I/O error) once the time-out passes; the store never answers.
    EXPECT_EQ(exit_within(waiter, 60s), std::optional<int>(EIO));
    store().reset();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(daemon), 0);
}

// A process that runs `body` and exits with what it returns.
pid_t start_process(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// A process that reads `fd` from its start: exits 0 when it reads `expected`, 1 on other
// bytes, the errno when the read fails.
pid_t start_read_of(int fd, const std::string& expected) {
    return start_process([&] {
        char got[64];
        const ssize_t n = ::pread(fd, got, sizeof got, 0);
        if (n < 0) return errno;
        return std::string(got, static_cast<std::size_t>(n)) == expected ? 0 : 1;
    });
}

// Whether `pid` waits for an answer of a FUSE server within `limit`, in a kernel function whose
// name holds `in` (the request's own), as its kernel stack shows.
bool waits_for_fuse_answer(pid_t pid, std::string_view in, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const std::filesystem::path stack = "/proc/" + std::to_string(pid) + "/stack";
    while (std::chrono::steady_clock::now() < until) {
        const std::string frames = io_util::read_file(stack).value_or("");
        if (frames.find("request_wait_answer") != std::string::npos && frames.find(in) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A close that wrote nothing after its truncation leaves its upload to whoever needs the file
// next, while another descriptor keeps the handle: opens of the file wait for that upload on a
// stalled store, a writer's and then readers'. Each ends within 2 s of SIGKILL or SIGTERM, and
// a caller whose handled signal interrupts it is told EINTR as soon. None leaves its handle
// behind: once the store answers again, the close's upload is the only one the stall leaves,
// and the file is written, closed and unmounted as ever.
TEST_F(ProgramMount, AnOpenWaitingForTheUploadOfAClosedWriterEndsAtASignal) {
    const pid_t daemon = mount_through_stalls();
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    const std::string held = (mnt_ / "held").string();
    ASSERT_TRUE(io_util::write_file(held, "before\n").has_value());
    Pinned known({mnt_ / "held"});
    ASSERT_TRUE(known.all());

    // A process of its own keeps the handle: the openers below inherit no descriptor of it,
    // whose close at their end would wait for the upload too.
    int kept = -1;
    const StalledCall keeper{"close of the last descriptor", "/bucket/held", 0,
                             [&] {
                                 const int truncated = ::open(held.c_str(), O_WRONLY | O_TRUNC);
                                 kept = truncated >= 0 ? ::dup(truncated) : -1;
                                 return kept >= 0 && ::close(truncated) == 0 ? 0 : errno;
                             },
                             [&] { return ::close(kept) == 0 ? 0 : errno; }};
    PacedCall holder;
    ASSERT_TRUE(holder.start(keeper));
    left.pids.push_back(holder.pid);
    store().add_faults({{{"kind", "hang"}, {"path", "/bucket/held"}, {"times", 1000000}}});

    struct Round {
        int flags;
        int signal;  // SIGUSR1 is handled (without restarting the call): the open ends with its errno
    };
    // The first open starts the upload; a writer first, which would truncate the file anew
    // were it to go on once the store answers.
    const Round rounds[] = {{O_WRONLY | O_TRUNC, SIGKILL}, {O_RDONLY, SIGTERM}, {O_RDWR, SIGUSR1}, {O_RDONLY, SIGKILL}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(::testing::Message() << "flags " << round.flags << ", signal " << round.signal);
        const pid_t opener = ::fork();
        if (opener == 0) {
            struct sigaction handled{};
            handled.sa_handler = [](int) {};
            ::sigaction(SIGUSR1, &handled, nullptr);
            ::_exit(::open(held.c_str(), round.flags) >= 0 ? 0 : errno);
        }
        left.pids.push_back(opener);
        ASSERT_TRUE(waits_for_fuse_answer(opener, "fuse_open", 30s));
        if (&round == &rounds[0]) {
            ASSERT_TRUE(store_hangs_on("/bucket/held"));
        }
        // It waits (in the mount) for the upload; nothing else holds the file.
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::waitpid(opener, nullptr, WNOHANG), 0) << "ended early";
        ASSERT_EQ(::kill(opener, round.signal), 0);
        EXPECT_EQ(exit_within(opener, 2s), std::optional<int>(round.signal == SIGUSR1 ? EINTR : 128 + round.signal));
    }

    store().reset();
    EXPECT_EQ(read_within(held, 120s), std::optional<std::string>(""));
    ASSERT_TRUE(holder.act());
    EXPECT_EQ(exit_within(holder.pid, 60s), std::optional<int>(0));
    const auto rewritten = io_util::write_file(held, "after\n");
    EXPECT_TRUE(rewritten.has_value()) << rewritten.error().message();
    EXPECT_EQ(read_within(held, 60s), std::optional<std::string>("after\n"));
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
    // The lengths stored: the close's empty file, then the rewrite; no interrupted open stored.
    std::vector<std::string> stored;
    for (const auto& entry : store().request_log()) {
        const std::string url = entry.value("url", "");
        if (entry.value("method", "") != "PUT" || (url != "/bucket/held" && !url.starts_with("/bucket/held?"))) continue;
        const auto& headers = entry["headers"];
        stored.push_back(headers.value("x-amz-decoded-content-length", headers.value("content-length", std::string("?"))));
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"0", "6"}));
}

// Other processes hold the descriptor of a writer whose upload waits for a stalled store: the
// upload of a close that wrote (which holds the file), or of one that wrote nothing after its
// truncation, started by an open that was then killed (which holds only the handle). A holder
// that is killed or told to end closes the descriptor on its way out and is gone within 2 s;
// a live holder's close that follows is told EINTR as soon at its handled signal: neither has
// an upload of its own to report, nor holds up the file. Once the store answers, the writer's
// bytes are stored.
TEST_F(ProgramMount, HoldersOfAnUploadingWritersDescriptorEndAtASignal) {
    const pid_t daemon = mount_through_stalls();
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    const auto errno_of = [](bool ok) { return ok ? 0 : errno; };

    struct Round {
        std::string name;
        std::string written;  // nothing: the upload waits for an open
    };
    for (const Round& round : {Round{"wrote", "stored bytes\n"}, Round{"truncated", ""}}) {
        SCOPED_TRACE(round.name);
        const std::string path = (mnt_ / round.name).string();
        ASSERT_TRUE(io_util::write_file(path, "before\n").has_value());
        Pinned known({path});
        ASSERT_TRUE(known.all());

        // The holders are made the test's children (CLONE_PARENT), so that it sees them end
        // while the writer waits in its close; their pids come through `holders`. Each closes
        // the descriptor at a byte on `go` and ends with the close's errno.
        int holders[2];
        int go[2];
        ASSERT_EQ(::pipe(holders), 0);
        ASSERT_EQ(::pipe(go), 0);
        constexpr int kHolders = 3;
        int fd = -1;
        const StalledCall writer{"close of the writer", "/bucket/" + round.name, 0,
                                 [&] {
                                     fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                                     if (fd < 0 || ::write(fd, round.written.data(), round.written.size()) < 0)
                                         return errno;
                                     for (int i = 0; i < kHolders; ++i) {
                                         const long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr,
                                                                    nullptr, nullptr, nullptr);
                                         if (pid == 0) {
                                             struct sigaction handled{};
                                             handled.sa_handler = [](int) {};
                                             ::sigaction(SIGUSR1, &handled, nullptr);
                                             char byte = 0;
                                             if (::read(go[0], &byte, 1) != 1) ::_exit(126);
                                             ::_exit(errno_of(::close(fd) == 0));
                                         }
                                         const pid_t holder = static_cast<pid_t>(pid);
                                         if (pid < 0 || ::write(holders[1], &holder, sizeof holder) != sizeof holder)
                                             return errno;
                                     }
                                     return 0;
                                 },
                                 [&] { return errno_of(::close(fd) == 0); }};
        PacedCall closer;
        ASSERT_TRUE(closer.start(writer));
        left.pids.push_back(closer.pid);
        pid_t held_by[kHolders];
        for (pid_t& holder : held_by) {
            ASSERT_EQ(::read(holders[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
            left.pids.push_back(holder);
        }
        store().add_faults({{{"kind", "hang"}, {"path", "/bucket/" + round.name}, {"times", 1000000}}});
        ASSERT_TRUE(closer.act());
        if (round.written.empty()) {
            // The close leaves its upload to the file's next open, which is killed once it
            // started it.
            EXPECT_EQ(exit_within(closer.pid, 30s), std::optional<int>(0));
            const pid_t opener = start_process([&] { return errno_of(::open(path.c_str(), O_RDONLY) >= 0); });
            left.pids.push_back(opener);
            ASSERT_TRUE(waits_for_fuse_answer(opener, "fuse_open", 30s));
            ASSERT_TRUE(store_hangs_on("/bucket/" + round.name));
            ASSERT_EQ(::kill(opener, SIGKILL), 0);
            EXPECT_EQ(exit_within(opener, 2s), std::optional<int>(128 + SIGKILL));
        } else {
            ASSERT_TRUE(store_hangs_on("/bucket/" + round.name));
        }

        for (int signal : {SIGKILL, SIGTERM}) {
            const pid_t holder = held_by[signal == SIGKILL ? 0 : 1];
            ASSERT_EQ(::kill(holder, signal), 0);
            EXPECT_EQ(exit_within(holder, 2s), std::optional<int>(128 + signal)) << "signalled " << signal;
        }
        const pid_t live = held_by[2];
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ASSERT_TRUE(waits_for_fuse_answer(live, "fuse_flush", 30s));
        ASSERT_EQ(::kill(live, SIGUSR1), 0);
        const auto live_end = exit_within(live, 2s);
        EXPECT_EQ(live_end, std::optional<int>(EINTR));

        store().reset();
        if (!live_end) {
            EXPECT_TRUE(exit_within(live, 120s).has_value());
        }
        if (!round.written.empty()) {
            EXPECT_EQ(exit_within(closer.pid, 120s), std::optional<int>(0));
        }
        EXPECT_EQ(read_within(path, 60s), std::optional<std::string>(round.written));
        for (int p : {holders[0], holders[1], go[0], go[1]}) ::close(p);
    }
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// A process of the test's own that makes one call on the mount at a time and answers with its
// errno (0 for none): 'o' opens `path` with `flags`, 'w' writes a byte through that descriptor.
// It ends, closing the descriptor, once let go.
class MountCaller {
public:
    MountCaller(const std::string& path, int flags) {
        if (::pipe(to_) != 0 || ::pipe(from_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_[1]);
            ::close(from_[0]);
            int fd = -1;
            char call = 0;
            while (::read(to_[0], &call, 1) == 1) {
                int result = 0;
                if (call == 'o') {
                    fd = ::open(path.c_str(), flags);
                    result = fd >= 0 ? 0 : errno;
                } else {
                    result = ::write(fd, "x", 1) == 1 ? 0 : errno;
                }
                if (::write(from_[1], &result, sizeof result) != sizeof result) ::_exit(126);
            }
            ::_exit(0);
        }
        ::close(to_[0]);
        ::close(from_[1]);
        to_[0] = from_[1] = -1;
    }
    MountCaller(const MountCaller&) = delete;
    MountCaller& operator=(const MountCaller&) = delete;
    ~MountCaller() { let_go(); }
    pid_t pid() const noexcept { return pid_; }
    // The errno of `call`, if it ends within `limit`.
    std::optional<int> call(char call, std::chrono::milliseconds limit) const {
        if (::write(to_[1], &call, 1) != 1) return std::nullopt;
        pollfd answer{from_[0], POLLIN, 0};
        int result = 0;
        if (::poll(&answer, 1, static_cast<int>(limit.count())) != 1 ||
            ::read(from_[0], &result, sizeof result) != sizeof result)
            return std::nullopt;
        return result;
    }
    void let_go() {
        for (int* fd : {&to_[0], &to_[1], &from_[0], &from_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    int to_[2]{-1, -1};
    int from_[2]{-1, -1};
    pid_t pid_ = -1;
};

// A close that wrote nothing after its truncation leaves its upload to whoever needs the file
// next, while another process keeps the descriptor, and the store refuses that upload. A call
// that waited for it to write fails (EIO) and keeps nothing of the file: an open for writing,
// the first write of a write open made beside the writer, and the first write of a read-write
// open made beside it; a read open has nothing to upload and opens what the store holds. Once
// the store answers and the keeper is gone, a read open reads the stored file and a new writer
// writes it at once, whatever the waiter still holds.
TEST_F(ProgramMount, ACallThatWaitedForAFailedUploadKeepsNoClaimOfTheFile) {
    // A refused upload fails within a second or so.
    const auto config = dir_.path() / "config.yaml";
    ASSERT_TRUE(io_util::write_file(config, "version: \"1.0\"\nio_retry_timeout: 1\n").has_value());
    auto args = mount_args("s3://bucket/", dir_.path() / "local");
    args.insert(args.begin(), {"--config", config.string(), "--metadata-ttl", "indefinite"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    const auto errno_of = [](bool ok) { return ok ? 0 : errno; };

    struct Row {
        std::string name;
        int beside_flags;  // a descriptor opened while the truncating writer writes; 0: none
        std::function<int(const std::string&)> wait;  // another process's call, in a process of its own
        int waited;                                    // what the call gives
    };
    const std::vector<Row> rows{
        {"open-for-writing", 0,
         [&](const std::string& path) { return errno_of(::open(path.c_str(), O_WRONLY | O_TRUNC) >= 0); }, EIO},
        {"open-for-reading", 0, [&](const std::string& path) { return errno_of(::open(path.c_str(), O_RDONLY) >= 0); },
         0},
        {"first-write-of-a-writer", O_WRONLY, {}, EIO},
        {"first-write-of-a-reader", O_RDWR, {}, EIO},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = (mnt_ / row.name).string();
        ASSERT_TRUE(io_util::write_file(path, "before\n").has_value());
        std::optional<MountCaller> beside;
        if (row.beside_flags) {
            beside.emplace(path, row.beside_flags);
            left.pids.push_back(beside->pid());
        }
        const int truncated = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(truncated, 0) << std::strerror(errno);
        if (beside) {
            ASSERT_EQ(beside->call('o', 30s), std::optional<int>(0));
        }
        int keep[2];
        ASSERT_EQ(::pipe(keep), 0);
        const pid_t keeper = start_process([&] {
            char byte = 0;
            ::close(keep[1]);
            return static_cast<int>(::read(keep[0], &byte, 1));
        });
        left.pids.push_back(keeper);
        ::close(keep[0]);
        ASSERT_EQ(::close(truncated), 0);

        store().add_faults({{{"kind", "500"}, {"method", "PUT"}, {"path", "/bucket/" + row.name}, {"times", 1000000}}});
        if (beside) {
            EXPECT_EQ(beside->call('w', 60s), std::optional<int>(EIO));
        } else {
            const pid_t waiter = start_process([&] { return row.wait(path); });
            left.pids.push_back(waiter);
            EXPECT_EQ(exit_within(waiter, 60s), std::optional<int>(row.waited));
        }
        EXPECT_TRUE(store_saw_put("/bucket/" + row.name));
        store().reset();
        ::close(keep[1]);
        EXPECT_EQ(exit_within(keeper, 30s), std::optional<int>(0));

        const pid_t reader = start_process([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0) return errno;
            char got[16];
            const ssize_t n = ::read(fd, got, sizeof got);
            return n < 0 ? errno : std::string(got, static_cast<std::size_t>(n)) == "before\n" ? 0 : 1;
        });
        left.pids.push_back(reader);
        EXPECT_EQ(exit_within(reader, 20s), std::optional<int>(0));
        const pid_t writer = start_process([&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) return errno;
            if (::write(fd, "after\n", 6) != 6) return errno;
            return errno_of(::close(fd) == 0);
        });
        left.pids.push_back(writer);
        EXPECT_EQ(exit_within(writer, 20s), std::optional<int>(0));
        if (beside) {
            beside->let_go();
            EXPECT_EQ(exit_within(beside->pid(), 30s), std::optional<int>(0));
        }
        EXPECT_EQ(read_within(path, 20s), std::optional<std::string>("after\n"));
    }
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// The store's probe of its extensions never ends while the mount's first requests that need
// one wait for it: a rename, a note's create, a flock, an unlink of a file open for reading
// (moved aside by a rename) and a listing (with metadata). Waiters that are killed or told to
// end are gone at once, although the probe runs on, and what they would change is unchanged;
// the mount serves on.
TEST_F(ProgramMount, WaitersForAStalledProbeOfTheStoresExtensionsCanBeKilled) {
    // Files the probing mount did not write: it holds no copy of them, and has not listed them.
    auto writer = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"),
                                              {.env = credentials()});
    ASSERT_EQ(writer.status, 0) << writer.err;
    const pid_t first_daemon = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    for (const char* dir : {"sub", "other"}) std::filesystem::create_directories(mnt_ / dir);
    for (const char* name : {"sub/kept", "other/x"}) ASSERT_TRUE(io_util::write_file(mnt_ / name, "kept\n").has_value());
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    ASSERT_EQ(wait_exit(first_daemon), 0);

    // Every request of the probe (it works under the mount's lost+found prefix) hangs.
    store().add_faults({{{"kind", "hang"}, {"path", "/bucket/.orvek-lostfound/"}, {"times", 1000000}}});
    auto parent = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local"),
                                              {.env = credentials()});
    ASSERT_EQ(parent.status, 0) << parent.err;
    const pid_t daemon = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    ASSERT_TRUE(io_util::write_file(mnt_ / "f", "stored\n").has_value());

    const auto source = mnt_ / "f";
    const auto target = mnt_ / "moved";
    const auto note = mnt_ / ".orvek" / "annot" / "f" / "@n";
    const auto kept = mnt_ / "sub" / "kept";
    // Open for reading while it is unlinked: its object is moved aside, not deleted.
    const int reading = ::open(kept.c_str(), O_RDONLY);
    ASSERT_GE(reading, 0) << std::strerror(errno);
    // One at a time: a waiting rename holds the directory, and would hold up the others' paths.
    const pid_t noter = start_process([&] {
        const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return errno;
        const bool written = ::write(fd, "note\n", 5) == 5 && ::close(fd) == 0;
        return written ? 0 : errno;
    });
    left.pids.push_back(noter);
    ASSERT_TRUE(waits_for_fuse_answer(noter, "fuse_", 30s));
    const pid_t locker = start_process([&] {
        const int fd = ::open(source.c_str(), O_RDONLY);
        if (fd < 0) return errno;
        return ::flock(fd, LOCK_EX) == 0 ? 0 : errno;
    });
    left.pids.push_back(locker);
    ASSERT_TRUE(waits_for_fuse_answer(locker, "fuse_setlk", 30s));
    const pid_t unlinker = start_process([&] { return ::unlink(kept.c_str()) == 0 ? 0 : errno; });
    left.pids.push_back(unlinker);
    ASSERT_TRUE(waits_for_fuse_answer(unlinker, "fuse_unlink", 30s));
    const pid_t lister = start_process([&] {
        const int fd = ::open((mnt_ / "other").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return errno;
        char buf[4096];
        return ::syscall(SYS_getdents64, fd, buf, sizeof buf) >= 0 ? 0 : errno;
    });
    left.pids.push_back(lister);
    ASSERT_TRUE(waits_for_fuse_answer(lister, "fuse_", 30s));
    const pid_t mover = start_process([&] { return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno; });
    left.pids.push_back(mover);
    ASSERT_TRUE(waits_for_fuse_answer(mover, "fuse_rename", 30s));

    // `timeout` sends SIGTERM; SIGKILL ends what ignores it. Well within the probe's own time-out.
    ASSERT_EQ(::kill(mover, SIGKILL), 0);
    ASSERT_EQ(::kill(noter, SIGKILL), 0);
    ASSERT_EQ(::kill(locker, SIGTERM), 0);
    EXPECT_EQ(exit_within(mover, 5s), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(exit_within(noter, 5s), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(exit_within(locker, 5s), std::optional<int>(128 + SIGTERM));
    ASSERT_EQ(::kill(unlinker, SIGKILL), 0);
    ASSERT_EQ(::kill(lister, SIGTERM), 0);
    EXPECT_EQ(exit_within(unlinker, 5s), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(exit_within(lister, 5s), std::optional<int>(128 + SIGTERM));

    // The mount answers what needs no extension.
    ASSERT_TRUE(io_util::write_file(mnt_ / "g", "later\n").has_value());
    EXPECT_EQ(read_within(mnt_ / "g", 20s), std::optional<std::string>("later\n"));
    // Once the store answers, a rename is served after a probe of its own: the stalled probe
    // has ended by then, and with it every wait the killed callers left.
    store().reset();
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (::rename((mnt_ / "g").c_str(), (mnt_ / "h").c_str()) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_within(mnt_ / "h", 20s), std::optional<std::string>("later\n"));
    // Nothing the killed callers asked for was done.
    EXPECT_EQ(read_within(source, 20s), std::optional<std::string>("stored\n"));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(read_within(kept, 20s), std::optional<std::string>("kept\n"));
    ::close(reading);
}

// A note's create asks the store whether the note exists (its lookup only listed the notes):
// when that request never comes back, a killed creator is gone at once, and once the store
// answers again the mount serves the note.
TEST_F(ProgramMount, ACreateWaitingOnAStalledStoreCanBeKilled) {
    auto env = credentials();
    // The request left hanging is retried within the test's bounds once the store answers.
    env.push_back("UNSTABLE_QUORVANITE_READ_TIMEOUT=30");
    const pid_t daemon = mount_daemon(mount_args("s3://bucket/", dir_.path() / "local"), env);
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    ASSERT_TRUE(io_util::write_file(mnt_ / "f", "stored\n").has_value());

    store().add_faults({{{"kind", "hang"}, {"query", "annotationName="}, {"times", 1000000}}});
    const auto note = mnt_ / ".orvek" / "annot" / "f" / "@n";
    const pid_t creator = start_process([&] {
        const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT, 0644);
        return fd >= 0 ? 0 : errno;
    });
    left.pids.push_back(creator);
    ASSERT_TRUE(waits_for_fuse_answer(creator, "fuse_create_open", 30s));
    ASSERT_TRUE(store_hangs_on("annotationName="));
    ASSERT_EQ(::kill(creator, SIGKILL), 0);
    EXPECT_EQ(exit_within(creator, 5s), std::optional<int>(128 + SIGKILL));

    store().reset();
    ASSERT_TRUE(io_util::write_file(note, "note\n").has_value());
    EXPECT_EQ(read_within(note, 60s), std::optional<std::string>("note\n"));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// How many entries of the object cache under `local` (files `.data` in a shard directory)
// `daemon` holds open: the backing files of passthrough opens, which the kernel reads for them.
std::size_t cache_entries_held(pid_t daemon, const std::filesystem::path& local) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.extension() == ".data" && target.parent_path().parent_path() == local) ++n;
    }
    return n;
}

// A descriptor of `file` open for reading through passthrough (the daemon then holds more than
// `held_before` cache entries), or -1. The first open after a write can come while the writer's
// release, which the kernel sends after the close returns, is still on its way, and is then
// served as a cached open: such an open is closed and made again.
int open_through_passthrough(const std::filesystem::path& file, pid_t daemon, const std::filesystem::path& local,
                             std::size_t held_before = 0) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0 || cache_entries_held(daemon, local) > held_before) return fd;
        ::close(fd);
        std::this_thread::sleep_for(100ms);
    }
    return -1;
}

void ProgramMount::open_beside_reader(const std::vector<std::string>& env, pid_t& daemon, int& reader, int& rw) const {
    const auto local = dir_.path() / "local";
    auto args = mount_args("s3://bucket/", local);
    args.insert(args.begin(), {"--metadata-ttl", "minimal", "--local-size", "1Gi"});
    daemon = mount_daemon(args, env);
    ASSERT_GT(daemon, 0);
    const auto file = mnt_ / "shared";
    ASSERT_TRUE(io_util::write_file(file, "first version\n").has_value());
    reader = open_through_passthrough(file, daemon, local);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    rw = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
}

// The bodies of the objects the store holds under the lost-and-found prefix.
std::vector<std::string> lost_and_found_bodies() {
    std::vector<std::string> bodies;
    const auto listing = orvek_testing::http_call(store().port(), "GET", "/bucket?list-type=2&prefix=.orvek-lostfound%2F");
    EXPECT_EQ(listing.status, 200) << listing.body;
    for (std::size_t at = 0; (at = listing.body.find("<Key>", at)) != std::string::npos;) {
        at += 5;
        const auto end = listing.body.find("</Key>", at);
        if (end == std::string::npos) break;
        bodies.push_back(orvek_testing::http_call(store().port(), "GET", "/bucket/" + listing.body.substr(at, end - at)).body);
    }
    return bodies;
}

// A read-write open beside a passthrough reader, once another client stored a newer version and
// an open of the name took it, keeps the version it opened: its first write asks nothing of the
// store (every request naming the file hangs) and holds up no read of the same open file, the
// reader beside it reads what it wrote, and at its close the bytes go to the lost-and-found,
// never over the newer version the name holds.
TEST_F(ProgramMount, AnOpenOfAReplacedVersionWritesWithoutTheStoreAndItsBytesGoAside) {
    pid_t daemon = 0;
    int reader = -1;
    int rw = -1;
    open_beside_reader(credentials(), daemon, reader, rw);
    KillOnExit left{{daemon}};
    if (HasFatalFailure()) return;
    const auto file = mnt_ / "shared";
    Pinned known({file});
    ASSERT_TRUE(known.all());
    const std::string newer = "second version, from another client\n";
    ASSERT_EQ(orvek_testing::http_call(store().port(), "PUT", "/bucket/shared", newer).status, 200);
    // An open asks the store: the name takes the other client's version.
    bool seen = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !(seen = io_util::read_file(file).value_or("") == newer) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(seen);

    store().add_faults({{{"kind", "hang"}, {"path", "/bucket/shared"}, {"times", 1000000}}});
    const pid_t writer = start_process([&] { return ::pwrite(rw, "W", 1, 0) == 1 ? 0 : errno; });
    left.pids.push_back(writer);
    EXPECT_EQ(exit_within(writer, 20s), std::optional<int>(0));
    const std::string written = "Wirst version\n";
    for (int fd : {rw, reader}) {
        const pid_t read = start_read_of(fd, written);
        left.pids.push_back(read);
        EXPECT_EQ(exit_within(read, 20s), std::optional<int>(0)) << (fd == rw ? "the writer's open" : "the reader");
    }

    store().reset();
    EXPECT_EQ(::close(rw), 0) << std::strerror(errno);
    EXPECT_EQ(orvek_testing::http_call(store().port(), "GET", "/bucket/shared").body, newer);
    const auto aside = lost_and_found_bodies();
    EXPECT_EQ(std::count(aside.begin(), aside.end(), written), 1) << aside.size() << " kept aside";
    EXPECT_EQ(read_within(file, 20s), std::optional<std::string>(newer));
    ::close(reader);
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// What the open `fd` reads from its start (up to 4 KiB), or the errno's text.
std::string held_content(int fd) {
    std::string got(4096, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
    if (n < 0) return std::strerror(errno);
    got.resize(static_cast<std::size_t>(n));
    return got;
}

// A change of a file's attributes through the mount (a copy of the object onto itself) stores a
// version of this mount's own, whose tag the copy's answer gives. Another client's version after
// it is still another client's: once a look past the metadata time-to-live (1 s) finds it, the
// name has a new inode, the opens made before read the version they opened, and what one of them
// writes goes to the lost-and-found, never over the newer version. So also when the change came
// after the other version landed, before any look found it. The opens are a cached read-write
// open, and a passthrough reader with a read-write open beside it.
TEST_F(ProgramMount, AnotherClientsVersionAfterAnAttributeChangeComesAsANewInode) {
    const auto local = dir_.path() / "local";
    auto args = mount_args("s3://bucket/", local);
    args.insert(args.begin(), {"--metadata-ttl", "1", "--local-size", "1Gi"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};

    struct Change {
        const char* name;
        int (*apply)(int fd);
    };
    const Change changes[] = {
        {"chmod", [](int fd) { return ::fchmod(fd, 0600); }},
        {"utime",
         [](int fd) {
             const struct timespec times[2] = {{1000, 0}, {2000, 0}};
             return ::futimens(fd, times);
         }},
        {"setxattr", [](int fd) { return ::fsetxattr(fd, "user.note", "v", 1, 0); }},
    };
    struct Case {
        std::string file;
        const Change* change;
        bool passthrough;
        bool after_other;  // the change comes after the other client's version landed
        std::string body;
        int reader = -1;  // the passthrough reader, if any
        int rw = -1;
        ino_t ino = 0;
    };
    std::vector<Case> cases;
    for (const auto& change : changes)
        for (const bool passthrough : {false, true})
            cases.push_back({fmt::format("{}-{}", change.name, passthrough ? "passthrough" : "cached"), &change,
                             passthrough, false, {}});
    for (const bool passthrough : {false, true})
        cases.push_back({fmt::format("late-chmod-{}", passthrough ? "passthrough" : "cached"), &changes[0], passthrough,
                         true, {}});
    struct Closer {
        std::vector<Case>& cases;
        ~Closer() {
            for (auto& c : cases)
                for (int fd : {c.reader, c.rw})
                    if (fd >= 0) ::close(fd);
        }
    } closer{cases};

    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        c.body = "first version of " + c.file + "\n";
        const auto file = mnt_ / c.file;
        ASSERT_TRUE(io_util::write_file(file, c.body).has_value());
        if (c.passthrough) {
            c.reader = open_through_passthrough(file, daemon, local, cache_entries_held(daemon, local));
            ASSERT_GE(c.reader, 0) << std::strerror(errno);
        }
        c.rw = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(c.rw, 0) << std::strerror(errno);
        EXPECT_EQ(held_content(c.passthrough ? c.reader : c.rw), c.body);
        struct stat st{};
        ASSERT_EQ(::fstat(c.rw, &st), 0);
        c.ino = st.st_ino;
    }
    const std::string newer = "second version, from another client\n";
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto put = [&] { return orvek_testing::http_call(store().port(), "PUT", "/bucket/" + c.file, newer).status; };
        if (c.after_other) {
            ASSERT_EQ(put(), 200);
        }
        EXPECT_EQ(c.change->apply(c.rw), 0) << std::strerror(errno);
        if (!c.after_other) {
            ASSERT_EQ(put(), 200);
        }
    }
    std::this_thread::sleep_for(1500ms);

    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        struct stat st{};
        ASSERT_EQ(::stat((mnt_ / c.file).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_NE(st.st_ino, c.ino) << "the name kept the inode the opens have";
        EXPECT_EQ(held_content(c.passthrough ? c.reader : c.rw), c.body) << "the open reads its version";
        ASSERT_EQ(::pwrite(c.rw, "XX", 2, 0), 2) << std::strerror(errno);
        EXPECT_EQ(::close(std::exchange(c.rw, -1)), 0) << std::strerror(errno);
    }
    const auto aside = lost_and_found_bodies();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(orvek_testing::http_call(store().port(), "GET", "/bucket/" + c.file).body, newer);
        EXPECT_EQ(std::count(aside.begin(), aside.end(), "XX" + c.body.substr(2)), 1) << aside.size() << " kept aside";
        EXPECT_EQ(read_within(mnt_ / c.file, 20s), std::optional<std::string>(newer));
    }
    for (auto& c : cases)
        if (c.reader >= 0) ::close(std::exchange(c.reader, -1));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// Two read-write opens beside a passthrough reader: one only reads, the other writes through a
// shared mapping, and the local directory's size cap leaves no room to store those bytes (their
// upload would take a second copy of the file beside its cache entry). Which open's mapping wrote
// cannot be told, so the close of the open that only read returns 0: a close that wrote nothing
// reports no write's failure. Nothing the mapping wrote is lost: the store holds it once the
// mount has ended.
TEST_F(ProgramMount, ACloseOfAnOpenThatOnlyReadReportsNoFailureToStoreAnotherOpensMapping) {
    constexpr std::size_t kSize = 4 << 20;
    const auto local = dir_.path() / "local";
    auto args = mount_args("s3://bucket/", local);
    args.insert(args.begin(), {"--metadata-ttl", "minimal", "--local-size", std::to_string(kSize * 3 / 2)});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    const auto file = mnt_ / "shared";
    const std::string body(kSize, 'p');
    ASSERT_TRUE(io_util::write_file(file, body).has_value());
    const int reader = open_through_passthrough(file, daemon, local);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int only_reads = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(only_reads, 0) << std::strerror(errno);
    EXPECT_EQ(held_content(only_reads), body.substr(0, 4096));
    const int maps = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(maps, 0) << std::strerror(errno);
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, maps, 0);
    ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
    static_cast<char*>(p)[10] = 'M';
    EXPECT_EQ(::msync(p, kSize, MS_SYNC), 0) << std::strerror(errno);
    ::munmap(p, kSize);

    EXPECT_EQ(::close(only_reads), 0) << std::strerror(errno);
    ::close(maps);
    ::close(reader);
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
    std::string want = body;
    want[10] = 'M';
    const auto stored = orvek_testing::http_call(store().port(), "GET", "/bucket/shared").body;
    EXPECT_EQ(stored.size(), want.size());
    EXPECT_TRUE(stored == want) << "the store lacks what the mapping wrote";
}

// A daemon mount that asks the store at every look, caches what it writes and gives up an upload
// the store refuses within a second or so; what the close that stores a file returns.
class ClosesThatStore : public ProgramMount {
protected:
    void SetUp() override {
        ProgramMount::SetUp();
        const auto config = dir_.path() / "config.yaml";
        ASSERT_TRUE(io_util::write_file(config, "version: \"1.0\"\nio_retry_timeout: 1\n").has_value());
        auto args = mount_args("s3://bucket/", local_);
        args.insert(args.begin(), {"--config", config.string(), "--metadata-ttl", "minimal", "--local-size", "1Gi"});
        daemon_ = mount_daemon(args, credentials());
        ASSERT_GT(daemon_, 0);
        left_.pids.push_back(daemon_);
    }
    // `name` under the mount holding `body`, and (`beside_reader`) a descriptor reading it through
    // passthrough, else -1.
    int made_with_reader(const std::string& name, const std::string& body, bool beside_reader) {
        EXPECT_TRUE(io_util::write_file(mnt_ / name, body).has_value());
        if (!beside_reader) return -1;
        const int reader = open_through_passthrough(mnt_ / name, daemon_, local_, cache_entries_held(daemon_, local_));
        EXPECT_GE(reader, 0) << std::strerror(errno);
        return reader;
    }
    // From now on the store refuses every upload of `name`, when `refused`.
    static void refuse_uploads(const std::string& name, bool refused) {
        if (refused) store().add_faults({{{"kind", "500"}, {"method", "PUT"}, {"path", "/bucket/" + name}, {"times", 1000000}}});
    }
    // Closes `fd`, the close that stores `name`: it returns EIO when the store refuses the upload
    // (which it takes again after), else 0 with `want` stored by then.
    static void expect_stored_by_close(int fd, const std::string& name, const std::string& want, bool refused) {
        expect_stored_when_closed(::close(fd) == 0 ? 0 : errno, name, want, refused);
    }
    // The same for a close that returned `closed` (an errno, 0 for success).
    static void expect_stored_when_closed(int closed, const std::string& name, const std::string& want, bool refused) {
        if (refused) {
            EXPECT_EQ(closed, EIO);
            store().reset();
            return;
        }
        EXPECT_EQ(closed, 0) << std::strerror(closed);
        EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/" + name).body == want)
            << "not stored when the close returned";
    }
    void unmount() {
        ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
        EXPECT_EQ(exit_within(daemon_, 120s), std::optional<int>(0));
    }

    const std::filesystem::path local_ = dir_.path() / "local";
    pid_t daemon_ = 0;
    KillOnExit left_;
};

// Two read-write opens of one process beside a passthrough reader, a shared mapping of one of
// them written. Which open's mapping wrote cannot be told; the process's last close takes what
// it wrote: it is stored when that close returns, or the close returns EIO when the store refuses
// it. The earlier close wrote nothing and returns 0. So whichever of the two is closed last; once
// the store answers again, nothing the mappings wrote is lost.
TEST_F(ClosesThatStore, TheLastCloseOfAProcessStoresWhatItsMappingWroteBesideAReader) {
    struct Row {
        std::string name;
        bool mapped_closed_first;
        bool refused;
    };
    const std::vector<Row> rows{
        {"mapped-closed-first", true, false},
        {"mapped-closed-last", false, false},
        {"refused-mapped-closed-first", true, true},
        {"refused-mapped-closed-last", false, true},
    };
    const std::string body(8192, 'o');
    const std::string want = "MAPPED" + body.substr(6);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = mnt_ / row.name;
        const int reader = made_with_reader(row.name, body, true);
        ASSERT_GE(reader, 0);
        const int mapped = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(mapped, 0) << std::strerror(errno);
        const int other = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(other, 0) << std::strerror(errno);
        void* p = ::mmap(nullptr, body.size(), PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0);
        ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
        std::memcpy(p, "MAPPED", 6);
        ::munmap(p, body.size());
        refuse_uploads(row.name, row.refused);
        EXPECT_EQ(::close(row.mapped_closed_first ? mapped : other), 0) << std::strerror(errno);
        expect_stored_by_close(row.mapped_closed_first ? other : mapped, row.name, want, row.refused);
        ::close(reader);
    }
    unmount();
    for (const auto& row : rows)
        EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/" + row.name).body == want) << row.name;
}

// A thread that opens a file for writing, writes and ends before another thread of its process
// closes the descriptor, as pools of threads do: that close is the opening process's. It stores
// what was written before it returns, or returns EIO when the store refuses it; written by
// pwrite, through a shared mapping, and through one beside a passthrough reader.
TEST_F(ClosesThatStore, ACloseAfterTheOpeningThreadEndedStoresWhatItWrote) {
    struct Row {
        std::string name;
        bool mapped;
        bool beside_reader;
        bool refused;
    };
    std::vector<Row> rows;
    for (const bool refused : {false, true}) {
        const std::string prefix = refused ? "refused-" : "";
        rows.push_back({prefix + "pwrite", false, false, refused});
        rows.push_back({prefix + "mapping", true, false, refused});
        rows.push_back({prefix + "beside-mapping", true, true, refused});
    }
    const std::string body(8192, 'o');
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = mnt_ / row.name;
        const int reader = made_with_reader(row.name, body, row.beside_reader);
        if (row.beside_reader) {
            ASSERT_GE(reader, 0);
        }
        int fd = -1;
        int failed = 0;
        std::thread([&] {
            fd = ::open(file.c_str(), O_RDWR);
            if (fd < 0) {
                failed = errno;
            } else if (!row.mapped) {
                if (::pwrite(fd, "THREAD", 6, 0) != 6) failed = errno;
            } else if (void* p = ::mmap(nullptr, body.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); p == MAP_FAILED) {
                failed = errno;
            } else {
                std::memcpy(p, "THREAD", 6);
                ::munmap(p, body.size());
            }
        }).join();
        ASSERT_EQ(failed, 0) << std::strerror(failed);
        refuse_uploads(row.name, row.refused);
        expect_stored_by_close(fd, row.name, "THREAD" + body.substr(6), row.refused);
        if (reader >= 0) ::close(reader);
    }
    unmount();
}

// A forked child writing through a descriptor it inherited: while the opening process holds the
// open, the child's close stores nothing (that process may still be writing; the parent's close
// stores it all, or returns EIO); once the parent closed it, the child's close stores what it
// wrote before it returns, or returns EIO when the store refuses it, as the parent's would.
TEST_F(ClosesThatStore, AChildsCloseStoresOnceTheOpeningProcessClosedTheFile) {
    struct Row {
        std::string name;
        bool parent_closed_first;
        bool refused;
    };
    const std::vector<Row> rows{
        {"parent-holds", false, false},
        {"parent-closed", true, false},
        {"refused-parent-holds", false, true},
        {"refused-parent-closed", true, true},
    };
    const std::string body(8192, 'o');
    const std::string want = "CHILD" + body.substr(5);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = mnt_ / row.name;
        made_with_reader(row.name, body, false);
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int go[2];
        int report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            char c = 0;
            if (::read(go[0], &c, 1) != 1) ::_exit(2);
            int closed = ::pwrite(fd, "CHILD", 5, 0) == 5 ? 0 : -1;
            if (closed == 0) closed = ::close(fd) == 0 ? 0 : errno;
            ::_exit(::write(report[1], &closed, sizeof closed) == sizeof closed ? 0 : 3);
        }
        ::close(go[0]);
        ::close(report[1]);
        if (row.parent_closed_first) {
            EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
        }
        refuse_uploads(row.name, row.refused);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        int closed = -2;
        EXPECT_EQ(::read(report[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        ::close(go[1]);
        ::close(report[0]);
        if (row.parent_closed_first) {
            expect_stored_when_closed(closed, row.name, want, row.refused);
            continue;
        }
        EXPECT_EQ(closed, 0) << std::strerror(closed);
        EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/" + row.name).body == body)
            << "the child's close stored beneath the opening process";
        expect_stored_by_close(fd, row.name, want, row.refused);
    }
    unmount();
}

// The uploads of `name` the store was asked for: whole PUTs and multipart uploads begun.
std::size_t uploads_of(const std::string& name) {
    std::size_t n = 0;
    for (const auto& entry : store().request_log()) {
        const std::string method = entry.value("method", "");
        const std::string url = entry.value("url", "");
        if (method == "PUT" && url == "/bucket/" + name) ++n;
        if (method == "POST" && url.starts_with("/bucket/" + name + "?uploads")) ++n;
    }
    return n;
}

// Waits until `path` exists (a script's sign that it got there).
bool appears(const std::filesystem::path& path, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Every command a shell runs with its output going to a file on the mount inherits the
// descriptor and closes it when it ends: the kernel sends a close for each. Those closes store
// nothing while a process that may report the upload still holds the file (the shell that opened
// it, or the one that runs them), so a script of many commands uploads its log once or twice,
// whatever they write, and it holds every line.
TEST_F(ClosesThatStore, ACommandsExitUploadsNothingWhileTheShellHoldsItsOutput) {
    struct Row {
        std::string name;
        std::string script;  // %s: the log's path
        std::string want;
    };
    std::string lines;
    for (int i = 1; i <= 40; ++i) lines += fmt::format("line {}\n", i);
    const std::vector<Row> rows{
        {"redirected-loop", "for i in $(seq 40); do /bin/true; echo line $i; done > '{0}'", lines},
        {"exec-redirection", "exec >'{0}' 2>&1; for i in $(seq 40); do /bin/echo line $i; done", lines},
        {"appending-commands", "exec >>'{0}' 2>&1; for i in $(seq 40); do /bin/echo line $i; /bin/true; done", lines},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        store().reset();
        const auto log = mnt_ / row.name;
        const auto ran = orvek::testing::run_program("/bin/sh", {"-c", fmt::format(fmt::runtime(row.script), log.string())});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_LE(uploads_of(row.name), 2u);
        EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/" + row.name).body == row.want);
    }
    unmount();
}

// A daemon: opened by a process that forked twice and ended, it logs to the file and runs
// commands that write nothing. Their exits upload nothing; the daemon's own end stores its log.
TEST_F(ClosesThatStore, TheChildrenOfADaemonThatOutlivedTheOpenerUploadNothing) {
    const std::string start(1 << 20, 's');
    const auto log = mnt_ / "daemon.log";
    ASSERT_TRUE(io_util::write_file(log, start).has_value());
    store().reset();
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t opener = ::fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) ::_exit(2);
        if (::fork() == 0) {
            char c = 0;
            if (::read(go[0], &c, 1) != 1) ::_exit(2);
            for (int i = 0; i < 20; ++i) {
                if (::write(fd, "line\n", 5) != 5) ::_exit(3);
                const pid_t child = ::fork();
                if (child == 0) {
                    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
                    ::execv(argv[0], argv);
                    ::_exit(127);
                }
                int status = 0;
                if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) ::_exit(4);
            }
            ::_exit(0);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    ASSERT_EQ(status, 0);
    ::close(done[1]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The daemon's end closes the pipe's last writer; this process, its subreaper, reaps it.
    char c = 0;
    EXPECT_EQ(::read(done[0], &c, 1), 0);
    EXPECT_GT(::waitpid(-1, &status, 0), 0);
    EXPECT_EQ(status, 0);
    ::close(go[0]);
    ::close(go[1]);
    ::close(done[0]);
    std::string want = start;
    for (int i = 0; i < 20; ++i) want += "line\n";
    EXPECT_LE(uploads_of("daemon.log"), 1u);
    EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/daemon.log").body == want);
    unmount();
}

// A script writing its log through `exec >>log`: one command runs while the store refuses the
// log's uploads. Its exit uploads nothing, so nothing fails: neither the command nor the script's
// later writes, and once the store is back every line is stored.
TEST_F(ClosesThatStore, ACommandsExitWhileTheStoreRefusesFailsNoLaterWrite) {
    const auto signs = dir_.path() / "signs";
    std::filesystem::create_directories(signs);
    const auto log = mnt_ / "refused.log";
    const auto script = fmt::format(
        "exec >>'{0}' 2>&1\n"
        "echo one\n"
        "touch '{1}/refusing'; while [ ! -e '{1}/go' ]; do sleep 0.02; done\n"
        "/bin/echo two || exit 7\n"
        "touch '{1}/ran'; while [ ! -e '{1}/back' ]; do sleep 0.02; done\n"
        "echo three\n"
        "echo four\n",
        log.string(), signs.string());
    auto ran = std::async(std::launch::async,
                          [&] { return orvek::testing::run_program("/bin/sh", {"-c", script}); });
    ASSERT_TRUE(appears(signs / "refusing"));
    refuse_uploads("refused.log", true);
    std::ofstream(signs / "go").close();
    ASSERT_TRUE(appears(signs / "ran"));
    store().reset();
    std::ofstream(signs / "back").close();
    const auto outcome = ran.get();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(orvek_testing::http_call(store().port(), "GET", "/bucket/refused.log").body == "one\ntwo\nthree\nfour\n");
    unmount();
}

// A version this mount stored whose tag the store did not give may be another client's as much
// as its own: the mount takes the store's in place, and the first write of a read-write open
// beside a passthrough reader brings their copy to it. While that download waits on a stalled
// store, a read of the same open file answers and the write ends within 2 s of SIGKILL or
// SIGTERM, and is told EINTR as soon at a handled signal; once the store answers, the write
// lands on that version.
TEST_F(ProgramMount, AFirstWriteFetchingAnUntoldVersionHoldsUpNoReadAndEndsAtASignal) {
    auto env = credentials();
    env.push_back("UNSTABLE_QUORVANITE_READ_TIMEOUT=30");
    pid_t daemon = 0;
    int reader = -1;
    int rw = -1;
    open_beside_reader(env, daemon, reader, rw);
    KillOnExit left{{daemon}};
    if (HasFatalFailure()) return;
    const auto file = mnt_ / "shared";
    Pinned known({file});
    ASSERT_TRUE(known.all());
    const std::string rewritten = "second version\n";
    store().add_faults({{{"kind", "headers"}, {"method", "PUT"}, {"path", "/bucket/shared"}, {"drop_headers", {"ETag"}}}});
    ASSERT_TRUE(io_util::write_file(file, rewritten).has_value());

    for (int signal : {SIGKILL, SIGTERM, SIGUSR1}) {
        SCOPED_TRACE(signal);
        store().reset();
        store().add_faults({{{"kind", "hang"}, {"method", "GET"}, {"path", "/bucket/shared"}, {"times", 1000000}}});
        const pid_t writer = start_process([&] {
            struct sigaction handled{};
            handled.sa_handler = [](int) {};
            ::sigaction(SIGUSR1, &handled, nullptr);
            return ::pwrite(rw, "W", 1, 0) == 1 ? 0 : errno;
        });
        left.pids.push_back(writer);
        ASSERT_TRUE(store_hangs_on("/bucket/shared"));
        const pid_t other = start_read_of(rw, rewritten);
        left.pids.push_back(other);
        EXPECT_EQ(exit_within(other, 20s), std::optional<int>(0)) << "a read of the open file waits for the download";
        EXPECT_EQ(::waitpid(writer, nullptr, WNOHANG), 0) << "the write did not wait for the store";
        ASSERT_EQ(::kill(writer, signal), 0);
        EXPECT_EQ(exit_within(writer, 2s), std::optional<int>(signal == SIGUSR1 ? EINTR : 128 + signal));
    }

    store().reset();
    ASSERT_EQ(::pwrite(rw, "W", 1, 0), 1) << std::strerror(errno);
    ASSERT_EQ(::close(rw), 0) << std::strerror(errno);
    EXPECT_EQ(orvek_testing::http_call(store().port(), "GET", "/bucket/shared").body, "W" + rewritten.substr(1));
    ::close(reader);
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

extern "C" void ignore_signal(int) {}

// Runs `act` in a process of its own under a 20 ms interval timer whose handler does nothing
// and restarts no call, as any program with a timer or a profiler: each of its calls into the
// mount is interrupted many times. It exits with what `act` returns.
pid_t start_timed_caller(const std::function<int()>& act) {
    return start_process([&] {
        struct sigaction sa{};
        sa.sa_handler = ignore_signal;
        sa.sa_flags = 0;  // no SA_RESTART: an interrupted call returns EINTR
        ::sigaction(SIGALRM, &sa, nullptr);
        const itimerval every{{0, 20000}, {0, 20000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
        return act();
    });
}

// `call` asked again while it fails with EINTR, as glibc's TEMP_FAILURE_RETRY does: 0 or the
// errno it ends with.
int retried(const std::function<int()>& call) {
    for (;;) {
        if (call() == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// A caller whose calls are interrupted again and again while the store answers late gets the
// real result of each change it asks for: a change made once is not reported as failed to a
// caller that asks again, and a close reports its upload, refused or stored.
TEST_F(ProgramMount, ACallerInterruptedByItsOwnTimerGetsTheRealResultOfEveryChange) {
    auto args = mount_args("s3://bucket/", dir_.path() / "local");
    // Every name the calls meet is known before the store slows down.
    args.insert(args.begin(), {"--metadata-ttl", "indefinite"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    for (const char* name : {"from", "gone", "modes"}) ASSERT_TRUE(io_util::write_file(mnt_ / name, "data\n").has_value());
    Pinned known({mnt_ / "from", mnt_ / "gone", mnt_ / "modes"});
    ASSERT_TRUE(known.all());
    for (const char* name : {"to", "dir", "excl", "refused", "stored"}) {
        struct stat st{};
        ASSERT_EQ(::stat((mnt_ / name).c_str(), &st), -1) << name;
    }

    const std::string root = mnt_.string();
    const auto path = [&](const char* name) { return root + "/" + name; };
    // A file written and closed under the timer. The open and the write are asked again at
    // EINTR (the path walk's look at a directory may answer it), the close never (the
    // descriptor is gone whatever close answers): its result is the upload's.
    const auto write_and_close = [&](const char* name) {
        int fd = -1;
        const int opened = retried([&] {
            fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            return fd < 0 ? -1 : 0;
        });
        if (opened) return opened;
        if (const int wrote = retried([&] { return ::write(fd, "body\n", 5) == 5 ? 0 : -1; })) return wrote;
        return ::close(fd) == 0 ? 0 : errno;
    };
    struct Case {
        std::string what;
        std::function<int()> act;
        int expected;
    };
    const std::vector<Case> cases{
        {"rename", [&] { return retried([&] { return ::rename(path("from").c_str(), path("to").c_str()); }); }, 0},
        {"unlink", [&] { return retried([&] { return ::unlink(path("gone").c_str()); }); }, 0},
        {"mkdir", [&] { return retried([&] { return ::mkdir(path("dir").c_str(), 0755); }); }, 0},
        {"exclusive create",
         [&] {
             int fd = -1;
             const int failed = retried([&] {
                 fd = ::open(path("excl").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                 return fd < 0 ? -1 : 0;
             });
             return failed ? failed : retried([&] { return ::fsync(fd); });
         },
         0},
        {"change of mode", [&] { return retried([&] { return ::chmod(path("modes").c_str(), 0600); }); }, 0},
        {"close of a file whose upload the store refuses", [&] { return write_and_close("refused"); }, EIO},
        {"close of a file the store keeps", [&] { return write_and_close("stored"); }, 0},
    };
    store().add_faults({{{"kind", "500"}, {"method", "PUT"}, {"path", "/bucket/refused"}, {"times", 1000000}}});
    store().configure({{"firstByteMs", 700}});
    for (const auto& c : cases) {
        const pid_t caller = start_timed_caller(c.act);
        left.pids.push_back(caller);
        EXPECT_EQ(exit_within(caller, 120s), std::optional<int>(c.expected)) << c.what;
    }
    store().reset();
    EXPECT_FALSE(std::filesystem::exists(mnt_ / "from"));
    EXPECT_EQ(read_within(mnt_ / "to", 20s), std::optional<std::string>("data\n"));
    EXPECT_FALSE(std::filesystem::exists(mnt_ / "gone"));
    EXPECT_TRUE(std::filesystem::is_directory(mnt_ / "dir"));
    EXPECT_EQ(std::filesystem::status(mnt_ / "modes").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_within(mnt_ / "stored", 20s), std::optional<std::string>("body\n"));
    known.clear();
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(exit_within(daemon, 120s), std::optional<int>(0));
}

// A store that stops answering holds no worker of the mount: round after round, many calls
// wait for it at once (a write and close of a new file, a rename, stats of names the mount
// does not hold and of missing names), a file read before still reads at once, and every
// waiter ends within 2 s of a fatal signal.
TEST_F(ProgramMount, AStoppedStoreHoldsNoWorkerAndEveryWaiterEndsAtAFatalSignal) {
    constexpr int kRounds = 10;
    constexpr int kStats = 7;  // of each kind, per round: 16 waiters with the writer and the rename
    auto writer = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"),
                                              {.env = credentials()});
    ASSERT_EQ(writer.status, 0) << writer.err;
    const pid_t first_daemon = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    std::filesystem::create_directories(mnt_ / "d");
    ASSERT_TRUE(io_util::write_file(mnt_ / "cached", "cached\n").has_value());
    for (int i = 0; i < kStats; ++i) ASSERT_TRUE(io_util::write_file(mnt_ / "d" / fmt::format("u{}", i), "x").has_value());
    // A directory of its own for each rename and each new file: the kernel holds a directory
    // while one changes its names.
    for (int r = 0; r < kRounds; ++r) {
        std::filesystem::create_directories(mnt_ / fmt::format("r{}", r));
        std::filesystem::create_directories(mnt_ / fmt::format("w{}", r));
        ASSERT_TRUE(io_util::write_file(mnt_ / fmt::format("r{}", r) / "from", "data\n").has_value());
    }
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    ASSERT_EQ(wait_exit(first_daemon), 0);

    auto args = mount_args("s3://bucket/", dir_.path() / "local2");
    args.insert(args.begin(), {"--metadata-ttl", "indefinite", "--local-size", "1Gi"});
    const pid_t daemon = mount_daemon(args, credentials());
    ASSERT_GT(daemon, 0);
    KillOnExit left{{daemon}};
    EXPECT_EQ(io_util::read_file(mnt_ / "cached").value_or(""), "cached\n");
    ASSERT_TRUE(read_into_local_cache(mnt_ / "cached", dir_.path() / "local2"));
    // The renames' sources, the new files' names and the stats' directory are known; the
    // stats' names are not.
    std::vector<std::filesystem::path> known_paths{mnt_ / "d", mnt_ / "cached"};
    for (int r = 0; r < kRounds; ++r) {
        known_paths.push_back(mnt_ / fmt::format("r{}", r) / "from");
        known_paths.push_back(mnt_ / fmt::format("w{}", r));
        struct stat st{};
        ASSERT_EQ(::stat((mnt_ / fmt::format("r{}", r) / "to").c_str(), &st), -1);
        ASSERT_EQ(::stat((mnt_ / fmt::format("w{}", r) / "new").c_str(), &st), -1);
    }
    const Pinned known(known_paths);
    ASSERT_TRUE(known.all());

    store().add_faults({{{"kind", "hang"}, {"times", 1000000}}});
    const std::string big(12 << 20, 'b');
    for (int r = 0; r < kRounds; ++r) {
        const auto dir_r = mnt_ / fmt::format("r{}", r);
        const auto dir_w = mnt_ / fmt::format("w{}", r);
        std::vector<std::function<int()>> calls{
            [&] {
                const int fd = ::open((dir_w / "new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) return errno;
                if (::write(fd, big.data(), big.size()) != static_cast<ssize_t>(big.size())) return errno;
                return ::close(fd) == 0 ? 0 : errno;
            },
            [&] { return ::rename((dir_r / "from").c_str(), (dir_r / "to").c_str()) == 0 ? 0 : errno; },
        };
        for (int i = 0; i < kStats; ++i) {
            for (const auto& name : {fmt::format("u{}", i), fmt::format("missing{}-{}", r, i)}) {
                calls.push_back([path = mnt_ / "d" / name] {
                    struct stat st{};
                    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
                });
            }
        }
        std::vector<pid_t> pids;
        for (const auto& call : calls) {
            pids.push_back(start_process(call));
            left.pids.push_back(pids.back());
        }
        for (pid_t pid : pids) ASSERT_TRUE(waits_for_fuse_answer(pid, "fuse", 60s)) << "round " << r;
        // Whatever waits, a file the mount holds is read (past the page cache) at once.
        const pid_t reader = start_process([&] {
            const int fd = ::open((mnt_ / "cached").c_str(), O_RDONLY | O_DIRECT);
            if (fd < 0) return errno;
            alignas(4096) static char buf[4096];
            return ::read(fd, buf, sizeof buf) == 7 ? 0 : EIO;
        });
        left.pids.push_back(reader);
        EXPECT_EQ(exit_within(reader, 20s), std::optional<int>(0)) << "round " << r;
        for (std::size_t i = 0; i < pids.size(); ++i) ASSERT_EQ(::kill(pids[i], i % 2 ? SIGTERM : SIGKILL), 0);
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            EXPECT_EQ(exit_within(pids[i], std::max(left_ms, 0ms)), std::optional<int>(128 + (i % 2 ? SIGTERM : SIGKILL)))
                << "round " << r << ", call " << i;
        }
    }
    store().reset();
}

// A daemon killed outright leaves its mount behind, answered by nobody: the next mount there
// says so and how to clear it, and mounts once it is cleared.
TEST_F(ProgramMount, AMountWhoseProcessWasKilledIsNamedWithItsRemedy) {
    const auto point = dir_.path() / "old notes";
    std::filesystem::create_directories(point);
    auto first = orvek::testing::run_program(program(), mount_args_at("s3://bucket/", dir_.path() / "local1", point.string()),
                                             {.env = credentials()});
    ASSERT_EQ(first.status, 0) << first.err;
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_EQ(wait_exit(child), 128 + SIGKILL);
    struct statfs sfs {};
    ASSERT_NE(::statfs(point.c_str(), &sfs), 0);
    ASSERT_EQ(errno, ENOTCONN);

    auto again = orvek::testing::run_program(program(), mount_args_at("s3://bucket/", dir_.path() / "local2", point.string()),
                                             {.env = credentials()});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("a previous mount at " + point.string() + " has lost its process"), std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("`umount '" + point.string() + "'` clears it"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("does not exist"), std::string::npos) << again.err;

    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    auto cleared = orvek::testing::run_program(program(), mount_args_at("s3://bucket/", dir_.path() / "local3", point.string()),
                                               {.env = credentials()});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    const pid_t served = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_EQ(::umount2(point.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(served), 0);
}

// Runs the program to its end in a mount namespace of its own where nothing answers at the
// syslog socket paths, whatever this machine has there; standard output and error captured.
orvek::testing::Outcome run_without_syslog(const std::string& prog, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
    orvek::testing::TempDir capture;
    const auto out_path = capture.path() / "out";
    const auto err_path = capture.path() / "err";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store = env;
    env_store.push_back("HOME=" + capture.path().string());
    env_store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
        for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
            struct stat st {};
            if (::stat(path, &st) != 0) continue;
            // An empty directory or /dev/null in its place: no socket there.
            const int covered = S_ISDIR(st.st_mode) ? ::mount("none", path, "tmpfs", 0, "size=64k")
                                                    : ::mount("/dev/null", path, nullptr, MS_BIND, nullptr);
            if (covered != 0) ::_exit(125);
        }
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(prog.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    orvek::testing::Outcome o;
    o.status = wait_exit(pid);
    o.out = io_util::read_file(out_path).value_or("");
    o.err = io_util::read_file(err_path).value_or("");
    return o;
}

// With no syslog to send to and no log directory, a daemon's records would go nowhere: the
// parent says so while its standard error is still the user's, and names the remedy.
TEST_F(ProgramMount, ADaemonWithNowhereToLogSaysSoBeforeItDetaches) {
    const std::string notice = "warning: the mount's log records are dropped: no syslog socket could be opened";
    std::vector<std::string> args{"--endpoint-url", store().endpoint(), "--local", (dir_.path() / "local").string(),
                                  "s3://no-such-bucket/", mnt_.string()};
    auto dropped = run_without_syslog(program(), args, credentials());
    ASSERT_NE(dropped.status, 125) << "no mount namespace of its own";
    EXPECT_EQ(dropped.status, 1) << dropped.err;
    EXPECT_TRUE(dropped.err.starts_with(notice)) << dropped.err;
    EXPECT_NE(dropped.err.find("Use --log-directory DIR"), std::string::npos) << dropped.err;

    args.insert(args.begin(), {"--log-directory", (dir_.path() / "logs").string()});
    auto kept = run_without_syslog(program(), args, credentials());
    EXPECT_EQ(kept.status, 1) << kept.err;
    EXPECT_EQ(kept.err.find(notice), std::string::npos) << kept.err;
    EXPECT_FALSE(std::filesystem::is_empty(dir_.path() / "logs"));
}

// Entry files of the read cache in a local directory (its two-hex-digit shard directories).
std::size_t cache_entries(const std::filesystem::path& local) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(local, ec)) {
        if (!dir.is_directory() || dir.path().filename().string().size() != 2) continue;
        for (const auto& f : std::filesystem::directory_iterator(dir.path(), ec))
            if (f.path().extension() == ".data") ++n;
    }
    return n;
}

TEST_F(ProgramMount, TheWarmUpOfASizeCappedLocalDirectoryWaitsForItsWalk) {
    auto first = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local1"),
                                             {.env = credentials()});
    ASSERT_EQ(first.status, 0) << first.err;
    pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_TRUE(io_util::write_file(mnt_ / "AGENTS.md", "be kind\n").has_value());
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);

    // A local directory full of the user's files takes a while to walk at start-up.
    const auto local = dir_.path() / "local2";
    std::filesystem::create_directories(local);
    for (int i = 0; i < 150'000; ++i) {
        const auto name = local / ("f" + std::to_string(i));
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    std::vector<std::string> args = mount_args("s3://bucket/", local);
    args.insert(args.begin(), {"--local-size", "1Gi"});
    auto second = orvek::testing::run_program(program(), args, {.env = credentials()});
    ASSERT_EQ(second.status, 0) << second.err;
    child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    // The agent memory file is warmed into the cache once the walk is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cache_entries(local) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cache_entries(local), 1u);
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
}

// A FIFO named as the session file is no session slot: a write through the mount neither waits
// for a writer of the FIFO nor carries a session, and its object is stored.
TEST_F(ProgramMount, ASessionFileThatIsAFifoHoldsNoUpload) {
    const auto fifo = dir_.path() / "session";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> args = mount_args("s3://bucket/", dir_.path() / "local");
    args.insert(args.begin(), {"--session-file", fifo.string()});
    auto parent = orvek::testing::run_program(program(), args, {.env = credentials()});
    ASSERT_EQ(parent.status, 0) << parent.err;
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);

    const std::string target = (mnt_ / "note.txt").string();
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "s\n", 2) != 2) ::_exit(1);
        ::_exit(::close(fd) == 0 ? 0 : 2);
    }
    ASSERT_GT(writer, 0);
    int status = -1;
    for (int i = 0; i < 3000 && status == -1; ++i) {
        int st = 0;
        if (::waitpid(writer, &st, WNOHANG) == writer) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status == -1) {
        // The mount waits in the FIFO's open: a writer coming and going lets it (and the test) go on.
        const int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (w >= 0) ::close(w);
        wait_exit(writer);
    }
    EXPECT_EQ(status, 0) << "the write through the mount did not end";
    EXPECT_TRUE(store_saw_put("/bucket/note.txt"));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(ProgramMount, SkillsStayOutOfTheBucketWhenHomeIsUnderTheMountByAnyPath) {
    const auto link = dir_.path() / "link";
    std::filesystem::create_directory_symlink(mnt_, link);
    struct Case {
        const char* name;
        std::string mount_point;
        std::filesystem::path cwd;
        std::filesystem::path home;
    };
    const Case cases[] = {
        {"relative mount point", "mnt", dir_.path(), mnt_ / "ws"},
        {"mount point through a link", link.string(), {}, mnt_ / "ws"},
        {"home through a link", mnt_.string(), {}, link / "ws"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store().wipe();
        TempDir local;
        auto env = credentials();
        env.push_back("HOME=" + c.home.string());
        auto parent = orvek::testing::run_program(program(), mount_args_at("s3://bucket/", local.path(), c.mount_point),
                                                  {.env = env, .cwd = c.cwd});
        ASSERT_EQ(parent.status, 0) << parent.err;
        ASSERT_TRUE(is_fuse_mount(mnt_));
        const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
        ASSERT_GT(child, 0);
        EXPECT_EQ(writes_naming("/.agents"), std::vector<std::string>{});
        EXPECT_EQ(writes_naming("/.claude"), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(mnt_ / "ws"));
        ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
        EXPECT_EQ(wait_exit(child), 0);
    }
}

TEST_F(ProgramMount, ConfigurationFromAPipeServesADaemonMount) {
    // The daemon's child parses the arguments again, after its parent drained the pipe.
    TempDir local;
    const std::string config = "version: \"1.0\"\nlocal: " + local.path().string() + "\nendpoint_url: [\"" +
                               store().endpoint() + "\"]\n";
    auto parent = orvek::testing::run_program(program(), {"--config", "/dev/stdin", "s3://bucket/", mnt_.string()},
                                              {.env = credentials(), .stdin_text = config});
    ASSERT_EQ(parent.status, 0) << parent.err;
    ASSERT_TRUE(is_fuse_mount(mnt_));
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_GT(child, 0);
    ASSERT_TRUE(io_util::write_file(mnt_ / "piped.txt", "configured through a pipe\n").has_value());
    EXPECT_TRUE(store_saw_put("/bucket/piped.txt"));
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);
}

TEST_F(ProgramMount, DaemonServesADeviceDescriptorNumberedAsAStandardStream) {
    for (const int number : {0, 2}) {
        SCOPED_TRACE(number);
        store().reset();
        // The caller mounts and hands over the device, as a container runtime does.
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fuse, 0);
        const std::string data = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        ASSERT_EQ(::mount("orvek", mnt_.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()), 0) << ::strerror(errno);

        TempDir local;
        const auto err_path = dir_.path() / "err";
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GE(err, 0);
        ASSERT_GE(null_fd, 0);
        const pid_t pid =
            start_program(mount_args_at("s3://bucket/", local.path(), "/dev/fd/" + std::to_string(number)),
                          {{null_fd, 0}, {null_fd, 1}, {err, 2}, {fuse, number}});
        ASSERT_GE(pid, 0);
        ::close(fuse);
        ::close(err);
        ::close(null_fd);
        ASSERT_EQ(wait_exit(pid), 0) << io_util::read_file(err_path).value_or("");
        const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
        ASSERT_GT(child, 0);

        // The child served on after pointing its standard streams at /dev/null.
        ASSERT_TRUE(io_util::write_file(mnt_ / "handed-over.txt", "through a handed-over device\n").has_value());
        EXPECT_EQ(io_util::read_file(mnt_ / "handed-over.txt").value_or(""), "through a handed-over device\n");
        EXPECT_TRUE(store_saw_put("/bucket/handed-over.txt"));
        ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
        EXPECT_EQ(wait_exit(child), 0);
    }
}

TEST_F(ProgramMount, ManifestRoadListsTheAgentMemoryFilesWithoutMounting) {
    // Objects put through a short mount.
    auto parent = orvek::testing::run_program(program(), mount_args("s3://bucket/", dir_.path() / "local"),
                                              {.env = credentials()});
    ASSERT_EQ(parent.status, 0) << parent.err;
    const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
    ASSERT_TRUE(io_util::write_file(mnt_ / "AGENTS.md", "be kind\n").has_value());
    ASSERT_TRUE(io_util::write_file(mnt_ / "notes.txt", "not agent memory\n").has_value());
    ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0);
    EXPECT_EQ(wait_exit(child), 0);

    const auto manifest = dir_.path() / "manifest.jsonl";
    std::vector<std::string> args = mount_args("s3://bucket/", dir_.path() / "local");
    args.insert(args.begin(), {"--generate-workspace-manifest", manifest.string()});
    auto road = orvek::testing::run_program(program(), args, {.env = credentials()});
    ASSERT_EQ(road.status, 0) << road.err;
    EXPECT_EQ(road.out, "wrote workspace manifest to " + manifest.string() + "\n");
    EXPECT_FALSE(is_fuse_mount(mnt_));
    const std::string text = io_util::read_file(manifest).value_or("");
    ASSERT_FALSE(text.empty());
    std::size_t lines = 0;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        auto entry = nlohmann::json::parse(text.substr(at, nl - at));
        EXPECT_EQ(entry["key"], "AGENTS.md");
        EXPECT_EQ(entry["size"], 8);
        EXPECT_TRUE(entry.contains("etag"));
        EXPECT_FALSE(entry.contains("priority"));
    }
    EXPECT_EQ(lines, 1u);
}

// A bucket named like a command word mounts in its s3:// form, and a directory named like one
// mounts as the second argument: only the first argument is ever a command word.
TEST_F(ProgramMount, NamesThatAreCommandWordsStillMount) {
    namespace mc = orvek_client::memory_client;
    auto client = mem_conn::build_client(store().endpoint(), "us-east-1",
                                         mc::MemoryCredentials{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt}, {});
    ASSERT_TRUE(client);
    auto created = cmd_util::block_on([](mc::MemoryApiClient c) -> boost::asio::awaitable<std::expected<bool, orvek_base::ErrorPtr>> {
        mc::CreateOstraxRequest request{"list", std::nullopt, false, std::nullopt};
        auto r = co_await c.create_ostrax(std::move(request));
        // Left by an earlier run of this binary's store: as good.
        if (!r && r.error().kind() != mc::MemoryApiError::Kind::OstraxExists)
            co_return std::unexpected(orvek_base::share_error(std::move(r.error())));
        co_return true;
    }(std::move(*client)));
    ASSERT_TRUE(created) << created.error()->to_string();

    struct Case {
        std::string bucket;
        std::string mount_point;  // relative to the working directory
        std::string put;          // the object a write lands in
    };
    std::filesystem::create_directories(dir_.path() / "list");
    const Case cases[] = {
        {"s3://list/", "mnt", "/list/word.txt"},
        {"s3://bucket/", "list", "/bucket/word.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bucket + " " + c.mount_point);
        // The bucket first, so that it stands where a command word would.
        std::vector<std::string> args{c.bucket, c.mount_point, "--endpoint-url", store().endpoint(), "--local",
                                      (dir_.path() / ("local" + std::to_string(n++))).string()};
        auto parent = orvek::testing::run_program(program(), args, {.env = credentials(), .cwd = dir_.path()});
        ASSERT_EQ(parent.status, 0) << parent.err;
        const auto at = dir_.path() / c.mount_point;
        const pid_t child = std::stoi(io_util::read_file(pid_file_).value_or("0"));
        EXPECT_TRUE(is_fuse_mount(at));
        EXPECT_TRUE(io_util::write_file(at / "word.txt", "mounted\n").has_value());
        EXPECT_TRUE(store_saw_put(c.put));
        ASSERT_EQ(::umount2(at.c_str(), 0), 0);
        EXPECT_EQ(wait_exit(child), 0);
    }
}

}  // namespace
}  // namespace orvek::run
