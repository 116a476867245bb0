// Real mounts of the in-memory filesystem, driven with ordinary tools and system calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "lodex/ll/fuse_abi.hpp"
#include "mount_fixture.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;
namespace lg = orvek_base::log;
using lodex::MountOption;
using lodex_test::MountedMemFs;
using lodex_test::MountSpec;
using lodex_test::run_command;

// Nothing may be answered twice or left unanswered: a second answer to a request comes back
// from the kernel as "not found", logged at debug level.
void expect_clean_replies(const lg::CaptureSubscriber& logs) {
    // What can be found depends on the level of the subscriber: one made at Debug also holds the
    // debug record of a second answer.
    EXPECT_TRUE(logs.find("dropped; connection gone").empty());
    EXPECT_TRUE(logs.find("Failed to send").empty());
    EXPECT_TRUE(logs.find("Reply not sent").empty());
    EXPECT_TRUE(logs.find("already sent").empty());
}

// The other fields keep the defaults of MountSpec.
MountSpec with_threads(std::size_t n, bool clone = false) {
    MountSpec s;
    s.max_threads = n;
    s.clone_fuse_fd = clone;
    return s;
}

// A failed ASSERT leaves this function but not the test that called it, which goes on without the
// file.
void write_file(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // A short write counts as a failure; it is not continued.
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // The close is checked as well, since an error from the filesystem's flush comes back through
    // it.
    ASSERT_EQ(::close(fd), 0);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // A fixed seed gives the same bytes in every run, and bytes without a simple repeat make a
    // misplaced block show in a comparison.
    std::mt19937_64 rng(7);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(Mounted, EverydayTools) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Debug);
    lg::ScopedSubscriber scoped(logs);
    MountedMemFs m;
    // The file `big` is 8 blocks of 4 MiB, 32 MiB, copied through the mount and compared. The
    // outer flock holds its lock while the inner one tries without waiting, so the inner refusal
    // makes that line succeed; the next flock shows that the lock was released.
    auto r = run_command("set -e; cd " + m.mnt() + R"(
        mkdir d
        echo hello > d/a.txt
        cat d/a.txt
        ls d
        stat -c '%s %F %a' d/a.txt
        mv d/a.txt d/b.txt
        ln -s d/b.txt link
        cat link
        readlink link
        dd if=/dev/urandom of=big bs=4M count=8 status=none
        dd if=big of=big2 bs=4M status=none
        cmp big big2
        truncate -s 1000 big
        stat -c %s big
        truncate -s 0 big2
        stat -c %s big2
        setfattr -n user.color -v blue d/b.txt
        getfattr --only-values -n user.color d/b.txt; echo
        getfattr -d -m - d/b.txt | grep -c color
        setfattr -x user.color d/b.txt
        ! getfattr -n user.color d/b.txt 2>/dev/null
        flock big sh -c '! flock -n big true'
        flock -n big true
        rm big big2 link d/b.txt
        rmdir d
        ls -A | wc -l
    )");
    EXPECT_EQ(r.status, 0) << r.err;
    // "hello" and its newline make the 6 bytes, and 644 needs a umask of 022. The comparison and
    // the locks print nothing, and the last 0 says that every entry was removed again.
    EXPECT_EQ(r.out, "hello\na.txt\n6 regular file 644\nhello\nd/b.txt\n1000\n0\nblue\n1\n0\n");
    expect_clean_replies(*logs);
}

// POSIX locks belong to a process, so a second descriptor in this one would not conflict. A forked
// child has to be the holder, and the two pipes set the order of the steps.
TEST(Mounted, FcntlLocks) {
    MountedMemFs m;
    std::string path = m.mnt() + "/locked";
    write_file(path, std::string(200, 'x'));
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // Only system calls in the child.
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = 0;
        // Covers bytes 0 to 99 of the 200.
        l.l_len = 100;
        // The child reports by a byte, because a gtest failure recorded in it would not reach the
        // parent.
        char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0) ? '1' : '0';
        (void)::write(to_parent[1], &ok, 1);
        // The lock lasts until the parent sends a byte; it goes when the process exits. Leaving
        // through _exit also keeps the child from running the destructor of its copy of the mount.
        char go;
        (void)::read(to_child[0], &go, 1);
        ::_exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried its lock, so the probe below cannot come too early.
    ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');

    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 50;
    probe.l_len = 10;
    // F_GETLK takes no lock. It overwrites `probe` with the conflicting one, or sets its type to
    // F_UNLCK when the range is free; 50 to 59 lies inside the child's 0 to 99.
    ASSERT_EQ(::fcntl(fd, F_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_WRLCK);
    EXPECT_EQ(probe.l_pid, child);
    struct flock mine{};
    mine.l_type = F_RDLCK;
    mine.l_whence = SEEK_SET;
    mine.l_start = 0;
    mine.l_len = 10;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &mine), -1);
    // POSIX allows either number for a refused lock.
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
    // Outside the child's range there is no conflict.
    struct flock beyond = mine;
    // Bytes 150 to 159, past the child's last byte 99.
    beyond.l_start = 150;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &beyond), 0);

    // A waiting lock is granted once the holder goes away.
    (void)::write(to_child[1], "g", 1);
    // Whether the child has already exited or not, this call ends with the lock. It must follow
    // the byte sent above, or both processes would wait for each other.
    EXPECT_EQ(::fcntl(fd, F_SETLKW, &mine), 0);
    ::waitpid(child, nullptr, 0);
    ::close(fd);
    for (int p : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(p);
}

TEST(Mounted, ConcurrentDirectReaders) {
    // As many workers as readers, so that requests can be served side by side.
    MountedMemFs m(with_threads(8));
    const std::size_t size = 16 << 20;
    auto data = pattern(size);
    std::string path = m.mnt() + "/data";
    write_file(path, data);

    // Shared by all readers, hence atomic; failures are counted in the threads and judged after
    // the join.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            // O_DIRECT passes the page cache by, so the reads reach the daemon. In return offset,
            // length and buffer are kept aligned to 4096.
            int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            if (fd < 0) {
                mismatches++;
                return;
            }
            void* buf = nullptr;
            (void)::posix_memalign(&buf, 4096, 1 << 20);
            // Each reader has its own sequence of offsets, the same in every run.
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 32; ++i) {
                // One of the 4096 blocks of the 16 MiB file, so the largest offset is 16773120.
                std::size_t off = (rng() % (size / 4096)) * 4096;
                // From 1 to 256 blocks, at most the 1 MiB of the buffer, and cut at the end of the
                // file: at offset 16773120 just 4096 bytes are left.
                std::size_t len = std::min<std::size_t>((1 + rng() % 256) * 4096, size - off);
                ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(off));
                // A short read is a mismatch too, as the length was already cut to what the file
                // holds.
                if (n != static_cast<ssize_t>(len) || std::memcmp(buf, data.data() + off, len) != 0) mismatches++;
            }
            std::free(buf);
            ::close(fd);
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(mismatches.load(), 0);
    // At least one request for each of the 256 preads; the kernel may split a long one into
    // several.
    EXPECT_GE(m.state().reads.load(), 8u * 32);
}

TEST(Mounted, UnansweredReplyBecomesEio) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Warn);
    lg::ScopedSubscriber scoped(logs);
    MountedMemFs m;
    // Creating and writing the file gets its answers; the plain open that follows is the operation
    // left without one.
    write_file(m.mnt() + "/dropped-reply", "x");
    int fd = ::open((m.mnt() + "/dropped-reply").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    // Exactly one record: the open alone went unanswered, and it was logged once.
    EXPECT_EQ(logs->find("Reply not sent for operation", "lodex::reply").size(), 1u);
}

TEST(Mounted, PoolGrowsToItsMaximumUnderBlockingRequests) {
    auto recorder = std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    // Installed before the mount, so that the gauges are recorded from the first worker on.
    orvek_base::metrics::ScopedRecorder scoped(recorder);
    MountedMemFs m(with_threads(4));
    // Six files for four workers, two more than the pool may serve at once.
    for (int i = 0; i < 6; ++i) write_file(m.mnt() + "/block" + std::to_string(i), std::string(4096, 'b'));
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&, i] {
            // O_DIRECT makes the read go to the daemon, where it blocks. Once four are blocked,
            // what the other two readers ask for has to wait for a worker.
            int fd = ::open((m.mnt() + "/block" + std::to_string(i)).c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
            void* buf = nullptr;
            (void)::posix_memalign(&buf, 4096, 4096);
            (void)::pread(fd, buf, 4096, 0);
            std::free(buf);
            ::close(fd);
        });
    }
    // Every worker ends up inside a blocked read; the pool stops at four.
    EXPECT_TRUE(m.state().wait_blocked(4, std::chrono::seconds(20)));
    // Checked while the four reads are still held, when no worker can be idle.
    EXPECT_EQ(recorder->gauge("fuse.total_threads"), 4.0);
    EXPECT_EQ(recorder->gauge("fuse.idle_threads"), 0.0);
    // Has to come before the joins, which would otherwise wait for reads that are still held.
    m.state().release_blocked();
    for (auto& r : readers) r.join();
    // The highest number blocked at one time: the two late readers did not push it past four.
    EXPECT_EQ(m.state().blocked_max, 4);
    // The pool has not shrunk by the time the readers are done.
    EXPECT_EQ(recorder->gauge("fuse.total_threads"), 4.0);
}

TEST(Mounted, PassthroughReadsSkipTheDaemon) {
    lodex_test::TempDir backing;
    MountSpec spec;
    spec.fs.passthrough = true;
    spec.fs.backing_dir = backing.path();
    MountedMemFs m(spec);
    auto data = pattern(3 << 20);
    write_file(m.mnt() + "/cached", data);
    // Make sure INIT is done before looking at what it negotiated.
    struct stat st{};
    ASSERT_EQ(::stat(m.mnt().c_str(), &st), 0);
    // Without this capability reads go through the daemon, and the counts below would say nothing.
    if ((m.state().negotiated.load() & abi::init_flags::PASSTHROUGH) == 0) {
        GTEST_SKIP() << "the kernel did not negotiate passthrough";
    }
    // Taken after the file was written, so that the difference belongs to the reading below alone.
    auto reads_before = m.state().reads.load();
    int fd = ::open((m.mnt() + "/cached").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string back(data.size(), '\0');
    std::size_t got = 0;
    // A read may return less than asked for. The assertion inside also ends the loop on an early
    // end of file, which would otherwise repeat forever.
    while (got < back.size()) {
        ssize_t n = ::read(fd, back.data() + got, back.size() - got);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_EQ(back, data);
    EXPECT_GE(m.state().passthrough_opens.load(), 1u);
    // All 3 MiB came back right, yet the daemon saw no further read request.
    EXPECT_EQ(m.state().reads.load(), reads_before);
}

TEST(Mounted, DescriptorHandedOver) {
    MountSpec spec;
    spec.hand_over_descriptor = true;
    spec.options.clear();
    MountedMemFs m(spec);
    write_file(m.mnt() + "/f", "over the handed descriptor");
    EXPECT_EQ(run_command("cat " + m.mnt() + "/f").out, "over the handed descriptor");
    // The session never unmounts what it did not mount; the owner does.
    ASSERT_EQ(::umount(m.mnt().c_str()), 0);
    // The unmount ends the session's loop, so it has to come before the wait for the join.
    ASSERT_TRUE(m.wait_joined());
    EXPECT_EQ(m.state().destroys.load(), 1);
}

TEST(Mounted, AutoUnmountAloneOpensTheMountButKeepsTheOwnerRule) {
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
    MountSpec spec;
    // Neither AllowOther nor AllowRoot is named, so the session's rule stays with the owner.
    spec.options = {MountOption::fsname("lodex-test"), MountOption::Kind::AutoUnmount};
    MountedMemFs m(spec);
    write_file(m.mnt() + "/f", "x");
    ::chmod(m.dir().c_str(), 0755);
    // The spaces around the path keep a longer path that starts the same from matching.
    auto mounts = run_command("grep ' " + m.mnt() + " ' /proc/self/mountinfo");
    // The kernel shows allow_other although the options did not ask for it; it came with
    // auto_unmount.
    EXPECT_NE(mounts.out.find("allow_other"), std::string::npos) << mounts.out;
    // The kernel lets other users in; the session refuses them.
    auto other = run_command("setpriv --reuid=65534 --regid=65534 --clear-groups stat " + m.mnt() + "/f");
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;
    // The mount itself works for the owner, so the failure above is a refusal and not a broken
    // mount.
    EXPECT_EQ(run_command("stat " + m.mnt() + "/f").status, 0);

    // The counterpart: the same foreign uid and the same directory mode, but with AllowOther the
    // read goes through.
    MountSpec open_spec;
    open_spec.options = {MountOption::fsname("lodex-test"), MountOption::Kind::AllowOther};
    MountedMemFs open(open_spec);
    write_file(open.mnt() + "/f", "x");
    ::chmod(open.dir().c_str(), 0755);
    EXPECT_EQ(run_command("setpriv --reuid=65534 --regid=65534 --clear-groups cat " + open.mnt() + "/f").out, "x");
}

TEST(Mounted, ClonedDescriptors) {
    // Info is enough to catch the record about cloning looked for below.
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(logs);
    MountedMemFs m(with_threads(3, true));
    auto data = pattern(1 << 20);
    write_file(m.mnt() + "/f", data);
    // 1 << 20 bytes.
    EXPECT_EQ(run_command("wc -c < " + m.mnt() + "/f").out, "1048576\n");
    EXPECT_FALSE(logs->find("FUSE channel cloning: enabled").empty());
    expect_clean_replies(*logs);
}

// Runs `body` in a forked child (single-threaded, so that a signal reaches the thread that
// waits) and returns the number it writes back, or -1 when it says nothing within `timeout`.
// Only system calls in `body`.
long in_child(const std::function<long()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        // Sent through the pipe because an exit status keeps 8 bits, too few for results such as
        // 2000 plus an error number.
        long v = body();
        (void)::write(p[1], &v, sizeof v);
        ::_exit(0);
    }
    ::close(p[1]);
    long v = -1;
    pollfd pfd{p[0], POLLIN, 0};
    // On a timeout poll returns 0 and `v` stays -1. A child that dies silently gives an end of
    // file, seen because the parent has closed its own write end, and that also leaves -1.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 && ::read(p[0], &v, sizeof v) != sizeof v) v = -1;
    ::close(p[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been killed and reaped by now, even one that was stuck, so no call leaves a
    // process behind.
    return v;
}

// An empty handler is not the same as SIG_IGN: an ignored signal would not interrupt a blocking
// call.
extern "C" void ignore_signal(int) {}

// A process that holds a POSIX lock and a flock on `path` until told to let go (or 8 s).
struct LockHolder {
    // The write end is the parent's signal to let go; the child polls the read end.
    int go[2] = {-1, -1};
    pid_t pid = -1;
    explicit LockHolder(const std::string& path) {
        int ready[2];
        EXPECT_EQ(::pipe(go), 0);
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            // One descriptor for each kind of lock. Both stay open until exit, since closing
            // either would drop the POSIX lock of the process on this file.
            int a = ::open(path.c_str(), O_RDWR);
            int b = ::open(path.c_str(), O_RDWR);
            struct flock l{};
            // Start and length stay zero, which means the whole file.
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            // Both calls refuse at once instead of waiting, so a lock already taken is reported as
            // '0'.
            char ok = (a >= 0 && b >= 0 && ::fcntl(a, F_SETLK, &l) == 0 && ::flock(b, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
            (void)::write(ready[1], &ok, 1);
            // The limit ends the child even if the parent dies without a word.
            pollfd p{go[0], POLLIN, 0};
            ::poll(&p, 1, 8000);
            ::_exit(0);
        }
        char ok = 0;
        // The constructor returns after the child has answered, so the locks are in place when the
        // test goes on.
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        ::close(ready[0]);
        ::close(ready[1]);
    }
    // Waits for the child's exit, which frees both locks. A holder declared after the mount is
    // destroyed before it, so the child's files are closed before the mount goes.
    ~LockHolder() {
        (void)::write(go[1], "g", 1);
        ::waitpid(pid, nullptr, 0);
        ::close(go[0]);
        ::close(go[1]);
    }
};

TEST(Mounted, InterruptEndsALockWait) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Warn);
    lg::ScopedSubscriber scoped(logs);
    MountedMemFs m;
    std::string path = m.mnt() + "/locked";
    write_file(path, std::string(100, 'x'));
    LockHolder holder(path);

    // A waiting fcntl lock and a waiting flock, each with a 1 s alarm: EINTR, not the lock
    // once the holder lets go.
    struct Case {
        const char* what;
        bool flock;
    };
    for (auto c : {Case{"fcntl", false}, Case{"flock", true}}) {
        auto start = std::chrono::steady_clock::now();
        long err = in_child([&] {
            struct sigaction sa{};
            sa.sa_handler = ignore_signal;  // no SA_RESTART: the wait ends with EINTR
            ::sigaction(SIGALRM, &sa, nullptr);
            int fd = ::open(path.c_str(), O_RDWR);
            ::alarm(1);
            int r;
            if (c.flock) {
                r = ::flock(fd, LOCK_EX);
            } else {
                struct flock l{};
                l.l_type = F_WRLCK;
                l.l_whence = SEEK_SET;
                r = ::fcntl(fd, F_SETLKW, &l);
            }
            // 0 would mean that the lock was granted, so it cannot be mistaken for EINTR.
            return r == 0 ? 0L : static_cast<long>(errno);
        });
        EXPECT_EQ(err, EINTR) << c.what;
        // The alarm rings after 1 s and the holder lets go after 8 s at the latest: an end before
        // 5 s came from the signal.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }

    // A waiter killed outright goes away at once.
    pid_t waiter = ::fork();
    if (waiter == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        ::fcntl(fd, F_SETLKW, &l);
        ::_exit(0);
    }
    // Gives the child time to reach its lock wait; killed earlier, it would show nothing about
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(waiter, SIGKILL);
    bool reaped = false;
    // Up to 300 rounds of 10 ms, about 3 s. WNOHANG turns a waiter that cannot die into a failed
    // test instead of a hanging one.
    for (int i = 0; i < 300 && !reaped; ++i) {
        reaped = ::waitpid(waiter, nullptr, WNOHANG) == waiter;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reaped);
    // A late waiter is still reaped; the holder's 8 s limit bounds this wait.
    if (!reaped) ::waitpid(waiter, nullptr, 0);
    // Neither the interrupted waits nor the killed one lost their reply.
    EXPECT_TRUE(logs->find("Reply not sent").empty());
}

TEST(Mounted, OpenHandlesStayUsableAfterTheCallerChangesItsUid) {
    MountedMemFs m;
    std::string path = m.mnt() + "/mine";
    write_file(path, "x");
    // Opened as the owner, then used as someone else: the kernel forwards these requests
    // whatever the caller's uid, and so must the session.
    long result = in_child([&] {
        int fd = ::open(path.c_str(), O_RDWR);
        // All three uids change, so there is no way back to the owner. This takes privileges;
        // without them the result is 1000, apart from any error number.
        if (fd < 0 || ::setresuid(65534, 65534, 65534) != 0) return 1000L;
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &l) != 0) return static_cast<long>(errno);
        // The offset names the failing step: a refused fsync with EACCES, 13, gives 2013, while a
        // bare number comes from the lock.
        if (::fsync(fd) != 0) return 2000L + errno;
        // Close reports the outcome of the flush request, which must pass for the new uid too.
        if (::close(fd) != 0) return 3000L + errno;
        return 0L;
    });
    EXPECT_EQ(result, 0);
}

TEST(Mounted, ErrorNumbersTheKernelWouldRefuseArriveAsEio) {
    MountSpec spec;
    // Before the fix a refused answer left the caller waiting for good; end it in time.
    spec.watchdog = std::chrono::seconds(30);
    MountedMemFs m(spec);
    // The number in the name is the error the filesystem answers with: one of the wrong sign, and
    // two too large for a reply.
    for (const char* name : {"errno=-2", "errno=512", "errno=100000"}) {
        // Shorter than the 30 s watchdog, so a stuck command ends here first.
        auto r = run_command(std::string("stat ") + m.mnt() + "/" + name, std::chrono::seconds(10));
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << name << ": " << r.err;
    }
    // A valid number, 13 for EACCES, passes unchanged, so not every error is turned into EIO.
    EXPECT_NE(run_command("stat " + m.mnt() + "/errno=13").err.find("Permission denied"), std::string::npos);
}

TEST(Mounted, AThrowingOperationFailsAloneAndTheMountLivesOn) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Error);
    lg::ScopedSubscriber scoped(logs);
    MountedMemFs m(with_threads(2));
    write_file(m.mnt() + "/throw-a", "x");
    // Three throws against two workers: if each one cost a thread, the pool would be empty before
    // the third.
    for (int i = 0; i < 3; ++i) {
        auto r = run_command("truncate -s 10 " + m.mnt() + "/throw-a", std::chrono::seconds(10));
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    }
    // A listing needs a live worker, and the file is still there after the failed truncations.
    EXPECT_EQ(run_command("ls " + m.mnt(), std::chrono::seconds(10)).out, "throw-a\n");
    bool logged = false;
    // The exception is not swallowed: it leaves an error record under the request target.
    for (const auto& rec : logs->records()) logged |= rec.level == lg::Level::Error && rec.target == "lodex::request";
    EXPECT_TRUE(logged);
}

TEST(Mounted, CapabilitiesThatWouldChangeRequestLayoutsAreNotTaken) {
    MountSpec spec;
    // The filesystem asks for everything the kernel offers; the session has to hold back what it
    // cannot parse.
    spec.fs.ask_all_capabilities = true;
    MountedMemFs m(spec);
    write_file(m.mnt() + "/f", "x");
    // With SETXATTR_EXT granted the kernel would send a longer SETXATTR record.
    auto r = run_command("cd " + m.mnt() + " && setfattr -n user.k -v value f && getfattr --only-values -n user.k f");
    // The value is written and read back, so a record parsed at the wrong offset would show as a
    // different text.
    EXPECT_EQ(r.out, "value") << r.err;
}

TEST(Mounted, NamesAndSizesHaveLimits) {
    MountedMemFs m;
    // The longest name allowed; the added "x" makes it 256 bytes.
    std::string longest(255, 'n');
    // The negated touch succeeds by failing, which lets the chain go on. The truncate comes last
    // because its own failure ends the chain.
    auto r = run_command("cd " + m.mnt() + " && touch " + longest + " && ! touch " + longest + "x && truncate -s 1P big");
    EXPECT_NE(r.err.find("File name too long"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    // The long name and `big`: truncate creates the file before the size of 1 PiB is refused, and
    // the name of 256 bytes left nothing behind.
    EXPECT_EQ(run_command("ls " + m.mnt() + " | wc -l").out, "2\n");
}

}  // namespace
